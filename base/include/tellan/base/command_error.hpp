// The error value of every command, tool and background call.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace tellan {

struct CommandError {
    std::string code;
    std::string message;

    CommandError() = default;
    CommandError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// `CODE: message`, so that test failures and diagnostics show both parts.
inline std::ostream& operator<<(std::ostream& os, const CommandError& e) { return os << e.code << ": " << e.message; }

template <class T>
using Result = std::expected<T, CommandError>;

// Shorthand for `return fail("CODE", "message");` in functions returning Result<T>.
inline std::unexpected<CommandError> fail(std::string code, std::string message) {
    return std::unexpected(CommandError(std::move(code), std::move(message)));
}

}  // namespace tellan
