// SQL text the desktop program writes itself: names as quoted identifiers, texts as
// PostgreSQL escape-string literals, the feature limit of a selection, and the WHERE text of
// a selection checked against the table's real columns. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/input_request.hpp"

namespace tellan::database_query {

using records::Filter;
using records::Selection;

inline constexpr std::uint64_t kMaxFeatures = 10'000;

// A copy of `text` with every `from` replaced by `to`.
std::string replace_char_with_text(std::string_view text, char from, std::string_view to);
// "name" with inner double quotes doubled.
std::string quote_sql_identifier(std::string_view name);
// E'value' with backslashes and then single quotes doubled.
std::string quote_sql_literal(std::string_view value);
// `maxFeatures` or 10,000; INPUT_FILTER_INVALID outside 1 to 10,000.
Result<std::uint64_t> selection_feature_limit(const Selection& selection);

// One column of the selected table.
struct ColumnRow {
    std::string name;
    std::string type;
    bool spatial = false;
};
constexpr auto json_record(json::tag<ColumnRow>) {
    using namespace json::decl;
    return record<ColumnRow>("ColumnRow", skipping, field("name", &ColumnRow::name), field("type", &ColumnRow::type),
                             field("spatial", &ColumnRow::spatial).defaulted());
}

// The SQL text of a compared value: TRUE/FALSE, a number's JSON text, or a quoted text of at
// most 8,192 bytes without NUL.
Result<std::string> filter_value_literal(const json::Value& value);

// The text after WHERE for the selection: attribute clauses in parentheses, then the
// bounding-box clause; "TRUE" when there is none. `geometry_column` is already quoted.
Result<std::string> database_filter_sql(const Selection& selection, const std::vector<ColumnRow>& columns,
                                        const std::optional<std::string>& geometry_column, std::uint32_t srid,
                                        bool geography);

}  // namespace tellan::database_query
