// Terrain sessions: open, status, close, the ownership check and the refresh preparation.
#include "terrain_protocol/terrain_sessions.hpp"

#include <chrono>

#include "tellan/base/digest.hpp"
#include "terrain_protocol/terrain_fetch.hpp"

namespace tellan::terrain_protocol {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 15s;
constexpr auto kRequestTimeout = 30s;

const CommandError kAuthRequired("AUTH_REQUIRED", "请先登录 Tellan");
const CommandError kSessionClosed("TERRAIN_SESSION_CHANGED", "地形会话已关闭");

// An unset service function counts as nobody signed in, and the service's own error is replaced,
// so callers get AUTH_REQUIRED for each kind of failure.
Result<std::string> signed_in(const TerrainServices& services) {
    auto user = services.signed_in_user_id ? services.signed_in_user_id() : Result<std::string>(std::unexpected(kAuthRequired));
    if (!user) return std::unexpected(kAuthRequired);
    return user;
}

// The address whose proxy the upstream requests use: the tileset address when the
// connection has one, else the ion endpoint address of its saved asset.
std::string proxy_target(const TerrainServices& services, const Tiles3dConnection& connection) {
    if (connection.tilesetUrl) return *connection.tilesetUrl;
    std::string origin = services.ion_api_origin;
    while (origin.ends_with('/')) origin.pop_back();
    return origin + "/v1/assets/" + std::to_string(connection.assetId.value_or(0)) + "/endpoint";
}

// The outer result says whether the lookup worked; an empty optional inside it is a success and
// means a direct connection. The service's error text is dropped for a fixed message.
Result<std::optional<std::string>> proxy_for(const TerrainServices& services, const Tiles3dConnection& connection) {
    auto proxy = services.network_proxy_for_url(proxy_target(services, connection));
    if (!proxy) return fail("TERRAIN_NETWORK", "网络设置不可用");
    return std::move(*proxy);
}

}  // namespace

std::shared_ptr<TerrainSession> TerrainSessions::find(const std::string& id) const {
    std::lock_guard lock(lock_);
    auto it = sessions_.find(id);
    // The caller gets shared ownership, so a request under way can go on using its session after
    // `close` or `insert` has taken it out of the map.
    return it == sessions_.end() ? nullptr : it->second;
}

void TerrainSessions::insert(const std::string& id, std::shared_ptr<TerrainSession> session) {
    std::lock_guard lock(lock_);
    // Removal and insertion happen under one lock, so no reader finds sessions of two owners side
    // by side. Other sessions of the same owner stay open.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second->owner != session->owner; });
    sessions_[id] = std::move(session);
}

void TerrainSessions::close(const std::string& id, const std::string& owner) {
    std::lock_guard lock(lock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second->owner == owner) sessions_.erase(it);
}

std::size_t TerrainSessions::size() const {
    std::lock_guard lock(lock_);
    return sessions_.size();
}

Result<http::ClientOptions> terrain_http_client(const std::optional<std::string>& proxy) {
    http::ClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.timeout = kRequestTimeout;
    options.follow_redirects = false;
    options.proxy = proxy;
    // The client made here is thrown away: creating it tests the settings, so a bad proxy is
    // reported when the session opens and not at its first request. The caller keeps the options.
    if (!http::Client::create(options)) {
        if (proxy) return fail("TERRAIN_NETWORK", "地形代理设置不可用");
        return fail("TERRAIN_NETWORK", "无法建立地形连接");
    }
    return options;
}

// Reads the account, connection and workspace settings anew on each call, so a sign-out or an edit
// takes effect at the next check. It does not tell whether the session is still in the
// `TerrainSessions` map.
Result<void> terrain_session_check(const TerrainServices& services, const TerrainSession& session) {
    auto user = signed_in(services);
    if (!user) return std::unexpected(user.error());
    if (*user != session.owner) return fail("TERRAIN_SESSION_CHANGED", "地形连接属于另一个账号");
    auto connection = services.load_tiles3d_connection(*user, session.connectionId);
    if (!connection) return std::unexpected(connection.error());
    // Revisions are compared for equality, not order. The session's revision is set once at open,
    // so after an edit the terrain has to be opened again.
    if (connection->revision != session.connectionRevision)
        return fail("TERRAIN_CONNECTION_CHANGED", "地形连接已更新，请重新加载");
    if (auto settings = services.load_workspace_settings(session.conversationId); !settings)
        return std::unexpected(settings.error());
    return {};
}

Result<IonEndpointRequest> terrain_refresh_prepare(const TerrainServices& services, const TerrainSession& session) {
    if (auto checked = terrain_session_check(services, session); !checked) return std::unexpected(checked.error());
    // The check returns no connection, so it is loaded again here to work out the proxy.
    auto connection = services.load_tiles3d_connection(session.owner, session.connectionId);
    if (!connection) return std::unexpected(connection.error());
    auto proxy = proxy_for(services, *connection);
    if (!proxy) return std::unexpected(proxy.error());
    // Asks for the credential at the revision the session was opened with, not the one just
    // loaded.
    auto credential = services.data_connection_credentials(session.owner, session.connectionId, session.connectionRevision);
    if (!credential) return std::unexpected(credential.error());
    return IonEndpointRequest{std::move(*credential), session.assetId, std::move(*proxy)};
}

