// JSON writing with the server's escaping and number rules.
#include "jsontext/jsontext.hpp"

#include "textfmt/textfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace movrel::jsontext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        auto [rune, len] = textfmt::DecodeRune(s, i);
        if (rune < 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (rune == 0x2028 || rune == 0x2029) {
            out += rune == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

void AppendFloat(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = exp ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (!exp && a >= 1e16) {
        // Fixed notation would print the double's exact digits (2^64 - 1 reads
        // 18446744073709551616); write its shortest digits padded with zeros.
        res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
        auto e = sci.find('e');
        int exponent = std::atoi(sci.data() + e + 1);
        std::string digits;
        for (char c : sci.substr(0, e)) {
            if (c >= '0' && c <= '9') digits += c;
        }
        digits.resize(static_cast<std::size_t>(exponent) + 1, '0');
        text = (d < 0 ? "-" : "") + digits;
    }
    if (exp) {
        // e-07 is written e-7, as the shortest exponent form.
        auto n = text.size();
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    }
    out += text;
}

void Out::before() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) text_ += ',';
    if (pretty_) newline();
}

void Out::open(char c) {
    before();
    text_ += c;
    counts_.push_back(0);
}

void Out::close(char c) {
    auto count = counts_.back();
    counts_.pop_back();
    if (pretty_ && count > 0) newline();
    text_ += c;
}

void Out::newline() {
    text_ += '\n';
    text_.append(counts_.size() * 2, ' ');
}

void Out::Key(std::string_view k) {
    if (counts_.back()++ > 0) text_ += ',';
    if (pretty_) newline();
    AppendString(text_, k, html_);
    text_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Out::Value(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::null: Null(); break;
        case json::Kind::boolean: Bool(v.as_bool()); break;
        case json::Kind::unsigned_integer: Uint(v.as_u64()); break;
        case json::Kind::signed_integer: Int(v.as_i64()); break;
        case json::Kind::floating: Float(v.as_f64()); break;
        case json::Kind::string: String(v.as_string()); break;
        case json::Kind::array:
            BeginArray();
            for (const auto& e : v.as_array()) Value(e);
            EndArray();
            break;
        case json::Kind::object:
            BeginObject();
            for (const auto& [k, e] : v.as_object()) {
                Key(k);
                Value(e);
            }
            EndObject();
            break;
    }
}

std::string Encode(const json::Value& v, bool html) {
    Out out(html);
    out.Value(v);
    return out.Take();
}

std::string EncodeIndent(const json::Value& v, bool html) {
    Out out(html, true);
    out.Value(v);
    return out.Take();
}

const json::Value* Field(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    if (auto* v = object.find(name)) return v;
    for (const auto& [k, v] : object.as_object()) {
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    }
    return nullptr;
}

}  // namespace movrel::jsontext
