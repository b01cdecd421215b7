// Raw TCP to a loopback port, for requests no client library would write and for
// connections that dribble, stall or stop reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tellan::testing {

// A loopback port held bound, and never listening, while this lives: connections to it are
// refused at once, and no other socket can take the port meanwhile (a port merely closed can
// be given to another test's listener before it is dialled).
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    // 0 when no port could be bound.
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A loopback port nothing listened on a moment ago.
inline int free_loopback_port() { return RefusingPort().port(); }

// A connected socket with a 30 s receive limit, or -1.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

inline bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes (or the receive limit passes).
inline std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Connections that send `start` and then one more byte each, every `pace`, until they are
// dropped: the slow clients of a slow-loris attack.
class Dribblers {
public:
    Dribblers(std::uint16_t port, int count, const std::string& start, std::chrono::milliseconds pace) {
        for (int i = 0; i < count; ++i) {
            int fd = connect_loopback(port);
            if (fd < 0 || !send_all(fd, start)) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        thread_ = std::thread([this, pace] {
            while (going_) {
                for (int fd : fds_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(pace);
            }
        });
    }
    ~Dribblers() {
        going_ = false;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    Dribblers(const Dribblers&) = delete;
    Dribblers& operator=(const Dribblers&) = delete;

    std::size_t opened() const { return fds_.size(); }
    // How many the peer closed, waiting up to `within` for each in turn.
    std::size_t closed_within(std::chrono::milliseconds within) const {
        std::size_t closed = 0;
        auto deadline = std::chrono::steady_clock::now() + within;
        for (int fd : fds_) {
            // A server may answer before it closes: read on until the end or the deadline.
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                char buf[512];
                const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
                if (ready < 0 && errno == EINTR) continue;
                if (ready != 1) break;
                ssize_t n;
                while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ++closed;
                    break;
                }
            }
        }
        return closed;
    }

private:
    std::vector<int> fds_;
    std::atomic<bool> going_{true};
    std::thread thread_;
};

}  // namespace tellan::testing
