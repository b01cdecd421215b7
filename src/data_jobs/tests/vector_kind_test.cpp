// The vector kind planned, approved and run by the data downloads against loopback
// fixtures, and its output check.
#include <gtest/gtest.h>

#include <fstream>

#include "data_jobs/data_task_outputs.hpp"
#include "data_jobs/data_task_start.hpp"
#include "data_jobs/vector_kind.hpp"
#include "data_jobs_fixture.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/spatial.hpp"
#include "vector_fixture.hpp"

namespace tellan::data_jobs {
namespace {

namespace vfs = std::filesystem;
using testing::DataJobsTest;

// Takes the vector kind through planning, running and inspection, with a local server in place of
// tile and Overpass hosts. A test plans a request through the base fixture and hands the task to
// run, which goes through the same start function as the program; it then reads the returned task
// record. Sources must be put on the server before run, since the download fetches from it. Some
// tests register the kind again with services of their own, and that engine then takes the place
// of the one from SetUp.
class VectorKindTest : public DataJobsTest {
protected:
    void SetUp() override {
        // The base fixture goes first, as the registry and the folders used below belong to it.
        DataJobsTest::SetUp();
        VectorKindServices services;
        // The server speaks plain HTTP on loopback, which has to be allowed explicitly. Without
        // retries a failing source ends the run at its first answer.
        services.adjust = [](vector::VectorRunOptions& o) {
            o.network.allowLoopbackHttp = true;
            o.retries = 0;
        };
        kinds_.add("vector", vector_kind_engine(std::move(services)));
    }
    // An error from here means the start was refused. A download that started and then failed
    // comes back as a task with status "failed", so callers check both.
    Result<records::DataDownloadTask> run(const records::DataDownloadTask& task) {
        DataStartServices services{kinds_, running_, dir_ / "data",
                                   [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
                                       return std::nullopt;
                                   },
                                   {}, clock_};
        return data_task_start(requester_, services, task.id, task.planHash, false);
    }
    RunningDataTasks running_;
    vector_testing::TileServer server_;
};

records::DataRequest vector_request(const std::string& text) {
    // The text must be well-formed JSON, as value() throws otherwise. A request that parses but is
    // not valid is reported by the expectation.
    auto request = records::read_data_request(json::parse(text).value());
    EXPECT_TRUE(request) << request.error();
    return *request;
}

TEST_F(VectorKindTest, MvtAndOsmDownloadsArePlannedApprovedAndRunIntoVerifiedBundles) {
    const vfs::path tiles = dir_ / "city-tiles";
    // The zoom matches zoomLevels in the request below; tiles cut for another zoom would not be
    // asked for.
    vector_testing::cut_city_tiles(tiles, 14);
    const std::string mvt =
        R"({"kind":"vector","spec":{"source":{"type":"mvt","id":"city","name":"City","urlTemplate":")" +
        server_.base() + R"(/t/{z}/{x}/{y}.pbf"},"bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],)"
        R"("outputs":["gpkg","pbf","geojson"],"targetCrs":"EPSG:4326"}})";
    auto mvt_request = vector_request(mvt);
    // Uses the same planner as the download, so the server is given exactly the tiles that will be
    // asked for.
    auto planned_tiles = vector::plan_vector_tiles(std::get<records::VectorSpec>(mvt_request).request).value();
    for (const auto& t : planned_tiles) {
        const auto rel = std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf";
        // A planned tile that was not cut holds no features. It is served as an empty body,
        // because an address the server does not know answers 404 and fails the tile.
        server_.put("/t/" + rel, vfs::exists(tiles / rel) ? vector_testing::read_all(tiles / rel) : std::string());
    }
    // One shop inside the requested bounds: 13.41 lies between 13.4 and 13.42, and 52.505 between
    // 52.5 and 52.51.
    server_.put("/osm/tools/overpass/api/interpreter",
                R"({"elements":[{"type":"node","id":7,"lat":52.505,"lon":13.41,"tags":{"shop":"bakery"}}]})");
    // The target system is in lower case here, and must be accepted as well.
    const std::string osm = R"({"kind":"vector","spec":{"source":{"type":"osm","id":"osm","name":"OSM","endpoint":")" +
                            server_.base() +
                            R"(/osm/tools/overpass/api/interpreter","tags":[{"key":"shop"}]},"bounds":[13.4,52.5,13.42,52.51],)"
                            R"("outputs":["geojson"],"targetCrs":"epsg:4326"}})";
    struct Case {
        std::string title;
        records::DataRequest request;
        std::uint64_t total;
    };
    const Case cases[] = {{"City tiles", mvt_request, planned_tiles.size()}, {"Bakeries", vector_request(osm), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto task = plan(c.title, "key-" + c.title, c.request);
        ASSERT_TRUE(task) << task.error().code << " " << task.error().message;
        // Planning alone fetches nothing into the task: it waits as pending until run is called.
        EXPECT_EQ(task->status, "pending");
        auto done = run(*task);
        ASSERT_TRUE(done) << done.error().message;
        ASSERT_EQ(done->status, "completed") << done->error.value_or("");
        EXPECT_EQ(done->manifest.find("schemaVersion")->as_u64(), 1u);
        // Comes before the preview is altered below; the check has to return the very manifest the
        // run stored.
        auto inspected = inspect_task_output(kinds_, *done);
        ASSERT_TRUE(inspected) << inspected.error().message;
        EXPECT_EQ(*inspected, done->manifest);
        // The preview is served as a GeoJSON layer through the data asset scheme.
        data_asset_protocol::DataAssets assets;
        auto shown = data_task_preview(requester_, kinds_, assets, done->id);
        ASSERT_TRUE(shown) << shown.error().message;
        EXPECT_EQ(shown->kind, "vector");
        EXPECT_EQ(shown->featureCount, done->manifest.find("previewFeatureCount")->as_u64());
        EXPECT_TRUE(shown->resourcePath.ends_with("preview.geojson")) << shown->resourcePath;
        // The same bundle held against a plan of another area does not match it.
        auto elsewhere = *done;
        // Only the copy of the task is changed. The files are still intact, so the mismatch can
        // come from nothing but the area in the request.
        std::get<records::VectorSpec>(elsewhere.request).request.bounds = {13.0, 52.0, 13.1, 52.1};
        auto mismatched = inspect_task_output(kinds_, elsewhere);
        ASSERT_FALSE(mismatched);
        EXPECT_EQ(mismatched.error().code, "DATA_INSPECTION_FAILED");
        EXPECT_EQ(mismatched.error().message, "矢量成果与此下载计划不匹配");
        // A changed byte in a listed file fails the check with the kind's own code.
        const vfs::path preview = vfs::path(done->outputDir) / "preview.geojson";
        // A space at the end keeps the GeoJSON readable, so just the comparison with the recorded
        // file can find it.
        std::ofstream(preview, std::ios::app) << " ";
        // An empty registry is used: the vector check must work without a registered engine.
        auto tampered = inspect_task_output(DataKinds{}, *done);
        ASSERT_FALSE(tampered);
        EXPECT_EQ(tampered.error().code, "VECTOR_DATA_ERROR");
        EXPECT_EQ(tampered.error().message, "Invalid vector data: Artifact failed checksum: preview.geojson");
    }
}

