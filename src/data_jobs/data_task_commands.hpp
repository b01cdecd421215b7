// The commands that read and manage the data-download tasks of one conversation: get, list,
// cancel, discard and clean-up ("clean" hides a task record, "restore" brings it back).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "data_jobs/data_kinds.hpp"
#include "data_jobs/running_data_tasks.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

Result<records::DataDownloadTask> data_task_read(const DataRequester& requester, std::string_view task_id);
Result<std::vector<records::DataDownloadTask>> data_task_read_list(const DataRequester& requester);

// A task run by this process is asked to stop and reads `cancelling` until its run ends; so
// does a task whose runner is alive in another process, which stops at its next progress
// report. Any other task that has not ended becomes `cancelled` at once. With
// `expected_status` (a decline names "pending"), a task whose status is another by now is
// refused and left as it is; the check is made under the data worker lock, as a start's is.
Result<records::DataDownloadTask> data_task_cancel(const DataRequester& requester, RunningDataTasks& running,
                                                   std::string_view task_id, const Clock& clock = UtcTime::now,
                                                   std::optional<std::string_view> expected_status = std::nullopt);

Result<records::DataDownloadTask> data_task_discard(const DataRequester& requester, RunningDataTasks& running,
                                                    std::string_view task_id, const Clock& clock = UtcTime::now);

// A finished (`partial` or `completed`) task with the manifest its output check gives now;
// nothing is written.
Result<records::DataDownloadTask> data_task_inspect(const DataRequester& requester, const DataKinds& kinds,
                                                    std::string_view task_id);

// The data schedules' gate, held around a clean-up before the data worker lock. The program
// installs it where it runs data schedules (they build on this module, not it on them); none
// means no data schedule runs in this process.
using ScheduleGate = std::function<std::unique_lock<std::mutex>()>;

Result<records::DataDownloadTask> data_task_cleanup(const DataRequester& requester, RunningDataTasks& running,
                                                    std::string_view task_id, std::string_view action,
                                                    const Clock& clock = UtcTime::now,
                                                    const ScheduleGate& schedule_gate = {});

}  // namespace tellan::data_jobs
