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

class VectorKindTest : public DataJobsTest {
protected:
    void SetUp() override {
        DataJobsTest::SetUp();
        VectorKindServices services;
        services.adjust = [](vector::VectorRunOptions& o) {
            o.network.allowLoopbackHttp = true;
            o.retries = 0;
        };
        kinds_.add("vector", vector_kind_engine(std::move(services)));
    }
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
    auto request = records::read_data_request(json::parse(text).value());
    EXPECT_TRUE(request) << request.error();
    return *request;
}

TEST_F(VectorKindTest, MvtAndOsmDownloadsArePlannedApprovedAndRunIntoVerifiedBundles) {
    const vfs::path tiles = dir_ / "city-tiles";
    vector_testing::cut_city_tiles(tiles, 14);
    const std::string mvt =
        R"({"kind":"vector","spec":{"source":{"type":"mvt","id":"city","name":"City","urlTemplate":")" +
        server_.base() + R"(/t/{z}/{x}/{y}.pbf"},"bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],)"
        R"("outputs":["gpkg","pbf","geojson"],"targetCrs":"EPSG:4326"}})";
    auto mvt_request = vector_request(mvt);
    auto planned_tiles = vector::plan_vector_tiles(std::get<records::VectorSpec>(mvt_request).request).value();
    for (const auto& t : planned_tiles) {
        const auto rel = std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf";
        server_.put("/t/" + rel, vfs::exists(tiles / rel) ? vector_testing::read_all(tiles / rel) : std::string());
    }
    server_.put("/osm/tools/overpass/api/interpreter",
                R"({"elements":[{"type":"node","id":7,"lat":52.505,"lon":13.41,"tags":{"shop":"bakery"}}]})");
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
        EXPECT_EQ(task->status, "pending");
        auto done = run(*task);
        ASSERT_TRUE(done) << done.error().message;
        ASSERT_EQ(done->status, "completed") << done->error.value_or("");
        EXPECT_EQ(done->manifest.find("schemaVersion")->as_u64(), 1u);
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
        // A changed byte in a listed file fails the check with the kind's own code.
        const vfs::path preview = vfs::path(done->outputDir) / "preview.geojson";
        std::ofstream(preview, std::ios::app) << " ";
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
    auto task = plan("Keyed", "key-keyed", request);
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().code, "DATA_PLAN_INVALID");
    EXPECT_EQ(task.error().message,
              "Invalid vector plan: Pass source credentials in runtime NetworkOptions, not the persisted URL");
}

TEST_F(VectorKindTest, RequestsNamingASavedConnectionAreRefused) {
    const std::string spec =
        R"("source":{"type":"mvt","id":"c","name":"C","urlTemplate":"https://tiles.example.test/{z}/{x}/{y}.pbf"},)"
        R"("bounds":[13.4,52.5,13.42,52.51],"zoomLevels":[14],"outputs":["geojson"],"targetCrs":"EPSG:4326")";
    for (const std::string connection :
         {R"(,"connectionId":"conn-1","connectionRevision":"rev-1")", R"(,"connectionId":"conn-1")",
          R"(,"connectionRevision":"rev-1")"}) {
        SCOPED_TRACE(connection);
        auto task = plan("Keyed", "key-conn", vector_request(R"({"kind":"vector","spec":{)" + spec + connection + "}}"));
        ASSERT_FALSE(task);
        EXPECT_EQ(task.error().code, "DATA_CONNECTION_UNSUPPORTED");
        EXPECT_EQ(task.error().message, "矢量下载暂不支持使用已保存的连接");
    }
    EXPECT_TRUE(plan("Public", "key-public", vector_request(R"({"kind":"vector","spec":{)" + spec + "}}")));
}

}  // namespace
}  // namespace tellan::data_jobs
