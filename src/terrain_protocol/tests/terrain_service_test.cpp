// Terrain sessions and the tellan-terrain scheme against a loopback HTTPS terrain service
// speaking the ion wire format: the asset endpoint that hands out access tokens, layer
// documents and quantized-mesh tiles, and tokens that expire.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "helpers/tls_service.hpp"
#include "raster_protocol/tests/scheme_test_support.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "terrain_protocol/terrain_scheme.hpp"

namespace tellan::terrain_protocol {
namespace {

using scheme_testing::body_of;
using scheme_testing::header_of;

// Differs in form from the "tok-<n>" access tokens, so a recorded Authorization value shows which
// of the two credentials a request carried.
constexpr const char* kConnectionSecret = "connection-secret-0001";

// The terrain service: asset 1 is terrain, asset 2 a terrain whose layer document points
// inside the local network, asset 3 imagery. Tokens are "tok-<n>", one new per endpoint call.
class TerrainService {
public:
    // One entry per request that reaches a route, written before the authorisation check, so
    // requests answered 401 count as well.
    struct Seen {
        std::string host, path, query, authorization, accept;
    };

    TerrainService() : tls_("ion.example", {"inside.example"}) {
        auto& web = tls_.server();
        web.Get(R"(/v1/assets/(\d+)/endpoint)", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            record(req);
            if (req.get_header_value("Authorization") != std::string("Bearer ") + kConnectionSecret) {
                res.status = 401;
                return;
            }
            const std::string asset = req.matches[1];
            // Incremented only after the secret has matched, so refused calls do not count; the
            // first accepted call yields 1 and hands out "tok-1".
            const int n = ++endpoint_calls_;
            {
                // Storing the new token also retires the one before it, because authorised()
                // compares against this single value.
                std::lock_guard lock(mutex_);
                valid_ = "tok-" + std::to_string(n);
            }
            const std::string type = asset == "3" ? "IMAGERY" : "TERRAIN";
            res.set_content(R"({"type":")" + type + R"(","url":"https://ion.example/)" + asset + R"(/","accessToken":"tok-)" +
                                std::to_string(n) + R"(","attributions":[{"html":"© Ion","collapsible":false}]})",
                            "application/json");
        });
        web.Get(R"(/(\d+)/layer.json)", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            record(req);
            if (!authorised(req, res)) return;
            const std::string asset = req.matches[1];
            // A relative template, to be resolved against the document's own address; {version} is
            // filled from the "version" field, so a tile request arrives with v=1.2.0.
            std::string tiles = R"(["{z}/{x}/{y}.terrain?v={version}"])";
            std::string parent;
            if (asset == "2") {
                // One template names a host that the lookup maps to a private address, the other
                // spells out the loopback address with this server's real port. A tile fetch that
                // got through on either would land here and be recorded.
                tiles = R"(["https://inside.example/2/{z}/{x}/{y}.terrain","https://127.0.0.1:)" + std::to_string(tls_.port()) +
                        R"(/2/{z}/{x}/{y}.terrain"])";
                parent = R"(,"parentUrl":"https://inside.example/parent/")";
            }
            // Only level 0 is listed, with x from 0 to 1 in row 0. The tests still expect deeper
            // tiles such as 5/3/1 to be served.
            res.set_content(R"({"format":"quantized-mesh-1.0","version":"1.2.0","tiles":)" + tiles + parent +
                                R"(,"available":[[{"startX":0,"startY":0,"endX":1,"endY":0}]]})",
                            "application/json");
        });
        // The captures are asset, level, x and y in that order. The x value selects the behaviour:
        // 6 signs the user out, 7 answers 404, 8 redirects, 9 sends a huge body, and other values
        // return a small mesh naming the tile.
        web.Get(R"(/(\d+)/(\d+)/(\d+)/(\d+)\.terrain)", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            record(req);
            if (!authorised(req, res)) return;
            // Takes the mutex itself, which works because authorised() has already released it.
            // The handler then carries on and sends a normal 200 with the mesh, so only a check
            // made after the fetch can refuse it.
            if (req.matches[3] == "6") sign_in("");  // signed out while the tile is on its way
            if (req.matches[3] == "7") {
                res.status = 404;
                res.set_content("missing", "text/plain");
                return;
            }
            if (req.matches[3] == "8") {
                res.status = 302;
                res.set_header("Location", "https://ion.example/elsewhere");
                return;
            }
            if (req.matches[3] == "9") {
                // Tile y = 1 adds a single byte to kBig, so 9/0 and 9/1 sit on either side of the
                // size limit.
                res.set_content(std::string(kBig + (req.matches[4] == "1" ? 1 : 0), 'm'), "application/octet-stream");
                return;
            }
            res.set_content("mesh " + std::string(req.matches[2]) + "/" + std::string(req.matches[3]) + "/" +
                                std::string(req.matches[4]),
                            "application/vnd.quantized-mesh");
        });
        tls_.start();
    }

    // The token handed out last stops working; the next endpoint call gives a working one.
    void expire() {
        // No endpoint call hands out a token named "none", so requests get 401 until the next call
        // stores a new "tok-<n>".
        std::lock_guard lock(mutex_);
        valid_ = "none";
    }
    // Every token is refused while this holds, fresh ones included.
    void refuse_tokens(bool yes) { refuse_ = yes; }
    int endpoint_calls() const { return endpoint_calls_; }
    std::vector<Seen> seen() const {
        // Returns a copy taken under the lock, so a test can index the list while server threads
        // may still be appending.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t seen_count() const { return seen().size(); }

    // The callables capture this object by pointer, so it has to outlive the returned services and
    // whatever still uses them. They read the state at call time, which lets a test sign in, edit
    // a connection or break the resolver after the services were made.
    TerrainServices services() {
        TerrainServices s;
        s.signed_in_user_id = [this]() -> Result<std::string> {
            std::lock_guard lock(mutex_);
            if (user_.empty()) return fail("ACCOUNT_SIGNED_OUT", "nobody");
            return user_;
        };
        s.load_workspace_settings = [](const std::string& conversation) -> Result<void> {
            if (conversation == "conversation-gone") return fail("WORKSPACE_INVALID", "no workspace");
            return {};
        };
        // The key is owner/id, so "alice/ion-main" and "bob/ion-main" are separate entries and a
        // user can't load another user's connection by its id.
        s.load_tiles3d_connection = [this](const std::string& owner, const std::string& id) -> Result<Tiles3dConnection> {
            std::lock_guard lock(mutex_);
            auto it = connections_.find(owner + "/" + id);
            if (it == connections_.end()) return fail("DATA_CONNECTION_NOT_FOUND", "3D 数据连接不存在");
            return it->second;
        };
        // Copies the loader into the closure because s is a local that is returned. The loader
        // locks the mutex, so this function must not hold it when calling. A missing connection is
        // reported before a changed revision, and "imagery-only" comes back with an empty
        // credential, which the resolver turns down before any network call.
        s.data_connection_credentials = [this, load = s.load_tiles3d_connection](
                                            const std::string& owner, const std::string& id,
                                            const std::string& revision) -> Result<IonConnectionCredential> {
            auto connection = load(owner, id);
            if (!connection) return std::unexpected(connection.error());
            if (connection->revision != revision) return fail("DATA_CONNECTION_CHANGED", "changed");
            return IonConnectionCredential{*connection, id == "imagery-only" ? "" : kConnectionSecret};
        };
        // Answers that no proxy is needed and keeps the address, so a test can see what was asked
        // about.
        s.network_proxy_for_url = [this](const std::string& target) -> std::expected<std::optional<std::string>, std::string> {
            std::lock_guard lock(mutex_);
            proxy_targets_.push_back(target);
            return std::nullopt;
        };
        s.ion_api_origin = "https://ion.example";
        // Gives the code under test a private address for inside.example and a public one for
        // other names, independent of the machine's own DNS.
        s.network_seam.lookup = [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
            if (host == "inside.example") return std::vector<std::string>{"10.0.0.8"};
            return std::vector<std::string>{tellan::testing::TlsService::kPublicAddress};
        };
        // Both names are routed to the test server whatever the lookup said. The address check can
        // thus be tested with public and private results while the connections stay on this
        // machine.
        s.network_seam.connect_to = {tls_.connect_to(), tls_.connect_to("inside.example")};
        s.network_seam.extra_ca_file = tls_.ca_file();
        // Stands in for the 3D Tiles module's resolution: the ion endpoint call in its wire form.
        s.resolve_ion_asset_endpoint = [this, seam = s.network_seam](const IonEndpointRequest& request)
            -> std::expected<IonEndpoint, std::string> {
            // Fails before any request is sent, so an unresolvable endpoint leaves endpoint_calls_
            // as it was.
            if (!resolvable_) return std::unexpected(std::string("Ion 服务暂时不可用"));
            if (request.connection.credential.empty())
                return std::unexpected(std::string("请使用已保存的 Cesium Ion 连接加载 Ion 地形"));
            http::ClientOptions options;
            options.connect_to = seam.connect_to;
            // The entry has the form host:port:address and pins ion.example to loopback for this
            // client, which does its own resolving and does not use the lookup above.
            options.resolve = {"ion.example:443:127.0.0.1"};
            options.extra_ca_file = seam.extra_ca_file;
            options.headers = {"Authorization: Bearer " + request.connection.credential};
            auto client = http::Client::create(options).value();
            auto answer = client.get("https://ion.example/v1/assets/" + std::to_string(request.assetId) + "/endpoint");
            if (!answer || answer->status != 200) return std::unexpected(std::string("Ion endpoint failed"));
            auto body = json::parse(answer->body).value();
            // Asset 3 is turned down only here, after the endpoint has answered, so such an
            // attempt still uses up a token number.
            if (body["type"].as_string() != "TERRAIN")
                return std::unexpected(std::string("This Cesium Ion asset is not a terrain dataset"));
            // The access token travels as a request header and not in the url; the attributions
            // start empty and are filled from the html fields below.
            IonEndpoint endpoint{body["url"].as_string() + "layer.json",
                                 {{"Authorization", "Bearer " + body["accessToken"].as_string()}},
                                 {}};
            for (const auto& a : body["attributions"].as_array()) endpoint.attributions.push_back(a["html"].as_string());
            return endpoint;
        };
        return s;
    }

    // An empty name signs the user out. Called by the tests and also by the tile route on a server
    // thread, hence the lock.
    void sign_in(std::string user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    // Replaces an existing entry, so saving under the same key with another revision plays the
    // part of an edited connection.
    void save_connection(const std::string& owner, const std::string& id, Tiles3dConnection connection) {
        std::lock_guard lock(mutex_);
        connections_[owner + "/" + id] = std::move(connection);
    }
    void resolvable(bool yes) { resolvable_ = yes; }
    std::vector<std::string> proxy_targets() const {
        std::lock_guard lock(mutex_);
        return proxy_targets_;
    }
    int port() const { return tls_.port(); }

    // 16 MiB, 16 × 1024 × 1024 bytes: the largest tile body the tests expect to be passed on.
    static constexpr std::size_t kBig = 16'777'216;

private:
    // The query is joined again from the parsed parameters, so their order is that of the
    // container and need not match the request line. The text is built before the lock is taken,
    // which keeps the locked part to the append.
    void record(const ::tellan::testing::Request& req) {
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        std::lock_guard lock(mutex_);
        seen_.push_back({req.get_header_value("Host"), req.path, query, req.get_header_value("Authorization"),
                         req.get_header_value("Accept")});
    }
    // Compares the whole header value with the latest token. On a mismatch it has already set 401,
    // so the caller only has to return. While refuse_ holds, even the current token fails.
    bool authorised(const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        std::lock_guard lock(mutex_);
        if (!refuse_ && req.get_header_value("Authorization") == "Bearer " + valid_) return true;
        res.status = 401;
        return false;
    }

    tellan::testing::TlsService tls_;
    // Guards the token, the user, the connections and both recorded lists, which tests and server
    // threads share. It is mutable so the const readers can lock it; the counter and the two
    // switches are atomics and need no lock.
    mutable std::mutex mutex_;
    // Nothing is authorised until the first endpoint call has stored a token.
    std::string valid_ = "none";
    std::string user_ = "alice";
    std::map<std::string, Tiles3dConnection> connections_;
    std::vector<Seen> seen_;
    std::vector<std::string> proxy_targets_;
    std::atomic<int> endpoint_calls_{0};
    std::atomic<bool> resolvable_{true};
    std::atomic<bool> refuse_{false};
};

class TerrainSessionTest : public ::testing::Test {
protected:
    // Each entry holds a revision, the saved asset number and an unset third value. Bob gets an
    // "ion-main" of his own, so his opens under that id fail or succeed for reasons other than a
    // missing connection. Alice is signed in from the start.
    void SetUp() override {
        service_.save_connection("alice", "ion-main", {"rev-1", 1, std::nullopt});
        service_.save_connection("alice", "ion-inside", {"rev-1", 2, std::nullopt});
        service_.save_connection("alice", "imagery-only", {"rev-1", 3, std::nullopt});
        service_.save_connection("bob", "ion-main", {"rev-1", 1, std::nullopt});
        services_ = service_.services();
    }

    // Passes no asset number, so the connection's saved one is used. A failed open is reported as
    // a test failure and yields an empty result, which lets the test go on without reading a value
    // that isn't there.
    TerrainOpened open(const std::string& connection = "ion-main") {
        auto opened = ion_terrain_open(sessions_, services_, "conversation-1", connection, std::nullopt);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return opened.value_or(TerrainOpened{});
    }
    // Adds the leading slash, so callers pass paths that begin with the session id.
    shell::SchemeResponse get(const std::string& path, shell::Headers headers = {}) {
        auto request = scheme_testing::request("GET", "/" + path, std::move(headers));
        return terrain_scheme_handle(request, &sessions_, &services_);
    }
    // Calling value() on an error throws, so use this only where the status must succeed; tests of
    // refusals call ion_terrain_status directly.
    TerrainStatus status(const std::string& id) { return ion_terrain_status(sessions_, services_, id).value(); }
    // The relative tile address of the layer document, as the web view resolves it.
    static std::string tile_resource(const std::string& document) {
        auto layer = json::parse(document).value();
        const std::string tile = layer["tiles"].as_array().at(0).as_string();
        // Skips the three characters that lead up out of "root/" and keeps the 36-character
        // resource id after them. Callers put the session id in front of it to form a path for
        // get().
        return tile.substr(3, 36);
    }

    // Members are destroyed in reverse order, so the sessions and services go before the service
    // that the callables point to. Keep this order when adding members.
    TerrainService service_;
    TerrainServices services_;
    TerrainSessions sessions_;
};

TEST_F(TerrainSessionTest, OpenReadsTheRootOnceAndTheSchemeServesLayerAndTiles) {
    auto opened = open();
    EXPECT_EQ(opened.resourcePath, opened.sessionId + "/root/");
    EXPECT_EQ(opened.assetId, 1u) << "the connection's saved asset";
    // The service has seen two requests by now, but only the root document counts here; the
    // endpoint call is left out of both numbers.
    EXPECT_EQ(json::to_text(to_json(status(opened.sessionId))),
              R"({"assetId":1,"connectionId":"ion-main","lastHttpStatus":200,"loaded":1,"requests":1})");
    // The resolver above never asks about a proxy, so this entry comes from the open itself.
    // Fetching the root document adds none.
    EXPECT_EQ(service_.proxy_targets(), std::vector<std::string>{"https://ion.example/v1/assets/1/endpoint"});

    const std::size_t upstream = service_.seen_count();
    auto layer = get(opened.resourcePath + "layer.json");
    EXPECT_EQ(layer.status, 200);
    EXPECT_EQ(layer.content_type, "application/json");
    EXPECT_EQ(header_of(layer, "access-control-allow-origin"), "http://tellan.localhost");
    EXPECT_EQ(service_.seen_count(), upstream) << "the root document comes from the session's cache";
    const std::string document = body_of(layer);
    // The web view must see neither the access token nor the upstream host, so the tile template
    // has to come back as a session address.
    EXPECT_EQ(document.find("tok-"), std::string::npos);
    EXPECT_EQ(document.find("ion.example"), std::string::npos);
    EXPECT_EQ(json::parse(document).value()["attribution"].as_string(), "© Ion");

    // Numbers written with "+" reach the service as the numbers they are.
    const std::string tile = tile_resource(document);
    auto mesh = get(opened.sessionId + "/" + tile + "/+5/+3/+1.terrain",
                    {{"Accept", "application/vnd.quantized-mesh;extensions=octvertexnormals-watermask,application/json"}});
    EXPECT_EQ(mesh.status, 200);
    EXPECT_EQ(mesh.content_type, "application/vnd.quantized-mesh");
    EXPECT_EQ(body_of(mesh), "mesh 5/3/1");
    const auto last = service_.seen().back();
    EXPECT_EQ(last.path, "/1/5/3/1.terrain");
    // The extensions come from the parameter in the Accept header and v from the layer document's
    // version. The Accept header itself is passed on unchanged, as checked below.
    EXPECT_EQ(last.query, "extensions=octvertexnormals-watermask&v=1.2.0");
    EXPECT_EQ(last.authorization, "Bearer tok-1");
    EXPECT_EQ(last.accept, "application/vnd.quantized-mesh;extensions=octvertexnormals-watermask,application/json");
    // Reading the cached layer document changed neither number; the one tile raised each from 1 to
    // 2.
    EXPECT_EQ(json::to_text(to_json(status(opened.sessionId))),
              R"({"assetId":1,"connectionId":"ion-main","lastHttpStatus":200,"loaded":2,"requests":2})");
}

TEST_F(TerrainSessionTest, UpstreamStatusesAndFailuresBecomeBareStatuses) {
    auto opened = open();
    const std::string tile = tile_resource(body_of(get(opened.resourcePath + "layer.json")));
    const std::string base = opened.sessionId + "/" + tile + "/";
    struct Case {
        std::string path;
        int status;
        bool upstream;  // whether the service is asked
    };
    // Level 0 has x values 0 and 1, so 0/2/0 is refused without asking the service, as are level
    // 31, a wrong extension and unknown resources. An unknown session gives 404 where an unknown
    // resource inside a live session gives 502.
    const Case cases[] = {
        {base + "3/7/1.terrain", 404, true},
        {base + "3/8/1.terrain", 302, true},
        {base + "3/9/0.terrain", 200, true},  // exactly 16 MiB
        {base + "3/9/1.terrain", 502, true},  // one byte more
        {base + "0/2/0.terrain", 502, false},
        {base + "31/0/0.terrain", 502, false},
        {base + "1/1/1.png", 502, false},
        {opened.sessionId + "/no-such-resource/1/1/1.terrain", 502, false},
        {opened.sessionId + "/root/other.json", 502, false},
        {"0b7c1e4a-5a57-4c55-9d2a-3c1f0e6b8a11/root/layer.json", 404, false},
        {std::string(opened.sessionId).replace(0, 1, "F") + "/root/layer.json", 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Counted anew for each case, so the difference at the end of the loop is 1 when the
        // service was asked once and 0 when the request was refused beforehand.
        const std::size_t before = service_.seen_count();
        auto answer = get(c.path);
        EXPECT_EQ(answer.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(body_of(answer), "");
        }
        // The redirect status is passed on, but its target is neither followed nor shown to the
        // web view.
        EXPECT_EQ(header_of(answer, "location"), "<none>");
        EXPECT_EQ(service_.seen_count() - before, c.upstream ? 1u : 0u);
    }
    auto counted = status(opened.sessionId);
    EXPECT_EQ(counted.requests, 5u);  // the open, and four tiles answered
    // The open and the tile of exactly 16 MiB. The 404, the 302 and the oversized body count as
    // requests but not as loaded.
    EXPECT_EQ(counted.loaded, 2u);
    // The last tile to reach the service was the oversized one, which answered 200 even though the
    // web view got 502. The refusals after it leave this value alone.
    EXPECT_EQ(counted.lastHttpStatus, 200);
}

TEST_F(TerrainSessionTest, AnExpiredTokenIsRefreshedOnceAndTheRequestRetried) {
    auto opened = open();
    const std::string tile = tile_resource(body_of(get(opened.resourcePath + "layer.json")));
    const std::string path = opened.sessionId + "/" + tile + "/2/1/1.terrain";
    ASSERT_EQ(service_.endpoint_calls(), 1);

    service_.expire();
    auto retried = get(path);
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(body_of(retried), "mesh 2/1/1");
    EXPECT_EQ(service_.endpoint_calls(), 2);
    auto seen = service_.seen();
    // Guards the index arithmetic below: with fewer than three entries, size() - 3 would wrap
    // around.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3].authorization, "Bearer tok-1");  // answered 401
    EXPECT_EQ(seen[seen.size() - 2].path, "/v1/assets/1/endpoint");
    EXPECT_EQ(seen[seen.size() - 2].authorization, std::string("Bearer ") + kConnectionSecret);
    EXPECT_EQ(seen.back().authorization, "Bearer tok-2");

    // Two requests that both meet the expired token cause one refresh between them.
    service_.expire();
    // Launched as real threads so the requests can overlap. If one finishes early, the other finds
    // "tok-3" already in place, so the count of 3 holds in either order.
    auto a = std::async(std::launch::async, [&] { return get(path); });
    auto b = std::async(std::launch::async, [&] { return get(path); });
    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);
    EXPECT_EQ(service_.endpoint_calls(), 3);

    // A refresh that fails passes the 401 on; so does a second 401 after a refresh.
    service_.expire();
    service_.resolvable(false);
    // The resolver fails before it sends anything, so the original 401 comes back and the endpoint
    // count stays at 3.
    EXPECT_EQ(get(path).status, 401);
    EXPECT_EQ(service_.endpoint_calls(), 3);
    service_.resolvable(true);
    service_.refuse_tokens(true);
    // The expired token gets 401, the refresh fetches "tok-4", and the retry is refused too. That
    // second 401 ends the request.
    EXPECT_EQ(get(path).status, 401);
    EXPECT_EQ(service_.endpoint_calls(), 4) << "one refresh, never a second one for the same request";
}

TEST_F(TerrainSessionTest, AddressesInsideTheLocalNetworkAreNeverFetched) {
    auto opened = open("ion-inside");
    auto layer = json::parse(body_of(get(opened.resourcePath + "layer.json"))).value();
    const auto& tiles = layer["tiles"].as_array();
    // Both templates are still offered in the rewritten document; the refusal comes when a tile is
    // fetched, as a 502.
    ASSERT_EQ(tiles.size(), 2u);
    const std::string parent = layer["parentUrl"].as_string();
    const std::string paths[] = {
        opened.sessionId + "/" + tiles[0].as_string().substr(3, 36) + "/1/1/0.terrain",  // a name of a private address
        opened.sessionId + "/" + tiles[1].as_string().substr(3, 36) + "/1/1/0.terrain",  // the loopback address
        opened.sessionId + "/" + parent.substr(3, 36) + "/layer.json",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 502);
    }
    // The host check catches the named address. A fetch from the loopback address would carry
    // another host, so it is recognised by its path: tile 1/1/0 of asset 2 is /2/1/1/0.terrain.
    for (const auto& seen : service_.seen()) {
        EXPECT_EQ(seen.host.find("inside"), std::string::npos) << seen.path;
        EXPECT_NE(seen.path, "/2/1/1/0.terrain");
        EXPECT_NE(seen.path, "/parent/layer.json");
    }
}

