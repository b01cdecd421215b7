// Folder watching with inotify and a 100 ms settle time.
#include "auth/watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::auth {
namespace {

// Quiet time after the last event in the folder; watch() moves its deadline on by this much with
// each batch it reads.
constexpr int kSettleMs = 100;

}  // namespace

std::optional<std::string> HashFile(const std::string& path) {
    auto bytes = tellan::fs::read_file(path);
    if (!bytes) return std::nullopt;
    return tellan::sha256_hex(*bytes);
}

// Opens the inotify descriptor and the folder watch, but runs nothing until Start. An early return
// destroys the half-built watcher, so its descriptors must be either valid or -1 by then.
tellan::Result<std::unique_ptr<FileWatcher>> FileWatcher::New(std::string file_path, ReloadFn reload) {
    std::unique_ptr<FileWatcher> w(new FileWatcher());
    w->inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->inotify_fd_ < 0) {
        return tellan::fail("WATCHER", fmt::format("failed to create watcher: {}", std::strerror(errno)));
    }
    auto dir = std::filesystem::path(file_path).parent_path().string();
    // A bare file name such as "users.yaml" has no parent part, so the current folder is watched.
    if (dir.empty()) dir = ".";
    // The folder is watched, not the file, so that a file replaced by a rename
    // or deleted and made again stays watched.
    if (::inotify_add_watch(w->inotify_fd_, dir.c_str(),
                            IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_CLOSE_WRITE) < 0) {
        // The text is taken before close, which may change errno.
        auto err = std::strerror(errno);
        ::close(w->inotify_fd_);
        // Stop runs from the destructor on this path too and would otherwise close the same
        // descriptor number a second time.
        w->inotify_fd_ = -1;
        return tellan::fail("WATCHER", fmt::format("failed to watch directory {}: {}", dir, err));
    }
    w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w->file_path_ = std::move(file_path);
    w->reload_ = std::move(reload);
    // The baseline is taken after the watch is in place, so a change made between the two still
    // leaves an event queued for Start.
    w->last_hash_ = HashFile(w->file_path_);
    return w;
}

FileWatcher::~FileWatcher() {
    Stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FileWatcher::Start() {
    thread_ = std::thread([this] { watch(); });
}

// The order matters: wake the thread, join it, and only then close the inotify descriptor it
// polls. The stop descriptor stays open until the destructor. Stop must not be called from within
// the reload function, since the thread would then join itself.
void FileWatcher::Stop() {
    std::call_once(stop_once_, [this] {
        if (stop_fd_ >= 0) {
            std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
        }
        // The watch thread runs the checks itself, so joining it also waits for
        // a check that is running; a pending settle timer dies with the thread.
        if (thread_.joinable()) thread_.join();
        if (inotify_fd_ >= 0) ::close(inotify_fd_);
        inotify_fd_ = -1;
    });
}

void FileWatcher::watch() {
    using SteadyClock = std::chrono::steady_clock;
    // Empty while no check is pending, in which case poll waits without limit.
    std::optional<SteadyClock::time_point> due;
    char buffer[8192];
    for (;;) {
        int timeout = -1;
        if (due) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - SteadyClock::now()).count();
            // A deadline already past gives 0, because a negative timeout would make poll wait for
            // ever.
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            textfmt::StandardLog(fmt::format("[AUTH] Watcher error for {}: {}", file_path_, std::strerror(errno)));
            return;
        }
        // Tested before the events and the deadline, so a stop drops a check that is still
        // pending.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            bool any = false;
            // Empties the non-blocking descriptor until read finds nothing more. The events are
            // not parsed: one for another file in the folder also starts a check, and the digest
            // comparison then filters it out.
            for (;;) {
                auto got = ::read(inotify_fd_, buffer, sizeof buffer);
                if (got <= 0) break;
                any = true;
            }
            // Each batch restarts the wait: events at 0, 60 and 120 ms lead to one check at about
            // 220 ms.
            if (any) due = SteadyClock::now() + std::chrono::milliseconds(kSettleMs);
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
        if (due && SteadyClock::now() >= *due) {
            due.reset();
            checkAndReload();
        }
    }
}

void FileWatcher::checkAndReload() {
    std::lock_guard lock(hash_mu_);
    auto digest = HashFile(file_path_);
    // A file that is absent for the moment, as between a delete and a new write, keeps the store
    // as loaded and the old digest.
    if (!digest) return;
    if (last_hash_ && *last_hash_ == *digest) return;
    if (auto r = reload_(); !r) {
        textfmt::StandardLog(fmt::format("[AUTH] Failed to reload {}: {}", file_path_, r.error().message));
        return;
    }
    // Recorded only after a successful reload, so after a failure the same content is tried again
    // at the next event.
    last_hash_ = digest;
    textfmt::StandardLog(fmt::format("[AUTH] Reloaded {}", file_path_));
}

}  // namespace movrel::auth
