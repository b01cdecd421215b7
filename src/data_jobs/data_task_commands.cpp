// Data-download task commands.
#include "data_jobs/data_task_commands.hpp"

#include <mutex>

#include "data_jobs/data_task_outputs.hpp"
#include "data_jobs/data_task_store.hpp"
#include "data_jobs/output_folder.hpp"
#include "data_jobs/runner_lease.hpp"

namespace tellan::data_jobs {

using records::DataDownloadTask;

namespace {

// Reads and changes the ledger rows of one conversation's data-download tasks. Commands on a
// single task look it up by account, conversation and id, and those that change it read it again
// for their answer. Cancel, discard and clean-up also consult the map of runs in this process
// under its mutex, because the row alone does not tell whether a run goes on here. Clean-up holds
// more than that mutex, taken in the order schedule gate, clean-up lock, run map, ledger
// transaction.
constexpr std::string_view kStopFirst = "请先取消正在运行的任务";

// `cancelling` still counts as active: the run goes on until it notices the request, so discard
// and clean refuse such a task.
bool active(std::string_view status) {
    return status == "queued" || status == "downloading" || status == "verifying" || status == "cancelling";
}

std::string store_time(const Clock& clock) {
    return format_rfc3339(clock(), UtcOffset::plus_zero, UtcFraction::shortest);
}

// Runs one update whose SQL must take the task id as ?1 and the new time as ?2. Success means that
// the statement ran, not that a row matched: a guarded update that finds the status already
// changed also succeeds, which is why callers read the task again afterwards.
Result<void> set_status(sqlite::Database& db, std::string_view task_id, std::string_view sql, const Clock& clock) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(data_storage_error(statement.error()));
    statement->bind(1, task_id).bind(2, store_time(clock));
    if (auto done = statement->run(); !done) return std::unexpected(data_storage_error(done.error()));
    return {};
}

// One mutex for the whole process, created on first use, so clean-ups run one at a time whatever
// ledger they work on.
std::mutex& cleanup_lock() {
    static std::mutex lock;
    return lock;
}

// Tells whether a schedule still needs the task: an enabled schedule made from it, or a scheduled
// run of it that has not ended. A disabled schedule does not hold its template, but a run in state
// `running` holds its task even when the schedule is disabled.
Result<bool> used_by_schedule(sqlite::Database& db, std::string_view task_id) {
    // The schedule tables may be absent from a ledger, and preparing the query below against a
    // missing table would fail. No table means no schedule, so the answer is then false and not an
    // error.
    auto exists = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='data_schedules')");
    if (!exists) return std::unexpected(data_storage_error(exists.error()));
    auto row = exists->step();
    if (!row) return std::unexpected(data_storage_error(row.error()));
    const bool tables = *row && exists->column_int64(0) != 0;
    exists->reset();
    if (!tables) return false;
    auto used = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM data_schedules WHERE enabled=1 AND template_task_id=?1) OR "
        "EXISTS(SELECT 1 FROM data_schedule_runs WHERE task_id=?1 AND state IN "
        "('queued','waiting_confirmation','running','cancelling'))");
    if (!used) return std::unexpected(data_storage_error(used.error()));
    used->bind(1, task_id);
    row = used->step();
    if (!row) return std::unexpected(data_storage_error(row.error()));
    const bool answer = *row && used->column_int64(0) != 0;
    used->reset();
    return answer;
}

}  // namespace

Result<DataDownloadTask> data_task_read(const DataRequester& requester, std::string_view task_id) {
    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
}

Result<std::vector<DataDownloadTask>> data_task_read_list(const DataRequester& requester) {
    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    return data_task_list(*db, requester.account_id, requester.conversation_id);
}

// Chooses between three outcomes: signal a run in this process, mark a run in another process, or
// end the task directly. Only the last writes `cancelled` here; in the other two the row stays
// `cancelling` until the run ends.
Result<DataDownloadTask> data_task_cancel(const DataRequester& requester, RunningDataTasks& running,
                                          std::string_view task_id, const Clock& clock,
                                          std::optional<std::string_view> expected_status) {
    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    auto task = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    if (!task) return std::unexpected(task.error());
    if (expected_status && task->status != *expected_status)
        return fail("DATA_TASK_STATE", std::string(kNoLongerWaiting));
    // `failed` and `interrupted` are not refused, so cancelling such a task turns it into
    // `cancelled` and clears its stored error.
    if (task->status == "partial" || task->status == "completed" || task->status == "discarded")
        return fail("DATA_TASK_STATE", "任务已经结束");
    std::lock_guard lock(running.mutex);
    // The row was read before the lock, so a start may have come between. The status is compared
    // again under the mutex that a start holds while it queues a task, and an entry in the map
    // also counts as started.
    if (expected_status) {
        task = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
        if (!task) return std::unexpected(task.error());
        if (task->status != *expected_status || running.entries.contains(task->id))
            return fail("DATA_TASK_STATE", std::string(kNoLongerWaiting));
    }
    if (auto it = running.entries.find(task->id); it != running.entries.end()) {
        // The flag reaches the engine directly, without waiting for its next progress report; the
        // row is then marked so that readers see the request.
        it->second->cancel();
        if (auto set = set_status(*db, task->id, "UPDATE data_download_tasks SET status='cancelling',updated_at=?2 WHERE id=?1",
                                  clock);
            !set)
            return std::unexpected(set.error());
        return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    }
    auto runner = task_runner(*db, requester.ledger_path, task->id);
    if (!runner) return std::unexpected(data_storage_error(runner.error()));
    // All three conditions are needed to leave the end to another process. If, say, a
    // `downloading` task's runner is no longer alive, nobody would act on `cancelling`, so the
    // task is ended at once.
    if (active(task->status) && runner->alive && !runner->here) {
        // The run goes on in another process: it reads `cancelling` at its next report and ends the task.
        if (auto set = set_status(*db, task->id,
                                  "UPDATE data_download_tasks SET status='cancelling',updated_at=?2 WHERE id=?1 AND "
                                  "status IN ('queued','downloading','verifying','cancelling')",
                                  clock);
            !set)
            return std::unexpected(set.error());
    } else if (auto set = set_status(*db, task->id,
                                     "UPDATE data_download_tasks SET status='cancelled',error=NULL,updated_at=?2 WHERE id=?1",
                                     clock);
               !set) {
        return std::unexpected(set.error());
    }
    return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
}

