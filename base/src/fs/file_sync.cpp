#include "tellan/base/fs/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace tellan::fs {
namespace {

// Flushes in flight at once: the file system groups them into fewer journal commits.
constexpr std::size_t kSyncThreads = 8;
constexpr std::size_t kFilesPerThread = 16;

// 0, or the errno of the first failure.
int sync_one(int folder_fd, const std::string& name) {
    const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    const int failed = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return failed;
}

// Runs `flush(i)` for i below `count` on up to kSyncThreads threads; 0, or the first errno.
template <typename Flush>
int flush_all(std::size_t count, const Flush& flush) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> failure{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            if (const int e = flush(i); e != 0) {
                int none = 0;
                failure.compare_exchange_strong(none, e);
            }
        }
    };
    const std::size_t threads = std::min(kSyncThreads, count / kFilesPerThread);
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the rest is done here.
    }
    work();
    for (auto& thread : pool) thread.join();
    return failure.load();
}

}  // namespace

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::expected<void, SyncFailure> sync_written_files(const std::vector<const WrittenFiles*>& batches) {
    std::vector<std::pair<int, const std::string*>> files;
    for (const auto* batch : batches)
        for (const auto& name : batch->names) files.emplace_back(batch->folder_fd, &name);
    if (const int e = flush_all(files.size(), [&](std::size_t i) { return sync_one(files[i].first, *files[i].second); });
        e != 0)
        return std::unexpected(SyncFailure{e, false});
    for (const auto* batch : batches) {
        if (batch->names.empty()) continue;
        if (::fsync(batch->folder_fd) != 0) return std::unexpected(SyncFailure{errno, true});
    }
    return {};
}

}  // namespace tellan::fs
