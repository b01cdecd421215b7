// Starting a planned data download: approval and plan checks, the move to `queued` with
// this process recorded as the runner, and the run itself, which reports progress into the
// row and ends with the final status.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "data_jobs/data_kinds.hpp"
#include "data_jobs/running_data_tasks.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

struct DataStartServices {
    const DataKinds& kinds;
    RunningDataTasks& running;
    // The application-data folder, which holds the shared download cache.
    std::filesystem::path data_dir;
    // The proxy for a service address (none for a direct connection), or the settings' error text.
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view url)> proxy_for_url;
    // Starts the run on its own task; the run is started synchronously when this is empty.
    std::function<void(std::function<void()>)> spawn;
    Clock clock = UtcTime::now;
};

// The service address a request downloads from.
std::string data_request_service_url(const records::DataRequest& request);

// The download cache of a task: `data-download-cache`, or its `scheduled/<task id>` folder
// for tasks made by a data schedule.
std::filesystem::path data_task_cache_dir(const std::filesystem::path& data_dir, std::string_view idempotency_key,
                                          std::string_view task_id);

// Writes a progress report while the task is queued or running; false when no row took it.
bool record_data_task_progress(const std::filesystem::path& ledger_path, std::string_view task_id,
                               const records::DataProgress& progress, const Clock& clock = UtcTime::now);

// With `expected_status` (the status the approving user was shown), a task whose status is
// another by now and that is not running or finished is refused rather than started: a task
// declined meanwhile is not started by an approval given while it still waited.
Result<records::DataDownloadTask> data_task_start(const DataRequester& requester, const DataStartServices& services,
                                                  std::string_view task_id, std::string_view plan_hash,
                                                  bool automatic,
                                                  std::optional<std::string_view> expected_status = std::nullopt);

}  // namespace tellan::data_jobs
