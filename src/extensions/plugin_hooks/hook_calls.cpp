/*
 * Lets an account inspect and enable a plug-in's hooks, and runs the MCP tool calls those hooks
 * make. Enabling records the package hash as reviewed, and a run is refused unless that hash still
 * matches. A run checks the account, resolves its target against the stored record, then races the
 * call on a separate thread against a time limit and two stop flags. The outcome is finally turned
 * into a complete result or an error, with paged answers replaced by the stored result.
 */
#include "extensions/plugin_hooks/hook_calls.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "extensions/plugin_package/plugin_package.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::plugins {
namespace {

using records::PluginRecord;

constexpr std::string_view kChanged = "插件包在检查后发生变化，请重新检查";
constexpr std::string_view kTargetInvalid = "MCP 自动化运行目标无效";

// Approval belongs to one package hash, so a plug-in whose sha256 changes becomes unreviewed
// without further bookkeeping.
bool reviewed(const PluginRecord& r) { return r.hooksReviewedSha256 && *r.hooksReviewedSha256 == r.sha256; }

// The state a raced call shares with the thread that runs it; the thread may outlive the wait.
struct Race {
    // Guards the outcome, which the call's thread writes and the waiting thread reads.
    std::mutex mutex;
    std::condition_variable done;
    // Empty while the call is running; a call that failed is a filled optional holding an error.
    std::optional<Result<json::Value>> outcome;
};

// An absent flag never stops a run.
bool stopped(const StopFlag& a, const StopFlag& b) { return (a && a->load()) || (b && b->load()); }

// A timeout that is not an unsigned integer is treated as absent: 600 seconds, or 1 for Interrupt.
// Zero becomes 1 second, and larger values are capped, so 1200 gives 900 and an Interrupt asking
// for 10 gets 3.
std::chrono::seconds hook_time_limit(const std::string& event, const json::Value* timeout) {
    const bool given = timeout && timeout->kind() == json::Kind::unsigned_integer;
    const bool interrupt = event == "Interrupt";
    if (!given) return std::chrono::seconds(interrupt ? 1 : 600);
    const std::uint64_t value = timeout->as_u64();
    if (value == 0) return std::chrono::seconds(1);
    // Capping while the value is still unsigned keeps a huge number from overflowing the signed
    // count of the duration.
    return std::chrono::seconds(std::min<std::uint64_t>(value, interrupt ? 3 : 900));
}

}  // namespace

// Returns a copy, since the loaded store ends with this function. Another account's plug-in gives
// the same error as an unknown id.
Result<PluginRecord> owned_plugin_find(const ExtensionState& state, const AccountLookup& account, const std::string& id) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    auto it = std::ranges::find_if(store->plugins, [&](const PluginRecord& p) { return p.id == id && p.owner == *owner; });
    if (it == store->plugins.end()) return fail("PLUGIN_NOT_FOUND", "未找到当前账号的插件");
    return *it;
}

// The installed package is verified first, so hooks are not presented for review when that check
// fails.
Result<json::Value> plugin_hooks_preview(const ExtensionState& state, const AccountLookup& account, const std::string& id) {
    auto record = owned_plugin_find(state, account, id);
    if (!record) return std::unexpected(record.error());
    if (auto verified = installed_plugin_verify(state, *record); !verified) return std::unexpected(verified.error());
    json::Array hooks;
    for (const auto& group : record->hooks) hooks.push_back(json::to_value(group));
    return json::Value(json::Object{{"id", record->id},
                                    {"displayName", record->displayName},
                                    {"sha256", record->sha256},
                                    {"hooks", std::move(hooks)},
                                    {"enabled", record->hooksEnabled},
                                    {"reviewed", reviewed(*record)}});
}

