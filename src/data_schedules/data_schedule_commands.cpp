// The data-schedule commands over the store, the data-download tasks and the workspace.
#include "data_schedules/data_schedule_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_schedules/data_schedule_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::data_schedules {
namespace {

namespace fs = std::filesystem;

// Creates, lists, switches and cancels scheduled data downloads, with rows kept per signed-in
// account and conversation. Every command must load the conversation's workspace settings before
// it returns or changes rows. The three commands that write hold gate() from start to end, so
// their checks and writes do not interleave; the two listings do not take it. A schedule starts
// from an existing download task, whose request is copied into the row as JSON.
constexpr std::size_t kMaxNameBytes = 240;
constexpr std::size_t kMaxExecutionIdBytes = 160;

const fs::path& ledger_path(const app::ManagedState& state) { return state.get<app::AppState>().ledger_path; }

// Resolves symbolic links and dot segments, so two spellings of one folder compare equal. The path
// must exist; a missing folder comes back as an I/O error, not as a mismatch.
Result<fs::path> canonical_folder(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::unexpected(data_schedule_io_error(ec.message()));
    return out;
}

// The SQL passed in must use ?1 for the owner and ?2 for the conversation, since nothing else is
// bound; any limit or order has to be written into the text.
template <class Record>
Result<std::vector<Record>> read_rows(sqlite::Database& db, const std::string& sql, std::string_view owner,
                                      std::string_view conversation,
                                      Result<Record> (*read)(const sqlite::Statement&)) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, owner).bind(2, conversation);
    return data_schedule_rows(*statement, read);
}

// The store opened for the signed-in account.
struct OwnerSession {
    sqlite::Database db;
    std::string owner;
};
// The store is opened before the sign-in is checked, so when both would fail the caller sees the
// storage error.
Result<OwnerSession> open_for_owner(const app::ManagedState& state) {
    auto db = data_schedules_open(ledger_path(state));
    if (!db) return std::unexpected(db.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    return OwnerSession{std::move(*db), std::move(*owner)};
}

// Tells three outcomes apart: an error, an empty optional when no row matches, and the schedule
// found. The key includes owner and conversation, so the same execution id in another conversation
// is a separate schedule.
Result<std::optional<DataSchedule>> find_by_execution(sqlite::Database& db, std::string_view owner,
                                                      std::string_view conversation, std::string_view execution_id) {
    auto statement = db.prepare(std::string(kScheduleColumns) +
                                " WHERE owner_id=?1 AND conversation_id=?2 AND execution_id=?3");
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, owner).bind(2, conversation).bind(3, execution_id);
    auto row = statement->step();
    if (!row) return std::unexpected(data_schedule_storage_error(row.error()));
    if (!*row) return std::nullopt;
    auto found = data_schedule_from_row(*statement);
    if (!found) return std::unexpected(found.error());
    return std::optional(std::move(*found));
}

}  // namespace

