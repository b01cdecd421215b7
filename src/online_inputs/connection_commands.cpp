/*
 * Puts saving, listing and removing a user's online connections into the command table. The
 * handlers share one path: resolve the signed-in user, pass that error on unchanged if there is
 * none, then call the store function with the owner's id. No handler reaches the store without an
 * owner. The table is filled only when the step queued by add_online_inputs_setup runs.
 */
#include "online_inputs/connection_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "online_inputs/saved_connections.hpp"
#include "services/service_state.hpp"

namespace tellan::online_inputs {
namespace {

using app::CommandContext;
using app::Managed;

// The result keeps a pointer to the service state's store, so it must not outlive `services`. The
// handlers use it only as a temporary within one call.
ConnectionStore store_of(const app::AppState& app, const services::ServiceState& services) {
    return ConnectionStore{app.data_dir, &services.store()};
}

Result<Connection> save_command(CommandContext& ctx, Managed<app::AppState> app,
                                Managed<services::ServiceState> services, OnlineConnectionInput draft) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    return online_connection_save(store_of(*app, *services), *owner, draft);
}

Result<std::vector<Connection>> list_command(CommandContext& ctx, Managed<app::AppState> app,
                                             Managed<services::ServiceState> services) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    return online_connections_list(store_of(*app, *services), *owner);
}

Result<std::nullptr_t> remove_command(CommandContext& ctx, Managed<app::AppState> app,
                                      Managed<services::ServiceState> services, std::string connectionId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    if (auto removed = online_connection_remove(store_of(*app, *services), *owner, connectionId); !removed)
        return std::unexpected(removed.error());
    return nullptr;
}

}  // namespace

void add_online_connection_commands(app::CommandTable& table) {
    // The listed names follow the handler's parameters after `ctx` in order, here app, services
    // and draft. A changed signature needs its list changed too.
    table.add("online_connection_save", app::sync_command(&save_command, {"state", "services", "draft"}));
    table.add("online_connections_list", app::sync_command(&list_command, {"state", "services"}));
    table.add("online_connection_remove", app::sync_command(&remove_command, {"state", "services", "connectionId"}));
}

void add_online_inputs_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_online_connection_commands); }

}  // namespace tellan::online_inputs