// The caller passes the hash it inspected, which ties the decision to that package. Disabling
// skips verification and therefore still works when the installed files no longer pass it.
Result<json::Value> plugin_hooks_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                             const std::string& expected_sha256, bool enabled) {
    auto record = owned_plugin_find(state, account, id);
    if (!record) return std::unexpected(record.error());
    if (record->sha256 != expected_sha256) return fail("PLUGIN_CHANGED", std::string(kChanged));
    if (enabled)
        if (auto verified = installed_plugin_verify(state, *record); !verified) return std::unexpected(verified.error());
    std::optional<PluginRecord> written;
    auto store = mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
        auto it = std::ranges::find_if(s.plugins, [&](const PluginRecord& p) { return p.id == id && p.owner == record->owner; });
        if (it == s.plugins.end()) return fail("PLUGIN_NOT_FOUND", "此插件已移除");
        // The record may have changed between the first read and this transaction, so the hash is
        // compared again on the copy that will be written.
        if (it->sha256 != expected_sha256) return fail("PLUGIN_CHANGED", std::string(kChanged));
        it->hooksEnabled = enabled;
        // Disabling also withdraws the approval, so the hooks count as unreviewed until they are
        // enabled again.
        if (enabled) it->hooksReviewedSha256 = expected_sha256;
        else it->hooksReviewedSha256.reset();
        written = *it;
        return {};
    });
    if (!store) return std::unexpected(store.error());
    // Reading written relies on a successful transaction having run the lambda to its end, where
    // it is set.
    return plugin_summary_json(*written, &*store);
}

// The target is a claim to be matched against the stored record: owner, enabled state, reviewed
// hash, installed files, indices and finally the handler's content. Each step must pass before the
// next one is tried.
Result<ResolvedHookTarget> mcp_hook_target_resolve(const ExtensionState& state, const std::string& owner,
                                                   const json::Value& target_value) {
    auto target = json::from_value<records::McpTarget>(target_value);
    if (!target) return fail("PLUGIN_HOOK_INVALID", std::string(kTargetInvalid));
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    auto it = std::ranges::find_if(store->plugins,
                                   [&](const PluginRecord& p) { return p.id == target->pluginId && p.owner == owner; });
    if (it == store->plugins.end()) return fail("PLUGIN_NOT_FOUND", "未找到当前账号的插件");
    const PluginRecord& record = *it;
    if (!record.hooksEnabled || !reviewed(record) || target->sha256 != record.sha256)
        return fail("PLUGIN_HOOK_DISABLED", "插件自动化已停用或审阅版本已变化");
    if (auto verified = installed_plugin_verify(state, record); !verified) return std::unexpected(verified.error());
    // The group index has to be checked first, because the handler check already indexes with it.
    if (target->groupIndex >= record.hooks.size() || target->handlerIndex >= record.hooks[target->groupIndex].handlers.size())
        return fail("PLUGIN_HOOK_INVALID", std::string(kTargetInvalid));
    const auto& group = record.hooks[target->groupIndex];
    const json::Value& handler = group.handlers[target->handlerIndex];
    const json::Value* type = handler.find("type");
    const json::Value* server = handler.find("server");
    const json::Value* tool = handler.find("tool");
    // The handler names a server, not a connector. That server must map to the target's connector
    // id, and the plug-in must also list that connector.
    const bool matches = type && type->is_string() && type->as_string() == "mcp_tool" && server && server->is_string() &&
                         tool && tool->is_string() && record.mcpServerIds.contains(server->as_string()) &&
                         record.mcpServerIds.at(server->as_string()) == target->connectorId &&
                         std::ranges::find(record.connectorIds, target->connectorId) != record.connectorIds.end();
    if (!matches) return fail("PLUGIN_HOOK_INVALID", "MCP 自动化运行目标与已审阅配置不一致");
    // The tool name and time limit come from the stored handler, not from the target.
    return ResolvedHookTarget{target->connectorId, tool->as_string(), hook_time_limit(group.event, handler.find("timeout"))};
}

// Matching the owner as well keeps one account from reading another's result by execution id.
// Calls recorded without an owner do not match.
std::optional<json::Value> stored_call_result_find(const records::ExtensionStore& store, const std::string& execution_id,
                                                   const std::string& owner) {
    for (const auto& call : store.mcpCalls)
        if (call.executionId == execution_id && call.owner && *call.owner == owner) return call.result;
    return std::nullopt;
}

