// The data-download task store.
#include "data_jobs/data_task_store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "data_jobs/runner_lease.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_jobs {

namespace fs = std::filesystem;

namespace {

// Keeps data downloads in SQLite and turns rows back into task records. The first open of a path
// in this process goes through ensure_schema, which makes the table, adds the column an older
// table lacks, rewrites stored diagnostics and sweeps orphaned tasks; later opens skip all that.
// The readers take the opened database and hand a condition to read_tasks, which appends it to
// kTaskQuery and decodes each row by column position in data_task_from_row. Storage failures and
// undecodable rows both come back as DATA_STORAGE_ERROR.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS data_download_tasks(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,"
    "conversation_id TEXT NOT NULL,idempotency_key TEXT NOT NULL,kind TEXT NOT NULL,title TEXT NOT NULL,"
    "plan_hash TEXT NOT NULL,request_json TEXT NOT NULL,output_dir TEXT NOT NULL,workspace_root TEXT NOT NULL,"
    "status TEXT NOT NULL,progress_json TEXT NOT NULL,manifest_json TEXT,error TEXT,created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,approved_by TEXT,approval_mode TEXT,diagnostic_json TEXT,"
    "UNIQUE(owner_id,conversation_id,idempotency_key));"
    "CREATE INDEX IF NOT EXISTS data_download_tasks_conversation ON "
    "data_download_tasks(owner_id,conversation_id,created_at);";

// A row here is what makes a task count as cleaned; the task row itself stays. kTaskQuery names
// this table in its EXISTS column, so no task can be read before it exists.
constexpr std::string_view kVisibility =
    "CREATE TABLE IF NOT EXISTS data_task_visibility(task_id TEXT PRIMARY KEY,updated_at TEXT NOT NULL);";

// Ledger paths whose schema step has succeeded in this process. The mutex is held throughout that
// step, so two threads opening the same new path cannot both run it.
struct EnsuredLedgers {
    std::mutex mutex;
    std::set<fs::path> paths;
};

// Allocated once and never deleted, so a thread still opening a ledger while the process exits
// does not meet a destroyed mutex or set.
EnsuredLedgers& ensured() {
    static EnsuredLedgers* all = new EnsuredLedgers;
    return *all;
}

// Two spellings of one file, such as a link and its target, should give one key. weakly_canonical
// also accepts a path whose last parts do not exist; if it fails, only dots and doubled separators
// are folded.
fs::path path_key(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : key;
}

// Diagnostics stored by a version that kept, beside each host label, the address its request
// asked are written again without it, as the record's readers read them; one that still does
// not read stays as it is and counts as none. Best effort: the tasks are read either way.
void drop_stored_addresses(sqlite::Database& db) {
    // A coarse text filter that keeps the JSON work to the rows that may need it. A NULL
    // diagnostic does not match LIKE and is skipped.
    auto select = db.prepare("SELECT id,diagnostic_json FROM data_download_tasks WHERE diagnostic_json LIKE '%\"address\"%'");
    if (!select) return;
    std::vector<std::pair<std::string, std::string>> rows;
    while (true) {
        auto row = select->step();
        // A read error ends the loop just as the last row does, and the rows gathered so far are
        // still rewritten.
        if (!row || !*row) break;
        rows.emplace_back(select->column_text(0), select->column_text(1));
    }
    // The rows are copied out and the read is ended first, so the updates do not change a table
    // that is still being scanned.
    select->reset();
    // Comparing with the text read earlier leaves a row alone when another connection has changed
    // its diagnostic in between.
    auto update = db.prepare("UPDATE data_download_tasks SET diagnostic_json=?2 WHERE id=?1 AND diagnostic_json=?3");
    if (!update) return;
    for (const auto& [id, text] : rows) {
        auto value = json::parse(text);
        if (!value || !value->is_object()) continue;
        core::drop_diagnostic_addresses(*value);
        auto diagnostic = json::from_value<core::AcquisitionDiagnostic>(*value);
        if (!diagnostic) continue;
        // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
        // each row.
        update->reset();
        update->bind(1, id).bind(2, core::write_acquisition_diagnostic_text(*diagnostic)).bind(3, text);
        (void)update->run();
    }
}

// The order matters: the table must exist before its columns are examined, and the column must
// exist before drop_stored_addresses selects it. A failed sweep fails the open, while trouble in
// the address rewrite does not.
Result<void> ensure_schema(sqlite::Database& db) {
    if (auto made = db.exec(kSchema); !made) return std::unexpected(data_storage_error(made.error()));
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without
    // diagnostic_json has to be found by looking at its columns.
    auto check = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('data_download_tasks') WHERE name='diagnostic_json')");
    if (!check) return std::unexpected(data_storage_error(check.error()));
    auto row = check->step();
    if (!row) return std::unexpected(data_storage_error(row.error()));
    const bool has_column = *row && check->column_int64(0) != 0;
    // An unfinished read would pin an old snapshot and make the sweep's write fail at once.
    check->reset();
    if (!has_column) {
        // Rows already present get NULL in the new column, which data_task_from_row reads as no
        // diagnostic.
        if (auto added = db.exec("ALTER TABLE data_download_tasks ADD COLUMN diagnostic_json TEXT"); !added)
            return std::unexpected(data_storage_error(added.error()));
    }
    drop_stored_addresses(db);
    if (auto swept = sweep_orphaned_data_tasks(db); !swept) return std::unexpected(swept.error());
    return {};
}

