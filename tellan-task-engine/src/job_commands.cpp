// Job start and job query command bodies.
#include "tellan/task_engine/job_commands.hpp"

#include <limits>

#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::task_engine {

// These command bodies open the ledger by path on every call and hand the work to the ledger
// functions, passing any error straight back. Starting a job checks the plan, its owner and its
// source first, then lets ledger_create_job decide under its write lock. The event and plan
// queries treat a plan hidden from the account as an empty result, not an error.
Result<Job> jobs_start(const std::filesystem::path& ledger_path, std::string_view account_id,
                       std::string_view conversation_id, std::string_view plan_id, std::string_view plan_hash,
                       std::string_view approval_id, std::string_view idempotency_key, const Clock& clock) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto plan = ledger_plan_get(*ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "Plan was not found");
    // Runs after the lookup above, so an unknown plan id reports PLAN_NOT_FOUND and not an
    // ownership error.
    if (auto r = plan_owner_check(*ledger, account_id, conversation_id, plan_id); !r) return std::unexpected(r.error());
    auto source = ledger_source_get(*ledger, (*plan)->plan.spec.sourceId);
    if (!source) return std::unexpected(source.error());
    if (!*source) return fail("SOURCE_UNAUTHORIZED", "图源已移除，请重新配置图源");
    // The reads above hold no write lock, so ledger_create_job loads the plan again and compares
    // its hash with the one given here.
    return ledger_create_job(*ledger, plan_id, plan_hash, approval_id, idempotency_key, **source, clock());
}

Result<std::vector<JobEvent>> jobs_events(const std::filesystem::path& ledger_path,
                                          std::optional<std::string_view> account_id, std::string_view job_id,
                                          std::uint64_t after_seq) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto job = ledger_job_get(*ledger, job_id);
    if (!job) return std::unexpected(job.error());
    // An unknown job skips the visibility check and falls through to the event query, which finds
    // no rows for it.
    if (*job) {
        auto hidden = plan_hidden_from(*ledger, account_id, (*job)->planId);
        if (!hidden) return std::unexpected(hidden.error());
        if (*hidden) return std::vector<JobEvent>{};
    }
    // No seq is above the largest signed value, so a larger `after` reads nothing either.
    const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(after_seq, std::numeric_limits<std::int64_t>::max()));
    // Returns one page at most; a caller reads on by passing the last seq it received as
    // after_seq.
    return ledger_job_events_after(*ledger, job_id, after, kEventsPerCommand);
}

Result<std::optional<Job>> jobs_for_plan(const std::filesystem::path& ledger_path,
                                         std::optional<std::string_view> account_id, std::string_view plan_id) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto hidden = plan_hidden_from(*ledger, account_id, plan_id);
    if (!hidden) return std::unexpected(hidden.error());
    // The answer is the same as for a plan without a job, so the caller cannot tell the two apart.
    if (*hidden) return std::optional<Job>{};
    return ledger_first_job_for_plan(*ledger, plan_id);
}

Result<core::Manifest> artifacts_inspect(const std::filesystem::path& ledger_path, std::string_view job_id,
                                         const ArtifactServices& services) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    return ledger_inspect_artifact(*ledger, job_id, services);
}

Result<std::vector<Job>> jobs_list(const std::filesystem::path& ledger_path, std::string_view account_id) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    // Only jobs whose plan has an owner row for this account are listed, newest first.
    return ledger_recent_jobs(*ledger, account_id, kJobsPerList);
}

}  // namespace tellan::task_engine
