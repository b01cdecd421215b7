// The tick: queueing the due slots in one writer transaction, then the follow-up of live runs.
#include "data_schedules/data_schedule_runner.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_schedules/data_schedule_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::data_schedules {
namespace {

// A tick takes the process-wide gate, finds the signed-in account, queues due slots inside one
// immediate transaction and, once that has committed, visits the account's live runs to plan,
// start or poll their download tasks. The run rows carry progress from tick to tick: a run without
// a task id still has to be planned, one with an id is followed by reading its task. A run queued
// by a tick is already in the list which that same tick follows. An error while visiting one run
// ends that run as failed, whereas an error while queueing or listing ends the tick.
constexpr std::string_view kScheduleKeyPrefix = "data-schedule:";

// Keeps just the seconds of the clock's reading, because the tables store times as integer
// seconds.
UtcTime whole_seconds(const Clock& clock) { return UtcTime::from_unix(clock().seconds); }

Result<void> step_done(sqlite::Expected<void> done) {
    if (!done) return std::unexpected(data_schedule_storage_error(done.error()));
    return {};
}

// Steps 5 to 8: one run per due slot and the schedule moved on, all or nothing.
Result<void> queue_due_runs(sqlite::Database& db, const std::string& owner, UtcTime now) {
    // Takes the write lock before the due rows are read, so a tick in another process cannot queue
    // the same slots between this read and the updates below.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(data_schedule_storage_error(tx.error()));
    // The comparison includes equality: a slot whose time is exactly the current second is due.
    auto statement = db.prepare(std::string(kScheduleColumns) + " WHERE owner_id=?1 AND enabled=1 AND next_run_at<=?2");
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, owner).bind(2, now.seconds);
    auto due_rows = data_schedule_rows(*statement, data_schedule_from_row);
    if (!due_rows) return std::unexpected(due_rows.error());
    // The rows are collected before the loop starts, since the loop updates `enabled` and
    // `next_run_at`, the very columns this query filters on.
    const std::vector<DataSchedule> due = std::move(*due_rows);
    for (const DataSchedule& s : due) {
        // A schedule has at most one live run queued from here; a run still waiting for
        // confirmation or being cancelled also holds back the next one.
        auto live = db.prepare("SELECT EXISTS(SELECT 1 FROM data_schedule_runs WHERE schedule_id=?1 AND state IN (" +
                               std::string(kLiveStates) + "))");
        if (!live) return std::unexpected(data_schedule_storage_error(live.error()));
        live->bind(1, s.id);
        auto row = live->step();
        if (!row) return std::unexpected(data_schedule_storage_error(row.error()));
        const bool has_live = *row && live->column_int64(0) != 0;
        if (!has_live) {
            // A run already recorded for this schedule and slot makes the insert a no-op through
            // the unique pair (schedule_id, scheduled_at), and the schedule is still moved on
            // afterwards.
            auto queue = db.prepare(
                "INSERT OR IGNORE INTO data_schedule_runs(id,schedule_id,owner_id,conversation_id,scheduled_at,state,"
                "updated_at) VALUES(?1,?2,?3,?4,?5,'queued',?6)");
            if (!queue) return std::unexpected(data_schedule_storage_error(queue.error()));
            queue->bind(1, random_uuid_v4()).bind(2, s.id).bind(3, owner).bind(4, s.conversationId);
            // `scheduled_at` takes the planned slot, not the moment of the tick, so a late tick
            // still records which slot the run stands for.
            queue->bind(5, s.nextRunAt.seconds).bind(6, now.seconds);
            if (auto done = step_done(queue->run()); !done) return done;
            // A schedule without a repeat is switched off in the transaction that queues its run;
            // otherwise the same slot would be due again at the next tick.
            if (!s.repeatSeconds) {
                auto off = db.prepare("UPDATE data_schedules SET enabled=0 WHERE id=?1");
                if (!off) return std::unexpected(data_schedule_storage_error(off.error()));
                off->bind(1, s.id);
                if (auto done = step_done(off->run()); !done) return done;
                continue;
            }
        }
        // A single-run schedule whose earlier run still lives stays due until that run ends.
        if (!s.repeatSeconds || *s.repeatSeconds == 0) continue;
        // A stored repeat of zero has already been skipped, so the division below has a nonzero
        // divisor, and the 64-bit type keeps the product from wrapping at 32 bits.
        const std::int64_t period = *s.repeatSeconds;
        // Gives the first slot strictly after now on the schedule's own grid. With a slot at 1000,
        // a period of 60 and now at 1130, 130 / 60 + 1 is 3 and the next slot is 1180; 1060 and
        // 1120 get no run. With now at exactly 1000 the result is 1060. While an earlier run is
        // live, the due slot is passed over in the same way.
        const std::int64_t next = s.nextRunAt.seconds + period * ((now.seconds - s.nextRunAt.seconds) / period + 1);
        auto advance = db.prepare("UPDATE data_schedules SET next_run_at=?2 WHERE id=?1");
        if (!advance) return std::unexpected(data_schedule_storage_error(advance.error()));
        advance->bind(1, s.id).bind(2, next);
        if (auto done = step_done(advance->run()); !done) return done;
    }
    // Each earlier error return leaves the transaction uncommitted, so a failure on one schedule
    // discards the queueing of the whole tick.
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(data_schedule_storage_error(committed.error()));
    return {};
}