Result<DataSchedule> data_schedules_create(app::ManagedState& state, const std::string& conversationId,
                                           const std::string& taskId, const std::string& name, UtcTime nextRunAt,
                                           std::optional<std::uint32_t> repeatSeconds,
                                           const std::string& executionId, const Clock& clock) {
    std::lock_guard hold(gate());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto task = data_jobs::download_get(state, conversationId, taskId);
    if (!task) return std::unexpected(task.error());
    // Discarded is the one status refused. A running or cancelled task can still serve as a
    // template, because only its request and output folder are used here.
    if (task->status == "discarded") return fail("DATA_TASK_STATE", "已丢弃任务不能用作定时模板");

    // The output folder must lie directly inside the workspace: /w/out has the parent /w, which is
    // compared with the workspace below. A bare name has an empty parent and a root is its own
    // parent, so both are rejected before any lookup on disk.
    const fs::path parent = fs::path(task->outputDir).parent_path();
    if (parent.empty() || parent == fs::path(task->outputDir)) return fail(std::string(kStorage), "Invalid task path");
    auto template_folder = canonical_folder(parent);
    if (!template_folder) return std::unexpected(template_folder.error());
    auto workspace = canonical_folder(settings->directory);
    if (!workspace) return std::unexpected(workspace.error());
    if (*template_folder != *workspace) return fail("WORKSPACE_DENIED", "模板不属于当前工作区");

    const std::string trimmed(text::trim(name));
    // Emptiness is judged on the trimmed name, but length and control characters on the name as
    // given, so a trailing line break is refused even though trimming would drop it. The limits
    // count bytes: at three UTF-8 bytes per Chinese character, 240 bytes hold 80 of them.
    if (trimmed.empty() || name.size() > kMaxNameBytes || text::has_control_char(name) || executionId.empty() ||
        executionId.size() > kMaxExecutionIdBytes)
        return fail("DATA_SCHEDULE_INVALID", "定时任务名称或幂等标识无效");

    auto db = data_schedules_open(ledger_path(state));
    if (!db) return std::unexpected(db.error());
    // Takes SQLite's write lock before the search, so no other connection can insert the same
    // execution id between the search and the insert.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(data_schedule_storage_error(tx.error()));

    auto existing = find_by_execution(*db, *owner, conversationId, executionId);
    if (!existing) return std::unexpected(existing.error());
    // A repeated call with the same execution id returns the stored schedule instead of adding a
    // second row, but only if task, trimmed name, repeat, first run time and workspace all agree.
    if (*existing) {
        const DataSchedule& s = **existing;
        if (s.templateTaskId != taskId || s.name != trimmed || s.repeatSeconds != repeatSeconds)
            return fail("IDEMPOTENCY_CONFLICT", "同一标识对应了不同的定时任务");
        auto created = data_schedule_created_at(*db, s.id);
        if (!created) return std::unexpected(created.error());
        // The time is compared with created_at because next_run_at can move later. A schedule
        // created for 1000 and since moved to 5000 still accepts a retry that says 1000.
        if (*created != nextRunAt.seconds) return fail("IDEMPOTENCY_CONFLICT", "同一标识对应了不同的执行时间");
        if (auto same = data_schedule_workspace_check(*db, s.id, settings->directory); !same)
            return std::unexpected(same.error());
        return s;
    }

    // Runs after the replay branch on purpose of order: a retry that arrives late gets its
    // existing schedule back without its time being judged against the current clock.
    if (auto timing = data_schedule_validate_timing(nextRunAt, repeatSeconds, clock()); !timing)
        return std::unexpected(timing.error());
    const std::string id = random_uuid_v4();
    // ?9 fills both next_run_at and created_at, so created_at holds the first run time and not the
    // moment of the insert. The replay check above depends on this. New rows start enabled.
    auto insert = db->prepare(
        "INSERT INTO data_schedules(id,owner_id,conversation_id,execution_id,template_task_id,name,request_json,"
        "workspace_root,enabled,next_run_at,repeat_seconds,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9,?10,?9)");
    if (!insert) return std::unexpected(data_schedule_storage_error(insert.error()));
    insert->bind(1, id).bind(2, *owner).bind(3, conversationId).bind(4, executionId).bind(5, taskId);
    // The request is stored as a copy in the row. The workspace is stored as the settings spell
    // it, not in canonical form, and the later workspace checks are given that same settings
    // value.
    insert->bind(6, trimmed).bind(7, json::to_text(task->request)).bind(8, settings->directory);
    insert->bind(9, nextRunAt.seconds);
    // No repeat is stored as NULL, which keeps it distinct from any number of seconds.
    if (repeatSeconds) insert->bind(10, static_cast<std::int64_t>(*repeatSeconds));
    else insert->bind_null(10);
    if (auto done = insert->run(); !done) return std::unexpected(data_schedule_storage_error(done.error()));
    // Reads the row back before the commit, so a schedule that cannot be loaded is reported as an
    // error and never committed.
    auto stored = data_schedule_load(*db, id, *owner);
    if (!stored) return std::unexpected(stored.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(data_schedule_storage_error(committed.error()));
    return stored;
}

// The settings' content is not used; loading them serves as a check, and a conversation whose
// settings fail to load gives an error instead of a list.
Result<std::vector<DataSchedule>> data_schedules_list(app::ManagedState& state, const std::string& conversationId) {
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto session = open_for_owner(state);
    if (!session) return std::unexpected(session.error());
    return read_rows<DataSchedule>(session->db,
                                   std::string(kScheduleColumns) +
                                       " WHERE owner_id=?1 AND conversation_id=?2 ORDER BY next_run_at DESC",
                                   session->owner, conversationId, data_schedule_from_row);
}

Result<std::vector<DataScheduleRun>> data_schedules_runs(app::ManagedState& state, const std::string& conversationId) {
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto session = open_for_owner(state);
    if (!session) return std::unexpected(session.error());
    // Returns at most the 200 runs with the latest scheduled times; older ones are left out
    // without any sign to the caller.
    return read_rows<DataScheduleRun>(
        session->db,
        std::string(kRunColumns) +
            " WHERE owner_id=?1 AND conversation_id=?2 ORDER BY scheduled_at DESC LIMIT 200",
        session->owner, conversationId, data_schedule_run_from_row);
}

Result<DataSchedule> data_schedules_set_enabled(app::ManagedState& state, const std::string& scheduleId, bool enabled,
                                                std::optional<UtcTime> nextRunAt, const Clock& clock) {
    std::lock_guard hold(gate());
    auto session = open_for_owner(state);
    if (!session) return std::unexpected(session.error());
    sqlite::Database& db = session->db;
    const std::string& owner = session->owner;
    auto schedule = data_schedule_load(db, scheduleId, owner);
    if (!schedule) return std::unexpected(schedule.error());
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, schedule->conversationId);
    if (!settings) return std::unexpected(settings.error());
    if (auto same = data_schedule_workspace_check(db, scheduleId, settings->directory); !same)
        return std::unexpected(same.error());
    // The clock is read once here, so the default time and the timing check below are measured
    // against the same instant.
    const UtcTime now = UtcTime::from_unix(clock().seconds);
    // Without a given time the stored one is kept unless it has passed. With now at 1500, a stored
    // 1000 becomes 1500 and a stored 2000 stays. The result is written when disabling too.
    const UtcTime next = nextRunAt ? *nextRunAt : std::max(schedule->nextRunAt, now);
    // Timing is checked only when switching on, so a schedule can be switched off whatever its
    // time or repeat.
    if (enabled) {
        if (auto timing = data_schedule_validate_timing(next, schedule->repeatSeconds, now); !timing)
            return std::unexpected(timing.error());
    }
    // Selects by id alone, so the load with the owner above has to stay ahead of this update.
    auto update = db.prepare("UPDATE data_schedules SET enabled=?2,next_run_at=?3 WHERE id=?1");
    if (!update) return std::unexpected(data_schedule_storage_error(update.error()));
    update->bind(1, scheduleId).bind(2, std::int64_t{enabled ? 1 : 0}).bind(3, next.seconds);
    if (auto done = update->run(); !done) return std::unexpected(data_schedule_storage_error(done.error()));
    return data_schedule_load(db, scheduleId, owner);
}

