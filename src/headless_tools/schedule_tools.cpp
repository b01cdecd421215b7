// The imagery plan schedules and the data schedules of the call's conversation. A tool that
// names a schedule or a run finds it by its id first: one of another conversation is refused.
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/ledger_views.hpp"
#include "data_schedules/data_schedule_commands.hpp"
#include "data_schedules/data_schedule_store.hpp"
#include "headless_tools/plan_tools.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "schedules/schedule_commands.hpp"
#include "tellan/task_engine/schedule_store.hpp"

namespace tellan::headless_tools {
namespace {

namespace ds = data_schedules;

CommandError schedule_elsewhere() { return {"SCHEDULE_NOT_IN_CONVERSATION", "定时任务不属于当前会话"}; }
CommandError run_elsewhere() { return {"RUN_NOT_IN_CONVERSATION", "执行记录不属于当前会话"}; }

// Whether the owner's imagery schedule `id` belongs to the conversation.
Result<bool> plan_schedule_here(const ToolCall& c, const std::string& owner, const std::string& id) {
    auto ledger = app::app_ledger_open(c.state());
    if (!ledger) return std::unexpected(ledger.error());
    auto schedule = task_engine::schedule_get(*ledger, owner, id);
    if (!schedule) return std::unexpected(schedule.error());
    return *schedule && (*schedule)->conversationId == c.conversation();
}

// An unfinished run is checked through its schedule; a run that is over or unknown is left
// to the body, which cancels nothing.
Result<bool> plan_run_here(const ToolCall& c, const std::string& owner, const std::string& id) {
    std::string schedule_id;
    {
        auto ledger = app::app_ledger_open(c.state());
        if (!ledger) return std::unexpected(ledger.error());
        auto run = task_engine::schedule_run_unfinished_get(*ledger, owner, id);
        if (!run) return std::unexpected(run.error());
        if (!*run) return true;
        schedule_id = (*run)->scheduleId;
    }
    return plan_schedule_here(c, owner, schedule_id);
}

// The owner's data schedule or data-schedule run `id` when it belongs to the conversation.
template <class Record>
Result<void> data_record_here(const ToolCall& c, const std::string& id,
                              Result<Record> (*load)(sqlite::Database&, std::string_view, std::string_view),
                              CommandError elsewhere) {
    auto owner = app::signed_in_user_id(c.state());
    if (!owner) return std::unexpected(owner.error());
    auto db = ds::data_schedules_open(c.app_state.ledger_path);
    if (!db) return std::unexpected(db.error());
    auto record = load(*db, id, *owner);
    if (!record && record.error().code == "DATA_SCHEDULE_NOT_FOUND") return std::unexpected(elsewhere);
    if (!record) return std::unexpected(record.error());
    if (record->conversationId != c.conversation()) return std::unexpected(elsewhere);
    return {};
}

}  // namespace

Result<json::Value> tool_schedules_list(const ToolCall& c) {
    auto summaries = schedules::schedules_list(c.state(), c.conversation());
    if (!summaries) return std::unexpected(summaries.error());
    auto listed = tool_result(*summaries);
    if (!listed) return listed;
    auto runs = schedules::schedules_runs(c.state(), c.conversation());
    if (!runs) return std::unexpected(runs.error());
    auto run_values = tool_result(*runs);
    if (!run_values) return run_values;
    return json::Value(json::Object{{"runs", std::move(*run_values)}, {"schedules", std::move(*listed)}});
}

Result<json::Value> tool_schedules_create(const ToolCall& c) {
    auto plan_id = tool_arg_string(c.args(), "planId");
    if (!plan_id) return std::unexpected(plan_id.error());
    if (auto owned = tool_plan_owner_check(c, *plan_id); !owned) return std::unexpected(owned.error());
    auto name = tool_arg_string(c.args(), "name");
    if (!name) return std::unexpected(name.error());
    auto next = tool_arg_time(c.args(), "nextRunAt");
    if (!next) return std::unexpected(next.error());
    auto repeat = tool_arg_optional_u32(c.args(), "repeatSeconds");
    if (!repeat) return std::unexpected(repeat.error());
    auto retries = tool_arg_optional_u8(c.args(), "maxRetries");
    if (!retries) return std::unexpected(retries.error());
    auto made = schedules::schedules_create(c.state(), c.conversation(), *plan_id, *name, *next, *repeat, *retries,
                                            c.call.execution_key);
    if (!made) return std::unexpected(made.error());
    return tool_result(*made);
}

Result<json::Value> tool_schedules_set_enabled(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "scheduleId");
    if (!id) return std::unexpected(id.error());
    auto enabled = tool_arg_bool(c.args(), "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto next = tool_arg_optional_time(c.args(), "nextRunAt");
    if (!next) return std::unexpected(next.error());
    auto owner = app::signed_in_user_id(c.state());
    if (!owner) return std::unexpected(owner.error());
    auto here = plan_schedule_here(c, *owner, *id);
    if (!here) return std::unexpected(here.error());
    if (!*here) return std::unexpected(schedule_elsewhere());
    auto changed = schedules::schedules_set_enabled(c.state(), *id, *enabled, *next);
    if (!changed) return std::unexpected(changed.error());
    return tool_result(*changed);
}

Result<json::Value> tool_schedules_cancel_run(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "runId");
    if (!id) return std::unexpected(id.error());
    auto owner = app::signed_in_user_id(c.state());
    if (!owner) return std::unexpected(owner.error());
    auto here = plan_run_here(c, *owner, *id);
    if (!here) return std::unexpected(here.error());
    if (!*here) return std::unexpected(run_elsewhere());
    auto cancelled = schedules::schedules_cancel_run(c.state(), *id);
    if (!cancelled) return std::unexpected(cancelled.error());
    return tool_result(*cancelled);
}

