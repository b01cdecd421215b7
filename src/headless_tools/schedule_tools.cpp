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

// Lists, creates, switches and cancels two kinds of schedule: those that run an imagery plan and
// those that run a data task. Tools that take a schedule or run id first compare the record's
// conversation with the call's, and only then pass the id to the command that changes it. Imagery
// records are looked up in the application ledger, and data records through a database opened on
// the ledger path. A failed comparison ends in one of two fixed errors, one for schedules and one
// for runs.
CommandError schedule_elsewhere() { return {"SCHEDULE_NOT_IN_CONVERSATION", "定时任务不属于当前会话"}; }
CommandError run_elsewhere() { return {"RUN_NOT_IN_CONVERSATION", "执行记录不属于当前会话"}; }

// Whether the owner's imagery schedule `id` belongs to the conversation.
Result<bool> plan_schedule_here(const ToolCall& c, const std::string& owner, const std::string& id) {
    TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
    TELLAN_TRY(auto schedule, task_engine::schedule_get(ledger, owner, id));
    // An id with no schedule for this owner gives false, just like one from another conversation,
    // so the caller answers both with the same refusal.
    return schedule && schedule->conversationId == c.conversation();
}

// An unfinished run is checked through its schedule; a run that is over or unknown is left
// to the body, which cancels nothing.
Result<bool> plan_run_here(const ToolCall& c, const std::string& owner, const std::string& id) {
    std::string schedule_id;
    {
        // The scope lets go of this ledger before plan_schedule_here opens its own; only the
        // schedule id is carried out.
        TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
        TELLAN_TRY(auto run, task_engine::schedule_run_unfinished_get(ledger, owner, id));
        // True here means that the check has no objection, not that the run was found in this
        // conversation.
        if (!run) return true;
        schedule_id = run->scheduleId;
    }
    return plan_schedule_here(c, owner, schedule_id);
}

// The owner's data schedule or data-schedule run `id` when it belongs to the conversation.
template <class Record>
Result<void> data_record_here(const ToolCall& c, const std::string& id,
                              Result<Record> (*load)(sqlite::Database&, std::string_view, std::string_view),
                              CommandError elsewhere) {
    // The loader passed in decides whether a schedule or a run is checked, and the record type
    // follows from it. Both kinds need a conversationId for the comparison below.
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    TELLAN_TRY(auto db, ds::data_schedules_open(c.app_state.ledger_path));
    // The data loaders take the id before the owner, the reverse of the imagery lookups above.
    // Both are string views, so swapping them would still compile.
    auto record = load(db, id, owner);
    // An unknown id is answered as if it belonged elsewhere, so the agent cannot tell the two
    // apart; other load errors pass through unchanged.
    if (!record && record.error().code == "DATA_SCHEDULE_NOT_FOUND") return std::unexpected(elsewhere);
    if (!record) return std::unexpected(record.error());
    if (record->conversationId != c.conversation()) return std::unexpected(elsewhere);
    return {};
}

}  // namespace

Result<json::Value> tool_schedules_list(const ToolCall& c) {
    TELLAN_TRY(auto summaries, schedules::schedules_list(c.state(), c.conversation()));
    auto listed = tool_result(summaries);
    if (!listed) return listed;
    // Schedules and runs come from two separate calls, and a failure in either fails the whole
    // answer, so the agent never gets one list without the other.
    auto runs = schedules::schedules_runs(c.state(), c.conversation());
    if (!runs) return std::unexpected(runs.error());
    auto run_values = tool_result(*runs);
    if (!run_values) return run_values;
    return json::Value(json::Object{{"runs", std::move(*run_values)}, {"schedules", std::move(*listed)}});
}

