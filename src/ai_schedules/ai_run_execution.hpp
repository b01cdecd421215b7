// Executing a claimed AI run: the agent turn with its event handler (time limit, owner and
// cancellation checks, stored events, tool calls answered in this process), a timer that
// interrupts a silent turn, the final write, and the recovery of runs left running.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "ai_schedules/ai_schedule_claim.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::ai_schedules {

inline constexpr std::string_view kRetryNotice =
    "上次定时执行中断或失败。这次由用户点击重试。先核对现有成果及工具记录，避免重复已完成的操作。";

struct AiRunContext {
    app::ManagedState& state;
    std::string run_id;
    std::string owner_id;
    std::string conversation_id;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<bool>> needs_input = std::make_shared<std::atomic<bool>>(false);
};

// The agent's input: the prompt, from the second attempt on behind the retry notice.
std::string ai_run_input(const records::AiSchedule& schedule, const records::AiRun& run);

// The handler of one event of the turn; an error ends the turn with it.
Result<void> ai_run_stream_event(AiRunContext& context, json::Value event);

// Runs the turn and writes the run's final state (retried when the store refuses it); gives
// whether that write went through.
bool ai_run_execute(app::ManagedState& state, ClaimedRun claimed);

// Every run left "running", of every owner, becomes "interrupted"; the first error after
// every run has been visited.
Result<void> ai_runs_recover_interrupted(const app::ManagedState& state);

}  // namespace tellan::ai_schedules
