// The verified output bundle of a job: inspection of a finished job's bundle, and the
// recovery that settles jobs left in "verifying".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "tellan/base/utc_time.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

inline constexpr std::string_view kJobBundlePrefix = "tellan-agent-job-";

// Services of the imagery acquisition and the tile cache that artifacts rely on.
struct ArtifactServices {
    // The bundle's manifest once the bundle and its files agree with it; writes nothing.
    std::function<Result<core::Manifest>(const std::filesystem::path& bundle)> verify_bundle;
    // The folder of the shared tile cache for the ledger at this path (CACHE_ERROR).
    std::function<Result<std::filesystem::path>(const std::filesystem::path& ledger_path)> cache_location;
};

// ARTIFACT_OWNERSHIP unless the manifest's id is the bundle identity of the job.
Result<core::Manifest> artifact_identity_check(std::string_view job_id, core::Manifest manifest, const TaskSpec& spec);
// ARTIFACT_CRS_MISMATCH unless every analysis asset is in the plan's output CRS.
Result<void> artifact_crs_check(const core::Manifest& manifest, const TaskSpec& spec);

// The verified manifest of a completed or partial job; changes nothing.
Result<core::Manifest> ledger_inspect_artifact(Ledger& ledger, std::string_view job_id, const ArtifactServices& services);

// Verifies the bundle of a verifying job and settles it: "completed" or "partial", or
// "failed" with the verification's code (which is then returned).
Result<core::Manifest> ledger_recover_verifying_job(Ledger& ledger, std::string_view job_id,
                                                    const ArtifactServices& services, const Clock& clock = UtcTime::now);

// Settles every job left in "verifying"; the number settled without error, or the first
// error that stopped the pass.
Result<std::uint64_t> ledger_recover_verifying_jobs(Ledger& ledger, const ArtifactServices& services,
                                                    const Clock& clock = UtcTime::now);

}  // namespace tellan::task_engine
