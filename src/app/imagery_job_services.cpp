// The imagery job run and bundle services that job control and the artifact commands drive.
#include "app/job_control.hpp"

#include "tellan/core/cache_maintenance/cache_location_store.hpp"
#include "export_crs/export_crs.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/earth_history/history_service.hpp"
#include "tellan/task_engine/imagery_job_run.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::app {

namespace {

// The export options of the job's plan, as the export-CRS script reads them; an empty
// object when the job or plan cannot be read (the run itself then reports why).
json::Value job_export_options(task_engine::Ledger& ledger, const std::string& job_id) {
    // Both lookups give a result around an optional: the outer test catches a failed read, the
    // inner one a record that does not exist. The plan is reached through the job's planId.
    auto job = task_engine::ledger_job_get(ledger, job_id);
    if (!job || !*job) return json::Value(json::Object{});
    auto plan = task_engine::ledger_plan_get(ledger, (*job)->planId);
    if (!plan || !*plan || !(*plan)->plan.spec.exportOptions) return json::Value(json::Object{});
    return json::to_value(*(*plan)->plan.spec.exportOptions);
}

}  // namespace

// The returned callable owns its options and runtime, so it can outlive the arguments it was made
// from and be called for several rasters.
core::RasterReprojector export_crs_reprojector(json::Value options, runtime_components::GisRuntime runtime) {
    return [options = std::move(options), runtime = std::move(runtime)](
               const std::filesystem::path& path, const std::array<double, 4>& bounds, const std::string& target_crs,
               const std::atomic<bool>* cancel, const std::atomic<bool>* pause) -> core::CoreResult<core::ReprojectedRaster> {
        json::Value with_target = options.is_object() ? options : json::Value(json::Object{});
        // The target asked for in this call replaces one already in the options: with "targetCrs"
        // set to "EPSG:3857" and a call for "EPSG:4326", the script receives "EPSG:4326". The
        // write goes to a copy, so the captured options stay the same for the next call.
        with_target.as_object().insert_or_assign("targetCrs", target_crs);
        // The transform takes the pause flag as a pointer but the cancel flag by reference, so a
        // null cancel needs a real flag to refer to. This one is const and stays false.
        static const std::atomic<bool> never{false};
        auto done = export_crs::export_crs_transform_raster(path, bounds, with_target, pause, cancel ? *cancel : never,
                                                            runtime);
        if (!done) {
            core::CoreError e(done.error().code, done.error().message);
            // A pause or cancel is a requested stop, not a fault of the reprojection, so those two
            // codes get no phase; other errors are marked with the step they came from.
            if (e.code != "PAUSED" && e.code != "CANCELLED") e.phase = "reproject";
            return std::unexpected(std::move(e));
        }
        return core::ReprojectedRaster{done->geoTransform, done->crsDefinition, done->width, done->height};
    };
}

ImageryJobs imagery_job_services(runtime_components::GisRuntime runtime) {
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
    // The run captures a copy of the artifact services, so both must be set before this point.
    // Replacing a service on the returned object later does not change what the run uses.
    jobs.run = [artifacts = jobs.artifacts, runtime](task_engine::Ledger& ledger, const JobRun& run) -> Result<void> {
        task_engine::ImageryJobRunInputs in;
        in.proxy = run.proxy;
        in.overlay_proxies = run.overlay_proxies;
        in.job_id = run.job_id;
        in.registered = run.source;
        in.resolved = run.source.endpoint;
        in.token = run.token;
        in.overlays = run.overlays;
        in.overlay_tokens = run.overlay_tokens;
        // Plain pointers into the job's shared control block, through which pause_job and
        // cancel_job reach a running download. The caller's JobRun keeps the block alive until the
        // run returns.
        in.cancel = &run.control->cancel;
        in.pause = &run.control->pause;
        in.started_at = run.started_at;
        in.services = artifacts;
        // The GIS runtime rewrites rasters into a target CRS; without its interpreter the
        // run refuses such jobs before downloading.
        in.reprojection_available = runtime_components::gis_python_available(runtime);
        in.reproject = export_crs_reprojector(job_export_options(ledger, run.job_id), runtime);
        in.history = earth_history::history_service();
        auto settled = task_engine::imagery_job_run(ledger, in);
        if (!settled) return std::unexpected(settled.error().command_error());
        return {};
    };
    return jobs;
}

}  // namespace tellan::app
