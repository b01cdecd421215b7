// Command-line flags with one or two leading dashes, values after "=" or as the
// next argument, switches without values, and a usage text.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace movrel::flags {

enum class FlagKind { text, boolean, integer };

struct Flag {
    std::string name;
    FlagKind kind = FlagKind::text;
    std::string usage;
    std::string default_text;
    // Current value, kept as typed fields.
    std::string text;
    bool boolean = false;
    std::int64_t integer = 0;
};

enum class ParseOutcome { ok, help, error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::ok;
    std::string error;  // the parser's one-line message when outcome is error
};

class FlagSet {
public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    void Text(std::string name, std::string default_value, std::string usage);
    void Bool(std::string name, std::string usage);
    void Int(std::string name, std::string usage);

    // Parses the arguments after the program name. Positional arguments are
    // kept in Args().
    ParseResult Parse(const std::vector<std::string>& args);

    const std::vector<std::string>& Args() const { return positional_; }
    bool WasSet(std::string_view name) const { return set_.contains(std::string(name)); }
    const std::string& GetText(std::string_view name) const;
    bool GetBool(std::string_view name) const;
    std::int64_t GetInt(std::string_view name) const;

    // "Usage of <program>:" and one entry per flag in name order.
    std::string Usage() const;

private:
    ParseResult set_value(Flag& flag, std::string_view value);

    std::string program_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::set<std::string> set_;
    std::vector<std::string> positional_;
};

}  // namespace movrel::flags
