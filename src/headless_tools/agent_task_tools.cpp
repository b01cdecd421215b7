// The agent task tools over the agent task bodies: a spawned task carries the call's
// execution key as its execution id.
#include "agent_tasks/task_commands.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"

namespace tellan::headless_tools {

Result<json::Value> tool_agent_tasks_spawn(const ToolCall& c) {
    // The draft check gives back the checked draft or an error, and an error leaves the function
    // here, so a refused draft never reaches the spawn body.
    TELLAN_TRY(auto draft, agent_tasks::agent_task_draft_input_error(c.args()));
    return agent_tasks::agent_tasks_spawn(c.state(), c.conversation(), c.call.execution_key, draft);
}

Result<json::Value> tool_agent_tasks_list(const ToolCall& c) {
    // The conversation comes from the call and not from its arguments, here and in the tools
    // below, so the agent has no argument with which to name another one.
    return agent_tasks::agent_tasks_list(c.state(), c.conversation());
}

Result<json::Value> tool_agent_tasks_get(const ToolCall& c) {
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    return agent_tasks::agent_tasks_get(c.state(), c.conversation(), task_id);
}

Result<json::Value> tool_agent_tasks_read_file(const ToolCall& c) {
    // Both arguments are read before the body runs; a call that lacks both is answered with the
    // error for `taskId`, the first one read.
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    TELLAN_TRY(auto path, tool_arg_string(c.args(), "path"));
    return agent_tasks::agent_tasks_read_file(c.state(), c.conversation(), task_id, path);
}

Result<json::Value> tool_agent_tasks_cancel(const ToolCall& c) {
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    return agent_tasks::agent_tasks_cancel(c.state(), c.conversation(), task_id);
}

}  // namespace tellan::headless_tools
