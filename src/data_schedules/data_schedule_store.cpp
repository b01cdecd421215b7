// The data-schedule store over its two tables in the ledger file.
#include "data_schedules/data_schedule_store.hpp"

#include <system_error>

#include "app/startup.hpp"

namespace tellan::data_schedules {
namespace {

// Schedules and their runs live in two SQLite tables that are created, if absent, whenever a
// connection is opened. Rows are read by column position and their numbers range-checked, and
// SQLite failures are turned into command errors under one storage code. Loading a whole schedule
// or run filters by owner, while the single-value lookups and the workspace check go by schedule
// id alone, so callers must first load the schedule for its owner. The unique keys allow one
// schedule per owner, conversation and execution id, and one run per schedule and slot.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS data_schedules(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,"
    "conversation_id TEXT NOT NULL,execution_id TEXT NOT NULL,template_task_id TEXT NOT NULL,name TEXT NOT NULL,"
    "request_json TEXT NOT NULL,workspace_root TEXT NOT NULL,enabled INTEGER NOT NULL,next_run_at INTEGER NOT NULL,"
    "repeat_seconds INTEGER,created_at INTEGER NOT NULL,UNIQUE(owner_id,conversation_id,execution_id));"
    "CREATE TABLE IF NOT EXISTS data_schedule_runs(id TEXT PRIMARY KEY,schedule_id TEXT NOT NULL,"
    "owner_id TEXT NOT NULL,conversation_id TEXT NOT NULL,scheduled_at INTEGER NOT NULL,state TEXT NOT NULL,"
    "task_id TEXT,error TEXT,updated_at INTEGER NOT NULL,UNIQUE(schedule_id,scheduled_at));"
    "CREATE INDEX IF NOT EXISTS data_schedule_due ON data_schedules(owner_id,enabled,next_run_at);"
    "CREATE INDEX IF NOT EXISTS data_schedule_live ON data_schedule_runs(owner_id,state);";

// Subtracted from now, so it is how far in the past a first run may lie.
constexpr std::int64_t kEarliestFirstRun = 60;
constexpr std::int64_t kLatestFirstRun = 316'224'000;  // 3660 days
constexpr std::uint32_t kMinRepeat = 60;
constexpr std::uint32_t kMaxRepeat = 31'536'000;  // 365 days
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants a stored time may name.
constexpr std::int64_t kFirstSecond = -62'135'596'800;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Rejects an instant outside the range instead of clamping it. Through `data_schedule_rows` one
// such row fails the whole listing, not just itself.
Result<UtcTime> stored_time(std::int64_t seconds) {
    if (seconds < kFirstSecond || seconds > kLastSecond)
        return std::unexpected(data_schedule_json_error("stored time out of range: " + std::to_string(seconds)));
    return UtcTime::from_unix(seconds);
}

// Keeps a stored NULL apart from an empty text.
std::optional<std::string> optional_text(const sqlite::Statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    return row.column_text(column);
}

}  // namespace

// The mutex is created on first use and shared by the whole process. It is not recursive, so code
// that holds it must not call anything that locks it again. It does not hold back other processes;
// against those the database's own locking and the conditions in the statements have to serve.
std::mutex& gate() {
    static std::mutex lock;
    return lock;
}

bool in_background_runtime() { return app::process_is_daemon(); }

// Passes on SQLite's message but not its numeric code.
CommandError data_schedule_storage_error(const sqlite::Error& error) {
    return {std::string(kStorage), error.message};
}
// JSON and file errors share the storage code, so only the message tells the three kinds apart.
CommandError data_schedule_json_error(std::string_view message) { return {std::string(kStorage), std::string(message)}; }
CommandError data_schedule_io_error(std::string_view message) { return {std::string(kStorage), std::string(message)}; }

Result<sqlite::Database> data_schedules_open(const std::filesystem::path& ledger_path) {
    sqlite::OpenOptions options;
    // The ledger may be locked by another connection or process; a statement then waits up to five
    // seconds before it fails as busy.
    options.busy_timeout_ms = 5000;
    auto db = sqlite::Database::open(ledger_path, options);
    if (!db) return std::unexpected(data_schedule_storage_error(db.error()));
    // Runs on every open. The IF NOT EXISTS clauses make it harmless on a ledger that has the
    // tables, but they also mean that a column added to this text does not reach an existing
    // table.
    if (auto schema = db->exec(kSchema); !schema) return std::unexpected(data_schedule_storage_error(schema.error()));
    return std::move(*db);
}

// The positions follow `kScheduleColumns`; reordering or inserting a column there shifts what each
// index reads here.
Result<DataSchedule> data_schedule_from_row(const sqlite::Statement& row) {
    DataSchedule s;
    s.id = row.column_text(0);
    s.conversationId = row.column_text(1);
    s.templateTaskId = row.column_text(2);
    s.name = row.column_text(3);
    s.enabled = row.column_int64(4) != 0;
    auto next = stored_time(row.column_int64(5));
    if (!next) return std::unexpected(next.error());
    s.nextRunAt = *next;
    if (!row.is_null(6)) {
        const std::int64_t repeat = row.column_int64(6);
        // Checked before the narrowing cast, which would turn 4294967296 into 0. Zero itself
        // passes, and the runner skips it when moving a schedule on.
        if (repeat < 0 || repeat > UINT32_MAX)
            return std::unexpected(data_schedule_json_error("stored repeat out of range: " + std::to_string(repeat)));
        s.repeatSeconds = static_cast<std::uint32_t>(repeat);
    }
    // Not a stored value: it depends on the process that reads the row, so the same schedule reads
    // differently in the two kinds of process.
    s.appMustBeRunning = !in_background_runtime();
    return s;
}

// The positions follow `kRunColumns`. The state is taken as stored, without a check against the
// known names.
Result<DataScheduleRun> data_schedule_run_from_row(const sqlite::Statement& row) {
    DataScheduleRun r;
    r.id = row.column_text(0);
    r.scheduleId = row.column_text(1);
    r.conversationId = row.column_text(2);
    auto scheduled = stored_time(row.column_int64(3));
    if (!scheduled) return std::unexpected(scheduled.error());
    r.scheduledAt = *scheduled;
    r.state = row.column_text(4);
    r.taskId = optional_text(row, 5);
    r.error = optional_text(row, 6);
    auto updated = stored_time(row.column_int64(7));
    if (!updated) return std::unexpected(updated.error());
    r.updatedAt = *updated;
    return r;
}

namespace {

// The statement must take the id as ?1 and the owner as ?2. A row of another account looks just
// like a missing one, so the caller gets the same not-found error for both.
template <class Record, class Read>
Result<Record> load_one(sqlite::Database& db, std::string_view sql, std::string_view id, std::string_view owner,
                        std::string_view missing, Read read) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, id).bind(2, owner);
    auto row = statement->step();
    if (!row) return std::unexpected(data_schedule_storage_error(row.error()));
    if (!*row) return fail("DATA_SCHEDULE_NOT_FOUND", std::string(missing));
    return read(*statement);
}

}  // namespace

