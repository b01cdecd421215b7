// The standard error of a database MCP child, drained for the child's whole life: the first
// 64 KiB are kept (invalid UTF-8 replaced), the rest is read and dropped, so the child never
// blocks on a full pipe. The text is read only after a failed handshake.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tellan::sql_mcp {

inline constexpr std::size_t kStderrKeptBytes = 65'536;

class ChildStderr {
public:
    // Takes over the reading end of the pipe.
    explicit ChildStderr(int fd);
    ~ChildStderr();
    ChildStderr(const ChildStderr&) = delete;
    ChildStderr& operator=(const ChildStderr&) = delete;

    // The kept text once the stream has ended, waiting at most `limit`; empty when it has not.
    std::string text_within(std::chrono::milliseconds limit);

private:
    int fd_;
    int wake_;
    std::promise<std::string> done_;
    std::future<std::string> text_;
    std::thread reader_;
};

}  // namespace tellan::sql_mcp
