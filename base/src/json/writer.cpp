// JSON text writing: strings, numbers and generic values.
#include "tellan/base/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tellan::json {

// Turns strings, numbers and whole value trees into JSON text along two paths. The free functions
// append to a std::string, while the Writer methods reserve room in a buffer, write through the
// raw pointer and advance used_ by what was really produced. Both paths format doubles with
// format_float, so they print them alike. Writer::value walks a tree recursively and hands each
// leaf to the method for its kind.
void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. Stretches without escapes are appended in one go: for ab,
    // newline, c the newline flushes ab, and the final append adds c.
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p < end; ++p) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed and would pass for control characters.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

void append_u64(std::string& out, std::uint64_t v) {
    // The longest 64-bit results take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not checked.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Formats a finite, non-zero double into `buf` (at least 40 bytes).
static std::string_view format_float(char* buf, double d) {
    // Shortest digits and exponent, then laid out positionally for 1e-5 <= |d| < 1e16.
    char sci[32];
    // Without a precision, to_chars gives the fewest digits that read back as the same double:
    // 1234.5 becomes 1.2345e+03.
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    char* o = buf;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    // Holds the digits without the point, at most 17 for a double; 1234.5 leaves 12345 with n = 5.
    char digits[20];
    int n = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    // from_chars does not accept a leading plus, so it is stepped over; e+03 gives 3 and e-07
    // gives -7.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
    int kk = exp + 1;  // digits before the decimal point
    auto copy = [&](const char* from, int count) {
        std::memcpy(o, from, static_cast<std::size_t>(count));
        o += count;
    };
    if (kk > 0 && kk <= 16) {
        // No digits are left for after the point: 1200 has digits 12 and kk = 4, so two zeros and
        // .0 follow, giving 1200.0. The .0 keeps the number visibly floating.
        if (n <= kk) {
            copy(digits, n);
            std::memset(o, '0', static_cast<std::size_t>(kk - n));
            o += kk - n;
            *o++ = '.';
            *o++ = '0';
        } else {
            copy(digits, kk);
            *o++ = '.';
            copy(digits + kk, n - kk);
        }
    } else if (kk > -5 && kk <= 0) {
        *o++ = '0';
        *o++ = '.';
        // For 0.00123 the digits are 123 and kk is -2, so two zeros go between the point and the
        // digits.
        std::memset(o, '0', static_cast<std::size_t>(-kk));
        o += -kk;
        copy(digits, n);
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            copy(digits + 1, n - 1);
        }
        *o++ = 'e';
        // One digit stands before the point here, so the exponent is kk - 1 again, as in 1.5e-7.
        o = std::to_chars(o, o + 8, kk - 1).ptr;
    }
    return {buf, static_cast<std::size_t>(o - buf)};
}

void append_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no spelling for NaN or infinity.
        out += "null";
        return;
    }
    if (d == 0) {
        // Negative zero compares equal to 0, so only signbit can preserve its sign.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[40];
    out += format_float(buf, d);
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char* p = reserve(24);
    used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char* p = reserve(24);
    used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void Writer::f64(double d) {
    before_value();
    if (!std::isfinite(d)) {
        put("null", 4);
    } else if (d == 0) {
        if (std::signbit(d)) put("-0.0", 4);
        else put("0.0", 3);
    } else {
        char buf[40];
        std::string_view out = format_float(buf, d);
        put(out.data(), out.size());
    }
}

namespace {
// Whether any of the eight bytes is below 0x20, a double quote or a backslash.
inline bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // Subtracting 0x20 sets the top bit of each byte below 0x20, and ~w drops bytes that had it
    // already. A borrow may wrongly flag the next higher byte, but only after a real hit below it,
    // so the yes or no for the whole word stays right.
    std::uint64_t below = (w - ones * 0x20) & ~w & highs;
    // The XOR turns a matching byte into zero, which has_zero then detects.
    return (below | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}
}  // namespace

void Writer::put_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Worst case: every byte becomes a six-character escape.
    char* start = reserve(s.size() * 6 + 2);
    char* p = start;
    *p++ = '"';
    const char* in = s.data();
    const char* end = in + s.size();
    // Copies eight bytes at a time up to the first word that needs an escape; the byte loop then
    // handles all the rest. memcpy allows the unaligned reads.
    while (end - in >= 8) {
        std::uint64_t w;
        std::memcpy(&w, in, 8);
        if (needs_escape(w)) break;
        std::memcpy(p, in, 8);
        p += 8;
        in += 8;
    }
    for (; in < end; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = static_cast<char>(c);
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[c >> 4];
                *p++ = hex[c & 0xF];
        }
    }
    *p++ = '"';
    // Only the bytes written count, not the worst-case reservation.
    used_ += static_cast<std::size_t>(p - start);
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null: null(); break;
        case Kind::boolean: boolean(v.as_bool()); break;
        case Kind::unsigned_integer: u64(v.as_u64()); break;
        case Kind::signed_integer: i64(v.as_i64()); break;
        case Kind::floating: f64(v.as_f64()); break;
        case Kind::string: string(v.as_string()); break;
        case Kind::array:
            begin_array();
            // Recursion goes one level deeper for each level of nesting in the value.
            for (const Value& e : v.as_array()) value(e);
            end_array();
            break;
        case Kind::object:
            begin_object();
            for (const auto& [k, e] : v.as_object()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

}  // namespace tellan::json
