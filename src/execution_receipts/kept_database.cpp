// The process's idle SQLite connections, by file.
#include "execution_receipts/kept_database.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace tellan::execution_receipts {
namespace {

constexpr std::size_t kMaxIdle = 16;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

}  // namespace

// Where a connection was opened: the file's path and identity, and the opening process.
struct KeptConnection {
    std::string path;
    FileId id;
    pid_t pid = 0;
};

namespace {

struct Idle {
    KeptConnection where;
    sqlite::Database db;
};

// Connections a child of fork() inherited are the parent's: closing them would fold and
// remove the parent's write-ahead log, so they are left open and never used.
void abandon_inherited(std::list<Idle>& connections) {
    for (auto& connection : connections) connection.db.abandon();
    connections.clear();
}

struct IdleConnections {
    std::mutex lock;
    pid_t pid = ::getpid();
    std::list<Idle> idle;  // most recently given back first

    void abandon_if_forked() {
        if (pid == ::getpid()) return;
        abandon_inherited(idle);
        pid = ::getpid();
    }
};

// Never destroyed, so that a use ending during exit still finds it.
IdleConnections& idle_connections() {
    static IdleConnections* all = [] {
        std::atexit(kept_databases_close_idle);
        return new IdleConnections;
    }();
    return *all;
}

}  // namespace

KeptDatabase::KeptDatabase(sqlite::Database db, std::unique_ptr<KeptConnection> kept)
    : sqlite::Database(std::move(db)), kept_(std::move(kept)) {}

KeptDatabase::KeptDatabase(KeptDatabase&& other) noexcept
    : sqlite::Database(std::move(other)), kept_(std::move(other.kept_)) {}

KeptDatabase& KeptDatabase::operator=(KeptDatabase&& other) noexcept {
    if (this != &other) {
        give_back();
        sqlite::Database::operator=(std::move(other));
        kept_ = std::move(other.kept_);
    }
    return *this;
}

KeptDatabase::~KeptDatabase() { give_back(); }

void KeptDatabase::give_back() {
    if (!kept_) return;
    KeptConnection where = std::move(*kept_);
    kept_.reset();
    // A connection left in a transaction is closed by the destructor, which rolls back.
    if (!handle() || in_transaction()) return;
    std::list<Idle> leaving;  // closed after the lock is released
    auto& all = idle_connections();
    std::lock_guard hold(all.lock);
    all.abandon_if_forked();
    leaving.push_back({std::move(where), std::move(static_cast<sqlite::Database&>(*this))});
    if (leaving.front().where.pid != ::getpid()) {
        abandon_inherited(leaving);
        return;
    }
    all.idle.splice(all.idle.begin(), leaving);
    while (all.idle.size() > kMaxIdle) leaving.splice(leaving.end(), all.idle, std::prev(all.idle.end()));
}

sqlite::Expected<KeptDatabase> kept_database_open(const std::filesystem::path& path, const sqlite::OpenOptions& options,
                                                  std::string_view setup) {
    const std::string key = path.lexically_normal().string();
    const auto current = file_id(key);
    std::list<Idle> stale;
    {
        auto& all = idle_connections();
        std::lock_guard hold(all.lock);
        all.abandon_if_forked();
        for (auto it = all.idle.begin(); it != all.idle.end();) {
            if (it->where.path != key) {
                ++it;
            } else if (current && it->where.id == *current) {
                Idle taken = std::move(*it);
                all.idle.erase(it);
                return KeptDatabase(std::move(taken.db), std::make_unique<KeptConnection>(std::move(taken.where)));
            } else {
                stale.splice(stale.end(), all.idle, it++);
            }
        }
    }
    // Closed before the new one opens: the last connection on a replaced file takes the old
    // file's write-ahead log with it, so the new file is not read through it.
    stale.clear();
    auto db = sqlite::Database::open(path, options);
    if (!db) return std::unexpected(db.error());
    if (!setup.empty())
        if (auto ran = db->exec(setup); !ran) return std::unexpected(ran.error());
    // A name that is no file (a URI, ":memory:") is closed after its use.
    std::unique_ptr<KeptConnection> kept;
    if (const auto opened = file_id(key))
        kept = std::make_unique<KeptConnection>(KeptConnection{key, *opened, ::getpid()});
    return KeptDatabase(std::move(*db), std::move(kept));
}

void kept_databases_close_idle() {
    std::list<Idle> closing;
    auto& all = idle_connections();
    std::lock_guard hold(all.lock);
    all.abandon_if_forked();
    closing.swap(all.idle);
}

}  // namespace tellan::execution_receipts
