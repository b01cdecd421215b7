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

// Fixture that gives each test its own loopback tile server and a plan helper whose source points
// to it. Running jobs are drained before the harness goes away.
class JobRunTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
        // At zoom 10, in standard Web Mercator tiling, the bounds 116.0 to 116.3 east and 39.8 to
        // 40.0 north fall on columns 841 to 842 and rows 387 to 388, well inside this 16 by 16
        // block. Moving a test's area outside the block leaves its tiles unserved. Each handler
        // holds its own copy of png, because it answers requests after SetUp has returned.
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
        // Filled only after the base SetUp, since it takes the harness's ledger path and the
        // conversation. The two callbacks run core's real validation and fingerprint on the
        // source.
        plans_.emplace(harness_.app().ledger_path, conversation_, source,
                       engine::SourceEndpointChecks{[](const engine::HttpSource& s) -> Result<void> {
                                                        if (auto ok = core::validate_source(s); !ok)
                                                            return std::unexpected(ok.error().command_error());
                                                        return {};
                                                    },
                                                    [](const engine::HttpSource& s) { return core::source_fingerprint(s); }});
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, perhaps with a worker still fetching from server_,
        // so the jobs must end before the base class tears down.
        wait_idle();
        HeadlessTest::TearDown();
    }
    void wait_idle() {
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        // The wait gives up the mutex while it sleeps, so workers can take their jobs out of the
        // registry. The predicate is tested first, so an empty registry returns at once. There is
        // no timeout: a job that stays registered blocks the test here.
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }

    core::testing::TileServer server_;
    std::optional<app::testing::ImageryPlans> plans_;
};

TEST_F(JobRunTools, PlannedJobRunsToAVerifiedManifest) {
    // Doubled braces are fmt's escape for literal ones, so only the single {} takes the source id.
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
    // The start answers while the job runs in the background; without this wait the report below
    // could catch it half done.
    wait_idle();

    const auto report = run_json("jobs_get", fmt::format(R"({{"jobId":"{}"}})", job_id));
    ASSERT_TRUE(report) << shown(report);
    EXPECT_EQ((*report)["state"], json::Value("completed")) << shown(report);
    // Compared with the plan's own count rather than a fixed number, so the check holds if the
    // bounds change.
    EXPECT_EQ((*report)["completedTiles"], (*made)["totalTiles"]);
    EXPECT_EQ((*report)["workerActive"], json::Value(false));

    const auto manifest = run_json("artifacts_inspect", fmt::format(R"({{"jobId":"{}"}})", job_id));
    ASSERT_TRUE(manifest) << shown(manifest);
    for (const char* key : {"schemaVersion", "kind", "id", "assets", "provenance"})
        EXPECT_NE(manifest->find(key), nullptr) << key << " in " << shown(manifest);
    // The manifest answer must leave out the output directory and give the folder relative to the
    // workspace instead.
    EXPECT_EQ(manifest->find("outputDirectory"), nullptr);
    // The bundle is named by its folder in the workspace, where its manifest lies.
    const std::string folder = (*made)["outputFolder"].as_string();
    EXPECT_EQ((*manifest)["outputFolder"], json::Value(folder));
    EXPECT_EQ((*report)["outputFolder"], json::Value(folder));
    EXPECT_TRUE(std::filesystem::is_regular_file(workspace_ / folder / "manifest.json")) << folder;

    // A second start reuses the finished job and starts nothing.
    const auto again = run_json("jobs_start", fmt::format(R"({{"planId":"{}"}})", plan_id));
    // Comparing the whole text also proves that no further field is answered. The same job id with
    // reused true shows that the plan is tied to its finished job.
    EXPECT_EQ(shown(again), fmt::format(R"({{"background":true,"jobId":"{}","outputFolder":"{}","planId":"{}",)"
                                        R"("reused":true,"state":"completed"}})",
                                        job_id, folder, plan_id));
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
    // The engine call gets only the ledger path, not the app's registry of running jobs, so the
    // job exists in the ledger with no worker behind it. The approval is granted for the same plan
    // hash that the start passes.
    auto job = engine::jobs_start(ledger_path, "alice", conversation_, plan_id, (*made)["planHash"].as_string(),
                                  approval->approvalId, "desktop-" + plan_id);
    ASSERT_TRUE(job) << job.error().message;
    plans_->set_state(job->jobId, engine::JobState::downloading);
    plans_->set_state(job->jobId, engine::JobState::paused);

    const auto resumed = run_json("jobs_start", fmt::format(R"({{"planId":"{}"}})", plan_id));
    ASSERT_TRUE(resumed) << shown(resumed);
    EXPECT_EQ((*resumed)["reused"], json::Value(true));
    EXPECT_EQ((*resumed)["jobId"], json::Value(job->jobId));
    // The worker runs at the same time as this check, so the exact state is not fixed; it must
    // only have left paused.
    EXPECT_NE((*resumed)["state"], json::Value("paused")) << shown(resumed);
    wait_idle();
    EXPECT_EQ(plans_->state_of(job->jobId), engine::JobState::completed);
}

