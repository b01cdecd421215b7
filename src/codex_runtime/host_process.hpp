// The agent host child (Node.js running codex-host.mjs): its start with a cleared
// environment in a session of its own, the locked writer of its standard input, the reader
// thread that hands its output lines to the turn listening, and its stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::codex_runtime {

// The longest host line either way, the line feed not counted.
inline constexpr std::size_t kHostLineLimit = 48'000'000;

// The host's standard input; every write is one whole line under the lock.
class HostWriter {
public:
    explicit HostWriter(int fd) : fd_(fd) {}
    ~HostWriter();
    HostWriter(const HostWriter&) = delete;
    HostWriter& operator=(const HostWriter&) = delete;
    Result<void> write_text(std::string_view text);
    void close();

private:
    std::mutex mutex_;
    int fd_;
};

// One JSON value as one line: CODEX_COMMAND_INVALID "Codex 响应过大" above the limit (nothing is
// written), CODEX_PROCESS_ERROR "Codex 进程不可用" when the host is gone.
Result<void> host_write_line(HostWriter& writer, const json::Value& value);

// One line of the host: its value, or for a Codex notification (an object of "type" "event",
// "method", "params" and "runId" alone, "type" first) its members as written less the run id,
// which is kept beside them with the method, unparsed.
struct HostLine {
    json::Value value;
    std::string members;
    std::string method;
    std::optional<std::string> run_id;

    bool notification() const { return !members.empty(); }
};

// The line's value, a notification's members parsed with its run id.
json::Value host_line_value(const HostLine& line);

// Where the reader hands the lines of each read, in order: the sending end of the listening
// turn's inbox.
struct MessageSlot {
    std::mutex mutex;
    std::function<void(std::vector<HostLine>)> send;
};

// Reads host lines from `fd` until its end, a read error, a line that is not UTF-8 or one
// longer than `limit` (reading stops one byte past it); the JSON lines of each read go to the
// slot together. At the end `alive` turns false and the slot's turn gets
// {"type":"failed","error":"Codex 进程已退出"} and is cleared.
void host_output_read(int fd, MessageSlot& slot, std::size_t limit = kHostLineLimit,
                      std::atomic<bool>* alive = nullptr);

struct HostProcess {
    std::string owner;
    std::string fingerprint;
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<MessageSlot> slot;
    std::shared_ptr<std::atomic<bool>> alive;
    std::optional<process::Child> child;
    // The child is the keeper of the host's descendants (tellan-codex-reaper), not Node.js.
    bool keeper = false;
    // Held by the pool's lock: whether a turn runs on the host, and since when it has not.
    bool in_use = false;
    std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

    HostProcess() = default;
    HostProcess(HostProcess&&) = default;
    HostProcess& operator=(HostProcess&&) = default;
    // Kills the host's group, reaps it, and with it every process it started.
    ~HostProcess();
};

struct HostStart {
    std::filesystem::path folder;
    std::filesystem::path script;
    std::string fingerprint;
    std::filesystem::path node;
    bool isolated = false;
    std::string owner;
    // The keeper of the host's descendants (tellan-codex-reaper); empty runs Node.js directly.
    std::filesystem::path reaper;
};

// The reaper beside the program (the resource folder), else beside this executable.
std::optional<std::filesystem::path> codex_reaper_locate(const std::filesystem::path& resource_dir);

// The child's PATH: the node program's folder, then our PATH (the system folders for an
// isolated state); none when a folder holds the separator.
std::optional<std::string> host_path_variable(const std::filesystem::path& node, bool isolated, const char* own_path);

// The window tests' deadline of the host's tool calls in place of its own 180 s, so that a
// step of the user's can be left open past it; set once at start-up under test automation.
void use_test_tool_deadline(std::chrono::milliseconds deadline);
// The run document's `toolDeadlineMs`: that deadline in milliseconds, or null for the host's own.
json::Value host_tool_deadline_option();

// CODEX_NODE_UNAVAILABLE "无法启动配套 Codex 运行环境：..." when Node.js cannot be started.
Result<std::unique_ptr<HostProcess>> host_process_start(const HostStart& start);

// Asks the host's keeper to end what a finished turn left behind: every process it adopted
// (a command's setsid daemon among them), the host's own tree left running. Call with the
// host still pooled, under the pool's lock, so the keeper is a live child of this process; it
// gives the keeper's pid to wait on, or 0 without a keeper.
pid_t host_turn_leftovers_end(HostProcess& host);

// Waits, at most `limit`, until the keeper of `pid` has only the host left as its child.
void host_turn_leftovers_wait(pid_t keeper, std::chrono::milliseconds limit);

}  // namespace tellan::codex_runtime
