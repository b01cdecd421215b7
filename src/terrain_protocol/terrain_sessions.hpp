// Terrain sessions: the web view's globe reads the terrain of a Cesium ion asset through the
// tellan-terrain scheme without ever holding the ion token or the connection's credential.
// Sessions live in memory of the desktop process only. The saved 3D-data connections, their
// credentials and the ion endpoint resolution belong to the 3D Tiles module and reach this
// one through `TerrainServices`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::terrain_protocol {

// A saved 3D-data connection as the terrain sessions read it.
struct Tiles3dConnection {
    std::string revision;
    std::optional<std::uint64_t> assetId;
    std::optional<std::string> tilesetUrl;
};

// A connection together with its locally stored credential, as the endpoint resolution takes it.
struct IonConnectionCredential {
    Tiles3dConnection connection;
    std::string credential;
};

// The resolved endpoint of an ion asset: for terrain the address of its layer document,
// the headers to send there (the access token as `Authorization`) and attribution texts.
struct IonEndpoint {
    std::string url;
    std::map<std::string, std::string> headers;
    std::vector<std::string> attributions;
};

// What the endpoint resolution is given.
struct IonEndpointRequest {
    IonConnectionCredential connection;
    std::uint64_t assetId = 0;
    std::optional<std::string> proxy;
};

// The neighbouring services the sessions use.
struct TerrainServices {
    // The signed-in account's user id, or any error when nobody is signed in.
    std::function<Result<std::string>()> signed_in_user_id;
    // Loads the workspace settings of a conversation; only success matters here.
    std::function<Result<void>(const std::string& conversationId)> load_workspace_settings;
    std::function<Result<Tiles3dConnection>(const std::string& owner, const std::string& connectionId)>
        load_tiles3d_connection;
    std::function<Result<IonConnectionCredential>(const std::string& owner, const std::string& connectionId,
                                                  const std::string& revision)>
        data_connection_credentials;
    // The proxy for an address (none: direct), or an error text.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& target)>
        network_proxy_for_url;
    // The error is the resolution's message text.
    std::function<std::expected<IonEndpoint, std::string>(const IonEndpointRequest& request)>
        resolve_ion_asset_endpoint;
    // The ion API origin, e.g. "https://api.cesium.com".
    std::string ion_api_origin;

    // Test seam, never filled from user settings: name lookup, connection moves and an extra CA
    // for the upstream requests (which reach public addresses only).
    http::GuardedFetchOptions network_seam;
};

struct TerrainResource {
    std::string url_template;  // absolute URL; placeholders such as {z} keep their braces
    std::string version;
    bool isLayer = false;
};

struct TerrainRegistry {
    std::map<std::string, TerrainResource> resources;
    std::map<std::string, std::string> layerDocuments;  // resource id -> rewritten document
};

struct TerrainCounters {
    std::uint64_t requests = 0;
    std::uint64_t loaded = 0;
    std::uint16_t lastHttpStatus = 0;
};

using HeaderMap = std::map<std::string, std::string>;

// One open session. Locks inside a session are taken in the order refresh, current endpoint,
// registry, request headers; the counters lock is always taken alone.
struct TerrainSession {
    std::string owner;
    std::string conversationId;
    std::string connectionId;
    std::string connectionRevision;
    std::uint64_t assetId = 0;
    http::Url endpoint;  // fixed at open
    std::vector<std::string> attributions;
    // The settings of the session's upstream client; the network seam rides along.
    http::ClientOptions client;
    http::GuardedFetchOptions network_seam;

    std::mutex refresh_lock;
    mutable std::mutex endpoint_lock;
    http::Url currentEndpoint;
    mutable std::mutex registry_lock;
    TerrainRegistry registry;
    mutable std::mutex headers_lock;
    HeaderMap requestHeaders;
    mutable std::mutex counters_lock;
    TerrainCounters counters;
};

// The sessions of the process, by session id (exact text).
class TerrainSessions {
public:
    std::shared_ptr<TerrainSession> find(const std::string& id) const;
    // Removes every session of another owner, then inserts this one.
    void insert(const std::string& id, std::shared_ptr<TerrainSession> session);
    // Removes the session when `owner` owns it; anything else is left as it is.
    void close(const std::string& id, const std::string& owner);
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<TerrainSession>> sessions_;
};

struct TerrainOpened {
    std::string sessionId;
    std::string resourcePath;
    std::string connectionId;
    std::uint64_t assetId = 0;
};

struct TerrainStatus {
    std::string connectionId;
    std::uint64_t assetId = 0;
    std::uint64_t requests = 0;
    std::uint64_t loaded = 0;
    std::uint16_t lastHttpStatus = 0;
};

Result<TerrainOpened> ion_terrain_open(TerrainSessions& sessions, const TerrainServices& services,
                                       const std::string& conversationId, const std::string& connectionId,
                                       std::optional<std::uint64_t> assetId);
Result<TerrainStatus> ion_terrain_status(const TerrainSessions& sessions, const TerrainServices& services,
                                         const std::string& sessionId);
Result<void> ion_terrain_close(TerrainSessions& sessions, const TerrainServices& services,
                               const std::string& sessionId);

json::Value to_json(const TerrainOpened& opened);
json::Value to_json(const TerrainStatus& status);

// The session still belongs to the signed-in account and its connection is unchanged.
Result<void> terrain_session_check(const TerrainServices& services, const TerrainSession& session);

// The input of a fresh endpoint resolution for the session.
Result<IonEndpointRequest> terrain_refresh_prepare(const TerrainServices& services, const TerrainSession& session);

// The upstream client's settings: 15 s to connect, 30 s in all, no redirects, the proxy.
Result<http::ClientOptions> terrain_http_client(const std::optional<std::string>& proxy);

}  // namespace tellan::terrain_protocol
