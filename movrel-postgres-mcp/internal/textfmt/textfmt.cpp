// Text helpers shared by the server's packages.
#include "textfmt/textfmt.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace movrel::textfmt {
namespace {

}  // namespace

std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    std::size_t len = 0;
    long r = 0;
    long min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; r = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; r = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; r = c & 0x07; min = 0x10000; }
    else return {-1, 1};
    if (i + len > s.size()) return {-1, 1};
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {-1, 1};
        r = (r << 6) | (cc & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, len};
}

namespace {

// Printable in the sense of the quoting rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool printable(long r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0xA0) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if (r >= 0x200B && r <= 0x200F) return false;
    if (r >= 0x2060 && r <= 0x2064) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if (r == 0xFFFE || r == 0xFFFF) return false;
    return r != 0x1680 && !(r >= 0x2000 && r <= 0x200A) && r != 0x202F && r != 0x205F && r != 0x3000;
}

std::string frac_digits(std::uint64_t v, int prec, std::uint64_t& rest) {
    std::string out;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        auto digit = v % 10;
        print = print || digit != 0;
        if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    if (print) out.insert(out.begin(), '.');
    rest = v;
    return out;
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto [r, len] = DecodeRune(s, i);
        if (r < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(r)) out.append(s.substr(i, len));
                else if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
                else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
                else out += fmt::format("\\U{:08x}", r);
        }
        i += len;
    }
    out += '"';
    return out;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
    auto unicode_space_at_end = [](std::string_view t) -> std::size_t {
        // U+0085, U+00A0 (2 bytes), U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+1680 (3 bytes)
        if (t.size() >= 2) {
            auto a = static_cast<unsigned char>(t[t.size() - 2]), b = static_cast<unsigned char>(t[t.size() - 1]);
            if (a == 0xC2 && (b == 0x85 || b == 0xA0)) return 2;
        }
        if (t.size() >= 3) {
            auto a = static_cast<unsigned char>(t[t.size() - 3]), b = static_cast<unsigned char>(t[t.size() - 2]),
                 c = static_cast<unsigned char>(t[t.size() - 1]);
            if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
            if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
            if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
            if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        }
        return 0;
    };
    auto unicode_space_at_start = [](std::string_view t) -> std::size_t {
        if (t.size() >= 2) {
            auto a = static_cast<unsigned char>(t[0]), b = static_cast<unsigned char>(t[1]);
            if (a == 0xC2 && (b == 0x85 || b == 0xA0)) return 2;
        }
        if (t.size() >= 3) {
            auto a = static_cast<unsigned char>(t[0]), b = static_cast<unsigned char>(t[1]),
                 c = static_cast<unsigned char>(t[2]);
            if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
            if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
            if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
            if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        }
        return 0;
    };
    while (!s.empty()) {
        if (IsSpace(static_cast<unsigned char>(s.front()))) { s.remove_prefix(1); continue; }
        auto n = unicode_space_at_start(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        if (IsSpace(static_cast<unsigned char>(s.back()))) { s.remove_suffix(1); continue; }
        auto n = unicode_space_at_end(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

DurationResult ParseDuration(std::string_view orig) {
    auto invalid = [&] { return DurationResult{0, "time: invalid duration " + Quote(orig)}; };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return {};
    if (s.empty()) return invalid();
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t d = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (v > limit / 10) return invalid();
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > limit) return invalid();
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        bool post = false;
        std::uint64_t f = 0;
        double scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            std::size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
                if (overflow) continue;
                if (f > (std::numeric_limits<std::uint64_t>::max() >> 1) / 10) { overflow = true; continue; }
                f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        if (!pre && !post) return invalid();
        std::size_t k = 0;
        for (; k < s.size(); ++k) {
            if (s[k] == '.' || (s[k] >= '0' && s[k] <= '9')) break;
        }
        if (k == 0) return {0, "time: missing unit in duration " + Quote(orig)};
        auto u = s.substr(0, k);
        s.remove_prefix(k);
        std::uint64_t unit = 0;
        if (u == "ns") unit = 1;
        else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
        else if (u == "ms") unit = 1000000;
        else if (u == "s") unit = 1000000000;
        else if (u == "m") unit = 60ull * 1000000000;
        else if (u == "h") unit = 3600ull * 1000000000;
        else return {0, "time: unknown unit " + Quote(u) + " in duration " + Quote(orig)};
        if (v > limit / unit) return invalid();
        v *= unit;
        if (f > 0) {
            v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > limit) return invalid();
        }
        d += v;
        if (d > limit) return invalid();
    }
    if (neg) return {static_cast<std::int64_t>(0 - d), ""};
    if (d > limit - 1) return invalid();
    return {static_cast<std::int64_t>(d), ""};
}

std::string FormatDuration(std::int64_t nanos) {
    bool neg = nanos < 0;
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    std::string out;
    if (u < 1000000000ull) {
        if (u == 0) return "0s";
        std::string unit;
        int prec = 0;
        if (u < 1000) { prec = 0; unit = "ns"; }
        else if (u < 1000000) { prec = 3; unit = "\xC2\xB5s"; }
        else { prec = 6; unit = "ms"; }
        std::uint64_t rest = 0;
        auto frac = frac_digits(u, prec, rest);
        out = std::to_string(rest) + frac + unit;
    } else {
        std::uint64_t rest = 0;
        auto frac = frac_digits(u, 9, rest);
        out = std::to_string(rest % 60) + frac + "s";
        rest /= 60;
        if (rest > 0) {
            out = std::to_string(rest % 60) + "m" + out;
            rest /= 60;
            if (rest > 0) out = std::to_string(rest) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::string LocalLogStamp() {
    auto now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(2, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void StandardLog(std::string_view line) {
    std::string out = LocalLogStamp();
    out.append(line);
    if (out.empty() || out.back() != '\n') out += '\n';
    WriteStderr(out);
}

std::optional<std::int64_t> ScanLeadingInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return ParseDecimal([&] {
        std::size_t j = i;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        return s.substr(i, j - i);
    }());
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (std::uint64_t{1} << 63) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > (std::uint64_t{1} << 63)) return std::nullopt;
    }
    if (neg) return static_cast<std::int64_t>(0 - v);
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

namespace {

template <class F>
std::string format_g(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    int exp = std::atoi(sci.c_str() + epos + 1);
    if (v != 0 && (exp < -4 || exp > 5)) {
        std::string digits = std::to_string(exp < 0 ? -exp : exp);
        if (digits.size() < 2) digits = "0" + digits;
        return sci.substr(0, epos) + "e" + (exp < 0 ? "-" : "+") + digits;
    }
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string FormatFloatG(double v) { return format_g(v); }
std::string FormatFloatG32(float v) { return format_g(v); }

std::string UtcSecondsStamp(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string LocalSecondsStamp(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (tm.tm_gmtoff == 0) return out + "Z";
    auto off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    return out + fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

std::string UtcNanosStamp(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ns / 1000000000);
    auto frac = ns % 1000000000;
    if (frac < 0) { frac += 1000000000; --secs; }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        auto digits = fmt::format("{:09}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "Z";
}

}  // namespace movrel::textfmt
