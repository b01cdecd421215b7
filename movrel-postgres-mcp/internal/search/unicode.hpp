// UTF-8 decoding and the Unicode classes the tokenizer and the word counter use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace movrel::search::unicode {

inline constexpr char32_t kInvalid = 0xFFFD;

// The code point at `i` and its length in bytes; an invalid byte is kInvalid, length 1.
char32_t Decode(std::string_view s, std::size_t i, std::size_t& len);
bool IsSpace(char32_t c);
// Letters (category L) and numbers (category N).
bool IsLetterOrNumber(char32_t c);
char32_t ToLower(char32_t c);
void Append(std::string& out, char32_t c);
// The words between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace movrel::search::unicode
