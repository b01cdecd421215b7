// The manifest.json of the data output bundles: vector outputs, 3D Tiles bundles and
// numeric raster bundles, with the verification of a raster bundle against its plan.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/boundary.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::records {

inline constexpr std::string_view kManifestFileName = "manifest.json";
// A raster manifest larger than this is refused unread.
inline constexpr std::size_t kMaxRasterManifestBytes = 1024 * 1024;

struct TileFailure {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::string reason;
    friend bool operator==(const TileFailure&, const TileFailure&) = default;
};
constexpr auto json_record(json::tag<TileFailure>) {
    using namespace json::decl;
    return record<TileFailure>("TileFailure", skipping, field("z", &TileFailure::z), field("x", &TileFailure::x),
                               field("y", &TileFailure::y), field("reason", &TileFailure::reason));
}

// A file of a vector output or a raster bundle; `path` is relative to the bundle folder.
struct Asset {
    std::string path;
    std::string kind;
    std::uint64_t size = 0;
    std::string sha256;
    friend bool operator==(const Asset&, const Asset&) = default;
};
constexpr auto json_record(json::tag<Asset>) {
    using namespace json::decl;
    return record<Asset>("Asset", skipping, field("path", &Asset::path), field("kind", &Asset::kind),
                         field("size", &Asset::size), field("sha256", &Asset::sha256));
}

// The manifest of a vector output ("Manifest" in reading errors).
struct OutputManifest {
    std::string outputCrs{"EPSG:4326"};
    std::uint32_t schemaVersion = 0;
    std::string planHash;
    std::string sourceName;
    Bounds bounds{};
    std::string createdAt;
    std::optional<std::string> dataTimestamp;
    std::uint64_t tileCount = 0;
    std::uint64_t featureCount = 0;
    std::uint64_t previewFeatureCount = 0;
    bool previewTruncated = false;
    std::vector<TileFailure> failures;
    std::vector<std::string> warnings;
    std::vector<Asset> assets;
    friend bool operator==(const OutputManifest&, const OutputManifest&) = default;
};
constexpr auto json_record(json::tag<OutputManifest>) {
    using namespace json::decl;
    using M = OutputManifest;
    return record<M>("Manifest", skipping, field("outputCrs", &M::outputCrs).defaulted(),
                     field("schemaVersion", &M::schemaVersion), field("planHash", &M::planHash),
                     field("sourceName", &M::sourceName), field("bounds", &M::bounds), field("createdAt", &M::createdAt),
                     field("dataTimestamp", &M::dataTimestamp), field("tileCount", &M::tileCount),
                     field("featureCount", &M::featureCount), field("previewFeatureCount", &M::previewFeatureCount),
                     field("previewTruncated", &M::previewTruncated), field("failures", &M::failures),
                     field("warnings", &M::warnings), field("assets", &M::assets));
}

// A file of a 3D Tiles bundle ("Asset" in reading errors), sized in `bytes`.
struct BundleAsset {
    std::string path;
    std::string kind;
    std::uint64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const BundleAsset&, const BundleAsset&) = default;
};
constexpr auto json_record(json::tag<BundleAsset>) {
    using namespace json::decl;
    return record<BundleAsset>("Asset", skipping, field("path", &BundleAsset::path), field("kind", &BundleAsset::kind),
                               field("bytes", &BundleAsset::bytes), field("sha256", &BundleAsset::sha256));
}

// The manifest of an offline 3D Tiles bundle.
struct Bundle {
    std::uint32_t schemaVersion = 0;
    std::string entrypoint;
    std::string sourceFingerprint;
    std::optional<Bounds> bounds;
    std::optional<core::BoundaryGeometry> boundary;
    std::vector<BundleAsset> resources;
    std::uint64_t totalBytes = 0;
    json::usize selectedTiles = 0;
    std::vector<std::string> warnings;
    friend bool operator==(const Bundle&, const Bundle&) = default;
};
constexpr auto json_record(json::tag<Bundle>) {
    using namespace json::decl;
    return record<Bundle>("Bundle", skipping, field("schemaVersion", &Bundle::schemaVersion),
                          field("entrypoint", &Bundle::entrypoint), field("sourceFingerprint", &Bundle::sourceFingerprint),
                          field("bounds", &Bundle::bounds), field("boundary", &Bundle::boundary).skip_if_none(),
                          field("resources", &Bundle::resources), field("totalBytes", &Bundle::totalBytes),
                          field("selectedTiles", &Bundle::selectedTiles), field("warnings", &Bundle::warnings));
}

// The georeference that the GIS runtime's export script prints for a re-projected raster.
struct ProjectedRaster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<double, 6> geoTransform{};
    std::string crsDefinition;
    friend bool operator==(const ProjectedRaster&, const ProjectedRaster&) = default;
};
constexpr auto json_record(json::tag<ProjectedRaster>) {
    using namespace json::decl;
    return record<ProjectedRaster>("ProjectedRaster", skipping, field("width", &ProjectedRaster::width),
                                   field("height", &ProjectedRaster::height),
                                   field("geoTransform", &ProjectedRaster::geoTransform),
                                   field("crsDefinition", &ProjectedRaster::crsDefinition));
}

// Writes a manifest as pretty text to `manifest.json` in the bundle folder. The file is
// replaced whole through a temporary file, so a reader never meets a half-written one.
template <class Manifest>
std::expected<void, std::string> write_manifest(const std::filesystem::path& bundle_dir, const Manifest& manifest) {
    // The manifest is part of the user's output, readable as the outputs beside it.
    return fs::atomic_write(bundle_dir / kManifestFileName, json::to_pretty(manifest), 0644);
}

// Short file entries for a finished output's summary: `id`, `kind`, `role`, `bytes`,
// `sha256`, `bounds`, `width`, `height`, `crs`, `targetCrs` as present, and `bytes` taken
// from `size` (or null) when the entry has none.
json::Array collect_entry_sizes(const json::Array& entries);

// Checks a numeric raster bundle against its confirmed request and plan hash; the parsed
// manifest, or the message of the first failed check.
std::expected<json::Value, std::string> raster_output_verify(const std::filesystem::path& bundle_dir,
                                                             const RasterSpec& request, std::string_view plan_hash);

}  // namespace tellan::records
