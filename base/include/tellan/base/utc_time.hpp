// UTC instants held to the nanosecond, their RFC 3339 texts and their JSON form.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"

namespace tellan {

struct UtcTime {
    std::int64_t seconds = 0;     // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;      // 0 to 999,999,999

    static UtcTime now();
    static UtcTime from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
    static UtcTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

    UtcTime plus_seconds(std::int64_t s) const { return {seconds + s, nanos}; }
    UtcTime plus_nanos(std::int64_t n) const;

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// The source of "now" for operations that read the clock themselves.
using Clock = std::function<UtcTime()>;

enum class UtcOffset {
    z,          // "...Z", the records' form
    plus_zero,  // "...+00:00", the ledger's text columns
};

enum class UtcFraction {
    shortest,  // 3, 6 or 9 digits, the fewest that hold the instant
    micros,    // 6 digits, finer parts dropped: the data tasks' times and storage checks
};

// RFC 3339 in UTC, with a fraction only when it is not zero.
std::string format_rfc3339(UtcTime t, UtcOffset offset = UtcOffset::z, UtcFraction fraction = UtcFraction::shortest);

// Reads RFC 3339 leniently ("T", "t" or a blank between date and time; blanks allowed before
// the offset; "Z", "z", "UTC" in any letter case or a numeric offset with or without a colon)
// and converts it to UTC.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace tellan

namespace tellan::json {

template <>
struct Codec<UtcTime> {
    static std::string_view expected() { return "an RFC 3339 formatted date and time string"; }
    static UtcTime parse_or_raise(std::string_view s) {
        auto t = parse_rfc3339(s);
        if (!t) raise(t.error());
        return *t;
    }
    static void read(TextReader& r, UtcTime& out) {
        int c = r.skip_ws();
        if (c != '"') {
            if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
            r.invalid_type_ahead(expected());
        }
        r.eat();
        std::string_view s = r.string(r.scratch);
        try {
            out = parse_or_raise(s);
        } catch (Failure& f) {
            r.place(f.error);
            throw;
        }
    }
    static void read(const Value& v, UtcTime& out) {
        if (!v.is_string()) invalid_type(describe(v), expected());
        out = parse_or_raise(v.as_string());
    }
    static void write(Writer& w, UtcTime t) { w.string(format_rfc3339(t)); }
    static Value to_value(UtcTime t) { return Value(format_rfc3339(t)); }
};

}  // namespace tellan::json
