// Imagery plan schedules: the commands and their replays, and the runner's ticks under a
// clock the test moves, with real jobs against a loopback tile server that fails on demand.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "helpers/thread_refusal.hpp"
#include "imagery_plan_fixture.hpp"
#include "schedules/plan_schedule_runner.hpp"
#include "schedules/schedule_commands.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/schedule_store.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::schedules {
namespace {

namespace engine = task_engine;
namespace fs = std::filesystem;

// Drives schedules from creation to the end of their runs by moving now_ and calling tick(), then
// reading the runs back through the commands. A tick starts or resumes jobs but does not wait for
// them: a test calls wait_idle() until the job has ended, and a further tick carries the job's
// outcome into the run. SetUp prepares one approved template plan and full access, which tests
// lower to confirmEach when a run should stay unfinished without downloading. The account, the
// tile server's answer and the time are fixture state that is read at the moment of use, so a test
// can change them between ticks.
class PlanSchedules : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name in both ids keeps its rows apart from those of other tests.
        user_ = std::string("user-") + info->name();
        conversation_ = std::string("conv-") + info->name();
        harness_.state().emplace<app::AccountSource>(app::AccountSource{account()});
        const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
        // At zoom 10 the plan's box, 116.3 to 116.4 east and 39.9 to 40.0 north, falls on x 842 to
        // 843 and y 387 to 388, so these 16 by 16 handlers cover it with at least four tiles to
        // spare on each side.
        for (int x = 836; x <= 851; ++x)
            for (int y = 383; y <= 398; ++y)
                server_.on(fmt::format("/10/{}/{}.png", x, y),
                           [this, png](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                               // Read per request and not when the handler is registered, so a
                               // test can make the server fail or recover between two attempts of
                               // the same job.
                               const int status = failing_status_.load();
                               if (status == 0) return res.set_content(png, "image/png");
                               // Later than any job may run: the job fails at once.
                               res.status = status;
                               res.set_header("Retry-After", "999999999");
                           });
        engine::HttpSource source;
        source.id = "loopback-" + conversation_;
        source.name = "Loopback tiles";
        source.attribution = "fixture";
        source.urlTemplate = server_.url("/{z}/{x}/{y}.png");
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        plans_.emplace(harness_.app().ledger_path, info->name(), source,
                       engine::SourceEndpointChecks{[](const engine::HttpSource& s) -> Result<void> {
                                                        // The source check has its own error type, while the
                                                        // plan store expects a CommandError, hence the
                                                        // conversion.
                                                        if (auto ok = core::validate_source(s); !ok)
                                                            return std::unexpected(ok.error().command_error());
                                                        return {};
                                                    },
                                                    [](const engine::HttpSource& s) { return core::source_fingerprint(s); }});
        plan_ = plans_->approved("template", user_, conversation_, {116.3, 39.9, 116.4, 40.0},
                                 {engine::OutputFormat::mbtiles});
        // Comes after plan_ is set, because the workspace folder that is saved with the permission
        // is the plan's.
        set_permission(WorkspacePermission::fullAccess);
    }
    // Jobs outlive the tick that started them; they must be gone before the server and the ledger
    // they use are destroyed.
    void TearDown() override { wait_idle(); }

    // Returns at once when no job is registered, since the condition is checked before the first
    // wait. There is no time limit.
    void wait_idle() {
        auto& registry = *harness_.app().running_jobs;
        std::unique_lock lock(registry.mutex);
        registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
    }
    // The returned function looks up user_ at each call, so a later sign_in shows without
    // installing a new account source. An empty user_ stands for being signed out.
    std::function<Result<std::string>()> account() {
        return [this]() -> Result<std::string> {
            std::lock_guard hold(user_lock_);
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        };
    }
    // The ASSERT leaves this helper alone, not the calling test, which goes on with the old
    // permission marked as failed.
    void set_permission(WorkspacePermission permission) {
        auto saved = app::save_workspace_settings(harness_.app(), harness_.state(), conversation_,
                                                  plan_.workspace.string(), permission);
        ASSERT_TRUE(saved) << saved.error().message;
    }
    void sign_in(std::string user) {
        std::lock_guard hold(user_lock_);
        user_ = std::move(user);
    }

    // Captures the fixture and not the time, so a clock handed out earlier follows later changes
    // of now_.
    Clock clock() const {
        return [this] { return now_; };
    }
    // One pass of the runner on the calling thread; the worker name given here is what a run shows
    // as its leaseOwner.
    Result<void> tick() { return plan_schedule_tick(harness_.state(), PlanTickEnv{"worker-test", clock(), {}}); }
    // The first run is due at now_, so the next tick picks it up without moving the clock. A test
    // that needs several schedules must pass a different execution for each, as a repeated id
    // yields the first schedule again or a conflict.
    ScheduleSummary create(std::optional<std::uint32_t> repeat = std::nullopt, std::string_view execution = "exec-1",
                           std::optional<std::uint8_t> retries = std::nullopt) {
        auto made = schedules_create(harness_.state(), conversation_, plan_.plan.planId, "Nightly", now_, repeat,
                                     retries, std::string(execution), clock());
        EXPECT_TRUE(made) << made.error();
        return made ? *made : ScheduleSummary{};
    }
    // EXPECT and an empty fallback are used because ASSERT cannot return from a function that has
    // a value.
    std::vector<engine::ScheduleRun> runs() {
        auto listed = schedules_runs(harness_.state(), conversation_);
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<engine::ScheduleRun>{};
    }
    engine::ScheduleRun only_run() {
        auto all = runs();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? engine::ScheduleRun{} : all.front();
    }
    engine::JobState job_state(const std::string& job_id) { return plans_->state_of(job_id); }

    // Declared first and so destroyed last: the other members work on its ledger and state.
    app::testing::AppHarness harness_;
    // Guards user_ between sign_in and the account source.
    std::mutex user_lock_;
    std::string user_;
    std::string conversation_;
    core::testing::TileServer server_;
    // 0 serves the picture; another value is sent as the HTTP status. Atomic because the server
    // reads it while the test thread writes it.
    std::atomic<int> failing_status_{0};
    // Built in SetUp, as it needs the ledger path and the server's address.
    std::optional<app::testing::ImageryPlans> plans_;
    app::testing::ApprovedPlan plan_;
    // 2026-12-19T09:00:00Z; plans are made with the real clock, which lies near it.
    UtcTime now_ = UtcTime::now();
};