TEST_F(TerrainSessionTest, OwnershipDecidesWhoReadsAndCloses) {
    auto opened = open();
    const std::string root = opened.resourcePath + "layer.json";
    const std::string tile = tile_resource(body_of(get(root)));
    // Column 6 makes the service sign the user out before it answers 200, so the user was still
    // valid when the request began.
    auto late = get(opened.sessionId + "/" + tile + "/3/6/1.terrain");
    EXPECT_EQ(late.status, 403) << "the check after the fetch refuses what arrived for a signed-out user";
    EXPECT_EQ(body_of(late), "");
    // Shows that the tile really was fetched, so the 403 wasn't given before the request went out.
    EXPECT_EQ(service_.seen().back().path, "/1/3/6/1.terrain");
    service_.sign_in("alice");

    // The session was opened under "rev-1", so the new revision no longer matches. The scheme
    // answers a bare 403, while the status command names the cause.
    service_.save_connection("alice", "ion-main", {"rev-2", 1, std::nullopt});
    EXPECT_EQ(get(root).status, 403);
    auto changed = ion_terrain_status(sessions_, services_, opened.sessionId);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), CommandError("TERRAIN_CONNECTION_CHANGED", "地形连接已更新，请重新加载"));
    service_.save_connection("alice", "ion-main", {"rev-1", 1, std::nullopt});
    EXPECT_EQ(get(root).status, 200) << "usable again once the cause is gone";

    service_.sign_in("bob");
    EXPECT_EQ(get(root).status, 403);
    EXPECT_EQ(ion_terrain_status(sessions_, services_, opened.sessionId).error(),
              CommandError("TERRAIN_SESSION_CHANGED", "地形连接属于另一个账号"));
    // The close reports success although the session belongs to alice, so the size check is what
    // shows that it survived.
    ASSERT_TRUE(ion_terrain_close(sessions_, services_, opened.sessionId));
    EXPECT_EQ(sessions_.size(), 1u) << "another account's close removes nothing";
    auto bobs = open();
    // One session before, minus alice's, plus bob's, is one again. The old address now gives 404
    // and no longer 403, because its session is gone.
    EXPECT_EQ(sessions_.size(), 1u) << "bob's open removed alice's sessions";
    EXPECT_EQ(get(root).status, 404);

    service_.sign_in("");
    EXPECT_EQ(ion_terrain_status(sessions_, services_, bobs.sessionId).error(), CommandError("AUTH_REQUIRED", "请先登录 Tellan"));
    // Being signed out makes the close fail, where another account's close succeeds without
    // effect. Bob's session stays, to be closed after he signs in again.
    EXPECT_EQ(ion_terrain_close(sessions_, services_, bobs.sessionId).error(), CommandError("AUTH_REQUIRED", "请先登录 Tellan"));
    service_.sign_in("bob");
    ASSERT_TRUE(ion_terrain_close(sessions_, services_, bobs.sessionId));
    // Closing a session that is already gone succeeds as well, so callers may repeat it.
    ASSERT_TRUE(ion_terrain_close(sessions_, services_, bobs.sessionId));
    // The code is the same as for another account's session; only the message tells the two apart.
    EXPECT_EQ(ion_terrain_status(sessions_, services_, bobs.sessionId).error(),
              CommandError("TERRAIN_SESSION_CHANGED", "地形会话已关闭"));
}

