// The runtime settings of an MCP server entry: reading a plug-in's snake_case keys, the
// rules every stored or used entry passes, the HTTP headers taken from the program's
// environment, and time limits in seconds.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::mcp_runtime_config {

using records::ConnectorSecret;
using records::McpServerSettings;

// Header names folded to lower case, mapped to their values.
using HeaderMap = std::map<std::string, std::string>;

// The variable that carries the agent runtime's bridge secret; no entry may name it.
inline constexpr std::string_view kBridgeTokenVariable = "TELLAN_CODEX_BRIDGE_TOKEN";

// The runtime keys of one plug-in MCP server entry; `local` when the entry has a command.
Result<McpServerSettings> plugin_mcp_runtime_read(const json::Value& entry, bool local);

// Checks settings for a stdio server (`local`) or a streamable-HTTP one.
Result<void> mcp_runtime_config_parse(const McpServerSettings& settings, bool local);

// The headers of a streamable-HTTP server: the secret's headers, then those named by
// `envHttpHeaders` and `bearerTokenEnvVar` with the values of the program's environment now.
Result<HeaderMap> mcp_env_references_resolve(const McpServerSettings& settings, const ConnectorSecret& secret);

// The header rules: at most 20 headers and 16384 bytes, token names, no protocol-managed
// name, no control byte in a value, no name twice ignoring case.
Result<HeaderMap> mcp_header_map_build(const std::map<std::string, std::string>& headers);

// A time limit of that many seconds, rounded to the nanosecond.
Result<std::chrono::nanoseconds> mcp_timeout_secs_parse(double seconds);

// A name that an entry may give for a variable of the program's environment.
bool valid_reference_name(std::string_view name);

}  // namespace tellan::mcp_runtime_config
