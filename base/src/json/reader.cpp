// The JSON text reader's cold paths: errors, escapes, numbers, skipping and generic values.
#include "tellan/base/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"

namespace tellan::json {

std::string Error::text() const {
    if (!positioned) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void raise(std::string message) { throw Failure{Error{std::move(message)}}; }

void invalid_type(std::string_view found, std::string_view expected) {
    raise("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_value(std::string_view found, std::string_view expected) {
    raise("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t count, std::string_view expected) {
    raise("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

std::string one_of(const std::string_view* names, std::size_t count) {
    std::string out;
    if (count == 1) return "`" + std::string(names[0]) + "`";
    if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

namespace {

// Decodes one UTF-8 sequence from valid text; returns the code point and advances.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;
    if (cp == 0xAD) return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064)) return false;
    if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t cp = decode_utf8(s, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (printable(cp)) {
            out.append(s.substr(start, i - start));
        } else {
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
            out += "\\u{";
            out.append(buf, r.ptr);
            out += '}';
        }
    }
    out += '"';
    return out;
}

// The shortest digits that read back, laid out without an exponent: 1.8446744073709552e19
// is 18446744073709552000.0 (the fixed format of to_chars would print the exact binary value).
std::string describe_float(double d) {
    if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    if (exponent >= 0) {
        if (digits.size() <= static_cast<size_t>(exponent) + 1) {
            out += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
        }
    } else {
        out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
}

std::string Number::describe() const {
    switch (kind) {
        case unsigned_integer: return "integer `" + std::to_string(u) + "`";
        case signed_integer: return "integer `" + std::to_string(i) + "`";
        default: return "floating point `" + describe_float(f) + "`";
    }
}

Value Number::to_value() const {
    switch (kind) {
        case unsigned_integer: return Value(u);
        case signed_integer: return Value::integer(i);
        default: return Value(f);
    }
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer: return "integer `" + std::to_string(v.as_u64()) + "`";
        case Kind::signed_integer: return "integer `" + std::to_string(v.as_i64()) + "`";
        case Kind::floating: return "floating point `" + describe_float(v.as_f64()) + "`";
        case Kind::string: return describe_string(v.as_string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "null";
}

[[noreturn]] void unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
    if (count == 0) raise("unknown field `" + std::string(key) + "`, there are no fields");
    raise("unknown field `" + std::string(key) + "`, expected " + one_of(names, count));
}

[[noreturn]] void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    if (count == 0) raise("unknown variant `" + std::string(name) + "`, there are no variants");
    raise("unknown variant `" + std::string(name) + "`, expected " + one_of(names, count));
}

[[noreturn]] void missing_field(std::string_view key) { raise("missing field `" + std::string(key) + "`"); }

[[noreturn]] void duplicate_field(std::string_view key) { raise("duplicate field `" + std::string(key) + "`"); }

// ---------------------------------------------------------------------------

Error TextReader::error_at(std::size_t index, std::string_view message) const {
    Error e{std::string(message)};
    e.positioned = true;
    e.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (begin_[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = index - line_start;
    return e;
}

void TextReader::fail(std::string_view message) const { throw Failure{error_at(index(), message)}; }

void TextReader::fail_next(std::string_view message) const {
    std::size_t len = static_cast<std::size_t>(end_ - begin_);
    std::size_t i = index() + 1;
    throw Failure{error_at(i < len ? i : len, message)};
}

void TextReader::place(Error& e) const {
    if (e.positioned) return;
    Error placed = error_at(index(), e.message);
    e = std::move(placed);
}

void TextReader::place_in_object(Error& e) {
    if (e.positioned) return;
    if (skip_ws() == '}') eat();
    place(e);
}

void TextReader::place_in_array(Error& e) {
    if (e.positioned) return;
    int c = skip_ws();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        skip_ws();
    }
    place(e);
}

void TextReader::end_array() {
    int c = skip_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        if (skip_ws() == ']') fail_next("trailing comma");
        fail_next("trailing characters");
    }
    if (c == eof) fail_next("EOF while parsing a list");
    fail_next("trailing characters");
}

std::string_view TextReader::string_slow(const char* start, std::string& scratch, bool high) {
    scratch.assign(start, static_cast<std::size_t>(p_ - start));
    while (true) {
        const char* run = p_;
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c >= 0x80;
            ++p_;
        }
        scratch.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ >= end_) {
            p_ = end_;
            fail("EOF while parsing a string");
        }
        char c = *p_++;
        if (c == '"') {
            if (high) check_utf8(scratch);
            return scratch;
        }
        if (c == '\\') {
            escape(scratch);
            continue;
        }
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

void TextReader::skip_string() {
    while (true) {
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++p_;
        }
        if (p_ >= end_) fail("EOF while parsing a string");
        char c = *p_++;
        if (c == '"') return;
        if (c == '\\') {
            scratch.clear();
            escape(scratch);
            continue;
        }
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

void TextReader::escape(std::string& out) {
    int c = next();
    switch (c) {
        case eof: fail("EOF while parsing a string");
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': unicode_escape(out); return;
        default: fail("invalid escape");
    }
}

std::uint16_t TextReader::hex4() {
    if (end_ - p_ < 4) {
        p_ = end_;
        fail("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        char c = p_[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        n = static_cast<std::uint16_t>((n << 4) | (d & 0xF));
    }
    p_ += 4;
    if (!ok) fail("invalid escape");
    return n;
}


void TextReader::unicode_escape(std::string& out) {
    std::uint16_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        text::append_utf8(out, n);
        return;
    }
    for (char want : {'\\', 'u'}) {
        int c = peek();
        if (c == eof) fail("EOF while parsing a string");
        eat();
        if (c != want) fail("unexpected end of hex escape");
    }
    std::uint16_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
    char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    text::append_utf8(out, cp);
}

void TextReader::check_utf8(std::string_view s) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* e = p + s.size();
    while (p < e) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        char32_t min;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, min = 0x80, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000, cp = c & 0x07;
        else fail("invalid unicode code point");
        if (e - p < len) fail("invalid unicode code point");
        for (int k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) fail("invalid unicode code point");
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid unicode code point");
        p += len;
    }
}

namespace {
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether an out-of-range decimal is too large (rather than too small) for a double.
bool overflows(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    long long int_digits = 0;
    long long lead_zeros = 0;
    bool nonzero = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') nonzero = true;
        if (nonzero) ++int_digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (nonzero) break;
            if (text[i] == '0') ++lead_zeros;
            else nonzero = true;
        }
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    long long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        for (; i < text.size() && is_digit(text[i]); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1LL << 40);
        if (neg) exp = -exp;
    }
    long long magnitude = int_digits > 0 ? int_digits - 1 + exp : -(lead_zeros + 1) + exp;
    return magnitude > 0;
}
}  // namespace

Number TextReader::number() {
    const char* start = p_;
    {
        // Plain integers of up to 18 digits, the common case, in one pass.
        const char* q = p_;
        const bool negative = q < end_ && *q == '-';
        if (negative) ++q;
        const char* digits = q;
        std::uint64_t v = 0;
        while (q < end_ && q - digits < 19 && static_cast<unsigned>(*q - '0') < 10) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        const std::size_t count = static_cast<std::size_t>(q - digits);
        const bool ends = q == end_ || (*q != '.' && *q != 'e' && *q != 'E' && static_cast<unsigned>(*q - '0') >= 10);
        if (count > 0 && count < 19 && !(count > 1 && *digits == '0') && ends) {
            p_ = q;
            Number n{};
            if (!negative) {
                n.kind = Number::unsigned_integer;
                n.u = v;
            } else if (v == 0) {
                n.kind = Number::floating;
                n.f = -0.0;
            } else {
                n.kind = Number::signed_integer;
                n.i = -static_cast<std::int64_t>(v);
            }
            return n;
        }
    }
    bool positive = true;
    if (peek() == '-') {
        eat();
        positive = false;
    }
    int c = next();
    if (c == eof) fail("EOF while parsing a value");
    std::uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
        if (is_digit(peek())) fail_next("invalid number");
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (is_digit(peek())) {
            std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
            if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                is_float = true;
                while (is_digit(peek())) eat();
                break;
            }
            eat();
            sig = sig * 10 + d;
        }
    } else {
        fail("invalid number");
    }
    c = peek();
    if (c == '.') {
        eat();
        if (!is_digit(peek())) {
            if (peek() == eof) fail_next("EOF while parsing a value");
            fail_next("invalid number");
        }
        while (is_digit(peek())) eat();
        is_float = true;
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        int d = next();
        if (d == eof) fail("EOF while parsing a value");
        if (!is_digit(d)) fail("invalid number");
        while (is_digit(peek())) eat();
        is_float = true;
    }
    Number n{};
    if (!is_float) {
        if (positive) {
            n.kind = Number::unsigned_integer;
            n.u = sig;
        } else if (sig == 0) {
            n.kind = Number::floating;
            n.f = -0.0;
        } else if (sig <= (1ULL << 63)) {
            n.kind = Number::signed_integer;
            n.i = static_cast<std::int64_t>(0 - sig);
        } else {
            n.kind = Number::floating;
            n.f = -static_cast<double>(sig);
        }
        return n;
    }
    n.kind = Number::floating;
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (overflows(text)) fail("number out of range");
        d = positive ? 0.0 : -0.0;
    } else if (!std::isfinite(d)) {
        fail("number out of range");
    }
    n.f = d;
    return n;
}