Result<DataScheduleRun> data_schedules_cancel_run(app::ManagedState& state, const std::string& runId,
                                                  const Clock& clock) {
    std::lock_guard hold(gate());
    auto session = open_for_owner(state);
    if (!session) return std::unexpected(session.error());
    sqlite::Database& db = session->db;
    const std::string& owner = session->owner;
    auto run = data_schedule_run_load(db, runId, owner);
    if (!run) return std::unexpected(run.error());
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, run->conversationId);
    if (!settings) return std::unexpected(settings.error());
    // Keeps the end state of a finished run from being overwritten by a late cancel.
    if (!is_live_run_state(run->state)) return fail("DATA_TASK_STATE", "此次运行已经结束");

    std::string next = "cancelled";
    // A run that has no download task yet has nothing to stop and goes straight to cancelled.
    if (run->taskId) {
        auto task = data_jobs::download_get(state, run->conversationId, *run->taskId);
        if (!task) return std::unexpected(task.error());
        // If the download ended before the cancel arrived, the run takes over that outcome: a
        // completed task makes it succeeded, even though the caller asked to cancel.
        if (task->status == "completed") next = "succeeded";
        else if (task->status == "partial") next = "partial";
        else if (task->status == "discarded" || task->status == "cancelled") next = "cancelled";
        else {
            // Every other status goes to the download's own cancel. If that fails, the function
            // returns before the write below and the run keeps its state.
            auto cancelled = data_jobs::download_cancel(state, run->conversationId, *run->taskId);
            if (!cancelled) return std::unexpected(cancelled.error());
            // A download that is still winding down leaves the run in cancelling; any other status
            // returned is recorded as cancelled.
            next = cancelled->status == "cancelling" ? "cancelling" : "cancelled";
        }
    }
    if (auto written = data_schedule_run_set_state(db, runId, next, std::nullopt, clock()); !written)
        return std::unexpected(written.error());
    // Loads the run again so that the caller gets the row as stored, not the copy read before the
    // change.
    return data_schedule_run_load(db, runId, owner);
}

}  // namespace tellan::data_schedules
