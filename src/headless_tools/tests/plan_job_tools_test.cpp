// The imagery planning and job tools over a real ledger: the zoom and region rules, plan
// views that never show a path, the owner check, the split batch that keeps its stored plans,
// and the job reports with their newest events.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "headless_fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/core/failure_diagnostic.hpp"
#include "tellan/task_engine/boundary_commands.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::headless_tools {
namespace {

namespace engine = task_engine;
using testing::shown;

// A square boundary of `degrees` on a side with its south-west corner at (116, 39).
engine::BoundaryGeometry square(double degrees) {
    // square(0.01) gives the corners (116, 39), (116.01, 39), (116.01, 39.01) and (116, 39.01).
    const double e = 116 + degrees, n = 39 + degrees;
    // The ring repeats its first point to close itself. The nesting runs from polygons to polygon,
    // ring and point, and value() throws if the text cannot be read as a boundary.
    return json::from_value<engine::BoundaryGeometry>(
               json::parse(fmt::format(R"({{"polygons":[[[[116,39],[{0},39],[{0},{1}],[116,{1}],[116,39]]]]}})", e, n))
                   .value())
        .value();
}

// Fixture with a plan helper on the harness's ledger, using the helper's default source. Tests mix
// tool calls with direct engine calls on that same ledger to set up states the tools must then
// report.
class PlanJobTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        plans_.emplace(harness_.app().ledger_path, conversation_);
    }
    std::string source() const { return plans_->source().id; }
    std::string plan_args(std::string_view extra) const {
        // The extra fields come last, after a comma the template already supplies. They must
        // therefore not be empty nor start with a comma: passing "zoom":10 ends the object with
        // ,"zoom":10}.
        return fmt::format(R"({{"sourceId":"{}","outputFormats":["geotiff"],"exportOptions":{{"targetCrs":"EPSG:3857"}},{}}})",
                           source(), extra);
    }
    engine::StoredBoundary saved_boundary(std::string name, double degrees) {
        // Saved for the account and conversation the tools run under, so that a tool can find it
        // by id. A failed save throws and ends the test.
        return engine::boundaries_save(harness_.app().ledger_path, "alice", conversation_, std::move(name),
                                       square(degrees))
            .value();
    }

    std::optional<app::testing::ImageryPlans> plans_;
};