Result<DataDownloadTask> data_task_discard(const DataRequester& requester, RunningDataTasks& running,
                                           std::string_view task_id, const Clock& clock) {
    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    auto task = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    if (!task) return std::unexpected(task.error());
    if (active(task->status)) return fail("DATA_TASK_STATE", std::string(kStopFirst));
    {
        // Starts register their run under this mutex, so while it is held no run of this process
        // can begin between the look at the map and the update.
        std::lock_guard lock(running.mutex);
        if (running.entries.contains(task->id)) return fail("DATA_TASK_STATE", std::string(kStopFirst));
        if (auto set = set_status(*db, task->id, "UPDATE data_download_tasks SET status='discarded',updated_at=?2 WHERE id=?1",
                                  clock);
            !set)
            return std::unexpected(set.error());
    }
    return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
}

Result<DataDownloadTask> data_task_inspect(const DataRequester& requester, const DataKinds& kinds,
                                           std::string_view task_id) {
    auto checked = open_checked_task(requester, task_id);
    if (!checked) return std::unexpected(checked.error());
    auto* db = &checked->db;
    Result<DataDownloadTask> task(std::move(checked->task));
    // The status is judged before the output is checked, so an unfinished task is refused without
    // touching its folder.
    auto manifest = data_task_require_finished(kinds, *task);
    if (!manifest) return std::unexpected(manifest.error());
    // Only the returned copy gets the fresh manifest; the one stored in the row stays as it was.
    task->manifest = std::move(*manifest);
    return task;
}

Result<DataDownloadTask> data_task_cleanup(const DataRequester& requester, RunningDataTasks& running,
                                           std::string_view task_id, std::string_view action, const Clock& clock,
                                           const ScheduleGate& schedule_gate) {
    auto checked = open_checked_task(requester, task_id);
    if (!checked) return std::unexpected(checked.error());
    auto* db = &checked->db;
    Result<DataDownloadTask> task(std::move(checked->task));
    if (action != "restore" && action != "clean") return fail("INVALID_SPEC", "无效的任务清理操作");
    std::unique_lock<std::mutex> scheduling;
    // The gate comes first and is held until the function returns, so a schedule in this process
    // cannot pick the task up between the check and the commit. Taking these locks in another
    // order elsewhere could deadlock.
    if (schedule_gate) scheduling = schedule_gate();
    std::lock_guard cleaning(cleanup_lock());
    std::lock_guard lock(running.mutex);
    // An immediate transaction takes SQLite's write lock at the start, so other processes cannot
    // change the task or its schedules between the checks below and the commit.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(data_storage_error(tx.error()));
    // The first copy was read before the locks were held, so the checks below need a new one.
    task = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    if (!task) return std::unexpected(task.error());
    // Restoring removes the hiding row and needs no check of runs or schedules; a task that was
    // not hidden gives no error.
    if (action == "restore") {
        auto statement = db->prepare("DELETE FROM data_task_visibility WHERE task_id=?1");
        if (!statement) return std::unexpected(data_storage_error(statement.error()));
        statement->bind(1, task->id);
        if (auto done = statement->run(); !done) return std::unexpected(data_storage_error(done.error()));
    } else {
        if (running.entries.contains(task->id) || active(task->status))
            return fail("DATA_TASK_STATE", std::string(kStopFirst));
        auto used = used_by_schedule(*db, task->id);
        if (!used) return std::unexpected(used.error());
        if (*used) return fail("SCHEDULE_CONFLICT", "此计划用于定时任务，请先在定时面板取消对应任务");
        // Hiding adds a row to a side table and leaves the task's own row alone. Cleaning a task
        // twice replaces that row and renews its time.
        if (auto set = set_status(*db, task->id,
                                  "INSERT OR REPLACE INTO data_task_visibility(task_id,updated_at) VALUES(?1,?2)", clock);
            !set)
            return std::unexpected(set.error());
    }
    if (auto done = tx->commit(); !done) return std::unexpected(data_storage_error(done.error()));
    return data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
}

}  // namespace tellan::data_jobs
