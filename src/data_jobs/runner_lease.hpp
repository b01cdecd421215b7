// Which process runs a data-download task. Each process that runs tasks holds an exclusive
// `flock` on a lease file of its own beside the ledger for as long as it lives; the table
// `data_task_runners` names the lease of each task's runner. A lease that can be locked by
// anyone else belongs to a process that has ended, so its tasks are no longer running.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::data_jobs {

inline constexpr std::string_view kRunnerTable =
    "CREATE TABLE IF NOT EXISTS data_task_runners(task_id TEXT PRIMARY KEY,lease TEXT NOT NULL)";

// The lease file of this process for runs on this ledger, taken on first use and held
// until the process ends.
Result<std::filesystem::path> process_runner_lease(const std::filesystem::path& ledger_path);

// Records this process as the task's runner (on the caller's connection and transaction).
Result<void> record_task_runner(sqlite::Database& db, const std::filesystem::path& ledger_path,
                                std::string_view task_id);

// True while the lease file is locked by a live process (this one included).
bool lease_is_held(const std::filesystem::path& lease);

// Whether the task's recorded runner is alive, and whether that runner is this process.
struct TaskRunner {
    bool alive = false;
    bool here = false;
};
sqlite::Expected<TaskRunner> task_runner(sqlite::Database& db, const std::filesystem::path& ledger_path,
                                         std::string_view task_id);

}  // namespace tellan::data_jobs
