// A 3D Tiles download through the download jobs: a saved connection is planned, the task
// runs into a verified bundle and the finished output passes the jobs' output check.
#include <gtest/gtest.h>

#include "data_credentials/tiles3d_kind.hpp"
#include "data_jobs/tests/data_jobs_fixture.hpp"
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
        server_.set("/city/tileset.json",
                    R"({"asset":{"version":"1.1"},"geometricError":8,"root":{"boundingVolume":{"region":[0.2,0.6,0.21,0.61,0,50]},"geometricError":0,"content":{"uri":"tile.b3dm"}}})");
        server_.set("/city/tile.b3dm",
                    tiles3d::testing::b3dm(R"({"BATCH_LENGTH":0})" "  ",
                                           tiles3d::testing::glb2(R"({"asset":{"version":"2.0"}})")));
    }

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

}  // namespace
}  // namespace tellan::data_credentials
