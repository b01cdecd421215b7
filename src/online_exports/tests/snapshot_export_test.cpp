// The snapshot export's request, its handling of the script's answer and the commit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

    ExportServices stand_in(const std::string& body) {
        const fs::path script = root_ / "python3";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        ::chmod(script.c_str(), 0755);
        ExportServices services;
        services.runtime.python = script;
        return services;
    }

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
    for (auto [crs, phase] : {std::pair{"EPSG:4326", "packaging"}, {"epsg:4326", "reprojecting"}, {"EPSG:3857", "reprojecting"}}) {
        phases_.clear();
        spec_.targetCrs = crs;
        auto failed = export_local_vector_snapshot(in_, stand_in("echo '{\"error\":\"x\"}'"));
        ASSERT_FALSE(failed);
        ASSERT_FALSE(phases_.empty());
        EXPECT_EQ(phases_.front(), phase) << crs;
        fs::remove(in_.staging / "input.geojson");
    }
}

TEST_F(SnapshotExportTest, ScriptAnswersThatAreRefused) {
    const struct {
        const char* what;
        std::string body;
        std::string message;
    } cases[] = {
        {"error text wins", R"(echo '{"error":"要素超过计划上限，未导出截断的数据","featureCount":2}')",
         "要素超过计划上限，未导出截断的数据"},
        {"nonzero exit", "echo '{}'; exit 3", "数据导出返回无效结果"},
        {"over one MiB", "head -c 1048577 /dev/zero | tr '\\0' ' '", "数据导出返回无效结果"},
        {"not JSON", "echo 'Traceback'", "数据导出返回无效记录"},
        {"not an object", "echo '[1]'", "数据导出返回无效记录"},
    };
    for (const auto& c : cases) {
        auto outcome = export_local_vector_snapshot(in_, stand_in(c.body));
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.message) << c.what;
        // A failure before the clean-up step keeps the stored snapshot for the runner to remove.
        EXPECT_TRUE(fs::exists(in_.staging / "input.geojson")) << c.what;
        fs::remove(in_.staging / "input.geojson");
    }
    // Exactly one MiB of white space is accepted as output size but is no record.
    auto exact = export_local_vector_snapshot(in_, stand_in("head -c 1048576 /dev/zero | tr '\\0' ' '"));
    EXPECT_EQ(exact.error(), "数据导出返回无效记录");
}

TEST_F(SnapshotExportTest, CancelWhileTheScriptRunsKillsIt) {
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel_.store(true);
    });
    auto started = std::chrono::steady_clock::now();
    auto outcome = export_local_vector_snapshot(in_, stand_in("sleep 30"));
    canceller.join();
    EXPECT_EQ(outcome.error(), "任务已取消");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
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
