// The data-schedule commands: create a schedule from a finished data-download task, list
// schedules and runs, switch a schedule on or off, and cancel a run with its task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data_schedules/data_schedule_records.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::data_schedules {

Result<DataSchedule> data_schedules_create(app::ManagedState& state, const std::string& conversationId,
                                           const std::string& taskId, const std::string& name, UtcTime nextRunAt,
                                           std::optional<std::uint32_t> repeatSeconds,
                                           const std::string& executionId, const Clock& clock = UtcTime::now);
Result<std::vector<DataSchedule>> data_schedules_list(app::ManagedState& state, const std::string& conversationId);
Result<std::vector<DataScheduleRun>> data_schedules_runs(app::ManagedState& state, const std::string& conversationId);
Result<DataSchedule> data_schedules_set_enabled(app::ManagedState& state, const std::string& scheduleId, bool enabled,
                                                std::optional<UtcTime> nextRunAt, const Clock& clock = UtcTime::now);
Result<DataScheduleRun> data_schedules_cancel_run(app::ManagedState& state, const std::string& runId,
                                                  const Clock& clock = UtcTime::now);

}  // namespace tellan::data_schedules
