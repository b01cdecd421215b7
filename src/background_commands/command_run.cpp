// Starting, stopping and feeding confirmed commands, and the thread that runs one.
#include <chrono>
#include <system_error>
#include <thread>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "background_commands/command_host.hpp"
#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "background_commands/workspace_paths.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::background_commands {
namespace {

constexpr std::size_t kMaxInput = 65536;
constexpr std::chrono::seconds kWriteWait{8};

struct Caller {
    std::string user;
    std::shared_ptr<BackgroundCommandStore> store;
};

Result<Caller> caller(app::ManagedState& state) {
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    auto store = background_commands_store_open(state);
    if (!store) return std::unexpected(store.error());
    return Caller{*user, *store};
}

std::shared_ptr<CommandControl> registered(BackgroundCommandStore& store, const std::string& id) {
    std::lock_guard hold(store.running_lock);
    auto it = store.running.find(id);
    return it == store.running.end() ? nullptr : it->second;
}

void unregister(BackgroundCommandStore& store, const std::string& id) {
    std::lock_guard hold(store.running_lock);
    store.running.erase(id);
}

void command_worker(std::shared_ptr<BackgroundCommandStore> store, CommandKey key, BackgroundCommandRecord record,
                    std::shared_ptr<CommandControl> control, HostSetup setup) {
    Result<json::Value> outcome = std::unexpected(command_storage_error());
    try {
        outcome = run_managed_command(*store, key, record, *control, setup);
    } catch (...) {
    }
    const bool stopped = control->stop_requested.load();
    (void)finish_command(store->db_path, key, outcome, stopped);
    control->drain_pending();
    unregister(*store, key.command_id);
}

}  // namespace

Result<json::Value> start(app::ManagedState& state, const std::string& conversationId, const std::string& commandId,
                          const std::string& planHash, bool confirmed) {
    auto who = caller(state);
    if (!who) return std::unexpected(who.error());
    auto& store = *who->store;
    std::lock_guard gate(store.gate);
    auto record = load_command(store.db_path, who->user, conversationId, commandId, false);
    if (!record) return std::unexpected(record.error());
    if (planHash != record->planHash) return fail("COMMAND_PLAN_CHANGED", "命令参数与确认记录不一致，请重新准备");
    if (record->status != "planned") return command_to_json(*record);
    if (record->executionMode != kExecutionMode)
        return fail("COMMAND_PLAN_CHANGED", "命令执行方式发生变化，请重新准备命令");
    const auto* runtime = state.try_get<CommandRuntime>();
    if (runtime && runtime->stopping && runtime->stopping()) return fail("BACKGROUND_STOPPING", "后台正在退出");
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    if (!confirmed && settings->permission != WorkspacePermission::fullAccess)
        return fail("USER_CONFIRMATION_REQUIRED", "请在右侧后台命令中确认这条命令");
    std::error_code ec;
    const auto workspace = std::filesystem::canonical(settings->directory, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "工作区不存在");
    const auto cwd = std::filesystem::canonical(record->cwd, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "命令工作目录不存在");
    if (record->workspace != workspace.string() || record->cwd != cwd.string() || !lies_within(cwd, workspace))
        return fail("COMMAND_WORKSPACE_CHANGED", "工作区位置发生变化，请重新准备命令");
    if (auto same = ensure_signed_in_user(state, who->user); !same) return std::unexpected(same.error());

    auto control = std::make_shared<CommandControl>();
    const CommandKey key{commandId, who->user, conversationId};
    auto queued = mark_command_queued(store.db_path, key);
    if (!queued) return std::unexpected(queued.error());
    {
        std::lock_guard hold(store.running_lock);
        store.running[commandId] = control;
    }
    HostSetup setup;
    if (runtime) setup.resource_dir = runtime->resource_dir;
    try {
        std::thread(command_worker, who->store, key, *queued, control, setup).detach();
    } catch (const std::system_error&) {
        // No thread, no run: the command must not stay queued and registered for good.
        CommandError error("COMMAND_ENGINE_FAILED", "后台命令引擎连接失败，请检查本机运行环境");
        (void)finish_command(store.db_path, key, std::unexpected(error), false);
        unregister(store, commandId);
        return std::unexpected(error);
    }
    return command_to_json(*queued);
}

Result<json::Value> stop(app::ManagedState& state, const std::string& conversationId, const std::string& commandId,
                         const std::optional<std::string>& expectedStatus) {
    auto who = caller(state);
    if (!who) return std::unexpected(who.error());
    auto& store = *who->store;
    std::lock_guard gate(store.gate);
    auto record = load_command(store.db_path, who->user, conversationId, commandId, false);
    if (!record) return std::unexpected(record.error());
    if (expectedStatus && record->status != *expectedStatus)
        return fail("COMMAND_STATE_CHANGED", "命令已不在等待确认，请查看它现在的状态");
    const CommandKey key{commandId, who->user, conversationId};
    if (record->status == "planned") {
        auto cancelled = mark_command_stopped(store.db_path, key);
        if (!cancelled) return std::unexpected(cancelled.error());
        return command_to_json(*cancelled);
    }
    auto control = registered(store, commandId);
    if (!control) return command_to_json(*record);
    control->stop_requested.store(true);
    auto stopping = mark_command_stopped(store.db_path, key);
    if (!stopping) return std::unexpected(stopping.error());
    (void)send_host_message(*control, json::object({{"type", "stop"}}));
    return command_to_json(*stopping);
}

Result<json::Value> write(app::ManagedState& state, const std::string& conversationId, const std::string& commandId,
                          const std::optional<std::string>& input, bool closeStdin) {
    auto who = caller(state);
    if (!who) return std::unexpected(who.error());
    auto& store = *who->store;
    auto record = load_command(store.db_path, who->user, conversationId, commandId, false);
    if (!record) return std::unexpected(record.error());
    if (record->status != "running") return fail("COMMAND_NOT_RUNNING", "命令尚未运行或已结束，请刷新状态");
    if (input && input->size() > kMaxInput) return fail("COMMAND_INPUT_INVALID", "单次命令输入不能超过 64 KiB");
    auto control = registered(store, commandId);
    if (!control) return fail("COMMAND_NOT_RUNNING", "命令进程已结束");

    const std::string request_id = random_uuid_v4();
    std::future<bool> reply;
    {
        std::lock_guard hold(control->pending_lock);
        reply = control->pending[request_id].get_future();
    }
    auto sent = send_host_message(*control, json::object({{"closeStdin", closeStdin},
                                                          {"deltaBase64", input ? json::Value(base64::encode(*input))
                                                                                : json::Value()},
                                                          {"requestId", request_id},
                                                          {"type", "write"}}));
    if (!sent) {
        std::lock_guard hold(control->pending_lock);
        control->pending.erase(request_id);
        return std::unexpected(sent.error());
    }
    const bool answered = reply.wait_for(kWriteWait) == std::future_status::ready;
    {
        std::lock_guard hold(control->pending_lock);
        control->pending.erase(request_id);
    }
    if (!answered || !reply.get())
        return fail("COMMAND_INPUT_REJECTED", "命令没有接收这次输入，请检查进程状态或输入通道");
    return json::object({{"accepted", true}, {"commandId", commandId}, {"stdinClosed", closeStdin}});
}

}  // namespace tellan::background_commands
