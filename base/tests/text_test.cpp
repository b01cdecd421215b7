// Unicode text rules over UTF-8: trimming, counting, cutting and control characters,
// with broken sequences taken one byte at a time.
#include "tellan/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace {

namespace text = tellan::text;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  a b \t\n", "a b"},
        {"\xe3\x80\x80\xc2\xa0name\xe2\x80\xaf\xc2\x85", "name"},  // U+3000, U+00A0 ... U+202F, U+0085
        {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},                  // U+200B is not white space
        {"\xe3\x80\x80\xe3\x80\x80", ""},
        {"a\xe3\x80", "a\xe3\x80"},  // a cut sequence is kept
        {"\xc0\xa0" "a", "\xc0\xa0" "a"},  // an overlong space is not a space
        {"x\xc0\xa0", "x\xc0\xa0"},
        {"x\xe3\x80\x80 \n", "x"},
        {"a\xe2\xc2\x85", "a\xe2"},  // a broken lead byte before a U+0085
        {"\xa0", "\xa0"},             // a lone continuation byte
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(text::trim(in), out) << in;
}

TEST(Text, CountsAndCutsByCharacter) {
    EXPECT_EQ(text::char_count("abc"), 3u);
    EXPECT_EQ(text::char_count("范围\xf0\x9f\x97\xba"), 3u);
    EXPECT_EQ(text::char_count("a\xff\xe3\x80"), 4u);
    EXPECT_EQ(text::first_chars("范围名称", 2), "范围");
    EXPECT_EQ(text::first_chars("ab", 5), "ab");
    EXPECT_EQ(text::first_chars("\xf0\x9f\x97\xba" "x", 1), "\xf0\x9f\x97\xba");
}

TEST(Text, FindsControlCharacters) {
    for (std::string_view s : {"a\tb", "\x7f", "x\xc2\x85", "\x01"}) EXPECT_TRUE(text::has_control_char(s)) << s;
    for (std::string_view s : {"plain", "范围 \xc2\xa0", "\xc2\xa0", ""}) EXPECT_FALSE(text::has_control_char(s)) << s;
}

TEST(Text, ReplacesBrokenBytesOneByOne) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/范围/ledger.sqlite", "/home/范围/ledger.sqlite"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe3\x80", "\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence: each byte on its own
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(text::replace_invalid_utf8(in), out) << in;
}

}  // namespace

TEST(Text, TellsWellFormedUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},           {"plain", true},        {"登录", true},          {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},      {"\xC0\xAF", false},    {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
        {"a\xFF" "b", false}, {"\xE2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tellan::text::valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, PercentDecodesOnlyWholeEscapes) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"plain", "plain"},   {"a%2Fb", "a/b"},     {"%e7%99%bb", "登"},
        {"%", std::nullopt},  {"%2", std::nullopt}, {"%zz", std::nullopt}, {"a%g1", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tellan::text::percent_decode_strict(in), out) << in;
}