// A refused thread is the runtime's start failing with a reason, not the process ending.
TEST(PlanScheduleRunner, ARefusedThreadIsAnErrorOfTheStart) {
    // Refusing threads would affect the whole process, so it happens in the child of the exit
    // test. Its exit code tells the cases apart: 3 means the refusal could not be set up, 1 that
    // the start succeeded or gave another reason, 0 the expected error.
    EXPECT_EXIT(
        {
            app::ManagedState state;
            if (!::tellan::testing::refuse_new_threads()) std::_Exit(3);
            auto spawned = spawn_plan_schedule_runner(state, [] { return true; });
            std::_Exit(!spawned && spawned.error().starts_with("failed to spawn the plan schedule runner") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PlanSchedules, CreateReplaysConflictsAndWorkspace) {
    const ScheduleSummary first = create(3600);
    EXPECT_EQ(first.maxRetries, kDefaultMaxRetries);
    EXPECT_EQ(first.templatePlanId, plan_.plan.planId);
    EXPECT_EQ(first.sourceId, plans_->source().id);
    EXPECT_EQ(first.zoomLevels, std::vector<std::uint8_t>{10});
    EXPECT_TRUE(first.appMustBeRunning);
    // The 17 characters are the opening brace, the two quotes and the 14 letters of
    // templatePlanId, which shows that the key comes first.
    EXPECT_EQ(json::to_text(first).substr(0, 17), R"({"templatePlanId")");

    // The name is not part of the comparison: the replay returns the stored schedule, still called
    // Nightly.
    auto replay = schedules_create(harness_.state(), conversation_, plan_.plan.planId, "Other name", now_, 3600,
                                   std::nullopt, "exec-1", clock());
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(*replay, first);
    auto other_time = schedules_create(harness_.state(), conversation_, plan_.plan.planId, "Nightly",
                                       now_.plus_seconds(60), 3600, std::nullopt, "exec-1", clock());
    EXPECT_EQ(other_time.error(), CommandError("IDEMPOTENCY_CONFLICT", "同一标识对应了不同的执行时间"));
    // The first call left the retries out and so stored 2; asking for 3 under the same id is
    // therefore another task.
    auto other_retries = schedules_create(harness_.state(), conversation_, plan_.plan.planId, "Nightly", now_, 3600,
                                          std::uint8_t{3}, "exec-1", clock());
    EXPECT_EQ(other_retries.error(), CommandError("IDEMPOTENCY_CONFLICT", "同一标识对应了不同的定时任务"));

    EXPECT_EQ(schedules_create(harness_.state(), conversation_, "tool-missing", "x", now_, std::nullopt, std::nullopt,
                               "exec-2", clock())
                  .error(),
              CommandError("PLAN_NOT_FOUND", "计划不存在"));
    // A plan of another conversation's workspace is not this workspace's to schedule.
    const auto foreign = plans_->approved("foreign", user_, "conv-elsewhere-0001", {116.3, 39.9, 116.4, 40.0},
                                          {engine::OutputFormat::mbtiles});
    // The foreign plan has the same owner, so the refusal can come from the workspace alone.
    EXPECT_EQ(schedules_create(harness_.state(), conversation_, foreign.plan.planId, "x", now_, std::nullopt,
                               std::nullopt, "exec-3", clock())
                  .error(),
              CommandError("WORKSPACE_DENIED", "只能定时执行当前工作区的计划"));
}

TEST_F(PlanSchedules, DueNowPlansAFreshFolderStartsTheJobAndSucceeds) {
    // No repeat is given, so making the run uses the schedule up, which is why it is found
    // switched off after the tick.
    create();
    ASSERT_TRUE(tick());
    const engine::ScheduleRun run = only_run();
    EXPECT_EQ(run.state, "running");
    EXPECT_EQ(run.attempt, 1);
    ASSERT_TRUE(run.planId);
    ASSERT_TRUE(run.jobId);
    EXPECT_EQ(run.leaseOwner, "worker-test");
    EXPECT_FALSE(schedules_list(harness_.state(), conversation_).value()[0].enabled);

    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    auto plan = engine::ledger_plan_get(ledger, *run.planId).value().value();
    // The output folder is new for the run and lies directly in the template's workspace. Its name
    // holds date, time and the first 8 characters of the run id, so runs made in the same second
    // still differ.
    const fs::path out(plan.plan.spec.outputDirectory);
    EXPECT_EQ(out.parent_path(), plan_.workspace);
    EXPECT_TRUE(std::regex_match(out.filename().string(),
                                 std::regex("imagery-\\d{8}-\\d{6}-" + run.runId.substr(0, 8))))
        << out;

    // The job's end does not change the run by itself; the tick after it does, and finishedAt is
    // the time of that tick.
    wait_idle();
    now_ = now_.plus_seconds(20);
    ASSERT_TRUE(tick());
    const engine::ScheduleRun done = only_run();
    EXPECT_EQ(done.state, "succeeded");
    EXPECT_FALSE(done.errorCode);
    EXPECT_EQ(done.finishedAt, now_);
}

TEST_F(PlanSchedules, ConfirmEachWaitsAndStartsOnceFullAccessIsGranted) {
    set_permission(WorkspacePermission::confirmEach);
    create();
    // The plan is written even without full access; just the start of the job is held back.
    ASSERT_TRUE(tick());
    engine::ScheduleRun run = only_run();
    EXPECT_EQ(run.state, "waiting_confirmation");
    EXPECT_TRUE(run.planId);
    EXPECT_FALSE(run.jobId);

    set_permission(WorkspacePermission::fullAccess);
    now_ = now_.plus_seconds(5);
    ASSERT_TRUE(tick());
    const engine::ScheduleRun started = only_run();
    EXPECT_EQ(started.state, "running");
    // The grant continues with the plan already stored, and the waiting did not use up an attempt.
    EXPECT_EQ(started.planId, run.planId);
    EXPECT_TRUE(started.jobId);
    EXPECT_EQ(started.attempt, 1);
}

// After a restart a job stored as downloading runs in no process: with full access it is
// resumed, with confirmation asked it waits for the user.
TEST_F(PlanSchedules, AJobLeftByAnEarlierProcessIsResumedOrWaitsForTheUser) {
    // Keeps the tick from starting a job itself, so that the one stored below is the first for
    // this plan.
    set_permission(WorkspacePermission::confirmEach);
    create();
    ASSERT_TRUE(tick());
    const engine::ScheduleRun planned = only_run();
    ASSERT_TRUE(planned.planId);
    // The user started the plan's job in a process that is gone: the job is stored, queued.
    const auto& ledger_path = harness_.app().ledger_path;
    auto ledger = engine::ledger_open(ledger_path).value();
    const auto plan = engine::ledger_plan_get(ledger, *planned.planId).value().value();
    // The approval is bound to the plan's hash, and the job start needs its id, so the order is
    // fixed.
    auto approval = engine::approvals_grant(ledger_path, user_, conversation_, plan.planId, plan.plan.planHash);
    ASSERT_TRUE(approval) << approval.error();
    auto job = engine::jobs_start(ledger_path, user_, conversation_, plan.planId, plan.plan.planHash,
                                  approval->approvalId, "desktop-" + plan.planId);
    ASSERT_TRUE(job) << job.error();

    // The tick finds the stored job and ties it to the run, but may not resume it without the
    // user: hence the waiting state with both a job id and an error code.
    now_ = now_.plus_seconds(20);
    ASSERT_TRUE(tick());
    EXPECT_EQ(only_run().state, "waiting_confirmation");
    EXPECT_EQ(only_run().errorCode, "APPROVAL_REQUIRED");
    EXPECT_EQ(only_run().jobId, job->jobId);

    set_permission(WorkspacePermission::fullAccess);
    now_ = now_.plus_seconds(20);
    ASSERT_TRUE(tick());
    EXPECT_EQ(only_run().state, "running");
    wait_idle();
    now_ = now_.plus_seconds(20);
    ASSERT_TRUE(tick());
    EXPECT_EQ(only_run().state, "succeeded");
    // The APPROVAL_REQUIRED noted while waiting must not remain on a run that ended well.
    EXPECT_FALSE(only_run().errorCode);
}

TEST_F(PlanSchedules, ManyPeriodsOverdueMakeOneRunAndMovePastNow) {
    // Leaves the run waiting, which the last check needs: it must still be unfinished two hours
    // later.
    set_permission(WorkspacePermission::confirmEach);
    const UtcTime first = now_;
    create(3600);
    // The slots at 0 to 10 hours are due, eleven in all. They give one run, dated with the first
    // slot, and the next time becomes the first that lies after now, at 11 hours.
    now_ = now_.plus_seconds(10 * 3600 + 5);
    ASSERT_TRUE(tick());
    EXPECT_EQ(only_run().scheduledAt, first);
    EXPECT_EQ(schedules_list(harness_.state(), conversation_).value()[0].nextRunAt, first.plus_seconds(11 * 3600));
    // While that run is unfinished no further run is queued.
    now_ = now_.plus_seconds(2 * 3600);
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs().size(), 1u);
}

// A job failing for a transient reason is resumed after the run's delay until the retries
// are spent; the delays follow 15 x 2^attempt seconds.
TEST_F(PlanSchedules, TransientJobFailuresRetryAfterGrowingDelays) {
    struct Case {
        int status;
        std::string code;
    };
    for (const Case& c : {Case{503, "SOURCE_TEMPORARY"}, Case{429, "SOURCE_RATE_LIMITED"}}) {
        SCOPED_TRACE(c.code);
        failing_status_ = c.status;
        // The code in the execution id gives each case its own schedule; the same id would replay
        // the first. Both cases share one ledger, so the run is looked up by schedule.
        const auto summary = create(std::nullopt, "exec-" + c.code, 2);
        ASSERT_TRUE(tick());
        wait_idle();
        // Reads the runs afresh at each call, so a result taken earlier stays as a snapshot to
        // compare with.
        auto find = [&] {
            for (auto& r : runs())
                if (r.scheduleId == summary.scheduleId) return r;
            ADD_FAILURE() << "no run";
            return engine::ScheduleRun{};
        };
        // The job has failed already, but the run learns of it at the next tick.
        ASSERT_EQ(job_state(*find().jobId), engine::JobState::failed);

        now_ = now_.plus_seconds(1);
        ASSERT_TRUE(tick());
        engine::ScheduleRun run = find();
        EXPECT_EQ(run.state, "retrying");
        EXPECT_EQ(run.errorCode, c.code);
        EXPECT_EQ(run.attempt, 1);
        // After attempt 1 the delay is 15 x 2^1 = 30 seconds, counted from the tick that saw the
        // failure.
        EXPECT_EQ(run.nextAttemptAt, now_.plus_seconds(30));

        // Not touched before its time; then resumed as attempt 2.
        const UtcTime retry_at = run.nextAttemptAt;
        // One second early the whole run must be unchanged; at the exact time, tested next, it is
        // due.
        now_ = retry_at.plus_seconds(-1);
        ASSERT_TRUE(tick());
        EXPECT_EQ(find(), run);
        now_ = retry_at;
        ASSERT_TRUE(tick());
        run = find();
        EXPECT_EQ(run.state, "running");
        EXPECT_EQ(run.attempt, 2);
        wait_idle();
        now_ = now_.plus_seconds(1);
        ASSERT_TRUE(tick());
        run = find();
        EXPECT_EQ(run.state, "retrying");
        // After attempt 2 the delay is 15 x 2^2 = 60 seconds.
        EXPECT_EQ(run.nextAttemptAt, now_.plus_seconds(60));

        // The third failure has no retry left.
        now_ = run.nextAttemptAt;
        ASSERT_TRUE(tick());
        EXPECT_EQ(find().attempt, 3);
        wait_idle();
        now_ = now_.plus_seconds(1);
        ASSERT_TRUE(tick());
        run = find();
        // Two retries allow 1 + 2 = 3 attempts, so this failure ends the run and keeps the job's
        // error code.
        EXPECT_EQ(run.state, "failed");
        EXPECT_EQ(run.errorCode, c.code);
        EXPECT_EQ(run.finishedAt, now_);
    }

    // A source that recovers during the retries ends the run well.
    failing_status_ = 503;
    const auto summary = create(std::nullopt, "exec-recovers", 1);
    ASSERT_TRUE(tick());
    wait_idle();
    now_ = now_.plus_seconds(1);
    ASSERT_TRUE(tick());
    // Switched before the retry is due, so attempt 2 is the first to get pictures; the 30 seconds
    // that follow are the delay after attempt 1.
    failing_status_ = 0;
    now_ = now_.plus_seconds(30);
    ASSERT_TRUE(tick());
    wait_idle();
    now_ = now_.plus_seconds(1);
    ASSERT_TRUE(tick());
    for (auto& r : runs())
        if (r.scheduleId == summary.scheduleId) {
            EXPECT_EQ(r.state, "succeeded");
            EXPECT_EQ(r.attempt, 2);
        }
}

TEST_F(PlanSchedules, WithoutRetriesTheFirstFailureEndsTheRun) {
    failing_status_ = 503;
    // An explicit 0 differs from leaving the retries out, which would give 2.
    create(std::nullopt, "exec-1", 0);
    ASSERT_TRUE(tick());
    wait_idle();
    now_ = now_.plus_seconds(1);
    ASSERT_TRUE(tick());
    EXPECT_EQ(only_run().state, "failed");
    EXPECT_EQ(only_run().errorCode, "SOURCE_TEMPORARY");
}

TEST_F(PlanSchedules, ARemovedSourceFailsTheRun) {
    create();
    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    // Taken away after the schedule was made, so it is the tick that must notice it.
    ASSERT_TRUE(ledger.db.exec("DELETE FROM sources WHERE source_id='" + plans_->source().id + "'"));
    ASSERT_TRUE(tick());
    // Ends at the first tick although two retries are left: a missing source is not a transient
    // failure.
    EXPECT_EQ(only_run().state, "failed");
    EXPECT_EQ(only_run().errorCode, "SOURCE_UNAUTHORIZED");
}

// Old unfinished runs behind more than a page of newer ones are driven and can be cancelled.
TEST_F(PlanSchedules, AllUnfinishedRunsAreDrivenAndCancellableById) {
    set_permission(WorkspacePermission::confirmEach);
    const auto s = create(60);
    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    // The rows are written by hand because the runner queues no further run while one of the
    // schedule is unfinished.
    engine::ScheduleRun run;
    run.scheduleId = s.scheduleId;
    run.state = "queued";
    for (int i = 0; i < 130; ++i) {
        run.runId = fmt::format("00000000-0000-4000-8000-{:012}", i);
        // Run 0 is the newest, 60 seconds back; run 129 is the oldest, 130 x 60 = 7800 seconds
        // back. Id, schedule, time and state stand both in columns and in the body, so both are
        // filled from the same run.
        run.scheduledAt = now_.plus_seconds(-60 * (i + 1));
        ASSERT_TRUE(ledger.db.exec(fmt::format("INSERT INTO schedule_runs VALUES ('{}','{}',{},'queued','{}')",
                                               run.runId, run.scheduleId, run.scheduledAt.seconds,
                                               engine::schedule_run_serialize(run))));
    }
    ASSERT_TRUE(tick());
    const std::string oldest = fmt::format("00000000-0000-4000-8000-{:012}", 129);
    // A single tick must have reached the oldest run, not just a first batch.
    auto found = engine::schedule_run_unfinished_get(ledger, user_, oldest).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, "waiting_confirmation");
    EXPECT_TRUE(found->planId);

    auto cancelled = schedules_cancel_run(harness_.state(), oldest, clock());
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->state, "cancelled");
    EXPECT_EQ(cancelled->finishedAt, now_);
    // A run that has ended gets the same answer as one that does not exist.
    EXPECT_EQ(schedules_cancel_run(harness_.state(), oldest, clock()).error(),
              CommandError("SCHEDULE_NOT_FOUND", std::string(kRunGone)));
    sign_in("someone-else");
    // This run is still unfinished, so the account is what makes it unknown here.
    const std::string newest = fmt::format("00000000-0000-4000-8000-{:012}", 0);
    EXPECT_EQ(schedules_cancel_run(harness_.state(), newest, clock()).error(),
              CommandError("SCHEDULE_NOT_FOUND", std::string(kRunGone)));
}

