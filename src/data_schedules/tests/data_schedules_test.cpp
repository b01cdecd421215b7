// Data schedules: the record forms, the timing and status rules, creation and its replays,
// and the runner's ticks under a clock the test moves.
#include "data_schedule_fixture.hpp"
#include "helpers/thread_refusal.hpp"

namespace tellan::data_schedules {
namespace {

using testing::DataScheduleTest;
using testing::kT0;
namespace stdfs = std::filesystem;

// A refused thread is the runtime's start failing with a reason, not the process ending.
TEST(DataScheduleRunner, ARefusedThreadIsAnErrorOfTheStart) {
    // The statement runs in a child process, so refusing threads there leaves this process and the
    // later tests untouched. The exit codes keep the outcomes apart: 3 means the refusal could not
    // be set up, 1 that the start succeeded or gave another message, 0 the expected error.
    EXPECT_EXIT(
        {
            app::ManagedState state;
            if (!::tellan::testing::refuse_new_threads()) std::_Exit(3);
            auto spawned = spawn_data_schedule_runner(state, [] { return true; });
            std::_Exit(!spawned && spawned.error().starts_with("failed to spawn the data schedule runner") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each limit is tested on both sides. A time may lie up to 60 seconds in the past and up to
// 316,224,000 seconds (3,660 days) ahead, and a repeat runs from 60 seconds to 31,536,000 (365
// days), ends included. The last row breaks both rules and expects the time message, so the time
// has to be checked before the repeat.
TEST(DataScheduleRules, TimingWindowAndRepeat) {
    const UtcTime now = UtcTime::from_unix(kT0);
    struct Case {
        std::int64_t offset;
        std::optional<std::uint32_t> repeat;
        std::string_view message;  // empty: accepted
    };
    constexpr std::string_view kTime = "请选择当前或未来的执行时间";
    constexpr std::string_view kRepeat = "重复间隔应为 1 分钟至 365 天";
    const Case cases[] = {
        {-60, std::nullopt, ""},          {-61, std::nullopt, kTime},     {316'224'000, std::nullopt, ""},
        {316'224'001, std::nullopt, kTime}, {0, 59, kRepeat},              {0, 60, ""},
        {0, 31'536'000, ""},              {0, 31'536'001, kRepeat},        {-61, 59, kTime},
    };
    for (const auto& c : cases) {
        auto r = data_schedule_validate_timing(now.plus_seconds(c.offset), c.repeat, now);
        if (c.message.empty()) EXPECT_TRUE(r) << c.offset;
        else EXPECT_EQ(r.error(), CommandError("DATA_SCHEDULE_INVALID", std::string(c.message))) << c.offset;
    }
}

// The flag only matters for "pending": with true the answer is "start", telling the caller to
// start the task, and with false the run waits for confirmation. "Completed" with a capital ends
// as "failed", which shows that matching is case-sensitive and that an unrecognised status counts
// as a failure, not as still running.
TEST(DataScheduleRules, RunStateForTaskStatus) {
    struct Case {
        std::string_view status;
        std::string_view full, confirm;
    };
    const Case cases[] = {
        {"queued", "running", "running"},         {"downloading", "running", "running"},
        {"verifying", "running", "running"},      {"cancelling", "running", "running"},
        {"pending", "start", "waiting_confirmation"}, {"partial", "partial", "partial"},
        {"completed", "succeeded", "succeeded"},  {"cancelled", "cancelled", "cancelled"},
        {"discarded", "cancelled", "cancelled"},  {"failed", "failed", "failed"},
        {"interrupted", "failed", "failed"},      {"Completed", "failed", "failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_schedule_run_state(c.status, true), c.full) << c.status;
        EXPECT_EQ(data_schedule_run_state(c.status, false), c.confirm) << c.status;
    }
}

// Two forms of the same record are pinned here. The text writer keeps a fixed field order starting
// with id, while the json value form sorts its keys. Fractions of a second print as none, three,
// six or nine digits, whichever is the shortest that loses nothing: 500,000,000 ns gives .500 and
// 1,000 ns gives .000001.
TEST(DataScheduleRules, RecordFormsByteForByte) {
    DataSchedule once{"s-1", "conv-0001", "task-1", "夜间 \"relief\"", true, UtcTime::from_unix(kT0, 500'000'000),
                      std::nullopt, false};
    EXPECT_EQ(write_data_schedule_text(once),
              R"({"id":"s-1","conversationId":"conv-0001","templateTaskId":"task-1","name":"夜间 \"relief\"",)"
              R"("enabled":true,"nextRunAt":"2027-01-15T08:00:00.500Z","repeatSeconds":null,"appMustBeRunning":false})");
    once.repeatSeconds = 3600;
    once.nextRunAt = UtcTime::from_unix(kT0, 1'000);
    EXPECT_EQ(json::to_text(json::to_value(once)),
              R"({"appMustBeRunning":false,"conversationId":"conv-0001","enabled":true,"id":"s-1",)"
              R"("name":"夜间 \"relief\"","nextRunAt":"2027-01-15T08:00:00.000001Z","repeatSeconds":3600,)"
              R"("templateTaskId":"task-1"})");
    // Unset optional fields are written as null and not left out, so a reader finds the same keys
    // in each run.
    DataScheduleRun run{"r-1", "s-1", "conv-0001", UtcTime::from_unix(kT0), "queued", std::nullopt, std::nullopt,
                        UtcTime::from_unix(kT0, 123'456'789)};
    EXPECT_EQ(write_data_schedule_run_text(run),
              R"({"id":"r-1","scheduleId":"s-1","conversationId":"conv-0001","scheduledAt":"2027-01-15T08:00:00Z",)"
              R"("state":"queued","taskId":null,"error":null,"updatedAt":"2027-01-15T08:00:00.123456789Z"})");
    EXPECT_EQ(json::to_text(std::vector<DataScheduleRun>{}), "[]");
}

class DataScheduleCommands : public DataScheduleTest {
protected:
    // The template task is made in conversation_, so the base set-up has to come first. Tests
    // below schedule from this template.
    void SetUp() override {
        DataScheduleTest::SetUp();
        template_ = template_task(conversation_);
    }
};

// The execution key identifies a create call. A repeat with the same key must match the stored
// name, repeat and time; then it returns the stored schedule, otherwise it is a conflict.
TEST_F(DataScheduleCommands, CreateReplaysAndConflicts) {
    const DataSchedule first = schedule(3600, now_.plus_seconds(30));
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.name, "Nightly relief");
    EXPECT_TRUE(first.appMustBeRunning);
    EXPECT_EQ(first.nextRunAt, now_.plus_seconds(30));

    // The same call later, its time now passed, answers the same schedule and writes nothing.
    now_ = now_.plus_seconds(3600);
    // The clock has moved an hour, so 30 - 3600 names the original time, now 3,570 seconds past. A
    // new schedule could not use it, as only 60 seconds of lateness are allowed, so the replay has
    // to be recognised before the timing check. The padded name shows that names are trimmed
    // before they are compared.
    auto again = data_schedules_create(harness_.state(), conversation_, template_.id, "  Nightly relief ",
                                       now_.plus_seconds(30 - 3600), 3600, "exec-1", clock());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, first);
    EXPECT_EQ(scalar("SELECT count(*) FROM data_schedules WHERE owner_id='" + user() + "'"), 1);

    struct Case {
        std::string name;
        std::int64_t first;
        std::optional<std::uint32_t> repeat;
        std::string message;
    };
    // Each row changes one thing from the stored call: name, repeat, no repeat, then the time by
    // one second. A changed time has its own message, which needs a separate comparison from the
    // other fields.
    const Case conflicts[] = {
        {"Other name", 30 - 3600, 3600, "同一标识对应了不同的定时任务"},
        {"Nightly relief", 30 - 3600, 7200, "同一标识对应了不同的定时任务"},
        {"Nightly relief", 30 - 3600, std::nullopt, "同一标识对应了不同的定时任务"},
        {"Nightly relief", 31 - 3600, 3600, "同一标识对应了不同的执行时间"},
    };
    for (const auto& c : conflicts) {
        auto r = data_schedules_create(harness_.state(), conversation_, template_.id, c.name, now_.plus_seconds(c.first),
                                       c.repeat, "exec-1", clock());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), CommandError("IDEMPOTENCY_CONFLICT", c.message)) << c.name;
    }
}

TEST_F(DataScheduleCommands, CreateRefusesBadNamesKeysAndTemplates) {
    constexpr std::string_view kInvalid = "定时任务名称或幂等标识无效";
    struct Case {
        std::string name;
        std::string execution;
        bool accepted;
    };
    // Names may have up to 240 characters and keys 1 to 160, with one row on each side of each
    // upper limit. A name of spaces alone is empty once trimmed, and a tab inside a name is
    // refused. The rows use different keys so that none is taken for a replay of another.
    const Case cases[] = {
        {"   ", "e-1", false},
        {std::string(240, 'n'), "e-2", true},
        {std::string(241, 'n'), "e-3", false},
        {"tab\there", "e-4", false},
        {"ok", std::string(160, 'k'), true},
        {"ok", std::string(161, 'k'), false},
        {"ok", "", false},
    };
    for (const auto& c : cases) {
        auto r = data_schedules_create(harness_.state(), conversation_, template_.id, c.name, now_, std::nullopt,
                                       c.execution, clock());
        if (c.accepted) EXPECT_TRUE(r) << c.name.size() << " " << c.execution.size();
        else EXPECT_EQ(r.error(), CommandError("DATA_SCHEDULE_INVALID", std::string(kInvalid))) << c.name;
    }

    // A template of another workspace is refused; so is a discarded one, before its folder.
    const std::string other = conversation("other", WorkspacePermission::confirmEach);
    const auto foreign = template_task(other, "foreign");
    // The template exists, but in another conversation, so the answer is "not found" and not
    // "denied".
    EXPECT_EQ(data_schedules_create(harness_.state(), conversation_, foreign.id, "x", now_, std::nullopt, "e-5", clock())
                  .error()
                  .code,
              "DATA_TASK_NOT_FOUND");
    // The folder is a sibling whose path begins with the workspace's own path text. A check that
    // only compared string prefixes would take it for a folder inside the workspace.
    const stdfs::path elsewhere = workspaces_[other].string() + "-elsewhere";
    stdfs::create_directories(elsewhere / "raster-out");
    exec("UPDATE data_download_tasks SET output_dir='" + (elsewhere / "raster-out").string() + "' WHERE id='" +
         foreign.id + "'");
    // This call comes from the template's own conversation, so the lookup succeeds and only the
    // moved output folder can cause the refusal.
    EXPECT_EQ(data_schedules_create(harness_.state(), other, foreign.id, "x", now_, std::nullopt, "e-6", clock()).error(),
              CommandError("WORKSPACE_DENIED", "模板不属于当前工作区"));
    exec("UPDATE data_download_tasks SET status='discarded' WHERE id='" + template_.id + "'");
    EXPECT_EQ(data_schedules_create(harness_.state(), conversation_, template_.id, "x", now_, std::nullopt, "e-7",
                                    clock())
                  .error(),
              CommandError("DATA_TASK_STATE", "已丢弃任务不能用作定时模板"));
}

// Switching off takes whatever time it is given, while switching on applies the timing rules.
// Ownership and workspace are checked in both directions.
TEST_F(DataScheduleCommands, SetEnabledTimesOwnersAndWorkspaces) {
    const DataSchedule s = schedule(3600, now_);
    now_ = now_.plus_seconds(7200 + 900);  // 10:15, its time long passed
    // The new time is 07:50, more than two hours behind the clock, and is still stored because the
    // schedule is being switched off.
    auto off = data_schedules_set_enabled(harness_.state(), s.id, false, UtcTime::from_unix(kT0 - 600), clock());
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->nextRunAt, UtcTime::from_unix(kT0 - 600));
    auto refused = data_schedules_set_enabled(harness_.state(), s.id, true, now_.plus_seconds(-61), clock());
    EXPECT_EQ(refused.error(), CommandError("DATA_SCHEDULE_INVALID", "请选择当前或未来的执行时间"));
    // With no time given, the stored one would be used, but 07:50 has passed, so the schedule
    // starts from the current time instead.
    auto on = data_schedules_set_enabled(harness_.state(), s.id, true, std::nullopt, clock());
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->enabled);
    EXPECT_EQ(on->nextRunAt, now_);
    // Times are kept in whole seconds: 60.9 seconds ahead is cut to 60, not rounded to 61.
    auto fraction = data_schedules_set_enabled(harness_.state(), s.id, true, now_.plus_seconds(60).plus_nanos(900'000'000),
                                               clock());
    EXPECT_EQ(fraction->nextRunAt, now_.plus_seconds(60));

