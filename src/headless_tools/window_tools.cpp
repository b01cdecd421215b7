/*
 * Checks that a tool request belongs to a live run of the signed-in user before handing it to the
 * executor, and registers the window's commands. The checks go from owner to run, conversation and
 * stop flag, and the first failure ends the call.
 */
#include "headless_tools/window_tools.hpp"

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "headless_tools/executor.hpp"
#include "headless_tools/source_creator_tools.hpp"

namespace tellan::headless_tools {

Result<json::Value> native_tool_call(app::CommandContext& ctx, app::Managed<codex_runtime::CodexState> runtime,
                                     std::string runId, std::string conversationId, std::string tool,
                                     json::Value arguments, std::string executionId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    {
        // The lock covers only the checks and is released before the tool runs, so a slow tool
        // does not block other users of the run table.
        std::lock_guard lock(runtime->live_runs->mutex);
        auto it = runtime->live_runs->runs.find(runId);
        // Another account's run gets the same answer as a missing one.
        if (it == runtime->live_runs->runs.end() || it->second.owner != *owner)
            return fail("CODEX_RUN_NOT_FOUND", "本轮对话已结束");
        if (it->second.conversation_id != conversationId) return fail("CODEX_RUN_CONFLICT", "工具请求与当前会话不匹配");
        if (it->second.stop_requested->load())
            return fail("EXECUTION_CANCELLED", "执行已取消或账号已切换；未派发工具");
    }
    if (arguments.is_object()) arguments.as_object().erase("confirmed");
    // The execution id joins both ids, for example "codex:r1:e2".
    const HeadlessToolCall call{std::move(arguments), ctx.state, std::move(conversationId), std::move(tool),
                                "codex:" + runId + ":" + executionId, true};
    return headless_tool_execute(call);
}

void add_window_tool_commands(app::CommandTable& table) {
    // The names follow the handler's parameters after ctx, in the same order.
    table.add("native_tool_call", app::async_command(&native_tool_call, {"runtime", "runId", "conversationId", "tool",
                                                                         "arguments", "executionId"}));
    table.add("source_creator_call", app::async_command(&source_creator_call_command, {"state", "toolName", "arguments"}));
    table.add("source_thumbnail_metadata", app::async_command(&source_thumbnail_metadata_command, {"url"}));
}

}  // namespace tellan::headless_tools
