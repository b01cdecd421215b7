// Saved MVT connections in vector downloads: what planning binds into the request, what it
// refuses, and the secrets a run receives at the planned revision only.
#include <gtest/gtest.h>

#include <filesystem>

#include "data_credentials/vector_connections.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_credentials {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own ledger folder and in-memory credential store. Connections are saved with
// saved(), requests naming them are built with request(), and both sides use the account "alice",
// since a connection belongs to its owner.
class VectorConnections : public ::testing::Test {
protected:
    // The folder must exist before the first store call, because SQLite creates a database file
    // but not its parent directory.
    void SetUp() override { stdfs::create_directories(dir); }
    void TearDown() override { stdfs::remove_all(dir); }

    // A new store for each call is fine: the connections live in the ledger file and the secrets
    // in the credentials member it points to.
    Tiles3dStore store() { return {dir / "agent-tasks.sqlite", &credentials}; }
    data_jobs::DataRequester requester() { return {dir / "agent-tasks.sqlite", "alice", "conv", {}}; }
    // Prepares a connection and then saves its secrets, as a user would in two steps. A value is
    // supplied for the first header and the first query name, so pass at most one of each.
    Tiles3dConnection saved(const std::string& kind, std::string address, std::vector<std::string> headers = {},
                            std::vector<std::string> query = {}) {
        auto c = prepare_tiles3d_connection(store(), "alice", {"Roads", kind, std::move(address), {}, headers, query});
        // A failed ASSERT returns without a value, which this function cannot do, so it uses
        // EXPECT and hands back an empty connection.
        EXPECT_TRUE(c) << c.error().message;
        if (!c) return {};
        SecretsChange change;
        if (!headers.empty()) change.headers = std::map<std::string, std::string>{{headers[0], "header-secret"}};
        if (!query.empty()) change.query = std::map<std::string, std::string>{{query[0], "query-secret"}};
        // With nothing secret to store, the prepared connection is already complete and its
        // revision is the one to plan with. Otherwise the caller needs the record returned by the
        // save.
        if (headers.empty() && query.empty()) return *c;
        auto s = save_tiles3d_connection(store(), "alice", c->id, change);
        EXPECT_TRUE(s) << s.error().message;
        return s ? *s : *c;
    }
    // The source is spliced in as raw JSON and must be a complete object; text that does not parse
    // makes value() throw. The connection fields are set after reading, so a test can pair an id
    // with any revision, or with none.
    records::DataRequest request(const std::string& source, std::optional<std::string> id,
                                 std::optional<std::string> revision = std::nullopt) {
        auto value = json::parse(R"({"kind":"vector","spec":{"source":)" + source +
                                 R"(,"bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],"outputs":["geojson"]}})")
                         .value();
        auto r = records::read_data_request(value).value();
        auto& spec = std::get<records::VectorSpec>(r);
        spec.connectionId = std::move(id);
        spec.connectionRevision = std::move(revision);
        return r;
    }

    stdfs::path dir = stdfs::temp_directory_path() / ("vector-connections-" + random_uuid_v4());
    platform::MemoryCredentialStore credentials;
};

// Stands in for the source an agent sends when it knows just the connection id. Names under
// .invalid never resolve, so an address left unbound could not reach a real server.
const std::string kPlaceholder =
    R"({"type":"mvt","id":"agent-mvt","name":"Agent","urlTemplate":"https://saved-connection.invalid/{z}/{x}/{y}.pbf","attribution":"mine"})";