// An empty optional means the time ran out; a filled one holds the call's own result or error, or
// the cancellation error. Neither a timeout nor a stop ends the call itself.
std::optional<Result<json::Value>> hook_mcp_call_timed(const HookRunContext& context, const McpCallRequest& request,
                                                       std::chrono::milliseconds limit, const StopFlag& run_stop,
                                                       const StopFlag& request_stop) {
    // Shared ownership keeps the mutex and outcome alive for a thread that finishes after this
    // function has returned. For the same reason the thread copies the call and the request
    // instead of referring to the caller's objects.
    auto race = std::make_shared<Race>();
    // The call runs on its own thread, which an abandoned wait leaves to finish alone.
    std::thread([race, call = context.call, request] {
        // The call runs without the lock, so the waiting thread can go on checking the stop flags
        // and the deadline.
        auto outcome = call(request);
        std::lock_guard lock(race->mutex);
        race->outcome = std::move(outcome);
        race->done.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::minstd_rand coin(std::random_device{}());
    std::unique_lock lock(race->mutex);
    for (;;) {
        // When the call and a stop are ready together, either may win.
        const bool call_first = coin() & 1;
        if (call_first && race->outcome) return std::move(race->outcome);
        if (stopped(run_stop, request_stop))
            return Result<json::Value>(fail("PLUGIN_HOOK_CANCELLED", "插件自动化已停止，调用结果可能尚未确认"));
        // Takes a finished call that lost the coin toss when no stop is set. Standing before the
        // deadline check, it also keeps a result that is ready just as time runs out.
        if (race->outcome) return std::move(race->outcome);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Setting a stop flag does not wake this wait, so it lasts at most one poll interval. With
        // 30 ms left and a poll of 100 ms, it ends after 30 ms. The mutex is released meanwhile,
        // which lets the call store its outcome.
        race->done.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + context.poll));
    }
}

Result<json::Value> plugin_hook_mcp_run(const HookRunContext& context, const HookCallInputs& inputs) {
    auto user = context.account();
    if (!user) return std::unexpected(user.error());
    // The run belongs to the account it was started for, so a switch since then ends it before
    // anything is called.
    if (*user != inputs.owner) return fail("ACCOUNT_CHANGED", "账号已切换，插件自动化已停止");
    auto target = mcp_hook_target_resolve(*context.state, inputs.owner, inputs.target);
    if (!target) return std::unexpected(target.error());
    // Null arguments are sent as an empty object.
    McpCallRequest request{target->connectorId, target->tool, inputs.executionId, inputs.conversationId,
                           inputs.arguments.is_null() ? json::Value(json::Object{}) : inputs.arguments,
                           !inputs.nonInteractive};
    auto outcome = hook_mcp_call_timed(context, request, target->timeout, inputs.runStop, inputs.requestStop);
    // Clears by execution id after a finish, a stop or a timeout alike, so it has to come before
    // the returns below.
    if (context.requests_clear) context.requests_clear(inputs.executionId);
    // The call may still complete on its thread after a timeout, so the error reports an unknown
    // result, not a failed call.
    if (!outcome) return fail("MCP_RESULT_UNKNOWN", "插件自动化超时，调用结果尚未确认；请核对服务状态");
    if (!*outcome) return std::unexpected(outcome->error());
    const json::Value& result = **outcome;
    // A successful Result can still carry an error object, such as the markers from
    // mcp_result_view. The two known codes are passed on, and other error texts become
    // MCP_RESULT_INVALID.
    if (const json::Value* error = result.is_object() ? result.find("error") : nullptr; error && error->is_string()) {
        const std::string& code = error->as_string();
        const char* mapped = code == "MCP_RESULT_TOO_LARGE"          ? "MCP_RESULT_TOO_LARGE"
                             : code == "MCP_LEGACY_RESULT_TRUNCATED" ? "MCP_LEGACY_RESULT_TRUNCATED"
                                                                     : "MCP_RESULT_INVALID";
        return fail(mapped, "插件自动化未取得完整 MCP 结果");
    }
    // A page holds only part of the JSON text, for instance 7000 of 15000 characters, while the
    // hook needs the whole value. It is therefore read back from the stored call with the same
    // execution id and owner.
    if (const json::Value* paged = result.is_object() ? result.find("paged") : nullptr; paged && paged->is_bool() && paged->as_bool()) {
        auto store = mcp_credentials::extension_store_load(*context.state);
        if (!store) return std::unexpected(store.error());
        auto stored = stored_call_result_find(*store, inputs.executionId, inputs.owner);
        if (!stored) return fail("MCP_RESULT_UNKNOWN", "插件自动化结果尚未确认");
        return std::move(*stored);
    }
    return std::move(*outcome);
}

}  // namespace tellan::plugins