void TextReader::skip_value() {
    std::string stack;
    int enclosing = 0;
    while (true) {
        int c = skip_ws();
        int frame = 0;
        switch (c) {
            case eof: fail_next("EOF while parsing a value");
            case 'n': eat(); ident("ull"); break;
            case 't': eat(); ident("rue"); break;
            case 'f': eat(); ident("alse"); break;
            case '"': eat(); skip_string(); break;
            case '[':
            case '{':
                if (enclosing) stack += static_cast<char>(enclosing);
                enclosing = 0;
                eat();
                frame = c;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    number();
                    break;
                }
                fail_next("expected value");
        }
        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!stack.empty()) {
            frame = static_cast<unsigned char>(stack.back());
            stack.pop_back();
            accept_comma = true;
        } else {
            return;
        }
        while (true) {
            int d = skip_ws();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                eat();
                if (stack.empty()) return;
                frame = static_cast<unsigned char>(stack.back());
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (d == eof) fail_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (accept_comma) fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;
        }
        if (frame == '{') {
            int k = skip_ws();
            if (k == '"') eat();
            else if (k == eof) fail_next("EOF while parsing an object");
            else fail_next("key must be a string");
            skip_string();
            int col = skip_ws();
            if (col == ':') eat();
            else if (col == eof) fail_next("EOF while parsing an object");
            else fail_next("expected `:`");
        }
        if (enclosing) stack += static_cast<char>(enclosing);
        enclosing = frame;
    }
}

