// Data schedules and their runs as the commands answer them: one declaration each gives the
// compact text in declared order and the JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::data_schedules {

struct DataSchedule {
    std::string id;
    std::string conversationId;
    std::string templateTaskId;
    std::string name;
    bool enabled = true;
    UtcTime nextRunAt;
    std::optional<std::uint32_t> repeatSeconds;  // none: runs once
    bool appMustBeRunning = true;                // read outside the background runtime
    friend bool operator==(const DataSchedule&, const DataSchedule&) = default;
};
constexpr auto json_record(json::tag<DataSchedule>) {
    using namespace json::decl;
    using S = DataSchedule;
    return record<S>("DataSchedule", rejecting, field("id", &S::id), field("conversationId", &S::conversationId),
                     field("templateTaskId", &S::templateTaskId), field("name", &S::name),
                     field("enabled", &S::enabled), field("nextRunAt", &S::nextRunAt),
                     field("repeatSeconds", &S::repeatSeconds), field("appMustBeRunning", &S::appMustBeRunning));
}

struct DataScheduleRun {
    std::string id;
    std::string scheduleId;
    std::string conversationId;
    UtcTime scheduledAt;
    std::string state;
    std::optional<std::string> taskId;
    std::optional<std::string> error;
    UtcTime updatedAt;
    friend bool operator==(const DataScheduleRun&, const DataScheduleRun&) = default;
};
constexpr auto json_record(json::tag<DataScheduleRun>) {
    using namespace json::decl;
    using R = DataScheduleRun;
    return record<R>("DataScheduleRun", rejecting, field("id", &R::id), field("scheduleId", &R::scheduleId),
                     field("conversationId", &R::conversationId), field("scheduledAt", &R::scheduledAt),
                     field("state", &R::state), field("taskId", &R::taskId), field("error", &R::error),
                     field("updatedAt", &R::updatedAt));
}

// Compact text, members in declared order, every member present (null when empty).
inline std::string write_data_schedule_text(const DataSchedule& s) { return json::to_text(s); }
inline std::string write_data_schedule_run_text(const DataScheduleRun& r) { return json::to_text(r); }

}  // namespace tellan::data_schedules