TEST_F(PlanSchedules, AnAccountSwitchDuringATickLeavesTheRestAlone) {
    set_permission(WorkspacePermission::confirmEach);
    create(std::nullopt, "exec-a");
    create(std::nullopt, "exec-b");
    // Another account signs in once the first run's plan is written.
    const fs::path ledger_path = harness_.app().ledger_path;
    // Counts just this user's runs that have a plan; it turns from 0 to 1 in the middle of the
    // tick.
    const std::string query = "SELECT count(*) FROM schedule_runs WHERE json_extract(body,'$.planId') IS NOT NULL "
                              "AND schedule_id IN (SELECT schedule_id FROM schedules WHERE owner_id='" + user_ + "')";
    // Asks the ledger at each call, which places the switch right after the first plan is stored,
    // however often the runner checks the account before that.
    harness_.state().get<app::AccountSource>().signed_in_user_id = [this, ledger_path, query]() -> Result<std::string> {
        auto ledger = engine::ledger_open(ledger_path).value();
        auto planned = ledger.db.prepare(query).value();
        EXPECT_TRUE(planned.step().value());
        if (planned.column_int64(0) > 0) return std::string("intruder");
        std::lock_guard hold(user_lock_);
        return user_;
    };
    // A switch ends the pass early but is no error of the tick.
    ASSERT_TRUE(tick());
    // Restored before the runs are read, since the commands answer for the account that is signed
    // in.
    harness_.state().get<app::AccountSource>().signed_in_user_id = account();
    auto after = runs();
    ASSERT_EQ(after.size(), 2u);
    int planned = 0;
    for (const auto& r : after) {
        // Both stay queued: the planned run does not move on to waiting_confirmation, and the
        // switch is not recorded as a failure, so a later tick under the right account can go on.
        EXPECT_EQ(r.state, "queued");
        EXPECT_FALSE(r.errorCode);
        EXPECT_FALSE(r.finishedAt);
        EXPECT_FALSE(r.jobId);
        if (r.planId) ++planned;
        else EXPECT_EQ(r.attempt, 0);
    }
    EXPECT_EQ(planned, 1);
}