// The condition becomes part of the SQL text, so it must be a fixed string with its values
// supplied through bind. Its placeholders and the bound positions have to agree.
template <class F>
Result<std::vector<DataDownloadTask>> read_tasks(sqlite::Database& db, std::string_view condition, F bind) {
    auto statement = db.prepare(fmt::format("{}{}", kTaskQuery, condition));
    if (!statement) return std::unexpected(data_storage_error(statement.error()));
    bind(*statement);
    std::vector<DataDownloadTask> tasks;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(data_storage_error(row.error()));
        if (!*row) return tasks;
        auto task = data_task_from_row(*statement);
        // One row that cannot be decoded fails the whole read; callers never get a list that is
        // silently shorter.
        if (!task) return std::unexpected(data_json_error(task.error()));
        tasks.push_back(std::move(*task));
    }
}

}  // namespace

CommandError data_storage_error(const sqlite::Error& error) { return {"DATA_STORAGE_ERROR", error.message}; }
CommandError data_json_error(std::string_view text) { return {"DATA_STORAGE_ERROR", std::string(text)}; }

// The database is opened before the lock is taken, but the schema step and the visibility table
// are done under it. A slow first open therefore holds up other opens in this process, whatever
// their path.
Result<sqlite::Database> data_ledger_open(const fs::path& ledger_path) {
    auto db = sqlite::Database::open(ledger_path);
    if (!db) return std::unexpected(data_storage_error(db.error()));
    auto& all = ensured();
    std::lock_guard lock(all.mutex);
    const fs::path key = path_key(ledger_path);
    if (!all.paths.contains(key)) {
        if (auto schema = ensure_schema(*db); !schema) return std::unexpected(schema.error());
        // Recorded only after success, so a failed schema step is tried again at the next open of
        // the path.
        all.paths.insert(key);
    }
    if (auto made = db->exec(kVisibility); !made) return std::unexpected(data_storage_error(made.error()));
    // The download telemetry of the cache-management subsystem installs itself here once it exists.
    return std::move(*db);
}

