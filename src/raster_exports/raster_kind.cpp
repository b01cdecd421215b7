// The raster kind's engine.
#include "raster_exports/raster_kind.hpp"

#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/startup.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "raster_exports/raster_export_download.hpp"
#include "raster_exports/raster_export_plan.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::raster_exports {
namespace {

constexpr std::string_view kRasterKeyConflict = "相同任务标识对应不同的原始栅格请求";

}  // namespace

// Ties the planning, preparation and download functions to the hooks of the download jobs. Each
// closure holds its own copy of the services or runtime it needs, so the engine does not depend on
// the argument's lifetime. Both validate and run need the snapshot that prepare adds to the
// request.
data_jobs::DataKindEngine raster_kind_engine(RasterServices services) {
    data_jobs::DataKindEngine engine;
    engine.prepare = [services](const data_jobs::DataRequester&, records::DataRequest request) -> Result<records::DataRequest> {
        auto prepared = raster_source_prepare(std::get<records::RasterSpec>(request), services);
        if (!prepared) return std::unexpected(prepared.error());
        return records::DataRequest(std::move(*prepared));
    };
    engine.match_stored = [runtime = services.runtime](const records::DataDownloadTask& stored, std::string_view title,
                                                        const records::DataRequest& request) -> Result<void> {
        const auto* before = std::get_if<records::RasterSpec>(&stored.request);
        // A stored task of another kind under the same key is a conflict, not a match.
        if (!before) return fail("IDEMPOTENCY_CONFLICT", std::string(kRasterKeyConflict));
        auto plan_of = [&](const records::RasterSpec& spec) {
            records::RasterSpec reduced = spec;
            // The snapshot is left out of the comparison, so a stored task that has one can match
            // a new request that has none yet.
            reduced.prepared.reset();
            return raster_export_plan(reduced, runtime);
        };
        // Both sides go through the planner again, so differences of form do not count: bands 2, 1
        // match bands 1, 2. A request that cannot be planned returns its planning error, not a
        // conflict.
        auto stored_plan = plan_of(*before);
        if (!stored_plan) return std::unexpected(stored_plan.error());
        auto new_plan = plan_of(std::get<records::RasterSpec>(request));
        if (!new_plan) return std::unexpected(new_plan.error());
        if (json::to_text(*stored_plan) != json::to_text(*new_plan) || stored.title != title)
            return fail("IDEMPOTENCY_CONFLICT", std::string(kRasterKeyConflict));
        return {};
    };
    engine.validate = [services](const records::DataRequest& request) -> Result<data_jobs::ValidatedDataRequest> {
        // std::get throws for another kind, so the engine must be given raster requests only.
        auto planned = raster_export_plan(std::get<records::RasterSpec>(request), services.runtime);
        if (!planned) return std::unexpected(planned.error());
        if (!planned->prepared)
            return fail("RASTER_PLAN_NOT_READY", "原始栅格尚未取得可核实的数据快照");
        return data_jobs::ValidatedDataRequest{records::DataRequest(std::move(*planned)), 1};
    };
    engine.run = [services](const data_jobs::DataRun& run) -> std::expected<json::Value, std::string> {
        // The members are filled by position, in the order RasterDownload declares them. The
        // cancel pointer is borrowed and the progress callback refers to run; both hold because
        // the download returns before run goes out of scope, and its detached fetch thread uses
        // neither.
        RasterDownload download{run.task.outputDir, run.task.planHash, std::get<records::RasterSpec>(run.task.request),
                                run.cancel.get(), [&run](const records::DataProgress& p) {
                                    if (run.progress) run.progress(p);
                                }};
        return raster_export_download(download, services);
    };
    // A run that did not finish keeps its download in the staging folder beside the output.
    engine.staging_dir = [](const records::DataDownloadTask& task) {
        // Must use the same output path and plan hash as the run above, or the name will not be
        // that of the folder the download used.
        return raster_staging_dir(task.outputDir, task.planHash);
    };
    // No check of its own: the output check is the download jobs' raster bundle check.
    return engine;
}

void add_setup_steps(app::SetupSteps& steps) {
    steps.managed_state.push_back({"raster downloads", [](app::ManagedState& state, const app::AppState&)
                                                           -> std::expected<void, std::string> {
        RasterServices services;
        // Passed as a function, so the proxy is looked up when a fetch asks for it and is not
        // fixed at startup.
        services.fetch.proxy_for = [](const std::string& url) { return app::network_proxy_for_url(url); };
        // Registers the engine under "raster"; services is moved, so it must be fully set up
        // before this line.
        data_jobs::data_downloads(state).kinds.add("raster", raster_kind_engine(std::move(services)));
        return {};
    }});
}

}  // namespace tellan::raster_exports