TEST_F(VectorKindTest, RefusedPlansCarryTheDisplayText) {
    auto request = vector_request(
        R"({"kind":"vector","spec":{"source":{"type":"mvt","id":"c","name":"C","urlTemplate":"https://tiles.example.test/{z}/{x}/{y}.pbf?Key=abc"},)"
        R"("bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],"outputs":["geojson"],"targetCrs":"EPSG:4326"}})");
    // The query in the template is what is refused, and it happens at planning, so no request goes
    // out and no server is needed.
    auto task = plan("Keyed", "key-keyed", request);
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().code, "DATA_PLAN_INVALID");
    EXPECT_EQ(task.error().message,
              "Invalid vector plan: Pass source credentials in runtime NetworkOptions, not the persisted URL");
}

TEST_F(VectorKindTest, RequestsNamingASavedConnectionNeedTheConnections) {
    // Left without its closing braces, so that the connection fields can be appended inside the
    // spec.
    const std::string spec =
        R"("source":{"type":"mvt","id":"c","name":"C","urlTemplate":"https://tiles.example.test/{z}/{x}/{y}.pbf"},)"
        R"("bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],"outputs":["geojson"],"targetCrs":"EPSG:4326")";
    // Without the program's data connections (this fixture has none) nothing is fetched
    // without its credentials; a revision without its connection is refused too.
    for (const std::string connection :
         {R"(,"connectionId":"conn-1","connectionRevision":"rev-1")", R"(,"connectionId":"conn-1")",
          R"(,"connectionRevision":"rev-1")"}) {
        SCOPED_TRACE(connection);
        // One key serves all three tries, as each is expected to be refused.
        auto task = plan("Keyed", "key-conn", vector_request(R"({"kind":"vector","spec":{)" + spec + connection + "}}"));
        ASSERT_FALSE(task);
        EXPECT_EQ(task.error().code, "DATA_CONNECTION_UNSUPPORTED");
        EXPECT_EQ(task.error().message, "矢量下载暂不支持使用已保存的连接");
    }
    // The same spec without connection fields is planned, so the refusals above came from those
    // fields alone.
    EXPECT_TRUE(plan("Public", "key-public", vector_request(R"({"kind":"vector","spec":{)" + spec + "}}")));
}