    sign_in("someone-else");
    // To another account the schedule looks as if it did not exist, so the error does not reveal
    // that the id is in use.
    EXPECT_EQ(data_schedules_set_enabled(harness_.state(), s.id, false, std::nullopt, clock()).error(),
              CommandError("DATA_SCHEDULE_NOT_FOUND", "当前账号没有此定时任务"));
    // The schedule's owner is named after the running test, so this signs the first account back
    // in. Without it the next call would stop at the ownership check.
    sign_in(std::string("user-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const stdfs::path elsewhere = workspaces_[conversation_].string() + "-elsewhere";
    stdfs::create_directories(elsewhere);
    // The schedule remembers the folder it was made for. Once that differs from the conversation's
    // workspace even switching off is refused.
    exec("UPDATE data_schedules SET workspace_root='" + elsewhere.string() + "' WHERE id='" + s.id + "'");
    EXPECT_EQ(data_schedules_set_enabled(harness_.state(), s.id, false, std::nullopt, clock()).error(),
              CommandError("WORKSPACE_DENIED", std::string(kOtherWorkspace)));
}

// Adds nothing to the fixture; it gives the tick tests a suite name of their own while they share
// the template set-up.
class DataScheduleTicks : public DataScheduleCommands {};

// Follows a one-off schedule from start to end. With full access one tick queues the run, creates
// its task and starts it without asking.
TEST_F(DataScheduleTicks, DueNowRunsOnceAndFollowsItsTask) {
    set_permission(conversation_, WorkspacePermission::fullAccess);
    const DataSchedule s = schedule(std::nullopt, now_);
    ASSERT_TRUE(tick());
    auto after = runs(conversation_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state, "running");
    EXPECT_EQ(after[0].scheduledAt, now_);
    ASSERT_TRUE(after[0].taskId);
    // A schedule without a repeat switches itself off when its run is queued, so later ticks
    // cannot find it due again.
    EXPECT_EQ(data_schedule_load(*std::make_unique<sqlite::Database>(db()), s.id, user())->enabled, false);
    auto task = data_jobs::download_get(harness_.state(), conversation_, *after[0].taskId);
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->title, "Nightly relief");
    // The task's idempotency key is built from the run's id. That ties one task to one run, and a
    // repeated attempt finds the same task again.
    EXPECT_EQ(scalar("SELECT count(*) FROM data_download_tasks WHERE id='" + task->id +
                     "' AND idempotency_key='data-schedule:" + after[0].id + "'"),
              1);

    // The download ends; the next tick records it, and later ticks leave a final run alone.
    wait_idle();
    // Moving the clock before each tick makes updatedAt show which tick last wrote the run.
    now_ = now_.plus_seconds(5);
    ASSERT_TRUE(tick());
    after = runs(conversation_);
    EXPECT_EQ(after[0].state, "succeeded");
    EXPECT_EQ(after[0].updatedAt, now_);
    now_ = now_.plus_seconds(5);
    ASSERT_TRUE(tick());
    // The run still carries the time of the tick before, five seconds back, so this tick did not
    // write it.
    EXPECT_EQ(runs(conversation_)[0].updatedAt, now_.plus_seconds(-5));
}

TEST_F(DataScheduleTicks, ConfirmEachWaitsAndEveryVisitWrites) {
    schedule(std::nullopt, now_);
    ASSERT_TRUE(tick());
    auto after = runs(conversation_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state, "waiting_confirmation");
    ASSERT_TRUE(after[0].taskId);
    // The state does not change here, yet updatedAt moves to the new time: a run that has not
    // ended is written on each visit.
    now_ = now_.plus_seconds(3);
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs(conversation_)[0].updatedAt, now_);

