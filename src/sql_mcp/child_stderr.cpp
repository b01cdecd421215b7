#include "sql_mcp/child_stderr.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "tellan/base/text.hpp"

namespace tellan::sql_mcp {

ChildStderr::ChildStderr(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), text_(done_.get_future()) {
    reader_ = std::thread([this] {
        std::string kept;
        char piece[4096];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) break;
            ssize_t n = ::read(fd_, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::size_t room = kStderrKeptBytes - kept.size();
            kept.append(piece, std::min(static_cast<std::size_t>(n), room));
        }
        done_.set_value(text::replace_invalid_utf8(kept));
    });
}

ChildStderr::~ChildStderr() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(wake_);
}

std::string ChildStderr::text_within(std::chrono::milliseconds limit) {
    if (!text_.valid() || text_.wait_for(limit) != std::future_status::ready) return {};
    return text_.get();
}

}  // namespace tellan::sql_mcp
