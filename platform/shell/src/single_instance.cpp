// Single-instance guard: an flock'ed file decides who runs; a Unix socket beside it carries
// the second launch's message to the running instance.
#include "tellan/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tellan::shell {

namespace {

constexpr const char* kLockName = "desktop-instance.lock";
constexpr const char* kSocketName = "desktop-instance.sock";
constexpr char kShowMessage = 'S';
// A first instance that holds the lock but has not bound its socket yet is waited for.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

std::string os_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Socket paths are limited to 108 bytes; going through the folder's descriptor keeps the
// address short wherever the folder lies.
sockaddr_un socket_address(int folder_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = fmt::format("/proc/self/fd/{}/{}", folder_fd, kSocketName);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool tell_running_instance(int folder_fd) {
    sockaddr_un address = socket_address(folder_fd);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            bool sent = ::send(fd, &kShowMessage, 1, MSG_NOSIGNAL) == 1;
            ::close(fd);
            return sent;
        }
        ::close(fd);
        std::this_thread::sleep_for(kConnectPause);
    }
    return false;
}

}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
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
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

ShellResult<InstanceClaim> claim_single_instance(const std::filesystem::path& folder,
                                                 std::function<void()> on_second_launch) {
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return std::unexpected(os_error("cannot open the instance folder"));
    struct FolderGuard {
        int fd;
        ~FolderGuard() { ::close(fd); }
    } folder_guard{folder_fd};

    auto impl = std::make_unique<SingleInstance::Impl>();
    impl->lock_fd = ::openat(folder_fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (impl->lock_fd < 0) return std::unexpected(os_error("cannot open the instance lock"));
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(os_error("cannot lock the instance lock"));
        return InstanceClaim(OtherInstance{tell_running_instance(folder_fd)});
    }

    // The lock is ours, so a socket file left here belongs to an instance that has ended.
    ::unlinkat(folder_fd, kSocketName, 0);
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return std::unexpected(os_error("cannot create the instance socket"));
    sockaddr_un address = socket_address(folder_fd);
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(os_error("cannot bind the instance socket"));
    if (::fchmodat(folder_fd, kSocketName, 0600, 0) != 0 || ::listen(impl->listen_fd, 8) != 0)
        return std::unexpected(os_error("cannot listen on the instance socket"));
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected(os_error("cannot create a pipe"));

    impl->on_second_launch = std::move(on_second_launch);
    SingleInstance::Impl* raw = impl.get();
    impl->listener = std::thread([raw] { raw->listen_loop(); });
    return InstanceClaim(std::make_unique<SingleInstance>(std::move(impl)));
}

}  // namespace tellan::shell
