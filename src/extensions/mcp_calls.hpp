// Connector tools for the window and the agent: listing a connector's tools as agent-facing
// descriptors, and calling one tool at most once per execution id with its call record, its
// time limits, the local GDAL guard and reflection exchange, and the view of its result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extensions/connector_connect.hpp"
#include "extensions/gdal_guard.hpp"
#include "mcp_interaction/interactions.hpp"
#include "tellan/base/workspace.hpp"

namespace tellan::extensions {

// What a listing or a call reaches of the program.
struct McpCallEnv {
    AccountLookup account;
    // The store, the sign-in, the proxy and the GIS interpreter; its handler is set per call.
    ConnectContext connect;
    // The pending server-to-user requests of interactive calls; none: every request is refused.
    std::shared_ptr<mcp_interaction::McpInteractions> interactions;
    // The stored workspace settings of a conversation.
    std::function<Result<WorkspaceSettings>(const std::string& conversation_id)> workspace_settings;
};

Result<records::Connector> connector_lookup(const ExtensionState& state, const std::string& id, bool require_enabled);
Result<McpWorkspace> mcp_workspace_dir(const McpCallEnv& env, const std::optional<std::string>& conversation_id);
json::Array mcp_tool_descriptor(json::Array tools, records::ConnectorTransport transport,
                                const records::McpServerSettings& settings);
Result<json::Value> mcp_tools(const McpCallEnv& env, const std::string& id,
                              const std::optional<std::string>& conversation_id);

std::chrono::milliseconds connector_tool_timeout(const records::McpServerSettings& settings,
                                                 std::chrono::steady_clock::duration elapsed);
std::chrono::milliseconds connector_call_timeout(const records::McpServerSettings& settings, bool interactive);
bool connector_tool_permitted(const records::McpServerSettings& settings, const std::string& tool);

struct McpCallInput {
    std::string connectorId;
    std::string toolName;
    json::Value arguments;
    std::string executionId;
    std::optional<std::string> conversationId;
    bool interactive = false;
};

Result<json::Value> mcp_call(const McpCallEnv& env, const McpCallInput& input);

}  // namespace tellan::extensions
