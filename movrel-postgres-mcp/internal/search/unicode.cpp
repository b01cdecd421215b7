/*
 * Turns UTF-8 bytes into code points and back, and sorts code points into white space, letters and
 * numbers. Decode is the base: callers step through a text by the length it reports, which is at
 * least 1, so a loop always moves on even over broken bytes. Tokenize in the search code chains
 * decoding, lower-casing, classing and appending, while Fields needs only decoding and the white
 * space test. Classes and case beyond ASCII come from ICU. Nothing here keeps state between calls.
 */
#include "search/unicode.hpp"

#include <unicode/uchar.h>

namespace movrel::search::unicode {

// The index must lie inside the text, since the first byte is read unchecked. The lead byte sets
// the length and the smallest code point that length may encode.
char32_t Decode(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    std::size_t n = 0;
    char32_t cp = 0, min = 0;
    if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07, min = 0x10000;
    else return kInvalid;
    if (i + n > s.size()) return kInvalid;
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. The length is still 1
    // here, so decoding resumes at the next byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    len = n;
    return cp;
}

bool IsSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool IsLetterOrNumber(char32_t c) {
    // A byte that cannot be decoded thus ends a term in Tokenize.
    if (c == kInvalid) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

char32_t ToLower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Splits the code point into six-bit groups behind a lead byte: 0xE9 becomes 0xC3 0xA9.
void Append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The words are views into the given text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        char32_t c = Decode(s, i, len);
        if (IsSpace(c)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // The last word has no white space after it to close it.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace movrel::search::unicode
