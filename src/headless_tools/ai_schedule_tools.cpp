// The AI schedule tools over the AI schedule bodies. A tool that names a schedule or a run
// first finds it in the conversation's listing, before its arguments are read.
#include "ai_schedules/ai_schedule_commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {
namespace {

// SCHEDULE_NOT_IN_CONVERSATION or RUN_NOT_IN_CONVERSATION unless the listing of the
// conversation holds the argument under `key` in its `list` array.
Result<void> listed_in_conversation(const ToolCall& c, std::string_view list, std::string_view key) {
    auto listing = ai_schedules::ai_schedules_list(c.state(), c.conversation());
    if (!listing) return std::unexpected(listing.error());
    const json::Value* entries = listing->find(list);
    if (entries && tool_arg_listed(*entries, key, c.args())) return {};
    if (key == "scheduleId") return fail("SCHEDULE_NOT_IN_CONVERSATION", "定时任务不属于当前会话");
    return fail("RUN_NOT_IN_CONVERSATION", "执行记录不属于当前会话");
}

using RunBody = Result<json::Value> (*)(app::ManagedState&, const std::string&);

Result<json::Value> run_tool(const ToolCall& c, RunBody body) {
    if (auto listed = listed_in_conversation(c, "runs", "runId"); !listed) return std::unexpected(listed.error());
    auto run_id = tool_arg_string(c.args(), "runId");
    if (!run_id) return std::unexpected(run_id.error());
    return body(c.state(), *run_id);
}

}  // namespace

Result<json::Value> tool_ai_schedules_list(const ToolCall& c) {
    return ai_schedules::ai_schedules_list(c.state(), c.conversation());
}

Result<json::Value> tool_ai_schedules_create(const ToolCall& c) {
    auto name = tool_arg_string(c.args(), "name");
    if (!name) return std::unexpected(name.error());
    auto prompt = tool_arg_string(c.args(), "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    auto next = tool_arg_time(c.args(), "nextRunAt");
    if (!next) return std::unexpected(next.error());
    auto repeat = tool_arg_optional_u32(c.args(), "repeatSeconds");
    if (!repeat) return std::unexpected(repeat.error());
    return ai_schedules::ai_schedules_create(c.state(), c.conversation(), *name, *prompt, *next, *repeat,
                                             c.call.execution_key, json::Value());
}

Result<json::Value> tool_ai_schedules_set_enabled(const ToolCall& c) {
    if (auto listed = listed_in_conversation(c, "schedules", "scheduleId"); !listed)
        return std::unexpected(listed.error());
    auto id = tool_arg_string(c.args(), "scheduleId");
    if (!id) return std::unexpected(id.error());
    auto enabled = tool_arg_bool(c.args(), "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto next = tool_arg_optional_time(c.args(), "nextRunAt");
    if (!next) return std::unexpected(next.error());
    return ai_schedules::ai_schedules_set_enabled(c.state(), *id, *enabled, *next);
}

Result<json::Value> tool_ai_schedules_cancel_run(const ToolCall& c) {
    return run_tool(c, ai_schedules::ai_schedules_cancel_run);
}

Result<json::Value> tool_ai_schedules_retry_run(const ToolCall& c) {
    return run_tool(c, ai_schedules::ai_schedules_retry_run);
}

Result<json::Value> tool_ai_schedules_run_events(const ToolCall& c) {
    return run_tool(c, ai_schedules::ai_schedules_run_events);
}

}  // namespace tellan::headless_tools