Result<int> sweep_orphaned_data_tasks(sqlite::Database& db) {
    // The query below joins the runner table, so it has to exist even in a ledger where no run was
    // ever recorded.
    if (auto made = db.exec(kRunnerTable); !made) return std::unexpected(data_storage_error(made.error()));
    // An immediate transaction takes the write lock before the first read, so no other connection
    // can change a status or a runner row between the selection and the marking.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(data_storage_error(tx.error()));
    // The left join keeps tasks that have no runner row; their lease is NULL and they count as
    // orphans. A `downloading` task with a held lease is passed over, while a `queued` one without
    // a runner row is marked.
    auto active = db.prepare(
        "SELECT t.id,r.lease FROM data_download_tasks t LEFT JOIN data_task_runners r ON r.task_id=t.id "
        "WHERE t.status IN ('queued','downloading','verifying','cancelling')");
    if (!active) return std::unexpected(data_storage_error(active.error()));
    std::vector<std::string> orphans;
    for (;;) {
        auto row = active->step();
        if (!row) return std::unexpected(data_storage_error(row.error()));
        if (!*row) break;
        // A runner whose process still holds its lease keeps its task, whoever opens the ledger.
        if (!active->is_null(1) && lease_is_held(active->column_text(1))) continue;
        orphans.push_back(active->column_text(0));
    }
    // The status test is repeated so that only an active task can become interrupted. The time is
    // written as UTC text with milliseconds and a final Z.
    auto mark = db.prepare(
        "UPDATE data_download_tasks SET status='interrupted',error=?2,"
        "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1 AND "
        "status IN ('queued','downloading','verifying','cancelling')");
    if (!mark) return std::unexpected(data_storage_error(mark.error()));
    for (const auto& id : orphans) {
        mark->reset();
        mark->bind(1, id).bind(2, kInterruptedError);
        if (auto done = mark->run(); !done) return std::unexpected(data_storage_error(done.error()));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(data_storage_error(done.error()));
    return static_cast<int>(orphans.size());
}

// The numbers are positions in kTaskQuery, so a column added in the middle there shifts every
// later index here. New columns belong at the end.
std::expected<DataDownloadTask, std::string> data_task_from_row(const sqlite::Statement& row) {
    DataDownloadTask task;
    task.id = row.column_text(0);
    task.conversationId = row.column_text(1);
    task.kind = row.column_text(2);
    task.title = row.column_text(3);
    task.status = row.column_text(4);
    task.planHash = row.column_text(5);
    auto request = records::read_stored_data_request(row.column_text(6));
    if (!request) return std::unexpected(fmt::format("request_json: {}", request.error()));
    task.request = std::move(*request);
    task.outputDir = row.column_text(7);
    auto progress = json::from_text<DataProgress>(row.column_text(8));
    if (!progress) return std::unexpected(fmt::format("progress_json: {}", progress.error()));
    task.progress = std::move(*progress);
    // NULL means there is no manifest yet, which is fine; text that is present but does not parse
    // fails the row.
    if (!row.is_null(9)) {
        auto manifest = json::parse(row.column_text(9));
        if (!manifest) return std::unexpected(fmt::format("manifest_json: {}", manifest.error()));
        task.manifest = std::move(*manifest);
    }
    if (!row.is_null(10)) task.error = row.column_text(10);
    task.createdAt = row.column_text(11);
    task.updatedAt = row.column_text(12);
    // Position 13 is the EXISTS result, 1 when the task has a visibility row and 0 otherwise.
    task.cleaned = row.column_int64(13) != 0;
    if (!row.is_null(14)) {
        // Unlike the request, progress and manifest, an unreadable diagnostic is dropped and the
        // task still loads.
        if (auto diagnostic = core::read_acquisition_diagnostic(row.column_text(14))) task.diagnostic = *diagnostic;
    }
    return task;
}

// The owner and conversation are part of the condition, so a task id from another account gives
// the same not-found error as an id that does not exist.
Result<DataDownloadTask> data_task_get(sqlite::Database& db, std::string_view owner_id,
                                       std::string_view conversation_id, std::string_view task_id) {
    auto tasks = read_tasks(db, " WHERE id=?1 AND owner_id=?2 AND conversation_id=?3 LIMIT 1",
                            [&](sqlite::Statement& s) { s.bind(1, task_id).bind(2, owner_id).bind(3, conversation_id); });
    if (!tasks) return std::unexpected(tasks.error());
    if (tasks->empty()) return fail("DATA_TASK_NOT_FOUND", std::string(kTaskNotFound));
    return std::move(tasks->front());
}

Result<std::optional<DataDownloadTask>> data_task_by_key(sqlite::Database& db, std::string_view owner_id,
                                                         std::string_view conversation_id,
                                                         std::string_view idempotency_key) {
    // The table's UNIQUE constraint covers these three columns, so at most one row can match and
    // no LIMIT is needed. No match is an empty optional here, not an error as in data_task_get.
    auto tasks = read_tasks(db, " WHERE owner_id=?1 AND conversation_id=?2 AND idempotency_key=?3", [&](sqlite::Statement& s) {
        s.bind(1, owner_id).bind(2, conversation_id).bind(3, idempotency_key);
    });
    if (!tasks) return std::unexpected(tasks.error());
    if (tasks->empty()) return std::optional<DataDownloadTask>{};
    return std::optional(std::move(tasks->front()));
}

Result<std::vector<DataDownloadTask>> reusable_data_tasks(sqlite::Database& db, std::string_view owner_id,
                                                          std::string_view conversation_id) {
    // `cancelling` is left out although the sweep treats it as active, so a task on its way to
    // being stopped is not reused. Cleaned tasks are excluded by their visibility row.
    return read_tasks(db,
                      " WHERE owner_id=?1 AND conversation_id=?2 AND status IN ('pending','queued','downloading',"
                      "'verifying','completed','partial','failed','interrupted') AND NOT EXISTS(SELECT 1 FROM "
                      "data_task_visibility v WHERE v.task_id=data_download_tasks.id) ORDER BY created_at DESC",
                      [&](sqlite::Statement& s) { s.bind(1, owner_id).bind(2, conversation_id); });
}

Result<std::vector<DataDownloadTask>> data_task_list(sqlite::Database& db, std::string_view owner_id,
                                                     std::string_view conversation_id) {
    // Cleaned tasks stay in this list and are told apart by their `cleaned` flag.
    return read_tasks(db, " WHERE owner_id=?1 AND conversation_id=?2 AND status!='discarded' ORDER BY created_at DESC",
                      [&](sqlite::Statement& s) { s.bind(1, owner_id).bind(2, conversation_id); });
}

// The lookup goes by task id alone and compares neither owner nor conversation, so a caller that
// depends on those must have settled them first. The column is not in kTaskQuery, hence the
// separate query.
Result<std::string> data_task_workspace_root(sqlite::Database& db, std::string_view task_id) {
    auto statement = db.prepare("SELECT workspace_root FROM data_download_tasks WHERE id=?1");
    if (!statement) return std::unexpected(data_storage_error(statement.error()));
    statement->bind(1, task_id);
    auto row = statement->step();
    if (!row) return std::unexpected(data_storage_error(row.error()));
    if (!*row) return fail("DATA_TASK_NOT_FOUND", std::string(kTaskNotFound));
    return statement->column_text(0);
}

}  // namespace tellan::data_jobs
