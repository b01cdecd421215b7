/*
 * Connects the plug-in marketplace operations to the commands the web view calls. Each handler
 * receives the managed state it needs from the command table, pairs it with a lookup of the
 * signed-in account and forwards its arguments; the operation does the work and its result is
 * returned unchanged. add_marketplace_commands must run on a table before these commands can be
 * called through it.
 */
#include "extensions/plugin_marketplace/marketplace_commands.hpp"

#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "extensions/plugin_marketplace/marketplace_store.hpp"

namespace tellan::marketplace {
namespace {

using app::Managed;
using extensions::ExtensionNetwork;

// The returned lookup holds ctx by reference, so it must not outlive the command call. It asks for
// the user when the operation invokes it, which lets a sign-in error surface as that operation's
// own result.
AccountLookup account_of(app::CommandContext& ctx) {
    return [&ctx] { return app::signed_in_user_id(ctx.state); };
}

Result<json::Value> list_cmd(app::CommandContext& ctx, Managed<ExtensionState> state) {
    return plugin_marketplaces_list(*state, account_of(ctx));
}
Result<json::Value> remove_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string id) {
    return plugin_marketplace_remove(*state, account_of(ctx), id);
}
Result<json::Value> add_cmd(app::CommandContext& ctx, Managed<ExtensionNetwork> network, Managed<ExtensionState> state,
                            std::string source) {
    return plugin_marketplace_add(*network, *state, account_of(ctx), source);
}
Result<json::Value> refresh_cmd(app::CommandContext& ctx, Managed<ExtensionNetwork> network, Managed<ExtensionState> state,
                                std::string id) {
    return plugin_marketplace_refresh(*network, *state, account_of(ctx), id);
}
Result<json::Value> prepare_cmd(app::CommandContext& ctx, Managed<ExtensionNetwork> network, Managed<ExtensionState> state,
                                std::string marketplaceId, std::string name) {
    return plugin_marketplace_prepare(*network, *state, account_of(ctx), marketplaceId, name);
}
Result<json::Value> discard_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string stageId) {
    return plugin_marketplace_discard(*state, account_of(ctx), stageId);
}
// A call that leaves out hooksApproved counts as not approved, so hooks need an explicit true.
Result<json::Value> install_cmd(app::CommandContext& ctx, Managed<ExtensionState> state, std::string stageId,
                                std::string expectedSha256, bool enabled, std::optional<bool> hooksApproved) {
    return plugin_marketplace_install(*state, account_of(ctx), stageId, expectedSha256, enabled,
                                      hooksApproved.value_or(false));
}

}  // namespace

// Each list names the handler's parameters after ctx in their declared order, so a change to a
// signature must be repeated here. The three commands that take the network are registered as
// async, the other four as sync.
void add_marketplace_commands(app::CommandTable& table) {
    table.add("plugin_marketplaces_list", app::sync_command(&list_cmd, {"state"}));
    table.add("plugin_marketplace_remove", app::sync_command(&remove_cmd, {"state", "id"}));
    table.add("plugin_marketplace_add", app::async_command(&add_cmd, {"network", "state", "source"}));
    table.add("plugin_marketplace_refresh", app::async_command(&refresh_cmd, {"network", "state", "id"}));
    table.add("plugin_marketplace_prepare", app::async_command(&prepare_cmd, {"network", "state", "marketplaceId", "name"}));
    table.add("plugin_marketplace_discard", app::sync_command(&discard_cmd, {"state", "stageId"}));
    table.add("plugin_marketplace_install",
              app::sync_command(&install_cmd, {"state", "stageId", "expectedSha256", "enabled", "hooksApproved"}));
}

}  // namespace tellan::marketplace
