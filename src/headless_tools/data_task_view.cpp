// The data-download task view and its manifest summary, with its fixed limits.
#include "headless_tools/data_task_view.hpp"

#include "headless_tools/tool_args.hpp"
#include "headless_tools/workspace_tools.hpp"

namespace tellan::headless_tools {
namespace {

// Fields and assets cut by these limits are marked by fieldsTruncated and assetsTruncated;
// encodings and warnings are cut without a mark.
constexpr std::size_t kFieldsShown = 100;
constexpr std::size_t kFieldEncodingsShown = 100;
constexpr std::size_t kWarningsShown = 10;
constexpr std::size_t kAssetsShown = 20;

// Copies at most n items from the front. The min keeps the end iterator inside the array: 3 items
// with n = 10 give all 3.
json::Array first(const json::Array& items, std::size_t n) {
    return json::Array(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size())));
}

// Only kind, size and hash are carried over, so anything else the manifest says of an asset stays
// out of the answer. The size is read from "bytes", and from "size" only when "bytes" is absent;
// an asset that is not an object gets a null size.
json::Value asset_entry(const json::Value& asset) {
    const json::Value* bytes = asset.is_object() ? asset.find("bytes") : nullptr;
    if (!bytes && asset.is_object()) bytes = asset.find("size");
    return json::Value(json::Object{{"kind", tool_arg_member(asset, "kind")},
                                    {"bytes", bytes ? *bytes : json::Value()},
                                    {"sha256", tool_arg_member(asset, "sha256")}});
}

json::Value manifest_summary(const json::Value& m) {
    // Static so that the reference below still has a live empty list to bind to when the manifest
    // holds neither array.
    static const json::Array kNoAssets;
    const auto& listed = tool_arg_member(m, "assets");
    const auto& resources = tool_arg_member(m, "resources");
    // An "assets" array wins even when it is empty; "resources" is used only when "assets" is not
    // an array.
    const json::Array& assets =
        listed.is_array() ? listed.as_array() : resources.is_array() ? resources.as_array() : kNoAssets;
    json::Object s;
    // These keys are written for every manifest, whatever its kind, so a reader can count on the
    // same shape each time.
    for (std::string_view key : {"width", "height", "bandCount", "bands", "sourceTime", "numericValuesPreserved",
                                 "bounds", "featureCount", "sourceFeatureCount", "geometryTypes", "sourceLayer",
                                 "outputCrs", "quality", "dataTimestamp"})
        s.emplace(std::string(key), tool_arg_member(m, key));
    const auto& fields = tool_arg_member(m, "fields");
    // Null means the manifest has no field list, while an empty array means a list with nothing in
    // it.
    s.emplace("fields", fields.is_array() ? json::Value(first(fields.as_array(), kFieldsShown)) : json::Value());
    s.emplace("fieldsTruncated", fields.is_array() && fields.as_array().size() > kFieldsShown);
    const auto& encodings = tool_arg_member(m, "fieldEncodings");
    if (encodings.is_object()) {
        json::Object kept;
        for (const auto& [name, value] : encodings.as_object()) {
            // Tested before the insert, so the hundredth encoding is kept and the loop stops at
            // the next one.
            if (kept.size() == kFieldEncodingsShown) break;
            kept.emplace(name, value);
        }
        s.emplace("fieldEncodings", json::Value(std::move(kept)));
    } else {
        s.emplace("fieldEncodings", json::Value());
    }
    const auto& failures = tool_arg_member(m, "failures");
    // Failures are given as a number only. Null says that the manifest recorded no list, which is
    // not the same as 0 failures.
    s.emplace("failureCount", failures.is_array() ? json::Value(failures.as_array().size()) : json::Value());
    const auto& warnings = tool_arg_member(m, "warnings");
    s.emplace("warnings", json::Value(warnings.is_array() ? first(warnings.as_array(), kWarningsShown) : json::Array{}));
    json::Array entries;
    for (std::size_t i = 0; i < assets.size() && i < kAssetsShown; ++i) entries.push_back(asset_entry(assets[i]));
    // Counts the whole list, not the shown part: 25 assets give fileCount 25, 20 entries and
    // assetsTruncated true.
    s.emplace("fileCount", json::Value(assets.size()));
    s.emplace("assets", json::Value(std::move(entries)));
    s.emplace("assetsTruncated", assets.size() > kAssetsShown);
    return json::Value(std::move(s));
}

}  // namespace

json::Value tool_data_task_view(const records::DataDownloadTask& task, const std::string& workspace_directory) {
    // Null when the request holds another kind of spec, so the snapshot is filled only for a
    // raster request that has been prepared.
    const auto* raster = std::get_if<records::RasterSpec>(&task.request);
    json::Object v;
    v.emplace("rasterSnapshot", raster && raster->prepared ? json::to_value(*raster->prepared) : json::Value());
    v.emplace("nativePreviewSupported", task.kind != "raster");
    v.emplace("taskId", task.id);
    v.emplace("kind", task.kind);
    v.emplace("title", task.title);
    v.emplace("status", task.status);
    v.emplace("cleaned", task.cleaned);
    v.emplace("planHash", task.planHash);
    v.emplace("progress", json::to_value(task.progress));
    v.emplace("error", task.error ? json::Value(*task.error) : json::Value());
    v.emplace("outputLocation", kDataOutputLocation);
    v.emplace("outputFolder", tool_output_folder(workspace_directory, task.outputDir));
    v.emplace("createdAt", task.createdAt);
    v.emplace("updatedAt", task.updatedAt);
    // A task without a manifest answers null here instead of a summary with empty members.
    v.emplace("manifest", task.manifest.is_null() ? json::Value() : manifest_summary(task.manifest));
    return json::Value(std::move(v));
}

}  // namespace tellan::headless_tools
