// RFC 3339 date-times of the records.
#include "tellan/records/date_time.hpp"

#include <fmt/format.h>

namespace tellan::records {

namespace {

// Turns RFC 3339 text into an instant and back. The private parse walks a Cursor strictly left to
// right, and the first failing step decides which of these fixed messages comes back. Most range
// checks wait until the whole text has the right form, so a malformed tail is reported before an
// impossible date. parse_rfc3339 only copies the message into a string, while format_rfc3339 is
// independent of the parser and writes UTC.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Reads the text forward without backtracking. On failure the position stays at the offending
// character, and peek and skip rely on the caller having checked done() first.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool done() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    // Takes exactly n digits, so "7" fails as too short where two are wanted. Callers ask for at
    // most four, which keeps the int far from overflow.
    std::expected<int, std::string_view> digits(std::size_t n) {
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (done()) return std::unexpected(kTooShort);
            char c = s_[i_];
            if (c < '0' || c > '9') return std::unexpected(kInvalid);
            v = v * 10 + (c - '0');
            ++i_;
        }
        return v;
    }
    std::expected<void, std::string_view> expect(std::string_view any_of) {
        if (done()) return std::unexpected(kTooShort);
        if (any_of.find(s_[i_]) == std::string_view::npos) return std::unexpected(kInvalid);
        ++i_;
        return {};
    }
    void skip() { ++i_; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

std::expected<Instant, std::string_view> parse(std::string_view text) {
    using namespace std::chrono;
    Cursor c(text);
    auto year = c.digits(4);
    if (!year) return std::unexpected(year.error());
    if (auto e = c.expect("-"); !e) return std::unexpected(e.error());
    auto month = c.digits(2);
    if (!month) return std::unexpected(month.error());
    if (auto e = c.expect("-"); !e) return std::unexpected(e.error());
    auto day = c.digits(2);
    if (!day) return std::unexpected(day.error());
    // A lower-case t or a space is accepted in place of T.
    if (auto e = c.expect("Tt "); !e) return std::unexpected(e.error());
    auto hour = c.digits(2);
    if (!hour) return std::unexpected(hour.error());
    if (auto e = c.expect(":"); !e) return std::unexpected(e.error());
    auto minute = c.digits(2);
    if (!minute) return std::unexpected(minute.error());
    if (auto e = c.expect(":"); !e) return std::unexpected(e.error());
    auto second = c.digits(2);
    if (!second) return std::unexpected(second.error());

    std::int64_t nanos = 0;
    if (!c.done() && c.peek() == '.') {
        c.skip();
        int count = 0;
        while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
            // Digits past the ninth are below a nanosecond and dropped.
            if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
            ++count;
            c.skip();
        }
        // "00." ends too early, while "00.Z" has a wrong character after the point.
        if (count == 0) return std::unexpected(c.done() ? kTooShort : kInvalid);
        // Scales a short fraction up to nanoseconds: ".5" gives nanos 5 and count 1, and eight
        // multiplications make 500000000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }

    int offset_minutes = 0;
    if (c.done()) return std::unexpected(kTooShort);
    char sign = c.peek();
    if (sign == 'Z' || sign == 'z') {
        c.skip();
    } else if (sign == '+' || sign == '-') {
        c.skip();
        auto oh = c.digits(2);
        if (!oh) return std::unexpected(oh.error());
        // The colon is optional, so "+0530" reads like "+05:30".
        if (!c.done() && c.peek() == ':') c.skip();
        auto om = c.digits(2);
        if (!om) return std::unexpected(om.error());
        if (*oh > 23 || *om > 59) return std::unexpected(kOutOfRange);
        // The sign covers hours and minutes together: "-01:30" gives -90.
        offset_minutes = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
    } else {
        return std::unexpected(kInvalid);
    }
    if (!c.done()) return std::unexpected(kTooLong);

    year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                       std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days such as 30 February. A second of 60 is refused too, so leap seconds do not
    // parse.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::unexpected(kOutOfRange);
    Instant at = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(nanos);
    // Local time minus its offset is UTC: 12:00+05:30 becomes 06:30.
    return at - minutes(offset_minutes);
}

}  // namespace

std::string format_rfc3339(Instant at, bool use_z) {
    using namespace std::chrono;
    // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
    // nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
    auto day = floor<days>(at);
    year_month_day ymd(day);
    hh_mm_ss<nanoseconds> tod(at - day);
    auto nanos = tod.subseconds().count();
    std::string fraction;
    if (nanos % 1'000'000'000 != 0) {
        // Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives
        // ".500" and 1500000 gives ".001500".
        if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
        else fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), fraction, use_z ? "Z" : "+00:00");
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
    auto at = parse(text);
    if (!at) return std::unexpected(std::string(at.error()));
    return *at;
}

}  // namespace tellan::records