// The agent's own tile template or Overpass endpoint on this machine or a private network is
// refused when planned, resolved as the run's client resolves it; what the page plans is not.
TEST_F(VectorKindTest, AnAgentsSourceOnThisMachineOrAPrivateNetworkIsRefusedWhenPlanned) {
    // Replaces the engine from SetUp. The entry has curl's host:port:address form, so the name is
    // answered with a private address without any DNS lookup.
    kinds_.add("vector", vector_kind_engine({.adjust = [](vector::VectorRunOptions& o) {
                    o.network.transport.resolve = {"tiles.example.test:443:192.168.7.7"};
                }}));
    const auto request = [](const std::string& source) {
        // Zoom levels belong to tile sources; an OSM request is built without them.
        const bool osm = source.find(R"("osm")") != std::string::npos;
        return vector_request(R"({"kind":"vector","spec":{"source":)" + source + R"(,"bounds":[13.4,52.5,13.42,52.51],)" +
                              (osm ? "" : R"("zoomLevels":[14],)") + R"("outputs":["geojson"],"targetCrs":"EPSG:4326"}})");
    };
    // Used twice: refused under an agent's key and accepted under a user's key at the end.
    const std::string local_mvt = R"({"type":"mvt","id":"c","name":"C","urlTemplate":"https://127.0.0.1/{z}/{x}/{y}.pbf"})";
    struct Case {
        const char* name;
        std::string source;
        bool allowed;
    };
    const Case cases[] = {
        {"a loopback tile template", local_mvt, false},
        {"a name the resolver answers with a private address",
         R"({"type":"mvt","id":"c","name":"C","urlTemplate":"https://tiles.example.test/{z}/{x}/{y}.pbf"})", false},
        {"a private Overpass endpoint", R"({"type":"osm","id":"o","name":"O","endpoint":"https://10.0.0.5/api/interpreter"})", false},
        {"a tile template on localhost with the dot of a full name",
         R"({"type":"mvt","id":"c","name":"C","urlTemplate":"https://Localhost./{z}/{x}/{y}.pbf"})", false},
        {"a public tile template", R"({"type":"mvt","id":"c","name":"C","urlTemplate":"https://203.0.113.10/{z}/{x}/{y}.pbf"})", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The form of the key marks the plan as an agent's, naming a run and a call. The counter
        // gives each case a key of its own.
        auto task = plan("Agent's tiles", "codex:run-1:call-" + std::to_string(n++), request(c.source));
        // A plan accepted by mistake is compared as an empty error, so the refusal branch fails
        // cleanly without asking a successful result for its error.
        if (c.allowed) EXPECT_TRUE(task) << task.error().message;
        else EXPECT_EQ(task ? CommandError{} : task.error(), CommandError("DATA_PRIVATE_ADDRESS", std::string(kPrivateAddress)));
    }
    // The same loopback source as the first case, under a key that does not have the agent's form,
    // is planned.
    auto users = plan("User's tiles", "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c", request(local_mvt));
    EXPECT_TRUE(users) << users.error().message;
}

TEST_F(VectorKindTest, ASavedConnectionIsBoundAtPlanningAndLendsItsSecretsToTheRun) {
    const vfs::path tiles = dir_ / "city-tiles";
    vector_testing::cut_city_tiles(tiles, 14);
    // Stand-ins for the program's data connections: the address and revision bound at
    // planning, the secret header and query given to the run.
    auto connections = std::make_shared<VectorConnections>();
    std::string revision = "rev-1";
    connections->bind = [&](const DataRequester&, records::DataRequest request) -> Result<records::DataRequest> {
        auto& s = std::get<records::VectorSpec>(request);
        auto& mvt = std::get<records::MvtSource>(s.request.source);
        // Puts the connection's address in place of the one in the request and records the
        // revision, so the stored task says which state of the connection it was planned with.
        mvt.urlTemplate = server_.base() + "/t/{z}/{x}/{y}.pbf";
        s.connectionRevision = revision;
        return request;
    };
    bool network_fails = false;
    connections->network = [&](const DataRun&, const std::string& id, const std::string& rev,
                               vector::NetworkOptions& network) -> Result<void> {
        // The run must present the id and revision bound at planning; secrets are handed out only
        // when both fit.
        if (network_fails || id != "conn-1" || rev != revision) return fail("DATA_CONNECTION_CHANGED", "changed");
        network.headers["X-Key"] = "header-secret";
        network.queryParameters["key"] = "query-secret";
        return {};
    };
    std::map<std::string, std::string> seen_headers;
    VectorKindServices services;
    // Copies the headers as the run sees them. The header is expected in this copy, so the
    // connection's network step has to come before adjust.
    services.adjust = [&](vector::VectorRunOptions& o) {
        o.network.allowLoopbackHttp = true;
        o.retries = 0;
        seen_headers = o.network.headers;
    };
    // The callback owns a share of the connections and lends out a plain pointer.
    services.connections = [connections] { return connections.get(); };
    kinds_.add("vector", vector_kind_engine(std::move(services)));

    // Names under .invalid never resolve, so a finished download proves that the address bound at
    // planning was used.
    const std::string request =
        R"({"kind":"vector","spec":{"source":{"type":"mvt","id":"agent-mvt","name":"Saved",)"
        R"("urlTemplate":"https://saved-connection.invalid/{z}/{x}/{y}.pbf"},"bounds":[13.4,52.5,13.42,52.51],)"
        R"("zoomLevels":[14],"outputs":["geojson"],"targetCrs":"EPSG:4326","connectionId":"conn-1"}})";
    auto planned_request = vector_request(request);
    auto task = plan("Saved tiles", "key-saved", planned_request);
    ASSERT_TRUE(task) << task.error().code << " " << task.error().message;
    const auto& bound = std::get<records::VectorSpec>(task->request);
    EXPECT_EQ(bound.connectionRevision, "rev-1");
    const auto& source = std::get<records::MvtSource>(bound.request.source);
    EXPECT_EQ(source.urlTemplate, server_.base() + "/t/{z}/{x}/{y}.pbf");
    // Both secrets contain the word "secret", so one search through the stored request covers the
    // header and the query.
    EXPECT_EQ(json::to_text(task->request).find("secret"), std::string::npos) << "secrets never reach the task";

    // Planned from the bound request, since that is the one the run will follow.
    const auto planned_tiles = vector::plan_vector_tiles(bound.request).value();
    for (const auto& t : planned_tiles) {
        const auto rel = std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf";
        server_.put("/t/" + rel, vfs::exists(tiles / rel) ? vector_testing::read_all(tiles / rel) : std::string());
    }
    auto done = run(*task);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(done->status, "completed") << done->error.value_or("");
    EXPECT_EQ(seen_headers.at("X-Key"), "header-secret");
    const auto requests = server_.requests();
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(requests.empty());
    for (const auto& [target, body] : requests) EXPECT_NE(target.find("key=query-secret"), std::string::npos) << target;

    // A connection whose secrets cannot be given stops the run with the user's text.
    network_fails = true;
    std::string other = request;
    // The text replaced is 21 characters long. Another output format makes this a different
    // request from the first; a text not found would throw here.
    other.replace(other.find(R"("outputs":["geojson"])"), 21, R"("outputs":["gpkg"])");
    // Planning still succeeds, because the secrets are asked for only when the download runs.
    auto again = plan("Saved tiles 2", "key-saved-2", vector_request(other));
    ASSERT_TRUE(again);
    auto failed = run(*again);
    // The start itself is accepted. The failure is kept in the task, with a text for the user in
    // place of the connection's own "changed".
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_EQ(failed->status, "failed");
    EXPECT_EQ(failed->error, "矢量凭证无效，请重新保存连接");
}

// A download whose every tile is refused, or whose host does not resolve, fails with the cause
// its tiles met in its failure record: the code, the HTTP status and the source asked.
TEST_F(VectorKindTest, AFailedDownloadRecordsWhatItsTilesMet) {
    struct Case {
        std::string name;
        std::string url_template;
        std::string code;
        std::optional<std::uint16_t> status;
        std::string host;
    };
    // The first path was never put on the server, which gives a real 404. The second never reaches
    // a server, so there is no HTTP status to record. A loopback address is recorded as the word
    // "loopback".
    const Case cases[] = {
        {"refused", server_.base() + "/none/{z}/{x}/{y}.pbf", "SOURCE_HTTP", 404, "loopback"},
        {"unresolved", "https://no-such-host.invalid/{z}/{x}/{y}.pbf", "SOURCE_NETWORK", std::nullopt,
         "no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = plan(c.name, "key-" + c.name,
                         vector_request(R"({"kind":"vector","spec":{"source":{"type":"mvt","id":"c","name":"C","urlTemplate":")" +
                                        c.url_template +
                                        R"("},"bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],"outputs":["geojson"],)"
                                        R"("targetCrs":"EPSG:4326"}})"));
        ASSERT_TRUE(task) << task.error().message;
        auto done = run(*task);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->status, "failed");
        // At zoom 14 the bounds touch columns 8801 and 8802 and rows 5373 and 5374, which makes
        // the four tiles in the message.
        EXPECT_EQ(done->error, "Vector request failed: 4 of 4 tiles failed; successful tiles remain cached for retry");
        ASSERT_TRUE(done->diagnostic);
        const auto& d = *done->diagnostic;
        EXPECT_EQ(d.error_code, c.code);
        EXPECT_EQ(d.error_http_status, c.status);
        // An index into sources, not a count, so 0 means the first source. It is asserted because
        // the host is read from that entry next.
        ASSERT_EQ(d.failed_source, std::optional<std::uint64_t>(0));
        EXPECT_EQ(d.sources.at(0).host, c.host);
    }
}

}  // namespace
}  // namespace tellan::data_jobs