TEST_F(VectorConnections, PlanningBindsTheConnectionOrRefusesIt) {
    const auto roads = saved("mvt", "https://tiles.example.com/roads/{z}/{x}/{y}.pbf", {"X-Key"});
    const auto mapbox = saved("mvt", "https://api.mapbox.com/v4/mapbox.mapbox-streets-v8/{z}/{x}/{y}.mvt", {}, {"access_token"});
    const auto city = saved("direct", "https://tiles.example.com/city/tileset.json");

    // No revision is given, so binding takes the current one and writes it into the request.
    auto bound = bind_vector_connection(store(), kIonApiOrigin, requester(), request(kPlaceholder, roads.id));
    ASSERT_TRUE(bound) << bound.error().message;
    const auto& spec = std::get<records::VectorSpec>(*bound);
    const auto& source = std::get<records::MvtSource>(spec.request.source);
    // The id, name and address are taken from the connection, replacing the placeholder's; the
    // attribution "mine" survives, as this host calls for none of its own.
    EXPECT_EQ(source.id, roads.id);
    EXPECT_EQ(source.name, "Roads");
    EXPECT_EQ(source.urlTemplate, "https://tiles.example.com/roads/{z}/{x}/{y}.pbf");
    EXPECT_EQ(source.attribution, "mine");
    EXPECT_EQ(spec.connectionRevision, roads.revision);
    // The values stored by saved() all contain "secret", so one search of the request's text shows
    // that binding copied none of them.
    EXPECT_EQ(json::to_text(*bound).find("secret"), std::string::npos);

    // The same placeholder also says "mine", but for an address on api.mapbox.com the required
    // attribution takes its place.
    auto on_mapbox = bind_vector_connection(store(), kIonApiOrigin, requester(), request(kPlaceholder, mapbox.id));
    ASSERT_TRUE(on_mapbox) << on_mapbox.error().message;
    EXPECT_EQ(std::get<records::MvtSource>(std::get<records::VectorSpec>(*on_mapbox).request.source).attribution,
              "© Mapbox © OpenStreetMap");

    // A request without a connection is left as it is.
    const auto plain = request(kPlaceholder, std::nullopt);
    EXPECT_EQ(bind_vector_connection(store(), kIonApiOrigin, requester(), plain).value(), plain);

    // Each request would bind but for one fault: the connection's kind, the revision, or the type
    // of the source.
    struct Case {
        const char* what;
        records::DataRequest request;
        std::string code, message;
    };
    const Case cases[] = {
        {"a 3D connection", request(kPlaceholder, city.id), "DATA_CONNECTION_INVALID", "请选择 MVT 矢量服务连接"},
        {"a changed revision", request(kPlaceholder, roads.id, "old-revision"), "DATA_CONNECTION_CHANGED",
         "连接已更新，请重新生成计划"},
        {"an OSM source", request(R"({"type":"osm","id":"osm","name":"OSM","tags":[{"key":"shop"}]})", roads.id),
         "DATA_CONNECTION_INVALID", "此连接仅适用于 MVT 数据"},
    };
    for (const auto& c : cases) {
        auto refused = bind_vector_connection(store(), kIonApiOrigin, requester(), c.request);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().code, c.code) << c.what;
        EXPECT_EQ(refused.error().message, c.message) << c.what;
    }
    // An id missing from the ledger has a code of its own, distinct from a connection that exists
    // but is of the wrong kind.
    auto unknown = bind_vector_connection(store(), kIonApiOrigin, requester(), request(kPlaceholder, "no-such-connection"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "DATA_CONNECTION_NOT_FOUND");
}

TEST_F(VectorConnections, ARunGetsTheSecretsOfThePlannedRevisionOnly) {
    // Requires a header and a query parameter at once, so that both maps of the network options
    // are checked.
    const auto roads = saved("mvt", "https://tiles.example.com/roads/{z}/{x}/{y}.pbf", {"X-Key"}, {"key"});
    const auto city = saved("direct", "https://tiles.example.com/city/tileset.json", {"Authorization"});
    // Receives the credential store here, while the ledger path and the account arrive with each
    // run.
    auto connections = vector_connections(&credentials, std::string(kIonApiOrigin));
    records::DataDownloadTask task;
    task.id = "t1";
    data_jobs::DataRun run{task, "alice", dir / "agent-tasks.sqlite", dir / "cache", std::nullopt, {}, {}};

    vector::NetworkOptions network;
    // The options are an output argument: on success the secrets are filled in under the names the
    // connection requires.
    ASSERT_TRUE(connections.network(run, roads.id, roads.revision, network));
    EXPECT_EQ(network.headers, (std::map<std::string, std::string>{{"X-Key", "header-secret"}}));
    EXPECT_EQ(network.queryParameters, (std::map<std::string, std::string>{{"key", "query-secret"}}));

    // Shared by the refused calls below. A refusal must leave it without headers, so a caller that
    // holds on to the options carries no secret.
    vector::NetworkOptions untouched;
    auto stale = connections.network(run, roads.id, "old-revision", untouched);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "DATA_CONNECTION_CHANGED");
    EXPECT_TRUE(untouched.headers.empty());
    // The revision is current and the owner is right, so the connection's kind alone causes this
    // refusal.
    auto other_kind = connections.network(run, city.id, city.revision, untouched);
    ASSERT_FALSE(other_kind);
    EXPECT_EQ(other_kind.error(), CommandError("DATA_CONNECTION_INVALID", "不是矢量服务凭证"));
    EXPECT_TRUE(untouched.headers.empty());
    // Copies the run and changes just the account. The id and revision are still correct, which
    // leaves ownership as the reason to refuse.
    data_jobs::DataRun bob = run;
    bob.account_id = "bob";
    EXPECT_FALSE(connections.network(bob, roads.id, roads.revision, untouched)) << "another account's connection";
}

}  // namespace
}  // namespace tellan::data_credentials
