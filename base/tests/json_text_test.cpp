// Reading and writing JSON text: syntax errors with positions, number and string forms, layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tellan/base/json/record.hpp"

namespace json = tellan::json;

namespace {

// Folds both outcomes into one string, so a row that parses by mistake shows up as "ok" against
// the message it expected.
std::string parse_error(std::string_view text) {
    auto v = json::parse(text);
    return v ? std::string("ok") : v.error();
}

TEST(JsonText, SyntaxErrorsCarryTheirPositions) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The limit is checked when a bracket opens, so the error sits at column 128, on the 128th opening
// bracket, before any closing one is read.
TEST(JsonText, NestingStopsAfter127Levels) {
    std::string ok(127, '[');
    ok += std::string(127, ']');
    EXPECT_TRUE(json::parse(ok).has_value());
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonText, NumbersKeepIntegersApartFromFloats) {
    // The integers sit on the edges of 64 bits: 2^64-1 still fits unsigned and -2^63 still fits
    // signed, while 2^64 fits neither and becomes a float. -0 also becomes a float, since an
    // integer would lose its sign.
    auto v = json::parse("[0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.5, 1e3]");
    ASSERT_TRUE(v) << v.error();
    const auto& a = v->as_array();
    EXPECT_EQ(a[0].kind(), json::Kind::unsigned_integer);
    EXPECT_EQ(a[1].as_u64(), 18446744073709551615ULL);
    EXPECT_EQ(a[2].as_i64(), INT64_MIN);
    EXPECT_EQ(a[3].kind(), json::Kind::floating);
    EXPECT_TRUE(a[4].is_float());
    // -0.0 == 0.0 holds, so an equality check would miss a lost sign; the sign bit has to be read.
    EXPECT_TRUE(std::signbit(a[4].as_f64()));
    EXPECT_EQ(a[5].as_f64(), 1.5);
    EXPECT_EQ(a[6].as_f64(), 1000.0);
}

TEST(JsonText, ObjectsSortKeysAndKeepTheLastRepeat) {
    auto v = json::parse(R"({"b":1,"a":2,"b":3,"B":4})");
    ASSERT_TRUE(v);
    // Keys sort by byte value, which puts "B" (0x42) before "a" (0x61). The second "b" replaces
    // the first, so 3 is written and 1 is gone.
    EXPECT_EQ(json::to_text(*v), R"({"B":4,"a":2,"b":3})");
}

TEST(JsonText, FloatsAreWrittenShortest) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Rows come in pairs around each change of form: 1e15 is written out in full and 1e16 with an
    // exponent, 0.00001 in full and 1e-6 with an exponent. Whole values keep ".0" so that they
    // read back as floats. JSON has no form for NaN or infinity, so both become null.
    const Case cases[] = {
        {1e16, "1e16"},       {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
        {2.5e20, "2.5e20"},   {1.5e-7, "1.5e-7"},           {2.0, "2.0"},         {0.0, "0.0"},
        {-0.0, "-0.0"},       {0.1, "0.1"},                 {-123.456, "-123.456"},
        {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"},
        {NAN, "null"},        {INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_text(json::Value(c.value)), c.text) << c.value;
}

TEST(JsonText, FloatsReadBackExactly) {
    // The comparison is exact, with no tolerance, so one digit too few in the text would fail.
    // 9007199254740993 is 2^53+1, which a double cannot hold; the literal is already rounded
    // before it is written. The last value is the smallest normal double.
    for (double d : {0.1, 1.0 / 3, 123456789.123456789, 1e-300, 9007199254740993.0, 2.2250738585072014e-308}) {
        auto v = json::parse(json::to_text(json::Value(d)));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->as_f64(), d);
    }
}

TEST(JsonText, StringsAreEscapedAsTheProgramWritesThem) {
    EXPECT_EQ(json::to_text(json::Value("a\n\x01/é\"\\\t\b\f\r\x1f")), "\"a\\n\\u0001/é\\\"\\\\\\t\\b\\f\\r\\u001f\"");
    // The escapes d83d and de00 form a surrogate pair that must be joined into the single code
    // point U+1F600. An escaped slash is accepted on reading although the writer never produces
    // one here.
    auto v = json::parse(R"("\u00e9\ud83d\ude00\/")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), "é😀/");
}

TEST(JsonText, LongStringsEscapeWhereverTheSpecialByteFalls) {
    // Runs of plain bytes are copied eight at a time; the escapes must land at any offset.
    for (std::size_t at = 0; at < 20; ++at) {
        for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
            std::string text(20, 'a');
            text[at] = special;
            // The expected text starts from the plain bytes before the special one, written with
            // both quotes; the closing quote is then dropped so that the rest can be appended. At
            // offset 0 this leaves just the opening quote.
            std::string expected = json::to_text(json::Value(text.substr(0, at)));
            expected.pop_back();
            expected += special == '"' ? "\\\"" : special == '\\' ? "\\\\" : special == '\n' ? "\\n"
                        : special == '\x01' ? "\\u0001" : "\\u001f";
            expected += std::string(19 - at, 'a') + '"';
            EXPECT_EQ(json::to_text(json::Value(text)), expected) << at;
            auto back = json::parse(json::to_text(json::Value(text)));
            ASSERT_TRUE(back);
            EXPECT_EQ(back->as_string(), text);
        }
    }
    // Bytes from 0x7f up are not control characters in JSON and must stay unescaped. The space
    // after \x7f ends the C++ hex escape, which would otherwise swallow the digits.
    EXPECT_EQ(json::to_text(json::Value("~é\x7f 0123456789 ~")), "\"~é\x7f 0123456789 ~\"");
}

TEST(JsonText, PrettyLayout) {
    auto v = json::parse(R"({"id":"a1","warnings":[],"pages":[3],"meta":{}})");
    ASSERT_TRUE(v);
    // Each level indents by two spaces and keys come out sorted, not in input order. Empty arrays
    // and objects stay on one line at any depth.
    EXPECT_EQ(json::to_pretty(*v), "{\n  \"id\": \"a1\",\n  \"meta\": {},\n  \"pages\": [\n    3\n  ],\n  \"warnings\": []\n}");
    EXPECT_EQ(json::to_pretty(json::Value(json::Object())), "{}");
    EXPECT_EQ(json::to_pretty(json::Value(json::Array())), "[]");
}

}  // namespace
