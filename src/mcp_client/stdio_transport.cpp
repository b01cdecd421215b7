// Messages as lines on a child's standard streams. One reader thread waits on the child's
// output and on a wake-up descriptor, so closing never depends on the child ending its output;
// writes wait on the child's input and on a second one, so a child that stops reading blocks no
// writer past the close.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "mcp_client/client.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp {
namespace {

void signal_fd(int fd) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// A line meant as a message: a server's stray log line does not begin with a brace.
bool looks_like_message(std::string_view line) {
    auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '{';
}

class StdioTransport final : public Transport {
public:
    StdioTransport(process::Child child, std::chrono::milliseconds grace)
        : child_(std::move(child)),
          grace_(grace),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          stop_writes_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (child_.in() >= 0) ::fcntl(child_.in(), F_SETFL, ::fcntl(child_.in(), F_GETFL) | O_NONBLOCK);
    }

    ~StdioTransport() override {
        close();
        if (wake_ >= 0) ::close(wake_);
        if (stop_writes_ >= 0) ::close(stop_writes_);
    }

    void start(Sink& sink) override {
        sink_ = &sink;
        reader_ = std::thread([this] { read_loop(); });
    }

    Outcome<void> send(const json::Value& message) override {
        std::string line = json::to_text(message);
        line.push_back('\n');
        std::lock_guard lock(write_mutex_);
        if (child_.in() < 0 || !write_line(line))
            return std::unexpected(Failure{Failure::Kind::transport, "server input closed", {}});
        return {};
    }

    void close() override {
        std::call_once(closed_, [this] {
            signal_fd(stop_writes_);
            {
                std::lock_guard lock(write_mutex_);
                child_.close_in();
            }
            // A process that ends by itself within the grace time is still a zombie when its
            // descriptor turns readable, so its group id is not yet free for reuse: the group
            // is killed in both cases, which takes whatever it started along.
            if (child_.pidfd() >= 0) {
                pollfd pfd{child_.pidfd(), POLLIN, 0};
                int ms = static_cast<int>(grace_.count());
                while (::poll(&pfd, 1, ms) < 0 && errno == EINTR) {
                }
            }
            if (child_.pid() > 0) ::kill(-child_.pid(), SIGKILL);
            child_.kill();
            signal_fd(wake_);
            if (reader_.joinable()) reader_.join();
        });
    }

private:
    // Pieces of at most PIPE_BUF bytes, each written whole or not at all, as the pipe takes them.
    bool write_line(std::string_view bytes) {
        while (!bytes.empty()) {
            pollfd fds[2] = {{child_.in(), POLLOUT, 0}, {stop_writes_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents & POLLIN) return false;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            if (!(fds[0].revents & POLLOUT)) continue;
            std::string_view piece = bytes.substr(0, PIPE_BUF);
            if (!process::write_all(child_.in(), piece)) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(piece.size());
        }
        return true;
    }

    void line(std::string_view text) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.empty()) return;
        if (text.size() > kMaxMessageBytes) {
            sink_->broken(too_large());
        } else if (auto value = json::parse(text)) {
            sink_->message(std::move(*value));
        } else if (looks_like_message(text)) {
            sink_->broken(Failure{Failure::Kind::protocol, "the server sent a message that is not JSON", {}});
        }
        // Any other line that is not JSON (a server's stray log line) is skipped.
    }

    static Failure too_large() {
        return Failure{Failure::Kind::too_large,
                       "the server sent a message of more than " + std::to_string(kMaxMessageBytes) + " bytes", {}};
    }

    void read_loop() {
        std::string buffer;
        std::size_t scanned = 0;   // bytes of `buffer` already searched for a line end
        bool skipping = false;     // the rest of a line that was too long is dropped
        char chunk[65536];
        std::string reason = "server output ended";
        for (;;) {
            pollfd fds[2] = {{child_.out(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                reason = "poll failed";
                break;
            }
            if (fds[1].revents & POLLIN) {
                reason = "connection closed";
                break;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(child_.out(), chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::string_view got(chunk, static_cast<std::size_t>(n));
            if (skipping) {
                auto nl = got.find('\n');
                if (nl == std::string_view::npos) continue;
                skipping = false;
                got.remove_prefix(nl + 1);
            }
            buffer.append(got);
            std::size_t start = 0;
            for (;;) {
                auto nl = buffer.find('\n', scanned);
                if (nl == std::string::npos) break;
                line(std::string_view(buffer).substr(start, nl - start));
                start = nl + 1;
                scanned = start;
            }
            buffer.erase(0, start);
            scanned = buffer.size();
            if (buffer.size() > kMaxMessageBytes) {
                sink_->broken(too_large());
                buffer.clear();
                buffer.shrink_to_fit();
                scanned = 0;
                skipping = true;
            }
        }
        sink_->ended(reason);
    }

    process::Child child_;
    std::chrono::milliseconds grace_;
    int wake_;
    int stop_writes_;
    Sink* sink_ = nullptr;
    std::thread reader_;
    std::mutex write_mutex_;
    std::once_flag closed_;
};

}  // namespace

std::unique_ptr<Transport> stdio_transport(process::Child child, std::chrono::milliseconds grace) {
    return std::make_unique<StdioTransport>(std::move(child), grace);
}

}  // namespace tellan::mcp
