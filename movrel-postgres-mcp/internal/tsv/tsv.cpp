// Tab-separated formatting of query results.
#include "tsv/tsv.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "tellan/base/json/reader.hpp"

#include "jsontext/jsontext.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::tsv {
namespace {

// "2024-01-01 12:00:00.5+05:30" → "2024-01-01T12:00:00+05:30".
std::string rfc3339(std::string_view pg, bool with_zone) {
    std::string s(pg);
    auto sp = s.find(' ');
    if (sp == std::string::npos) return s;  // infinity and the like
    s[sp] = 'T';
    std::string date_time, zone;
    auto tpos = sp + 1;
    // Searched only after the time begins, because the hyphens of the date would otherwise pass
    // for the sign of an offset.
    auto zpos = s.find_first_of("+-", tpos);
    date_time = s.substr(0, zpos);
    if (zpos != std::string::npos) zone = s.substr(zpos);
    // The fraction is cut from the part before the offset, so the zone survives.
    auto dot = date_time.find('.', tpos);
    if (dot != std::string::npos) date_time.erase(dot);
    if (!with_zone) return date_time + "Z";
    std::string tail;
    // The server puts the era after the offset, as in "0044-03-15 12:00:00+00 BC". It is set aside
    // so the zone can be compared and trimmed, then put back: "0044-03-15T12:00:00Z BC".
    if (auto bc = zone.find(" BC"); bc != std::string::npos) {
        tail = zone.substr(bc);
        zone.erase(bc);
    }
    if (zone.empty() || zone == "+00" || zone == "-00" || zone == "+00:00") return date_time + "Z" + tail;
    // An offset of hours alone gets its minutes: "+02" becomes "+02:00".
    if (zone.size() == 3) zone += ":00";
    if (zone.size() > 6) zone = zone.substr(0, 6);  // seconds of an offset are dropped
    return date_time + zone + tail;
}

// Turns the server's hex form into raw bytes: "\x4869" becomes "Hi". Text without the "\x" prefix
// is returned unchanged.
std::string decode_bytea(std::string_view pg) {
    if (pg.size() < 2 || pg[0] != '\\' || pg[1] != 'x') return std::string(pg);
    std::string out;
    out.reserve((pg.size() - 2) / 2);
    // Takes digits in pairs; the bound i + 1 keeps from_chars inside the text, so an odd last
    // digit is ignored.
    for (std::size_t i = 2; i + 1 < pg.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(pg.data() + i, pg.data() + i + 2, v, 16);
        out += static_cast<char>(v);
    }
    return out;
}

}  // namespace

// Keeps a value in its own cell: a raw tab would start a new column and a raw line break a new
// row.
std::string EscapeText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Reads tokens from left to right: a number followed by a colon starts a time, any other number
// must be followed by a unit. The outputs are reset first and added to as tokens are read, so on
// false they may hold part of the interval. Empty text is a zero interval and returns true.
bool ParseInterval(std::string_view text, long long& micros, int& days, int& months) {
    micros = 0;
    days = 0;
    months = 0;
    std::size_t i = 0;
    auto skip = [&] { while (i < text.size() && text[i] == ' ') ++i; };
    skip();
    while (i < text.size()) {
        std::size_t start = i;
        if (text[i] == '-' || text[i] == '+') ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i < text.size() && text[i] == ':') {
            // time part [-]H:MM:SS[.ffffff]
            auto tend = text.find(' ', start);
            if (tend == std::string_view::npos) tend = text.size();
            // The whole token is cut again from its start, because the scan above has already
            // passed the sign and the hours.
            auto tok = text.substr(start, tend - start);
            // The single sign stands before the hours but covers the whole time, so it is taken
            // off here and applied to the total.
            bool neg = tok[0] == '-';
            if (tok[0] == '-' || tok[0] == '+') tok.remove_prefix(1);
            auto c1 = tok.find(':');
            auto c2 = tok.find(':', c1 + 1);
            if (c2 == std::string_view::npos) return false;
            long long h = std::atoll(std::string(tok.substr(0, c1)).c_str());
            long long m = std::atoll(std::string(tok.substr(c1 + 1, c2 - c1 - 1)).c_str());
            auto rest = tok.substr(c2 + 1);
            auto dot = rest.find('.');
            long long sec = std::atoll(std::string(rest.substr(0, dot)).c_str());
            long long frac = 0;
            if (dot != std::string_view::npos) {
                std::string f(rest.substr(dot + 1));
                // Pads or cuts the fraction to six digits so it reads as microseconds: "5" becomes
                // 500000.
                f.resize(6, '0');
                frac = std::atoll(f.c_str());
            }
            // "-01:02:03.5" gives 3723 seconds, 3723500000 microseconds with the fraction, and is
            // then subtracted.
            long long total = ((h * 3600 + m * 60 + sec) * 1000000) + frac;
            micros += neg ? -total : total;
            i = tend;
            skip();
            continue;
        }
        // Neither sign nor digit, for example "infinity": plain_text then shows the server's text
        // as it is.
        if (i == start) return false;
        long long n = std::atoll(std::string(text.substr(start, i - start)).c_str());
        skip();
        std::size_t ustart = i;
        while (i < text.size() && text[i] != ' ') ++i;
        auto unit = text.substr(ustart, i - ustart);
        // Prefixes cover singular and plural. Years are folded into months, so "1 year 2 mons"
        // gives 14; days stay apart, as a month has no fixed number of them.
        if (unit.starts_with("year")) months += static_cast<int>(n * 12);
        else if (unit.starts_with("mon")) months += static_cast<int>(n);
        else if (unit.starts_with("day")) days += static_cast<int>(n);
        else return false;
        skip();
    }
    return true;
}

