// The imagery plan schedule runner of the background runtime: each tick queues the due runs
// of the signed-in account and drives every unfinished run towards an end, planning the
// template into a fresh folder, starting or following the plan's job and retrying transient
// failures after growing delays.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::schedules {

inline constexpr auto kPlanTickPause = std::chrono::seconds(3);

struct PlanTickEnv {
    std::string worker_id;  // this process's name as lease owner
    Clock clock = UtcTime::now;
    // The background runtime's stopping flag; unset reads as never stopping.
    std::function<bool()> stopping;
};

// One tick, under the plan-schedule gate of AppState.
Result<void> plan_schedule_tick(app::ManagedState& state, const PlanTickEnv& env);

// 15 x 2^min(attempt, 3) seconds.
std::int64_t retry_delay_seconds(std::uint8_t attempt);

// Starts the runner with a fresh worker id on a thread of its own, never joined. Fails when
// the system refuses the thread.
std::expected<void, std::string> spawn_plan_schedule_runner(app::ManagedState& state, std::function<bool()> stopping);

}  // namespace tellan::schedules
