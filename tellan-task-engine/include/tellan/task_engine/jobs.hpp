// Download jobs in the ledger: creation from an approved plan, the versioned state machine
// with its numbered events, progress and processing events, and the job readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/source_records.hpp"

namespace tellan::task_engine {

inline constexpr std::size_t kMaxIdempotencyKeyBytes = 128;
inline constexpr std::uint32_t kMaxEventsPerRead = 1000;
inline constexpr std::uint32_t kMaxRecentJobs = 200;

// Makes the one job of an approved plan, idempotently: an exact repeat, or a new key for a
// plan that already has its job at the same hash, returns the existing job.
Result<Job> ledger_create_job(Ledger& ledger, std::string_view plan_id, std::string_view plan_hash,
                              std::string_view approval_id, std::string_view idempotency_key,
                              const RegisteredSource& source, UtcTime now);

Result<std::optional<Job>> ledger_job_get(Ledger& ledger, std::string_view job_id);

// Moves the job from `from` to `to` and writes the event; only the `from` state is checked.
Result<Job> ledger_transition_job(Ledger& ledger, std::string_view job_id, JobState from, JobState to,
                                  std::optional<std::string_view> error_code, UtcTime now,
                                  std::optional<FailureDiagnostic> failure = std::nullopt);

// Pause and cancel of a job whose task is not running.
Result<Job> ledger_pause_job(Ledger& ledger, std::string_view job_id, UtcTime now);
Result<Job> ledger_cancel_job(Ledger& ledger, std::string_view job_id, UtcTime now);
Result<Job> ledger_resume_paused_job(Ledger& ledger, std::string_view job_id, UtcTime now);
// Re-queues a failed job when the failure that stopped it is one that may pass by itself.
Result<Job> ledger_retry_failed_job(Ledger& ledger, std::string_view job_id, UtcTime now);

Result<void> ledger_record_progress(Ledger& ledger, std::string_view job_id, std::uint64_t completed,
                                    std::uint64_t total, UtcTime now);
Result<void> ledger_record_processing_stage(Ledger& ledger, std::string_view job_id, std::string_view stage,
                                            UtcTime now);
Result<void> ledger_record_processing_diagnostic(Ledger& ledger, std::string_view job_id, json::Value diagnostic,
                                                 UtcTime now);
// The JSON text of the newest event's diagnostic object; none when no event has one.
Result<std::optional<std::string>> ledger_last_diagnostic(Ledger& ledger, std::string_view job_id);

// The most tiles any progress event of the job counted; 0 before the first.
Result<std::uint64_t> ledger_completed_tiles(Ledger& ledger, std::string_view job_id);

// Events with seq above `after`, ascending, at most `limit` (1 to 1000).
Result<std::vector<JobEvent>> ledger_job_events_after(Ledger& ledger, std::string_view job_id, std::int64_t after,
                                                      std::uint32_t limit);
// The plan's earliest job.
Result<std::optional<Job>> ledger_first_job_for_plan(Ledger& ledger, std::string_view plan_id);
// The account's newest jobs (through the owner binding of their plans), newest first,
// at most `limit` (1 to 200).
Result<std::vector<Job>> ledger_recent_jobs(Ledger& ledger, std::string_view owner_id, std::uint32_t limit);

// The ids of the plans that have at least one job.
Result<std::vector<std::string>> ledger_plans_with_jobs(Ledger& ledger);

}  // namespace tellan::task_engine