Result<json::Value> tool_schedules_create(const ToolCall& c) {
    TELLAN_TRY(auto plan_id, tool_arg_string(c.args(), "planId"));
    // Plan ownership is settled before anything is created, so a schedule cannot be made for a
    // plan bound to another account, conversation or workspace folder.
    TELLAN_RETURN_IF_ERROR(tool_plan_owner_check(c, plan_id));
    TELLAN_TRY(auto name, tool_arg_string(c.args(), "name"));
    TELLAN_TRY(auto next, tool_arg_time(c.args(), "nextRunAt"));
    TELLAN_TRY(auto repeat, tool_arg_optional_u32(c.args(), "repeatSeconds"));
    TELLAN_TRY(auto retries, tool_arg_optional_u8(c.args(), "maxRetries"));
    // A repeat or retry count the agent left out is passed on as absent; no default is chosen
    // here.
    TELLAN_TRY(auto made, schedules::schedules_create(c.state(), c.conversation(), plan_id, name, next, repeat, retries,
                                                      c.call.execution_key));
    return tool_result(made);
}

Result<json::Value> tool_schedules_set_enabled(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "scheduleId"));
    TELLAN_TRY(auto enabled, tool_arg_bool(c.args(), "enabled"));
    TELLAN_TRY(auto next, tool_arg_optional_time(c.args(), "nextRunAt"));
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    // The check must come before the change, because schedules_set_enabled is given only the id
    // and no conversation.
    TELLAN_TRY(auto here, plan_schedule_here(c, owner, id));
    if (!here) return std::unexpected(schedule_elsewhere());
    TELLAN_TRY(auto changed, schedules::schedules_set_enabled(c.state(), id, enabled, next));
    return tool_result(changed);
}

Result<json::Value> tool_schedules_cancel_run(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "runId"));
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    // A run that is already over or unknown passes this check and reaches schedules_cancel_run, so
    // it does not produce the conversation error.
    TELLAN_TRY(auto here, plan_run_here(c, owner, id));
    if (!here) return std::unexpected(run_elsewhere());
    TELLAN_TRY(auto cancelled, schedules::schedules_cancel_run(c.state(), id));
    return tool_result(cancelled);
}

Result<json::Value> tool_data_schedules_create(const ToolCall& c) {
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    TELLAN_TRY(auto name, tool_arg_string(c.args(), "name"));
    TELLAN_TRY(auto next, tool_arg_time(c.args(), "nextRunAt"));
    TELLAN_TRY(auto repeat, tool_arg_optional_u32(c.args(), "repeatSeconds"));
    TELLAN_TRY(auto made, ds::data_schedules_create(c.state(), c.conversation(), task_id, name, next, repeat,
                                                    c.call.execution_key));
    return tool_result(made);
}

Result<json::Value> tool_data_schedules_list(const ToolCall& c) {
    TELLAN_TRY(auto listed, ds::data_schedules_list(c.state(), c.conversation()));
    auto schedules = tool_result(listed);
    if (!schedules) return schedules;
    auto runs = ds::data_schedules_runs(c.state(), c.conversation());
    if (!runs) return std::unexpected(runs.error());
    auto run_values = tool_result(*runs);
    if (!run_values) return run_values;
    // The same two keys as in the imagery listing, so the agent can read both answers alike.
    return json::Value(json::Object{{"runs", std::move(*run_values)}, {"schedules", std::move(*schedules)}});
}

Result<json::Value> tool_data_schedules_set_enabled(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "scheduleId"));
    TELLAN_TRY(auto enabled, tool_arg_bool(c.args(), "enabled"));
    TELLAN_TRY(auto next, tool_arg_optional_time(c.args(), "nextRunAt"));
    // This check resolves the signed-in owner itself, so the handler does not fetch it as the
    // imagery one does.
    if (auto here = data_record_here(c, id, &ds::data_schedule_load, schedule_elsewhere()); !here)
        return std::unexpected(here.error());
    TELLAN_TRY(auto changed, ds::data_schedules_set_enabled(c.state(), id, enabled, next));
    return tool_result(changed);
}

Result<json::Value> tool_data_schedules_cancel_run(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "runId"));
    // Unlike the imagery cancel, this loads the run record itself, and a run reported as not found
    // is refused here instead of being passed on.
    if (auto here = data_record_here(c, id, &ds::data_schedule_run_load, run_elsewhere()); !here)
        return std::unexpected(here.error());
    TELLAN_TRY(auto cancelled, ds::data_schedules_cancel_run(c.state(), id));
    return tool_result(cancelled);
}

}  // namespace tellan::headless_tools
