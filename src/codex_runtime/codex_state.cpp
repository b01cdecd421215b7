/*
 * Decides which conversations and turns may start, reports on running ones, and keeps the pool of
 * host processes within its size and idle limit. Busy keys, the turn count and the closing flag
 * share one mutex, so starting a conversation and taking the quit guard cannot both slip past each
 * other. What is admitted is held by a guard object whose destructor gives it back. Where locks
 * nest, the busy mutex comes first, then the live runs' mutex, then a single run's own locks; new
 * code must keep that order to avoid a deadlock.
 */
#include "codex_runtime/codex_state.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tellan::codex_runtime {
namespace {

// 0 stands for "not set", which host_pool_size_for_program relies on.
std::atomic<std::size_t> test_turn_limit{0};

// The message of CODEX_TURN_LIMIT: the limit, and the conversations waiting on a card if any.
std::string turn_limit_message(std::size_t limit, const std::vector<std::string>& waiting) {
    std::string message = "同时运行的会话已达上限（" + std::to_string(limit) + " 个）。";
    if (waiting.empty()) return message + "请等其中一个会话结束或停止它，再发送。";
    message += "等待卡片回答的会话：";
    for (std::size_t i = 0; i < waiting.size(); ++i) message += (i ? "、" : "") + waiting[i];
    return message + "。请先回答或停止其中一个会话，再发送。";
}

}  // namespace

void use_test_turn_limit(std::size_t limit) {
    std::size_t unset = 0;
    // The exchange succeeds only while the value is still 0, so the first call wins and later ones
    // change nothing. A limit of 0 is raised to 1, since 0 would read as not set.
    test_turn_limit.compare_exchange_strong(unset, std::max<std::size_t>(1, limit));
}

std::size_t host_pool_size_for_program(std::size_t usual) {
    const std::size_t limit = test_turn_limit.load();
    return limit > 0 ? limit : usual;
}

// The paths are built from the member `folder`, not from `root`, which has been moved from by
// then; this needs `folder` to stay declared before the other two.
CodexState::CodexState(std::filesystem::path root)
    : folder(std::move(root)),
      receipts_path(folder / "execution-receipts.sqlite"),
      run_streams(std::make_shared<codex_stream::RunStreamStore>(folder / "run-streams.sqlite")) {}

BusyConversationGuard::~BusyConversationGuard() {
    std::lock_guard lock(busy_->mutex);
    busy_->keys.erase(key_);
}

Result<std::unique_ptr<BusyConversationGuard>> admit_conversation(const std::shared_ptr<BusyConversations>& busy,
                                                                  const std::string& key, bool check_closing,
                                                                  const std::string& busy_message) {
    std::lock_guard lock(busy->mutex);
    if (check_closing && busy->closing.load()) return fail("CODEX_BUSY", "应用正在准备更新，请稍后发送。");
    // insert reports false for a key already there, so the test and the claim are one step under
    // the lock. With check_closing false a conversation is let in even while the flag is set.
    if (!busy->keys.insert(key).second) return fail("CODEX_BUSY", busy_message);
    return std::make_unique<BusyConversationGuard>(busy, key);
}

TurnSlot::~TurnSlot() {
    std::lock_guard lock(busy_->mutex);
    --busy_->turns;
}

Result<std::unique_ptr<TurnSlot>> admit_turn(CodexState& state, const std::string& owner) {
    std::lock_guard lock(state.busy->mutex);
    // With a pool size of 8, the eighth turn raises the count from 7 to 8 and the ninth is refused
    // until a TurnSlot is destroyed.
    if (state.busy->turns < state.host_pool_size) {
        ++state.busy->turns;
        return std::make_unique<TurnSlot>(state.busy);
    }
    std::vector<std::string> waiting;
    {
        std::lock_guard runs(state.live_runs->mutex);
        for (const auto& [id, run] : state.live_runs->runs) {
            if (run.owner != owner) continue;
            bool asks = false;
            // An open step, question or approval is enough; the review is looked at only when
            // there is none. Either pointer may be null for a run that keeps no such state.
            if (run.waits) {
                std::lock_guard held(run.waits->mutex);
                asks = !run.waits->open.empty();
            }
            if (!asks && run.review) {
                std::lock_guard held(run.review->monitor.lock);
                asks = run.review->held.has_value();
            }
            // Two waiting runs of one conversation name it once in the message.
            if (asks && std::ranges::find(waiting, run.conversation_id) == waiting.end())
                waiting.push_back(run.conversation_id);
        }
    }
    return fail("CODEX_TURN_LIMIT", turn_limit_message(state.host_pool_size, waiting));
}

