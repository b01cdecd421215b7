// Masking of provider API keys and bearer credentials in texts and errors, and
// of passwords inside PostgreSQL connection URLs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"

namespace movrel::redact {

inline constexpr std::string_view kMask = "[REDACTED]";

// Adds keys to the process-wide list (trimmed, at least 8 bytes, no repeats).
void Register(const std::vector<std::string>& keys);
// The text with registered keys and key patterns masked.
std::string String(std::string_view text);
// An error whose message is masked; the same error when nothing changed.
tellan::CommandError ErrorValue(const tellan::CommandError& err);

// Every "postgres://user:password@" or "postgresql://..." in the text with its
// password written as "***".
std::string URLPasswords(std::string_view text);

}  // namespace movrel::redact
