// The task worker and its event handler.
#include "agent_tasks/worker.hpp"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "agent_tasks/worker_tools.hpp"
#include "app/managed_state.hpp"

namespace tellan::agent_tasks {
namespace {

// Carries one queued task through a single engine turn on a second thread, while the calling
// thread polls for cancellation. Events of the turn pass through handle_event, which stores each
// one first, then acts on it and answers tool requests through the engine's deliver. After the
// turn, its outcome is reduced to one status, the receipt is closed, the final record is written
// with retries, the engine is reset and the task leaves the registry, in that order.
// wait_agent_tasks_idle watches that registry, so a task counts as running until its cleanup is
// done.
constexpr auto kCancelTick = std::chrono::milliseconds(100);

std::condition_variable& registry_emptied() {
    static std::condition_variable cv;
    return cv;
}

// A value that is not an object and a member that is absent give the same json::Value(), so
// callers can test the type of the result without looking first.
json::Value member_or_null(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return json::Value();
    const json::Value* m = v.find(key);
    return m ? *m : json::Value();
}

bool is_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.is_object() ? event.find("type") : nullptr;
    return t && t->is_string() && t->as_string() == type;
}

// Runs on the turn's thread. A returned error ends the turn, so an event that cannot be stored
// stops the task, whereas a failed tool is reported to the run as a value and the turn goes on.
Result<void> handle_event(app::ManagedState& state, const WorkerLaunch& launch, json::Value event) {
    const auto& task = launch.record;
    if (auto stored = agent_task_event_append(state, task.id, event); !stored) return stored;
    if (is_type(event, "thread")) {
        (void)agent_task_set_thread(state, launch.owner, task.id, event);
        return {};
    }
    if (is_type(event, "tool")) {
        json::Value outcome;
        // Checked at each tool call: once cancel is set no further file tool runs, yet the request
        // still gets a response.
        if (launch.cancel->load()) {
            outcome = json::object({{"error", json::Value("AGENT_CANCELLED")}});
        } else {
            const json::Value tool = member_or_null(event, "tool");
            auto result = worker_file_tool_execute(state, launch.owner, task, tool.is_string() ? tool.as_string() : "",
                                                   member_or_null(event, "arguments"));
            // A tool failure is an object with code and message, while the cancelled case is a
            // bare string; readers of "error" must accept both.
            outcome = result ? std::move(*result)
                             : json::object({{"error", json::object({{"code", json::Value(result.error().code)},
                                                                     {"message", json::Value(result.error().message)}})}});
        }
        // Only these members are logged. The "files" of a listing, for instance, reach the run but
        // not the log.
        json::Value logged = json::object({{"type", json::Value("toolResult")},
                                           {"requestId", member_or_null(event, "requestId")},
                                           {"tool", member_or_null(event, "tool")},
                                           {"error", member_or_null(outcome, "error")},
                                           {"saved", member_or_null(outcome, "saved")},
                                           {"path", member_or_null(outcome, "path")},
                                           {"bytes", member_or_null(outcome, "bytes")}});
        if (auto stored = agent_task_event_append(state, task.id, logged); !stored) return stored;
        return launch.engine->deliver(launch.owner, task.runId,
                                      json::object({{"type", json::Value("response")},
                                                    {"requestId", member_or_null(event, "requestId")},
                                                    {"value", json::object({{"result", std::move(outcome)}})}}));
    }
    // An approval or a question is the user's: a task nobody watches ends instead of answering it.
    if (is_type(event, "request")) return fail("USER_INPUT_REQUIRED", "子任务需要人工确认，已停止执行");
    return {};
}

// The final record, tried again after each wait when the store refuses it.
void write_final(app::ManagedState& state, const WorkerLaunch& launch, const std::string& status,
                 const TaskOutcome& outcome) {
    const auto* engines = state.try_get<AgentTaskEngines>();
    std::vector<std::chrono::milliseconds> waits = engines ? engines->final_write_retries
                                                           : std::vector<std::chrono::milliseconds>{};
    // With the default waits of 500 ms, 1 s, 2 s and 4 s there are five attempts over at least 7.5
    // s; the refusal at attempt 4 equals waits.size() and gives up. final_write_refused hears of
    // that last refusal too.
    for (std::size_t attempt = 0;; ++attempt) {
        auto written = agent_task_finish(state, launch.owner, launch.record.id, status, outcome);
        if (written) return;
        if (engines && engines->final_write_refused) engines->final_write_refused(attempt);
        if (attempt == waits.size()) {
            std::fprintf(stderr, "Tellan agent task %s: final status \"%s\" not saved (%s)\n",
                         launch.record.id.c_str(), status.c_str(), written.error().message.c_str());
            return;
        }
        std::this_thread::sleep_for(waits[attempt]);
    }
}

}  // namespace

