// Opening and migrating the task ledger.
#include "tellan/task_engine/ledger.hpp"

#include "tellan/base/digest.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <list>
#include <mutex>
#include <system_error>

namespace tellan::task_engine {
namespace {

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
constexpr std::string_view kTablesV4 = R"(
CREATE TABLE schedules (schedule_id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, conversation_id TEXT NOT NULL, enabled INTEGER NOT NULL, next_run_at INTEGER NOT NULL, body TEXT NOT NULL);
CREATE INDEX schedules_due ON schedules(enabled, next_run_at);
CREATE TABLE schedule_runs (run_id TEXT PRIMARY KEY, schedule_id TEXT NOT NULL REFERENCES schedules(schedule_id), scheduled_at INTEGER NOT NULL, state TEXT NOT NULL, body TEXT NOT NULL, UNIQUE (schedule_id, scheduled_at));
)";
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

const std::array<sqlite::MigrationStep, 4> kSteps{{
    {0, 2, kScriptV0ToV2},
    {1, 2, kTablesV2},
    {2, 3, kTablesV3},
    {3, 4, kTablesV4},
}};

sqlite::Expected<void> backup_before(sqlite::Database& db, const std::filesystem::path& ledger_path, std::int64_t target) {
    auto backup = ledger_path.parent_path() / fmt::format("pre-v{}-{}.sqlite", target, random_uuid_v4());
    auto stmt = db.prepare("VACUUM INTO ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, backup.string());
    return stmt->run();
}

// One idle connection per recently opened ledger file, for the life of the process. While it
// is open, the connection of each operation finds the write-ahead log and its shared index
// in place: closing it neither checkpoints and deletes the log nor unmaps the index. Without
// it, every operation created and removed both files and paid a TLB shootdown for the unmap,
// most of the cost of a short read. The idle connection holds no transaction and no lock
// that a reader or writer waits for. A file replaced at the same path gets a new one.
class IdleConnections {
public:
    // Whether a connection is kept on this very file: an earlier open brought it to the
    // current version, write-ahead mode and the extra tables, and nothing takes them away.
    bool known(const std::filesystem::path& canonical) {
        struct stat st {};
        if (::stat(canonical.c_str(), &st) != 0) return false;
        std::lock_guard hold(lock_);
        for (const Kept& kept : kept_)
            if (kept.path == canonical) return kept.device == st.st_dev && kept.inode == st.st_ino;
        return false;
    }

    void keep(const std::filesystem::path& canonical) {
        struct stat st {};
        if (::stat(canonical.c_str(), &st) != 0) return;
        std::lock_guard hold(lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->path != canonical) continue;
            if (it->device == st.st_dev && it->inode == st.st_ino) {
                kept_.splice(kept_.begin(), kept_, it);
                return;
            }
            kept_.erase(it);
            break;
        }
        auto db = sqlite::Database::open(canonical, {.create = false, .no_mutex = true, .busy_timeout_ms = 0});
        // The first read takes the shared lock that marks the connection as a user of the log.
        if (!db || !db->user_version()) return;
        kept_.push_front(Kept{canonical, st.st_dev, st.st_ino, std::move(*db)});
        // A process that works on many ledgers (tests) keeps a few.
        if (kept_.size() > kMaxKept) kept_.pop_back();
    }

private:
    static constexpr std::size_t kMaxKept = 4;
    struct Kept {
        std::filesystem::path path;
        dev_t device;
        ino_t inode;
        sqlite::Database db;
    };
    std::mutex lock_;
    std::list<Kept> kept_;
};

IdleConnections& idle_connections() {
    // Never destroyed: threads still working at exit may open ledgers.
    static IdleConnections* connections = new IdleConnections;
    return *connections;
}

}  // namespace

TaskEngineError storage_error_from_sqlite(const sqlite::Error& error) { return {"STORAGE_ERROR", error.message}; }
TaskEngineError storage_error_from_json(std::string_view message) { return {"STORAGE_ERROR", std::string(message)}; }
TaskEngineError storage_error_from_io(std::string_view message) { return {"STORAGE_ERROR", std::string(message)}; }

Result<Ledger> ledger_open(const std::filesystem::path& path) {
    auto db = sqlite::Database::open(path, {.create = true, .uri = true, .no_mutex = true, .busy_timeout_ms = 5000, .private_file = true});
    if (!db) return std::unexpected(storage_error_from_sqlite(db.error()));
    if (auto r = db->exec("PRAGMA foreign_keys=ON;"); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    auto stored = db->user_version();
    if (!stored) return std::unexpected(storage_error_from_sqlite(stored.error()));
    if (*stored > kLedgerVersion)
        return fail("STORAGE_VERSION_NEWER", "A newer Tellan Agent database requires an app update");
    // SQLite resolved the file's full path, links included, when it opened it.
    std::filesystem::path canonical;
    if (const char* opened = sqlite3_db_filename(db->handle(), "main"); opened && *opened) {
        canonical = opened;
    } else {
        std::error_code ec;
        canonical = std::filesystem::canonical(path, ec);
        if (ec) return std::unexpected(storage_error_from_io(ec.message()));
    }
    // A file this process has already set up needs only the version check above.
    if (*stored != kLedgerVersion || !idle_connections().known(canonical)) {
        if (auto r = sqlite::enable_wal(*db); !r) return std::unexpected(storage_error_from_sqlite(r.error()));

        // A new file gets no backups; an existing one is copied before each step.
        const bool existing = *stored != 0;
        auto before_step = [&](const sqlite::MigrationStep& step) -> sqlite::Expected<void> {
            if (!existing) return {};
            return backup_before(*db, path, step.to);
        };
        if (auto r = sqlite::migrate(*db, *stored, kSteps, before_step); !r)
            return std::unexpected(storage_error_from_sqlite(r.error()));
        if (auto r = db->exec(kPlanVisibility); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
        if (auto r = db->exec(kPlanLookups); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    }
    idle_connections().keep(canonical);
    return Ledger{std::move(canonical), std::move(*db)};
}

Result<sqlite::Transaction> ledger_begin_immediate(Ledger& ledger) {
    auto tx = sqlite::Transaction::begin_immediate(ledger.db);
    if (!tx) return std::unexpected(storage_error_from_sqlite(tx.error()));
    return std::move(*tx);
}

Result<void> commit_or_rollback(sqlite::Transaction& guard) {
    if (auto r = guard.commit(); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    return {};
}

}  // namespace tellan::task_engine
