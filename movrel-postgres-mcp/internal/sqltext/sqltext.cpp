// SQL text scanning in one pass, token by token, with PostgreSQL's lexical
// rules: names of any script (bytes of 0x80 and above are letters) that may
// hold digits and "$", dollar quotes with such tags, E'' strings with
// backslash escapes, bit strings without doubled quotes, U& names and strings,
// string continuation over a line break, nested block comments, and line
// comments that end at either line break byte.
#include "sqltext/sqltext.hpp"

#include <cstdint>

#include "tellan/base/text.hpp"

namespace movrel::sqltext {
namespace {

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ident_start(unsigned char c) { return ascii_letter(c) || c == '_' || c >= 0x80; }
bool ident_cont(unsigned char c) { return ident_start(c) || digit(c) || c == '$'; }
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool line_break(unsigned char c) { return c == '\n' || c == '\r'; }
// Folds ASCII only, which leaves the bytes of multi-byte characters untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Numbers, parameters and single punctuation characters all come out as `other`.
enum class Tok { space, comment, name, quoted_name, unicode_name, string, dollar, other };

// Covers the bytes from begin up to but not including end, as offsets into the scanned text.
struct Token {
    Tok kind;
    std::size_t begin;
    std::size_t end;
    std::size_t prefix = 0;  // prefix letters of a string or name (E, B, X, N, U&)
    std::size_t tag = 0;     // length of a dollar quote's tag
};

// How the body of a single-quoted string is read.
enum class Body { plain, escapes, bits };

// Hands out tokens that follow each other without gaps, white space and comments included, so
// Strip can rebuild the text from them. Each call of next() consumes at least one byte; call it
// only while done() is false.
class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    Token next();

private:
    // Gives 0 past the end, so the scanners can look a byte or two ahead without a bounds check of
    // their own.
    unsigned char at(std::size_t j) const { return j < s_.size() ? static_cast<unsigned char>(s_[j]) : 0; }
    std::size_t line_comment_end(std::size_t j) const;
    std::size_t block_comment_end(std::size_t j) const;
    std::size_t continuation(std::size_t j) const;
    std::size_t string_end(std::size_t j, Body body) const;
    std::size_t quoted_end(std::size_t j) const;
    std::size_t dollar_tag_end(std::size_t j) const;
    // The only place that moves the position: the scanning helpers are const and just return an
    // end offset, which becomes the start of the next token.
    Token make(Tok kind, std::size_t end, std::size_t prefix = 0, std::size_t tag = 0) {
        Token t{kind, i_, end, prefix, tag};
        i_ = end;
        return t;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The line break itself is left out and becomes part of the next white space token, so it survives
// when Strip replaces the comment.
std::size_t Lexer::line_comment_end(std::size_t j) const {
    while (j < s_.size() && !line_break(at(j))) ++j;
    return j;
}

std::size_t Lexer::block_comment_end(std::size_t j) const {
    int depth = 0;
    while (j < s_.size()) {
        if (at(j) == '/' && at(j + 1) == '*') {
            ++depth;
            j += 2;
        } else if (at(j) == '*' && at(j + 1) == '/') {
            if (depth == 1) return j + 2;
            --depth;
            j += 2;
        } else {
            ++j;
        }
    }
    return s_.size();
}

// After a closing quote at j-1: a string goes on when only white space holding
// a line break (and line comments) separates it from another quote. Returns
// the position after that quote, or npos.
std::size_t Lexer::continuation(std::size_t j) const {
    // This first loop stays on the line of the closing quote. 'a' 'b' on one line are two strings,
    // while the same two with a line break between them are one.
    while (j < s_.size()) {
        if (at(j) == ' ' || at(j) == '\t' || at(j) == '\f') ++j;
        else if (at(j) == '-' && at(j + 1) == '-') j = line_comment_end(j);
        else break;
    }
    if (j >= s_.size() || !line_break(at(j))) return std::string_view::npos;
    ++j;
    // Once a line break has been seen, further breaks and whole comment lines may come before the
    // next quote.
    while (j < s_.size()) {
        if (space(at(j))) {
            ++j;
        } else if (at(j) == '-' && at(j + 1) == '-') {
            auto e = line_comment_end(j);
            // A comment that runs to the end of the text leaves no room for another quote.
            if (e >= s_.size()) return std::string_view::npos;
            j = e + 1;
        } else {
            break;
        }
    }
    return at(j) == '\'' && j < s_.size() ? j + 1 : std::string_view::npos;
}

// j is just after the opening quote; an unterminated string runs to the end.
std::size_t Lexer::string_end(std::size_t j, Body body) const {
    while (j < s_.size()) {
        unsigned char c = at(j);
        // In an E'' string a backslash takes the next byte with it, so the middle quote of E'a\'b'
        // does not close the string.
        if (body == Body::escapes && c == '\\' && j + 1 < s_.size()) {
            j += 2;
            continue;
        }
        if (c == '\'') {
            // A doubled quote stands for a quote inside the string, except in bit strings, where
            // the first one already closes.
            if (body != Body::bits && at(j + 1) == '\'' && j + 1 < s_.size()) {
                j += 2;
                continue;
            }
            // A continued string is read on with the same body kind, so backslash escapes still
            // hold in the later parts of an E'' string.
            auto more = continuation(j + 1);
            if (more == std::string_view::npos) return j + 1;
            j = more;
            continue;
        }
        ++j;
    }
    return s_.size();
}

// j is just after the opening double quote.
std::size_t Lexer::quoted_end(std::size_t j) const {
    // A doubled quote belongs to the name. Unlike strings, names have no continuation over a line
    // break, and an unterminated one runs to the end.
    while (j < s_.size()) {
        if (at(j) == '"') {
            if (at(j + 1) == '"' && j + 1 < s_.size()) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s_.size();
}

// The end of a dollar-quote tag ($$ or $name$) starting at j, or npos.
std::size_t Lexer::dollar_tag_end(std::size_t j) const {
    std::size_t k = j + 1;
    if (k < s_.size() && at(k) == '$') return k + 1;
    // A tag may not start with a digit, so "$1$" opens no dollar quote. The loop below leaves out
    // "$" as a name character, because the next "$" has to end the tag.
    if (k >= s_.size() || !ident_start(at(k))) return std::string_view::npos;
    while (k < s_.size() && (ident_start(at(k)) || digit(at(k)))) ++k;
    return k < s_.size() && at(k) == '$' ? k + 1 : std::string_view::npos;
}

Token Lexer::next() {
    const std::size_t n = s_.size();
    unsigned char c = at(i_);
    unsigned char c1 = at(i_ + 1);
    if (space(c)) {
        std::size_t j = i_ + 1;
        while (j < n && space(at(j))) ++j;
        return make(Tok::space, j);
    }
    if (c == '-' && c1 == '-') return make(Tok::comment, line_comment_end(i_));
    if (c == '/' && c1 == '*') return make(Tok::comment, block_comment_end(i_));
    if (c == '\'') return make(Tok::string, string_end(i_ + 1, Body::plain));
    if (c == '"') return make(Tok::quoted_name, quoted_end(i_ + 1));
    if (ident_start(c)) {
        // The quote must follow the letter directly: E'x' is one string token, but E 'x' is a
        // name, white space and a plain string. The prefixes have to be tested before the general
        // name rule, which would otherwise take the letter alone and lose the way the body is
        // read.
        bool quote_next = c1 == '\'' && i_ + 1 < n;
        if ((c == 'E' || c == 'e') && quote_next) return make(Tok::string, string_end(i_ + 2, Body::escapes), 1);
        if ((c == 'B' || c == 'b' || c == 'X' || c == 'x') && quote_next) {
            return make(Tok::string, string_end(i_ + 2, Body::bits), 1);
        }
        if ((c == 'N' || c == 'n') && quote_next) return make(Tok::string, string_end(i_ + 2, Body::plain), 1);
        if ((c == 'U' || c == 'u') && c1 == '&' && i_ + 2 < n) {
            if (at(i_ + 2) == '\'') return make(Tok::string, string_end(i_ + 3, Body::plain), 2);
            if (at(i_ + 2) == '"') return make(Tok::unicode_name, quoted_end(i_ + 3), 2);
        }
        // A "$" inside a name is swallowed here, so "a$b$" is one name and opens no dollar quote.
        std::size_t j = i_ + 1;
        while (j < n && ident_cont(at(j))) ++j;
        return make(Tok::name, j);
    }
    if (c == '$') {
        if (digit(c1)) {  // a parameter
            std::size_t j = i_ + 1;
            while (j < n && digit(at(j))) ++j;
            // A name right after it is trailing junk, which the server refuses;
            // a "$" after it may open a dollar quote.
            if (j < n && ident_start(at(j))) {
                while (j < n && ident_cont(at(j))) ++j;
            }
            return make(Tok::other, j);
        }
        auto tag_end = dollar_tag_end(i_);
        if (tag_end != std::string_view::npos) {
            auto tag = s_.substr(i_, tag_end - i_);
            // The closing tag must equal the opening one byte for byte, so $a$ x $b$ y $a$ is a
            // single token. Without a closing tag only the "$" is consumed, and what follows is
            // scanned as ordinary code.
            auto close = s_.find(tag, tag_end);
            if (close != std::string_view::npos) return make(Tok::dollar, close + tag.size(), 0, tag.size());
        }
        return make(Tok::other, i_ + 1);  // no dollar quote: an ordinary character
    }
    if (digit(c) || (c == '.' && digit(c1))) {
        std::size_t j = i_;
        while (j < n && digit(at(j))) ++j;
        // A dot followed by another dot is not part of the number, so "1..10" ends its first
        // number at "1".
        if (at(j) == '.' && at(j + 1) != '.' && j < n) {
            ++j;
            while (j < n && digit(at(j))) ++j;
        }
        if ((at(j) == 'e' || at(j) == 'E') && j < n) {
            // The exponent is taken only when a digit follows the optional sign: "1e+5" is read
            // whole by this step, while in "1e+" the "e" is left to the junk rule below and the
            // "+" becomes its own token.
            std::size_t k = j + 1;
            if (at(k) == '+' || at(k) == '-') ++k;
            if (digit(at(k)) && k < n) {
                j = k;
                while (j < n && digit(at(j))) ++j;
            }
        }
        // A name right after a number is trailing junk, which the server
        // refuses; a "$" after it may open a dollar quote.
        if (j < n && ident_start(at(j))) {
            while (j < n && ident_cont(at(j))) ++j;
        }
        return make(Tok::other, j);
    }
    // One byte per token: Names relies on this to find "(" and CodeEnd to find ";".
    return make(Tok::other, i_ + 1);
}

bool significant(const Token& t) { return t.kind != Tok::space && t.kind != Tok::comment; }

// The body of "..." with doubled quotes undone.
std::string unquote(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        out += body[i];
        // Keeps the first quote of a pair and skips the second: a""b becomes a"b.
        if (body[i] == '"' && i + 1 < body.size() && body[i + 1] == '"') ++i;
    }
    return out;
}

// Needs exactly `count` digits from `at`. The value is meaningful only when the result is true.
bool hex_digits(std::string_view s, std::size_t at, std::size_t count, std::uint32_t& value) {
    if (at + count > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char c = s[i];
        int d = digit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : -1;
        if (d < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

// A U& name's text with its escapes (esc + 4 hex digits, esc + "+" + 6 hex
// digits, esc twice) decoded; surrogate pairs are joined.
std::string decode_unicode(std::string_view text, char esc) {
    std::string out;
    // Holds the first half of a surrogate pair until the second half arrives; nothing is written
    // for it before that.
    std::uint32_t high = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != esc) {
            out += text[i++];
            continue;
        }
        // The doubled escape character is checked before the digit forms and yields one such
        // character.
        if (i + 1 < text.size() && text[i + 1] == esc) {
            out += esc;
            i += 2;
            continue;
        }
        std::uint32_t cp = 0;
        // With the backslash as escape character, \+01F600 takes 8 bytes and \0041, which gives
        // "A", takes 5.
        if (i + 1 < text.size() && text[i + 1] == '+' && hex_digits(text, i + 2, 6, cp)) {
            i += 8;
        } else if (hex_digits(text, i + 1, 4, cp)) {
            i += 5;
        } else {
            out += text[i++];  // the server refuses it
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            high = cp;
            continue;
        }
        // Joins the halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xDC00 && cp <= 0xDFFF && high != 0) cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
        high = 0;
        tellan::text::append_utf8(out, cp);
    }
    return out;
}

// The word must be given in lower case. A quoted name never matches, since quoting keeps it from
// being a keyword.
bool is_word(std::string_view s, const Token& t, std::string_view word) {
    if (t.kind != Tok::name || t.end - t.begin != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(s[t.begin + i]) != word[i]) return false;
    }
    return true;
}

}  // namespace

// Returns the masked text first and the clean text second. The clean text loses only its comments;
// the masked one also loses the content of strings, quoted names and dollar quotes. E'a;b'--x
// gives E'' and E'a;b', each followed by a space.
std::pair<std::string, std::string> Strip(std::string_view s) {
    std::string masked, clean;
    masked.reserve(s.size());
    clean.reserve(s.size());
    Lexer lex(s);
    while (!lex.done()) {
        auto t = lex.next();
        auto bytes = s.substr(t.begin, t.end - t.begin);
        switch (t.kind) {
            case Tok::comment:
                masked += ' ';
                clean += ' ';
                break;
            case Tok::string:
                clean += bytes;
                masked.append(bytes.substr(0, t.prefix));
                // Both quotes are written even for an unterminated string, so the masked text
                // stays balanced.
                masked += "''";
                break;
            case Tok::quoted_name:
            case Tok::unicode_name:
                clean += bytes;
                masked.append(bytes.substr(0, t.prefix));
                masked += "\"\"";
                break;
            case Tok::dollar:
                clean += bytes;
                // The tag is written twice, as opening and closing: $t$body$t$ becomes $t$$t$.
                masked.append(bytes.substr(0, t.tag));
                masked.append(bytes.substr(0, t.tag));
                break;
            default:
                masked += bytes;
                clean += bytes;
                break;
        }
    }
    return {std::move(masked), std::move(clean)};
}

// Trailing semicolons and white space do not count: "select 1;; " is one statement. It looks at
// bytes and not at tokens, so a semicolon inside a literal or comment counts too; the masked text
// from Strip has none of those.
bool HasMultipleStatements(std::string_view s) {
    while (!s.empty()) {
        char c = s.back();
        if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') s.remove_suffix(1);
        else break;
    }
    return s.find(';') != std::string_view::npos;
}

std::vector<Name> Names(std::string_view s) {
    // White space and comments are dropped first, so that the next entry is the next token that
    // matters.
    std::vector<Token> tokens;
    Lexer lex(s);
    while (!lex.done()) {
        auto t = lex.next();
        if (significant(t)) tokens.push_back(t);
    }
    std::vector<Name> names;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        auto bytes = s.substr(t.begin, t.end - t.begin);
        Name name;
        std::size_t after = i + 1;
        if (t.kind == Tok::name) {
            // Unquoted names are folded to lower case, while quoted ones keep their case: Foo
            // gives foo and "Foo" gives Foo.
            for (char c : bytes) name.value += lower(c);
        } else if (t.kind == Tok::quoted_name || t.kind == Tok::unicode_name) {
            auto body = bytes.substr(t.prefix + 1);
            // An unterminated name may have no closing quote to remove.
            if (body.size() >= 1 && body.back() == '"') body.remove_suffix(1);
            name.value = unquote(body);
            if (t.kind == Tok::unicode_name) {
                char esc = '\\';
                // U&"..." UESCAPE 'c'
                if (after + 1 < tokens.size() && is_word(s, tokens[after], "uescape") &&
                    tokens[after + 1].kind == Tok::string && tokens[after + 1].prefix == 0 &&
                    tokens[after + 1].end - tokens[after + 1].begin == 3) {
                    // The string is three bytes long, so this is the one between the quotes:
                    // UESCAPE '!' makes "!" the escape character. Moving `after` on lets the
                    // parenthesis test below look past the clause.
                    esc = s[tokens[after + 1].begin + 1];
                    after += 2;
                }
                name.value = decode_unicode(name.value, esc);
            }
        } else {
            continue;
        }
        // True for "count (x)" as well as "count(x)", since the white space is already gone.
        name.before_paren = after < tokens.size() && tokens[after].kind == Tok::other &&
                            s[tokens[after].begin] == '(' && tokens[after].end == tokens[after].begin + 1;
        names.push_back(std::move(name));
    }
    return names;
}

std::size_t CodeEnd(std::string_view s) {
    std::size_t end = 0;
    Lexer lex(s);
    while (!lex.done()) {
        auto t = lex.next();
        if (!significant(t)) continue;
        // A semicolon does not move the end by itself, but a later token moves it past: "select 1;
        // -- x" gives 8, "a; b;" gives 4, and a text without code gives 0.
        if (t.kind == Tok::other && t.end == t.begin + 1 && s[t.begin] == ';') continue;
        end = t.end;
    }
    return end;
}

}  // namespace movrel::sqltext
