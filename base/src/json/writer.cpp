// JSON text writing: strings, numbers and generic values.
#include "tellan/base/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tellan::json {

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p < end; ++p) {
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
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // Shortest digits and exponent, then laid out positionally for 1e-5 <= |d| < 1e16.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
    int kk = exp + 1;  // digits before the decimal point
    if (kk > 0 && kk <= 16) {
        if (n <= kk) {
            out.append(digits, n);
            out.append(kk - n, '0');
            out += ".0";
        } else {
            out.append(digits, kk);
            out += '.';
            out.append(digits + kk, n - kk);
        }
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out.append(digits, n);
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        append_i64(out, kk - 1);
    }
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
