// The schedule store: imagery plan schedules and their runs in the task ledger. Creating is
// idempotent; due schedules become queued runs on their period grid; a run is worked on by
// the worker that holds its short lease. The store decides nothing about execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/schedule.hpp"

namespace tellan::task_engine {

inline constexpr std::int64_t kScheduleLeaseSeconds = 15;
inline constexpr std::int64_t kMaxScheduleLeadSeconds = 31'622'400;  // 366 days
inline constexpr std::uint32_t kMinRepeatSeconds = 60;
inline constexpr std::uint32_t kMaxRepeatSeconds = 31'536'000;  // 365 days
inline constexpr std::uint8_t kMaxScheduleRetries = 3;

struct NewSchedule {
    std::string conversationId;
    std::string idempotencyKey;
    std::string name;
    std::optional<std::string> templatePlanId;
    TaskSpec templateSpec;
    UtcTime nextRunAt;
    std::optional<std::uint32_t> repeatSeconds;  // none: a one-time schedule
    std::uint8_t maxRetries = 0;
};

Result<std::optional<Schedule>> schedule_get(Ledger& ledger, std::string_view owner, std::string_view schedule_id);
// At most 100, by next run time, then id.
Result<std::vector<Schedule>> schedule_list(Ledger& ledger, std::string_view owner, std::string_view conversation_id);

// Returns the schedule already stored under the owner, conversation and key unchanged when
// it has the same template plan, first run time, interval and retries (IDEMPOTENCY_CONFLICT
// otherwise, before any other check); else checks them and stores a new enabled schedule.
Result<Schedule> schedule_create(Ledger& ledger, std::string_view owner, NewSchedule request, UtcTime now);

// Enables or disables a schedule, optionally with a new next run time, in one writer
// transaction so that a concurrent claim cannot be overwritten.
Result<Schedule> schedule_set_enabled(Ledger& ledger, std::string_view owner, std::string_view schedule_id,
                                      bool enabled, std::optional<UtcTime> next_run_at, UtcTime now);

// Turns the owner's due schedules without an active run (at most 10) into queued runs and
// moves each schedule on, all in one transaction.
Result<std::vector<std::pair<Schedule, ScheduleRun>>> schedule_claim_due(Ledger& ledger, std::string_view owner,
                                                                         UtcTime now);

// Leases an active run to `lease_owner` for 15 seconds; none when another worker's lease
// is live, the run is finished or unknown, or its next attempt is still ahead.
Result<std::optional<ScheduleRun>> schedule_run_claim(Ledger& ledger, std::string_view run_id,
                                                      std::string_view lease_owner, UtcTime now);

// Where a page of unfinished runs ends: the last run's scheduled time and id.
struct ScheduleRunCursor {
    UtcTime scheduledAt;
    std::string runId;
};
// One page of the owner's unfinished runs, newest scheduled time first (then id, descending),
// after the cursor when one is given; at most `limit` (1 to 100).
Result<std::vector<ScheduleRun>> schedule_runs_unfinished_page(Ledger& ledger, std::string_view owner,
                                                               const std::optional<ScheduleRunCursor>& after,
                                                               std::uint32_t limit);
// The owner's unfinished run with this id, however many others there are; none otherwise.
Result<std::optional<ScheduleRun>> schedule_run_unfinished_get(Ledger& ledger, std::string_view owner,
                                                               std::string_view run_id);

// At most 100 runs of the owner's schedules, newest scheduled time first.
Result<std::vector<ScheduleRun>> schedule_runs_list(Ledger& ledger, std::string_view owner,
                                                    std::optional<std::string_view> conversation_id, bool active_only);

// Writes the run while the stored run is active and leased to the run's `leaseOwner`. A
// write that does not land (the run finished, or another worker holds it) is refused with
// SCHEDULE_RUN_LOST.
Result<void> schedule_run_update_state(Ledger& ledger, const ScheduleRun& run);

}  // namespace tellan::task_engine
