// The online kind's engine.
#include "online_exports/online_kind.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "app/startup.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "online_exports/gdal_library.hpp"
#include "services/service_state.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/boundary_commands.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the download of an online layer, or of a saved boundary, from request to finished folder.
// The engine's prepare step fills in the boundary or checks the connection, validate passes on the
// checked spec, and run obtains a snapshot and hands it to the exporter through a staging folder
// beside the output. One atomic cancel flag is shared by the network read and the export, and a
// refused progress report raises it.
constexpr auto kCancelPoll = 50ms;

// The read's outcome, handed from its thread to the run.
struct ReadSlot {
    // Guards outcome, which the reading thread writes and the run takes.
    std::mutex mutex;
    std::condition_variable ready;
    // Empty while the read is still going; once set, it holds either the layer or the read's
    // error.
    std::optional<Result<online_inputs::OnlineLayerData>> outcome;
};

// Opens the read's client on the run's own thread: the credential store it touches belongs to
// the process's state, which a read left running after a cancel may outlive.
Result<online_inputs::OnlineClient> open_layer_client(const records::OnlineSpec& spec, const std::string& owner,
                                                      const OnlineKindServices& services,
                                                      std::shared_ptr<std::atomic<bool>> cancel, bool public_only) {
    // A copy, so this read's cancel flag and public-only limit stay out of the options shared by
    // other runs.
    online_inputs::OnlineClientOptions options = services.client;
    options.cancel = std::move(cancel);
    // A saved connection's address is the user's; an address the agent planned reaches
    // public hosts only.
    if (public_only && !spec.onlineConnectionId) options.public_only = true;
    // This error stands when the spec has neither a connection nor an address. With both, the
    // connection wins.
    Result<online_inputs::OnlineClient> client = fail("INPUT_INVALID", "请选择数据网址或已保存的在线连接");
    if (spec.onlineConnectionId) {
        if (!services.connections) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
        auto store = services.connections();
        if (!store) return std::unexpected(store.error());
        client = online_inputs::open_online_connection(*store, owner, *spec.onlineConnectionId, spec.connectionRevision,
                                                       std::move(options));
    } else if (spec.sourceUrl) {
        client = online_inputs::open_online_address(*spec.sourceUrl, std::move(options));
    }
    if (!client) return std::unexpected(client.error());
    // The proxy is chosen after opening because it depends on the client's address, which for a
    // saved connection is not in the spec.
    if (services.proxy_for) {
        auto proxy = services.proxy_for(http::url_serialize(client->address()));
        // A failed proxy lookup ends the read; it does not fall back to a direct connection.
        if (!proxy) return fail("INPUT_NETWORK_FAILED", "在线数据网络配置无效");
        client->set_proxy(std::move(*proxy));
    }
    return client;
}

// The read races the cancel flag: the flag wins within one poll, and the read, told to stop
// through the same flag, ends on its own thread with nothing waiting for it. The thread owns
// everything it uses.
std::expected<online_inputs::OnlineLayerData, std::string> fetch_online_layer_or_cancel(
    const records::OnlineSpec& spec, const std::string& owner, const OnlineKindServices& services,
    const std::shared_ptr<std::atomic<bool>>& cancel, bool public_only) {
    auto client = open_layer_client(spec, owner, services, cancel, public_only);
    if (!client) return std::unexpected(client.error().message);
    auto slot = std::make_shared<ReadSlot>();
    // The layer name and paging are copied because the spec belongs to the run, which may be gone
    // before a cancelled read ends. The thread's own reference to the slot keeps it alive for a
    // late result.
    std::thread([slot, client = std::move(*client), layer = spec.layer,
                 paging = online_inputs::OnlineLayerPaging{spec.bounds, spec.maxFeatures, spec.pageSize}]() mutable {
        const http::Url address = client.address();
        auto outcome = online_inputs::read_online_layer(client, address, layer, paging);
        // Locked only after the read, so the waiting run can keep polling the flag while the
        // network is busy.
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
        slot->ready.notify_all();
    }).detach();
    std::unique_lock lock(slot->mutex);
    while (!slot->outcome) {
        if (cancel && cancel->load()) return std::unexpected(std::string(kTaskCancelled));
        // Waiting releases the mutex, so the reader can store its outcome. With a 50 ms poll, a
        // cancel raised 120 ms into the wait is seen at about 150 ms. A spurious wake-up only
        // repeats both checks.
        slot->ready.wait_for(lock, kCancelPoll);
    }
    // The outcome may arrive together with a cancel. Checking the flag again reports a cancel as
    // such, and not as the read error that the stop may have caused.
    if (cancel && cancel->load()) return std::unexpected(std::string(kTaskCancelled));
    if (!*slot->outcome) return std::unexpected(slot->outcome->error().message);
    // The first dereference opens the optional, the second the result; the layer's bytes are moved
    // out, not copied.
    return std::move(**slot->outcome);
}

