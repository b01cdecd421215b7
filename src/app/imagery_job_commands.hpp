// The web view's commands over imagery plans and jobs that the task engine answers:
// plans_create, approvals_grant, jobs_events, jobs_for_plan and jobs_list, for the signed-in
// account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::app {

class CommandTable;
class ManagedState;

// The body of plans_create: the plan is made for the conversation's workspace and bound to
// the signed-in account.
Result<task_engine::StoredPlan> create_plan(const ManagedState& state, const std::string& conversationId,
                                            task_engine::TaskSpec spec, const std::string& toolExecutionId);

// The bodies of the job queries, shared by the web view's commands and the background runtime.
Result<std::vector<task_engine::JobEvent>> job_events(const ManagedState& state, const std::string& jobId,
                                                      std::uint64_t afterSeq);
Result<std::optional<task_engine::Job>> job_for_plan(const ManagedState& state, const std::string& planId);
Result<std::vector<task_engine::Job>> list_jobs(const ManagedState& state);

void add_imagery_job_commands(CommandTable& table);

}  // namespace tellan::app