Result<std::vector<DataScheduleRun>> live_runs(sqlite::Database& db, const std::string& owner) {
    auto statement = db.prepare(std::string(kRunColumns) + " WHERE owner_id=?1 AND state IN (" +
                                std::string(kLiveStates) + ") ORDER BY scheduled_at");
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, owner);
    return data_schedule_rows(*statement, data_schedule_run_from_row);
}

// Changes the task id and the time but not the state, which follows from what the visit finds.
Result<void> link_task(sqlite::Database& db, const std::string& run_id, const std::string& task_id, UtcTime now) {
    auto link = db.prepare("UPDATE data_schedule_runs SET task_id=?2,updated_at=?3 WHERE id=?1");
    if (!link) return std::unexpected(data_schedule_storage_error(link.error()));
    link->bind(1, run_id).bind(2, task_id).bind(3, now.seconds);
    return step_done(link->run());
}

// What one visit makes of a run: the state and error to write, or nothing to write.
struct Visit {
    // Holds a state fit for storing: the mapping's "start" is resolved inside `visit` and does not
    // come out of it.
    std::string state;
    std::optional<std::string> error;
};

// Has three outcomes for the caller: an error ends the run as failed, an empty optional leaves its
// row untouched for a later tick, and a `Visit` is written to the row.
Result<std::optional<Visit>> visit(app::ManagedState& state, sqlite::Database& db, const std::string& owner,
                                   const DataScheduleRun& run, const Clock& clock) {
    auto schedule = data_schedule_load(db, run.scheduleId, owner);
    if (!schedule) return std::unexpected(schedule.error());
    auto workspace = app::load_workspace_settings(state.get<app::AppState>(), state, run.conversationId);
    if (!workspace) return std::unexpected(workspace.error());
    // Checked on every visit, even after a task is linked, so a conversation that has moved to
    // another folder fails its live run.
    if (auto same = data_schedule_workspace_check(db, schedule->id, workspace->directory); !same)
        return std::unexpected(same.error());

    records::DataDownloadTask task;
    if (!run.taskId) {
        // The request comes from the copy kept with the schedule, so the template task is not read
        // here.
        auto text = data_schedule_request_json(db, schedule->id);
        if (!text) return std::unexpected(text.error());
        auto request = records::read_stored_data_request(*text);
        if (!request) return std::unexpected(data_schedule_json_error(request.error()));
        auto planned = data_jobs::download_plan(state, run.conversationId, schedule->name,
                                                std::string(kScheduleKeyPrefix) + run.id, *request);
        if (!planned) return std::unexpected(planned.error());
        // The task carries the run's key: a later tick plans the same key, gets this task
        // back and links it, so a failed link leaves the run as it was.
        if (auto linked = link_task(db, run.id, planned->id, whole_seconds(clock)); !linked) return std::nullopt;
        task = std::move(*planned);
    } else {
        auto read = data_jobs::download_get(state, run.conversationId, *run.taskId);
        if (!read) return std::unexpected(read.error());
        task = std::move(*read);
    }

    // The permission is read afresh on each visit: a run waiting for confirmation is started by a
    // later tick once its workspace grants full access.
    const bool full_access = workspace->permission == WorkspacePermission::fullAccess;
    std::string target(data_schedule_run_state(task.status, full_access));
    if (target == "start") {
        auto started = data_jobs::download_start_auto(state, run.conversationId, task.id, task.planHash);
        if (started) return Visit{"running", std::nullopt};
        // Another process may have started it meanwhile: its present status then decides.
        auto again = data_jobs::download_get(state, run.conversationId, task.id);
        // If the second read fails or the task is still pending, the error reported is that of the
        // start, which is the cause. Past this line the status is not pending, so the mapping
        // cannot answer "start" again.
        if (!again || again->status == "pending") return std::unexpected(started.error());
        task = std::move(*again);
        target = data_schedule_run_state(task.status, full_access);
    }
    // A cancelled task may go on downloading for a while, which maps to "running"; the run keeps
    // "cancelling" until the task reaches an end, such as "cancelled".
    if (run.state == "cancelling" && target == "running") target = "cancelling";
    return Visit{target, task.error};
}

