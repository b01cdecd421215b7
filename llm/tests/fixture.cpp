/*
 * Runs a loopback listener on a background thread that discards what clients send, never replies,
 * and logs how connections end. The constructor binds and listens before starting the thread, so
 * clients can connect once it returns. The thread appends to ends_ under mu_, and wait_end polls
 * there for the oldest entry without removing it.
 */
#include "fixture.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace llm::testing {

SilentServer::SilentServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays zero, so the kernel picks a free port, which getsockname then reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        std::vector<int> conns;
        while (!stop_) {
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (int c : conns) fds.push_back({c, POLLIN, 0});
            // The 50 ms limit bounds how long the destructor's join waits for stop_ to be noticed.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) conns.push_back(::accept(listen_fd_, nullptr, nullptr));
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) continue;
                // Saved before close, which may overwrite errno.
                int why = n == 0 ? 0 : errno;
                ::close(fds[i].fd);
                std::erase(conns, fds[i].fd);
                std::lock_guard g(mu_);
                ends_.push_back(why);
            }
        }
        for (int c : conns) ::close(c);
    });
}

SilentServer::~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

int SilentServer::wait_end(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard g(mu_);
            if (!ends_.empty()) return ends_.front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

}  // namespace llm::testing
