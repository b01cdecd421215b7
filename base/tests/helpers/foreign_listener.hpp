// A loopback listener of another user of the machine: a child process that has given up
// root for that user's id, as a stranger's program that took a port would. It keeps what its
// connections send and answers each request 401. Needs root to start (`started` false else).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tellan::testing {

class ForeignListener {
public:
    explicit ForeignListener(uid_t uid) {
        int ready[2], stop[2], out[2];
        if (::geteuid() != 0 || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(out[0]);
            serve(uid, ready[1], stop[0], out[1]);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(out[1]);
        stop_ = stop[1];
        out_ = out[0];
        std::uint16_t port = 0;
        if (pid_ > 0 && ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) port_ = port;
        ::close(ready[0]);
    }
    ~ForeignListener() { (void)received(); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Ends the listener; gives all that its connections sent, in order.
    std::string received() {
        if (pid_ <= 0) return {};
        ::close(stop_);
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return all;
    }

private:
    // The child: system calls only, as a fork of a process with threads must.
    [[noreturn]] static void serve(uid_t uid, int ready, int stop, int out) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ::_exit(3);
        const std::uint16_t port = ntohs(addr.sin_port);
        if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(4);
        int connection = -1;
        char tail[4] = {};
        for (;;) {
            pollfd fds[2] = {{stop, POLLIN, 0}, {connection >= 0 ? connection : listener, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) ::_exit(0);
            if (connection < 0) {
                connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
            // The end of a request head: it is refused, and the connection ends.
            bool head_ended = false;
            for (ssize_t i = 0; i < n; ++i) {
                std::memmove(tail, tail + 1, 3);
                tail[3] = buffer[i];
                head_ended = head_ended || std::memcmp(tail, "\r\n\r\n", 4) == 0;
            }
            if (n <= 0 || head_ended) {
                if (head_ended) {
                    static constexpr char kRefused[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    (void)!::write(connection, kRefused, sizeof kRefused - 1);
                }
                ::close(connection);
                connection = -1;
                std::memset(tail, 0, sizeof tail);
            }
        }
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tellan::testing
