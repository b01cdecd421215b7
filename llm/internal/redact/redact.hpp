// Masking of keys in provider error texts: known keys, fragments of them, and text shaped
// like a key, a bearer credential or a labelled secret all become "[REDACTED]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace llm::redact {

inline constexpr std::string_view Mask = "[REDACTED]";

std::string Message(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace llm::redact