    // A run being cancelled keeps that state while its task runs, and ends with the task.
    exec("UPDATE data_download_tasks SET status='downloading' WHERE id='" + *after[0].taskId + "'");
    exec("UPDATE data_schedule_runs SET state='cancelling' WHERE id='" + after[0].id + "'");
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs(conversation_)[0].state, "cancelling");
    // The task's error text is copied into the run along with the final state.
    exec("UPDATE data_download_tasks SET status='failed',error='源不可用' WHERE id='" + *after[0].taskId + "'");
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs(conversation_)[0].state, "failed");
    EXPECT_EQ(runs(conversation_)[0].error, "源不可用");
}

// A schedule that has fallen behind does not catch up slot by slot. It makes one run for the
// oldest missed slot and then jumps to the first slot after the clock.
TEST_F(DataScheduleTicks, ManyPeriodsOverdueMakeOneRunAndMovePastNow) {
    const DataSchedule s = schedule(3600, now_);
    // The clock is 10.5 periods past the first slot. Ten whole periods have gone by, so the next
    // slot is 10 + 1 = 11 hours after kT0.
    now_ = now_.plus_seconds(10 * 3600 + 1800);
    ASSERT_TRUE(tick());
    auto after = runs(conversation_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].scheduledAt, UtcTime::from_unix(kT0));
    EXPECT_EQ(scalar("SELECT next_run_at FROM data_schedules WHERE id='" + s.id + "'"), kT0 + 11 * 3600);

    // While that run lives, due slots get no run but the schedule still moves on.
    now_ = now_.plus_seconds(3 * 3600);
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs(conversation_).size(), 1u);
    EXPECT_EQ(scalar("SELECT next_run_at FROM data_schedules WHERE id='" + s.id + "'"), kT0 + 14 * 3600);

    // At exactly a slot, the next one is a whole period on.
    exec("UPDATE data_schedule_runs SET state='succeeded'");
    // The clock equals next_run_at, which counts as due. The following slot has to lie strictly
    // after the clock, so it is 15 hours and not 14 again, which would make the same slot due
    // twice.
    now_ = UtcTime::from_unix(kT0 + 14 * 3600);
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs(conversation_).size(), 2u);
    EXPECT_EQ(scalar("SELECT next_run_at FROM data_schedules WHERE id='" + s.id + "'"), kT0 + 15 * 3600);
}

