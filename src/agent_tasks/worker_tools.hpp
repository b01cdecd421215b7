// The three file tools of an isolated task worker, acting inside the task's own workspace.
#pragma once

#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/agent_work_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::agent_tasks {

inline constexpr std::size_t kMaxResultFileBytes = 1'048'576;

// worker_files_list, worker_file_read and worker_file_write for the run of `owner`; the
// account and the conversation's folder must still be those of the spawn, and a write needs
// a writable task in a workspace with full access at the time of the call.
Result<json::Value> worker_file_tool_execute(const app::ManagedState& state, const std::string& owner,
                                             const records::AgentTaskRecord& task, const std::string& tool,
                                             const json::Value& arguments);

}  // namespace tellan::agent_tasks
