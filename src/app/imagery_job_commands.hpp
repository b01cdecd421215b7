// The web view's commands over imagery plans and jobs that the task engine answers:
// approvals_grant, jobs_events, jobs_for_plan and jobs_list, for the signed-in account.
#pragma once

namespace tellan::app {

class CommandTable;

void add_imagery_job_commands(CommandTable& table);

}  // namespace tellan::app
