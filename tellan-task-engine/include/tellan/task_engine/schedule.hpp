// The records of imagery plan schedules and their runs, as the schedule store keeps them
// in the `body` columns of `schedules` and `schedule_runs`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

struct Schedule {
    std::string scheduleId;  // "schedule-" and 64 hexadecimal digits
    std::string ownerId;
    std::string conversationId;
    std::string name;
    std::optional<std::string> templatePlanId;
    TaskSpec templateSpec;  // JSON key "template": the request planned at each run
    bool enabled = true;
    UtcTime nextRunAt;
    std::optional<std::uint32_t> repeatSeconds;  // none: a one-time schedule
    std::uint8_t maxRetries = 0;
    UtcTime createdAt;
    // The first run time asked for; what a repeated creation is compared with. Schedules
    // stored before it was kept have none.
    std::optional<UtcTime> initialNextRunAt;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};
constexpr auto json_record(json::tag<Schedule>) {
    using namespace json::decl;
    using S = Schedule;
    return record<S>("Schedule", skipping, field("scheduleId", &S::scheduleId), field("ownerId", &S::ownerId),
                     field("conversationId", &S::conversationId), field("name", &S::name),
                     field("templatePlanId", &S::templatePlanId), field("template", &S::templateSpec),
                     field("enabled", &S::enabled), field("nextRunAt", &S::nextRunAt),
                     field("repeatSeconds", &S::repeatSeconds), field("maxRetries", &S::maxRetries),
                     field("createdAt", &S::createdAt),
                     field("initialNextRunAt", &S::initialNextRunAt).skip_if_none());
}

// Run states; the record keeps any text, the store accepts these eight.
namespace run_state {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view paused = "paused";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view retrying = "retrying";
inline constexpr std::string_view succeeded = "succeeded";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view waiting_confirmation = "waiting_confirmation";
}  // namespace run_state

bool is_schedule_run_state(std::string_view state);
// "succeeded", "failed" and "cancelled" are final.
bool is_terminal_run_state(std::string_view state);

struct ScheduleRun {
    std::string runId;  // random version 4 UUID
    std::string scheduleId;
    UtcTime scheduledAt;
    std::string state;
    std::uint8_t attempt = 0;
    UtcTime nextAttemptAt;
    UtcTime leaseUntil;
    std::optional<std::string> leaseOwner;
    std::optional<std::string> planId;
    std::optional<std::string> jobId;
    std::optional<std::string> errorCode;
    std::optional<UtcTime> finishedAt;
    friend bool operator==(const ScheduleRun&, const ScheduleRun&) = default;
};
constexpr auto json_record(json::tag<ScheduleRun>) {
    using namespace json::decl;
    using R = ScheduleRun;
    return record<R>("ScheduleRun", skipping, field("runId", &R::runId), field("scheduleId", &R::scheduleId),
                     field("scheduledAt", &R::scheduledAt), field("state", &R::state), field("attempt", &R::attempt),
                     field("nextAttemptAt", &R::nextAttemptAt), field("leaseUntil", &R::leaseUntil),
                     field("leaseOwner", &R::leaseOwner), field("planId", &R::planId), field("jobId", &R::jobId),
                     field("errorCode", &R::errorCode), field("finishedAt", &R::finishedAt));
}

inline std::string schedule_serialize(const Schedule& s) { return json::to_text(s); }
inline std::string schedule_run_serialize(const ScheduleRun& r) { return json::to_text(r); }
inline std::expected<Schedule, std::string> schedule_read(std::string_view text) {
    return json::from_text<Schedule>(text);
}
inline std::expected<ScheduleRun, std::string> schedule_run_read(std::string_view text) {
    return json::from_text<ScheduleRun>(text);
}

}  // namespace tellan::task_engine
