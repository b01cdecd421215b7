// mcp_call in a run without a window: the program's own connectors run the named tool as a
// second, complete executor call; the map connectors need the window; other connectors go
// to the recorded MCP tool call.
#include <array>
#include <memory>
#include <span>

#include "app/managed_state.hpp"
#include "extensions/mcp_call_commands.hpp"
#include "extensions/stored_results.hpp"
#include "headless_tools/source_creator_tools.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {
namespace {

constexpr auto kNestedConnectors = std::to_array<std::string_view>({
    "builtin-cache", "builtin-schedules", "builtin-data-input", "builtin-data-downloads", "builtin-data-schedules",
    "builtin-ai-schedules", "builtin-agent-tasks", "builtin-agent-memory", "builtin-background-commands"});
// The 3D connections are a connector of the window's own: without one its id is a user's.
constexpr std::string_view kWindowConnector = "builtin-tiles3d-connections";
constexpr auto kMapConnectors = std::to_array<std::string_view>({"builtin-cesium-mcp", "builtin-openlayers-mcp"});
constexpr std::string_view kSourceCreator = "builtin-source-creator";

bool one_of(std::string_view id, std::span<const std::string_view> ids) {
    for (auto candidate : ids)
        if (candidate == id) return true;
    return false;
}

// A saved connector's tool: the recorded MCP tool call under this tool call's execution key,
// never interactive.
Result<json::Value> user_connector_call(const ToolCall& c, const std::string& connector_id,
                                        const std::string& tool_name, const json::Value& arguments) {
    if (!c.state().try_get<extensions::ExtensionState>()) return std::unexpected(tool_unsupported("mcp_call"));
    std::optional<std::string> conversation;
    if (!c.conversation().empty()) conversation = c.conversation();
    return extensions::mcp_call(extensions::mcp_call_env(c.state()),
                                {connector_id, tool_name, arguments, c.call.execution_key, conversation, false});
}

// The routes whose bodies live in other subsystems; until one is wired in, its calls answer
// as the unsupported tool `mcp_call`.
using ConnectorRoute = Result<json::Value> (*)(const ToolCall&, const std::string& connector_id,
                                               const std::string& tool_name, const json::Value& arguments);
constexpr ConnectorRoute kSourceCreatorRoute = &source_creator_call;  // source catalogue and source creator
constexpr ConnectorRoute kUserConnectorRoute = &user_connector_call;  // MCP tool calls and results

}  // namespace

Result<json::Value> tool_mcp_call(const ToolCall& c) {
    TELLAN_TRY(auto connector_id, tool_arg_string(c.args(), "connectorId"));
    TELLAN_TRY(auto tool_name, tool_arg_string(c.args(), "toolName"));
    json::Value arguments = tool_arg_value(c.args(), "arguments");

    if (one_of(connector_id, kNestedConnectors) || (c.call.window && connector_id == kWindowConnector)) {
        // A separate call on the heap: the outer frame stays small however deep calls nest.
        auto nested = std::make_unique<HeadlessToolCall>(HeadlessToolCall{std::move(arguments), c.state(),
                                                                          c.conversation(), std::move(tool_name),
                                                                          c.call.execution_key, c.call.window});
        return headless_tool_execute(*nested);
    }
    if (one_of(connector_id, kMapConnectors))
        return std::unexpected(CommandError{"VIEW_REQUIRED", std::string(kViewRequired)});
    ConnectorRoute route = connector_id == kSourceCreator ? kSourceCreatorRoute : kUserConnectorRoute;
    if (!route) return std::unexpected(tool_unsupported("mcp_call"));
    if (route == kUserConnectorRoute) {
        auto result = route(c, connector_id, tool_name, arguments);
        if (!result) return result;
        return json::Value(json::Object{
            {"connectorId", connector_id}, {"toolName", tool_name}, {"result", std::move(*result)}});
    }
    return route(c, connector_id, tool_name, arguments);
}

}  // namespace tellan::headless_tools

namespace tellan::headless_tools {

Result<json::Value> tool_mcp_result_read(const ToolCall& c) {
    TELLAN_TRY(auto execution_id, tool_arg_string(c.args(), "executionId"));
    TELLAN_TRY(auto offset, tool_arg_offset(c.args(), "offset"));
    if (!c.state().try_get<extensions::ExtensionState>()) return std::unexpected(tool_unsupported("mcp_result_read"));
    auto env = extensions::mcp_call_env(c.state());
    return extensions::mcp_result_read(*env.connect.state, env.account, execution_id, offset);
}

Result<json::Value> tool_mcp_result_export(const ToolCall& c) {
    TELLAN_TRY(auto execution_id, tool_arg_string(c.args(), "executionId"));
    std::optional<std::string> pointer;
    if (const json::Value& given = tool_arg_member(c.args(), "jsonPointer"); given.is_string()) pointer = given.as_string();
    if (!c.state().try_get<extensions::ExtensionState>()) return std::unexpected(tool_unsupported("mcp_result_export"));
    return extensions::mcp_result_export(extensions::mcp_call_env(c.state()), execution_id, c.conversation(), pointer);
}

}  // namespace tellan::headless_tools