TEST_F(PlanJobTools, PlanArgumentsAreRefusedInTheirOrder) {
    struct Case {
        std::string args;
        const char* expected;
    };
    const std::string bounds = R"("bounds":[116.3,39.9,116.31,39.91])";
    // Each case shows which check speaks first. An unknown source is reported although zoom and
    // region are missing too. No zoom and two kinds of zoom share one message, whereas half a
    // range names the missing end. A null overlay list is refused, although leaving the field out
    // is fine.
    const Case cases[] = {
        {R"({"sourceId":"no-such-source"})", "SOURCE_NOT_FOUND 图源不存在"},
        {plan_args(bounds), "INPUT_INVALID 请提供一种缩放参数"},
        {plan_args(bounds + R"(,"zoom":12,"zoomLevels":[12])"), "INPUT_INVALID 请提供一种缩放参数"},
        {plan_args(bounds + R"(,"zoomMin":5)"), "TOOL_INPUT_INVALID 参数 zoomMax 无效"},
        {plan_args(bounds + R"(,"zoomMax":5)"), "TOOL_INPUT_INVALID 参数 zoomMin 无效"},
        {plan_args(bounds + R"(,"zoomMin":21,"zoomMax":23)"), "INPUT_INVALID 缩放区间无效"},
        {plan_args(bounds + R"(,"zoomMin":9,"zoomMax":8)"), "INPUT_INVALID 缩放区间无效"},
        {plan_args(bounds + R"(,"zoom":23)"), "INPUT_INVALID 缩放级别无效"},
        {plan_args(bounds + R"(,"zoomLevels":[])"), "INPUT_INVALID 缩放级别无效"},
        {plan_args(R"("zoom":10,"boundaryId":7)"), "INPUT_INVALID 影像计划参数无效"},
        {plan_args(bounds + R"(,"zoom":10,"overlaySourceIds":null)"), "INPUT_INVALID 注记参数无效"},
        {plan_args(bounds + R"(,"zoom":10,"overlaySourceIds":["missing"])"), "SOURCE_NOT_FOUND 注记图源不存在"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(run_json("plan_imagery", c.args)), c.expected) << c.args;
    const auto batch = [&](std::string_view extra) { return shown(run_json("plan_imagery_batch", plan_args(extra))); };
    EXPECT_EQ(batch(R"("zoom":10,"boundaryIds":[],"mode":"split")"), "INPUT_INVALID 请选择 1 到 32 个范围");
    // The mode is matched by case, so "Merge" is not accepted as a spelling of a known mode.
    EXPECT_EQ(batch(R"("zoom":10,"boundaryIds":["a"],"mode":"Merge")"), "INPUT_INVALID 批量模式无效");
}

TEST_F(PlanJobTools, PlanViewsShowNoPathAndFollowThePermission) {
    const auto boundary = saved_boundary("西城", 0.01);
    // Both a saved boundary and plain bounds are passed, to show which one wins. The range 10 to
    // 11 must come back as the list [10,11].
    const auto made = run_json(
        "plan_imagery", plan_args(fmt::format(R"("zoomMin":10,"zoomMax":11,"boundaryId":"{}","bounds":[0,0,1,1])",
                                              boundary.summary.boundaryId)));
    ASSERT_TRUE(made) << shown(made);
    const auto& view = *made;
    EXPECT_EQ(json::to_text(view["zoomLevels"]), "[10,11]");
    EXPECT_EQ(json::to_text(view["bounds"]), json::to_text(json::to_value(boundary.summary.bounds)))
        << "the saved boundary's bounds replace the argument";
    EXPECT_EQ(view["name"], json::Value("西城"));
    EXPECT_EQ(view["outputLocation"], json::Value("当前本机工作区中的新文件夹"));
    // The folder is named by its place in the workspace: the plan's own output folder.
    {
        // The view is checked against the stored plan, read straight from the ledger. The first
        // value() unwraps the read, the second the plan that may be absent.
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        const auto stored = engine::ledger_plan_get(ledger, view["planId"].as_string()).value().value();
        ASSERT_TRUE(view["outputFolder"].is_string()) << shown(made);
        EXPECT_EQ(workspace_ / view["outputFolder"].as_string(), std::filesystem::path(stored.plan.spec.outputDirectory));
    }
    EXPECT_EQ(view["permission"], json::Value("fullAccess"));
    EXPECT_EQ(view["requiresPlanConfirmation"], json::Value(false));
    EXPECT_EQ(view["targetCrs"], json::Value("EPSG:3857"));
    // Searching the whole answer catches the workspace path in any field, not just in those
    // checked above.
    EXPECT_EQ(json::to_text(made.value()).find(workspace_.string()), std::string::npos);

    // The same execution key finds the same plan.
    const auto again = run_json(
        "plan_imagery", plan_args(fmt::format(R"("zoomMin":10,"zoomMax":11,"boundaryId":"{}")", boundary.summary.boundaryId)));
    EXPECT_EQ(again.value()["planId"], view["planId"]);

    // plans_get: no name, the permission of the moment, and only in this conversation.
    set_permission(WorkspacePermission::confirmEach);
    const auto got = run_json("plans_get", fmt::format(R"({{"planId":"{}"}})", view["planId"].as_string()));
    ASSERT_TRUE(got) << shown(got);
    EXPECT_EQ(got->find("name"), nullptr);
    // The plan was made under full access and answered false then. It now answers true, so the
    // value is worked out on reading and not stored with the plan.
    EXPECT_EQ((*got)["requiresPlanConfirmation"], json::Value(true));
    EXPECT_EQ((*got)["totalTiles"], view["totalTiles"]);
    const std::string other = conversation_ + "-b";
    // The other conversation gets full access, so that the refusal can only come from the owner
    // check.
    set_permission(WorkspacePermission::fullAccess, other);
    EXPECT_EQ(run_json("plans_get", fmt::format(R"({{"planId":"{}"}})", view["planId"].as_string()), other)
                  .error()
                  .code,
              "PLAN_NOT_OWNED");
    EXPECT_EQ(shown(run_json("plans_get", R"({"planId":7})")), "TOOL_INPUT_INVALID 参数 planId 无效");
}

TEST_F(PlanJobTools, SplitBatchAnswersTheStoredPlansBesideTheFailedRegion) {
    const auto small = saved_boundary("small", 0.01);
    // Six degrees at zoom 16 are about 1092 columns by 1471 rows, some 1.6 million tiles, while
    // 0.01 degrees is under two columns wide.
    const auto huge = saved_boundary("huge", 6);  // far beyond a tool plan's tile limit at zoom 16
    const auto also_small = saved_boundary("also small", 0.02);
    // The region that fails stands between two that succeed, to prove that the batch goes on after
    // a failure.
    const auto made = run_json("plan_imagery_batch",
                               plan_args(fmt::format(R"("zoom":16,"mode":"split","boundaryIds":["{}","{}","{}"])",
                                                     small.summary.boundaryId, huge.summary.boundaryId,
                                                     also_small.summary.boundaryId)));
    // One region too large does not fail the call: its error is answered beside the plans.
    ASSERT_TRUE(made) << shown(made);
    const auto& plans = (*made)["plans"].as_array();
    ASSERT_EQ(plans.size(), 2u) << shown(made);
    // The plans keep the order of the ids asked for, with the failed one left out.
    EXPECT_EQ(json::to_text(plans[0]["name"]), R"("small")");
    EXPECT_EQ(json::to_text(plans[1]["name"]), R"("also small")");
    const auto& errors = (*made)["errors"].as_array();
    ASSERT_EQ(errors.size(), 1u) << shown(made);
    EXPECT_EQ(json::to_text(errors[0]["boundaryId"]), json::to_text(json::Value(huge.summary.boundaryId)));
    // Both answered plans are stored and readable.
    for (const auto& plan : plans)
        EXPECT_TRUE(run_json("plans_get", fmt::format(R"({{"planId":"{}"}})", plan["planId"].as_string())));
    // A boundary of another conversation ends the batch before any plan is stored.
    auto foreign = engine::boundaries_save(harness_.app().ledger_path, "alice", conversation_ + "-x", "x", square(0.01));
    ASSERT_TRUE(foreign);
    // Unlike an oversized region, a boundary that is not this conversation's fails the whole call,
    // even though the first id is good.
    EXPECT_FALSE(run_json("plan_imagery_batch",
                          plan_args(fmt::format(R"("zoom":16,"mode":"split","boundaryIds":["{}","{}"])",
                                                small.summary.boundaryId, foreign->summary.boundaryId))));
}

TEST_F(PlanJobTools, JobsStartFollowsThePermissionAndReportsNewestEvents) {
    const auto made = run_json("plan_imagery", plan_args(R"("zoom":10,"bounds":[116.3,39.9,116.31,39.91])"));
    ASSERT_TRUE(made) << shown(made);
    const std::string plan_id = (*made)["planId"].as_string();
    const std::string start = fmt::format(R"({{"planId":"{}"}})", plan_id);

    set_permission(WorkspacePermission::confirmEach);
    EXPECT_EQ(shown(run_json("jobs_start", start)), "APPROVAL_REQUIRED 当前工作区要求确认下载计划");
    // The refused start must not leave a queued job in the ledger.
    EXPECT_EQ(shown(run_json("jobs_list", "{}")), R"({"jobs":[]})") << "nothing was started";

    // A job made the way the desktop starts one, then followed by the tools.
    set_permission(WorkspacePermission::fullAccess);
    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    auto plan = engine::ledger_plan_get(ledger, plan_id).value().value();
    auto approval = engine::approvals_grant(harness_.app().ledger_path, "alice", conversation_, plan_id,
                                            plan.plan.planHash);
    ASSERT_TRUE(approval) << approval.error().message;
    // Written to the ledger by the engine alone. No worker runs it, so its state changes only
    // through the calls below.
    auto job = engine::jobs_start(harness_.app().ledger_path, "alice", conversation_, plan_id, plan.plan.planHash,
                                  approval->approvalId, "key-" + plan_id);
    ASSERT_TRUE(job) << job.error().message;
    plans_->set_state(job->jobId, engine::JobState::downloading);
    // More events than one page of the events body: the report shows the newest.
    for (std::uint64_t done = 1; done <= 520; ++done)
        ASSERT_TRUE(engine::ledger_record_progress(ledger, job->jobId, done, 1000, UtcTime::now()));
    // Pausing comes after the last progress step, which makes it the newest event and puts 520
    // tiles second.
    plans_->set_state(job->jobId, engine::JobState::paused);

    const std::string by_job = fmt::format(R"({{"jobId":"{}"}})", job->jobId);
    const auto report = run_json("jobs_get", by_job);
    ASSERT_TRUE(report) << shown(report);
    EXPECT_EQ((*report)["completedTiles"], json::Value(520));
    EXPECT_EQ((*report)["state"], json::Value("paused"));
    EXPECT_EQ((*report)["totalTiles"], json::Value(plan.plan.totalTiles));
    const auto& events = (*report)["events"].as_array();
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0]["state"], json::Value("paused")) << "newest first";
    EXPECT_EQ(events[1]["completedTiles"], json::Value(520));
    // Both tools answer the same report for a job, down to the text.
    EXPECT_EQ(shown(run_json("jobs_events", by_job)), shown(report));

    const std::string folder = (*made)["outputFolder"].as_string();
    EXPECT_EQ((*report)["outputFolder"], json::Value(folder));
    const auto listed = run_json("jobs_list", "{}");
    // The listing carries just these fields. workerActive is false because the job was never
    // handed to a worker.
    EXPECT_EQ(shown(listed), fmt::format(R"({{"jobs":[{{"jobId":"{}","outputFolder":"{}","planId":"{}","state":"paused",)"
                                         R"("workerActive":false}}]}})",
                                         job->jobId, folder, plan_id));
    // Another conversation of the same account sees neither the job nor its report.
    const std::string other = conversation_ + "-b";
    // Full access here too, so that a missing permission cannot be what hides the job.
    set_permission(WorkspacePermission::fullAccess, other);
    EXPECT_EQ(shown(run_json("jobs_list", "{}", other)), R"({"jobs":[]})");
    EXPECT_EQ(run_json("jobs_get", by_job, other).error().code, "PLAN_NOT_OWNED");
    // A job that does not exist has its own code, apart from one that belongs to another
    // conversation.
    EXPECT_EQ(run_json("jobs_get", R"({"jobId":"job-none"})").error().code, "JOB_NOT_FOUND_IN_AGENT");
    // The job is only paused, so there is no manifest to show yet.
    EXPECT_EQ(run_json("artifacts_inspect", by_job).error().code, "ARTIFACT_NOT_READY");

    // A storage failure's report names its folders without their paths.
    core::DiskPreflight disk;
    // The location is given by its full path under the workspace; the report must cut it down to
    // "run-1" and leave the sizes alone.
    disk.volumes.push_back(core::DiskVolumeCheck{
        .locations = {core::DiskLocation{"output", (workspace_ / "run-1").string(), 10}},
        .requiredBytes = 10, .availableBytes = 1, .sufficient = false});
    // The transition names the state it starts from, so the job must still be paused at this
    // point.
    ASSERT_TRUE(engine::ledger_transition_job(ledger, job->jobId, engine::JobState::paused, engine::JobState::failed,
                                              "DISK_INSUFFICIENT", UtcTime::now(),
                                              core::FailureDiagnostic{core::StorageFailure{disk}}));
    const auto failed = run_json("jobs_get", by_job);
    ASSERT_TRUE(failed) << shown(failed);
    // The failure is now the newest event and therefore stands first.
    EXPECT_EQ(json::to_text(failed.value()["events"].as_array()[0]["failureDiagnostic"]["report"]["volumes"]),
              R"([{"availableBytes":1,"locations":[{"path":"run-1","requiredBytes":10,"role":"output"}],)"
              R"("requiredBytes":10,"sufficient":false}])");

    // A cancelled job is reused as it is.
    plans_->set_state(job->jobId, engine::JobState::cancelled);
    // Unlike a paused job, a cancelled one is not started again: the answer gives the old job id
    // and the state unchanged.
    EXPECT_EQ(shown(run_json("jobs_start", start)),
              fmt::format(R"({{"background":true,"jobId":"{}","outputFolder":"{}","planId":"{}","reused":true,)"
                          R"("state":"cancelled"}})",
                          job->jobId, folder, plan_id));
}

