// The command bodies over jobs: starting the job of an approved plan and the read-only
// queries (events after a seq, the job of a plan, the verified artifact, recent jobs).
// Each opens the ledger for itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/task_engine/artifacts.hpp"
#include "tellan/task_engine/job_records.hpp"

namespace tellan::task_engine {

inline constexpr std::uint32_t kEventsPerCommand = 500;
inline constexpr std::uint32_t kJobsPerList = 100;

// Creates (or finds again) the job of an approved plan that belongs to this account and
// conversation. Registering and starting the job's task is the caller's.
Result<Job> jobs_start(const std::filesystem::path& ledger_path, std::string_view account_id,
                       std::string_view conversation_id, std::string_view plan_id, std::string_view plan_hash,
                       std::string_view approval_id, std::string_view idempotency_key,
                       const Clock& clock = UtcTime::now);

// The job's events after `after_seq`; none for a job of a plan hidden from `account_id`.
Result<std::vector<JobEvent>> jobs_events(const std::filesystem::path& ledger_path,
                                          std::optional<std::string_view> account_id, std::string_view job_id,
                                          std::uint64_t after_seq);
// The plan's first job; none when the plan is hidden from `account_id`.
Result<std::optional<Job>> jobs_for_plan(const std::filesystem::path& ledger_path,
                                         std::optional<std::string_view> account_id, std::string_view plan_id);
Result<core::Manifest> artifacts_inspect(const std::filesystem::path& ledger_path, std::string_view job_id,
                                         const ArtifactServices& services);
// The account's 100 newest jobs, newest first.
Result<std::vector<Job>> jobs_list(const std::filesystem::path& ledger_path, std::string_view account_id);

}  // namespace tellan::task_engine