// Both cases return success and queue nothing, so the schedule stays due and the last tick, back
// under its owner, makes the run.
TEST_F(DataScheduleTicks, StoppingOrSignedOutChangesNothing) {
    schedule(std::nullopt, now_);
    stopping_ = true;
    ASSERT_TRUE(tick());
    stopping_ = false;
    // The owner's name is saved before signing out, as the count below must look for that
    // account's rows and not for those of whoever is signed in.
    const std::string owner = user();
    sign_in("");
    ASSERT_TRUE(tick());
    EXPECT_EQ(scalar("SELECT count(*) FROM data_schedule_runs WHERE owner_id='" + owner + "'"), 0);
    sign_in(owner);
    ASSERT_TRUE(tick());
    EXPECT_EQ(runs(conversation_).size(), 1u);
}

// A tick belongs to the account it began with. If that changes midway, the visit in progress is
// finished and the remaining runs are left for the owner's next tick.
TEST_F(DataScheduleTicks, AnAccountSwitchOrSignOutDuringATickLeavesTheRestAlone) {
    const std::string owner = user();
    int slot = 0;
    for (const std::string& next_user : {std::string("intruder"), std::string()}) {
        SCOPED_TRACE(next_user.empty() ? "signed out" : next_user);
        // Each round takes two fresh slots one second apart, then moves the clock beyond them. The
        // first round uses seconds 0 and 1 after kT0, the second 4 and 5, so runs of different
        // rounds do not share a slot.
        const UtcTime a = now_.plus_seconds(slot), b = now_.plus_seconds(slot + 1);
        schedule(std::nullopt, a, "exec-a" + std::to_string(slot));
        schedule(std::nullopt, b, "exec-b" + std::to_string(slot));
        slot += 2;
        now_ = now_.plus_seconds(slot);
        // The first new run's planning is the moment the account changes.
        on_plan = [this, next_user, done = false]() mutable {
            if (!std::exchange(done, true)) sign_in(next_user);
        };
        ASSERT_TRUE(tick());
        on_plan = nullptr;
        sign_in(owner);
        // Runs from the earlier round are in the list too, so they are looked up by their
        // scheduled second and not by position.
        std::map<std::int64_t, DataScheduleRun> by_slot;
        for (auto& r : runs(conversation_)) by_slot[r.scheduledAt.seconds] = r;
        ASSERT_TRUE(by_slot.contains(a.seconds) && by_slot.contains(b.seconds));
        EXPECT_EQ(by_slot[a.seconds].state, "waiting_confirmation");
        // The later run was never visited.
        EXPECT_EQ(by_slot[b.seconds].state, "queued");
        EXPECT_FALSE(by_slot[b.seconds].taskId);
        EXPECT_FALSE(by_slot[b.seconds].error);

        // Back under the owner the next tick picks up the skipped run, so the interruption delayed
        // it but lost nothing.
        ASSERT_TRUE(tick());
        for (auto& r : runs(conversation_)) EXPECT_EQ(r.state, "waiting_confirmation");
    }
}

