#include "data_inputs/data_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/network_settings.hpp"
#include "app/workspace_settings.hpp"
#include "data_inputs/boundary_import.hpp"
#include "online_inputs/discovery.hpp"
#include "online_inputs/layer_read.hpp"
#include "services/service_state.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_inputs {

namespace {

using app::CommandContext;
namespace fsys = std::filesystem;

online_inputs::ProxyFor proxy_lookup() {
    return [](std::string_view target) { return app::network_proxy_for_url(target); };
}

Result<json::Value> read_command(CommandContext& ctx, std::string conversationId, records::InputRequest request) {
    auto env = data_read_env_of(ctx.state, conversationId);
    if (!env) return std::unexpected(env.error());
    return read_data_input(*env, request);
}

Result<records::BoundaryImport> inspect_command(CommandContext&, std::string name, std::string text) {
    return boundary_import_from_geojson(name, text);
}

Result<json::Value> layer_inspect_command(CommandContext& ctx, std::string connectionId, std::string layer,
                                          std::optional<std::uint32_t> limit,
                                          std::optional<records::Selection> selection) {
    auto env = database_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return data_layer_inspect(*env, connectionId, layer, limit.value_or(5), selection.value_or(records::Selection{}));
}

Result<json::Value> list_command(CommandContext& ctx, app::Managed<services::ServiceState>) {
    auto env = database_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return data_connections_list(*env);
}

Result<std::nullptr_t> remove_command(CommandContext& ctx, app::Managed<services::ServiceState>,
                                      std::string connectionId) {
    auto env = database_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    if (auto removed = data_connection_remove(*env, connectionId); !removed) return std::unexpected(removed.error());
    return nullptr;
}

Result<json::Value> save_command(CommandContext& ctx, records::DatabaseDraft draft) {
    auto env = database_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return data_connection_save(*env, std::move(draft));
}

Result<json::Value> connect_command(CommandContext& ctx, std::string conversationId, json::Value request) {
    if (!request.is_object()) return fail("INPUT_INVALID", "连接参数需要 JSON 对象");
    auto env = database_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return data_connection_connect(*env, conversationId, request);
}

}  // namespace

Result<DatabaseEnv> database_env_of(const app::ManagedState& state) {
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    const auto& app_state = state.get<app::AppState>();
    auto folder = data_inputs_folder(app_state.data_dir, *user);
    if (!folder) return std::unexpected(folder.error());
    DatabaseEnv env;
    env.folder = std::move(*folder);
    env.credentials = &state.get<services::ServiceState>().store();
    const auto* configured = state.try_get<DataInputRuntime>();
    if (configured && configured->postgis)
        env.runtime = *configured->postgis;
    else if (auto shipped = postgis_mcp::shipped_postgis_runtime())
        env.runtime = *shipped;
    env.unlock = sql_connections::unlock_runtime_of(state);
    env.workspace_dir = [&app_state, &state](std::string_view id) -> Result<fsys::path> {
        auto settings = app::load_workspace_settings(app_state, state, id);
        if (!settings) return std::unexpected(settings.error());
        return fsys::path(settings->directory);
    };
    return env;
}

OnlineFetch online_layer_fetch(platform::CredentialStore* credentials, fsys::path data_dir, std::string owner,
                               bool public_only) {
    online_inputs::ConnectionStore store{std::move(data_dir), credentials};
    return [store, owner = std::move(owner), public_only](const records::InputRequest& r) -> Result<FetchedLayer> {
        online_inputs::OnlineClientOptions options;
        options.public_only = public_only;
        auto client = online_inputs::open_online_client(store, owner, r.url, r.onlineConnectionId, std::move(options),
                                                        proxy_lookup());
        if (!client) return std::unexpected(client.error());
        online_inputs::OnlineLayerPaging paging;
        paging.bounds = r.bounds;
        if (r.maxFeatures) paging.maxFeatures = *r.maxFeatures;
        if (r.pageSize) paging.pageSize = *r.pageSize;
        auto layer = online_inputs::read_online_layer(*client, client->address(), r.layer, paging);
        if (!layer) return std::unexpected(layer.error());
        return FetchedLayer{std::move(layer->fileName), std::move(layer->data), std::move(layer->info)};
    };
}

Result<DataReadEnv> data_read_env_of(const app::ManagedState& state, std::string_view conversation_id,
                                     bool public_only) {
    const auto& app_state = state.get<app::AppState>();
    auto settings = app::load_workspace_settings(app_state, state, conversation_id);
    if (!settings) return std::unexpected(settings.error());
    auto database = database_env_of(state);
    if (!database) return std::unexpected(database.error());
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    DataReadEnv env;
    env.staging.folder = database->folder;
    env.staging.workspace = settings->directory;
    env.staging.fetch = online_layer_fetch(database->credentials, app_state.data_dir, *user, public_only);
    if (const auto* gis = state.try_get<runtime_components::GisRuntime>()) env.normaliser.python = *gis;
    env.normaliser.proxy_for = proxy_lookup();
    env.database = std::move(*database);
    return env;
}

void add_data_input_commands(app::CommandTable& table) {
    table.add("data_input_read", app::async_command(&read_command, {"conversationId", "request"}));
    table.add("boundary_inspect", app::sync_command(&inspect_command, {"name", "text"}));
    table.add("data_layer_inspect",
              app::async_command(&layer_inspect_command, {"connectionId", "layer", "limit", "selection"}));
    table.add("data_connections_list", app::sync_command(&list_command, {"services"}));
    table.add("data_connection_remove", app::sync_command(&remove_command, {"services", "connectionId"}));
    table.add("data_connection_save", app::async_command(&save_command, {"draft"}));
    table.add("data_connection_connect", app::async_command(&connect_command, {"conversationId", "request"}));
}

void add_data_inputs_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_data_input_commands); }

}  // namespace tellan::data_inputs
