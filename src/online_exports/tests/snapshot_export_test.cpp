// The snapshot export's request, its handling of the script's answer and the commit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "online_exports/snapshot_export.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;

class SnapshotExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(fs::temp_directory_path()) / ("tellan-snapshot-" + random_uuid_v4());
        fs::create_directories(root_ / ".tellan-online-x");
        spec_.sourceUrl = "https://example.com/roads.geojson";
        spec_.layer = "roads";
        spec_.outputs = {"geojson"};
        in_.staging = root_ / ".tellan-online-x";
        in_.extension = "geojson";
        in_.bytes = R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
                    R"("geometry":{"type":"Point","coordinates":[116,40]}},{"type":"Feature","properties":{"n":2},)"
                    R"("geometry":{"type":"Point","coordinates":[117,41]}}]})";
        in_.info = json::object({{"featureCount", std::uint64_t{2}}, {"protocol", "geojson"}});
        in_.spec = &spec_;
        in_.cancel = &cancel_;
        in_.plan_hash = sha256_hex("plan");
        in_.output_dir = root_ / "roads";
        in_.root = root_;
        in_.progress = [this](const records::DataProgress& p) { phases_.push_back(p.phase); };
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    records::OnlineSpec spec_;
    std::atomic<bool> cancel_{false};
    SnapshotExport in_;
    std::vector<std::string> phases_;
};

TEST_F(SnapshotExportTest, RequestFollowsTheSpecAndTheRetrieval) {
    auto request = export_request(in_);
    EXPECT_EQ(request.find("storageLayer")->as_string(), "roads");
    EXPECT_EQ(request.find("expectedFeatures")->as_u64(), 2u);
    EXPECT_EQ(request.find("inputPath")->as_string(), (in_.staging / "input.geojson").string());
    EXPECT_TRUE(request.find("targetCrs")->is_null());
    EXPECT_TRUE(request.find("boundary")->is_null());

    in_.info = json::object({{"remoteLayer", true}});
    request = export_request(in_);
    EXPECT_TRUE(request.find("storageLayer")->is_null());
    EXPECT_TRUE(request.find("expectedFeatures")->is_null());
}

TEST_F(SnapshotExportTest, PhaseFollowsTheTargetCrsByteForByte) {
    spec_.outputs = {"gpkg"};
    for (auto [crs, phase] : {std::pair{"EPSG:4326", "packaging"}, {"epsg:4326", "reprojecting"}, {"EPSG:3857", "reprojecting"}}) {
        phases_.clear();
        spec_.targetCrs = crs;
        export_local_vector_snapshot(in_, {});
        ASSERT_FALSE(phases_.empty());
        EXPECT_EQ(phases_.front(), phase) << crs;
        fs::remove_all(in_.output_dir);
        fs::remove_all(in_.staging);
        fs::create_directories(in_.staging);
    }
}

TEST_F(SnapshotExportTest, RefusalsOfTheExportReachTheUserAndKeepTheSnapshot) {
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"one feature over the plan", [this] { spec_.maxFeatures = 1; }, "要素超过计划上限，未导出截断的数据"},
        {"the service counted otherwise",
         [this] { in_.info = json::object({{"featureCount", std::uint64_t{3}}}); }, "实际读取的要素数量与服务结果不一致"},
        {"GeoJSON in a projected system", [this] { spec_.targetCrs = "EPSG:3857"; },
         "GeoJSON 固定为 WGS84；其他坐标系请选择 GeoPackage"},
        {"cancelled", [this] { cancel_.store(true); }, "任务已取消"},
    };
    for (const auto& c : cases) {
        spec_.maxFeatures = 10;
        spec_.targetCrs.reset();
        cancel_.store(false);
        in_.info = json::object({{"featureCount", std::uint64_t{2}}});
        c.arrange();
        auto outcome = export_local_vector_snapshot(in_, {});
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.message) << c.what;
        // A failure before the clean-up step keeps the stored snapshot for the runner to remove.
        EXPECT_TRUE(fs::exists(in_.staging / "input.geojson")) << c.what;
        EXPECT_FALSE(fs::exists(in_.staging / "manifest.json")) << c.what;
        fs::remove(in_.staging / "input.geojson");
    }
    // An export that outlives its limit is abandoned.
    cancel_.store(false);
    auto late = export_local_vector_snapshot(in_, ExportServices{std::chrono::milliseconds(0)});
    EXPECT_EQ(late.error(), "数据导出超过 180 秒");
}

TEST_F(SnapshotExportTest, AnOutputFolderThatAppearsMeanwhileIsNeverReplaced) {
    // The real script, and a folder created at the target while it runs.
    spec_ = task_engine::online_spec_validate(spec_).value();
    fs::create_directories(in_.output_dir);
    std::ofstream(fs::path(in_.output_dir) / "keep.txt") << "mine";
    auto outcome = export_local_vector_snapshot(in_, {});
    EXPECT_EQ(outcome.error(), "成果目录已存在，未覆盖原文件");
    EXPECT_TRUE(fs::exists(fs::path(in_.output_dir) / "keep.txt"));
    EXPECT_FALSE(fs::exists(fs::path(in_.output_dir) / "manifest.json"));

    // An empty folder counts as existing too: the rename refuses to replace it.
    fs::remove_all(in_.output_dir);
    fs::create_directories(in_.output_dir);
    EXPECT_EQ(commit_staging(in_.staging, in_.output_dir, root_).error(), "成果目录已存在，未覆盖原文件");
    EXPECT_TRUE(fs::exists(in_.staging));
    EXPECT_EQ(commit_staging(in_.staging, in_.output_dir, root_ / "elsewhere").error(), "工作区路径已变化");
    fs::remove_all(in_.output_dir);
    EXPECT_TRUE(commit_staging(in_.staging, in_.output_dir, root_));
    EXPECT_FALSE(fs::exists(in_.staging));
}

}  // namespace
}  // namespace tellan::online_exports
