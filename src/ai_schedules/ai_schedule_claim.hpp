// Claiming due work of one owner: the oldest queued run, else the earliest due schedule
// without an active run turned into a new run; the run is started within the same
// immediate transaction.
#pragma once

#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/records/agent_work_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::ai_schedules {

struct ClaimedRun {
    records::AiSchedule schedule;
    records::AiRun run;
};

// The first grid time (`next` plus whole periods) whose whole seconds lie after `now`.
UtcTime next_grid_time(UtcTime next, std::uint32_t period, UtcTime now);

// The caller holds GATE. Nothing to run, the started pair, or a store error with nothing
// changed. Records that do not read are set aside (the run failed, the schedule switched
// off, a line on standard error) so that they never block later claims.
Result<std::optional<ClaimedRun>> ai_schedule_claim_due(const app::ManagedState& state, const std::string& owner);

}  // namespace tellan::ai_schedules
