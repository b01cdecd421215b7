/*
 * Registers two commands through which the web view looks at a plug-in's hooks and switches them
 * on or off. The handlers add an account lookup to their arguments and hand back the result or
 * error unchanged.
 */
#include "extensions/plugin_hooks/hook_commands.hpp"

#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "extensions/plugin_hooks/hook_calls.hpp"

namespace tellan::plugins {
namespace {

using app::Managed;

// The lambda holds ctx by reference, so the lookup must not outlive the command call.
AccountLookup account_of(app::CommandContext& ctx) {
    return [&ctx] { return app::signed_in_user_id(ctx.state); };
}

Result<json::Value> preview_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id) {
    return plugin_hooks_preview(*state, account_of(ctx), id);
}
Result<json::Value> enable_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id,
                               std::string expectedSha256, bool enabled) {
    return plugin_hooks_set_enabled(*state, account_of(ctx), id, expectedSha256, enabled);
}

}  // namespace

void add_plugin_hook_commands(app::CommandTable& table) {
    table.add("plugin_hooks_preview", app::sync_command(&preview_cmd, {"state", "id"}));
    table.add("plugin_hooks_set_enabled", app::sync_command(&enable_cmd, {"state", "id", "expectedSha256", "enabled"}));
}

}  // namespace tellan::plugins