void agent_task_worker(app::ManagedState& state, WorkerLaunch launch) {
    const auto& task = launch.record;
    std::optional<Result<json::Value>> outcome;
    if (launch.cancel->load()) {
        outcome = json::object({{"status", json::Value("interrupted")}});
    } else {
        (void)agent_task_mark_running(state, launch.owner, task.id);
        TaskTurn turn{task.runId, task.id, launch.prompt, task.modelRoute};
        auto engine = launch.engine;
        // state and launch are captured by reference, which holds because running.get() is reached
        // before this function returns.
        auto running = std::async(std::launch::async, [&state, &launch, engine, turn] {
            try {
                return engine->run_turn(turn, [&state, &launch](json::Value event) {
                    return handle_event(state, launch, std::move(event));
                });
            } catch (...) {
                // Without this catch, running.get() would rethrow on the worker's thread, and an
                // exception leaving a detached thread ends the process.
                return Result<json::Value>(std::unexpected(CommandError("AGENT_WORKER", "子任务执行中断")));
            }
        });
        // The interrupt is sent again on each tick until the turn returns, so one that deliver
        // refuses is followed by another.
        while (running.wait_for(kCancelTick) != std::future_status::ready)
            if (launch.cancel->load()) (void)engine->deliver(launch.owner, task.runId, json::object({{"type", json::Value("interrupt")}}));
        outcome = running.get();
    }

    std::string status;
    // The cancel flag outranks the turn's own result: a turn that completed after cancel was set
    // is still "cancelled". Without cancel, an error is "failed" and a status other than
    // "completed" becomes "interrupted".
    if (launch.cancel->load()) status = "cancelled";
    else if (!*outcome) status = "failed";
    else if (member_or_null(**outcome, "status").is_string() && member_or_null(**outcome, "status").as_string() == "completed")
        status = "completed";
    else status = "interrupted";

    if (const auto* engines = state.try_get<AgentTaskEngines>(); engines && engines->close_receipt)
        (void)engines->close_receipt(launch.owner, task.runId, status);
    TaskOutcome final_outcome = *outcome ? TaskOutcome(**outcome) : TaskOutcome(outcome->error().message);
    write_final(state, launch, status, final_outcome);
    // Comes before the registry entry is erased, so a caller told that the tasks are idle finds
    // this engine already reset.
    if (launch.engine->reset) launch.engine->reset();
    auto& registry = running_agent_tasks();
    {
        std::lock_guard hold(registry.lock);
        registry.tasks.erase(task.id);
    }
    registry_emptied().notify_all();
}

void start_agent_task_worker(app::ManagedState& state, WorkerLaunch launch) {
    // The thread is detached and keeps only a reference to state, so state must outlive the
    // worker; wait_agent_tasks_idle is the way to wait for that.
    std::thread([&state, launch = std::move(launch)]() mutable { agent_task_worker(state, std::move(launch)); }).detach();
}

bool wait_agent_tasks_idle(std::chrono::milliseconds limit) {
    auto& registry = running_agent_tasks();
    std::unique_lock hold(registry.lock);
    // The predicate is tested under registry.lock before the first wait, so an empty registry
    // returns true at once; false means tasks were still registered at the limit.
    return registry_emptied().wait_for(hold, limit, [&registry] { return registry.tasks.empty(); });
}

}  // namespace tellan::agent_tasks
