// The AI schedule tools over the AI schedule bodies. A tool that names a schedule or a run
// first looks it up by its id for the signed-in account, before its arguments are read: one
// of another conversation, or none, is refused as not belonging to this one.
#include "ai_schedules/ai_schedule_commands.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/account.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {
namespace {

namespace as = ai_schedules;

template <class Record>
using Load = Result<Record> (*)(sqlite::Database&, const std::string&, const std::string&);

// The store opens first, so that its failure answers whatever the arguments hold; then the
// record under `key` must be the account's and this conversation's.
template <class Record>
Result<void> in_conversation(const ToolCall& c, std::string_view key, Load<Record> load, CommandError elsewhere) {
    TELLAN_TRY(auto db, as::ai_schedules_open(c.state()));
    const json::Value& id = tool_arg_member(c.args(), key);
    if (!id.is_string()) return std::unexpected(std::move(elsewhere));
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    auto record = load(db, id.as_string(), owner);
    if (!record && record.error().code == "AI_SCHEDULE_NOT_FOUND") return std::unexpected(std::move(elsewhere));
    if (!record) return std::unexpected(record.error());
    if (record->conversationId != c.conversation()) return std::unexpected(std::move(elsewhere));
    return {};
}

Result<void> schedule_in_conversation(const ToolCall& c) {
    return in_conversation<records::AiSchedule>(c, "scheduleId", &as::ai_schedule_load,
                                                {"SCHEDULE_NOT_IN_CONVERSATION", "定时任务不属于当前会话"});
}

Result<void> run_in_conversation(const ToolCall& c) {
    return in_conversation<records::AiRun>(c, "runId", &as::ai_run_load,
                                           {"RUN_NOT_IN_CONVERSATION", "执行记录不属于当前会话"});
}

using RunBody = Result<json::Value> (*)(app::ManagedState&, const std::string&);

Result<json::Value> run_tool(const ToolCall& c, RunBody body) {
    TELLAN_RETURN_IF_ERROR(run_in_conversation(c));
    TELLAN_TRY(auto run_id, tool_arg_string(c.args(), "runId"));
    return body(c.state(), run_id);
}

}  // namespace

Result<json::Value> tool_ai_schedules_list(const ToolCall& c) {
    return ai_schedules::ai_schedules_list(c.state(), c.conversation());
}

Result<json::Value> tool_ai_schedules_create(const ToolCall& c) {
    TELLAN_TRY(auto name, tool_arg_string(c.args(), "name"));
    TELLAN_TRY(auto prompt, tool_arg_string(c.args(), "prompt"));
    TELLAN_TRY(auto next, tool_arg_time(c.args(), "nextRunAt"));
    TELLAN_TRY(auto repeat, tool_arg_optional_u32(c.args(), "repeatSeconds"));
    return ai_schedules::ai_schedules_create(c.state(), c.conversation(), name, prompt, next, repeat,
                                             c.call.execution_key, json::Value());
}

Result<json::Value> tool_ai_schedules_set_enabled(const ToolCall& c) {
    TELLAN_RETURN_IF_ERROR(schedule_in_conversation(c));
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "scheduleId"));
    TELLAN_TRY(auto enabled, tool_arg_bool(c.args(), "enabled"));
    TELLAN_TRY(auto next, tool_arg_optional_time(c.args(), "nextRunAt"));
    return ai_schedules::ai_schedules_set_enabled(c.state(), id, enabled, next);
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
