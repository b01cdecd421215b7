// Unicode text rules over UTF-8.
#include "tellan/base/text.hpp"

#include <cstdint>

namespace tellan::text {
namespace {

// `size` is how far to move on. It is at least 1 even for bad input, so loops that add it to their
// position reach the end.
struct Decoded {
    char32_t cp;
    std::size_t size;
};

// Lies above the last code point, 0x10FFFF, so bytes that do not decode fall outside the white
// space and control ranges tested below.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one scalar value at `at`; an invalid sequence decodes as one byte.
Decoded decode(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t c = b(at);
    if (c < 0x80) return {c, 1};
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (len == 0 || at + len > s.size()) return {kInvalid, 1};
    char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t i = 1; i < len; ++i) {
        // Only the lead byte is used up, so the byte that broke the sequence is decoded afresh: E2
        // 41 42 gives one invalid byte, then A and B.
        if ((b(at + i) & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    // Two-byte forms need no test here, because the leads C0 and C1, which could only start
    // overlong ones, were refused above.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// The result is a view into `text` and copies nothing, so it is valid only as long as the caller's
// buffer. Text that is all white space leaves an empty view.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode(text, begin);
        if (!is_white_space(d.cp)) break;
        begin += d.size;
    }
    // White space is one to three bytes long; a valid sequence starting on a lead byte is
    // also where a forward scan would decode it, so the end is found from the back.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t size = 0;
        // Tries the last one, two, then three bytes. For a trailing E2 80 A8 (U+2028) the first
        // two tries start on continuation bytes and fail, and the third matches. The size must
        // equal `len`: in "a b" the space seen at length 2 decodes as one byte, so it does not
        // count as trailing.
        for (std::size_t len = 1; len <= 3 && len <= end - begin && !size; ++len) {
            auto d = decode(text, end - len);
            if (d.size == len && is_white_space(d.cp)) size = len;
        }
        if (!size) break;
        end -= size;
    }
    return text.substr(begin, end - begin);
}

// An invalid byte counts as one character, the same step that first_chars takes, so the two agree
// on any input.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decode(text, at).size) ++count;
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode(text, at).size;
    return text.substr(0, at);
}

bool has_control_char(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto d = decode(text, at);
        // Works on decoded values, not bytes: C2 85 is the control U+0085, while a lone 85 is
        // invalid and is not reported.
        if (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
        at += d.size;
    }
    return false;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto d = decode(text, at);
        // Each undecodable byte gets its own U+FFFD, so a cut-off E2 82 becomes two of them. One
        // byte grows to three, and the output may outgrow the reserved size.
        if (d.cp == kInvalid) append_utf8(out, 0xFFFD);
        else out.append(text.substr(at, d.size));
        at += d.size;
    }
    return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the percent sign: "%41" passes with i + 2 = 2 and size 3, while
        // "%4" fails.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Does not check `cp`; the caller must pass a scalar value. U+FFFD takes the three-byte branch and
// gives EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool valid_utf8(std::string_view text) {
    // Smallest value allowed for each number of continuation bytes; anything below has a shorter
    // form. C0 80 decodes to 0, less than 0x80, and is refused.
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 6) {
            extra = 1, cp = c & 0x1f;
        } else if ((c >> 4) == 14) {
            extra = 2, cp = c & 0x0f;
        } else if ((c >> 3) == 30) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // `i` is below `n`, so the subtraction cannot wrap. The lead and its `extra` bytes must
        // all fit.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        if (cp < kLeast[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace tellan::text
