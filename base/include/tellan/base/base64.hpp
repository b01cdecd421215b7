// Standard Base64 (RFC 4648 section 4) with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tellan::base64 {

std::string encode(std::string_view bytes);
// Nullopt for text that is not padded standard Base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace tellan::base64
