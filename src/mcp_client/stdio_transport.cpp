// Messages as lines on a child's standard streams. One reader thread waits on the child's
// output and on a wake-up descriptor, so closing never depends on the child ending its output.
#include <fcntl.h>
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

class StdioTransport final : public Transport {
public:
    StdioTransport(process::Child child, std::chrono::milliseconds grace)
        : child_(std::move(child)), grace_(grace), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~StdioTransport() override {
        close();
        if (wake_ >= 0) ::close(wake_);
    }

    void start(Sink& sink) override {
        sink_ = &sink;
        reader_ = std::thread([this] { read_loop(); });
    }

    Outcome<void> send(const json::Value& message) override {
        std::string line = json::to_text(message);
        line.push_back('\n');
        std::lock_guard lock(write_mutex_);
        if (child_.in() < 0 || !process::write_all(child_.in(), line))
            return std::unexpected(Failure{Failure::Kind::transport, "server input closed", {}});
        return {};
    }

    void close() override {
        std::call_once(closed_, [this] {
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
            std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            if (reader_.joinable()) reader_.join();
        });
    }

private:
    void read_loop() {
        std::string buffer;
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
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (;;) {
                auto nl = buffer.find('\n', start);
                if (nl == std::string::npos) break;
                std::string_view line(buffer.data() + start, nl - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                start = nl + 1;
                if (line.empty()) continue;
                // A line that is not JSON (a server's stray log line) is skipped.
                if (auto value = json::parse(line)) sink_->message(std::move(*value));
            }
            buffer.erase(0, start);
        }
        sink_->ended(reason);
    }

    process::Child child_;
    std::chrono::milliseconds grace_;
    int wake_;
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