// A visit creates the task first and links it to the run afterwards. If the link cannot be stored,
// the run has to stay live, and the retry must find the existing task by its key and not create a
// second one.
TEST_F(DataScheduleTicks, AFailedLinkLeavesTheRunLiveAndTheNextTickLinksTheSameTask) {
    schedule(std::nullopt, now_);
    // The trigger fires only for updates that set task_id, so queueing the run and creating the
    // task still work.
    exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF task_id ON data_schedule_runs "
         "BEGIN SELECT RAISE(FAIL,'link refused'); END");
    // The tick itself reports success: a storage error while visiting one run does not fail the
    // whole tick.
    ASSERT_TRUE(tick());
    auto after = runs(conversation_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state, "queued");
    EXPECT_FALSE(after[0].taskId);
    const std::string key = "data-schedule:" + after[0].id;
    EXPECT_EQ(scalar("SELECT count(*) FROM data_download_tasks WHERE idempotency_key='" + key + "'"), 1);

    exec("DROP TRIGGER refuse_link");
    ASSERT_TRUE(tick());
    after = runs(conversation_);
    EXPECT_EQ(after[0].state, "waiting_confirmation");
    ASSERT_TRUE(after[0].taskId);
    EXPECT_EQ(scalar("SELECT count(*) FROM data_download_tasks WHERE idempotency_key='" + key + "' AND id='" +
                     *after[0].taskId + "'"),
              1);
}

