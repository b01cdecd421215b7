// Finished data downloads: output check, preview registration, folder to open.
#include "data_jobs/data_task_outputs.hpp"

#include "data_jobs/output_folder.hpp"
#include "tellan/records/output_manifest.hpp"

namespace tellan::data_jobs {

namespace fs = std::filesystem;
using records::DataDownloadTask;

namespace {

// Turns a finished task's checked output into something to show: a preview registered with the
// asset protocol, or a folder to open. The manifest comes from the kind's output check at the time
// of the call, not from the stored row. Each previewable kind has a reader that reduces its
// manifest to this common form, an entry file, the files that may be served with it, and feature
// counts where the kind has them. data_task_preview then registers that form against the task's
// output folder.
struct PreviewSource {
    std::string entrypoint;
    std::vector<data_asset_protocol::ResourceRecord> entries;
    std::optional<std::uint64_t> feature_count;
    bool truncated = false;
};

// The visitor reads `bounds` from whichever spec the request holds. A vector spec keeps them one
// level deeper, in its inner request, hence the compile-time branch; a new spec type must have
// `bounds` itself or get a branch here.
std::optional<std::array<double, 4>> request_bounds(const records::DataRequest& request) {
    return std::visit(
        [](const auto& spec) -> std::optional<std::array<double, 4>> {
            using Spec = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<Spec, records::VectorSpec>) return spec.request.bounds;
            else return spec.bounds;
        },
        static_cast<const records::DataRequest::variant&>(request));
}

// Takes the first asset of kind `preview` and registers that file alone, as both entry point and
// single resource. Other assets of the bundle are not made available to the viewer.
Result<PreviewSource> vector_preview(const json::Value& manifest) {
    auto read = json::from_value<records::OutputManifest>(manifest);
    if (!read) return fail("DATA_STORAGE_ERROR", read.error());
    for (const auto& asset : read->assets) {
        if (asset.kind != "preview") continue;
        return PreviewSource{asset.path,
                             {{asset.path, "geojson", asset.sha256, asset.size}},
                             read->previewFeatureCount,
                             read->previewTruncated};
    }
    return fail("DATA_PREVIEW_MISSING", "矢量成果缺少预览");
}

// The entry point of a tileset refers to further files, so the bundle's resources are all
// registered along with it. There is no feature count for this kind, and the preview is not marked
// as truncated.
Result<PreviewSource> tiles3d_preview(const json::Value& manifest) {
    auto read = json::from_value<records::Bundle>(manifest);
    if (!read) return fail("DATA_STORAGE_ERROR", read.error());
    PreviewSource source{read->entrypoint, {}, std::nullopt, false};
    for (const auto& resource : read->resources)
        source.entries.push_back({resource.path, resource.kind, resource.sha256, resource.bytes});
    return source;
}

// Reads the manifest as plain JSON, field by field, where the vector reader decodes a whole
// record. Only the preview asset and its path are required; a missing or wrongly typed size, count
// or truncation mark falls back to 0, no value or false.
Result<PreviewSource> online_preview(const json::Value& manifest) {
    const json::Value* assets = manifest.is_object() ? manifest.find("assets") : nullptr;
    const json::Value* preview = nullptr;
    if (assets && assets->is_array())
        for (const auto& asset : assets->as_array()) {
            const auto* kind = asset.is_object() ? asset.find("kind") : nullptr;
            if (kind && kind->is_string() && kind->as_string() == "preview") {
                preview = &asset;
                break;
            }
        }
    if (!preview) return fail("DATA_PREVIEW_MISSING", "在线矢量成果缺少预览");
    const auto* path = preview->find("path");
    if (!path || !path->is_string()) return fail("DATA_PREVIEW_MISSING", "在线预览记录无效");
    const auto* sha = preview->find("sha256");
    const auto* size = preview->find("size");
    // A preview was found, so the manifest is known to be an object here and can be searched
    // without another test.
    const auto* count = manifest.find("previewFeatureCount");
    const auto* truncated = manifest.find("previewTruncated");
    const bool sized = size && size->kind() == json::Kind::unsigned_integer;
    return PreviewSource{
        path->as_string(),
        {{path->as_string(), "geojson", sha && sha->is_string() ? sha->as_string() : std::string(),
          sized ? size->as_u64() : 0}},
        count && count->kind() == json::Kind::unsigned_integer ? std::optional(count->as_u64()) : std::nullopt,
        truncated && truncated->is_bool() && truncated->as_bool()};
}

}  // namespace

