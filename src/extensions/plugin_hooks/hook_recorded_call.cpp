/*
 * Turns a hook's call request into the arguments of the recorded MCP tool call, using one
 * environment moved into the returned function.
 */
#include "extensions/plugin_hooks/hook_recorded_call.hpp"

namespace tellan::plugins {

McpCallFn hook_call_recorded(extensions::McpCallEnv env) {
    return [env = std::move(env)](const McpCallRequest& request) -> Result<json::Value> {
        // An empty id is passed on as no conversation.
        std::optional<std::string> conversation;
        if (!request.conversationId.empty()) conversation = request.conversationId;
        return extensions::mcp_call(env, {request.connectorId, request.tool, request.arguments, request.executionId,
                                          conversation, request.interactive});
    };
}

}  // namespace tellan::plugins
