#include "codex_runtime/codex_state.hpp"

namespace tellan::codex_runtime {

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
    if (!busy->keys.insert(key).second) return fail("CODEX_BUSY", busy_message);
    return std::make_unique<BusyConversationGuard>(busy, key);
}

Result<std::unique_ptr<QuitGuard>> codex_state_quit_guard(CodexState& state) {
    std::lock_guard lock(state.busy->mutex);
    if (!state.busy->keys.empty() || state.busy->closing.exchange(true))
        return fail("CODEX_BUSY", "还有会话正在执行，暂不能更新。");
    return std::make_unique<QuitGuard>(state.busy);
}

bool agent_runtime_busy(CodexState& state) {
    std::lock_guard lock(state.busy->mutex);
    return !state.busy->keys.empty() || state.busy->closing.load();
}

Result<void> CodexQuitHold::take() {
    auto guard = codex_state_quit_guard(*state);
    if (!guard) return std::unexpected(guard.error());
    std::lock_guard hold(lock);
    held = std::move(*guard);
    return {};
}

void CodexQuitHold::release() {
    std::lock_guard hold(lock);
    held.reset();
}

void CodexQuitHold::stop() { codex_state_reset(*state); }

void codex_state_reset(CodexState& state) {
    std::map<std::string, std::unique_ptr<HostProcess>> stopped;
    std::lock_guard lock(state.hosts->mutex);
    stopped.swap(state.hosts->hosts);
    stopped.clear();
}

json::Value conversation_run_status(CodexState& state, const std::string& owner, const std::string& conversation_id) {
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
    return json::object({{"busy", state.busy->keys.contains(key)}, {"runId", run_id}, {"stopping", stopping}});
}

}  // namespace tellan::codex_runtime
