// The call records of MCP tool calls in the extension store: one per execution id, reserved
// before the tool runs and holding its result once it answered, so that an id is called at
// most once. The kept result bytes are bounded: the oldest results give way to the truncated
// form, which readers answer with the legacy marker.
#pragma once

#include <optional>
#include <string>

#include "extensions/extension_listing.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::extensions {

// The most result bytes the store keeps over all records.
inline constexpr std::size_t kKeptResultBytes = 16 * 1024 * 1024;

// SHA-256 (lower-case hex) of the compact text of {arguments, connectorId, toolName}.
std::string mcp_call_fingerprint(const json::Value& arguments, const std::string& connector_id,
                                 const std::string& tool_name);

bool valid_execution_id(std::string_view id);

// The decisions of a begin over a found record, without writing: none, or the refusal, or
// (as `replay`) the stored result.
Result<void> mcp_call_record_check(const records::McpCallRecord& record, const std::optional<std::string>& owner,
                                   const std::optional<std::string>& conversation_id, const std::string& fingerprint);

Result<ExtensionStore> mcp_call_begin(ExtensionState& state, const std::string& execution_id,
                                      const std::optional<std::string>& owner,
                                      const std::optional<std::string>& conversation_id,
                                      const std::string& fingerprint, std::optional<json::Value>& replay);
Result<ExtensionStore> mcp_call_result_save(ExtensionState& state, const std::string& execution_id,
                                            const json::Value& view, const json::Value& output);
Result<ExtensionStore> embedded_mcp_result_save(ExtensionState& state, const std::string& execution_id,
                                                const std::string& owner, const std::string& conversation_id,
                                                const std::string& fingerprint, const json::Value& result);
Result<json::Value> embedded_mcp_result_store(ExtensionState& state, const std::string& owner,
                                              const std::string& conversation_id, const std::string& connector_id,
                                              const std::string& tool_name, const json::Value& arguments,
                                              const std::string& execution_id, json::Value result);

// Replaces the oldest kept results by {"truncated": true} until the rest fit `limit` bytes;
// the newest result is always kept.
void kept_results_bound(std::vector<records::McpCallRecord>& calls, std::size_t limit = kKeptResultBytes);

}  // namespace tellan::extensions