Result<json::Value> tool_data_schedules_create(const ToolCall& c) {
    auto task_id = tool_arg_string(c.args(), "taskId");
    if (!task_id) return std::unexpected(task_id.error());
    auto name = tool_arg_string(c.args(), "name");
    if (!name) return std::unexpected(name.error());
    auto next = tool_arg_time(c.args(), "nextRunAt");
    if (!next) return std::unexpected(next.error());
    auto repeat = tool_arg_optional_u32(c.args(), "repeatSeconds");
    if (!repeat) return std::unexpected(repeat.error());
    auto made = ds::data_schedules_create(c.state(), c.conversation(), *task_id, *name, *next, *repeat,
                                          c.call.execution_key);
    if (!made) return std::unexpected(made.error());
    return tool_result(*made);
}

Result<json::Value> tool_data_schedules_list(const ToolCall& c) {
    auto listed = ds::data_schedules_list(c.state(), c.conversation());
    if (!listed) return std::unexpected(listed.error());
    auto schedules = tool_result(*listed);
    if (!schedules) return schedules;
    auto runs = ds::data_schedules_runs(c.state(), c.conversation());
    if (!runs) return std::unexpected(runs.error());
    auto run_values = tool_result(*runs);
    if (!run_values) return run_values;
    return json::Value(json::Object{{"runs", std::move(*run_values)}, {"schedules", std::move(*schedules)}});
}

Result<json::Value> tool_data_schedules_set_enabled(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "scheduleId");
    if (!id) return std::unexpected(id.error());
    auto enabled = tool_arg_bool(c.args(), "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto next = tool_arg_optional_time(c.args(), "nextRunAt");
    if (!next) return std::unexpected(next.error());
    if (auto here = data_record_here(c, *id, &ds::data_schedule_load, schedule_elsewhere()); !here)
        return std::unexpected(here.error());
    auto changed = ds::data_schedules_set_enabled(c.state(), *id, *enabled, *next);
    if (!changed) return std::unexpected(changed.error());
    return tool_result(*changed);
}

Result<json::Value> tool_data_schedules_cancel_run(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "runId");
    if (!id) return std::unexpected(id.error());
    if (auto here = data_record_here(c, *id, &ds::data_schedule_run_load, run_elsewhere()); !here)
        return std::unexpected(here.error());
    auto cancelled = ds::data_schedules_cancel_run(c.state(), *id);
    if (!cancelled) return std::unexpected(cancelled.error());
    return tool_result(*cancelled);
}

}  // namespace tellan::headless_tools
