// A 3D Tiles download through the download jobs: a saved connection is planned, the task
// runs into a verified bundle and the finished output passes the jobs' output check.
#include <gtest/gtest.h>

#include "data_credentials/tiles3d_kind.hpp"
#include "data_jobs/data_task_commands.hpp"
#include "data_jobs/tests/data_jobs_fixture.hpp"
#include "helpers/loopback_socket.hpp"
#include "tellan/tiles3d/connection_rule.hpp"
#include "tiles3d_fixtures.hpp"

namespace tellan::data_credentials {
namespace {

class Tiles3dPlannedDownload : public data_jobs::testing::DataJobsTest {
protected:
    void SetUp() override {
        DataJobsTest::SetUp();
        services_.credentials = credentials_.get();
        services_.extra_ca_file = server_.ca_file();
        services_.resolve = {server_.resolve()};
        services_.connect_to = {server_.connect_to()};
        kinds_.add("tiles3d", tiles3d_kind_engine(services_));
        server_.set("/city/tileset.json", std::string(kCity));
        server_.set("/city/tile.b3dm",
                    tiles3d::testing::b3dm(R"({"BATCH_LENGTH":0})" "  ",
                                           tiles3d::testing::glb2(R"({"asset":{"version":"2.0"}})")));
    }

    static constexpr std::string_view kCity =
        R"({"asset":{"version":"1.1"},"geometricError":8,"root":{"boundingVolume":{"region":[0.2,0.6,0.21,0.61,0,50]},"geometricError":0,"content":{"uri":"tile.b3dm"}}})";
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    tiles3d::testing::TilesetServer server_{"tiles.example"};
    Tiles3dServices services_;
};

TEST_F(Tiles3dPlannedDownload, ASavedConnectionIsPlannedRunAndInspected) {
    const Tiles3dStore store{requester_.ledger_path, credentials_.get()};
    auto connection = prepare_tiles3d_connection(store, requester_.account_id,
                                                 {"City", "direct", server_.url("/city/tileset.json"), {}, {"X-Key"}, {}});
    ASSERT_TRUE(connection) << connection.error().message;
    auto saved = save_tiles3d_connection(store, requester_.account_id, connection->id,
                                         {{}, std::map<std::string, std::string>{{"X-Key", "k"}}, {}, {}});
    ASSERT_TRUE(saved) << saved.error().message;

    records::Tiles3dSpec spec;
    spec.connectionId = connection->id;
    spec.connectionRevision = saved->revision;
    spec.bounds = records::Bounds{11, 34, 13, 36};
    auto task = plan("City", "key-1", records::DataRequest(spec));
    ASSERT_TRUE(task) << task.error().message;
    EXPECT_EQ(task->kind, "tiles3d");
    EXPECT_EQ(std::get<records::Tiles3dSpec>(task->request).tilesetUrl, server_.url("/city/tileset.json"));

    const auto* engine = kinds_.engine("tiles3d").value();
    data_jobs::DataRun run{*task, requester_.account_id, requester_.ledger_path, dir_ / "cache", std::nullopt,
                           std::make_shared<std::atomic<bool>>(false), {}};
    auto manifest = engine->run(run);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ((*manifest)["selectedTiles"], json::Value(1u));
    auto inspected = data_jobs::inspect_task_output(kinds_, *task);
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ(*inspected, *manifest);

    // An area the tileset does not reach has nothing to download.
    spec.bounds = records::Bounds{100, 10, 101, 11};
    auto elsewhere = plan("Elsewhere", "key-2", records::DataRequest(spec));
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    run.task = *elsewhere;
    EXPECT_EQ(engine->run(run).error(), "Selected area contains no downloadable 3D content");
}

TEST_F(Tiles3dPlannedDownload, PlainHttpAndUnpairedConnectionsAreRefusedAtPlanning) {
    records::Tiles3dSpec plain;
    plain.tilesetUrl = "http://tiles.example/city/tileset.json";
    EXPECT_EQ(plan("Plain", "key-3", records::DataRequest(plain)).error().message,
              "3D Tiles 需要不含账号密码的 HTTPS 地址");
    records::Tiles3dSpec missing;
    missing.connectionId = "nope";
    EXPECT_EQ(plan("Missing", "key-4", records::DataRequest(missing)).error().code, "DATA_CONNECTION_NOT_FOUND");
    EXPECT_EQ(row_count(), 0);
}

// The agent's own tileset address is refused when it is planned if it reaches this machine or
// a private network, as its run would refuse it, so nothing waits for an approval that cannot
// lead anywhere. The page's planner and a connection the user saved may name such a service.
TEST_F(Tiles3dPlannedDownload, AnAgentsAddressOnThisMachineOrAPrivateNetworkIsRefusedWhenPlanned) {
    const CommandError refused("DATA_PRIVATE_ADDRESS", std::string(data_jobs::kPrivateAddress));
    struct Case {
        const char* name;
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"loopback", "https://127.0.0.1/city/tileset.json", false},
        {"loopback with a port", "https://127.9.0.1:8443/city/tileset.json", false},
        {"private 10/8", "https://10.1.2.3/city/tileset.json", false},
        {"private 172.16/12", "https://172.20.0.5/city/tileset.json", false},
        {"private 192.168/16", "https://192.168.1.20/city/tileset.json", false},
        {"link-local", "https://169.254.169.254/city/tileset.json", false},
        {"IPv6 loopback", "https://[::1]/city/tileset.json", false},
        {"IPv6 unique local", "https://[fd12:3456::1]/city/tileset.json", false},
        {"IPv4-mapped loopback", "https://[::ffff:127.0.0.1]/city/tileset.json", false},
        // Names of this machine, which the resolver need not answer for.
        {"localhost with the dot of a full name", "https://localhost./city/tileset.json", false},
        {"a name below localhost, in capitals", "https://CITY.LOCALHOST.:8443/city/tileset.json", false},
        {"a name the resolver answers with loopback", server_.url("/city/tileset.json"), false},
        {"a public address", "https://203.0.113.10/city/tileset.json", true},
        {"an address a fake-IP proxy answers with", "https://198.18.0.7/city/tileset.json", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records::Tiles3dSpec spec;
        spec.tilesetUrl = c.url;
        auto task = plan("Agent's city", "codex:run-1:call-" + std::to_string(n++), records::DataRequest(spec));
        if (c.allowed) EXPECT_TRUE(task) << task.error().message;
        else EXPECT_EQ(task ? CommandError{} : task.error(), refused);
    }
    EXPECT_EQ(row_count(), 2);

    records::Tiles3dSpec local;
    local.tilesetUrl = server_.url("/city/tileset.json");
    // An AI schedule's tool call is the agent's too; the page's planner names what the user typed.
    EXPECT_EQ(plan("Scheduled", "ai:run-2:call-1", records::DataRequest(local)).error(), refused);
    auto users = plan("User's city", "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c", records::DataRequest(local));
    EXPECT_TRUE(users) << users.error().message;
    // A connection the user saved may name the service; the agent plans through it.
    const Tiles3dStore store{requester_.ledger_path, credentials_.get()};
    auto connection = prepare_tiles3d_connection(store, requester_.account_id,
                                                 {"City", "direct", server_.url("/city/tileset.json"), {}, {}, {}});
    ASSERT_TRUE(connection) << connection.error().message;
    records::Tiles3dSpec saved;
    saved.connectionId = connection->id;
    auto through = plan("Agent's saved city", "codex:run-1:call-99", records::DataRequest(saved));
    EXPECT_TRUE(through) << through.error().message;
}

// A task whose address the agent gave is still tested when it runs (a name may resolve
// elsewhere by then): the run is refused before any request, and the failure names that cause.
TEST_F(Tiles3dPlannedDownload, TheRunStillRefusesTheAgentsLocalAddressAndNamesWhy) {
    records::Tiles3dSpec spec;
    spec.tilesetUrl = server_.url("/city/tileset.json");
    auto task = plan("City", "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c", records::DataRequest(spec));
    ASSERT_TRUE(task) << task.error().message;
    {
        // As if the agent had planned it while the name still resolved to a public address.
        auto d = db();
        ASSERT_TRUE(d.exec("UPDATE data_download_tasks SET idempotency_key='codex:run-3:call-1' WHERE id='" + task->id + "'"));
    }
    auto started = run_automatically(*task);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->status, "failed");
    EXPECT_EQ(started->error, std::string(tiles3d::kNotPublicRefusal));
    ASSERT_TRUE(started->diagnostic);
    EXPECT_EQ(started->diagnostic->error_code, "DATA_PRIVATE_ADDRESS");
    EXPECT_TRUE(server_.seen().empty());
}

// A failed download keeps the try its request ended on, as an imagery tile's failure does:
// what the tileset address, a content tile or the ion endpoint answered, or why nothing
// answered, with the try's number among those the run gives a request; the record itself
// names no network cause.
TEST_F(Tiles3dPlannedDownload, AFailureKeepsTheTryItEndedOn) {
    const ::tellan::testing::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string closed = "https://127.0.0.1:" + std::to_string(refusing.port());
    const std::string user_key = "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";
    struct Case {
        const char* name;
        std::string url;  // empty: through an ion connection
        bool agent;       // the agent's own address
        std::vector<tiles3d::testing::TilesetServer::Answer> tileset, tile, ion;
        std::string ion_origin;
        core::AttemptDiagnostic last;
    };
    const Case cases[] = {
        {"the tileset answers 404", server_.url("/gone/tileset.json"), false, {}, {}, {}, {},
         {0, "tiles.example", "SOURCE_HTTP", std::nullopt, 404, 1, 4, std::nullopt}},
        {"the tileset answers 503 to every try", server_.url("/city/tileset.json"), false, {{503, "", {}}}, {}, {}, {},
         {0, "tiles.example", "SOURCE_HTTP", std::nullopt, 503, 4, 4, std::nullopt}},
        {"the tileset's port refuses", closed + "/city/tileset.json", false, {}, {}, {}, {},
         {0, "loopback", "SOURCE_NETWORK", core::NetworkCause::connect, std::nullopt, 4, 4, std::nullopt}},
        {"the tileset's host does not resolve", "https://tiles3d.nowhere.invalid/city/tileset.json", false, {}, {}, {}, {},
         {0, "tiles3d.nowhere.invalid", "SOURCE_NETWORK", core::NetworkCause::dns, std::nullopt, 4, 4, std::nullopt}},
        // The agent's address is looked up before each try, as its test before connecting needs.
        {"the agent's host does not resolve", "https://tiles3d.nowhere.invalid/city/tileset.json", true, {}, {}, {}, {},
         {0, "tiles3d.nowhere.invalid", "SOURCE_NETWORK", core::NetworkCause::dns, std::nullopt, 4, 4, std::nullopt}},
        {"a content tile answers 503 to every try", server_.url("/city/tileset.json"), false, {}, {{503, "", {}}}, {}, {},
         {0, "tiles.example", "SOURCE_HTTP", std::nullopt, 503, 4, 4, std::nullopt}},
        {"the ion endpoint answers 500", "", false, {}, {}, {{500, "", {}}}, "https://tiles.example",
         {0, "tiles.example", "SOURCE_HTTP", std::nullopt, 500, 1, 1, std::nullopt}},
        {"the ion endpoint's port refuses", "", false, {}, {}, {}, closed,
         {0, "loopback", "SOURCE_NETWORK", core::NetworkCause::connect, std::nullopt, 1, 1, std::nullopt}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.tileset.empty()) server_.set("/city/tileset.json", c.tileset);
        if (!c.tile.empty()) server_.set("/city/tile.b3dm", c.tile);
        if (!c.ion.empty()) server_.set("/v1/assets/7/endpoint", c.ion);
        records::Tiles3dSpec spec;
        if (c.url.empty()) {
            auto services = services_;
            services.ion_api_origin = c.ion_origin;
            kinds_.add("tiles3d", tiles3d_kind_engine(services));
            const Tiles3dStore store{requester_.ledger_path, credentials_.get()};
            auto connection = prepare_tiles3d_connection(store, requester_.account_id,
                                                         {"Ion " + std::to_string(n), "cesiumIon", {}, 7, {}, {}});
            ASSERT_TRUE(connection) << connection.error().message;
            auto saved = save_tiles3d_connection(store, requester_.account_id, connection->id,
                                                 {"ion-token-0123456789", {}, {}, {}});
            ASSERT_TRUE(saved) << saved.error().message;
            spec.connectionId = connection->id;
            spec.connectionRevision = saved->revision;
        } else {
            kinds_.add("tiles3d", tiles3d_kind_engine(services_));
            spec.tilesetUrl = c.url;
        }
        const std::string key = c.agent ? "codex:run-9:call-" + std::to_string(n) : user_key + std::to_string(n);
        // A conversation of its own: the same request planned again in one is the task it planned.
        requester_.conversation_id = "conv-" + std::to_string(n++);
        auto task = plan(c.name, key, records::DataRequest(spec));
        ASSERT_TRUE(task) << task.error().message;
        auto ended = run_automatically(*task);
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_EQ(ended->status, "failed");
        // As stored: the row read back.
        auto stored = data_jobs::data_task_read(requester_, task->id);
        ASSERT_TRUE(stored) << stored.error().message;
        ASSERT_TRUE(stored->diagnostic);
        const auto& last = stored->diagnostic->last_attempt;
        EXPECT_EQ(last ? json::to_text(*last) : "none", json::to_text(c.last)) << (stored->error ? *stored->error : "");
        // The cause is the try's alone: a data download's record names no network cause.
        EXPECT_FALSE(stored->diagnostic->network_cause.has_value());
        EXPECT_EQ(core::write_acquisition_diagnostic_text(*stored->diagnostic).find("network_cause"), std::string::npos);
        server_.set("/city/tileset.json", std::string(kCity));
    }
}

}  // namespace
}  // namespace tellan::data_credentials
