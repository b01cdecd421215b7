// SQL text scanning in one pass over the bytes.
#include "sqltext/sqltext.hpp"

namespace movrel::sqltext {
namespace {

bool word_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skipLineCommentBody(std::string_view s, std::size_t i) {
    auto nl = s.find('\n', i);
    return nl == std::string_view::npos ? s.size() : nl;
}

std::size_t skipBlockComment(std::string_view s, std::size_t i) {
    int depth = 0;
    while (i < s.size()) {
        if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '*') {
            ++depth;
            i += 2;
        } else if (i + 1 < s.size() && s[i] == '*' && s[i + 1] == '/') {
            if (depth == 1) return i + 2;
            --depth;
            i += 2;
        } else {
            ++i;
        }
    }
    return s.size();
}

std::size_t consumeQuoted(std::string_view s, std::size_t start, char q, bool escapes) {
    std::size_t j = start + 1;
    while (j < s.size()) {
        if (escapes && s[j] == '\\' && j + 1 < s.size()) {
            j += 2;
            continue;
        }
        if (s[j] == q) {
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

// The tag "$...$" at i, or empty when there is none.
std::string_view dollarQuoteTag(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c == '$') return s.substr(i, j - i + 1);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!(letter || (digit && j != i + 1))) return {};
        ++j;
    }
    return {};
}

std::size_t endOfDollarQuote(std::string_view s, std::size_t after_tag, std::string_view tag) {
    auto p = s.find(tag, after_tag);
    return p == std::string_view::npos ? std::string_view::npos : p + tag.size();
}

}  // namespace

std::pair<std::string, std::string> Strip(std::string_view s) {
    std::string masked, clean;
    masked.reserve(s.size());
    clean.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '-' && next == '-') {
            i = skipLineCommentBody(s, i);
            masked += ' ';
            clean += ' ';
            continue;
        }
        if (c == '/' && next == '*') {
            i = skipBlockComment(s, i);
            masked += ' ';
            clean += ' ';
            continue;
        }
        if ((c == 'E' || c == 'e') && next == '\'' && (i == 0 || !word_byte(static_cast<unsigned char>(s[i - 1])))) {
            masked += c;
            clean += c;
            auto end = consumeQuoted(s, i + 1, '\'', true);
            clean.append(s.substr(i + 1, end - (i + 1)));
            masked += "''";
            i = end;
            continue;
        }
        if (c == '\'' || c == '"') {
            auto end = consumeQuoted(s, i, c, false);
            clean.append(s.substr(i, end - i));
            masked += c;
            masked += c;
            i = end;
            continue;
        }
        if (c == '$') {
            bool ordinary = i > 0 && (word_byte(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '$');
            if (!ordinary) {
                auto tag = dollarQuoteTag(s, i);
                if (!tag.empty()) {
                    auto end = endOfDollarQuote(s, i + tag.size(), tag);
                    if (end != std::string_view::npos) {
                        clean.append(s.substr(i, end - i));
                        masked.append(tag);
                        masked.append(tag);
                        i = end;
                        continue;
                    }
                }
            }
        }
        masked += c;
        clean += c;
        ++i;
    }
    return {std::move(masked), std::move(clean)};
}

bool HasMultipleStatements(std::string_view s) {
    while (!s.empty()) {
        char c = s.back();
        if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') s.remove_suffix(1);
        else break;
    }
    return s.find(';') != std::string_view::npos;
}

}  // namespace movrel::sqltext
