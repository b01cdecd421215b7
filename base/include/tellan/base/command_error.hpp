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

// Passing an error on, in functions returning a Result of any value type:
//   TELLAN_TRY(auto db, open_store(path));   // db is the value, or the error is returned
//   TELLAN_RETURN_IF_ERROR(save(db, record)); // the error is returned, the value dropped
// The expression is evaluated once; the value is moved out of it.
#define TELLAN_TRY(declaration, ...) TELLAN_TRY_AS_(TELLAN_TRY_NAME_(__COUNTER__), declaration, __VA_ARGS__)
#define TELLAN_RETURN_IF_ERROR(...)                                                       \
    do {                                                                                  \
        if (auto tellan_passed_ = (__VA_ARGS__); !tellan_passed_)                         \
            return std::unexpected(std::move(tellan_passed_).error());                    \
    } while (false)

#define TELLAN_TRY_JOIN_(a, b) a##b
#define TELLAN_TRY_NAME_(n) TELLAN_TRY_JOIN_(tellan_tried_, n)
#define TELLAN_TRY_AS_(tried, declaration, ...)                      \
    auto tried = (__VA_ARGS__);                                     \
    if (!tried) return std::unexpected(std::move(tried).error()); \
    declaration = *std::move(tried)

}  // namespace tellan
