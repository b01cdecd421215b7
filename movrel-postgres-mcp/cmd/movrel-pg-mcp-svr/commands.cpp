// The token and user commands: dispatch, file paths and the terminal questions.
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "auth/token_store.hpp"
#include "config/config.hpp"
#include "auth/user_store.hpp"
#include "commands.hpp"
#include "serve.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::cmd {
namespace {

using textfmt::WriteStderr;

void out(std::string_view text) { Print(text); }

}  // namespace

// Written by length, so the view needs no closing null byte. The flush matters for questions,
// which end without a line end and could otherwise sit in the buffer while the program already
// waits for the answer.
void Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// n must not be negative: the cast would turn it into a huge length and the string constructor
// would throw.
std::string Rule(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// over and keep are separate so that the dots can fit the same width: over 10 and keep 7 give at
// most 10 bytes. The cut counts bytes and can fall inside a multi-byte character.
std::string Cut(const std::string& s, std::size_t over, std::size_t keep) {
    return s.size() > over ? s.substr(0, keep) + "..." : s;
}

std::optional<std::string> Terminal::Ask(const std::string& question) {
    out(question);
    std::string line;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF) return std::nullopt;  // no line end: no answer
    return std::string(textfmt::TrimSpace(line));
}

bool Terminal::AskYes(const std::string& question) {
    // Input that ended counts as no, and so does every answer other than "y" or "yes" in either
    // case.
    auto a = Ask(question);
    if (!a) return false;
    auto lower = textfmt::ToLower(*a);
    return lower == "y" || lower == "yes";
}

