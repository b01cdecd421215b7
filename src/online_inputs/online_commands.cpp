/*
 * Exposes the online connection functions as application commands. Saving, listing and removing
 * first resolve the signed-in user's id and stop with that error when there is none; the id then
 * becomes the owner, so the arguments of a command never choose whose connections it touches.
 * Discovery opens a client and hands it to the service probe. Registration takes two steps: the
 * setup function queues a callback, and that callback fills the command table.
 */
#include "online_inputs/online_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/network_settings.hpp"
#include "online_inputs/discovery.hpp"
#include "online_inputs/saved_connections.hpp"
#include "services/service_state.hpp"

namespace tellan::online_inputs {
namespace {

using app::CommandContext;
using app::Managed;

// The credential pointer is borrowed from the service state, so the returned value must not
// outlive it; the commands build a new one per call.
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

// Addresses typed by the user may name a local service; the agent's tool passes public_only.
Result<json::Value> discover_command(CommandContext& ctx, Managed<app::AppState> app,
                                     Managed<services::ServiceState> services, std::optional<std::string> url,
                                     std::optional<std::string> connectionId) {
    // Only a saved connection belongs to an account. With a typed url alone no sign-in is asked
    // for here and the owner stays empty.
    std::string owner;
    if (connectionId) {
        auto signed_in = app::signed_in_user_id(ctx.state);
        if (!signed_in) return std::unexpected(signed_in.error());
        owner = std::move(*signed_in);
    }
    // With a connectionId the address still sits in the saved record and is unknown here, so the
    // proxy lookup is passed as a function of the target.
    auto client = open_online_client(store_of(*app, *services), owner, url, connectionId, {},
                                     [](std::string_view target) { return app::network_proxy_for_url(target); });
    if (!client) return std::unexpected(client.error());
    return discover_online_service(*client);
}

}  // namespace

void add_online_commands(app::CommandTable& table) {
    // The names stand for the handler's parameters after the context, in order; reordering a
    // handler's parameters means reordering its list here too.
    table.add("online_connection_save", app::sync_command(&save_command, {"state", "services", "draft"}));
    table.add("online_connections_list", app::sync_command(&list_command, {"state", "services"}));
    table.add("online_connection_remove", app::sync_command(&remove_command, {"state", "services", "connectionId"}));
    table.add("online_services_discover",
              app::async_command(&discover_command, {"state", "services", "url", "connectionId"}));
}

void add_online_inputs_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_online_commands); }

}  // namespace tellan::online_inputs