Result<DataSchedule> data_schedule_load(sqlite::Database& db, std::string_view schedule_id, std::string_view owner) {
    return load_one<DataSchedule>(db, std::string(kScheduleColumns) + " WHERE id=?1 AND owner_id=?2", schedule_id,
                                  owner, kScheduleNotFound, data_schedule_from_row);
}

Result<DataScheduleRun> data_schedule_run_load(sqlite::Database& db, std::string_view run_id, std::string_view owner) {
    return load_one<DataScheduleRun>(db, std::string(kRunColumns) + " WHERE id=?1 AND owner_id=?2", run_id, owner,
                                     kRunNotFound, data_schedule_run_from_row);
}

namespace {

// The result type follows from what `read` returns: a reader giving text yields a `Result` of
// string, one giving an integer a `Result` of that integer.
template <class Read>
auto single_column(sqlite::Database& db, std::string_view sql, std::string_view schedule_id, Read read)
    -> Result<decltype(read(std::declval<sqlite::Statement&>()))> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, schedule_id);
    auto row = statement->step();
    if (!row) return std::unexpected(data_schedule_storage_error(row.error()));
    // A missing row is a storage error here, not a not-found answer, because the schedule is
    // expected to have been loaded before.
    if (!*row) return std::unexpected(data_schedule_storage_error({0, "Query returned no rows"}));
    return read(*statement);
}

}  // namespace

Result<std::string> data_schedule_request_json(sqlite::Database& db, std::string_view schedule_id) {
    return single_column(db, "SELECT request_json FROM data_schedules WHERE id=?1", schedule_id,
                         [](sqlite::Statement& s) { return s.column_text(0); });
}

