// The coded error of the imagery pipeline: a code and message, and where a step knows
// more, the failure diagnostic, the phase it failed in and the HTTP status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/base/command_error.hpp"
#include "tellan/core/failure_diagnostic.hpp"

namespace tellan::core {

struct CoreError {
    std::string code;
    std::string message;
    std::optional<FailureDiagnostic> diagnostic;
    std::optional<std::string> phase;
    std::optional<std::uint16_t> http_status;

    CoreError() = default;
    CoreError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

    CommandError command_error() const { return {code, message}; }
};

inline std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.code << ": " << e.message; }

template <class T>
using CoreResult = std::expected<T, CoreError>;

inline std::unexpected<CoreError> core_fail(std::string code, std::string message) {
    return std::unexpected(CoreError(std::move(code), std::move(message)));
}

// A library or system error without a code of its own.
inline CoreError io_error(std::string text) { return CoreError("IO_ERROR", std::move(text)); }
// The same for a failed system call: what failed and the system's text for errno.
CoreError io_error_errno(std::string_view what);

}  // namespace tellan::core