// Takes what follows the last dot and lowers ASCII letters without consulting the locale:
// "Roads.GeoJSON" gives "geojson". A name without a dot gives an empty string, which the run
// refuses as unsupported.
std::string lower_extension(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = file_name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Resolves the parent only, since the output folder itself must not exist yet. A parent that is
// missing or cannot be resolved gives nullopt.
std::optional<fs::path> canonical_parent(const fs::path& output_dir) {
    std::error_code ec;
    fs::path out = fs::canonical(output_dir.parent_path(), ec);
    if (ec) return std::nullopt;
    return out;
}

// A bare name such as "out" fails the first test; "/" passes it but is its own parent, so it fails
// the second.
bool has_parent(const fs::path& p) { return p.has_parent_path() && p.parent_path() != p; }

}  // namespace

// Gives a saved boundary the same shape as a layer read from a service, so the rest of the run
// treats both alike without any network access.
std::expected<online_inputs::OnlineLayerData, std::string> boundary_snapshot(const records::StoredBoundary& boundary) {
    const json::Value feature = json::object(
        {{"geometry", json::object({{"coordinates", json::to_value(boundary.geometry.polygons)}, {"type", "MultiPolygon"}})},
         {"properties", json::object({{"name", boundary.summary.name}, {"sourceBoundaryId", boundary.summary.boundaryId}})},
         {"type", "Feature"}});
    online_inputs::OnlineLayerData data;
    data.fileName = "boundary.geojson";
    data.data = json::to_text(json::object({{"features", json::Array{feature}}, {"type", "FeatureCollection"}}));
    // The exporter relies on these types: only a boolean true for complete keeps the manifest's
    // failures empty, and only an unsigned featureCount is counted in the progress.
    data.info = json::object({{"complete", true},
                              {"featureCount", std::uint64_t{1}},
                              {"protocol", "saved-boundary"},
                              {"sourceName", boundary.summary.name}});
    return data;
}

// The request must hold an online spec, as std::get throws for another kind. The folder checks
// come before the download, so an unusable target fails early.
std::expected<json::Value, std::string> run_online_task(const data_jobs::DataRun& run, const OnlineKindServices& services) {
    auto failed = [](std::string_view text) { return std::unexpected(std::string(text)); };
    const auto& spec = std::get<records::OnlineSpec>(run.task.request);
    const fs::path& output_dir = run.task.outputDir;
    if (run.cancel && run.cancel->load()) return failed(kTaskCancelled);
    if (!has_parent(output_dir)) return failed("成果目录无效");
    // Kept as the reference for later checks: the parent must still resolve to this path after the
    // read and again at the commit.
    auto root = canonical_parent(output_dir);
    if (!root) return failed("工作区不可用");
    std::error_code ec;
    // Links are not followed, so even a dangling link at the target counts as occupied. This early
    // refusal saves a download; the rename in commit_staging has the final say.
    if (fs::symlink_status(output_dir, ec).type() != fs::file_type::not_found && !ec)
        return failed("成果目录已存在，未覆盖原文件");

    // A progress callback that returns false asks for a stop, which is passed on by raising the
    // shared flag. Work then ends at the next check of the flag, not inside this call.
    auto report = [&run](const records::DataProgress& p) {
        if (run.progress && !run.progress(p) && run.cancel) run.cancel->store(true);
    };
    report(records::DataProgress{"downloading", 0, 0, 0, 0, 0});

    // GDAL loads while the layer is read, so the export finds it ready; waited for on every way out.
    auto gdal_loading = std::async(std::launch::async, [] { return gdal_library() != nullptr; });
    std::expected<online_inputs::OnlineLayerData, std::string> snapshot;
    if (spec.sourceBoundary) snapshot = boundary_snapshot(*spec.sourceBoundary);
    else snapshot = fetch_online_layer_or_cancel(spec, run.account_id, services, run.cancel, run.public_only);
    if (!snapshot) return std::unexpected(snapshot.error());

    // Checked before the staging folder is made, so an unsupported file leaves nothing to clean
    // up.
    const std::string extension = lower_extension(snapshot->fileName);
    if (extension != "gml" && extension != "geojson" && extension != "json") return failed(kUnsupportedSnapshot);

    if (!has_parent(output_dir)) return failed("成果目录无效");
    auto again = canonical_parent(output_dir);
    if (!again) return failed("工作区不可用");
    // The read can take long, and the parent may have been moved or replaced by a link meanwhile.
    if (*again != *root) return failed("工作区路径已变化");

    // Staging sits directly under the output's parent, so the commit can be a single rename, and
    // commit_staging insists on that place. The random name keeps parallel runs apart.
    const fs::path staging = *root / (".tellan-online-" + random_uuid_v4());
    // create_directory returns false for a folder that already exists, so an existing one is
    // refused and not adopted.
    if (!fs::create_directory(staging, ec) || ec) return failed("无法创建导出暂存目录");

    SnapshotExport in;
    in.staging = staging;
    in.extension = extension;
    in.bytes = std::move(snapshot->data);
    in.info = std::move(snapshot->info);
    // Points into the run's task, which outlives this synchronous export; the raw cancel pointer
    // below relies on the same.
    in.spec = &spec;
    in.cancel = run.cancel.get();
    in.plan_hash = run.task.planHash;
    in.output_dir = output_dir;
    in.root = *root;
    in.progress = report;
    auto result = export_local_vector_snapshot(std::move(in), services.exporter);

    // Whatever the outcome, a staging folder still here is ours and goes.
    if (fs::is_directory(fs::symlink_status(staging, ec))) {
        // Staging was built on a canonical root, so it resolves to itself unless a path component
        // was replaced since; in that case nothing is deleted. After a successful commit the
        // folder has been renamed and this block is skipped.
        auto canonical = fs::canonical(staging, ec);
        if (!ec && canonical == staging) fs::remove_all(staging, ec);
    }
    return result;
}

