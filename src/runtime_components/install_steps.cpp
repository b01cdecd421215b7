// Steps shared by the component installers.
#include "runtime_components/install_steps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::runtime_components {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLockPoll = 100ms;
constexpr auto kUnpackPoll = 100ms;

// Makes a rename inside the folder durable. This is best effort: a failure is not reported, since
// the rename itself has already taken effect.
void fsync_folder(const stdfs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::expected<InstallLock, InstallLock::Failure> InstallLock::take(const stdfs::path& path, const std::atomic<bool>& cancel) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; one that inherited it
    // would hold the lock after this process had closed its own copy. O_NOFOLLOW refuses a link as
    // the lock file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(Failure::open);
    // Takes ownership of the descriptor before the loop, so each return below closes it unless the
    // lock is moved out to the caller.
    InstallLock lock(fd);
    while (true) {
        // Tested before the first attempt too, so a flag that is already set gives cancelled even
        // when the lock is free. The lock is requested without blocking so that this test runs
        // again after each pause.
        if (cancel) return std::unexpected(Failure::cancelled);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        // EWOULDBLOCK means another holder and EINTR a signal; both are worth another try, while
        // other errors would only repeat.
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(Failure::lock);
        std::this_thread::sleep_for(kLockPoll);
    }
}

// The source is left with -1, so its destructor closes nothing. Otherwise the moved-from object
// would close the descriptor and release the lock under its new owner.
InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<http::Client, ClientFailure> download_client(const std::string& url, const ProxyForUrl& proxy_for_url,
                                                           std::chrono::milliseconds connect_timeout,
                                                           std::chrono::milliseconds timeout,
                                                           const std::string& extra_ca_file) {
    http::ClientOptions options;
    // Three outcomes are kept apart: no resolver leaves the client's default, a resolver that
    // fails ends in proxy_unknown, and a resolver that answers with no proxy leaves options.proxy
    // empty.
    if (proxy_for_url) {
        auto proxy = proxy_for_url(url);
        if (!proxy) return std::unexpected(ClientFailure::proxy_unknown);
        options.proxy = *proxy;
    }
    options.connect_timeout = connect_timeout;
    options.timeout = timeout;
    options.follow_redirects = true;
    options.extra_ca_file = extra_ca_file;
    // Read before options is moved into create, since its contents can't be relied on afterwards.
    // It decides whether a failed create is put down to the proxy.
    const bool proxied = options.proxy.has_value();
    auto client = http::Client::create(std::move(options));
    if (!client) return std::unexpected(proxied ? ClientFailure::proxy_refused : ClientFailure::unusable);
    return std::move(*client);
}

std::expected<void, DownloadFailure> download_to_file(const http::Client& client, const std::string& url,
                                                      const stdfs::path& file, const DownloadLimits& limits,
                                                      const std::atomic<bool>& cancel, const std::function<void()>& started,
                                                      const std::function<void(std::uint64_t)>& progress) {
    // The callbacks note their own reason here before they stop the stream, because the stream's
    // end alone would not tell a cancel from a full disk or a wrong length.
    std::optional<DownloadFailure> failure;
    int fd = -1;
    std::uint64_t received = 0;
    auto last_event = std::chrono::steady_clock::now();
    http::StreamReceiver receiver;
    receiver.head = [&](long, const http::StreamReceiver::Headers& headers) {
        for (const auto& [name, value] : headers)
            if (name == "content-length" && value != std::to_string(limits.bytes)) {
                failure = DownloadFailure::length_mismatch;
                return false;
            }
        // Opened only after the declared length has passed, so a refused answer leaves an existing
        // file as it was.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            failure = DownloadFailure::open;
            return false;
        }
        // Restarts the gap at the head, so time spent connecting does not trigger a progress event
        // on the first bytes.
        last_event = std::chrono::steady_clock::now();
        if (started) started();
        return true;
    };
    receiver.body = [&](std::string_view bytes) {
        if (cancel) {
            failure = DownloadFailure::cancelled;
            return false;
        }
        received += bytes.size();
        // Checked before writing, so the file never grows past the limit. With a limit of 10,
        // pieces of 6 and 5 bytes add up to 11: the second is refused and 6 bytes stay on disk.
        if (received > limits.bytes) {
            failure = DownloadFailure::too_large;
            return false;
        }
        if (!fs::write_all(fd, bytes)) {
            failure = DownloadFailure::write;
            return false;
        }
        // With a gap of 200 ms, pieces arriving 90 and 210 ms after the head give one event, at
        // 210. Bytes that arrive after the last event are not announced, so the final count may
        // never be passed to progress.
        if (progress && std::chrono::steady_clock::now() - last_event > limits.event_gap) {
            progress(received);
            last_event = std::chrono::steady_clock::now();
        }
        return true;
    };
    auto end = client.stream("GET", url, nullptr, receiver);
    // The file reaches the disk before it is verified and renamed into a cache.
    const bool synced = fd < 0 || ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // The order matters: a callback's reason comes before the stream error that stopping may
    // cause. Next, status 0 means no answer arrived, and another status means it broke off midway.
    // A failed flush counts only when the transfer itself succeeded.
    if (failure) return std::unexpected(*failure);
    if (end.error) return std::unexpected(end.status == 0 ? DownloadFailure::no_response : DownloadFailure::interrupted);
    if (fd < 0) return std::unexpected(DownloadFailure::no_response);
    if (!synced) return std::unexpected(DownloadFailure::write);
    return {};
}

UnpackEnd run_unpack(const process::Launch& launch, const std::atomic<bool>& cancel, std::chrono::milliseconds limit) {
    auto child = process::Child::start(launch);
    if (!child) return UnpackEnd::not_started;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<process::Exit> exit;
    // Cancel and the deadline are looked at only after a poll in which the child did not end. A
    // child that finishes first is therefore judged by its exit, even if cancel was set meanwhile.
    while (!(exit = child->wait_for(kUnpackPoll))) {
        if (cancel) {
            child->kill();
            return UnpackEnd::cancelled;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            child->kill();
            return UnpackEnd::timed_out;
        }
    }
    return exit->ok() ? UnpackEnd::ok : UnpackEnd::failed;
}

bool replace_folder(const stdfs::path& staging, const stdfs::path& target) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at target also counts as present
    // and takes the exchange branch.
    if (stdfs::exists(stdfs::symlink_status(target, ec))) {
        // Both forms of rename need staging and target on the same file system. After the exchange
        // the name staging holds the old folder, which the next line removes; a failure there is
        // ignored because the new folder is already in place.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return false;
        stdfs::remove_all(staging, ec);
    } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Also reached when something appears at target after the check above: RENAME_NOREPLACE
        // then fails instead of overwriting it.
        return false;
    }
    fsync_folder(target.parent_path());
    return true;
}

}  // namespace tellan::runtime_components
