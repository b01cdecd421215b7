// The five agent task operations: spawn, list, get, cancel and read a task's file. The same
// bodies serve the routed commands and the agent's tools.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/agent_work_records.hpp"
#include "tellan/records/drafts.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::agent_tasks {

// Managed state: the model route a new task inherits from its conversation (owner,
// conversation). Without it a task has no route of its own.
struct TaskRouteSource {
    std::function<Result<std::optional<records::RouteSnapshot>>(const std::string&, const std::string&)> route;
};

// The spawn tool's arguments read as a draft; AGENT_INPUT "子任务参数无效" when they are not one.
Result<records::AgentTaskDraft> agent_task_draft_input_error(const json::Value& arguments);

Result<json::Value> agent_tasks_spawn(app::ManagedState& state, const std::string& conversation_id,
                                      const std::string& execution_key, const records::AgentTaskDraft& draft);
Result<json::Value> agent_tasks_list(app::ManagedState& state, const std::string& conversation_id);
Result<json::Value> agent_tasks_get(app::ManagedState& state, const std::string& conversation_id,
                                    const std::string& task_id);
Result<json::Value> agent_tasks_cancel(app::ManagedState& state, const std::string& conversation_id,
                                       const std::string& task_id);
Result<json::Value> agent_tasks_read_file(app::ManagedState& state, const std::string& conversation_id,
                                          const std::string& task_id, const std::string& path);

}  // namespace tellan::agent_tasks
