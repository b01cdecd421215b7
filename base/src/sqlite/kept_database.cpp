// The process's idle SQLite connections, by file.
#include "tellan/base/sqlite/kept_database.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tellan::sqlite {
namespace {

// A process that works on many files (tests) keeps the connections of a few.
constexpr std::size_t kMaxFiles = 6;

// The file a connection was opened on; a file put in place of it has another inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The canonical path, links resolved as far as they exist; a file not made yet gets the
// path it will have.
std::string canonical_key(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) canonical = std::filesystem::absolute(path, ec).lexically_normal();
    return canonical.string();
}

}  // namespace

// The kept connections of one file at one path.
struct KeptFile {
    std::string path;
    FileId id;
    bool empty_log_when_replaced = false;
    std::size_t max_idle = 0;
    std::vector<Database> idle;  // most recently given back last
    bool retired = false;        // replaced, removed or evicted: nothing goes back to it
};

namespace {

// Closes a connection of a file that may have been replaced at its path.
void close_retired(bool empty_log, Database db) {
    if (!empty_log || !db.handle()) return;
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Idle connections taken out of the pool, closed once its lock is released.
struct Retiring {
    bool empty_log = false;
    std::vector<Database> idle;
};

void close_all(std::vector<Retiring>& retiring) {
    for (auto& r : retiring)
        for (auto& db : r.idle) close_retired(r.empty_log, std::move(db));
    retiring.clear();
}

class Pool {
public:
    // Under the lock. The entry of `path` while the file there is still `id`; a replaced or
    // removed one is retired (its idle connections handed to `retiring`).
    std::shared_ptr<KeptFile> current(const std::string& path, const std::optional<FileId>& id,
                                      std::vector<Retiring>& retiring) {
        forget_parent_after_fork();
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if ((*it)->path != path) continue;
            if (id && (*it)->id == *id) {
                files_.splice(files_.begin(), files_, it);
                return files_.front();
            }
            retire(it, retiring);
            break;
        }
        return nullptr;
    }

    // Under the lock. The entry of the file `id` at `path`, made when there is none.
    std::shared_ptr<KeptFile> attach(const std::string& path, FileId id, const KeptOptions& options,
                                     std::vector<Retiring>& retiring) {
        if (auto kept = current(path, id, retiring)) return kept;
        auto file = std::make_shared<KeptFile>();
        file->path = path;
        file->id = id;
        file->empty_log_when_replaced = options.empty_log_when_replaced;
        file->max_idle = options.max_idle;
        files_.push_front(file);
        if (files_.size() > kMaxFiles) retire(std::prev(files_.end()), retiring);
        return file;
    }

    // Under the lock.
    void take_idle(std::vector<Retiring>& closing) {
        forget_parent_after_fork();
        // The files are still in place: closing them normally folds their logs back.
        for (auto& file : files_) closing.push_back({false, std::exchange(file->idle, {})});
    }

    std::mutex lock;

private:
    using Entry = std::list<std::shared_ptr<KeptFile>>::iterator;

    void retire(Entry it, std::vector<Retiring>& retiring) {
        (*it)->retired = true;
        retiring.push_back({(*it)->empty_log_when_replaced, std::exchange((*it)->idle, {})});
        files_.erase(it);
    }

    // SQLite connections must not cross fork(): closing the ones a child inherited would
    // fold and remove the parent's write-ahead log, so the child leaves them open, unused.
    void forget_parent_after_fork() {
        if (pid_ == ::getpid()) return;
        pid_ = ::getpid();
        for (auto& file : files_) {
            file->retired = true;
            for (auto& db : std::exchange(file->idle, {})) db.abandon();
        }
        files_.clear();
    }

    pid_t pid_ = ::getpid();
    std::list<std::shared_ptr<KeptFile>> files_;  // most recently used first
};

// Never destroyed, so that a use ending during exit still finds it.
Pool& pool() {
    static Pool* kept = [] {
        std::atexit(kept_databases_close_idle);
        return new Pool;
    }();
    return *kept;
}

}  // namespace

KeptDatabase::KeptDatabase(Database db, std::shared_ptr<KeptFile> file, bool reused)
    : Database(std::move(db)), file_(std::move(file)), pid_(::getpid()), reused_(reused) {}

KeptDatabase::KeptDatabase(KeptDatabase&& other) noexcept
    : Database(std::move(other)),
      file_(std::move(other.file_)),
      pid_(other.pid_),
      reused_(std::exchange(other.reused_, false)) {}

KeptDatabase& KeptDatabase::operator=(KeptDatabase&& other) noexcept {
    if (this != &other) {
        give_back();
        Database::operator=(std::move(other));
        file_ = std::move(other.file_);
        pid_ = other.pid_;
        reused_ = std::exchange(other.reused_, false);
    }
    return *this;
}

KeptDatabase::~KeptDatabase() { give_back(); }

void KeptDatabase::give_back() {
    const auto file = std::move(file_);
    file_.reset();
    if (!file || !handle()) return;
    if (pid_ != ::getpid()) {
        abandon();
        return;
    }
    // A connection left in a transaction or holding a statement is closed by the destructor.
    const bool keep = reusable();
    {
        std::lock_guard hold(pool().lock);
        if (!file->retired) {
            if (keep && file->idle.size() < file->max_idle) file->idle.push_back(std::move(static_cast<Database&>(*this)));
            return;
        }
    }
    close_retired(file->empty_log_when_replaced, std::move(static_cast<Database&>(*this)));
}

Expected<KeptDatabase> kept_database_open(const std::filesystem::path& path, const KeptOptions& options, bool reuse) {
    const std::string canonical = canonical_key(path);
    // Read-only connections are kept apart from the file's writable ones.
    const std::string key = options.open.read_only ? canonical + "\n(read-only)" : canonical;
    const auto before = file_id(canonical);
    std::vector<Retiring> retiring;
    bool first = true;
    {
        auto& all = pool();
        std::unique_lock hold(all.lock);
        if (auto kept = all.current(key, before, retiring)) {
            first = false;
            if (reuse && !kept->idle.empty()) {
                Database taken = std::move(kept->idle.back());
                kept->idle.pop_back();
                hold.unlock();
                close_all(retiring);
                return KeptDatabase(std::move(taken), std::move(kept), true);
            }
        }
    }
    // Closed before the new one opens, so that the new file is not read through the old log.
    close_all(retiring);

    auto db = Database::open(path, options.open);
    if (!db) return std::unexpected(db.error());
    if (options.setup)
        if (auto ready = options.setup(*db, first); !ready) return std::unexpected(ready.error());

    // The connection is kept only when the file it opened is still the one at the path.
    const auto opened = file_id(canonical);
    if (!opened || (before && *before != *opened)) return KeptDatabase(std::move(*db), nullptr, false);
    std::shared_ptr<KeptFile> file;
    {
        auto& all = pool();
        std::lock_guard hold(all.lock);
        file = all.attach(key, *opened, options, retiring);
    }
    close_all(retiring);
    return KeptDatabase(std::move(*db), std::move(file), false);
}

void kept_databases_close_idle() {
    std::vector<Retiring> closing;
    {
        auto& all = pool();
        std::lock_guard hold(all.lock);
        all.take_idle(closing);
    }
    close_all(closing);
}

}  // namespace tellan::sqlite