TEST_F(PlanJobTools, AnOlderJobIsListedBehindAHundredNewerOnesOfOtherConversations) {
    const auto made = run_json("plan_imagery", plan_args(R"("zoom":10,"bounds":[116.3,39.9,116.31,39.91])"));
    ASSERT_TRUE(made) << shown(made);
    const std::string plan_id = (*made)["planId"].as_string();
    const auto& ledger_path = harness_.app().ledger_path;
    auto approval = engine::approvals_grant(ledger_path, "alice", conversation_, plan_id, (*made)["planHash"].as_string());
    ASSERT_TRUE(approval) << approval.error().message;
    // This job must be made before the hundred others, so that it is the oldest of the account.
    auto ours = engine::jobs_start(ledger_path, "alice", conversation_, plan_id, (*made)["planHash"].as_string(),
                                   approval->approvalId, "key-" + plan_id);
    ASSERT_TRUE(ours) << ours.error().message;
    // The account's hundred newest jobs all belong to another conversation.
    for (int i = 0; i < 100; ++i) plans_->job(plans_->approved(fmt::format("other{}", i), "alice", "conv-elsewhere-01"),
                                              "alice", "conv-elsewhere-01");
    // The job is still queued, since nothing has moved it on from its start.
    const std::string listed =
        fmt::format(R"({{"jobs":[{{"jobId":"{}","outputFolder":"{}","planId":"{}","state":"queued","workerActive":false}}]}})",
                    ours->jobId, (*made)["outputFolder"].as_string(), plan_id);
    EXPECT_EQ(shown(run_json("jobs_list", "{}")), listed);

    // A plan whose visibility cannot be read keeps its job in the listing. The ledger is the
    // process's, so the column is given back for the tests that follow.
    struct UnreadableVisibility {
        engine::Ledger ledger;
        // A destructor gives the column back even when an ASSERT leaves the test early. It has no
        // way to report a failure, so the result is dropped.
        ~UnreadableVisibility() { (void)ledger.db.exec("ALTER TABLE plan_visibility RENAME COLUMN unreadable TO state"); }
    } broken{engine::ledger_open(ledger_path).value()};
    // The guard already exists when the column is renamed, so there is no moment at which a failed
    // check could leave the table changed.
    ASSERT_TRUE(broken.ledger.db.exec("ALTER TABLE plan_visibility RENAME COLUMN state TO unreadable"));
    EXPECT_EQ(shown(run_json("jobs_list", "{}")), listed);
}

