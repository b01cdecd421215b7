// Command bodies of the 3D data connections.
#include "data_credentials/tiles3d_commands.hpp"
#include "data_credentials/vector_connections.hpp"

#include <chrono>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/startup.hpp"
#include "data_credentials/terrain_services.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "services/service_state.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/connection_rule.hpp"
#include "tellan/tiles3d/ion.hpp"
#include "tellan/vector/plan.hpp"

namespace tellan::data_credentials {
namespace {

using app::CommandContext;
using app::Managed;

// Binds the saved 3D connection operations to named app commands and runs the live check of one
// connection. The prepare, save, remove and list bodies resolve the signed-in user and pass that
// id on as the owner, so the caller never supplies the account. The check loads a connection to
// pick a proxy for its address, resolves the stored secrets for the revision it just loaded, and
// then contacts the service: an MVT source is judged by its status alone, the others by the root
// tileset they return. The setup step at the end places one shared services object in the managed
// state before it builds the download kind, vector connections and terrain sessions' services from
// it.
constexpr std::size_t kMaxRootTileset = 16'777'216;

// Works on a copy, so the managed object stays as it is; without one, defaults apply. The
// credential pointer is overwritten in both cases and is borrowed from service_state, which must
// outlive the result.
Tiles3dServices services_in(const app::ManagedState& state, const services::ServiceState& service_state) {
    Tiles3dServices services;
    if (const auto* configured = state.try_get<Tiles3dServices>()) services = *configured;
    services.credentials = &service_state.store();
    return services;
}

// The store borrows the credential store by address, so it is built per call and must not be kept
// beyond service_state.
Tiles3dStore store_of(const app::AppState& app, const services::ServiceState& service_state) {
    return {app.ledger_path, &service_state.store()};
}

Result<Tiles3dConnection> prepare_command(CommandContext& ctx, Managed<app::AppState> app,
                                          Managed<services::ServiceState> services, ConnectionDraft draft,
                                          std::optional<std::string> stepId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // The view points into stepId, a by-value parameter that lives until the call returns. Without
    // a step the connection gets a random id, so preparing the same draft twice gives two
    // connections; with one, the second call updates the first.
    return prepare_tiles3d_connection(store_of(*app, *services), *owner, draft,
                                      stepId ? std::optional<std::string_view>(*stepId) : std::nullopt);
}

Result<Tiles3dConnection> save_command(CommandContext& ctx, Managed<app::AppState> app,
                                       Managed<services::ServiceState> services, std::string connectionId,
                                       std::optional<std::string> token,
                                       std::optional<std::map<std::string, std::string>> headers,
                                       std::optional<std::vector<std::string>> removeHeaders,
                                       std::optional<std::map<std::string, std::string>> query) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // SecretsChange is filled by position: token, headers, removeHeaders, query. The headers and
    // query arguments have the same type, so swapping them would still compile and store query
    // secrets as headers. An absent value leaves that part of the stored secrets alone.
    return save_tiles3d_connection(store_of(*app, *services), *owner, connectionId,
                                   {std::move(token), std::move(headers), std::move(removeHeaders), std::move(query)});
}

Result<std::nullptr_t> remove_command(CommandContext& ctx, Managed<app::AppState> app,
                                      Managed<services::ServiceState> services, std::string connectionId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    if (auto removed = remove_tiles3d_connection(store_of(*app, *services), *owner, connectionId); !removed)
        return std::unexpected(removed.error());
    return nullptr;
}

Result<std::vector<Tiles3dConnection>> list_command(CommandContext& ctx, Managed<app::AppState> app,
                                                    Managed<services::ServiceState> services) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    return list_tiles3d_connections(store_of(*app, *services), *owner);
}

Result<json::Value> test_command(CommandContext& ctx, std::string connectionId) {
    // The account check happens inside the called function, which takes the plain state so that it
    // can run without a command context.
    return tiles3d_connection_test(ctx.state, connectionId);
}

// Both kinds of check build their client here, so they share the timeout, proxy, extra CA file and
// host overrides. The headers must arrive as finished "name: value" lines.
http::ClientOptions client_options(const std::optional<std::string>& proxy, const Tiles3dServices& services,
                                   std::vector<std::string> headers) {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.proxy = proxy;
    options.headers = std::move(headers);
    options.extra_ca_file = services.extra_ca_file;
    options.resolve = services.resolve;
    options.connect_to = services.connect_to;
    return options;
}

