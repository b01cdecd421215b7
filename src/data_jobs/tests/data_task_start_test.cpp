/*
 * Takes planned tasks through the rest of their life: start, run, cancel, discard, clean-up and
 * the sweep after a dead process. data_task_start is given the hash of the plan, and since
 * start_services() passes no spawner it runs the engine before it returns. Cancel, discard and
 * clean-up look at running_, the registry of runs in this process, as well as at the row, so tests
 * put handles into it to stand for a run. Results are checked in the returned task and in the row
 * itself through column(). Tests that need two sides at once use threads or a forked child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "data_jobs/data_task_commands.hpp"
#include "data_jobs/data_task_start.hpp"
#include "data_jobs_fixture.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_jobs {
namespace fs = std::filesystem;
namespace {

using testing::DataJobsTest;
using testing::test_raster_engine;

// Adds the services for a start and a view into single columns. The proxy lookup can be made to
// fail through proxy_error_, and running_ outlives a single call so that tests can fill and
// inspect it.
class DataTaskStartTest : public DataJobsTest {
protected:
    DataStartServices start_services(DataKinds& kinds) {
        return DataStartServices{kinds, running_, dir_ / "data",
                                 [this](std::string_view url) -> std::expected<std::optional<std::string>, std::string> {
                                     // Notes the URL before it fails or succeeds, so a test can
                                     // see what the start asked about.
                                     proxied_ = std::string(url);
                                     if (!proxy_error_.empty()) return std::unexpected(proxy_error_);
                                     return std::nullopt;
                                 },
                                 {}, clock_};
    }
    Result<records::DataDownloadTask> start(const records::DataDownloadTask& task, bool automatic = false) {
        // Sends the hash of the task as the test holds it, the way a caller confirms the plan it
        // was shown.
        return data_task_start(requester_, start_services(kinds_), task.id, task.planHash, automatic);
    }
    records::DataDownloadTask planned(std::string_view function = "Elevation") {
        // The key is built from the function name, so a second call with the same name in one test
        // returns the same task. Tests that need several tasks pass different names.
        auto task = plan("Relief", std::string("key-") + std::string(function), raster(function));
        EXPECT_TRUE(task) << task.error().message;
        return *task;
    }
    std::string column(const std::string& id, std::string_view name) {
        auto d = db();
        // A column name cannot be bound as a parameter, so it is joined into the statement, while
        // the id is bound.
        auto statement = d.prepare("SELECT " + std::string(name) + " FROM data_download_tasks WHERE id=?1").value();
        statement.bind(1, id);
        EXPECT_TRUE(statement.step().value());
        // NULL is given as "<null>", which keeps an unset column apart from one that holds empty
        // text.
        return statement.is_null(0) ? "<null>" : statement.column_text(0);
    }

    RunningDataTasks running_;
    std::string proxied_;
    std::string proxy_error_;
};

TEST_F(DataTaskStartTest, StartRunsToTheFinalStatus) {
    auto task = planned();
    // The hash must match the stored plan, otherwise nothing starts and the same task can still be
    // started below.
    auto wrong = data_task_start(requester_, start_services(kinds_), task.id, std::string(64, '0'), false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, "PLAN_CHANGED");
    EXPECT_EQ(wrong.error().message, "下载计划已变更，请重新检查");

    // An automatic start counts as approved only in a workspace with full access. This one does
    // not have it yet, so a person has to confirm.
    auto automatic = start(task, true);
    ASSERT_FALSE(automatic);
    EXPECT_EQ(automatic.error().code, "APPROVAL_REQUIRED");
    EXPECT_EQ(automatic.error().message, "当前工作区要求在任务卡片确认下载计划");

    // Without a spawner the run happens inside the start, so the answer is the finished task.
    auto started = start(task);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->status, "completed");
    EXPECT_EQ(started->manifest.find("kind")->as_string(), "raster");
    EXPECT_TRUE(fs::is_directory(task.outputDir));
    // The row records how the start was approved and by which account. "user-1" is the fixture's
    // account_id.
    EXPECT_EQ(column(task.id, "approval_mode"), "user-confirmed");
    EXPECT_EQ(column(task.id, "approved_by"), "user-1");
    // The proxy lookup is asked about the sourceUrl of the request.
    EXPECT_EQ(proxied_, "https://example.test/ImageServer");
    // The run has taken its entry out of the registry by the time the start returns.
    EXPECT_EQ(running_.active_count(), 0u);

    // A finished task is answered as it is, by either start.
    requester_.workspace.permission = WorkspacePermission::fullAccess;
    auto again = start(*started, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->updatedAt, started->updatedAt);

    // The workspace now has full access, so the automatic start that was refused above goes
    // through and is recorded under its own approval mode.
    auto other = planned("Slope");
    auto full = start(other, true);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(column(other.id, "approval_mode"), "workspace-full-access");
}

// Whether a run may reach only public hosts is the task's origin as the program recorded
// it: the execution key the agent's tool call planned it under, or for a scheduled run the
// origin of the task its schedule repeats. Nothing in the request decides it.
TEST_F(DataTaskStartTest, ARunReachesPublicHostsOnlyWhenTheAgentPlannedItsTask) {
    std::vector<bool> seen;
    DataKindEngine recording = test_raster_engine();
    // The capture copies the old run function before the assignment replaces it, so the recorder
    // calls the real one and not itself.
    recording.run = [&seen, run = recording.run](const DataRun& r) {
        seen.push_back(r.public_only);
        return run(r);
    };
    // Takes the place of the raster engine that SetUp registered under the same name.
    kinds_.add("raster", recording);
    {
        // The two tables of the schedules' store the origin is read from.
        auto d = db();
        ASSERT_TRUE(d.exec("CREATE TABLE data_schedules(id TEXT PRIMARY KEY,template_task_id TEXT NOT NULL);"
                           "CREATE TABLE data_schedule_runs(id TEXT PRIMARY KEY,schedule_id TEXT NOT NULL);"));
    }
    // Links a run to its template task through a schedule. For "run-a" it makes schedule "s-run-a"
    // with the given template and the run "run-a" that points to that schedule.
    auto schedule_of = [&](const std::string& run_id, const std::string& template_id) {
        auto d = db();
        ASSERT_TRUE(d.exec("INSERT INTO data_schedules VALUES('s-" + run_id + "','" + template_id + "');"
                           "INSERT INTO data_schedule_runs VALUES('" + run_id + "','s-" + run_id + "');"));
    };
    auto agents = planned("Agent's template");
    {
        auto d = db();
        // planned() makes keys that begin with "key-", so the key of an agent's tool call is
        // written into the row afterwards.
        ASSERT_TRUE(d.exec("UPDATE data_download_tasks SET idempotency_key='codex:run-0:call-0' WHERE id='" + agents.id + "'"));
    }
    auto users = planned("User's template");
    schedule_of("run-a", agents.id);
    schedule_of("run-u", users.id);
    struct Case {
        const char* name;
        std::string key;
        bool public_only;
    };
    // For "data-schedule:run-a" the way goes from the run to schedule "s-run-a", then to its
    // template, whose key begins with "codex:", so public_only is true. "run-u" ends at a key
    // beginning with "key-" and gives false. When the run cannot be found, the stricter answer
    // true applies.
    const Case cases[] = {
        {"a window run's tool call", "codex:run-1:call-1", true},
        {"an AI schedule's tool call", "ai:run-1:call-1", true},
        {"the page's planner", "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c", false},
        {"a key that only looks like one", "codexrun", false},
        {"a schedule repeating the agent's task", "data-schedule:run-a", true},
        {"a schedule repeating the user's task", "data-schedule:run-u", false},
        {"a schedule whose template is gone", "data-schedule:run-gone", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has a different request. Otherwise planning could hand back an earlier case's
        // task, which carries another key.
        auto task = plan("Origin", c.key, raster("Origin" + std::to_string(n++)));
        ASSERT_TRUE(task) << task.error().message;
        seen.clear();
        auto started = start(*task);
        ASSERT_TRUE(started) << started.error().message;
        // Exactly one run per start, so front() belongs to this case.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.front(), c.public_only);
    }
}

// A start can be refused, or it can be answered with the task unchanged. In both cases the row
// must keep its status.
TEST_F(DataTaskStartTest, StatusesThatCannotStart) {
    struct Case {
        const char* status;
        bool cleaned;
        const char* code;  // null: answered unchanged
        const char* message;
    } cases[] = {
        {"queued", false, "DATA_TASK_STATE", "当前任务不能启动"},
        {"downloading", false, "DATA_TASK_STATE", "当前任务不能启动"},
        {"cancelling", false, "DATA_TASK_STATE", "当前任务不能启动"},
        {"discarded", false, "DATA_TASK_STATE", "当前任务不能启动"},
        {"pending", true, "DATA_TASK_STATE", "任务已清理，请先恢复"},
        {"partial", false, nullptr, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A new function name per case gives a new task, so a status set for one case does not
        // leak into the next.
        auto task = planned("F" + std::to_string(n++));
        set_status(task.id, c.status);
        if (c.cleaned) {
            auto d = db();
            ASSERT_TRUE(d.exec("INSERT INTO data_task_visibility VALUES('" + task.id + "','t')"));
        }
        auto started = start(task);
        if (!c.code) {
            ASSERT_TRUE(started);
            // "partial" is an end state like "completed": the start succeeds but hands the task
            // back without running it.
            EXPECT_EQ(started->status, c.status);
            continue;
        }
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().code, c.code);
        EXPECT_EQ(started.error().message, c.message);
        // The refusal must come before any write, so the status is still the one set above.
        EXPECT_EQ(column(task.id, "status"), c.status);
    }

    // A task registered as running here is answered unchanged.
    auto task = planned("Registered");
    // The registry alone decides here: the row still says pending, yet the handle is enough to
    // keep a second run from starting.
    running_.entries[task.id] = std::make_shared<DataTaskCancelHandle>();
    auto registered = start(task);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->status, "pending");

    // Broken proxy settings stop a start before the row changes.
    auto proxied = planned("Proxied");
    // The lookup's own text becomes the error message, under the code NETWORK_SETTINGS_ERROR.
    proxy_error_ = "bad settings";
    auto refused = start(proxied);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "NETWORK_SETTINGS_ERROR");
    EXPECT_EQ(refused.error().message, "bad settings");
    EXPECT_EQ(column(proxied.id, "status"), "pending");

    // A kind whose engine is gone cannot start.
    proxy_error_.clear();
    DataKinds none;
    // Uses the same task again, which is still pending after the refused start. The proxy error
    // was cleared so that the missing engine is the only reason left.
    auto unavailable = data_task_start(requester_, start_services(none), proxied.id, proxied.planHash, false);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().code, "DATA_KIND_UNAVAILABLE");
}

// When a task that ended badly already has its output folder, a start first inspects that folder.
// If it passes, the task is closed as completed, and if it fails, the error is returned and the
// status stays.
TEST_F(DataTaskStartTest, RestartedTaskWithItsOutputIsClosedByInspection) {
    auto task = planned();
    set_status(task.id, "failed");
    // Stands for an output that was finished before its status could be recorded. The test engine
    // accepts a folder that merely exists.
    fs::create_directories(task.outputDir);
    auto closed = start(task);
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(closed->status, "completed");
    EXPECT_FALSE(closed->error);
    EXPECT_EQ(column(task.id, "approval_mode"), "<null>");  // no run was started

    // An output that fails its check leaves the task as it was.
    auto broken = planned("Broken");
    set_status(broken.id, "interrupted");
    fs::create_directories(broken.outputDir);
    DataKinds strict;
    auto engine = test_raster_engine();
    // The folder exists as before, but now the inspection rejects it.
    engine.inspect = [](const records::DataDownloadTask&) -> Result<json::Value> {
        return fail("DATA_INSPECTION_FAILED", "原始栅格成果与已确认计划不匹配");
    };
    // Registered in a registry of its own, so kinds_ keeps the lenient engine.
    strict.add("raster", engine);
    auto refused = data_task_start(requester_, start_services(strict), broken.id, broken.planHash, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "DATA_INSPECTION_FAILED");
    EXPECT_EQ(column(broken.id, "status"), "interrupted");

    // An engine without a check of its own: the raster bundle check reads the folder.
    engine.inspect = nullptr;
    DataKinds unchecked;
    unchecked.add("raster", engine);
    refused = data_task_start(requester_, start_services(unchecked), broken.id, broken.planHash, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "DATA_INSPECTION_FAILED");
    // The folder is empty, so the bundle check stops at the missing manifest.
    EXPECT_EQ(refused.error().message, "原始栅格成果清单不存在");
    EXPECT_EQ(column(broken.id, "status"), "interrupted");
}

TEST_F(DataTaskStartTest, AnotherSpellingOfTheWorkspaceStillStarts) {
    auto task = planned();
    // The plan hash was made with the workspace text used at planning time. The start must still
    // accept the old hash when the same folder is now written as "workspace/.".
    requester_.workspace.directory = (dir_ / "workspace" / ".").string();
    auto started = start(task);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->status, "completed");
}

TEST_F(DataTaskStartTest, CacheFolders) {
    // The function only builds a path, so this folder does not need to exist.
    const fs::path data = "/data";
    // A key belongs to a schedule when it begins with "data-schedule:", colon included, even with
    // nothing after it. Such a task gets a cache folder named after its id, while the others share
    // the common folder. "data-schedule" lacks the colon and "my-data-schedule:x" has the text in
    // the wrong place.
    struct Case {
        const char* key;
        fs::path folder;
    } cases[] = {
        {"data-schedule:", data / "data-download-cache" / "scheduled" / "t1"},
        {"data-schedule:run-7", data / "data-download-cache" / "scheduled" / "t1"},
        {"data-schedule", data / "data-download-cache"},
        {"my-data-schedule:x", data / "data-download-cache"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_task_cache_dir(data, c.key, "t1"), c.folder) << c.key;
}

// One task is followed through several states, with set_status and running_ setting up each one,
// so the steps depend on their order.
TEST_F(DataTaskStartTest, CancelDiscardAndCleanup) {
    // Not running anywhere: cancelled at once, and it can start again.
    auto task = planned();
    auto cancelled = data_task_cancel(requester_, running_, task.id, clock_);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
    // Running here: the handle is raised and the row reads cancelling.
    auto handle = std::make_shared<DataTaskCancelHandle>();
    running_.entries[task.id] = handle;
    // The row was just cancelled, so it is put back to a running status to agree with the handle.
    set_status(task.id, "downloading");
    auto cancelling = data_task_cancel(requester_, running_, task.id, clock_);
    ASSERT_TRUE(cancelling);
    // Cancel only asks a live run to stop. The row does not read cancelled until the run itself
    // has ended.
    EXPECT_EQ(cancelling->status, "cancelling");
    EXPECT_TRUE(handle->cancelled());
    auto busy = data_task_discard(requester_, running_, task.id, clock_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "请先取消正在运行的任务");
    // No run exists to remove this entry, and while it stays the task counts as running here.
    running_.entries.clear();

    // A cancel after the end is refused and does not overwrite the result.
    for (const char* status : {"completed", "partial", "discarded"}) {
        set_status(task.id, status);
        auto ended = data_task_cancel(requester_, running_, task.id, clock_);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message, "任务已经结束");
    }
    set_status(task.id, "completed");
    auto discarded = data_task_discard(requester_, running_, task.id, clock_);
    ASSERT_TRUE(discarded);
    EXPECT_EQ(discarded->status, "discarded");
    // Discarding hides the task from the list, but it can still be read by its id.
    EXPECT_TRUE(data_task_read_list(requester_).value().empty());
    EXPECT_EQ(data_task_read(requester_, task.id).value().status, "discarded");

    auto other = planned("Other");
    // Action names are matched exactly, so a capital letter is enough for a refusal.
    auto bad = data_task_cleanup(requester_, running_, other.id, "Clean", clock_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "INVALID_SPEC");
    // Restoring a task that was never cleaned up is no error and changes nothing.
    auto restored = data_task_cleanup(requester_, running_, other.id, "restore", clock_);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->cleaned);
    // The second pass shows that cleaning a task twice is allowed and gives the same answer.
    for (int i = 0; i < 2; ++i) {
        auto cleaned = data_task_cleanup(requester_, running_, other.id, "clean", clock_);
        ASSERT_TRUE(cleaned) << cleaned.error().message;
        EXPECT_TRUE(cleaned->cleaned);
        EXPECT_EQ(cleaned->updatedAt, other.updatedAt);
    }
    auto d = db();
    // The clean-ups above worked without the schedule tables. Now they exist, with a schedule on
    // this task that is switched off, and that does not block a clean-up.
    ASSERT_TRUE(d.exec("DELETE FROM data_task_visibility;"
                       "CREATE TABLE data_schedules(template_task_id TEXT,enabled INTEGER);"
                       "CREATE TABLE data_schedule_runs(task_id TEXT,state TEXT);"
                       "INSERT INTO data_schedules VALUES('" + other.id + "',0)"));
    EXPECT_TRUE(data_task_cleanup(requester_, running_, other.id, "clean", clock_));
    // The mark is removed first, so the last check can show that the refused clean-up left none
    // behind. The schedule is then switched on, which is what makes the difference.
    ASSERT_TRUE(d.exec("DELETE FROM data_task_visibility; UPDATE data_schedules SET enabled=1"));
    auto scheduled = data_task_cleanup(requester_, running_, other.id, "clean", clock_);
    ASSERT_FALSE(scheduled);
    EXPECT_EQ(scheduled.error().code, "SCHEDULE_CONFLICT");
    EXPECT_FALSE(data_task_read(requester_, other.id).value().cleaned);
}

// The run lives in a child process, as in the background runtime; this process is the
// desktop, which opens the ledger and cancels.
TEST_F(DataTaskStartTest, CleanupHoldsTheScheduleGateAcrossItsCheck) {
    // A clean-up must take the gate before it looks for schedules. The test holds the gate, waits
    // until the clean-up asks for it, adds a schedule and only then lets go, so a check made
    // before the gate would miss the schedule.
    auto task = planned("Gated");
    auto d = db();
    ASSERT_TRUE(d.exec("CREATE TABLE data_schedules(template_task_id TEXT,enabled INTEGER);"
                       "CREATE TABLE data_schedule_runs(task_id TEXT,state TEXT);"));
    // The gate is held elsewhere (a schedule being made from this task) when the clean-up comes.
    std::mutex schedules;
    // Locked before the thread starts, so the clean-up cannot get the gate first.
    std::unique_lock holder(schedules);
    std::promise<bool> reached;
    std::atomic<bool> asked{false};
    // The signal has to come before the lock. The test thread holds the mutex while it waits for
    // the signal, so in the other order both would wait forever.
    const ScheduleGate gate = [&] {
        asked = true;
        reached.set_value(true);
        return std::unique_lock(schedules);
    };
    // A placeholder that the thread overwrites. It is read only after join().
    Result<records::DataDownloadTask> cleaned = fail("UNSET", "");
    std::thread cleaner([&] {
        cleaned = data_task_cleanup(requester_, running_, task.id, "clean", clock_, gate);
        // If the clean-up returns without asking for the gate, the waiting test is released with
        // false and does not hang. The flag also prevents a second set_value, which would throw.
        if (!asked) reached.set_value(false);
    });
    ASSERT_TRUE(reached.get_future().get()) << "the clean-up never asked for the gate";
    // What the holder commits before it lets go is what the clean-up checks.
    ASSERT_TRUE(d.exec("INSERT INTO data_schedules VALUES('" + task.id + "',1)"));
    // Must come before join(), because the cleaner is blocked on this mutex.
    holder.unlock();
    cleaner.join();
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().code, "SCHEDULE_CONFLICT");
    EXPECT_FALSE(data_task_read(requester_, task.id).value().cleaned);

    // An action it refuses takes no gate.
    asked = false;
    // This gate only notes that it was called and returns a lock that owns no mutex.
    auto refused = data_task_cleanup(requester_, running_, task.id, "Clean", clock_, [&] {
        asked = true;
        return std::unique_lock<std::mutex>();
    });
    EXPECT_EQ(refused.error().code, "INVALID_SPEC");
    EXPECT_FALSE(asked);
}

// The card's decline (a cancel of a task that still waits) and the panel's approval (a start
// of the task as it was shown) of the same task: either order is one outcome, in the record
// and in both answers, and each loser is refused as no longer waiting.
TEST_F(DataTaskStartTest, ADeclineAndAnApprovalOfTheSameTaskGiveOneOutcome) {
    const std::string waiting_no_more = "任务已不在等待确认，请查看它现在的状态";
    const auto refused = [&](const Result<records::DataDownloadTask>& r) {
        return !r && r.error().code == "DATA_TASK_STATE" && r.error().message == waiting_no_more;
    };
    // The last argument is the status the caller saw. The start goes ahead only if the task still
    // has it, so an approval of a waiting task cannot start one that was declined in the meantime.
    const auto approve = [&](const records::DataDownloadTask& task) {
        return data_task_start(requester_, start_services(kinds_), task.id, task.planHash, false, "pending");
    };
    const auto decline = [&](const records::DataDownloadTask& task) {
        // Carries the same condition, so a decline touches only a task that still waits, while a
        // cancel without it would also stop a running one.
        return data_task_cancel(requester_, running_, task.id, clock_, "pending");
    };

    // Declined first: the approval given while it waited starts nothing.
    auto declined = planned("Declined");
    ASSERT_EQ(decline(declined).value().status, "cancelled");
    EXPECT_TRUE(refused(approve(declined)));
    EXPECT_EQ(column(declined.id, "status"), "cancelled");
    // The late approval is not recorded either, so the row does not name an approver for a task
    // that was declined.
    EXPECT_EQ(column(declined.id, "approved_by"), "<null>");
    // Started again as what it is now, cancelled, it runs: the panel's own retry.
    EXPECT_EQ(data_task_start(requester_, start_services(kinds_), declined.id, declined.planHash, false, "cancelled")
                  .value()
                  .status,
              "completed");
    // Approved first: the decline leaves the started task to its own cancel.
    auto approved = planned("Approved");
    // The row still says pending, so it is the handle that makes this decline too late.
    running_.entries[approved.id] = std::make_shared<DataTaskCancelHandle>();
    EXPECT_TRUE(refused(decline(approved)));
    // With the entry left in place, the approval below would be answered with the unchanged task
    // and would not run it.
    running_.entries.clear();
    ASSERT_EQ(approve(approved).value().status, "completed");
    EXPECT_TRUE(refused(decline(approved)));
    EXPECT_EQ(column(approved.id, "status"), "completed");

    // Both at once, many times over.
    std::atomic<int> approvals = 0;
    std::atomic<int> declines = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Title, key and request are new in every round, so planning never hands back a task that
        // an earlier round has already settled.
        auto task = plan("Race " + std::to_string(round), "race-" + std::to_string(round),
                         raster("Race" + std::to_string(round)))
                        .value();
        std::atomic<int> ready = 0;
        // Each thread counts itself in and waits for the other, so the two calls begin as close
        // together as possible.
        const auto together = [&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        // Placeholders until the threads have run. Each thread writes only its own result, and
        // both are read after the joins.
        Result<records::DataDownloadTask> started = std::unexpected(CommandError{});
        Result<records::DataDownloadTask> cancelled = std::unexpected(CommandError{});
        // Only this thread goes through start_services(), whose lookup writes proxied_, so that
        // member is not shared between the two.
        std::thread panel([&] {
            together();
            started = approve(task);
        });
        std::thread card([&] {
            together();
            cancelled = decline(task);
        });
        panel.join();
        card.join();
        const std::string status = column(task.id, "status");
        // The approval's answer decides which outcome to expect. Which side wins a round is left
        // open, but the loser's answer and the row must agree with the winner.
        if (started) {
            ++approvals;
            EXPECT_TRUE(refused(cancelled)) << (cancelled ? cancelled->status : cancelled.error().message);
            EXPECT_EQ(status, "completed");
            EXPECT_EQ(column(task.id, "approval_mode"), "user-confirmed");
        } else {
            ++declines;
            EXPECT_TRUE(refused(started)) << started.error().message;
            ASSERT_TRUE(cancelled) << cancelled.error().message;
            EXPECT_EQ(cancelled->status, "cancelled");
            EXPECT_EQ(status, "cancelled");
            // A losing approval must not leave its mark in the row, even if it came close.
            EXPECT_EQ(column(task.id, "approved_by"), "<null>");
        }
    }
    EXPECT_EQ(approvals + declines, 60);
}

TEST_F(DataTaskStartTest, RunInAnotherProcess) {
    auto endless = test_raster_engine();
    // Runs until it is stopped, with n as the completed count. It ends when progress() returns
    // false or when the cancel flag is raised, and a cancel from another process can reach it only
    // by way of the shared ledger.
    endless.run = [](const DataRun& run) -> std::expected<json::Value, std::string> {
        for (std::uint64_t n = 0;; ++n) {
            if (!run.progress({"download", n, 1000, n, 0, 0}) || run.cancel->load()) return std::unexpected("stopped");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    kinds_.add("raster", endless);
    // The child inherits the endless engine, which is why it is registered before the fork. Its
    // start stays inside the run until the end. The child has its own copy of running_, so this
    // process has no entry for the task, and _exit keeps it from reaching TearDown.
    const auto spawn_runner = [&](const records::DataDownloadTask& task) {
        const pid_t child = ::fork();
        if (child == 0) {
            auto started = data_task_start(requester_, start_services(kinds_), task.id, task.planHash, false);
            ::_exit(started ? 0 : 1);
        }
        return child;
    };
    const auto wait_for = [&](const std::string& id, std::string_view status) {
        // Waits at most 500 times 20 ms, about ten seconds, and then returns whatever the status
        // is, so a failed check shows the state in which the task got stuck.
        for (int i = 0; i < 500 && column(id, "status") != status; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return column(id, "status");
    };

    auto task = planned();
    const pid_t runner = spawn_runner(task);
    ASSERT_EQ(wait_for(task.id, "downloading"), "downloading");
    // Another process's sweep leaves it running, and its progress keeps moving.
    EXPECT_EQ(sweep_orphaned_data_tasks(*std::make_unique<sqlite::Database>(db())).value(), 0);
    // Progress is written at most every 200 ms: wait for the next write, not for a fixed time.
    const auto before = data_task_read(requester_, task.id).value().progress.completed;
    auto after = before;
    for (int i = 0; i < 500 && after <= before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = data_task_read(requester_, task.id).value().progress.completed;
    }
    EXPECT_GT(after, before);

    // No handle for this task exists in this process, but it runs elsewhere. So the row goes to
    // cancelling and not straight to cancelled, as it does for a task that runs nowhere.
    auto cancelling = data_task_cancel(requester_, running_, task.id, clock_);
    ASSERT_TRUE(cancelling) << cancelling.error().message;
    EXPECT_EQ(cancelling->status, "cancelling");
    int exit_status = 0;
    ::waitpid(runner, &exit_status, 0);
    // Read after the child has been waited for, so its last write is in the ledger. The runner
    // itself turns cancelling into cancelled.
    EXPECT_EQ(column(task.id, "status"), "cancelled");

    // A runner killed outright leaves its task to the next sweep.
    auto killed = planned("Killed");
    // SIGKILL cannot be handled, so this runner gets no chance to close its row, which stays at
    // downloading.
    const pid_t victim = spawn_runner(killed);
    ASSERT_EQ(wait_for(killed.id, "downloading"), "downloading");
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    auto d = db();
    // The victim has been waited for, so it is certainly gone. The count is 1 because the first
    // task has already ended as cancelled and needs no sweep.
    EXPECT_EQ(sweep_orphaned_data_tasks(d).value(), 1);
    EXPECT_EQ(column(killed.id, "status"), "interrupted");
}

}  // namespace
}  // namespace tellan::data_jobs