TEST_F(DataScheduleTicks, FailuresOfAVisitEndTheRunWithTheirMessage) {
    const DataSchedule s = schedule(std::nullopt, now_);
    ASSERT_TRUE(tick());
    const std::string task_id = *runs(conversation_)[0].taskId;
    exec("DELETE FROM data_download_tasks WHERE id='" + task_id + "'");
    ASSERT_TRUE(tick());
    auto after = runs(conversation_);
    EXPECT_EQ(after[0].state, "failed");
    // The expected text is taken from the same lookup the run depends on, so the test holds if the
    // wording changes.
    auto missing = data_jobs::download_get(harness_.state(), conversation_, task_id);
    EXPECT_EQ(after[0].error, missing.error().message);

    // A workspace switched to another folder fails the schedule's live runs.
    data_schedules_set_enabled(harness_.state(), s.id, true, now_.plus_seconds(60), clock()).value();
    now_ = now_.plus_seconds(60);
    const stdfs::path elsewhere = workspaces_[conversation_].string() + "-elsewhere";
    stdfs::create_directories(elsewhere);
    exec("UPDATE data_schedules SET workspace_root='" + elsewhere.string() + "' WHERE id='" + s.id + "'");
    ASSERT_TRUE(tick());
    // The first run failed with a different message, so index 0 has to be the newer run; the list
    // starts with the latest.
    EXPECT_EQ(runs(conversation_)[0].state, "failed");
    EXPECT_EQ(runs(conversation_)[0].error, std::string(kOtherWorkspace));
}

