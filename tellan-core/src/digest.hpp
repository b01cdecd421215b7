// SHA-256 and the current time as text, for the records the core writes.
#pragma once

#include <string>
#include <string_view>

namespace tellan::core {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The current UTC time as RFC 3339 text ("2026-05-01T08:30:00.123456Z").
std::string utc_now_rfc3339();

}  // namespace tellan::core