// Splits the three parts into units and joins those that are not zero. Integer division truncates
// toward zero, so each unit of a negative value carries its own sign: -14 months gives "-1 year(s)
// -2 month(s)".
std::string FormatInterval(long long micros, int days, int months) {
    std::vector<std::string> parts;
    int years = months / 12;
    int mons = months % 12;
    if (years != 0) parts.push_back(fmt::format("{} year(s)", years));
    if (mons != 0) parts.push_back(fmt::format("{} month(s)", mons));
    if (days != 0) parts.push_back(fmt::format("{} day(s)", days));
    long long whole = micros / 1000000;
    long long hours = whole / 3600;
    long long minutes = (whole - hours * 3600) / 60;
    // Takes off all whole minutes, hours included: for 3723500000 microseconds that is 3723 - 62 *
    // 60 = 3.
    long long seconds = whole - (micros / 60000000) * 60;
    long long rest = micros % 1000000;
    if (hours != 0) parts.push_back(fmt::format("{} hour(s)", hours));
    if (minutes != 0) parts.push_back(fmt::format("{} minute(s)", minutes));
    if (seconds != 0 || rest != 0) {
        // Under one second the sign lives only in the fraction.
        const char* sign = seconds == 0 && rest < 0 ? "-" : "";
        // The fraction is printed without its sign and padded to six digits: 5000 microseconds
        // give "0.005000". For -500000 seconds is 0, which cannot show a minus, so sign supplies
        // it.
        if (rest != 0) parts.push_back(fmt::format("{}{}.{:06} second(s)", sign, seconds, rest < 0 ? -rest : rest));
        else parts.push_back(fmt::format("{} second(s)", seconds));
    }
    if (parts.empty()) return "0";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ' ';
        out += parts[i];
    }
    return out;
}

namespace {

// Declared ahead because the two need each other: ArrayWriter formats elements with plain_text,
// which uses ArrayWriter for arrays.
std::string plain_text(const Cell& v);

// An array in the server's text form ({a,"b c",NULL}, nested for more
// dimensions, after an optional "[1:2]=" of bounds) written as a JSON list;
// none when it cannot be read or holds a value JSON cannot hold.
class ArrayWriter {
public:
    // Keeps only a view, so the text must outlive the writer. Write moves the output away, so one
    // object serves one call.
    ArrayWriter(std::string_view s, Cell::Kind element) : s_(s), element_(element) {}

