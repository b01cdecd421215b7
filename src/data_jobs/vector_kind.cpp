// The vector kind's engine.
#include "data_jobs/vector_kind.hpp"

#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "export_crs/export_crs.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/run.hpp"
#include "tellan/vector/verify.hpp"

namespace tellan::data_jobs {
namespace {

// Plugs vector downloads into the shared download tasks as a set of callbacks: one binds a saved
// connection into the request, one validates it, one reports the address it will contact, and one
// downloads and then verifies the bundle. No plan is passed between these steps; validation, the
// run and the verification each derive it again from the request through
// vector::validate_vector_request. The setup step at the end builds the services that the
// callbacks capture and registers the engine.
constexpr std::string_view kVectorFolder = "vector";

CommandError plan_error(const vector::VectorError& e) { return {"DATA_PLAN_INVALID", vector::vector_error_display(e)}; }

constexpr std::string_view kConnectionRunError = "矢量凭证无效，请重新保存连接";

// Null covers both a missing lookup and a lookup that finds nothing, so callers need a single
// check.
const VectorConnections* connections_of(const VectorKindServices& services) {
    return services.connections ? services.connections() : nullptr;
}

// Shared by validate and run, so both apply the same rules. The request must already hold a
// VectorSpec, because std::get throws on any other alternative.
Result<vector::VectorPlan> plan_of(const records::DataRequest& request) {
    const auto& spec = std::get<records::VectorSpec>(request);
    // A revision without an id points at no connection and is refused here. The opposite case, an
    // id without a revision, passes here and is refused in run.
    if (spec.connectionRevision && !spec.connectionId)
        return fail("DATA_CONNECTION_UNSUPPORTED", "矢量下载暂不支持使用已保存的连接");
    auto planned = vector::validate_vector_request(spec.request);
    if (!planned) return std::unexpected(plan_error(planned.error()));
    return std::move(*planned);
}

// Passes every report to the task's sink, keeping the last; false from the task's sink (the
// task is being cancelled elsewhere) sets the cancel flag.
vector::ProgressSink reporting(const DataRun& run, std::shared_ptr<records::DataProgress> last) {
    // The sink holds run by reference and must not outlive it, while last is shared so that run
    // can read the final report once the download returns.
    return [&run, last](const records::DataProgress& p) {
        *last = p;
        // A missing progress callback counts as permission to go on. The flag set here is the one
        // run hands to the download as options.cancel.
        if (run.progress && !run.progress(p) && run.cancel) run.cancel->store(true);
    };
}

}  // namespace

Result<json::Value> vector_output_verify(const records::DataDownloadTask& task) {
    auto fail_with = [](std::string message) { return fail("VECTOR_DATA_ERROR", std::move(message)); };
    auto manifest = vector::verify_vector_bundle(task.outputDir);
    if (!manifest) return fail_with(vector::vector_error_display(manifest.error()));
    const auto* spec = std::get_if<records::VectorSpec>(&task.request);
    if (!spec) return fail_with("矢量成果与当前计划不匹配");
    auto plan = vector::validate_vector_request(spec->request);
    if (!plan) return fail_with(vector::vector_error_display(plan.error()));
    // A plan without a target CRS stands for EPSG:4326, so a bundle in that CRS matches a request
    // that named none.
    bool matches = manifest->planHash == plan->planHash &&
                   manifest->outputCrs == plan->request.targetCrs.value_or("EPSG:4326") &&
                   manifest->bounds == plan->request.bounds;
    // Pairs each format with the asset kind written in the manifest; note that pbf appears there
    // as pbf-index. A format without a row here would not be compared at all.
    static constexpr std::pair<records::VectorOutputFormat, std::string_view> kKinds[] = {
        {records::VectorOutputFormat::pbf, "pbf-index"},
        {records::VectorOutputFormat::mbtiles, "mbtiles"},
        {records::VectorOutputFormat::geojson, "geojson"},
        {records::VectorOutputFormat::gpkg, "gpkg"}};
    for (const auto& [format, kind] : kKinds) {
        const bool wanted = std::find(plan->request.outputs.begin(), plan->request.outputs.end(), format) !=
                            plan->request.outputs.end();
        const auto count = std::count_if(manifest->assets.begin(), manifest->assets.end(),
                                         [&](const records::Asset& a) { return a.kind == kind; });
        // Each listed format needs exactly one asset if requested and none otherwise. With only
        // geojson requested, two geojson assets (2 against 1) or one extra gpkg (1 against 0) both
        // fail.
        matches = matches && count == (wanted ? 1 : 0);
    }
    // A bundle that verifies but belongs to another plan gets its own code, apart from the
    // VECTOR_DATA_ERROR of the earlier failures.
    if (!matches) return fail("DATA_INSPECTION_FAILED", "矢量成果与此下载计划不匹配");
    return json::to_value(*manifest);
}

DataKindEngine vector_kind_engine(VectorKindServices services) {
    DataKindEngine engine;
    engine.prepare = [services](const DataRequester& requester, records::DataRequest request) -> Result<records::DataRequest> {
        // Requests without a saved connection pass through unchanged, so they work even when no
        // connections service exists.
        if (!std::get<records::VectorSpec>(request).connectionId) return request;
        const auto* connections = connections_of(services);
        if (!connections || !connections->bind)
            return fail("DATA_CONNECTION_UNSUPPORTED", "矢量下载暂不支持使用已保存的连接");
        return connections->bind(requester, std::move(request));
    };
    engine.validate = [](const records::DataRequest& request) -> Result<ValidatedDataRequest> {
        auto plan = plan_of(request);
        if (!plan) return std::unexpected(plan.error());
        auto spec = std::get<records::VectorSpec>(request);
        // Puts the request as returned by validation back into the copied spec, which keeps the
        // connection id and revision beside it.
        spec.request = std::move(plan->request);
        return ValidatedDataRequest{records::DataRequest(std::move(spec)), plan->tileCount};
    };
    // The tile template or Overpass endpoint, resolved as the run's client resolves it.
    engine.own_address = [services](const records::DataRequest& request) -> std::optional<OwnAddress> {
        const auto& spec = std::get<records::VectorSpec>(request);
        if (spec.connectionId) return std::nullopt;
        OwnAddress own;
        if (const auto* mvt = std::get_if<records::MvtSource>(&spec.request.source)) own.url = mvt->urlTemplate;
        else if (const auto* osm = std::get_if<records::OsmSource>(&spec.request.source)) own.url = osm->endpoint;
        // These options are never used for a download; they are built with empty folders just so
        // that adjust can fill in its resolve entries, which the lookup below must share with the
        // run.
        auto options = vector::new_vector_run_options({}, {});
        if (services.adjust) services.adjust(options);
        if (!options.network.transport.resolve.empty())
            own.lookup = http::lookup_with_entries(options.network.transport.resolve);
        return own;
    };
    engine.run = [services](const DataRun& run) -> std::expected<json::Value, std::string> {
        auto plan = plan_of(run.task.request);
        if (!plan) return std::unexpected(plan.error().message);
        auto options = vector::new_vector_run_options(run.task.outputDir, run.cache_dir / std::string(kVectorFolder));
        options.network.proxy = run.proxy;
        options.network.publicOnly = run.public_only;
        if (run.cancel) options.cancel = run.cancel;
        const auto& spec = std::get<records::VectorSpec>(run.task.request);
        // The connection writes its network settings straight into options. A missing service, a
        // missing revision or a failed call all end in the same message, and the detail of the
        // failure is not passed on.
        if (spec.connectionId) {
            const auto* connections = connections_of(services);
            if (!connections || !connections->network || !spec.connectionRevision ||
                !connections->network(run, *spec.connectionId, *spec.connectionRevision, options.network))
                return std::unexpected(std::string(kConnectionRunError));
        }
        options.reprojector = services.reprojector;
        // Comes after all other settings so that adjust can override any of them, including the
        // proxy and what the connection wrote.
        if (services.adjust) services.adjust(options);
        auto last = std::make_shared<records::DataProgress>();
        auto sink = reporting(run, last);
        auto manifest = vector::run_vector_download(*plan, options, sink);
        if (!manifest) return std::unexpected(vector::vector_error_display(manifest.error()));
        // Copies the last report and changes just the phase, so the progress figures do not drop
        // back when verification starts.
        auto verifying = *last;
        verifying.phase = "verifying";
        sink(verifying);
        // The task's result is the manifest that this check returns, not the one from the download
        // call, so a bundle that fails the check fails the run.
        auto verified = vector_output_verify(run.task);
        if (!verified) return std::unexpected(verified.error().message);
        return std::move(*verified);
    };
    return engine;
}

void add_vector_kind_setup(app::SetupSteps& steps) {
    steps.managed_state.push_back({"vector downloads", [](app::ManagedState& state, const app::AppState&)
                                                           -> std::expected<void, std::string> {
        VectorKindServices services;
        services.reprojector = std::make_shared<vector::VectorReprojector>(
            [](const std::filesystem::path& gpkg, const std::string& crs,
               const vector::CancelFlag& cancel) -> vector::VResult<void> {
                // The transform takes a flag by reference, so a null cancel flag is replaced by
                // one that stays false.
                static const std::atomic<bool> kNever{false};
                auto converted = export_crs::export_crs_transform_vector(gpkg, crs, cancel ? *cancel : kNever);
                if (!converted) return vector::invalid_data(converted.error());
                return {};
            });
        // Looks the connections up on each call instead of once here, so they may be registered
        // after this step. The managed state is captured by reference and must outlive the engine.
        services.connections = [&state]() { return state.try_get<VectorConnections>(); };
        data_downloads(state).kinds.add("vector", vector_kind_engine(std::move(services)));
        return {};
    }});
}

}  // namespace tellan::data_jobs
