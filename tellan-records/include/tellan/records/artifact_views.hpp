// The answers that tell the web view where a finished output can be shown: a raster
// registered for the raster scheme, a download's preview or bundle registered for the data
// scheme, and a ready-made preview picture; and the raster function lookup of a service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"
#include "tellan/records/boundary.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::records {

struct RasterArtifactView {
    std::string resourceId;
    std::string jobId;
    std::string assetId;
    std::string name;
    std::string path;
    Bounds bounds{};
    std::string crs;
    std::optional<std::string> crsDefinition;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string sha256;
    std::optional<core::ElevationEncoding> elevationEncoding;
};
constexpr auto json_record(json::tag<RasterArtifactView>) {
    using namespace json::decl;
    using V = RasterArtifactView;
    return record<V>("RasterArtifactView", rejecting, field("resourceId", &V::resourceId), field("jobId", &V::jobId),
                     field("assetId", &V::assetId), field("name", &V::name), field("path", &V::path),
                     field("bounds", &V::bounds), field("crs", &V::crs), field("crsDefinition", &V::crsDefinition),
                     field("width", &V::width), field("height", &V::height), field("sha256", &V::sha256),
                     field("elevationEncoding", &V::elevationEncoding));
}

struct DataAssetView {
    std::string kind;
    std::string resourcePath;
    std::string token;
    std::optional<Bounds> bounds;
    std::optional<std::uint64_t> featureCount;
    bool truncated = false;
};
constexpr auto json_record(json::tag<DataAssetView>) {
    using namespace json::decl;
    using V = DataAssetView;
    return record<V>("DataAssetView", rejecting, field("kind", &V::kind), field("resourcePath", &V::resourcePath),
                     field("token", &V::token), field("bounds", &V::bounds), field("featureCount", &V::featureCount),
                     field("truncated", &V::truncated));
}

struct ArtifactPreviewView {
    std::string dataUrl;  // "data:image/png;base64," and the picture
    Bounds bounds{};
    std::string attribution;
};
constexpr auto json_record(json::tag<ArtifactPreviewView>) {
    using namespace json::decl;
    using V = ArtifactPreviewView;
    return record<V>("ArtifactPreviewView", rejecting, field("dataUrl", &V::dataUrl), field("bounds", &V::bounds),
                     field("attribution", &V::attribution));
}

// The first object of a service's `rasterFunctionInfos` whose `name` is the text `name`
// (exact, case-sensitive), or null.
const json::Value* find_raster_function(const json::Value& raster_function_infos, std::string_view name);

}  // namespace tellan::records