Result<std::int64_t> data_schedule_created_at(sqlite::Database& db, std::string_view schedule_id) {
    return single_column(db, "SELECT created_at FROM data_schedules WHERE id=?1", schedule_id,
                         [](sqlite::Statement& s) { return s.column_int64(0); });
}

Result<void> data_schedule_validate_timing(UtcTime next_run_at, std::optional<std::uint32_t> repeat_seconds,
                                           UtcTime now) {
    // Both limits are themselves allowed. With now at 1000000, a first run at 999940 passes and
    // one at 999939 is refused; the slack lets through a "now" chosen a little before the request
    // arrives.
    if (next_run_at < now.plus_seconds(-kEarliestFirstRun) || next_run_at > now.plus_seconds(kLatestFirstRun))
        return fail("DATA_SCHEDULE_INVALID", "请选择当前或未来的执行时间");
    // No repeat passes. A repeat of 59 seconds is refused; 60 and 31536000 are accepted.
    if (repeat_seconds && (*repeat_seconds < kMinRepeat || *repeat_seconds > kMaxRepeat))
        return fail("DATA_SCHEDULE_INVALID", "重复间隔应为 1 分钟至 365 天");
    return {};
}

Result<void> data_schedule_workspace_check(sqlite::Database& db, std::string_view schedule_id,
                                           const std::filesystem::path& current_workspace) {
    auto stored = single_column(db, "SELECT workspace_root FROM data_schedules WHERE id=?1", schedule_id,
                                [](sqlite::Statement& s) { return s.column_text(0); });
    if (!stored) return std::unexpected(stored.error());
    std::error_code ec;
    // Resolving symbolic links and relative parts lets two spellings of one folder compare equal.
    // It also needs the folder to exist: a deleted workspace gives a storage error, not
    // WORKSPACE_DENIED.
    const auto stored_path = std::filesystem::canonical(*stored, ec);
    if (ec) return std::unexpected(data_schedule_io_error(ec.message()));
    const auto current_path = std::filesystem::canonical(current_workspace, ec);
    if (ec) return std::unexpected(data_schedule_io_error(ec.message()));
    if (stored_path != current_path) return fail("WORKSPACE_DENIED", std::string(kOtherWorkspace));
    return {};
}

Result<void> data_schedule_run_set_state(sqlite::Database& db, std::string_view run_id, std::string_view state,
                                         const std::optional<std::string>& error, UtcTime now) {
    // A run that another process has ended meanwhile keeps its end.
    auto statement = db.prepare("UPDATE data_schedule_runs SET state=?2,error=?3,updated_at=?4 WHERE id=?1 AND state IN (" +
                                std::string(kLiveStates) + ")");
    if (!statement) return std::unexpected(data_schedule_storage_error(statement.error()));
    statement->bind(1, run_id).bind(2, state).bind(4, now.seconds);
    // With no error NULL is written, which clears a message left by an earlier state.
    if (error) statement->bind(3, *error);
    else statement->bind_null(3);
    if (auto done = statement->run(); !done) return std::unexpected(data_schedule_storage_error(done.error()));
    return {};
}

// An unknown status falls through to "failed", which ends the run, so a new task status has to be
// added here. A task in "cancelling" reads as "running"; keeping the run's own "cancelling" is
// left to the caller.
std::string_view data_schedule_run_state(std::string_view task_status, bool full_access) {
    if (task_status == "queued" || task_status == "downloading" || task_status == "verifying" ||
        task_status == "cancelling")
        return "running";
    // "start" is an instruction to the caller, not a state to store: it is absent from
    // `kLiveStates`, so a run saved with it would no longer be followed.
    if (task_status == "pending") return full_access ? "start" : "waiting_confirmation";
    if (task_status == "partial") return "partial";
    if (task_status == "completed") return "succeeded";
    if (task_status == "cancelled" || task_status == "discarded") return "cancelled";
    return "failed";
}

// Must name the same states as `kLiveStates`, which the SQL conditions use; a state added to one
// alone would be live in memory but not in queries, or the reverse.
bool is_live_run_state(std::string_view state) {
    return state == "queued" || state == "waiting_confirmation" || state == "running" || state == "cancelling";
}

}  // namespace tellan::data_schedules