// jobs_start follows the workspace's permission on both roads; a confirmation the model writes
// into the arguments, directly or through a connector, is never the user's.
TEST_F(JobRunTools, StartFollowsThePermissionOnBothRoads) {
    struct Case {
        bool window;
        WorkspacePermission permission;
        bool through_connector;
    };
    // Confirmation is tried on all four pairs of window and connector, where every start must be
    // refused. Full access is tried directly, once with a window and once without, which makes the
    // two jobs counted at the end.
    const Case cases[] = {
        {false, WorkspacePermission::confirmEach, false}, {false, WorkspacePermission::confirmEach, true},
        {true, WorkspacePermission::confirmEach, false},  {true, WorkspacePermission::confirmEach, true},
        {false, WorkspacePermission::fullAccess, false},  {true, WorkspacePermission::fullAccess, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("window {} full {} connector {}", c.window,
                                 c.permission == WorkspacePermission::fullAccess, c.through_connector));
        ++n;
        const auto call = [&](std::string tool, json::Value args) {
            // The key must be built before tool is moved away below. It differs by tool and case:
            // the second case's connector call without a window runs under
            // "ai:run-start:mcp_call-2".
            const std::string key = fmt::format("{}-{}", tool, n);
            return c.window ? run_in_window(std::move(tool), std::move(args), {}, key)
                            : run(std::move(tool), std::move(args), {}, "ai:run-start:" + key);
        };
        // Planning is done under full access, so that the case's permission, set afterwards, bears
        // on the start alone.
        set_permission(WorkspacePermission::fullAccess);
        // Each case plans its own area, so that no plan is given back for another.
        const double west = 116.0 + 0.01 * n;
        const auto made = call("plan_imagery", json::parse(fmt::format(
            R"({{"sourceId":"{}","zoom":10,"bounds":[{},39.8,{},40.0],"outputFormats":["mbtiles"],)"
            R"("exportOptions":{{"targetCrs":"EPSG:3857"}}}})", plans_->source().id, west, west + 0.2)).value());
        ASSERT_TRUE(made) << shown(made);
        set_permission(c.permission);
        json::Value start = json::object({{"planId", (*made)["planId"]}, {"confirmed", true}});
        // The connector road wraps the same tool name and arguments in mcp_call. Only one branch
        // of the conditional runs, so start is moved once.
        const auto started = c.through_connector
                                 ? call("mcp_call", json::object({{"connectorId", "builtin-schedules"},
                                                                  {"toolName", "jobs_start"},
                                                                  {"arguments", std::move(start)}}))
                                 : call("jobs_start", std::move(start));
        // Both roads must give the very same refusal, although the arguments say confirmed. Such a
        // case ends here, as there is no job to follow.
        if (c.permission == WorkspacePermission::confirmEach) {
            EXPECT_EQ(shown(started), "APPROVAL_REQUIRED 当前工作区要求确认下载计划");
            continue;
        }
        ASSERT_TRUE(started) << shown(started);
        EXPECT_EQ((*started)["reused"], json::Value(false));
        wait_idle();
        const auto report = run("jobs_get", json::object({{"jobId", (*started)["jobId"]}}));
        ASSERT_TRUE(report) << shown(report);
        EXPECT_EQ((*report)["state"], json::Value("completed")) << shown(report);
    }
    // The four refused cases must leave no job behind, not even a queued one.
    EXPECT_EQ(run_json("jobs_list", "{}").value()["jobs"].as_array().size(), 2u) << "only the two starts made jobs";
}

}  // namespace
}  // namespace tellan::headless_tools
