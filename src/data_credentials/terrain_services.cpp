// The terrain sessions' services and the ion terrain commands.
#include "data_credentials/terrain_services.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/workspace_settings.hpp"
#include "services/service_state.hpp"
#include "tellan/tiles3d/ion.hpp"

namespace tellan::data_credentials {
namespace {

using app::CommandContext;

Tiles3dStore store_in(const app::ManagedState& state, const Tiles3dServices& services) {
    const auto* app_state = state.try_get<app::AppState>();
    return {app_state ? app_state->ledger_path : std::filesystem::path(), services.credentials};
}

Result<json::Value> open_command(CommandContext& ctx, std::string conversationId, std::string connectionId,
                                 std::optional<std::uint64_t> assetId) {
    auto sessions = ctx.state.shared<terrain_protocol::TerrainSessions>();
    auto services = ctx.state.shared<terrain_protocol::TerrainServices>();
    if (!sessions || !services) return fail("TERRAIN_UNAVAILABLE", "地形服务不可用");
    auto opened = terrain_protocol::ion_terrain_open(*sessions, *services, conversationId, connectionId, assetId);
    if (!opened) return std::unexpected(opened.error());
    return terrain_protocol::to_json(*opened);
}

Result<json::Value> status_command(CommandContext& ctx, std::string sessionId) {
    auto sessions = ctx.state.shared<terrain_protocol::TerrainSessions>();
    auto services = ctx.state.shared<terrain_protocol::TerrainServices>();
    if (!sessions || !services) return fail("TERRAIN_UNAVAILABLE", "地形服务不可用");
    auto status = terrain_protocol::ion_terrain_status(*sessions, *services, sessionId);
    if (!status) return std::unexpected(status.error());
    return terrain_protocol::to_json(*status);
}

Result<std::nullptr_t> close_command(CommandContext& ctx, std::string sessionId) {
    auto sessions = ctx.state.shared<terrain_protocol::TerrainSessions>();
    auto services = ctx.state.shared<terrain_protocol::TerrainServices>();
    if (!sessions || !services) return fail("TERRAIN_UNAVAILABLE", "地形服务不可用");
    if (auto closed = terrain_protocol::ion_terrain_close(*sessions, *services, sessionId); !closed)
        return std::unexpected(closed.error());
    return nullptr;
}

}  // namespace

std::expected<terrain_protocol::IonEndpoint, std::string> resolve_ion_terrain_endpoint(
    const terrain_protocol::IonEndpointRequest& request, const Tiles3dServices& services) {
    auto secrets = json::from_text<Tiles3dSecrets>(request.connection.credential);
    if (!secrets) return std::unexpected("Invalid Cesium Ion connection credential");
    tiles3d::IonRequest ion{services.ion_api_origin, secrets->token.value_or(""), "TERRAIN", request.assetId,
                            request.proxy, services.extra_ca_file, services.resolve, services.connect_to};
    auto endpoint = tiles3d::request_ion_endpoint(ion);
    if (!endpoint) return std::unexpected(endpoint.error());
    terrain_protocol::IonEndpoint out{endpoint->url, endpoint->headers, endpoint->attributions};
    for (const auto& [name, value] : secrets->headers.value_or(std::map<std::string, std::string>{}))
        if (!tiles3d::is_authorization_header(name)) out.headers[name] = value;
    return out;
}

terrain_protocol::TerrainServices make_terrain_services(app::ManagedState& state, const Tiles3dServices& services) {
    terrain_protocol::TerrainServices t;
    t.signed_in_user_id = [&state] { return app::signed_in_user_id(state); };
    t.load_workspace_settings = [&state](const std::string& conversationId) -> Result<void> {
        const auto* app_state = state.try_get<app::AppState>();
        if (!app_state) return fail("WORKSPACE_UNAVAILABLE", "工作区不可用");
        auto loaded = app::load_workspace_settings(*app_state, state, conversationId);
        if (!loaded) return std::unexpected(loaded.error());
        return {};
    };
    t.load_tiles3d_connection = [&state, services](const std::string& owner,
                                                   const std::string& id) -> Result<terrain_protocol::Tiles3dConnection> {
        auto c = load_tiles3d_connection(store_in(state, services), owner, id);
        if (!c) return std::unexpected(c.error());
        return terrain_protocol::Tiles3dConnection{c->revision, c->assetId, c->tilesetUrl};
    };
    t.data_connection_credentials = [&state, services](const std::string& owner, const std::string& id,
                                                       const std::string& revision)
        -> Result<terrain_protocol::IonConnectionCredential> {
        auto resolved = data_connection_credentials(store_in(state, services), owner, id, revision);
        if (!resolved) return std::unexpected(resolved.error());
        if (resolved->connection.kind != "cesiumIon")
            return fail("DATA_CONNECTION_INVALID", "请使用已保存的 Cesium Ion 连接加载 Ion 地形");
        const auto& c = resolved->connection;
        return terrain_protocol::IonConnectionCredential{{c.revision, c.assetId, c.tilesetUrl},
                                                         write_tiles3d_secrets_text(resolved->secrets)};
    };
    t.network_proxy_for_url = [](const std::string& target) { return app::network_proxy_for_url(target); };
    t.resolve_ion_asset_endpoint = [services](const terrain_protocol::IonEndpointRequest& request) {
        return resolve_ion_terrain_endpoint(request, services);
    };
    t.ion_api_origin = services.ion_api_origin;
    t.network_seam.extra_ca_file = services.extra_ca_file;
    t.network_seam.connect_to = services.connect_to;
    t.network_seam.lookup = services.lookup;
    return t;
}

void add_terrain_commands(app::CommandTable& table) {
    table.add("ion_terrain_open", app::async_command(&open_command, {"conversationId", "connectionId", "assetId"}));
    table.add("ion_terrain_status", app::sync_command(&status_command, {"sessionId"}));
    table.add("ion_terrain_close", app::sync_command(&close_command, {"sessionId"}));
}

}  // namespace tellan::data_credentials
