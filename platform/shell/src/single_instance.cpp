// Single-instance guard: an flock'ed file decides who runs; a Unix socket carries the second
// launch's message to the running instance, beside the lock or, where no socket can be bound
// there, in a folder where sockets can live.
#include "tellan/shell/single_instance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/unique_fd.hpp"

namespace tellan::shell {

namespace {

constexpr char kShowMessage = 'S';
// A first instance that holds the lock but has not bound its socket yet is waited for.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

std::string os_error(std::string_view what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// A place a socket may lie: a folder and a name in it.
struct SocketPlace {
    fs::UniqueFd folder;
    std::string name;
    std::filesystem::path path;
};

sockaddr_un proc_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Socket paths are limited to 108 bytes; going through the folder's descriptor keeps the
// address short wherever the folder lies.
sockaddr_un socket_address(const SocketPlace& place) {
    return proc_address(fmt::format("/proc/self/fd/{}/{}", place.folder.get(), place.name));
}

// `path` opened as a folder of this user's that no one else may write to or read, without
// following a link; made 0700 when `make` and it is missing.
std::optional<fs::UniqueFd> own_private_folder(const std::filesystem::path& path, bool make) {
    if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    fs::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat seen{};
    if (folder.get() < 0 || ::fstat(folder.get(), &seen) != 0) return std::nullopt;
    if (seen.st_uid != ::getuid() || (seen.st_mode & 077) != 0) return std::nullopt;
    return folder;
}

// Where the socket lies when it cannot lie beside the lock: the user's runtime folder, else a
// private folder of the program's in the temporary folder (made when `make`), under a name
// drawn from the canonical path of `folder`, so every launch on that folder finds it.
std::optional<SocketPlace> runtime_place(const std::filesystem::path& folder, bool make) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    if (ec) canonical = std::filesystem::absolute(folder, ec).lexically_normal();
    std::string name = fmt::format("tellan-agent-instance-{}.sock", sha256_hex(canonical.string()).substr(0, 32));

    std::optional<fs::UniqueFd> place;
    std::filesystem::path where;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        where = runtime;
        place = own_private_folder(where, false);
    }
    if (!place) {
        where = std::filesystem::temp_directory_path(ec) / fmt::format("tellan-agent-{}", ::getuid());
        if (ec) return std::nullopt;
        place = own_private_folder(where, make);
    }
    if (!place) return std::nullopt;
    return SocketPlace{std::move(*place), name, where / name};
}

// Removes what an ended instance left at the place: a socket file only, never a link, a
// folder or a file that someone put there.
void remove_stale_socket(const SocketPlace& place) {
    struct stat seen{};
    if (::fstatat(place.folder.get(), place.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(seen.st_mode))
        ::unlinkat(place.folder.get(), place.name.c_str(), 0);
}

// A listening socket at the place, or why there is none.
std::expected<int, std::string> listen_at(const SocketPlace& place) {
    remove_stale_socket(place);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error("cannot create the instance socket", errno));
    sockaddr_un address = socket_address(place);
    std::string failure;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        failure = os_error(fmt::format("cannot bind the instance socket {}", place.path.string()), errno);
    else if (::fchmodat(place.folder.get(), place.name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(fd, 8) != 0)
        failure = os_error(fmt::format("cannot listen on the instance socket {}", place.path.string()), errno);
    if (failure.empty()) return fd;
    ::close(fd);
    return std::unexpected(failure);
}

// Whether process `pid` holds the lock on the file `lock` (as fstat saw it) through a file it
// has open: the kernel lists the locks taken through each open file in its fdinfo, and the
// file is told by what its descriptor names, as this process sees it.
bool holds_lock(pid_t pid, const struct stat& lock) {
    const std::string proc = fmt::format("/proc/{}", pid);
    DIR* listed = ::opendir((proc + "/fd").c_str());
    if (!listed) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(listed)) {
        struct stat open{};
        if (::fstatat(::dirfd(listed), entry->d_name, &open, 0) != 0 || open.st_dev != lock.st_dev ||
            open.st_ino != lock.st_ino)
            continue;
        // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF"; a request still
        // waiting reads "1: -> FLOCK".
        std::ifstream info(proc + "/fdinfo/" + entry->d_name);
        for (std::string line; !held && std::getline(info, line);) {
            std::istringstream fields(line);
            std::string tag, number, kind, mode, access;
            held = fields >> tag >> number >> kind >> mode >> access && tag == "lock:" && kind == "FLOCK" &&
                   access == "WRITE";
        }
        if (held) break;
    }
    ::closedir(listed);
    return held;
}

// A connection to the running instance at the place, or none: what lies there, seen without
// following a link, must be a socket of this user's, and its listener must run as this user
// and hold the lock `lock` (a socket of another folder's instance linked there does not).
std::optional<fs::UniqueFd> connect_own_instance(const SocketPlace& place, const struct stat& lock) {
    fs::UniqueFd file(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat seen{};
    if (file.get() < 0 || ::fstat(file.get(), &seen) != 0) return std::nullopt;
    if (!S_ISSOCK(seen.st_mode) || seen.st_uid != ::geteuid()) return std::nullopt;
    // Without waiting: a listener that takes no connections stalls no launch.
    fs::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (peer.get() < 0) return std::nullopt;
    // Through the descriptor of the file just checked: a link put in its place meanwhile is
    // not followed.
    sockaddr_un address = proc_address(fmt::format("/proc/self/fd/{}", file.get()));
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    ucred listener{};
    socklen_t size = sizeof listener;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 || listener.uid != ::geteuid() ||
        !holds_lock(listener.pid, lock))
        return std::nullopt;
    return peer;
}

// Tells the first instance found at the places that holds the lock `lock`; false when none did.
bool tell_running_instance(const std::vector<SocketPlace>& places, const struct stat& lock) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        for (const SocketPlace& place : places)
            if (auto peer = connect_own_instance(place, lock))
                return ::send(peer->get(), &kShowMessage, 1, MSG_NOSIGNAL) == 1;
        std::this_thread::sleep_for(kConnectPause);
    }
    return false;
}

}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::filesystem::path socket_path;
    std::string socket_note;
    std::function<void()> on_second_launch;
    std::thread listener;

    ~Impl() {
        if (wake[1] >= 0) {
            char stop = 0;
            [[maybe_unused]] auto n = ::write(wake[1], &stop, 1);
        }
        if (listener.joinable()) listener.join();
        for (int fd : {listen_fd, wake[0], wake[1], lock_fd})
            if (fd >= 0) ::close(fd);
    }

    void listen_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            char message = 0;
            pollfd wait_peer{peer, POLLIN, 0};
            // A peer that connects and says nothing is not allowed to stall the guard.
            bool show = ::poll(&wait_peer, 1, 1000) == 1 && ::recv(peer, &message, 1, 0) == 1 &&
                        message == kShowMessage;
            ::close(peer);
            if (show && on_second_launch) on_second_launch();
        }
    }

    // Listens beside the lock, else at the runtime place; the lock is kept either way.
    void listen(const std::filesystem::path& folder, int folder_fd) {
        SocketPlace beside{fs::UniqueFd(::dup(folder_fd)), kInstanceSocketName, folder / kInstanceSocketName};
        auto listening = listen_at(beside);
        if (listening) {
            socket_path = beside.path;
        } else if (auto place = runtime_place(folder, true); !place) {
            socket_note = listening.error() + "; no runtime folder of this user's holds it instead";
        } else if (auto elsewhere = listen_at(*place); !elsewhere) {
            socket_note = listening.error() + "; " + elsewhere.error();
        } else {
            socket_note = listening.error() + "; listening at " + place->path.string() + " instead";
            socket_path = place->path;
            listening = elsewhere;
        }
        if (!listening) return;
        listen_fd = *listening;
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            socket_note = os_error("cannot create a pipe", errno);
            socket_path.clear();
            return;
        }
        listener = std::thread([this] { listen_loop(); });
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

