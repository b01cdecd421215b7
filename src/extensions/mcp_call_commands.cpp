/*
 * Offers the window five commands on connector tools and stored results, and builds the
 * environment they run in. The handlers hold no logic of their own: they take the decoded
 * arguments, build a fresh McpCallEnv from the managed state and hand both, or just its account
 * callback, to the functions that do the work.
 */
#include "extensions/mcp_call_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/workspace_settings.hpp"
#include "extensions/stored_results.hpp"
#include "mcp_oauth/sign_in.hpp"

namespace tellan::extensions {
namespace {

using app::Managed;

Result<json::Value> tools_cmd(app::CommandContext& ctx, Managed<ExtensionState>, Managed<app::AppState>, std::string id,
                              std::optional<std::string> conversationId) {
    return mcp_tools(mcp_call_env(ctx.state), id, conversationId);
}

Result<json::Value> call_cmd(app::CommandContext& ctx, Managed<ExtensionState>, Managed<app::AppState>, std::string id,
                             std::string toolName, json::Value arguments, std::string executionId,
                             std::optional<std::string> conversationId, std::optional<bool> interactive) {
    // A window that leaves out `interactive` gets false, which mcp_call treats as a background
    // call: no interaction context and the shorter default time limit.
    return mcp_call(mcp_call_env(ctx.state), {std::move(id), std::move(toolName), std::move(arguments),
                                              std::move(executionId), std::move(conversationId),
                                              interactive.value_or(false)});
}

Result<json::Value> read_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string executionId,
                             std::uint64_t offset) {
    return mcp_result_read(*state, mcp_call_env(ctx.state).account, executionId, offset);
}

Result<json::Value> export_cmd(app::CommandContext& ctx, Managed<ExtensionState>, Managed<app::AppState>,
                               std::string executionId, std::string conversationId,
                               std::optional<std::string> jsonPointer) {
    return mcp_result_export(mcp_call_env(ctx.state), executionId, conversationId, jsonPointer);
}

Result<json::Value> embedded_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id,
                                 std::string toolName, json::Value arguments, json::Value result,
                                 std::string executionId, std::string conversationId) {
    return mcp_embedded_result_save(*state, mcp_call_env(ctx.state).account, id, toolName, arguments,
                                    std::move(result), executionId, conversationId);
}

}  // namespace

// The callbacks capture `state` by reference and connect.state is a plain pointer into it, so the
// managed state must outlive the returned environment and every copy of its callbacks.
McpCallEnv mcp_call_env(app::ManagedState& state) {
    McpCallEnv env;
    // A callback, not a value: the user id is looked up when a call asks for it, so a later
    // sign-in or sign-out is seen.
    env.account = [&state] { return app::signed_in_user_id(state); };
    env.connect.state = &state.get<ExtensionState>();
    env.connect.oauth = state.try_get<mcp_oauth::McpOAuthContext>();
    env.connect.proxy_for = [](const std::string& url) { return app::network_proxy_for_url(url); };
    // The runtime is copied in when the program has one; otherwise the field keeps its default.
    if (auto* gis = state.try_get<runtime_components::GisRuntime>()) env.connect.gis_runtime = *gis;
    env.interactions = state.shared<mcp_interaction::McpInteractions>();
    env.workspace_settings = [&state](const std::string& conversation_id) {
        return app::load_workspace_settings(state.get<app::AppState>(), state, conversation_id);
    };
    return env;
}

void add_mcp_call_commands(app::CommandTable& table) {
    // The names stand in the order of the handler's parameters after `ctx`, the managed states
    // included. A parameter added to a handler needs its name at the same position here.
    table.add("mcp_tools", app::async_command(&tools_cmd, {"state", "workspaceState", "id", "conversationId"}));
    table.add("mcp_call", app::async_command(&call_cmd, {"state", "workspaceState", "id", "toolName", "arguments",
                                                         "executionId", "conversationId", "interactive"}));
    table.add("mcp_result_read", app::sync_command(&read_cmd, {"state", "executionId", "offset"}));
    table.add("mcp_result_export",
              app::sync_command(&export_cmd, {"state", "workspaceState", "executionId", "conversationId", "jsonPointer"}));
    table.add("mcp_embedded_result_save", app::sync_command(&embedded_cmd, {"state", "id", "toolName", "arguments",
                                                                            "result", "executionId", "conversationId"}));
}

}  // namespace tellan::extensions
