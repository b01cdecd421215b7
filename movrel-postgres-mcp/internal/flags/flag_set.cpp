// Command-line flag parsing and the usage text.
#include "flags/flag_set.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "textfmt/textfmt.hpp"

namespace movrel::flags {
namespace {

// Truth values accepted after "=": 1, t, T, TRUE, true, True and their false forms.
int parse_truth(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return 1;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return 0;
    return -1;
}

// Signed integer with an optional base prefix (0x, 0o, 0b, leading 0) and
// underscores between digits. Returns "" on success, else "parse error" or
// "value out of range".
std::string parse_int(std::string_view s, std::int64_t& out) {
    std::string_view rest = s;
    bool neg = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        neg = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return "parse error";
    int base = 10;
    bool prefixed = false;
    if (rest.size() >= 2 && rest[0] == '0') {
        char p = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[1])));
        if (p == 'x') { base = 16; rest.remove_prefix(2); prefixed = true; }
        else if (p == 'o') { base = 8; rest.remove_prefix(2); prefixed = true; }
        else if (p == 'b') { base = 2; rest.remove_prefix(2); prefixed = true; }
        else { base = 8; rest.remove_prefix(1); prefixed = true; }
    }
    std::string digits;
    char last = prefixed ? '_' : '0';
    for (char c : rest) {
        if (c == '_') {
            if (!prefixed && base == 10) return "parse error";
            if (last == '_' && !digits.empty()) return "parse error";
            last = c;
            continue;
        }
        digits += c;
        last = c;
    }
    if (last == '_' && !digits.empty()) return "parse error";
    if (digits.empty()) {
        if (base == 8 && !rest.empty() && rest.find_first_not_of('_') == std::string_view::npos) return "parse error";
        if (base == 8 && rest.empty()) { out = 0; return ""; }
        return "parse error";
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        if (d < 0 || d >= base) return "parse error";
        auto b = static_cast<std::uint64_t>(base);
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / b) overflow = true;
        else v = v * b + static_cast<std::uint64_t>(d);
    }
    constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
    if (overflow) return "value out of range";
    if (neg) {
        if (v > max + 1) return "value out of range";
        out = v == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
    } else {
        if (v > max) return "value out of range";
        out = static_cast<std::int64_t>(v);
    }
    return "";
}

}  // namespace

void FlagSet::Text(std::string name, std::string default_value, std::string usage) {
    Flag f{name, FlagKind::text, std::move(usage), default_value, default_value};
    flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::Bool(std::string name, std::string usage) {
    Flag f{name, FlagKind::boolean, std::move(usage), "false"};
    flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::Int(std::string name, std::string usage) {
    Flag f{name, FlagKind::integer, std::move(usage), "0"};
    flags_.emplace(std::move(name), std::move(f));
}

ParseResult FlagSet::set_value(Flag& flag, std::string_view value) {
    switch (flag.kind) {
        case FlagKind::text:
            flag.text = std::string(value);
            break;
        case FlagKind::boolean: {
            int t = parse_truth(value);
            if (t < 0) {
                return {ParseOutcome::error,
                        fmt::format("invalid boolean value {} for -{}: parse error", textfmt::Quote(value), flag.name)};
            }
            flag.boolean = t == 1;
            break;
        }
        case FlagKind::integer: {
            std::int64_t v = 0;
            auto err = parse_int(value, v);
            if (!err.empty()) {
                return {ParseOutcome::error,
                        fmt::format("invalid value {} for flag -{}: {}", textfmt::Quote(value), flag.name, err)};
            }
            flag.integer = v;
            break;
        }
    }
    set_.insert(flag.name);
    return {};
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
    positional_.clear();
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return {ParseOutcome::error, "bad flag syntax: " + arg};
        }
        ++i;
        bool has_value = false;
        std::string_view value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            if (name == "help" || name == "h") return {ParseOutcome::help, ""};
            return {ParseOutcome::error, fmt::format("flag provided but not defined: -{}", name)};
        }
        Flag& flag = it->second;
        if (flag.kind == FlagKind::boolean) {
            auto r = set_value(flag, has_value ? value : std::string_view("true"));
            if (r.outcome != ParseOutcome::ok) return r;
            continue;
        }
        if (!has_value) {
            if (i >= args.size()) return {ParseOutcome::error, fmt::format("flag needs an argument: -{}", name)};
            value = args[i];
            ++i;
        }
        auto r = set_value(flag, value);
        if (r.outcome != ParseOutcome::ok) return r;
    }
    positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return {};
}

const std::string& FlagSet::GetText(std::string_view name) const { return flags_.find(name)->second.text; }
bool FlagSet::GetBool(std::string_view name) const { return flags_.find(name)->second.boolean; }
std::int64_t FlagSet::GetInt(std::string_view name) const { return flags_.find(name)->second.integer; }

std::string FlagSet::Usage() const {
    std::string out = fmt::format("Usage of {}:\n", program_);
    for (const auto& [name, flag] : flags_) {
        out += "  -" + name;
        if (flag.kind == FlagKind::text) out += " string";
        else if (flag.kind == FlagKind::integer) out += " int";
        out += "\n    \t";
        std::string usage = flag.usage;
        for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
        out += usage;
        if (flag.kind == FlagKind::text && !flag.default_text.empty()) {
            out += " (default " + textfmt::Quote(flag.default_text) + ")";
        }
        out += "\n";
    }
    return out;
}

}  // namespace movrel::flags