Result<json::Value> test_mvt(const ResolvedConnection& resolved, const std::optional<std::string>& proxy,
                             const Tiles3dServices& services) {
    const std::string source = resolved.connection.tilesetUrl.value_or("");
    // The vector download's own address rule, as the desktop runs it (no loopback HTTP), reads
    // the template with each placeholder 0; the request goes to what it read, in the reader's
    // form, so the headers reach the host it checked.
    auto url = vector::check_source_url(source, false);
    if (!url) return fail("DATA_CONNECTION_INVALID", url.error().message);
    // Query secrets are appended to whatever query the template already has: "style=a" with the
    // secret key=x y becomes "style=a&key=..." with the value form-encoded, and a template without
    // a query gets no leading "&". Only the parsed url changes; source keeps the text without
    // secrets.
    if (resolved.secrets.query && !resolved.secrets.query->empty()) {
        http::FormPairs pairs(resolved.secrets.query->begin(), resolved.secrets.query->end());
        std::string query = url->query.value_or("");
        url->query = (query.empty() ? "" : query + "&") + http::form_encode(pairs);
    }
    const std::string address = http::url_serialize(*url);
    std::vector<std::string> headers;
    for (const auto& [name, value] : resolved.secrets.headers.value_or(std::map<std::string, std::string>{}))
        headers.push_back(name + ": " + value);
    auto client = http::Client::create(client_options(proxy, services, std::move(headers)));
    if (!client) return fail("DATA_CONNECTION_INVALID", proxy ? "代理无效" : "网络初始化失败");
    http::StreamReceiver receiver;
    long status = 0;
    // Returning false ends the transfer once the status is known, so a large tile is not
    // downloaded just to test access.
    receiver.head = [&](long s, const http::StreamReceiver::Headers&) {
        status = s;
        return false;  // the body is not read
    };
    receiver.body = [](std::string_view) { return false; };
    // The stream's own result is not used, because the callbacks end the transfer on purpose. The
    // outcome is read from status, which keeps its initial 0 when no response head arrived.
    client->stream("GET", address, nullptr, receiver);
    if (status == 0) return fail("DATA_CONNECTION_INVALID", "矢量服务连接失败，请检查网络和凭证");
    if (status < 200 || status > 299) return fail("DATA_CONNECTION_INVALID", "矢量服务返回 HTTP " + std::to_string(status));
    // Reports the saved template rather than the requested address, which may carry query secrets.
    return json::object({{"connected", true}, {"version", "MVT"}, {"sourceUrl", source}});
}

}  // namespace

Result<json::Value> tiles3d_connection_test(const app::ManagedState& state, const std::string& connection_id) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    // Both states are looked up rather than assumed, so a call made before they are registered
    // gets an error instead of a null dereference.
    const auto* app_state = state.try_get<app::AppState>();
    const auto* service_state = state.try_get<services::ServiceState>();
    if (!app_state || !service_state) return fail("DATA_CONNECTION_STORAGE", "三维连接配置暂不可用");
    const Tiles3dServices services = services_in(state, *service_state);
    const Tiles3dStore store = store_of(*app_state, *service_state);
    auto connection = load_tiles3d_connection(store, *owner, connection_id);
    if (!connection) return std::unexpected(connection.error());
    // The connection is loaded first because the proxy depends on its address. The result has two
    // layers: an error means the settings could not be used, while a success holding no value
    // means no proxy is passed to the client.
    auto proxy = app::network_proxy_for_url(tiles3d_connection_url(*connection, services.ion_api_origin));
    if (!proxy) return fail("DATA_CONNECTION_INVALID", "网络设置不可用");
    // The lock is released between the load above and this read. Passing the loaded revision makes
    // a save in between fail with DATA_CONNECTION_CHANGED, so the proxy chosen for the old address
    // is never paired with a newer configuration.
    auto resolved = data_connection_credentials(store, *owner, connection_id, connection->revision);
    if (!resolved) return std::unexpected(resolved.error());
    return test_tiles3d_connection(*resolved, *proxy, services);
}