// Runs after the queueing commit, on the tick's connection.
Result<void> follow_live_runs(app::ManagedState& state, sqlite::Database& db, const std::string& owner,
                              const Clock& clock) {
    auto runs = live_runs(db, owner);
    if (!runs) return std::unexpected(runs.error());
    for (const DataScheduleRun& run : *runs) {
        // Another account, or none, since the tick began: the rest of the runs are not this
        // tick's to judge; they wait for their owner's next tick.
        auto current = app::signed_in_user_id(state);
        if (!current || *current != owner) return {};
        auto outcome = visit(state, db, owner, run, clock);
        if (outcome && !*outcome) continue;
        // Any error of the visit, a storage error included, becomes a final "failed", since that
        // state is not live and later ticks no longer pick the run up. The loop goes on with the
        // next run.
        const Visit write = outcome ? **outcome : Visit{"failed", outcome.error().message};
        if (auto written = data_schedule_run_set_state(db, run.id, write.state, write.error, whole_seconds(clock));
            !written)
            return written;
    }
    return {};
}

}  // namespace

// The gate is held for the whole tick, download calls included, so other holders in this process
// wait until it ends.
Result<void> data_schedule_tick(app::ManagedState& state, const TickEnv& env) {
    std::lock_guard hold(gate());
    // Asked after the gate is obtained, so a stop raised while waiting for it is noticed; a stop
    // raised later does not interrupt the tick.
    if (env.stopping && env.stopping()) return {};
    auto owner = app::signed_in_user_id(state);
    // Having no signed-in account is not a failure: the tick ends before the database is opened.
    if (!owner) return {};
    auto db = data_schedules_open(state.get<app::AppState>().ledger_path);
    if (!db) return std::unexpected(db.error());
    if (auto queued = queue_due_runs(*db, *owner, whole_seconds(env.clock)); !queued) return queued;
    return follow_live_runs(state, *db, *owner, env.clock);
}

// The detached thread keeps a reference to `state` and its loop has no exit, so `state` must
// outlive the thread. `stopping` does not end the loop; it makes each tick return early.
std::expected<void, std::string> spawn_data_schedule_runner(app::ManagedState& state, std::function<bool()> stopping) {
    try {
        std::thread([&state, stopping = std::move(stopping)] {
            const TickEnv env{UtcTime::now, stopping};
            for (;;) {
                // An exception that left the thread function would terminate the process.
                try {
                    (void)data_schedule_tick(state, env);
                } catch (...) {
                    // An abnormal end of a tick is dropped like its outcome; the gate is free again.
                }
                // The pause starts when a tick has ended, so ticks of this thread do not overlap
                // and lie further apart than the pause by the length of the tick.
                std::this_thread::sleep_for(kTickPause);
            }
        }).detach();
    } catch (const std::system_error& refused) {
        return std::unexpected(std::string("failed to spawn the data schedule runner: ") + refused.what());
    }
    return {};
}

}  // namespace tellan::data_schedules