// The shared gate of inspection and preview: any status other than `partial` and `completed` is
// refused before the output check runs.
Result<json::Value> data_task_require_finished(const DataKinds& kinds, const DataDownloadTask& task) {
    if (task.status != "partial" && task.status != "completed")
        return fail("DATA_TASK_STATE", "任务尚未完成，暂时没有可用成果");
    return inspect_task_output(kinds, task);
}

Result<DataPreview> data_task_preview(const DataRequester& requester, const DataKinds& kinds,
                                      data_asset_protocol::DataAssets& assets, std::string_view task_id) {
    auto checked = open_checked_task(requester, task_id);
    if (!checked) return std::unexpected(checked.error());
    const DataDownloadTask& task = checked->task;
    auto manifest = data_task_require_finished(kinds, task);
    if (!manifest) return std::unexpected(manifest.error());
    // The result starts as the raster answer, and the three kinds with a viewer replace it. A kind
    // added without a branch below would therefore give this raster message.
    Result<PreviewSource> source = fail("RASTER_VIEWER_EXTERNAL",
                                        "原始数值栅格已交付；请从成果目录在 QGIS 等栅格软件中打开 GeoTIFF。"
                                        "预览图仅供展示，不替代数值文件");
    // The output check has passed by now, so a raster whose files fail it reports that error and
    // not the advice to open it elsewhere.
    const std::string_view kind = records::data_request_kind(task.request);
    if (kind == "vector") source = vector_preview(*manifest);
    else if (kind == "tiles3d") source = tiles3d_preview(*manifest);
    else if (kind == "online") source = online_preview(*manifest);
    if (!source) return std::unexpected(source.error());
    // Entry paths come from the manifest and are registered together with the task's output
    // folder. The token and address in the answer come from this registration.
    auto registered =
        data_asset_protocol::data_bundle_register(assets, task.outputDir, source->entrypoint, source->entries);
    if (!registered) return fail("DATA_PREVIEW_FAILED", registered.error());
    return DataPreview{task.kind, registered->relative_url, registered->token, request_bounds(task.request),
                       source->feature_count, source->truncated};
}

// Finished tasks get their output folder from the row alone, with no output check and no engine.
// Stopped raster tasks get the engine's staging folder; other states and kinds give
// OUTPUT_NOT_READY.
Result<fs::path> data_task_folder(const DataRequester& requester, const DataKinds& kinds, std::string_view task_id) {
    auto checked = open_checked_task(requester, task_id);
    if (!checked) return std::unexpected(checked.error());
    const DataDownloadTask& task = checked->task;
    const bool stopped = task.status == "failed" || task.status == "cancelled" || task.status == "interrupted";
    if (task.kind == "raster" && stopped) {
        auto engine = kinds.engine(task.kind);
        if (!engine) return std::unexpected(engine.error());
        // The staging callback is optional in an engine, and calling an empty std::function would
        // throw.
        if (!(*engine)->staging_dir) return fail("DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable));
        auto staging = (*engine)->staging_dir(task);
        if (!staging) return fail("OUTPUT_NOT_READY", staging.error());
        return *staging;
    }
    if (task.status == "partial" || task.status == "completed") return fs::path(task.outputDir);
    return fail("OUTPUT_NOT_READY", "成果尚未生成");
}

}  // namespace tellan::data_jobs
