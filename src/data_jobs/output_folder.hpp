// Where a data download's output may lie: a planned folder is new and directly inside the
// workspace; an existing task is acted on only from its own workspace, and only while its
// output folder, when it exists, is still directly inside it.
#pragma once

#include <filesystem>

#include "data_jobs/data_kinds.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

Result<void> data_task_output_dir(sqlite::Database& db, const records::DataDownloadTask& task,
                                  const std::filesystem::path& workspace);

// An existing task as the commands on it first see it: its ledger connection and the task of
// the requester's conversation, whose folder passed data_task_output_dir.
struct CheckedTask {
    sqlite::Database db;
    records::DataDownloadTask task;
};
Result<CheckedTask> open_checked_task(const DataRequester& requester, std::string_view task_id);

}  // namespace tellan::data_jobs
