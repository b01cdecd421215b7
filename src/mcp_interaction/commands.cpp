/*
 * Lets the web view list, answer, cancel and open pending server requests by command name. Each
 * command first resolves the signed-in account and returns that error if there is none, then
 * passes the account to the matching function on the shared McpInteractions table, which does the
 * ownership checks. At start-up the table is put into the managed state and the commands are
 * added, and a command looks the table up there when it runs.
 */
#include "mcp_interaction/commands.hpp"

#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "mcp_interaction/interactions.hpp"

namespace tellan::mcp_interaction {
namespace {

McpInteractions& table_of(app::CommandContext& ctx) { return ctx.state.get<McpInteractions>(); }

Result<json::Value> mcp_requests_pending(app::CommandContext& ctx, std::string conversationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return requests_pending(table_of(ctx), *user, conversationId);
}

Result<void> mcp_request_reply(app::CommandContext& ctx, std::string requestId, json::Value value) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return request_reply(table_of(ctx), *user, requestId, value);
}

// Succeeds even when the conversation has nothing pending, because requests_cancel reports no
// count.
Result<void> mcp_requests_cancel(app::CommandContext& ctx, std::string conversationId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    requests_cancel(table_of(ctx), *user, conversationId);
    return {};
}

Result<json::Value> mcp_request_open_browser(app::CommandContext& ctx, std::string requestId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    return request_open_browser(table_of(ctx), *user, requestId);
}

}  // namespace

// The names in braces stand for the handler's arguments after `ctx`, in order, so both must change
// together.
void add_interaction_commands(app::CommandTable& table) {
    table.add("mcp_requests_pending", app::sync_command(&mcp_requests_pending, {"conversationId"}));
    table.add("mcp_request_reply", app::sync_command(&mcp_request_reply, {"requestId", "value"}));
    table.add("mcp_requests_cancel", app::sync_command(&mcp_requests_cancel, {"conversationId"}));
    table.add("mcp_request_open_browser", app::sync_command(&mcp_request_open_browser, {"requestId"}));
}

void add_interaction_setup(app::SetupSteps& steps) {
    // The table starts empty and is shared, so connection handlers can hold the same one.
    steps.managed_state.push_back(
        {"McpInteractions", [](app::ManagedState& state, const app::AppState&) -> std::expected<void, std::string> {
             state.manage<McpInteractions>(std::make_shared<McpInteractions>());
             return {};
         }});
    steps.commands.push_back(&add_interaction_commands);
}

}  // namespace tellan::mcp_interaction