// Queueing all due runs is one transaction. If it fails the tick returns the error, unlike a
// failed visit.
TEST_F(DataScheduleTicks, AFailedQueueingLeavesNoRunOfThatTick) {
    schedule(3600, now_, "exec-a");
    schedule(3600, now_, "exec-b");
    // The second advance fails: the run queued before it goes with the transaction.
    exec("CREATE TRIGGER refuse_second BEFORE UPDATE OF next_run_at ON data_schedules "
         "WHEN (SELECT count(*) FROM data_schedule_runs) >= 2 BEGIN SELECT RAISE(FAIL,'advance refused'); END");
    auto failed = tick();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CommandError("DATA_SCHEDULE_STORAGE", "advance refused"));
    EXPECT_EQ(scalar("SELECT count(*) FROM data_schedule_runs WHERE owner_id='" + user() + "'"), 0);
    exec("DROP TRIGGER refuse_second");
}

TEST_F(DataScheduleTicks, AHolderThatFailsReleasesTheGate) {
    schedule(std::nullopt, now_);
    account_throws_ = true;
    EXPECT_THROW((void)tick(), std::runtime_error);
    // Being able to take the gate here shows that the exception released it. It is unlocked at
    // once because the next tick needs it.
    ASSERT_TRUE(gate().try_lock());
    gate().unlock();
    account_throws_ = false;
    EXPECT_TRUE(tick());
    EXPECT_EQ(runs(conversation_).size(), 1u);
}

// Cancelling a run whose task has already ended does not overwrite the outcome: the run takes the
// state that matches the task.
TEST_F(DataScheduleTicks, CancelRunFollowsItsTask) {
    schedule(std::nullopt, now_, "exec-a");
    ASSERT_TRUE(tick());
    auto run = runs(conversation_)[0];
    struct Case {
        std::string status;
        std::string expected;
    };
    const Case cases[] = {{"completed", "succeeded"}, {"partial", "partial"}, {"discarded", "cancelled"}};
    for (const auto& c : cases) {
        // The previous round left the run in a final state, which cannot be cancelled, so it is
        // made live again before each case.
        exec("UPDATE data_schedule_runs SET state='waiting_confirmation' WHERE id='" + run.id + "'");
        exec("UPDATE data_download_tasks SET status='" + c.status + "' WHERE id='" + *run.taskId + "'");
        auto cancelled = data_schedules_cancel_run(harness_.state(), run.id, clock());
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->state, c.expected) << c.status;
    }
    // The last case ended the run as cancelled, and a second cancel is refused instead of
    // succeeding quietly.
    EXPECT_EQ(data_schedules_cancel_run(harness_.state(), run.id, clock()).error(),
              CommandError("DATA_TASK_STATE", "此次运行已经结束"));
    // A pending task is cancelled with the run.
    exec("UPDATE data_schedule_runs SET state='waiting_confirmation' WHERE id='" + run.id + "'");
    exec("UPDATE data_download_tasks SET status='pending' WHERE id='" + *run.taskId + "'");
    EXPECT_EQ(data_schedules_cancel_run(harness_.state(), run.id, clock())->state, "cancelled");
    EXPECT_EQ(data_jobs::download_get(harness_.state(), conversation_, *run.taskId)->status, "cancelled");
    // A queued run without a task just ends.
    exec("UPDATE data_schedule_runs SET state='queued',task_id=NULL WHERE id='" + run.id + "'");
    EXPECT_EQ(data_schedules_cancel_run(harness_.state(), run.id, clock())->state, "cancelled");
    sign_in("someone-else");
    EXPECT_EQ(data_schedules_cancel_run(harness_.state(), run.id, clock()).error(),
              CommandError("DATA_SCHEDULE_NOT_FOUND", "当前账号没有此运行记录"));
}

