// A turn's hold on its host and its receipt: the host started early, the hold on the pooled
// host, the run's receipt once begun, the inbox the host's lines reach, and the turn's end on
// its host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex_runtime/codex_state.hpp"
#include "codex_runtime/host_process.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

// The turn's inbox: the host's output reader sends, the loop alone receives. The lines of one
// read arrive together, and the loop takes all that wait at once.
struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<HostLine> values;
    std::deque<HostLine> taken;
    bool closed = false;

    void push(std::vector<HostLine> lines) {
        {
            std::lock_guard lock(mutex);
            for (auto& line : lines) values.push_back(std::move(line));
        }
        ready.notify_one();
    }
    // Nothing within the wait: empty; the sender gone and nothing left: closed.
    std::optional<HostLine> pop(std::chrono::milliseconds wait, bool& is_closed) {
        is_closed = false;
        if (taken.empty()) {
            std::unique_lock lock(mutex);
            ready.wait_for(lock, wait, [this] { return !values.empty() || closed; });
            is_closed = values.empty() && closed;
            std::swap(taken, values);
        }
        if (taken.empty()) return std::nullopt;
        HostLine line = std::move(taken.front());
        taken.pop_front();
        return line;
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_one();
    }
};

// The turn's end status is "interrupted".
bool interrupted_outcome(const Result<json::Value>& result);

// The end of a turn on its host. What the turn started goes with it: a turn that failed or
// was interrupted takes its host with it (the keeper then ends all the host's tree); after a
// normal end the host stays pooled and its keeper ends what the host no longer holds, such as
// a daemon a command left behind.
void end_host_turn(CodexState& codex, const std::string& key, const std::shared_ptr<HostWriter>& writer, bool drop);

// A host started before the run is prepared. Left unused (the preparation failed) it is
// stopped, and a home made for it goes too: a run that fails before its runtime files are due
// leaves none.
struct EarlyHost {
    std::unique_ptr<HostProcess> host;
    std::filesystem::path made_home;

    EarlyHost() = default;
    EarlyHost(const EarlyHost&) = delete;
    EarlyHost& operator=(const EarlyHost&) = delete;
    ~EarlyHost();
};

// A run's receipt once begun: whatever way the turn leaves, it is ended. The turn's own
// ending writes the final status (tried again after each wait); any other way out ends it as
// "failed".
class ReceiptRun {
public:
    ReceiptRun(std::filesystem::path store, std::string owner, std::string run)
        : store_(std::move(store)), owner_(std::move(owner)), run_(std::move(run)) {}
    ReceiptRun(const ReceiptRun&) = delete;
    ReceiptRun& operator=(const ReceiptRun&) = delete;
    ~ReceiptRun();
    // Another live run owns the id: its receipt is not this turn's to end.
    void leave() { armed_ = false; }
    Result<void> finish(const std::string& status, const std::vector<std::chrono::milliseconds>& waits);

private:
    std::filesystem::path store_;
    std::string owner_, run_;
    bool armed_ = true;
};

// The turn's hold on its pooled host: while it runs the pool does not end the host, and once
// the turn is over the host counts as used now.
class HostUse {
public:
    HostUse(CodexState& codex, std::string key, std::shared_ptr<HostWriter> writer)
        : codex_(codex), key_(std::move(key)), writer_(std::move(writer)) {}
    HostUse(const HostUse&) = delete;
    HostUse& operator=(const HostUse&) = delete;
    ~HostUse();

private:
    CodexState& codex_;
    std::string key_;
    std::shared_ptr<HostWriter> writer_;
};

}  // namespace tellan::codex_runtime
