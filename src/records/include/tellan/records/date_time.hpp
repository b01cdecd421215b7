// UTC date-times in RFC 3339 form, as the records write and read them.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A date-time member: written ending in "Z", read from any RFC 3339 offset.
struct UtcTime {
    Instant at{};
    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// "2026-01-05T08:30:00.250Z", or with "+00:00" in place of "Z". Fraction digits only
// when the value has a fraction, and then the fewest of 3, 6 or 9 that hold it.
std::string format_rfc3339(Instant at, bool use_z = true);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' and a blank separator
// accepted too). Errors: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

}  // namespace tellan::records

namespace tellan::json {

template <>
struct Codec<records::UtcTime> {
    static std::string_view expected() { return "an RFC 3339 formatted date and time string"; }
    static records::UtcTime from(std::string_view s) {
        auto at = records::parse_rfc3339(s);
        if (!at) raise(at.error());
        return {*at};
    }
    static void read(TextReader& r, records::UtcTime& out) {
        int c = r.skip_ws();
        if (c != '"') {
            if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
            r.invalid_type_ahead(expected());
        }
        r.eat();
        std::string_view s = r.string(r.scratch);
        try {
            out = from(s);
        } catch (Failure& f) {
            r.place(f.error);
            throw;
        }
    }
    static void read(const Value& v, records::UtcTime& out) {
        if (!v.is_string()) invalid_type(describe(v), expected());
        out = from(v.as_string());
    }
    static void write(Writer& w, const records::UtcTime& t) { w.string(records::format_rfc3339(t.at)); }
    static Value to_value(const records::UtcTime& t) { return Value(records::format_rfc3339(t.at)); }
};

}  // namespace tellan::json