tellan::Result<std::string> Terminal::ReadPassword(const std::string& prompt) {
    termios old{};
    // Reading the settings fails when input is a pipe or a file. The prompt is still shown, but
    // nothing is read, so a password can't be piped in through here.
    if (::tcgetattr(STDIN_FILENO, &old) != 0) {
        out(prompt);
        return tellan::fail("TERMINAL", "inappropriate ioctl for device");
    }
    // The old settings are kept whole to be put back after the line. Only echo is cleared; line
    // editing such as backspace goes on working.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo goes off before the prompt shows, so nothing typed at the prompt is echoed.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    out(prompt);
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The user's own Enter was not echoed, so the line end is written here to keep the next output
    // off the prompt's line.
    out("\n");
    // Unlike Ask, text cut off by the end of input is accepted; only an end with nothing typed
    // fails. A bare Enter returns an empty password, and spaces are kept because they may belong
    // to it.
    if (c == EOF && line.empty()) return tellan::fail("TERMINAL", "EOF");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

tellan::Result<std::int64_t> parseDuration(std::string_view s) {
    // The shortest form is one digit and a unit. The last byte is the unit and all before it the
    // number: "30d" splits into "30" and 'd'.
    if (s.size() < 2) return tellan::fail("DURATION", "invalid duration format");
    char unit = s.back();
    auto n = textfmt::ScanLeadingInt(s.substr(0, s.size() - 1));
    if (!n) {
        return tellan::fail("DURATION", fmt::format("invalid number in duration: expected integer"));
    }
    // Months and years are fixed spans, not calendar ones: "12m" is 8640 hours, "1y" is 8760.
    std::int64_t hours;
    switch (unit) {
        case 'h': hours = 1; break;
        case 'd': hours = 24; break;
        case 'w': hours = 24 * 7; break;
        case 'm': hours = 24 * 30; break;
        case 'y': hours = 24 * 365; break;
        default: return tellan::fail("DURATION", fmt::format("invalid duration unit: {} (use h, d, w, m, or y)", unit));
    }
    constexpr std::int64_t kHourNs = 3600LL * 1000000000LL;
    std::int64_t result;
    // The unit's own product always fits, so only the multiplication by the number needs the
    // check. "30d" gives 2592000000000000 ns; "292y" still fits in 64 bits and "293y" does not.
    // Zero and negative spans aren't refused here, the token command does that.
    if (__builtin_mul_overflow(*n, hours * kHourNs, &result)) {
        return tellan::fail("DURATION", "invalid duration: out of range");
    }
    return result;
}

int RunTokenOrUserCommand(const flags::FlagSet& fs, const std::string& program, const std::string& executable) {
    // Turns a command's result into the exit code, 1 with the message on standard error or 0.
    auto finish = [](const tellan::Result<void>& r) {
        if (!r) {
            WriteStderr("ERROR: " + r.error().message + "\n");
            return 1;
        }
        return 0;
    };
    const std::string config_path = fs.GetText("config");
    // The command name only fills the help text. The file is loaded with empty CLIFlags, so
    // database or path flags on the command line don't change the configuration seen by these
    // commands.
    auto load_config = [&](const char* command, bool file_hint, const char* hint_line) -> std::optional<config::Config> {
        if (!config::ConfigFileExists(config_path)) {
            std::string text = fmt::format("ERROR: Configuration file not found: {}\n", config_path);
            text += "Specify your configuration file with the -config flag:\n";
            text += fmt::format("  {} -config <path-to-config.yaml> {}\n", program, command);
            // The hint arrives as a parameter, so its format can't be checked at compile time; it
            // may use one placeholder, for the program name.
            if (file_hint) text += fmt::format(fmt::runtime(hint_line), program);
            WriteStderr(text);
            return std::nullopt;
        }
        auto cfg = config::LoadConfig(config_path, config::CLIFlags{});
        if (!cfg) {
            WriteStderr(fmt::format("ERROR: Failed to load configuration: {}\n", cfg.error().message));
            return std::nullopt;
        }
        return *cfg;
    };

    const bool add = fs.GetBool("add-token");
    const std::string remove = fs.GetText("remove-token");
    // When several token flags are given, adding wins over removing and removing over listing.
    // Token flags also win over user flags.
    if (add || !remove.empty() || fs.GetBool("list-tokens")) {
        std::string path = fs.GetText("token-file");
        std::optional<config::Config> cfg;
        // Adding needs the configuration even with -token-file, for the database names. Removing
        // and listing need it only to find the file.
        if (add || path.empty()) {
            cfg = load_config("-add-token", !add,
                              "Or specify the token file directly with -token-file:\n"
                              "  {} -list-tokens -token-file <path-to-tokens.json>\n");
            if (!cfg) return 1;
            if (path.empty()) {
                path = cfg->http.auth.token_file.empty() ? auth::GetDefaultTokenPath(executable) : cfg->http.auth.token_file;
            }
        }
        if (add) {
            // Three kinds of value go on to addTokenCommand: 0 when no expiry was given, -1 for
            // "never", and otherwise a positive span in nanoseconds.
            std::int64_t expiry = 0;
            const auto& text = fs.GetText("token-expiry");
            if (text == "never") {
                expiry = -1;
            } else if (!text.empty()) {
                auto d = parseDuration(text);
                if (!d) {
                    WriteStderr(fmt::format("ERROR: Invalid expiry duration: {}\n", d.error().message));
                    return 1;
                }
                // A token that is born expired, or one meant to live forever
                // written as a negative span, is a mistake: "never" says it.
                if (*d <= 0) {
                    WriteStderr("ERROR: Invalid expiry duration: must be positive (use 'never' for no expiry)\n");
                    return 1;
                }
                expiry = *d;
            }
            if (cfg->databases.empty()) {
                WriteStderr(fmt::format("ERROR: No databases configured in {}\nAdd at least one database configuration "
                                        "before creating tokens.\n",
                                        config_path));
                return 1;
            }
            std::vector<std::string> names;
            for (const auto& db : cfg->databases) names.push_back(db.name);
            return finish(addTokenCommand(path, fs.GetText("token-note"), fs.GetText("token-database"), expiry, names));
        }
        if (!remove.empty()) return finish(removeTokenCommand(path, remove));
        return finish(listTokensCommand(path));
    }

    // With -user-file given the configuration isn't read at all. Otherwise the path comes from its
    // user_file, and last from the default for the executable.
    std::string path = fs.GetText("user-file");
    if (path.empty()) {
        auto cfg = load_config("-add-user", true,
                               "Or specify the user file directly with -user-file:\n"
                               "  {} -add-user -user-file <path-to-users.json>\n");
        if (!cfg) return 1;
        path = cfg->http.auth.user_file.empty() ? auth::GetDefaultUserPath(executable) : cfg->http.auth.user_file;
    }
    const auto& name = fs.GetText("username");
    if (fs.GetBool("add-user")) return finish(addUserCommand(path, name, fs.GetText("password"), fs.GetText("user-note")));
    if (fs.GetBool("update-user")) {
        return finish(updateUserCommand(path, name, fs.GetText("password"), fs.GetText("user-note")));
    }
    if (fs.GetBool("delete-user")) return finish(deleteUserCommand(path, name));
    if (fs.GetBool("list-users")) return finish(listUsersCommand(path));
    if (fs.GetBool("enable-user")) return finish(enableUserCommand(path, name, true));
    // The remaining case is -disable-user: main calls this function only when one of the token or
    // user flags is present.
    return finish(enableUserCommand(path, name, false));
}

}  // namespace movrel::cmd
