// The imagery job run and bundle services that job control and the artifact commands drive.
#include "app/job_control.hpp"

#include "tellan/core/cache_maintenance/cache_location_store.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/task_engine/imagery_job_run.hpp"

namespace tellan::app {

ImageryJobs imagery_job_services() {
    ImageryJobs jobs;
    jobs.artifacts.verify_bundle = [](const std::filesystem::path& bundle) -> Result<core::Manifest> {
        auto manifest = core::verify_bundle(bundle);
        if (!manifest) return std::unexpected(manifest.error().command_error());
        return std::move(*manifest);
    };
    jobs.artifacts.cache_location = [](const std::filesystem::path& ledger_path) -> Result<std::filesystem::path> {
        auto folder = core::cache_location_load(ledger_path);
        if (!folder) return std::unexpected(folder.error().command_error());
        return std::move(*folder);
    };
    jobs.run = [artifacts = jobs.artifacts](task_engine::Ledger& ledger, const JobRun& run) -> Result<void> {
        task_engine::ImageryJobRunInputs in;
        in.proxy = run.proxy;
        in.job_id = run.job_id;
        in.registered = run.source;
        in.resolved = run.source.endpoint;
        in.token = run.token;
        in.overlays = run.overlays;
        in.overlay_tokens = run.overlay_tokens;
        in.cancel = &run.control->cancel;
        in.pause = &run.control->pause;
        in.started_at = run.started_at;
        in.services = artifacts;
        auto settled = task_engine::imagery_job_run(ledger, in);
        if (!settled) return std::unexpected(settled.error().command_error());
        return {};
    };
    return jobs;
}

}  // namespace tellan::app
