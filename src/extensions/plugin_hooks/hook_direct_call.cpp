/*
 * Builds a call function that opens a connection for each hook call and closes it afterwards.
 * Account, store and connector are read anew per call, so a connector disabled between two calls
 * is refused at the second. Errors before the tool call pass through as they are, while a failed
 * tool call gets one fixed code.
 */
#include "extensions/plugin_hooks/hook_direct_call.hpp"

#include <algorithm>

namespace tellan::plugins {
namespace {

// The hook's own time limit bounds the call; this only keeps a lost answer from pinning the thread.
constexpr std::chrono::minutes kCallCeiling{16};

}  // namespace

McpCallFn hook_call_direct(DirectCallContext context) {
    return [context = std::move(context)](const McpCallRequest& request) -> Result<json::Value> {
        auto account = context.account();
        if (!account) return std::unexpected(account.error());
        auto store = mcp_credentials::extension_store_load(*context.connect.state);
        if (!store) return std::unexpected(store.error());
        auto connector = std::ranges::find(store->connectors, request.connectorId, &records::Connector::id);
        if (connector == store->connectors.end()) return fail("MCP_NOT_FOUND", "未找到该 MCP 连接器");
        if (!connector->enabled) return fail("MCP_NOT_ENABLED", "MCP 连接器未启用");
        std::optional<std::filesystem::path> workspace;
        // HTTP connectors get no folder. Without workspace_for a local one is connected with none
        // instead of being refused.
        if (connector->transport != records::ConnectorTransport::http && context.workspace_for) {
            auto folder = context.workspace_for(request.conversationId);
            if (!folder) return std::unexpected(folder.error());
            workspace = std::move(*folder);
        }
        auto session = extensions::connector_connect(context.connect, *connector, workspace, *account);
        if (!session) return std::unexpected(session.error());
        // The session is closed before the result is examined, so a failed call closes it too.
        auto result = (*session)->call_tool(request.tool, request.arguments, kCallCeiling);
        (*session)->close();
        if (!result) return fail("MCP_CALL_FAILED", "MCP 工具调用失败");
        return std::move(*result);
    };
}

}  // namespace tellan::plugins
