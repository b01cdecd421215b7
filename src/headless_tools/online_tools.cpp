// online_connections_list and online_services_discover over the online input bodies. An
// address the agent chooses must lead to public hosts only.
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "online_inputs/discovery.hpp"
#include "online_inputs/saved_connections.hpp"
#include "services/service_state.hpp"

namespace tellan::headless_tools {
namespace {

namespace oi = online_inputs;

// Answers which saved online connections the signed-in user has, and probes an online service
// given by address or by saved connection. Both handlers build a fresh connection store here from
// the data directory and the service store, which is passed as a pointer into the application
// state. Discovery first opens a client from that store and then runs on the client.
oi::ConnectionStore store_of(const ToolCall& c) {
    return oi::ConnectionStore{c.app_state.data_dir, &c.state().get<services::ServiceState>().store()};
}

}  // namespace

Result<json::Value> tool_online_connections_list(const ToolCall& c) {
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    TELLAN_TRY(auto list, oi::online_connections_list(store_of(c), owner));
    auto written = tool_result(list);
    if (!written) return written;
    json::Array views;
    // Only id and name are copied, so other serialized fields of a connection never reach the
    // agent.
    for (const auto& connection : written->as_array())
        views.push_back(json::Object{{"id", tool_arg_member(connection, "id")}, {"name", tool_arg_member(connection, "name")}});
    return json::Value(json::Object{{"connections", json::Value(std::move(views))}});
}

Result<json::Value> tool_online_services_discover(const ToolCall& c) {
    TELLAN_TRY(auto url, tool_arg_optional_string(c.args(), "url"));
    TELLAN_TRY(auto connection_id, tool_arg_optional_string(c.args(), "onlineConnectionId"));
    // The owner stays empty for a plain address: signing in is required only when a saved
    // connection is named.
    std::string owner;
    if (connection_id) {
        TELLAN_TRY(auto signed_in, app::signed_in_user_id(c.state()));
        owner = std::move(signed_in);
    }
    oi::OnlineClientOptions options;
    options.public_only = true;
    auto client = oi::open_online_client(store_of(c), owner, url, connection_id, std::move(options),
                                         [](std::string_view target) { return app::network_proxy_for_url(target); });
    if (!client) return std::unexpected(client.error());
    return oi::discover_online_service(*client);
}

}  // namespace tellan::headless_tools
