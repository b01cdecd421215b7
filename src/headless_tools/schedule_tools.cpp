// schedules_list and schedules_create: the imagery plan schedules of the call's conversation.
#include "headless_tools/plan_tools.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "schedules/schedule_commands.hpp"

namespace tellan::headless_tools {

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

}  // namespace tellan::headless_tools