Result<json::Value> test_tiles3d_connection(const ResolvedConnection& resolved, const std::optional<std::string>& proxy,
                                            const Tiles3dServices& services) {
    const auto& connection = resolved.connection;
    if (connection.kind == "mvt") return test_mvt(resolved, proxy, services);
    std::string address = tiles3d_connection_url(connection, services.ion_api_origin);
    std::map<std::string, std::string> headers = resolved.secrets.headers.value_or(std::map<std::string, std::string>{});
    // An ion asset takes two requests: the token buys an endpoint, whose url then replaces the API
    // address as the target of the tileset request below.
    if (connection.kind == "cesiumIon") {
        tiles3d::IonRequest ion{services.ion_api_origin, resolved.secrets.token.value_or(""), "3DTILES",
                                connection.assetId.value_or(0), proxy, services.extra_ca_file, services.resolve,
                                services.connect_to};
        auto endpoint = tiles3d::request_ion_endpoint(ion);
        if (!endpoint) return fail("DATA_CONNECTION_FAILED", endpoint.error());
        address = endpoint->url;
        // Starts from the endpoint's headers and lays the saved ones over them. Authorization is
        // skipped, so the endpoint's own value survives, while a saved X-Team header is added or
        // replaces one of the same spelling.
        std::map<std::string, std::string> merged = endpoint->headers;
        for (const auto& [name, value] : headers)
            if (!tiles3d::is_authorization_header(name)) merged[name] = value;
        headers = std::move(merged);
    }
    // Connection headers travel over HTTPS, or plain HTTP to a host reached directly on this machine.
    if (!tiles3d::check_connection_headers(address, headers))
        return fail("DATA_CONNECTION_INVALID", "请输入 HTTPS 地址；Key、Token 和认证信息请填入凭证字段");
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
    auto client = http::Client::create(client_options(proxy, services, std::move(lines)));
    if (!client) return fail("DATA_CONNECTION_INVALID", proxy ? "代理设置无效" : "无法初始化连接检查");
    std::string body;
    bool too_large = false;
    http::StreamReceiver receiver;
    // Refusing the body of a non-2xx answer saves the download; the status is still read from the
    // stream's result below.
    receiver.head = [](long status, const http::StreamReceiver::Headers&) { return status >= 200 && status <= 299; };
    receiver.body = [&](std::string_view bytes) {
        // Tested before appending, so body never grows past 16,777,216 bytes. With 16,777,000
        // held, a chunk of 216 is accepted and one of 217 stops the transfer.
        if (body.size() + bytes.size() > kMaxRootTileset) {
            too_large = true;
            return false;
        }
        body += bytes;
        return true;
    };
    auto end = client->stream("GET", address, nullptr, receiver);
    if (end.status == 0) return fail("DATA_CONNECTION_FAILED", "无法连接三维服务，请检查地址、凭证与网络");
    if (end.status < 200 || end.status > 299)
        return fail("DATA_CONNECTION_FAILED", "三维服务返回 HTTP " + std::to_string(end.status));
    constexpr std::string_view kTooLarge = "根 tileset 解压后超过允许的大小，请通过下载任务检查";
    // Tested before end.error, so a transfer cut off by the limit is reported as too large and not
    // as a failed read.
    if (too_large) return fail("DATA_CONNECTION_INVALID", std::string(kTooLarge));
    if (end.error) return fail("DATA_CONNECTION_INVALID", "三维服务响应读取失败");
    // A host may send the document gzip-compressed whether asked or not: it is read inflated,
    // under the same limit. One that does not inflate is not JSON, as it came.
    if (gzip::starts_stream(body)) {
        // The extra byte lets an output of 16,777,217 bytes be recognised as too large, while one
        // of exactly 16,777,216 is accepted.
        auto inflated = gzip::inflate(body, kMaxRootTileset + 1);
        if (inflated && inflated->size() > kMaxRootTileset) return fail("DATA_CONNECTION_INVALID", std::string(kTooLarge));
        if (inflated) body = std::move(*inflated);
    }
    auto document = json::parse(body, 300);
    if (!document) return fail("DATA_CONNECTION_INVALID", "服务未返回有效的 tileset JSON");
    // Each lookup is guarded by a type check, so a valid JSON text of another shape, such as an
    // array, ends in the "not a root" error. The pointers refer into document, which must stay
    // alive until version is read below.
    const auto* asset = document->is_object() ? document->find("asset") : nullptr;
    const auto* version = asset && asset->is_object() ? asset->find("version") : nullptr;
    const auto* root = document->is_object() ? document->find("root") : nullptr;
    if (!version || !version->is_string() || !root || !root->is_object())
        return fail("DATA_CONNECTION_INVALID", "该地址不是 3D Tiles 根节点");
    return json::object({{"connected", true}, {"version", version->as_string()}});
}

// Each name list follows the order of the command body's parameters after ctx, so a parameter
// added to a body needs its name at the same place here. The connection test waits on the network
// and is registered as an async command.
void add_tiles3d_commands(app::CommandTable& table) {
    table.add("tiles3d_connection_prepare", app::sync_command(&prepare_command, {"state", "services", "draft", "stepId"}));
    table.add("tiles3d_connection_save",
              app::sync_command(&save_command,
                                {"state", "services", "connectionId", "token", "headers", "removeHeaders", "query"}));
    table.add("tiles3d_connection_remove", app::sync_command(&remove_command, {"state", "services", "connectionId"}));
    table.add("tiles3d_connections_list", app::inline_command(&list_command, {"state", "services"}));
    table.add("tiles3d_connection_test", app::async_command(&test_command, {"connectionId"}));
}

void add_data_credentials_setup(app::SetupSteps& steps) {
    steps.commands.push_back(&add_tiles3d_commands);
    steps.commands.push_back(&add_terrain_commands);
    steps.managed_state.push_back({"3D data connections", [](app::ManagedState& state, const app::AppState&)
                                                             -> std::expected<void, std::string> {
        // This step depends on the service state already being registered; otherwise it stops with
        // an error before anything is added.
        auto* service_state = state.try_get<services::ServiceState>();
        if (!service_state) return std::unexpected("the service state is not ready");
        auto& services = state.emplace<Tiles3dServices>();
        // Must be set before the calls below, since vector_connections is handed this pointer and
        // the kind engine and terrain services are built from the same object.
        services.credentials = &service_state->store();
        data_jobs::data_downloads(state).kinds.add("tiles3d", tiles3d_kind_engine(services));
        state.emplace<data_jobs::VectorConnections>(vector_connections(services.credentials, services.ion_api_origin));
        // The web view's terrain sessions reach the saved connections through these services.
        state.manage(std::make_shared<terrain_protocol::TerrainSessions>());
        state.manage(std::make_shared<terrain_protocol::TerrainServices>(make_terrain_services(state, services)));
        return {};
    }});
}

}  // namespace tellan::data_credentials
