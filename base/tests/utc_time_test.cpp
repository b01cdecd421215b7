// UTC instants: RFC 3339 writing in both offset forms and both fraction forms, lenient
// reading, and the JSON codec's error text.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tellan/base/utc_time.hpp"

namespace {

namespace json = tellan::json;
using tellan::format_rfc3339;
using tellan::parse_rfc3339;
using tellan::UtcFraction;
using tellan::UtcOffset;
using tellan::UtcTime;

// The smallest record with a time in it, read at the end of the lenient-reading test so that a
// wrongly typed JSON value reaches the time codec as a field.
struct Stamped {
    UtcTime createdAt;
};
constexpr auto json_record(json::tag<Stamped>) {
    using namespace json::decl;
    return record<Stamped>("Stamped", rejecting, field("createdAt", &Stamped::createdAt));
}

TEST(UtcTimeText, WritesFractionOnlyWhenNotZero) {
    const UtcTime base = *parse_rfc3339("2025-03-01T08:15:00Z");
    // The fraction takes the shortest of three, six or nine digits that loses nothing: 250'000 ns
    // is 250 us, too fine for three digits, so it prints as .000250, while 100 ns needs all nine.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "2025-03-01T08:15:00Z"},
        {120'000'000, "2025-03-01T08:15:00.120Z"},
        {250'000, "2025-03-01T08:15:00.000250Z"},
        {1'000, "2025-03-01T08:15:00.000001Z"},
        {100, "2025-03-01T08:15:00.000000100Z"},
        {7, "2025-03-01T08:15:00.000000007Z"},
    };
    for (auto [nanos, text] : cases) EXPECT_EQ(format_rfc3339(base.plus_nanos(nanos)), text);
    EXPECT_EQ(format_rfc3339(base.plus_nanos(500'000'000), UtcOffset::plus_zero), "2025-03-01T08:15:00.500+00:00");
    EXPECT_EQ(format_rfc3339(UtcTime::from_unix(0)), "1970-01-01T00:00:00Z");
    // The nanoseconds count forward from the second even before 1970: -1 s plus 0.5 s is half a
    // second before the epoch, hence 23:59:59.500.
    EXPECT_EQ(format_rfc3339(UtcTime::from_unix(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
    // The first second after year 9999; a year of five digits is written with a plus sign.
    EXPECT_EQ(format_rfc3339(UtcTime::from_unix(253402300800)), "+10000-01-01T00:00:00Z");
}

TEST(UtcTimeText, MicrosecondFormKeepsSixDigits) {
    const UtcTime base = *parse_rfc3339("2026-05-01T08:30:00Z");
    // Digits below a microsecond are cut, not rounded: 123'456'789 ns gives .123456. 999 ns cuts
    // to zero, and then the whole fraction goes rather than printing .000000.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "2026-05-01T08:30:00Z"},
        {999, "2026-05-01T08:30:00Z"},
        {123'000'000, "2026-05-01T08:30:00.123000Z"},
        {123'456'789, "2026-05-01T08:30:00.123456Z"},
        {1'000, "2026-05-01T08:30:00.000001Z"},
    };
    for (auto [nanos, text] : cases)
        EXPECT_EQ(format_rfc3339(base.plus_nanos(nanos), UtcOffset::z, UtcFraction::micros), text) << nanos;
}

TEST(UtcTimeText, ReadsLenientlyAndConvertsToUtc) {
    // The offset is subtracted to reach UTC: 08:15 at -0130 becomes 09:45, and 00:30 at +01:00
    // falls back into the previous year. A tenth fraction digit is dropped.
    const std::pair<std::string_view, std::string_view> accepted[] = {
        {"2025-03-01T16:15:00+08:00", "2025-03-01T08:15:00Z"},
        {"2025-03-01 08:15:00Z", "2025-03-01T08:15:00Z"},
        {"2025-03-01t08:15:00z", "2025-03-01T08:15:00Z"},
        {"2025-03-01T08:15:00UTC", "2025-03-01T08:15:00Z"},
        {"2025-03-01 08:15:00 utc", "2025-03-01T08:15:00Z"},
        {"2025-03-01T08:15:00 Utc", "2025-03-01T08:15:00Z"},
        {"2025-03-01T08:15:00  Z", "2025-03-01T08:15:00Z"},
        {"2025-03-01T08:15:00.5 z", "2025-03-01T08:15:00.500Z"},
        {"2025-03-01T08:15:00 -0130", "2025-03-01T09:45:00Z"},
        {"2025-03-01T08:15:00 +01:30", "2025-03-01T06:45:00Z"},
        {"2024-02-29T23:59:59.1234567891Z", "2024-02-29T23:59:59.123456789Z"},
        {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
    };
    for (auto [in, out] : accepted) {
        auto t = parse_rfc3339(in);
        // Must stop the test here, because the next line dereferences the result.
        ASSERT_TRUE(t) << in << ": " << t.error();
        EXPECT_EQ(format_rfc3339(*t), out) << in;
    }
    // Leniency ends at a missing time or offset, a day or hour out of range, a fraction without
    // digits, a short year, and text left over after the offset.
    for (std::string_view bad : {"2025-03-01", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T08:15:00",
                                 "2025-03-01T08:15:00Zx", "2025-03-01T08:15:00.Z", "25-03-01T08:15:00Z",
                                 "2025-03-01T08:15:00 ", "2025-03-01T08:15:00UT", "2025-03-01T08:15:00 UTCZ"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // The reported column is that of the value: the brace, the eleven characters of the quoted key
    // and the colon fill columns 1 to 13, so the 5 stands at 14.
    auto typed = json::from_text<Stamped>(R"({"createdAt":5})");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 14");
}

}  // namespace