// Checks that the ledger alone keeps two processes from running a slot twice. Memory is not shared
// between the children, so a lock inside one process cannot help the other.
TEST_F(DataScheduleTicks, TwoProcessesTickingTheSameFilesMakeOneRunPerSlot) {
    constexpr int kSchedules = 12;
    for (int i = 0; i < kSchedules; ++i) schedule(60, now_, "exec-" + std::to_string(i));
    // Both processes tick the same ledger through the same slots at once.
    auto ticking = [this] {
        for (int slot = 0; slot < 4; ++slot) {
            for (int again = 0; again < 3; ++again) {
                // Each process sets its clock from the slot number, so both pass through the same
                // four times whatever their speed.
                TickEnv env{[this, slot] { return now_.plus_seconds(slot * 60); }, {}};
                if (!data_schedule_tick(harness_.state(), env)) return false;
            }
            // Each slot's run ends before the next slot, in both processes alike.
            auto d = data_schedules_open(harness_.app().ledger_path);
            // A live run would block the next slot, so this slot's runs are ended first. The
            // update is limited to one scheduled time so that a slower process does not end runs
            // the faster one has just queued for a later slot.
            if (!d || !d->exec("UPDATE data_schedule_runs SET state='succeeded' WHERE state!='succeeded' AND "
                               "scheduled_at=" + std::to_string(now_.seconds + slot * 60)))
                return false;
        }
        return true;
    };
    // Both children are started before either is waited for, so that their ticks can overlap.
    const pid_t a = testing::in_child(ticking);
    const pid_t b = testing::in_child(ticking);
    EXPECT_TRUE(testing::child_succeeded(a));
    EXPECT_TRUE(testing::child_succeeded(b));
    const std::string mine = "owner_id='" + user() + "'";
    // Four slots for 12 schedules make 48 runs. The next count finds 48 distinct pairs of schedule
    // and slot, so none was run twice.
    EXPECT_EQ(scalar("SELECT count(*) FROM data_schedule_runs WHERE " + mine), 4 * kSchedules);
    EXPECT_EQ(scalar("SELECT count(DISTINCT schedule_id || ':' || scheduled_at) FROM data_schedule_runs WHERE " + mine),
              4 * kSchedules);
    // A distinct count ignores nulls, so 48 here means that each run has a task and that no two
    // share one. The count after it shows there are no extra tasks without a run.
    EXPECT_EQ(scalar("SELECT count(DISTINCT task_id) FROM data_schedule_runs WHERE " + mine), 4 * kSchedules);
    EXPECT_EQ(scalar("SELECT count(*) FROM data_download_tasks WHERE idempotency_key LIKE 'data-schedule:%' AND "
                     "owner_id='" + user() + "'"),
              4 * kSchedules);
    // The last slot is 180 seconds after the start, so each schedule should now stand one period
    // later, at 240.
    EXPECT_EQ(scalar("SELECT count(*) FROM data_schedules WHERE next_run_at=" + std::to_string(now_.seconds + 240) +
                     " AND " + mine),
              kSchedules);
}

}  // namespace
}  // namespace tellan::data_schedules
