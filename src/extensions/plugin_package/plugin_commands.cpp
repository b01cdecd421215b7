/*
 * Makes the plug-in package operations callable as named commands. The setup step queues the
 * registration function, which binds each name to a thin wrapper; the wrapper unwraps the managed
 * state, supplies an account lookup and passes its arguments on, leaving the work and its checks
 * to the functions it calls.
 */
#include "extensions/plugin_package/plugin_commands.hpp"

#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "extensions/plugin_package/plugin_install.hpp"

namespace tellan::plugins {
namespace {

using app::Managed;

// The lambda holds ctx by reference and asks for the user only when called, so it must not outlive
// the context.
AccountLookup account_of(app::CommandContext& ctx) {
    return [&ctx] { return app::signed_in_user_id(ctx.state); };
}

Result<json::Value> preview_cmd(app::CommandContext& ctx, std::string path) {
    return plugin_preview(account_of(ctx), path);
}
Result<json::Value> import_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string path,
                               std::string expectedSha256, bool enabled, std::optional<bool> hooksApproved) {
    // An omitted hooksApproved counts as not approved.
    return plugin_import(*state, account_of(ctx), path, expectedSha256, enabled, hooksApproved.value_or(false));
}
Result<json::Value> list_cmd(app::CommandContext& ctx, Managed<ExtensionState> state) {
    return plugins_list(*state, account_of(ctx));
}
Result<json::Value> enable_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id, bool enabled) {
    return plugin_set_enabled(*state, account_of(ctx), id, enabled);
}
Result<json::Value> remove_cmd(app::CommandContext& ctx, Managed<ExtensionState> state,
                               Managed<mcp_oauth::OAuthState> oauth, std::string id) {
    return plugin_remove(*state, *oauth, account_of(ctx), id);
}

}  // namespace

void add_plugin_commands(app::CommandTable& table) {
    // In each registration the names follow the wrapper's parameters after ctx, in order, so
    // change both together.
    table.add("plugin_preview", app::sync_command(&preview_cmd, {"path"}));
    table.add("plugin_import",
              app::sync_command(&import_cmd, {"state", "path", "expectedSha256", "enabled", "hooksApproved"}));
    table.add("plugins_list", app::sync_command(&list_cmd, {"state"}));
    table.add("plugin_set_enabled", app::sync_command(&enable_cmd, {"state", "id", "enabled"}));
    table.add("plugin_remove", app::async_command(&remove_cmd, {"state", "oauth", "id"}));
}

void add_plugin_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_plugin_commands); }

}  // namespace tellan::plugins
