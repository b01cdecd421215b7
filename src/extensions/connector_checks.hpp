// The checks every connector entry passes before it is stored and again before it is used:
// the program and secret parts of a stdio or HTTP entry, and the address of an HTTP one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::extensions {

std::unexpected<CommandError> mcp_config_invalid(std::string message);

// Equal after folding ASCII A to Z to lower case; other bytes compare as they are.
bool ascii_iequals(std::string_view a, std::string_view b);

// True for cmd, bat and ps1 in any letter case.
bool is_windows_script_extension(std::string_view extension);

// A present program means a stdio entry, an absent one an HTTP entry.
Result<void> mcp_settings_check(const std::optional<std::string>& program, const records::ConnectorSecret& secret);

// HTTPS, or HTTP to localhost, 127.0.0.1 or [::1]; no credentials, query or fragment.
Result<void> mcp_url_check(std::string_view address);

// The address to call: the checked address with the secret query appended.
Result<http::Url> http_mcp_settings_check(std::string_view address, const records::ConnectorSecret& secret);

}  // namespace tellan::extensions