Result<std::unique_ptr<QuitGuard>> codex_state_quit_guard(CodexState& state) {
    std::lock_guard lock(state.busy->mutex);
    // The order matters: with a busy key the exchange is not reached, so a refused call leaves the
    // flag alone. If the exchange returns true, another guard already holds the flag.
    if (!state.busy->keys.empty() || state.busy->closing.exchange(true))
        return fail("CODEX_BUSY", "还有会话正在执行，暂不能更新。");
    return std::make_unique<QuitGuard>(state.busy);
}

bool agent_runtime_busy(CodexState& state) {
    std::lock_guard lock(state.busy->mutex);
    return !state.busy->keys.empty() || state.busy->closing.load();
}

Result<void> CodexQuitHold::take() {
    // A second take while the guard is held fails here, because the flag is already set, and
    // leaves `held` as it was.
    TELLAN_TRY(auto guard, codex_state_quit_guard(*state));
    std::lock_guard hold(lock);
    held = std::move(guard);
    return {};
}

void CodexQuitHold::release() {
    std::lock_guard hold(lock);
    held.reset();
}

void CodexQuitHold::stop() { codex_state_reset(*state); }

void host_pool_trim(CodexState& state, std::size_t room) {
    // Collects the hosts taken out of the pool, so that their destructors run after the lock's
    // scope has ended.
    std::vector<std::unique_ptr<HostProcess>> ended;
    {
        std::lock_guard lock(state.hosts->mutex);
        auto& hosts = state.hosts->hosts;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = hosts.begin(); it != hosts.end();) {
            if (!it->second->in_use && now - it->second->last_used >= state.host_idle_limit) {
                ended.push_back(std::move(it->second));
                it = hosts.erase(it);
            } else {
                ++it;
            }
        }
        // A pool size of 8 with room 1 keeps 7. A room as large as the size or larger gives 0
        // instead of wrapping around below zero.
        const std::size_t keep = state.host_pool_size > room ? state.host_pool_size - room : 0;
        while (hosts.size() > keep) {
            auto oldest = hosts.end();
            // Each pass finds the one idle host with the earliest last use; hosts in use are
            // skipped, so the pool can stay above `keep`.
            for (auto it = hosts.begin(); it != hosts.end(); ++it)
                if (!it->second->in_use && (oldest == hosts.end() || it->second->last_used < oldest->second->last_used))
                    oldest = it;
            if (oldest == hosts.end()) break;  // every host has its turn
            ended.push_back(std::move(oldest->second));
            hosts.erase(oldest);
        }
    }
    // Each host ends (up to its stop grace) outside the lock.
    ended.clear();
}

bool host_pool_keeper_start(const std::shared_ptr<CodexState>& state) {
    try {
        std::thread([weak = std::weak_ptr<CodexState>(state)] {
            for (;;) {
                std::chrono::milliseconds pause{0};
                {
                    // The strong reference lives only in this block. Held through the sleep, it
                    // would keep the state alive and the thread would not see it go.
                    auto held = weak.lock();
                    if (!held) return;
                    // The default limit of 10 minutes gives 150 s, cut to 1 s; a limit of 60 ms
                    // gives 15 ms, raised to 25 ms.
                    pause = std::clamp(held->host_idle_limit / 4, std::chrono::milliseconds(25),
                                       std::chrono::milliseconds(1'000));
                }
                std::this_thread::sleep_for(pause);
                auto held = weak.lock();
                if (!held) return;
                host_pool_trim(*held);
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void codex_state_reset(CodexState& state) {
    std::map<std::string, std::unique_ptr<HostProcess>> stopped;
    std::lock_guard lock(state.hosts->mutex);
    // Takes hosts in use as well as idle ones, unlike host_pool_trim.
    stopped.swap(state.hosts->hosts);
    stopped.clear();
}

json::Value conversation_run_status(CodexState& state, const std::string& owner, const std::string& conversation_id) {
    // The same "owner:conversation" form must be used for the busy keys, or `busy` below would not
    // find them.
    const std::string key = owner + ":" + conversation_id;
    std::lock_guard busy_lock(state.busy->mutex);
    std::lock_guard runs_lock(state.live_runs->mutex);
    json::Value run_id;
    bool stopping = false;
    for (const auto& [id, run] : state.live_runs->runs) {
        if (run.owner == owner && run.conversation_key == key) {
            run_id = id;
            stopping = run.stop_requested->load();
            break;
        }
    }
    // `busy` and `runId` come from different registries, so a conversation can be busy while no
    // run is listed for it yet.
    return json::object({{"busy", state.busy->keys.contains(key)}, {"runId", run_id}, {"stopping", stopping}});
}

}  // namespace tellan::codex_runtime