TEST_F(PlanJobTools, ImageryTasksAreListedAndCleanedWithOutcomes) {
    EXPECT_EQ(shown(run_json("imagery_tasks_list", "{}")), R"({"tasks":[]})");
    const auto made = run_json("plan_imagery", plan_args(R"("zoom":10,"bounds":[116.3,39.9,116.31,39.91])"));
    ASSERT_TRUE(made) << shown(made);
    const std::string plan_id = (*made)["planId"].as_string();
    // A plan that was never started is a task too: its jobId and state are null, and only its
    // record is visible.
    EXPECT_EQ(shown(run_json("imagery_tasks_list", "{}")),
              fmt::format(R"({{"tasks":[{{"jobId":null,"planId":"{}","recordState":"visible","sourceName":"OSM",)"
                          R"("state":null,"workerActive":false}}]}})",
                          plan_id));

    // The tool call itself succeeds here, and the refusal travels inside the answer under Err. An
    // empty list and an unknown action get the same message.
    const std::string invalid = R"({"Err":{"code":"INVALID_SPEC","message":"请选择 1–1000 项任务及有效的清理操作"}})";
    EXPECT_EQ(shown(run_json("imagery_tasks_cleanup", R"({"planIds":[],"action":"discard"})")), invalid);
    EXPECT_EQ(shown(run_json("imagery_tasks_cleanup", fmt::format(R"({{"planIds":["{}"],"action":"Clean"}})", plan_id))),
              invalid);
    // A planIds that is not a list never reaches the cleanup: the tool refuses the argument with
    // an error of its own.
    EXPECT_EQ(shown(run_json("imagery_tasks_cleanup", R"({"planIds":"p1","action":"clean"})")),
              "TOOL_INPUT_INVALID 参数 planIds 无效");
    // The same id is passed twice and must be reported as changed once, not changed and then
    // rejected.
    EXPECT_EQ(shown(run_json("imagery_tasks_cleanup",
                             fmt::format(R"({{"planIds":["{0}","{0}"],"action":"clean"}})", plan_id))),
              fmt::format(R"({{"Ok":{{"changed":["{}"],"filesPreserved":true,"rejected":[]}}}})", plan_id));
    // Cleaning marks the record and does not drop it: the task stays listed, while reading its
    // plan is refused.
    EXPECT_EQ(run_json("imagery_tasks_list", "{}").value()["tasks"].as_array()[0]["recordState"],
              json::Value("cleaned"));
    EXPECT_EQ(run_json("plans_get", fmt::format(R"({{"planId":"{}"}})", plan_id)).error().code, "PLAN_DISCARDED");
}

