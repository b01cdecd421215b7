// The agent task store tasks.sqlite: task rows with their records, the event history of each
// task, the record updates of a running task, the registry of the task runs of this process
// and the start-up recovery of tasks an earlier process left unfinished.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"
#include "tellan/base/workspace.hpp"
#include "tellan/records/agent_work_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::agent_tasks {

inline constexpr std::size_t kMaxRunningTasks = 3;
inline constexpr std::size_t kMaxEventsKept = 400;
inline constexpr std::size_t kMaxEventBytes = 262'144;
inline constexpr std::size_t kMaxResultChars = 32'000;

// A task run of this process: registered by the spawn, removed when its worker ends.
struct RunningAgentTask {
    std::string owner;
    std::string runId;
    // The task's own agent-runtime handle, through which control messages reach its live run.
    std::shared_ptr<void> engine;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct RunningAgentTasks {
    std::mutex lock;
    std::map<std::string, RunningAgentTask> tasks;
};

// The process-wide registry and the lock held around every read-modify-write of a task row.
RunningAgentTasks& running_agent_tasks();
std::mutex& agent_task_store_lock();

// The number of task runs registered in this process.
std::size_t agent_tasks_running_count();

// "agent-tasks" in the application-data folder, created on each call.
Result<std::filesystem::path> agent_tasks_dir(const app::ManagedState& state);
// A kept connection to tasks.sqlite; the schema runs when one is opened.
Result<sqlite::KeptDatabase> agent_task_store_open(const app::ManagedState& state);

// The record and parent directory of the owner's task; another owner's task is not found.
Result<std::pair<records::AgentTaskRecord, std::string>> agent_task_load(sqlite::Database& db, const std::string& owner,
                                                                         const std::string& task_id);

// The signed-in user and the conversation's workspace settings.
Result<std::pair<std::string, WorkspaceSettings>> agent_task_context(const app::ManagedState& state,
                                                                     const std::string& conversation_id);

// The task when it belongs to the conversation and its current workspace folder.
Result<std::pair<std::string, records::AgentTaskRecord>> agent_task_load_checked(const app::ManagedState& state,
                                                                                 const std::string& conversation_id,
                                                                                 const std::string& task_id);

// Stores one event unless it is a heartbeat, a delta or larger than 256 KiB; keeps the
// newest 400 of the task.
Result<void> agent_task_event_append(const app::ManagedState& state, const std::string& task_id,
                                     const json::Value& event);

Result<records::AgentTaskRecord> agent_task_mark_running(const app::ManagedState& state, const std::string& owner,
                                                         const std::string& task_id);
Result<records::AgentTaskRecord> agent_task_set_thread(const app::ManagedState& state, const std::string& owner,
                                                       const std::string& task_id, const json::Value& message);
Result<records::AgentTaskRecord> agent_task_request_cancel(const app::ManagedState& state, const std::string& owner,
                                                           const std::string& task_id);

// The run's final value or the text of the error that ended it.
using TaskOutcome = std::variant<json::Value, std::string>;
Result<records::AgentTaskRecord> agent_task_finish(const app::ManagedState& state, const std::string& owner,
                                                   const std::string& task_id, const std::string& status,
                                                   const TaskOutcome& outcome);

// Closes the receipt run of a task: (owner, run id, status).
using ReceiptCloser = std::function<Result<void>(const std::string&, const std::string&, const std::string&)>;

// Marks every task left queued or running "interrupted" after closing its receipt run. A row
// that cannot be read or whose receipt cannot be closed is skipped with a line on standard
// error; the rest are marked. Gives how many were marked.
Result<std::size_t> agent_tasks_mark_interrupted(const app::ManagedState& state, const ReceiptCloser& close_receipt);

// The stored JSON values of a query's first column; unreadable rows are skipped.
std::vector<json::Value> stored_values(sqlite::Statement& statement);

// AGENT_STORAGE with `message`.
CommandError storage_error(std::string_view message);
// The same, for a failure of the store's database; SQLite's own reason goes to standard error
// beside the message, which stays the fixed text the user is shown.
CommandError storage_error(std::string_view message, const sqlite::Error& cause);

// The value of a database step, or AGENT_STORAGE with `message` and the step's reason kept.
template <class T>
Result<T> stored(sqlite::Expected<T> step, std::string_view message) {
    if (!step) return std::unexpected(storage_error(message, step.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return *std::move(step);
}

}  // namespace tellan::agent_tasks
