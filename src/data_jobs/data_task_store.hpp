// The data-download task store: the tables `data_download_tasks` and `data_task_visibility`
// in the ledger file, the once-per-process sweep of tasks whose runner has gone, the
// decoding of a row and the loading of one task of an account and conversation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::data_jobs {

using records::DataDownloadTask;
using records::DataProgress;
using records::DataRequest;

inline constexpr std::string_view kInterruptedError = "应用已关闭，任务可重新启动";
inline constexpr std::string_view kTaskNotFound = "当前对话没有此数据任务";
// A decline or an approval that finds the task no longer in the status it was shown in.
inline constexpr std::string_view kNoLongerWaiting = "任务已不在等待确认，请查看它现在的状态";

// The columns every reader selects, followed by its own condition.
inline constexpr std::string_view kTaskQuery =
    "SELECT id,conversation_id,kind,title,status,plan_hash,request_json,output_dir,progress_json,manifest_json,"
    "error,created_at,updated_at,EXISTS(SELECT 1 FROM data_task_visibility v WHERE "
    "v.task_id=data_download_tasks.id),diagnostic_json FROM data_download_tasks";

// DATA_STORAGE_ERROR with the underlying text.
CommandError data_storage_error(const sqlite::Error& error);
CommandError data_json_error(std::string_view text);

// Opens the ledger with both task tables present. The first open of a path in this process
// creates the schema and marks as interrupted the active tasks whose runner has gone.
Result<sqlite::Database> data_ledger_open(const std::filesystem::path& ledger_path);

// Marks `queued`, `downloading`, `verifying` and `cancelling` tasks without a live runner
// as `interrupted`; gives how many were marked. Runs inside its own write transaction.
Result<int> sweep_orphaned_data_tasks(sqlite::Database& db);

// Decodes one row of kTaskQuery; the error names the column that failed.
std::expected<DataDownloadTask, std::string> data_task_from_row(const sqlite::Statement& row);

// The task of this account and conversation, or DATA_TASK_NOT_FOUND.
Result<DataDownloadTask> data_task_get(sqlite::Database& db, std::string_view owner_id,
                                       std::string_view conversation_id, std::string_view task_id);

// The account's task under this idempotency key, if any.
Result<std::optional<DataDownloadTask>> data_task_by_key(sqlite::Database& db, std::string_view owner_id,
                                                         std::string_view conversation_id,
                                                         std::string_view idempotency_key);

// The reusable tasks of the conversation (active or finished, not cleaned), newest first.
Result<std::vector<DataDownloadTask>> reusable_data_tasks(sqlite::Database& db, std::string_view owner_id,
                                                          std::string_view conversation_id);

// Every task of the conversation but the discarded ones, newest first.
Result<std::vector<DataDownloadTask>> data_task_list(sqlite::Database& db, std::string_view owner_id,
                                                     std::string_view conversation_id);

// The workspace folder stored with the task at planning time.
Result<std::string> data_task_workspace_root(sqlite::Database& db, std::string_view task_id);

}  // namespace tellan::data_jobs
