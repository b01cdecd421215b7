// Tab-separated result text: a header of column names, then one line per row,
// with every value kind in one fixed text form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"

namespace movrel::tsv {

// One value as the database delivers it: the kind, and the server's text form
// of it (for json, the decoded value).
struct Cell {
    enum class Kind { null, text, boolean, integer, float64, float32, numeric, timestamp, timestamptz, date,
                      interval, uuid, bytes, json, array, other };
    Kind kind = Kind::null;
    std::string text;
    tellan::json::Value json;
    // For an array (text in the server's array form): the kind of its elements.
    Kind element = Kind::null;

    static Cell Null() { return {}; }
    static Cell Text(std::string s) { return {Kind::text, std::move(s), {}}; }
    static Cell Of(Kind k, std::string s) { return {k, std::move(s), {}}; }
    static Cell Array(Kind element, std::string s) { return {Kind::array, std::move(s), {}, element}; }
};

using Row = std::vector<Cell>;

std::string FormatResults(const std::vector<std::string>& columns, const std::vector<Row>& rows);
std::string BuildRow(const std::vector<std::string>& values);
std::string FormatValue(const Cell& value);

// The escaping of tabs and line breaks applied to every produced text.
std::string EscapeText(std::string_view s);

// Interval parts written as "1 year(s) 2 month(s) 3 day(s) ..."; "0" when zero.
std::string FormatInterval(long long micros, int days, int months);
// Interval text in the server's default style ("1 year 2 mons 3 days 01:02:03.5")
// read into its parts; false when it cannot be read.
bool ParseInterval(std::string_view text, long long& micros, int& days, int& months);

}  // namespace movrel::tsv
