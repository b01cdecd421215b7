// The web view's data-download commands over the task bodies, and the bodies as the
// background runtime runs them: each loads the conversation's workspace and the signed-in
// account, then calls one task body.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data_jobs/data_kinds.hpp"
#include "data_jobs/data_task_commands.hpp"
#include "data_jobs/running_data_tasks.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::app {
class CommandTable;
class ManagedState;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::data_jobs {

// Managed state of one process: the registered kind engines and the runs started here.
struct DataDownloads {
    DataKinds kinds;
    RunningDataTasks running;
    // Set by a program that runs data schedules.
    ScheduleGate schedule_gate;
};

// The process's DataDownloads, registered on first use.
DataDownloads& data_downloads(app::ManagedState& state);

// The conversation's workspace, then the signed-in account (WORKSPACE_INVALID before AUTH_REQUIRED).
Result<DataRequester> data_requester(app::ManagedState& state, const std::string& conversation_id);

using records::DataDownloadTask;

Result<DataDownloadTask> download_plan(app::ManagedState& state, const std::string& conversationId,
                                       const std::string& title, const std::string& idempotencyKey,
                                       const records::DataRequest& request);
Result<std::vector<DataDownloadTask>> download_list(app::ManagedState& state, const std::string& conversationId);
Result<DataDownloadTask> download_get(app::ManagedState& state, const std::string& conversationId,
                                      const std::string& taskId);
// `confirmed` false is refused before anything is read. `expectedStatus`, the status the
// user was shown, refuses a task that has another by now (data_task_start).
Result<DataDownloadTask> download_start(app::ManagedState& state, const std::string& conversationId,
                                        const std::string& taskId, const std::string& planHash, bool confirmed,
                                        const std::optional<std::string>& expectedStatus = std::nullopt);
Result<DataDownloadTask> download_start_auto(app::ManagedState& state, const std::string& conversationId,
                                             const std::string& taskId, const std::string& planHash,
                                             const std::optional<std::string>& expectedStatus = std::nullopt);
// `expectedStatus`: a decline's cancel of a task that still waits (data_task_cancel).
Result<DataDownloadTask> download_cancel(app::ManagedState& state, const std::string& conversationId,
                                         const std::string& taskId,
                                         const std::optional<std::string>& expectedStatus = std::nullopt);
Result<DataDownloadTask> download_discard(app::ManagedState& state, const std::string& conversationId,
                                          const std::string& taskId);
Result<DataDownloadTask> download_inspect(app::ManagedState& state, const std::string& conversationId,
                                          const std::string& taskId);
Result<DataDownloadTask> download_cleanup(app::ManagedState& state, const std::string& conversationId,
                                          const std::string& taskId, const std::string& action);

void add_data_download_commands(app::CommandTable& table);

// The commands, for a program that links this module.
void add_data_download_setup(app::SetupSteps& steps);

}  // namespace tellan::data_jobs