    std::optional<std::string> Write() {
        // Skips the bounds: in "[0:1]={5,6}" reading starts after the "=", and the result is
        // "[5,6]".
        if (!s_.empty() && s_[0] == '[') {
            auto eq = s_.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            i_ = eq + 1;
        }
        // Text left over after the closing brace also counts as unreadable.
        if (!list() || i_ != s_.size()) return std::nullopt;
        return std::move(out_);
    }

private:
    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Reads one brace level from i_ and calls itself for an inner one, so "{{1,2},{3,4}}" becomes
    // "[[1,2],[3,4]]". On false, out_ holds a partial list that Write discards.
    bool list() {
        if (i_ >= s_.size() || s_[i_] != '{') return false;
        ++i_;
        out_ += '[';
        skip_blanks();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            out_ += ']';
            return true;
        }
        while (true) {
            skip_blanks();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '{') {
                if (!list()) return false;
            } else if (!item()) {
                return false;
            }
            skip_blanks();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                out_ += ',';
            } else if (s_[i_] == '}') {
                ++i_;
                out_ += ']';
                return true;
            } else {
                return false;
            }
        }
    }

    // Collects one element with its quotes and backslashes removed, then lets element write it.
    // The caller has made sure that i_ is inside the text.
    bool item() {
        std::string value;
        bool quoted = s_[i_] == '"';
        if (quoted) {
            ++i_;
            while (i_ < s_.size() && s_[i_] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the element.
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                value += s_[i_++];
            }
            if (i_ >= s_.size()) return false;
            ++i_;
        } else {
            while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}') {
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                value += s_[i_++];
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            // Only an unquoted NULL is a null; the quoted "NULL" is a string of four letters and
            // never reaches this test.
            if (value == "NULL") {
                out_ += "null";
                return true;
            }
        }
        return element(value);
    }

    bool element(const std::string& text) {
        using K = Cell::Kind;
        switch (element_) {
            case K::boolean: out_ += text == "t" ? "true" : "false"; return true;
            case K::integer:
            case K::numeric:
                // JSON has no number for these. One such element fails the whole array, and
                // plain_text then shows the server's text instead.
                if (text.empty() || text == "NaN" || text.find("Infinity") != std::string::npos) return false;
                out_ += text;
                return true;
            case K::float64:
            case K::float32: {
                double d = std::strtod(text.c_str(), nullptr);
                if (!std::isfinite(d)) return false;
                // The server writes a real in its shortest form already.
                if (element_ == K::float32) out_ += text;
                else jsontext::AppendFloat(out_, d);
                return true;
            }
            case K::json: {
                // Parsed and encoded again, so the element is nested as JSON rather than as a
                // quoted string.
                auto v = tellan::json::parse(text);
                if (!v) return false;
                out_ += jsontext::Encode(*v, true);
                return true;
            }
            default:
                // Other kinds take the same text form as a single cell, written as a JSON string.
                jsontext::AppendString(out_, plain_text(Cell::Of(element_, text)), true);
                return true;
        }
    }

    std::string_view s_;
    Cell::Kind element_;
    std::size_t i_ = 0;
    std::string out_;
};

// The value's text before tabs and line breaks are escaped.
std::string plain_text(const Cell& v) {
    using K = Cell::Kind;
    switch (v.kind) {
        case K::null: return "";
        case K::boolean: return (v.text == "t" || v.text == "true") ? "true" : "false";
        case K::float64: return textfmt::FormatFloatG(std::strtod(v.text.c_str(), nullptr));
        // Parsed as float, not double, so the value has the precision of a four-byte real.
        case K::float32: return textfmt::FormatFloatG32(std::strtof(v.text.c_str(), nullptr));
        case K::timestamp: return rfc3339(v.text, false);
        case K::timestamptz: return rfc3339(v.text, true);
        case K::interval: {
            long long micros = 0;
            int days = 0, months = 0;
            return ParseInterval(v.text, micros, days, months) ? FormatInterval(micros, days, months) : v.text;
        }
        case K::bytes: return decode_bytea(v.text);
        case K::json: return jsontext::Encode(v.json, true);
        case K::array: return ArrayWriter(v.text, v.element).Write().value_or(v.text);
        // Text, integers, numerics, dates and UUIDs are shown just as the server wrote them.
        default: return v.text;
    }
}

}  // namespace

std::string FormatValue(const Cell& v) {
    using K = Cell::Kind;
    if (v.kind == K::null) return "";
    if (v.kind == K::numeric && (v.text == "NaN" || v.text == "Infinity" || v.text == "-Infinity")) return v.text;
    return EscapeText(plain_text(v));
}

// Line feeds stand between lines, not after the last one, so a result without rows is just the
// header. Without columns the text is empty, whatever the rows hold.
std::string FormatResults(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
    if (columns.empty()) return "";
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += '\t';
        out += columns[i];
    }
    for (const auto& row : rows) {
        out += '\n';
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += '\t';
            out += FormatValue(row[i]);
        }
    }
    return out;
}

std::string BuildRow(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += '\t';
        out += EscapeText(values[i]);
    }
    return out;
}

}  // namespace movrel::tsv
