// Inspection and recovery of job bundles.
#include "tellan/task_engine/artifacts.hpp"

#include <system_error>

#include "record_rows.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::task_engine {
namespace fs = std::filesystem;
namespace {

// Settles jobs that have written a bundle but are still in the verifying state, and rechecks the
// bundles of finished jobs on request. Both paths load the job and its plan, then run the same
// verification of bundle, owner and coordinate system. Inspection leaves the job as it is, while
// recovery records the outcome as a state change and, on success, clears the job's working folder.
// The batch form applies recovery to each verifying job in turn.
constexpr std::string_view kVerifyingJobs = "SELECT job_id FROM jobs WHERE state='verifying'";
constexpr std::string_view kWebMercator = "EPSG:3857";

// The job's plan request, or PLAN_NOT_FOUND.
Result<TaskSpec> plan_spec_of(Ledger& ledger, std::string_view plan_id) {
    auto plan = ledger_plan_get(ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "Plan was not found");
    return std::move((*plan)->plan.spec);
}

// Ownership is checked before the coordinate system, so a bundle of another job found in the
// output directory is reported as ARTIFACT_OWNERSHIP even when its coordinates differ too.
Result<core::Manifest> verified(std::string_view job_id, const TaskSpec& spec, const ArtifactServices& services) {
    auto manifest = services.verify_bundle(spec.outputDirectory);
    if (!manifest) return manifest;
    auto owned = artifact_identity_check(job_id, std::move(*manifest), spec);
    if (!owned) return owned;
    if (auto r = artifact_crs_check(*owned, spec); !r) return std::unexpected(r.error());
    return owned;
}

// Deletes the job's working folder in the tile cache when it really lies directly inside it.
void remove_job_cache_folder(const fs::path& cache, std::string_view job_id) {
    std::error_code ec;
    // Both paths are made canonical because links and ".." would defeat a plain text comparison:
    // an id such as "../x" resolves to a folder whose parent is not the cache root, and nothing is
    // deleted. A missing folder also ends here quietly.
    const fs::path root = fs::canonical(cache, ec);
    if (ec) return;
    const fs::path folder = fs::canonical(cache / job_id, ec);
    if (ec || folder.parent_path() != root) return;
    fs::remove_all(folder, ec);
}

}  // namespace

Result<core::Manifest> artifact_identity_check(std::string_view job_id, core::Manifest manifest, const TaskSpec&) {
    if (manifest.id != std::string(kJobBundlePrefix) + std::string(job_id))
        return fail("ARTIFACT_OWNERSHIP", "Artifact belongs to another job");
    return manifest;
}

Result<void> artifact_crs_check(const core::Manifest& manifest, const TaskSpec& spec) {
    const std::string_view expected = spec.exportOptions && spec.exportOptions->targetCrs
                                          ? std::string_view(*spec.exportOptions->targetCrs)
                                          : kWebMercator;
    // Only "analysis" assets are compared, as exact text, so a manifest without one passes. With
    // no targetCrs in the plan, such an asset must say "EPSG:3857".
    for (const auto& asset : manifest.assets)
        if (asset.role == "analysis" && asset.crs != expected)
            return fail("ARTIFACT_CRS_MISMATCH", "Artifact coordinate system differs from the approved plan");
    return {};
}

Result<core::Manifest> ledger_inspect_artifact(Ledger& ledger, std::string_view job_id, const ArtifactServices& services) {
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", "Job was not found");
    if ((*job)->state != JobState::completed && (*job)->state != JobState::partial)
        return fail("ARTIFACT_NOT_READY", "Job has no completed artifact to inspect");
    auto spec = plan_spec_of(ledger, (*job)->planId);
    if (!spec) return std::unexpected(spec.error());
    return verified(job_id, *spec, services);
}

Result<core::Manifest> ledger_recover_verifying_job(Ledger& ledger, std::string_view job_id,
                                                    const ArtifactServices& services, const Clock& clock) {
    auto job = ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return fail("JOB_NOT_FOUND", "Job was not found");
    if ((*job)->state != JobState::verifying) return fail("JOB_STATE_CONFLICT", "Only a verifying job can be recovered");
    auto spec = plan_spec_of(ledger, (*job)->planId);
    if (!spec) return std::unexpected(spec.error());

    auto manifest = verified(job_id, *spec, services);
    if (!manifest) {
        // A failed check ends the job as failed under the check's own error code. The caller still
        // receives that error, although the state change succeeded.
        auto failed = ledger_transition_job(ledger, job_id, JobState::verifying, JobState::failed,
                                            manifest.error().code, clock());
        if (!failed) return std::unexpected(failed.error());
        return manifest;
    }
    // A "partial" quality status gives a partial job; any other status gives a completed one.
    const JobState target = manifest->quality.status == "partial" ? JobState::partial : JobState::completed;
    if (auto r = ledger_transition_job(ledger, job_id, JobState::verifying, target, std::nullopt, clock()); !r)
        return std::unexpected(r.error());
    // The working folder goes only after the new state is recorded, so a refused transition leaves
    // it in place. An error from here on reaches the caller with the job already settled.
    auto cache = services.cache_location(ledger.path);
    if (!cache) return std::unexpected(cache.error());
    remove_job_cache_folder(*cache, job_id);
    return manifest;
}

Result<std::uint64_t> ledger_recover_verifying_jobs(Ledger& ledger, const ArtifactServices& services,
                                                    const Clock& clock) {
    // All ids are read first, so the state changes below do not disturb the query.
    auto ids = rows::query_texts(ledger, kVerifyingJobs);
    if (!ids) return std::unexpected(ids.error());
    std::uint64_t settled = 0;
    for (const auto& id : *ids) {
        auto recovered = ledger_recover_verifying_job(ledger, id, services, clock);
        if (recovered) {
            ++settled;
            continue;
        }
        // The error alone does not tell whether the job was settled, so its state is read again.
        auto job = ledger_job_get(ledger, id);
        if (!job) return std::unexpected(job.error());
        const bool ended = *job && ((*job)->state == JobState::completed || (*job)->state == JobState::partial ||
                                    (*job)->state == JobState::failed);
        // Jobs that ended, or left the verifying state meanwhile, are passed over without being
        // counted: one job recovered and one marked failed return 1. Any other error stops the
        // loop before the remaining ids.
        if (ended || recovered.error().code == "JOB_STATE_CONFLICT") continue;
        return std::unexpected(recovered.error());
    }
    return settled;
}

}  // namespace tellan::task_engine
