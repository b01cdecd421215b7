// Opening and migrating the task ledger.
#include "tellan/task_engine/ledger.hpp"

#include "tellan/base/digest.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <vector>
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

// The file a connection was opened on; a file put in place of it has another inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

}  // namespace

// The kept connections of one file at one path. While one of them is open, a use's
// connection finds the write-ahead log and its shared index in place and its statements
// already prepared.
struct LedgerFile {
    std::string path;  // as given to ledger_open
    std::filesystem::path canonical;
    FileId id;
    std::mutex lock;
    std::vector<sqlite::Database> idle;
    bool retired = false;
};

namespace {

constexpr std::size_t kMaxIdlePerFile = 16;
// A process that works on many ledgers (tests) keeps a few.
constexpr std::size_t kMaxFiles = 4;

// Closes a connection of a file that may have been replaced at its path. SQLite leaves the log
// of a moved file in place at close, where a file renamed over it would read it as its own;
// the checkpoint empties that log through the connection's own descriptor, so it never
// touches a log another file has at the same name.
void close_replaced(sqlite::Database db) { (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

void retire(LedgerFile& file) {
    std::vector<sqlite::Database> idle;
    {
        std::lock_guard hold(file.lock);
        file.retired = true;
        idle.swap(file.idle);
    }
    for (auto& db : idle) close_replaced(std::move(db));
}

class LedgerPool {
public:
    LedgerPool() { std::atexit([] { ledger_close_idle(); }); }

    // The kept file for `path` while the file there is still the one it was opened on; a
    // replaced or removed one is retired and its idle connections closed.
    std::shared_ptr<LedgerFile> current(const std::string& path, const std::optional<FileId>& id) {
        std::shared_ptr<LedgerFile> stale;
        {
            std::lock_guard hold(lock_);
            forget_parent_after_fork();
            for (auto it = files_.begin(); it != files_.end(); ++it) {
                if ((*it)->path != path) continue;
                if (id && (*it)->id == *id) {
                    files_.splice(files_.begin(), files_, it);
                    return files_.front();
                }
                stale = *it;
                files_.erase(it);
                break;
            }
        }
        if (stale) retire(*stale);
        return nullptr;
    }

    std::shared_ptr<LedgerFile> add(const std::string& path, std::filesystem::path canonical, FileId id) {
        auto file = std::make_shared<LedgerFile>();
        file->path = path;
        file->canonical = std::move(canonical);
        file->id = id;
        std::shared_ptr<LedgerFile> evicted;
        {
            std::lock_guard hold(lock_);
            forget_parent_after_fork();
            for (auto it = files_.begin(); it != files_.end(); ++it) {
                if ((*it)->path != path) continue;
                // Another thread set the same file up at the same time: one entry serves both.
                if ((*it)->id == id) return *it;
                evicted = *it;
                files_.erase(it);
                break;
            }
            files_.push_front(file);
            if (!evicted && files_.size() > kMaxFiles) {
                evicted = files_.back();
                files_.pop_back();
            }
        }
        if (evicted) retire(*evicted);
        return file;
    }

    void close_idle() {
        std::vector<std::shared_ptr<LedgerFile>> files;
        {
            std::lock_guard hold(lock_);
            forget_parent_after_fork();
            files.assign(files_.begin(), files_.end());
        }
        for (auto& file : files) {
            std::vector<sqlite::Database> idle;
            std::lock_guard hold(file->lock);
            idle.swap(file->idle);
        }
    }

private:
    // SQLite connections must not cross fork(): a child drops the parent's without closing them.
    void forget_parent_after_fork() {
        if (pid_ == ::getpid()) return;
        pid_ = ::getpid();
        for (auto& file : files_)
            for (auto& db : std::exchange(file->idle, {})) db.abandon();
        files_.clear();
    }

    std::mutex lock_;
    pid_t pid_ = ::getpid();
    std::list<std::shared_ptr<LedgerFile>> files_;  // most recently used first
};

LedgerPool& pool() {
    // Never destroyed: threads still working at exit may open ledgers.
    static LedgerPool* kept = new LedgerPool;
    return *kept;
}

// A connection whose use is over: kept for the next use, or closed.
void give_back(LedgerFile& file, sqlite::Database db) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    const bool reusable = db.reusable();
    bool retired = false;
    {
        std::lock_guard hold(file.lock);
        retired = file.retired;
        if (!retired && reusable && file.idle.size() < kMaxIdlePerFile) {
            file.idle.push_back(std::move(db));
            return;
        }
    }
    if (retired) close_replaced(std::move(db));
}

}  // namespace

TaskEngineError storage_error_from_sqlite(const sqlite::Error& error) { return {"STORAGE_ERROR", error.message}; }
TaskEngineError storage_error_from_json(std::string_view message) { return {"STORAGE_ERROR", std::string(message)}; }
TaskEngineError storage_error_from_io(std::string_view message) { return {"STORAGE_ERROR", std::string(message)}; }

Ledger::Ledger(std::filesystem::path p, sqlite::Database d, std::shared_ptr<LedgerFile> f)
    : path(std::move(p)), db(std::move(d)), file(std::move(f)) {}

Ledger& Ledger::operator=(Ledger&& other) noexcept {
    if (this != &other) {
        if (file && db.handle()) give_back(*file, std::move(db));
        path = std::move(other.path);
        db = std::move(other.db);
        file = std::move(other.file);
    }
    return *this;
}

Ledger::~Ledger() {
    if (file && db.handle()) give_back(*file, std::move(db));
}

void ledger_close_idle() { pool().close_idle(); }

Result<Ledger> ledger_open(const std::filesystem::path& path) {
    const std::string key = path.string();
    const auto id = file_id(path);
    auto kept = pool().current(key, id);
    if (kept) {
        std::optional<sqlite::Database> idle;
        {
            std::lock_guard hold(kept->lock);
            if (!kept->idle.empty()) {
                idle.emplace(std::move(kept->idle.back()));
                kept->idle.pop_back();
            }
        }
        if (idle) {
            // Another process may have moved the file on to a newer version meanwhile.
            auto stored = idle->user_version();
            if (stored && *stored == kLedgerVersion) return Ledger{kept->canonical, std::move(*idle), kept};
            if (stored && *stored > kLedgerVersion)
                return fail("STORAGE_VERSION_NEWER", "A newer Tellan Agent database requires an app update");
        }
    }

    auto db = sqlite::Database::open(path, {.create = true, .uri = true, .no_mutex = true, .busy_timeout_ms = 5000, .private_file = true});
    if (!db) return std::unexpected(storage_error_from_sqlite(db.error()));
    if (auto r = db->exec("PRAGMA foreign_keys=ON;"); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    auto stored = db->user_version();
    if (!stored) return std::unexpected(storage_error_from_sqlite(stored.error()));
    if (*stored > kLedgerVersion)
        return fail("STORAGE_VERSION_NEWER", "A newer Tellan Agent database requires an app update");
    // A file this process has already set up needs only the version check above.
    if (*stored != kLedgerVersion || !kept) {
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
    if (kept) return Ledger{kept->canonical, std::move(*db), kept};

    // SQLite resolved the file's full path, links included, when it opened it.
    std::filesystem::path canonical;
    if (const char* opened = sqlite3_db_filename(db->handle(), "main"); opened && *opened) {
        canonical = opened;
    } else {
        std::error_code ec;
        canonical = std::filesystem::canonical(path, ec);
        if (ec) return std::unexpected(storage_error_from_io(ec.message()));
    }
    // The connection is kept only when the file it opened is still the one at the path.
    const auto opened = file_id(path);
    if (!opened || (id && *id != *opened)) return Ledger{std::move(canonical), std::move(*db)};
    auto file = pool().add(key, canonical, *opened);
    return Ledger{std::move(canonical), std::move(*db), std::move(file)};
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
