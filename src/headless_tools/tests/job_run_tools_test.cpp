// A run without a window plans, starts and follows a real imagery job against a loopback
// tile server, then reads its verified output manifest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "headless_fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::headless_tools {
namespace {

namespace engine = task_engine;
using testing::shown;

class JobRunTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
        for (int x = 836; x <= 851; ++x)
            for (int y = 383; y <= 398; ++y)
                server_.on(fmt::format("/10/{}/{}.png", x, y),
                           [png](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_content(png, "image/png"); });
        engine::HttpSource source;
        source.id = "loopback-" + conversation_;
        source.name = "Loopback tiles";
        source.attribution = "fixture";
        source.urlTemplate = server_.url("/{z}/{x}/{y}.png");
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        plans_.emplace(harness_.app().ledger_path, conversation_, source,
                       engine::SourceEndpointChecks{[](const engine::HttpSource& s) -> Result<void> {
                                                        if (auto ok = core::validate_source(s); !ok)
                                                            return std::unexpected(ok.error().command_error());
                                                        return {};
                                                    },
                                                    [](const engine::HttpSource& s) { return core::source_fingerprint(s); }});
    }
    void TearDown() override {
        wait_idle();
        HeadlessTest::TearDown();
    }
    void wait_idle() {
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }

    core::testing::TileServer server_;
    std::optional<app::testing::ImageryPlans> plans_;
};

TEST_F(JobRunTools, PlannedJobRunsToAVerifiedManifest) {
    const auto made = run_json(
        "plan_imagery", fmt::format(R"({{"sourceId":"{}","zoom":10,"bounds":[116.0,39.8,116.3,40.0],)"
                                    R"("outputFormats":["mbtiles"],"exportOptions":{{"targetCrs":"EPSG:3857"}}}})",
                                    plans_->source().id));
    ASSERT_TRUE(made) << shown(made);
    const std::string plan_id = (*made)["planId"].as_string();
    const auto started = run_json("jobs_start", fmt::format(R"({{"planId":"{}"}})", plan_id));
    ASSERT_TRUE(started) << shown(started);
    EXPECT_EQ((*started)["reused"], json::Value(false));
    EXPECT_EQ((*started)["background"], json::Value(true));
    const std::string job_id = (*started)["jobId"].as_string();
    wait_idle();

    const auto report = run_json("jobs_get", fmt::format(R"({{"jobId":"{}"}})", job_id));
    ASSERT_TRUE(report) << shown(report);
    EXPECT_EQ((*report)["state"], json::Value("completed")) << shown(report);
    EXPECT_EQ((*report)["completedTiles"], (*made)["totalTiles"]);
    EXPECT_EQ((*report)["workerActive"], json::Value(false));

    const auto manifest = run_json("artifacts_inspect", fmt::format(R"({{"jobId":"{}"}})", job_id));
    ASSERT_TRUE(manifest) << shown(manifest);
    for (const char* key : {"schemaVersion", "kind", "id", "assets", "provenance"})
        EXPECT_NE(manifest->find(key), nullptr) << key << " in " << shown(manifest);
    EXPECT_EQ(manifest->find("outputDirectory"), nullptr);

    // A second start reuses the finished job and starts nothing.
    const auto again = run_json("jobs_start", fmt::format(R"({{"planId":"{}"}})", plan_id));
    EXPECT_EQ(shown(again), fmt::format(R"({{"background":true,"jobId":"{}","planId":"{}","reused":true,"state":"completed"}})",
                                        job_id, plan_id));
}

TEST_F(JobRunTools, APausedJobThatNoWorkerRunsIsResumed) {
    const auto made = run_json(
        "plan_imagery", fmt::format(R"({{"sourceId":"{}","zoom":10,"bounds":[116.0,39.8,116.3,40.0],)"
                                    R"("outputFormats":["mbtiles"],"exportOptions":{{"targetCrs":"EPSG:3857"}}}})",
                                    plans_->source().id));
    ASSERT_TRUE(made) << shown(made);
    const std::string plan_id = (*made)["planId"].as_string();
    // A job the desktop started and paused, whose task is gone.
    const auto& ledger_path = harness_.app().ledger_path;
    auto approval = engine::approvals_grant(ledger_path, "alice", conversation_, plan_id, (*made)["planHash"].as_string());
    ASSERT_TRUE(approval) << approval.error().message;
    auto job = engine::jobs_start(ledger_path, "alice", conversation_, plan_id, (*made)["planHash"].as_string(),
                                  approval->approvalId, "desktop-" + plan_id);
    ASSERT_TRUE(job) << job.error().message;
    plans_->set_state(job->jobId, engine::JobState::downloading);
    plans_->set_state(job->jobId, engine::JobState::paused);

    const auto resumed = run_json("jobs_start", fmt::format(R"({{"planId":"{}"}})", plan_id));
    ASSERT_TRUE(resumed) << shown(resumed);
    EXPECT_EQ((*resumed)["reused"], json::Value(true));
    EXPECT_EQ((*resumed)["jobId"], json::Value(job->jobId));
    EXPECT_NE((*resumed)["state"], json::Value("paused")) << shown(resumed);
    wait_idle();
    EXPECT_EQ(plans_->state_of(job->jobId), engine::JobState::completed);
}

}  // namespace
}  // namespace tellan::headless_tools