// Nothing enters `sessions` until the endpoint is resolved, the root document read and the session
// checked, so a failed open leaves the map as it was. The session is not shared before that, which
// is why its fields are filled without locks.
Result<TerrainOpened> ion_terrain_open(TerrainSessions& sessions, const TerrainServices& services,
                                       const std::string& conversationId, const std::string& connectionId,
                                       std::optional<std::uint64_t> assetId) {
    auto user = signed_in(services);
    if (!user) return std::unexpected(user.error());
    if (auto settings = services.load_workspace_settings(conversationId); !settings)
        return std::unexpected(settings.error());
    auto connection = services.load_tiles3d_connection(*user, connectionId);
    if (!connection) return std::unexpected(connection.error());
    auto credential = services.data_connection_credentials(*user, connectionId, connection->revision);
    if (!credential) return std::unexpected(credential.error());
    auto proxy = proxy_for(services, *connection);
    if (!proxy) return std::unexpected(proxy.error());

    // An asset named by the caller wins over the connection's saved one; with neither, 0 goes to
    // the resolution.
    const std::uint64_t asset = assetId ? *assetId : connection->assetId.value_or(0);
    // The credential is moved into the request, but the proxy is copied because the upstream
    // client below needs it too.
    auto endpoint = services.resolve_ion_asset_endpoint(IonEndpointRequest{std::move(*credential), asset, *proxy});
    if (!endpoint) return fail("TERRAIN_CONNECTION", endpoint.error());
    auto endpoint_url = http::parse_url(endpoint->url);
    if (!endpoint_url) return fail("TERRAIN_CONNECTION", "地形地址无效");
    auto client = terrain_http_client(*proxy);
    if (!client) return std::unexpected(client.error());

    auto session = std::make_shared<TerrainSession>();
    session->owner = *user;
    session->conversationId = conversationId;
    session->connectionId = connectionId;
    session->connectionRevision = connection->revision;
    session->assetId = asset;
    session->endpoint = *endpoint_url;
    // Both start equal. A refresh replaces `currentEndpoint`, while `endpoint` stays as the
    // address to compare with.
    session->currentEndpoint = *endpoint_url;
    session->attributions = endpoint->attributions;
    session->requestHeaders = HeaderMap(endpoint->headers.begin(), endpoint->headers.end());
    session->client = std::move(*client);
    session->network_seam = services.network_seam;
    // Has to be registered before the fetch below, which asks for the resource by the id "root".
    session->registry.resources["root"] = TerrainResource{endpoint->url, "", true};
    const std::string id = random_uuid_v4();

    // The root document is read once here: it goes upstream, is rewritten and cached.
    auto root = terrain_resource_fetch(std::nullopt, *session, id, "root", "layer.json");
    if (!root) return fail("TERRAIN_CONNECTION", "无法读取 Ion 地形元数据");
    // This fetch does not pass through the scheme's refresh, so a 401 here fails the open.
    if (root->status != 200) return fail("TERRAIN_CONNECTION", "Ion 地形服务返回 HTTP " + std::to_string(root->status));
    // Resolving and fetching take time, so the account and connection are checked once more before
    // the session becomes visible.
    if (auto checked = terrain_session_check(services, *session); !checked) return std::unexpected(checked.error());

    // Built before the session pointer is moved away on the next line. `resourcePath` ends in a
    // slash, so appending "layer.json" gives the session, resource and path pieces that the scheme
    // splits.
    TerrainOpened opened{id, id + "/root/", session->connectionId, session->assetId};
    sessions.insert(id, std::move(session));
    return opened;
}

Result<TerrainStatus> ion_terrain_status(const TerrainSessions& sessions, const TerrainServices& services,
                                         const std::string& sessionId) {
    auto session = sessions.find(sessionId);
    if (!session) return std::unexpected(kSessionClosed);
    if (auto checked = terrain_session_check(services, *session); !checked) return std::unexpected(checked.error());
    // Taken after the check has finished, since the counters lock may not be held together with
    // another session lock.
    std::lock_guard lock(session->counters_lock);
    return TerrainStatus{session->connectionId, session->assetId, session->counters.requests, session->counters.loaded,
                         session->counters.lastHttpStatus};
}

// Needs a signed-in user but no session check, so a session whose connection has changed can still
// be closed. An unknown id, or one of another owner, also returns success and removes nothing.
Result<void> ion_terrain_close(TerrainSessions& sessions, const TerrainServices& services, const std::string& sessionId) {
    auto user = signed_in(services);
    if (!user) return std::unexpected(user.error());
    sessions.close(sessionId, *user);
    return {};
}

json::Value to_json(const TerrainOpened& opened) {
    return json::object({{"sessionId", opened.sessionId},
                         {"resourcePath", opened.resourcePath},
                         {"connectionId", opened.connectionId},
                         {"assetId", opened.assetId}});
}

json::Value to_json(const TerrainStatus& status) {
    // The 16-bit status is widened to `unsigned` for the JSON value; it is 0 as long as no status
    // has been recorded.
    return json::object({{"connectionId", status.connectionId},
                         {"assetId", status.assetId},
                         {"requests", status.requests},
                         {"loaded", status.loaded},
                         {"lastHttpStatus", unsigned{status.lastHttpStatus}}});
}

}  // namespace tellan::terrain_protocol
