// CodexState: the agent runtime's folder, its run-stream store and the registries that tie
// commands, turns and host processes together (live runs, the host pool, the busy
// conversations and the closing flag).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex_runtime/execution_review.hpp"
#include "codex_runtime/host_process.hpp"
#include "codex_stream/run_stream.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

// A run's host requests that wait on the user: the steps, questions and approvals the page was
// handed and that are not answered yet; the desktop steps among them, the only requests whose
// deadline a page may pause; and those whose card a page shows (the page paused their deadline
// with "userInputState"). `calls`: the request of each step's tool call by the call's id, so
// that the call's end ends the wait also when no page answered it (its deadline passed).
struct UserWaits {
    std::mutex mutex;
    std::set<std::string> open;
    std::set<std::string> steps;
    std::set<std::string> shown;
    std::map<std::string, std::string> calls;
};

struct LiveRun {
    std::string owner;
    std::string conversation_id;
    std::string conversation_key;
    std::shared_ptr<HostWriter> writer;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    // The run's execution review; none for runs that keep no such state.
    std::shared_ptr<ExecutionReview> review;
    // What the run waits on the user for; none for runs that keep no such state.
    std::shared_ptr<UserWaits> waits;
};

struct LiveRuns {
    std::mutex mutex;
    std::map<std::string, LiveRun> runs;
};

struct HostPool {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<HostProcess>> hosts;
};

struct BusyConversations {
    std::mutex mutex;
    std::set<std::string> keys;
    std::atomic<bool> closing{false};
    // The turns running, each with its host.
    std::size_t turns = 0;
};

struct CodexState {
    explicit CodexState(std::filesystem::path folder);

    std::filesystem::path folder;
    std::filesystem::path receipts_path;
    std::shared_ptr<codex_stream::RunStreamStore> run_streams;
    std::optional<std::string> bound_owner;
    bool isolated = false;
    // Codex asks for the next generation as soon as one is answered, with no bound of its
    // own: a turn ends with EXECUTION_SAFETY past this many model requests.
    std::uint32_t model_request_limit = 200;
    // The waits before a failed final receipt write of a turn is tried again.
    std::vector<std::chrono::milliseconds> receipt_retry_waits{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                               std::chrono::seconds(2), std::chrono::seconds(4)};
    // Hosts kept for the next turn of their conversation: at most this many stay pooled (the
    // least recently used goes first), and one unused this long ends. A turn holds its host,
    // and Codex's processes under it, also while it waits on the user's card, so at most this
    // many turns run at once.
    std::size_t host_pool_size = 8;
    // The deadline of the agent's tool calls in place of the host's own; none: the host's.
    std::optional<std::chrono::milliseconds> tool_deadline;
    std::chrono::milliseconds host_idle_limit = std::chrono::minutes(10);
    std::shared_ptr<LiveRuns> live_runs = std::make_shared<LiveRuns>();
    std::shared_ptr<HostPool> hosts = std::make_shared<HostPool>();
    std::shared_ptr<BusyConversations> busy = std::make_shared<BusyConversations>();
};

// Removes its conversation key from the busy set when dropped.
class BusyConversationGuard {
public:
    BusyConversationGuard(std::shared_ptr<BusyConversations> busy, std::string key)
        : busy_(std::move(busy)), key_(std::move(key)) {}
    BusyConversationGuard(const BusyConversationGuard&) = delete;
    BusyConversationGuard& operator=(const BusyConversationGuard&) = delete;
    ~BusyConversationGuard();

private:
    std::shared_ptr<BusyConversations> busy_;
    std::string key_;
};

// A running turn's place among the turns the pool's size allows; leaving frees it.
class TurnSlot {
public:
    explicit TurnSlot(std::shared_ptr<BusyConversations> busy) : busy_(std::move(busy)) {}
    TurnSlot(const TurnSlot&) = delete;
    TurnSlot& operator=(const TurnSlot&) = delete;
    ~TurnSlot();

private:
    std::shared_ptr<BusyConversations> busy_;
};

// A place for one more turn, or CODEX_TURN_LIMIT once `host_pool_size` turns run, whose
// message names the conversations of the owner's runs that wait on the user's card.
Result<std::unique_ptr<TurnSlot>> admit_turn(CodexState& state, const std::string& owner);

// CODEX_BUSY while closing ("应用正在准备更新，请稍后发送。") or while the key is busy (`busy_message`).
Result<std::unique_ptr<BusyConversationGuard>> admit_conversation(const std::shared_ptr<BusyConversations>& busy,
                                                                  const std::string& key, bool check_closing,
                                                                  const std::string& busy_message);

// Holds the closing flag; releasing it lets turns start again.
class QuitGuard {
public:
    explicit QuitGuard(std::shared_ptr<BusyConversations> busy) : busy_(std::move(busy)) {}
    QuitGuard(const QuitGuard&) = delete;
    QuitGuard& operator=(const QuitGuard&) = delete;
    ~QuitGuard() { busy_->closing.store(false); }

private:
    std::shared_ptr<BusyConversations> busy_;
};

// CODEX_BUSY "还有会话正在执行，暂不能更新。" while a conversation is busy or another guard is held.
Result<std::unique_ptr<QuitGuard>> codex_state_quit_guard(CodexState& state);

// Whether an agent turn runs or a quit, backup or update holds the guard: what a backup or
// an update asks before it starts.
bool agent_runtime_busy(CodexState& state);

// The quit's hold on the agent runtime: `take` refuses while a turn runs (CODEX_BUSY) and
// keeps new turns out; `release` lets them in again (a later part of the quit refused, or
// the exit has been asked for); `stop` ends every host.
struct CodexQuitHold {
    explicit CodexQuitHold(std::shared_ptr<CodexState> state) : state(std::move(state)) {}
    Result<void> take();
    void release();
    void stop();

    std::shared_ptr<CodexState> state;
    std::mutex lock;
    std::unique_ptr<QuitGuard> held;
};

// The window tests' bound of the turns running at once in place of the pool's size, so that
// a few conversations waiting on cards reach it; set once at start-up under test automation.
void use_test_turn_limit(std::size_t limit);
// The pool's size the program's agent state takes: that bound, else the usual one.
std::size_t host_pool_size_for_program(std::size_t usual);

// Stops every pooled host.
void codex_state_reset(CodexState& state);

// Ends the pooled hosts no turn runs on that were unused for the idle limit, then the least
// recently used of them while more than `room` fewer than the pool's size would stay pooled
// (room 1: a host is about to join). Call without the pool's lock.
void host_pool_trim(CodexState& state, std::size_t room = 0);

// Trims the pool of `state` every little while, on a thread of its own, until the state is
// gone; false when the system refuses the thread.
bool host_pool_keeper_start(const std::shared_ptr<CodexState>& state);

// {busy, runId, stopping}
json::Value conversation_run_status(CodexState& state, const std::string& owner, const std::string& conversation_id);

}  // namespace tellan::codex_runtime
