// Tab-separated formatting of query results.
#include "tsv/tsv.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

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
    auto zpos = s.find_first_of("+-", tpos);
    date_time = s.substr(0, zpos);
    if (zpos != std::string::npos) zone = s.substr(zpos);
    auto dot = date_time.find('.', tpos);
    if (dot != std::string::npos) date_time.erase(dot);
    if (!with_zone) return date_time + "Z";
    std::string tail;
    if (auto bc = zone.find(" BC"); bc != std::string::npos) {
        tail = zone.substr(bc);
        zone.erase(bc);
    }
    if (zone.empty() || zone == "+00" || zone == "-00" || zone == "+00:00") return date_time + "Z" + tail;
    if (zone.size() == 3) zone += ":00";
    if (zone.size() > 6) zone = zone.substr(0, 6);  // seconds of an offset are dropped
    return date_time + zone + tail;
}

std::string decode_bytea(std::string_view pg) {
    if (pg.size() < 2 || pg[0] != '\\' || pg[1] != 'x') return std::string(pg);
    std::string out;
    out.reserve((pg.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < pg.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(pg.data() + i, pg.data() + i + 2, v, 16);
        out += static_cast<char>(v);
    }
    return out;
}

}  // namespace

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
            auto tok = text.substr(start, tend - start);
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
                f.resize(6, '0');
                frac = std::atoll(f.c_str());
            }
            long long total = ((h * 3600 + m * 60 + sec) * 1000000) + frac;
            micros += neg ? -total : total;
            i = tend;
            skip();
            continue;
        }
        if (i == start) return false;
        long long n = std::atoll(std::string(text.substr(start, i - start)).c_str());
        skip();
        std::size_t ustart = i;
        while (i < text.size() && text[i] != ' ') ++i;
        auto unit = text.substr(ustart, i - ustart);
        if (unit.starts_with("year")) months += static_cast<int>(n * 12);
        else if (unit.starts_with("mon")) months += static_cast<int>(n);
        else if (unit.starts_with("day")) days += static_cast<int>(n);
        else return false;
        skip();
    }
    return true;
}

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
    long long seconds = whole - (micros / 60000000) * 60;
    long long rest = micros % 1000000;
    if (hours != 0) parts.push_back(fmt::format("{} hour(s)", hours));
    if (minutes != 0) parts.push_back(fmt::format("{} minute(s)", minutes));
    if (seconds != 0 || rest != 0) {
        // Under one second the sign lives only in the fraction.
        const char* sign = seconds == 0 && rest < 0 ? "-" : "";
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

std::string FormatValue(const Cell& v) {
    using K = Cell::Kind;
    std::string out;
    switch (v.kind) {
        case K::null: return "";
        case K::numeric:
            if (v.text == "NaN" || v.text == "Infinity" || v.text == "-Infinity") return v.text;
            out = v.text;
            break;
        case K::boolean: out = (v.text == "t" || v.text == "true") ? "true" : "false"; break;
        case K::float64: out = textfmt::FormatFloatG(std::strtod(v.text.c_str(), nullptr)); break;
        case K::float32: out = textfmt::FormatFloatG32(std::strtof(v.text.c_str(), nullptr)); break;
        case K::timestamp: out = rfc3339(v.text, false); break;
        case K::timestamptz: out = rfc3339(v.text, true); break;
        case K::interval: {
            long long micros = 0;
            int days = 0, months = 0;
            out = ParseInterval(v.text, micros, days, months) ? FormatInterval(micros, days, months) : v.text;
            break;
        }
        case K::bytes: out = decode_bytea(v.text); break;
        case K::json: out = jsontext::Encode(v.json, true); break;
        default: out = v.text; break;
    }
    return EscapeText(out);
}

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
