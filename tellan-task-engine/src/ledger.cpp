// Opening and migrating the task ledger.
#include "tellan/task_engine/ledger.hpp"

#include "tellan/base/digest.hpp"

#include "tellan/base/sqlite/kept_database.hpp"

#include <sqlite3.h>

#include <array>
#include <optional>
#include <system_error>

namespace tellan::task_engine {
namespace {

// Opens the task ledger, a SQLite file, and brings its tables to the current version. ledger_open
// takes a kept connection or makes a new one, whose setup function refuses newer files, copies
// existing ones before each migration step and adds the tables and indexes that carry no version.
// Callers then write through ledger_begin_immediate and commit_or_rollback. SQLite errors leave
// here as STORAGE_ERROR, apart from a file that is too new, which has its own code.
constexpr std::string_view kTablesV1 = R"(
CREATE TABLE plans (plan_id TEXT PRIMARY KEY, plan_hash TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE approvals (approval_id TEXT PRIMARY KEY, plan_id TEXT NOT NULL REFERENCES plans(plan_id), plan_hash TEXT NOT NULL, actor TEXT NOT NULL, confirmation_ui_version TEXT NOT NULL, approved_at TEXT NOT NULL);
CREATE TABLE jobs (job_id TEXT PRIMARY KEY, plan_id TEXT NOT NULL REFERENCES plans(plan_id), approval_id TEXT NOT NULL UNIQUE REFERENCES approvals(approval_id), plan_hash TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE, state TEXT NOT NULL, version INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE job_events (job_id TEXT NOT NULL REFERENCES jobs(job_id), seq INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY (job_id, seq));
)";
constexpr std::string_view kTablesV2 = R"(
CREATE TABLE sources (source_id TEXT PRIMARY KEY, body TEXT NOT NULL);
)";
constexpr std::string_view kTablesV3 = R"(
CREATE TABLE boundaries (boundary_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX boundaries_conversation ON boundaries(conversation_id);
)";
// The due time and enabled flag are columns of their own so that schedules_due can serve them
// without reading the body. The UNIQUE pair allows one run per schedule and time.
constexpr std::string_view kTablesV4 = R"(
CREATE TABLE schedules (schedule_id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, conversation_id TEXT NOT NULL, enabled INTEGER NOT NULL, next_run_at INTEGER NOT NULL, body TEXT NOT NULL);
CREATE INDEX schedules_due ON schedules(enabled, next_run_at);
CREATE TABLE schedule_runs (run_id TEXT PRIMARY KEY, schedule_id TEXT NOT NULL REFERENCES schedules(schedule_id), scheduled_at INTEGER NOT NULL, state TEXT NOT NULL, body TEXT NOT NULL, UNIQUE (schedule_id, scheduled_at));
)";
// A plan without a row here is visible. ledger_create_job refuses a plan with a row, whichever of
// the two states it holds.
constexpr std::string_view kPlanVisibility =
    "CREATE TABLE IF NOT EXISTS plan_visibility (plan_id TEXT PRIMARY KEY REFERENCES plans(plan_id), "
    "state TEXT NOT NULL CHECK(state IN ('discarded','cleaned')), updated_at TEXT NOT NULL);";

// A plan's jobs and approvals are looked up by plan id, from the task lists and the agent's
// live task state on every turn.
constexpr std::string_view kPlanLookups =
    "CREATE INDEX IF NOT EXISTS jobs_plan ON jobs(plan_id, created_at);"
    "CREATE INDEX IF NOT EXISTS approvals_plan ON approvals(plan_id);";

// A new file goes from 0 straight to 2 in one script.
const std::string kScriptV0ToV2 = std::string(kTablesV1) + std::string(kTablesV2);

// A new file takes 0 to 2, 2 to 3 and 3 to 4; a file at 1 joins through its own step to 2.
// kScriptV0ToV2 is built at run time, so it must stay defined above this array.
const std::array<sqlite::MigrationStep, 4> kSteps{{
    {0, 2, kScriptV0ToV2},
    {1, 2, kTablesV2},
    {2, 3, kTablesV3},
    {3, 4, kTablesV4},
}};

// VACUUM INTO writes a consistent copy beside the ledger, for example pre-v3-<uuid>.sqlite. It
// refuses a target that already has content, hence the random name, and it cannot run inside a
// transaction.
sqlite::Expected<void> backup_before(sqlite::Database& db, const std::filesystem::path& ledger_path, std::int64_t target) {
    auto backup = ledger_path.parent_path() / fmt::format("pre-v{}-{}.sqlite", target, random_uuid_v4());
    auto stmt = db.prepare("VACUUM INTO ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, backup.string());
    return stmt->run();
}

}  // namespace

TaskEngineError storage_error_from_sqlite(const sqlite::Error& error) { return {"STORAGE_ERROR", error.message}; }
TaskEngineError storage_error_from_json(std::string_view message) { return {"STORAGE_ERROR", std::string(message)}; }
TaskEngineError storage_error_from_io(std::string_view message) { return {"STORAGE_ERROR", std::string(message)}; }

Ledger::Ledger(std::filesystem::path p, sqlite::KeptDatabase d) : path(std::move(p)), db(std::move(d)) {}

void ledger_close_idle() { sqlite::kept_databases_close_idle(); }

Result<Ledger> ledger_open(const std::filesystem::path& path) {
    // sqlite::Error cannot carry the STORAGE_VERSION_NEWER code, so setup leaves the full error
    // here for use after the open has failed.
    std::optional<TaskEngineError> refused;
    // A new connection checks the version; the first one of a file in this process, or one
    // finding the file at another version, also brings it to the current one.
    auto setup = [&](sqlite::Database& db, bool first) -> sqlite::Expected<void> {
        // SQLite keeps this setting per connection, so it has to come before the early return
        // below.
        if (auto r = db.exec("PRAGMA foreign_keys=ON;"); !r) return r;
        auto stored = db.user_version();
        if (!stored) return std::unexpected(stored.error());
        if (*stored > kLedgerVersion) {
            refused = TaskEngineError("STORAGE_VERSION_NEWER", "A newer Tellan Agent database requires an app update");
            return std::unexpected(sqlite::Error{SQLITE_ERROR, refused->message});
        }
        // The first connection goes on even at the current version, so that a file already at that
        // version still gets the unversioned table and indexes.
        if (*stored == kLedgerVersion && !first) return {};
        if (auto r = sqlite::enable_wal(db); !r) return r;

        // A new file gets no backups; an existing one is copied before each step.
        const bool existing = *stored != 0;
        // A file at version 2 gets two copies, one before the step to 3 and one before the step to
        // 4.
        auto before_step = [&](const sqlite::MigrationStep& step) -> sqlite::Expected<void> {
            if (!existing) return {};
            return backup_before(db, path, step.to);
        };
        if (auto r = sqlite::migrate(db, *stored, kSteps, before_step); !r) return std::unexpected(r.error());
        if (auto r = db.exec(kPlanVisibility); !r) return r;
        return db.exec(kPlanLookups);
    };
    // The setup function refers to `refused` and `path` by reference, so it is valid only during
    // this call. Another writer's lock is waited for up to five seconds.
    const sqlite::KeptOptions options{
        .open = {.create = true, .uri = true, .no_mutex = true, .busy_timeout_ms = 5000, .private_file = true},
        .setup = setup,
        .empty_log_when_replaced = true,
        .max_idle = 16,
    };

    auto db = sqlite::kept_database_open(path, options);
    if (db && db->reused()) {
        // Another process may have moved the file on to a newer version meanwhile.
        auto stored = db->user_version();
        // A version that cannot be read or differs makes this connection unfit. A newer file is
        // refused at once; otherwise a second open takes its place.
        if (!stored || *stored != kLedgerVersion) {
            db->discard();
            if (stored && *stored > kLedgerVersion)
                return fail("STORAGE_VERSION_NEWER", "A newer Tellan Agent database requires an app update");
            db = sqlite::kept_database_open(path, options, false);
        }
    }
    if (!db) {
        // Takes precedence over the plain SQLite error, which would hide that an app update is
        // needed.
        if (refused) return std::unexpected(std::move(*refused));
        return std::unexpected(storage_error_from_sqlite(db.error()));
    }

    // SQLite resolved the file's full path, links included, when it opened it.
    std::filesystem::path canonical;
    if (const char* opened = sqlite3_db_filename(db->handle(), "main"); opened && *opened) {
        canonical = opened;
    } else {
        // Reached when SQLite reports no file name; canonical needs the path to exist and fails
        // otherwise.
        std::error_code ec;
        canonical = std::filesystem::canonical(path, ec);
        if (ec) return std::unexpected(storage_error_from_io(ec.message()));
    }
    return Ledger{std::move(canonical), std::move(*db)};
}

// Takes the write lock at the start. A transaction that began with a read could be refused when it
// later tried to write, after its checks were done.
Result<sqlite::Transaction> ledger_begin_immediate(Ledger& ledger) {
    auto tx = sqlite::Transaction::begin_immediate(ledger.db);
    if (!tx) return std::unexpected(storage_error_from_sqlite(tx.error()));
    return std::move(*tx);
}

// Writers must call this before they report success, since nothing in the transaction is permanent
// until the commit.
Result<void> commit_or_rollback(sqlite::Transaction& guard) {
    if (auto r = guard.commit(); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    return {};
}

}  // namespace tellan::task_engine