TEST_F(PlanJobTools, CacheInventoryShowsNoDataFolderPath) {
    const auto status = run_json("cache_inventory", "{}");
    ASSERT_TRUE(status) << shown(status);
    for (const char* key : {"directory", "inventory", "activeJobs", "operation"})
        EXPECT_NE(status->find(key), nullptr) << key;
    // Searching for an empty string finds it at position 0, so without this check an empty data
    // folder would look like a leaked path.
    ASSERT_FALSE(harness_.app().data_dir.empty());
    EXPECT_EQ(json::to_text(*status).find(harness_.app().data_dir.string()), std::string::npos) << shown(status);
    EXPECT_EQ((*status)["directory"], json::Value("tile-cache"));

    // A verification the agent starts in a window turn is followed by the cache folder's name.
    const auto started = run_json_in_window("cache_verify", "{}");
    ASSERT_TRUE(started) << shown(started);
    // The status and the cancellation both name the operation by the id that the start answered.
    const std::string by_id = json::to_text(json::object({{"operationId", (*started)["operationId"]}}));
    const auto operation = run_json_in_window("cache_maintenance_status", by_id);
    ASSERT_TRUE(operation) << shown(operation);
    EXPECT_EQ((*operation)["action"], json::Value("verify"));
    EXPECT_EQ((*operation)["sourcePath"], json::Value("tile-cache"));
    // A verification works on the one folder, so it has no target to show.
    EXPECT_EQ((*operation)["targetPath"], json::Value());
    const auto cancelled = run_json_in_window("cache_maintenance_cancel", by_id);
    ASSERT_TRUE(cancelled) << shown(cancelled);
    // Only the id is compared, so the check does not depend on how far the verification had got
    // when it was cancelled.
    EXPECT_EQ((*cancelled)["operationId"], (*started)["operationId"]);
}

}  // namespace
}  // namespace tellan::headless_tools
