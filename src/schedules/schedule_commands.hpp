// The imagery plan schedule commands: create a schedule from a stored plan of the workspace,
// list schedules and runs, switch a schedule on or off and cancel a run with its job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/schedule.hpp"

namespace tellan::app {
// Declares what callers get back from the plan schedule commands and how it is written as JSON.
// The commands take the app's managed state and answer with a Result, so a refusal arrives as a
// CommandError. Those that create, list or switch schedules return ScheduleSummary, while the run
// commands hand out the engine's own ScheduleRun. Create, switch and cancel also take a clock,
// UtcTime::now by default, so a caller can set the time they see.
class ManagedState;
}

namespace tellan::schedules {

// Used when the caller gives no retry count. Retries come on top of the first attempt, so 2 allows
// three attempts; an explicit 0 is kept and allows one.
inline constexpr std::uint8_t kDefaultMaxRetries = 2;
inline constexpr std::string_view kRunGone = "运行记录不存在或已经结束";

struct ScheduleSummary {
    std::optional<std::string> templatePlanId;
    std::string scheduleId;
    std::string conversationId;
    std::string name;
    bool enabled = true;
    UtcTime nextRunAt;
    // Without a value the schedule runs once and is switched off when that run is made.
    std::optional<std::uint32_t> repeatSeconds;
    std::uint8_t maxRetries = 0;
    std::string sourceId;
    std::vector<std::uint8_t> zoomLevels;
    bool appMustBeRunning = true;
    friend bool operator==(const ScheduleSummary&, const ScheduleSummary&) = default;
};
constexpr auto json_record(json::tag<ScheduleSummary>) {
    using namespace json::decl;
    using S = ScheduleSummary;
    // The JSON text follows the order of these fields, templatePlanId first.
    return record<S>("ScheduleSummary", rejecting, field("templatePlanId", &S::templatePlanId),
                     field("scheduleId", &S::scheduleId), field("conversationId", &S::conversationId),
                     field("name", &S::name), field("enabled", &S::enabled), field("nextRunAt", &S::nextRunAt),
                     field("repeatSeconds", &S::repeatSeconds), field("maxRetries", &S::maxRetries),
                     field("sourceId", &S::sourceId), field("zoomLevels", &S::zoomLevels),
                     field("appMustBeRunning", &S::appMustBeRunning));
}

ScheduleSummary schedule_summary(const task_engine::Schedule& schedule);

// executionId identifies the request: repeated with the same plan, time, repeat and retries it
// returns the first schedule, even under another name; a different time or retry count is refused
// with IDEMPOTENCY_CONFLICT.
Result<ScheduleSummary> schedules_create(app::ManagedState& state, const std::string& conversationId,
                                         const std::string& planId, const std::string& name, UtcTime nextRunAt,
                                         std::optional<std::uint32_t> repeatSeconds,
                                         std::optional<std::uint8_t> maxRetries, const std::string& executionId,
                                         const Clock& clock = UtcTime::now);
Result<std::vector<ScheduleSummary>> schedules_list(app::ManagedState& state, const std::string& conversationId);
Result<std::vector<task_engine::ScheduleRun>> schedules_runs(app::ManagedState& state,
                                                             const std::string& conversationId);
Result<ScheduleSummary> schedules_set_enabled(app::ManagedState& state, const std::string& scheduleId, bool enabled,
                                              std::optional<UtcTime> nextRunAt, const Clock& clock = UtcTime::now);
// Under the plan-schedule gate: the account's unfinished run of that id, whichever its age.
Result<task_engine::ScheduleRun> schedules_cancel_run(app::ManagedState& state, const std::string& runId,
                                                      const Clock& clock = UtcTime::now);

}  // namespace tellan::schedules
