// The modern protocol's HTTP headers: which requests are modern and the checks
// of MCP-Protocol-Version, Mcp-Method and Mcp-Name against the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"
#include "web/web.hpp"

namespace movrel::mcp {

struct ModernError {
    int code = 0;
    std::string message;
    std::optional<std::string> data;  // encoded JSON
};

// Modern by _meta, or by a protocol-version header naming no initialise-era version.
bool isModernHTTP(const web::Headers& headers, const tellan::json::Value* params);
std::optional<ModernError> validateModernRequestHTTP(const web::Headers& headers, const std::string& method,
                                                     const tellan::json::Value* params);
// "=?base64?...?=" decoded; other values unchanged; none when not valid Base64.
std::optional<std::string> decodeHeaderValue(std::string_view value);

}  // namespace movrel::mcp