TEST_F(TerrainSessionTest, FailedOpensLeaveTheSessionsAsTheyWere) {
    // Alice's session is the baseline: each case below must leave the count at 1.
    open();
    struct Case {
        std::string user, conversation, connection;
        std::optional<std::uint64_t> asset;
        CommandError error;
    };
    // The cases fail at successively later stages: sign-in, workspace, connection lookup,
    // credential, asset type and finally the root document. Asset 3 overrides the saved asset 1 of
    // "ion-main", and "imagery-only" fails on its empty credential before its asset type is looked
    // at.
    const Case cases[] = {
        {"", "conversation-1", "ion-main", std::nullopt, {"AUTH_REQUIRED", "请先登录 Tellan"}},
        {"alice", "conversation-gone", "ion-main", std::nullopt, {"WORKSPACE_INVALID", "no workspace"}},
        {"alice", "conversation-1", "missing", std::nullopt, {"DATA_CONNECTION_NOT_FOUND", "3D 数据连接不存在"}},
        {"alice", "conversation-1", "imagery-only", std::nullopt,
         {"TERRAIN_CONNECTION", "请使用已保存的 Cesium Ion 连接加载 Ion 地形"}},
        {"alice", "conversation-1", "ion-main", 3, {"TERRAIN_CONNECTION", "This Cesium Ion asset is not a terrain dataset"}},
        {"bob", "conversation-1", "ion-main", std::nullopt, {"TERRAIN_CONNECTION", "Ion 地形服务返回 HTTP 401"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection + " as " + c.user);
        // Bob's case matters most for the count: a successful open by him would remove alice's
        // session, so a failed one must not have done so already.
        service_.sign_in(c.user);
        service_.refuse_tokens(c.user == "bob");  // the root document answers 401: no refresh during an open
        const int calls = service_.endpoint_calls();
        auto opened = ion_terrain_open(sessions_, services_, c.conversation, c.connection, c.asset);
        // Stops the test if the open succeeded, since error() may only be read from a failed
        // result.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_EQ(sessions_.size(), 1u);
        if (c.user == "bob") {
            // Exactly one endpoint call: the open gets a token, the root document answers 401, and
            // no second token is requested.
            EXPECT_EQ(service_.endpoint_calls(), calls + 1);
        }
    }
}

}  // namespace
}  // namespace tellan::terrain_protocol
