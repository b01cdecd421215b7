// Unicode text rules over UTF-8: trimming, character counts and control characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tellan::text {

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);
// The number of Unicode scalar values (a byte that starts no valid sequence counts as one).
std::size_t char_count(std::string_view text);
// The first `count` characters of the text.
std::string_view first_chars(std::string_view text, std::size_t count);
// True when a character is U+0000 to U+001F or U+007F to U+009F.
bool has_control_char(std::string_view text);
// True when the bytes are well-formed UTF-8 (shortest forms, no surrogates).
bool valid_utf8(std::string_view text);
// The text with each byte that starts no valid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
// The bytes of a percent-encoded text; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tellan::text