// The callbacks that need the services hold their own copies, so the engine does not depend on the
// caller's object.
data_jobs::DataKindEngine online_kind_engine(OnlineKindServices services) {
    data_jobs::DataKindEngine engine;
    engine.prepare = [services](const data_jobs::DataRequester& requester,
                                records::DataRequest request) -> Result<records::DataRequest> {
        auto spec = std::get<records::OnlineSpec>(std::move(request));
        if (spec.sourceBoundaryId) {
            auto boundary = task_engine::boundaries_get(requester.ledger_path, requester.account_id,
                                                        requester.conversation_id, *spec.sourceBoundaryId);
            if (!boundary) return std::unexpected(boundary.error());
            // The boundary itself is stored in the spec, because the run looks at sourceBoundary
            // and not at the id.
            spec.sourceBoundary = std::move(*boundary);
        } else if (spec.onlineConnectionId || spec.sourceUrl) {
            // Stays empty for a plain address, so such a task does not need the credential store
            // to open.
            online_inputs::ConnectionStore store;
            if (spec.onlineConnectionId) {
                if (!services.connections) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
                auto opened = services.connections();
                if (!opened) return std::unexpected(opened.error());
                store = *opened;
            }
            if (auto checked = online_inputs::check_online_connection_unchanged(spec, store, requester.account_id); !checked)
                return std::unexpected(checked.error());
        }
        return records::DataRequest(std::move(spec));
    };
    engine.validate = [](const records::DataRequest& request) -> Result<data_jobs::ValidatedDataRequest> {
        auto validated = task_engine::online_spec_validate(std::get<records::OnlineSpec>(request));
        if (!validated) return std::unexpected(validated.error());
        // A saved boundary is one feature. The size of a layer is not known yet, so its feature
        // limit serves as the total.
        const std::uint64_t total = validated->sourceBoundary ? 1 : validated->maxFeatures;
        return data_jobs::ValidatedDataRequest{records::DataRequest(std::move(*validated)), total};
    };
    // The data address, resolved as the run's client resolves it; a saved boundary reads nothing.
    engine.own_address = [services](const records::DataRequest& request) -> std::optional<data_jobs::OwnAddress> {
        const auto& spec = std::get<records::OnlineSpec>(request);
        // Follows the run's precedence: a boundary or a connection wins over an address, so an
        // address is reported only when the run would open it.
        if (spec.sourceBoundary || spec.onlineConnectionId || !spec.sourceUrl) return std::nullopt;
        return data_jobs::OwnAddress{*spec.sourceUrl, services.client.guard.lookup};
    };
    engine.run = [services](const data_jobs::DataRun& run) { return run_online_task(run, services); };
    // No check of its own: the output check is the download jobs' online bundle check.
    return engine;
}

void add_online_exports_setup(app::SetupSteps& steps) {
    steps.managed_state.push_back({"online downloads", [](app::ManagedState& state, const app::AppState& app)
                                                           -> std::expected<void, std::string> {
        OnlineKindServices services;
        services.proxy_for = [](std::string_view url) { return app::network_proxy_for_url(url); };
        // Captures the managed state by reference, so the state must outlive the registered
        // engine; the data folder is copied.
        services.connections = [&state, data_dir = app.data_dir]() -> Result<online_inputs::ConnectionStore> {
            // Looked up at each call and not during setup, so this step does not need the service
            // state to be registered before it.
            auto* service_state = state.try_get<services::ServiceState>();
            if (!service_state) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
            // The store holds a pointer into the service state, which is why connections are
            // opened on the run's thread and not on the detached one.
            return online_inputs::ConnectionStore{data_dir, &service_state->store()};
        };
        data_jobs::data_downloads(state).kinds.add("online", online_kind_engine(std::move(services)));
        return {};
    }});
}

}  // namespace tellan::online_exports
