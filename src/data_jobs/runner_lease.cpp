// Runner leases of data-download tasks.
#include "data_jobs/runner_lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "tellan/base/digest.hpp"

namespace tellan::data_jobs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLeaseFolder = "data-task-runners";

// The lease paths this process holds, one per ledger, so that tasks on the same ledger share a
// lease. The mutex guards the map.
struct Leases {
    std::mutex mutex;
    std::map<fs::path, fs::path> by_ledger;
};

Leases& leases() {
    static Leases* all = new Leases;  // the descriptors stay open until the process ends
    return *all;
}

// Gives different spellings of one ledger path the same map key. The weakly canonical form also
// works while the ledger file does not exist yet.
fs::path ledger_key(const fs::path& ledger_path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(ledger_path, ec);
    return ec ? ledger_path.lexically_normal() : key;
}

}  // namespace

Result<fs::path> process_runner_lease(const fs::path& ledger_path) {
    auto& all = leases();
    // Held through the creation below; otherwise two threads could each miss the entry and make a
    // lease of their own.
    std::lock_guard lock(all.mutex);
    const fs::path key = ledger_key(ledger_path);
    if (auto it = all.by_ledger.find(key); it != all.by_ledger.end()) return it->second;

    const fs::path folder = key.parent_path() / kLeaseFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("DATA_STORAGE_ERROR", ec.message());
    ::chmod(folder.c_str(), 0700);
    const fs::path lease = folder / (random_uuid_v4() + ".lock");
    // O_EXCL insists on a new file, and O_CLOEXEC keeps a program started by this process from
    // inheriting the descriptor and with it the lock.
    const int fd = ::open(lease.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("DATA_STORAGE_ERROR", std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may overwrite errno, so the reason is saved first.
        const int error = errno;
        ::close(fd);
        return fail("DATA_STORAGE_ERROR", std::strerror(error));
    }
    // The descriptor is deliberately kept: the lock lasts exactly as long as the process.
    all.by_ledger.emplace(key, lease);
    return lease;
}

Result<void> record_task_runner(sqlite::Database& db, const fs::path& ledger_path, std::string_view task_id) {
    auto lease = process_runner_lease(ledger_path);
    if (!lease) return std::unexpected(lease.error());
    if (auto made = db.exec(kRunnerTable); !made) return fail("DATA_STORAGE_ERROR", made.error().message);
    // REPLACE lets a task that is run again point to its new runner, as task_id is the primary
    // key.
    auto statement = db.prepare("INSERT OR REPLACE INTO data_task_runners(task_id,lease) VALUES(?1,?2)");
    if (!statement) return fail("DATA_STORAGE_ERROR", statement.error().message);
    statement->bind(1, task_id).bind(2, lease->string());
    if (auto done = statement->run(); !done) return fail("DATA_STORAGE_ERROR", done.error().message);
    return {};
}

bool lease_is_held(const fs::path& lease) {
    // A missing file or a symlink fails to open and counts as not held. O_NONBLOCK keeps the open
    // from waiting on a FIFO. The shared lock tried next clashes with a runner's exclusive one but
    // not with another probe.
    const int fd = ::open(lease.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // A lock on a fresh open file description conflicts with the holder's, even in this process.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

sqlite::Expected<TaskRunner> task_runner(sqlite::Database& db, const fs::path& ledger_path, std::string_view task_id) {
    if (auto made = db.exec(kRunnerTable); !made) return std::unexpected(made.error());
    auto statement = db.prepare("SELECT lease FROM data_task_runners WHERE task_id=?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, task_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // A task with no recorded runner is neither alive nor here.
    if (!*row) return TaskRunner{};
    const fs::path lease = statement->column_text(0);
    TaskRunner runner;
    runner.alive = lease_is_held(lease);
    auto& all = leases();
    std::lock_guard lock(all.mutex);
    // Looks the lease up without taking one, so asking about a task does not make this process a
    // runner.
    if (auto it = all.by_ledger.find(ledger_key(ledger_path)); it != all.by_ledger.end())
        runner.here = it->second == lease;
    return runner;
}

}  // namespace tellan::data_jobs