const std::filesystem::path& SingleInstance::socket_path() const { return impl_->socket_path; }
const std::string& SingleInstance::socket_note() const { return impl_->socket_note; }

namespace {

// The lock in the folder, looked at before it is opened and never reached through a link: made
// when missing; otherwise opened only when it is a regular file of this user's with no other
// name (a pipe in its place is never opened, which would release a writer waiting on it).
std::expected<fs::UniqueFd, InstanceError> open_lock(int folder_fd, const std::filesystem::path& lock) {
    auto refused = [&lock](InstanceFault fault, int error, std::string_view why) {
        return std::unexpected(InstanceError{lock, error, fault, fmt::format("cannot open the instance lock: {}", why)});
    };
    for (;;) {
        fs::UniqueFd made(::openat(folder_fd, kInstanceLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (made.get() >= 0) return made;
        if (errno != EEXIST) return refused(InstanceFault::system, errno, std::strerror(errno));
        // Names what is there without opening it.
        fs::UniqueFd seen_fd(::openat(folder_fd, kInstanceLockName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (seen_fd.get() < 0 && errno == ENOENT) continue;  // removed meanwhile
        struct stat seen{};
        if (seen_fd.get() < 0 || ::fstat(seen_fd.get(), &seen) != 0)
            return refused(InstanceFault::system, errno, std::strerror(errno));
        if (S_ISLNK(seen.st_mode)) return refused(InstanceFault::link, ELOOP, "a symbolic link, not a file");
        if (S_ISDIR(seen.st_mode)) return refused(InstanceFault::system, EISDIR, std::strerror(EISDIR));
        if (!S_ISREG(seen.st_mode)) return refused(InstanceFault::not_a_file, 0, "not a regular file");
        if (seen.st_uid != ::geteuid()) return refused(InstanceFault::not_owned, 0, "a file of another user's");
        if (seen.st_nlink != 1) return refused(InstanceFault::linked, 0, "a file with more than one name (a hard link)");
        // The very file looked at, whatever has taken its name since.
        fs::UniqueFd opened(::open(fmt::format("/proc/self/fd/{}", seen_fd.get()).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (opened.get() < 0) return refused(InstanceFault::system, errno, std::strerror(errno));
        return opened;
    }
}

}  // namespace

std::expected<InstanceClaim, InstanceError> claim_single_instance(const std::filesystem::path& folder,
                                                                  std::function<void()> on_second_launch) {
    // The folder as the caller resolved it: a link put in its place since is not followed.
    fs::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0)
        return std::unexpected(
            InstanceError{folder, errno, InstanceFault::folder, os_error("cannot open the instance folder", errno)});

    auto impl = std::make_unique<SingleInstance::Impl>();
    const std::filesystem::path lock = folder / kInstanceLockName;
    auto lock_fd = open_lock(opened.get(), lock);
    if (!lock_fd) return std::unexpected(lock_fd.error());
    impl->lock_fd = lock_fd->release();
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        struct stat seen{};
        if (errno != EWOULDBLOCK || ::fstat(impl->lock_fd, &seen) != 0)
            return std::unexpected(
                InstanceError{lock, errno, InstanceFault::system, os_error("cannot lock the instance lock", errno)});
        std::vector<SocketPlace> places;
        places.push_back({std::move(opened), kInstanceSocketName, folder / kInstanceSocketName});
        if (auto place = runtime_place(folder, false)) places.push_back(std::move(*place));
        return InstanceClaim(OtherInstance{tell_running_instance(places, seen)});
    }

    impl->on_second_launch = std::move(on_second_launch);
    impl->listen(folder, opened.get());
    return InstanceClaim(std::make_unique<SingleInstance>(std::move(impl)));
}

}  // namespace tellan::shell