Value TextReader::value() {
    int c = skip_ws();
    switch (c) {
        case eof: fail_next("EOF while parsing a value");
        case 'n': eat(); ident("ull"); return Value();
        case 't': eat(); ident("rue"); return Value(true);
        case 'f': eat(); ident("alse"); return Value(false);
        case '"': eat(); return Value(std::string(string(scratch)));
        case '[': {
            enter();
            eat();
            Array a;
            bool first = true;
            while (has_element(first)) a.push_back(value());
            leave();
            end_array();
            return Value(std::move(a));
        }
        case '{': {
            enter();
            eat();
            Object o;
            bool first = true;
            std::string_view key;
            while (next_key(first, key, scratch)) {
                std::string k(key);
                colon();
                Value v = value();
                o.insert_or_assign(std::move(k), std::move(v));
            }
            leave();
            end_object();
            return Value(std::move(o));
        }
        default:
            if (c == '-' || is_digit(c)) return number().to_value();
            fail_next("expected value");
    }
}

void TextReader::invalid_type_ahead(std::string_view expected) {
    int c = peek();
    std::string found;
    switch (c) {
        case 'n': eat(); ident("ull"); found = "null"; break;
        case 't': eat(); ident("rue"); found = "boolean `true`"; break;
        case 'f': eat(); ident("alse"); found = "boolean `false`"; break;
        case '"': eat(); found = describe_string(string(scratch)); break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                found = number().describe();
                break;
            }
            fail_next("expected value");
    }
    Error e{"invalid type: " + found + ", expected " + std::string(expected)};
    place(e);
    throw Failure{std::move(e)};
}

std::expected<Value, std::string> parse(std::string_view text, int max_depth) {
    try {
        TextReader r(text, max_depth);
        Value v = r.value();
        r.finish();
        return v;
    } catch (Failure& f) {
        return std::unexpected(f.error.text());
    }
}

}  // namespace tellan::json
