// The worker that carries one agent task from "queued" to its final status: one isolated turn
// of the agent runtime, its events stored, its tool calls answered with the worker tools only,
// cancellation every 100 ms, the final record, the receipt closed and the registry left.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_tasks/task_store.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/agent_work_records.hpp"

namespace tellan::agent_tasks {

// What a task's turn is started with.
struct TaskTurn {
    std::string run_id;
    std::string task_id;  // in the place of the conversation id
    std::string prompt;
    std::optional<records::RouteSnapshot> route;
};

using TurnEvents = std::function<Result<void>(json::Value event)>;

// The task's own agent-runtime state as the worker uses it.
struct TaskEngine {
    // Runs the isolated turn to its end (blocks), handing each event to `events` in order; an
    // error of `events` ends the turn with it.
    std::function<Result<json::Value>(const TaskTurn& turn, const TurnEvents& events)> run_turn;
    // Delivers a control or answer message to the live run (owner, run id).
    std::function<Result<void>(const std::string& owner, const std::string& run_id, json::Value message)> deliver;
    // Stops every agent host process left in the state.
    std::function<void()> reset;
};

// Managed state: makes a task's engine from its `engine` folder and owner, and closes receipt
// runs. Installed by the program's set-up; the worker does not start without it.
struct AgentTaskEngines {
    std::function<std::shared_ptr<TaskEngine>(const std::filesystem::path& engine_folder, const std::string& owner)> make;
    ReceiptCloser close_receipt;
    // The waits before each retry of a final write that failed.
    std::vector<std::chrono::milliseconds> final_write_retries{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                               std::chrono::seconds(2), std::chrono::seconds(4)};
    // Told of each refused final write (0 for the first) before its wait.
    std::function<void(std::size_t attempt)> final_write_refused;
};

struct WorkerLaunch {
    std::string owner;
    records::AgentTaskRecord record;
    std::string prompt;
    std::shared_ptr<TaskEngine> engine;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Runs the worker to its end on the calling thread.
void agent_task_worker(app::ManagedState& state, WorkerLaunch launch);

// Starts the worker on a thread of its own; nobody waits for it.
void start_agent_task_worker(app::ManagedState& state, WorkerLaunch launch);

// Waits until no task run of this process is registered, at most `limit`; gives whether none is.
bool wait_agent_tasks_idle(std::chrono::milliseconds limit);

}  // namespace tellan::agent_tasks
