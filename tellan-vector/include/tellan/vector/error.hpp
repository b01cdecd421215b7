// The one error type of the vector downloads, with its display texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tellan::vector {

enum class VectorErrorKind { InvalidPlan, InvalidData, Cancelled, RequestFailed, Io, Json, Sqlite };

struct VectorError {
    VectorErrorKind kind = VectorErrorKind::InvalidPlan;
    std::string message;
    friend bool operator==(const VectorError&, const VectorError&) = default;
};

template <class T>
using VResult = std::expected<T, VectorError>;

// "Invalid vector plan: ...", "Invalid vector data: ...", "Vector download cancelled",
// "Vector request failed: ...", or the message itself for Io, Json and Sqlite.
std::string vector_error_display(const VectorError& error);

inline std::unexpected<VectorError> vfail(VectorErrorKind kind, std::string message) {
    return std::unexpected(VectorError{kind, std::move(message)});
}
inline std::unexpected<VectorError> invalid_plan(std::string message) {
    return vfail(VectorErrorKind::InvalidPlan, std::move(message));
}
inline std::unexpected<VectorError> invalid_data(std::string message) {
    return vfail(VectorErrorKind::InvalidData, std::move(message));
}
inline std::unexpected<VectorError> cancelled() { return vfail(VectorErrorKind::Cancelled, {}); }
inline std::unexpected<VectorError> request_failed(std::string message) {
    return vfail(VectorErrorKind::RequestFailed, std::move(message));
}
inline std::unexpected<VectorError> io_error(std::string message) { return vfail(VectorErrorKind::Io, std::move(message)); }
inline std::unexpected<VectorError> json_error(std::string message) {
    return vfail(VectorErrorKind::Json, std::move(message));
}
inline std::unexpected<VectorError> sqlite_error(std::string message) {
    return vfail(VectorErrorKind::Sqlite, std::move(message));
}

}  // namespace tellan::vector
