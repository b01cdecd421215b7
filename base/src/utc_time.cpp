// RFC 3339 texts of UTC instants.
#include "tellan/base/utc_time.hpp"

#include <fmt/format.h>

namespace tellan {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first makes negative years round down, which
    // keeps `yoe` within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The month term gives the days before a month counted from March: 0 for March, 31 for April,
    // 61 for May.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and the last term moves day 0 to 1970-01-01. For that
    // date era is 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, using the same March-based years. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is 1 January; the year is then 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// `m` must be 1 to 12, since it indexes the table. 2000 is a leap year and 1900 is not.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Rounds down where plain division rounds toward zero, so instants before 1970 get a remainder
// that is not negative: -1 by 86400 gives -1, leaving 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A forward reader over the text. The position moves only past a character that matched, so a
// failed `take` can be followed by a try at another one.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    // The cast keeps bytes above 0x7F positive, so none of them can be mistaken for the -1 that
    // marks the end.
    int peek() const { return done() ? -1 : static_cast<unsigned char>(s_[i_]); }
    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++i_;
        return true;
    }
    // Exactly `n` decimal digits.
    std::expected<unsigned, std::string> digits(int n) {
        unsigned v = 0;
        for (int k = 0; k < n; ++k) {
            int c = peek();
            if (c < 0) return std::unexpected("premature end of input");
            if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
            v = v * 10 + static_cast<unsigned>(c - '0');
            ++i_;
        }
        return v;
    }
    std::expected<void, std::string> expect(char c) {
        if (done()) return std::unexpected("premature end of input");
        if (!take(c)) return std::unexpected("input contains invalid characters");
        return {};
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

UtcTime UtcTime::now() { return from_sys(std::chrono::system_clock::now()); }

// Keeps `nanos` within 0 to 999999999 also before 1970: one nanosecond before the epoch is second
// -1 with nanos 999999999.
UtcTime UtcTime::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    const std::int64_t ns = t.time_since_epoch().count();
    const std::int64_t s = floor_div(ns, kNanosPerSecond);
    return {s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}

// `n` may be negative: from nanos 0, adding -1 carries -1 into the seconds and leaves 999999999.
// The sum of `nanos` and `n` must fit in 64 bits.
UtcTime UtcTime::plus_nanos(std::int64_t n) const {
    const std::int64_t total = static_cast<std::int64_t>(nanos) + n;
    const std::int64_t carry = floor_div(total, kNanosPerSecond);
    return {seconds + carry, static_cast<std::uint32_t>(total - carry * kNanosPerSecond)};
}

std::string format_rfc3339(UtcTime t, UtcOffset offset, UtcFraction fraction) {
    // Second -1 is day -1 with 86399 seconds into it, which prints as 1969-12-31T23:59:59.
    const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
    const std::int64_t sod = t.seconds - days * kSecondsPerDay;
    const Civil c = civil_from_days(days);
    std::string out;
    out.reserve(36);
    // Years outside four digits get a sign, as in +10000 or -0001. parse_rfc3339 takes exactly
    // four digits and refuses such texts.
    if (c.year >= 0 && c.year <= 9999) fmt::format_to(std::back_inserter(out), "{:04}", c.year);
    else fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, sod / 3600, sod / 60 % 60,
                   sod % 60);
    if (fraction == UtcFraction::micros) {
        // Digits below a microsecond are cut, not rounded, and 999 nanoseconds print no fraction
        // at all.
        if (t.nanos / 1'000 != 0) fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1'000);
    } else if (t.nanos != 0) {
        // Picks the shortest of three, six or nine digits that loses nothing: 500000000 prints as
        // .500 and 1500 as .000001500 only because 1500 is not a whole number of microseconds.
        if (t.nanos % 1'000'000 == 0) fmt::format_to(std::back_inserter(out), ".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0) fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1'000);
        else fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
    }
    out += offset == UtcOffset::z ? "Z" : "+00:00";
    return out;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    // The syntax is read to the end before the date and time are checked for range, so month 13
    // followed by stray text reports the stray text.
    auto year = in.digits(4);
    if (!year) return std::unexpected(year.error());
    if (auto r = in.expect('-'); !r) return std::unexpected(r.error());
    auto month = in.digits(2);
    if (!month) return std::unexpected(month.error());
    if (auto r = in.expect('-'); !r) return std::unexpected(r.error());
    auto day = in.digits(2);
    if (!day) return std::unexpected(day.error());
    if (!(in.take('T') || in.take('t') || in.take(' ')))
        return std::unexpected(in.done() ? "premature end of input" : "input contains invalid characters");
    auto hour = in.digits(2);
    if (!hour) return std::unexpected(hour.error());
    if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
    auto minute = in.digits(2);
    if (!minute) return std::unexpected(minute.error());
    if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
    auto second = in.digits(2);
    if (!second) return std::unexpected(second.error());

    std::uint32_t nanos = 0;
    if (in.take('.')) {
        int count = 0;
        while (in.peek() >= '0' && in.peek() <= '9') {
            // Digits after the ninth are read but dropped, which keeps the value below one second
            // and within 32 bits.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
            ++count;
            (void)in.take(static_cast<char>(in.peek()));
        }
        if (count == 0) return std::unexpected(in.done() ? "premature end of input" : "input contains invalid characters");
        // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight
        // times, giving 500000000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }

    // Blanks may stand before any offset; "UTC" is taken in any letter case.
    while (in.take(' ') || in.take('\t')) {
    }
    std::int64_t offset_seconds = 0;
    if (in.take('Z') || in.take('z')) {
    } else if (in.take('U') || in.take('u')) {
        if (!(in.take('T') || in.take('t')) || !(in.take('C') || in.take('c')))
            return std::unexpected(in.done() ? "premature end of input" : "input contains invalid characters");
    } else {
        int sign = 0;
        if (in.take('+')) sign = 1;
        else if (in.take('-')) sign = -1;
        else return std::unexpected(in.done() ? "premature end of input" : "input contains invalid characters");
        auto oh = in.digits(2);
        if (!oh) return std::unexpected(oh.error());
        (void)in.take(':');
        auto om = in.digits(2);
        if (!om) return std::unexpected(om.error());
        if (*oh > 23 || *om > 59) return std::unexpected("input is out of range");
        // "+05:30" and "+0530" both give 19800 seconds. The offset is subtracted below, because
        // local time east of Greenwich is ahead of UTC.
        offset_seconds = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    }
    if (!in.done()) return std::unexpected("trailing input");

    // The month is tested before days_in_month uses it as an index, so this order must stay.
    // Second 60 is let through in any minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::unexpected("input is out of range");
    // A leap second is carried into the next second.
    const std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 +
                                 *minute * 60 + *second - offset_seconds;
    return UtcTime{seconds, nanos};
}

}  // namespace tellan
