// The kept MCP results as the window and the agent reach them: read page by page, exported
// into the conversation's workspace, and the built-in map connectors' results handed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "extensions/mcp_calls.hpp"

namespace tellan::extensions {

Result<json::Value> mcp_result_read(const ExtensionState& state, const AccountLookup& account,
                                    const std::string& execution_id, std::uint64_t offset);
Result<json::Value> mcp_result_export(const McpCallEnv& env, const std::string& execution_id,
                                      const std::string& conversation_id, const std::optional<std::string>& json_pointer);
Result<json::Value> mcp_embedded_result_save(ExtensionState& state, const AccountLookup& account,
                                             const std::string& connector_id, const std::string& tool_name,
                                             const json::Value& arguments, json::Value result,
                                             const std::string& execution_id, const std::string& conversation_id);

}  // namespace tellan::extensions