TEST_F(PlanSchedules, TwoProcessesTickingTheSameLedgerMakeOneRunPerSlot) {
    set_permission(WorkspacePermission::confirmEach);
    constexpr int kSchedules = 8;
    for (int i = 0; i < kSchedules; ++i) create(60, "exec-" + std::to_string(i));
    // Runs in a forked child and reports through its return value, because a failed gtest check
    // there would not reach the parent.
    auto ticking = [this](std::string worker) {
        for (int slot = 0; slot < 3; ++slot)
            for (int again = 0; again < 3; ++again) {
                // The ticks see seconds 0, 1, 2, then 60, 61, 62, then 120, 121, 122, so each slot
                // is tried three times by each process.
                const UtcTime at = now_.plus_seconds(slot * 60 + again);
                if (!plan_schedule_tick(harness_.state(), PlanTickEnv{worker, [at] { return at; }, {}})) return 1;
                // Ending the runs is needed, as an unfinished one would block the next slot. The
                // time limit in the update spares runs of later slots, which the other process may
                // have reached already.
                auto ledger = engine::ledger_open(harness_.app().ledger_path);
                if (!ledger) return 1;
                // Each slot's runs end before the next slot, in both processes alike.
                if (again == 2 &&
                    !ledger->db.exec("UPDATE schedule_runs SET state='succeeded',body=json_set(body,'$.state',"
                                     "'succeeded') WHERE scheduled_at<=" + std::to_string(at.seconds)))
                    return 1;
            }
        return 0;
    };
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        // _exit skips the fixture's teardown in the child; otherwise it would clean up what the
        // parent still uses.
        if (children[i] == 0) ::_exit(ticking("worker-" + std::to_string(i)));
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    auto count = [&](const std::string& sql) {
        auto statement = ledger.db.prepare(sql).value();
        EXPECT_TRUE(statement.step().value());
        return statement.column_int64(0);
    };
    const std::string mine = "schedule_id IN (SELECT schedule_id FROM schedules WHERE owner_id='" + user_ + "')";
    // 3 slots x 8 schedules = 24 runs. The total shows that none is lost or added, and the equal
    // number of distinct schedule and time pairs below that no slot was run twice.
    EXPECT_EQ(count("SELECT count(*) FROM schedule_runs WHERE " + mine), 3 * kSchedules);
    EXPECT_EQ(count("SELECT count(DISTINCT schedule_id || ':' || scheduled_at) FROM schedule_runs WHERE " + mine),
              3 * kSchedules);
}

}  // namespace
}  // namespace tellan::schedules
