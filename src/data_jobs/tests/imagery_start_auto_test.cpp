// The one-call start of a stored imagery plan: permission first, the plan's folder and
// source, the owner before any renewal, then an approval of the owner's and the job.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/job_control.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/imagery_plan_fixture.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_jobs/imagery_start_auto.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::data_jobs {
namespace {

using app::testing::Rejected;
namespace engine = task_engine;
namespace fs = std::filesystem;

// Drives the one-call start of a stored imagery plan through the command table, as a program call
// would, and checks which refusal wins when several could apply. A test stores a plan in the
// ledger with plans_, gives its conversation a workspace and permission with bind, and then calls
// start. The ledger file is the shared state: expires_at and expire open it on their own to read
// or age a plan between calls. The job run is replaced by one that fails at once, so just what the
// start itself stored is looked at.
class JobsStartAuto : public ::testing::Test {
protected:
    JobsStartAuto() {
        add_data_download_commands(harness_.table());
        auto& state = harness_.state();
        // The account is read from user_ at each call, so a test changes the caller by assigning
        // user_ between two starts.
        state.emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> { return user_; }});
        // The run ends at once and leaves the job as the start stored it.
        state.emplace<app::ImageryJobs>().run = [](engine::Ledger&, const app::JobRun&) -> Result<void> {
            return fail("SOURCE_NETWORK", "not fetched in tests");
        };
    }
    ~JobsStartAuto() override {
        // A started job may still be running when the test body ends. This waits until the
        // registry is empty, before harness_ and user_, which the callbacks use, are destroyed.
        // The predicate reads jobs, so the mutex must be held.
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }

    void bind(const std::string& conversation, const fs::path& workspace, std::string_view permission) {
        // Doubled braces are literal braces to fmt. A failed ASSERT below leaves just this helper,
        // not the calling test.
        auto bound = harness_.call_json("workspace_set", fmt::format(R"({{"conversationId":"{}","directory":"{}","permission":"{}"}})",
                                                                     conversation, workspace.string(), permission));
        ASSERT_TRUE(bound.ok) << bound.json;
    }
    app::InvokeReply start(const std::string& plan_id, std::string_view key = "auto-1",
                           std::string_view conversation = "") {
        // A default argument cannot name the member conv_, so an empty conversation stands for it.
        if (conversation.empty()) conversation = conv_;
        return harness_.call_json("jobs_start_auto", fmt::format(R"({{"planId":"{}","conversationId":"{}","idempotencyKey":"{}"}})",
                                                                 plan_id, conversation, key));
    }
    std::string expires_at(const std::string& plan_id) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        // The value is JSON text, so its quotes are part of what the tests compare.
        return json::to_text(json::to_value(engine::ledger_plan_get(ledger, plan_id).value().value().plan.expiresAt));
    }
    void expire(const std::string& plan_id) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        // Changes the expiry inside the stored body alone; the rest of the plan stays as approved.
        auto statement =
            ledger.db.prepare("UPDATE plans SET body=json_set(body,'$.expiresAt','2020-01-01T00:00:00Z') WHERE plan_id=?1")
                .value();
        statement.bind(1, plan_id);
        ASSERT_TRUE(statement.run());
    }

    // Must stay ahead of plans_, whose initializer takes the ledger path from it.
    app::testing::AppHarness harness_;
    // A conversation of each test's own: the harness keeps one data folder for the whole run.
    const std::string conv_ = std::string("conv-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string user_ = "alice";
    app::testing::ImageryPlans plans_{harness_.app().ledger_path,
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(JobsStartAuto, StartsTheOwnersPlanWithAnApprovalOfItsOwn) {
    auto p = plans_.approved("one", "alice", conv_);
    bind(conv_, p.workspace, "fullAccess");
    // Aged before the start, so success together with a changed expiry shows that the start
    // renewed the plan.
    expire(p.plan.planId);
    auto reply = start(p.plan.planId);
    ASSERT_TRUE(reply.ok) << reply.json;
    auto job = json::from_text<engine::Job>(reply.json).value();
    EXPECT_EQ(job.planId, p.plan.planId);
    EXPECT_NE(job.approvalId, p.approval.approvalId);
    EXPECT_NE(expires_at(p.plan.planId), R"("2020-01-01T00:00:00Z")");
    {
        // A connection of this block's own, closed before the second start below.
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        auto approval = ledger.db.prepare("SELECT actor,confirmation_ui_version FROM approvals WHERE approval_id=?1").value();
        approval.bind(1, job.approvalId);
        ASSERT_TRUE(approval.step().value());
        EXPECT_EQ(approval.column_text(0), "alice");
        EXPECT_EQ(approval.column_text(1), "workspace-full-access-0.1");
    }
    // The plan has a job now: it is not renewed again, whatever the key.
    EXPECT_TRUE(Rejected(start(p.plan.planId), "JOB_STATE_CONFLICT", "计划已有作业，请查看任务状态"));
}

TEST_F(JobsStartAuto, RefusalsComeInTheirOrder) {
    auto p = plans_.approved("two", "alice", conv_);
    auto other = plans_.approved("three", "alice", conv_ + "-other");
    bind(conv_, p.workspace, "confirmEach");
    // The plan does not exist either, yet the answer names the permission: it is checked before
    // the plan is looked up.
    EXPECT_TRUE(Rejected(start("no-such-plan"), "APPROVAL_REQUIRED", std::string(kFullAccessOnly)));
    bind(conv_, p.workspace, "fullAccess");
    EXPECT_TRUE(Rejected(start("no-such-plan"), "PLAN_NOT_FOUND", "计划不存在"));
    // Another conversation's plan lies in another workspace.
    EXPECT_TRUE(Rejected(start(other.plan.planId), "WORKSPACE_DENIED", "计划输出必须是所选工作区内新的直属文件夹"));

    // Another account's call leaves the expired plan as it was: the owner comes before the renewal.
    expire(p.plan.planId);
    // Bound again as the new caller, so the refusal comes from ownership and not from a lacking
    // permission.
    user_ = "bob";
    bind(conv_, p.workspace, "fullAccess");
    EXPECT_TRUE(Rejected(start(p.plan.planId), "PLAN_NOT_OWNED", "此任务未绑定到当前账号和会话，请先在原会话中恢复任务"));
    EXPECT_EQ(expires_at(p.plan.planId), R"("2020-01-01T00:00:00Z")");
    user_ = "alice";

    // The folder already exists now, so it no longer counts as new. It is left empty because
    // fs::remove deletes a folder only when it is empty.
    fs::create_directories(p.plan.plan.spec.outputDirectory);
    EXPECT_TRUE(Rejected(start(p.plan.planId), "WORKSPACE_DENIED", "计划输出必须是所选工作区内新的直属文件夹"));
    fs::remove(p.plan.plan.spec.outputDirectory);
    // The same plan, still expired, starts once the folder is gone: the refusals before did not
    // use it up.
    auto started = start(p.plan.planId, "auto-refusals");
    EXPECT_TRUE(started.ok) << started.json;
}

}  // namespace
}  // namespace tellan::data_jobs
