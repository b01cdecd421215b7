// The data-schedule runner of the background runtime: every tick queues one run for each due
// schedule of the signed-in account, moves the schedule on, and then follows the account's
// live runs through their data-download tasks.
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

namespace tellan::data_schedules {

inline constexpr auto kTickPause = std::chrono::seconds(3);

struct TickEnv {
    Clock clock = UtcTime::now;
    // The background runtime's stopping flag; unset reads as never stopping.
    std::function<bool()> stopping;
};

// One tick, under the gate.
Result<void> data_schedule_tick(app::ManagedState& state, const TickEnv& env = {});

// Starts the runner on a thread of its own, never joined: a tick, its outcome dropped
// whatever it was, then the pause. Fails when the system refuses the thread.
std::expected<void, std::string> spawn_data_schedule_runner(app::ManagedState& state, std::function<bool()> stopping);

}  // namespace tellan::data_schedules
