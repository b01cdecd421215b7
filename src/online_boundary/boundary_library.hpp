// The offline administrative-boundary library: a manifest, a region index and a blob of
// per-region gzip geometries compiled into the program, loaded once per process, with the
// decoding of one region's geometry and the GCJ-02 to WGS84 conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::online_boundary {

inline constexpr std::string_view kLibraryInvalid = "本地行政边界库无效";
inline constexpr std::string_view kManifestInvalid = "本地边界版本信息无效";
inline constexpr std::string_view kRangeInvalid = "边界索引越界";
inline constexpr std::string_view kGeometryInvalid = "本地边界几何格式无效";

inline constexpr std::size_t kMaxDecodedGeometryBytes = 4'194'304;
inline constexpr std::uint32_t kMaxRegionPolygons = 1024;
inline constexpr std::uint32_t kMaxPolygonRings = 64;
inline constexpr std::uint32_t kMinRingPoints = 4;
inline constexpr std::uint32_t kMaxRegionPoints = 65'536;
inline constexpr double kCoordinateScale = 100'000'000.0;

struct Region {
    std::string id;
    std::string parent;
    std::uint8_t level = 0;
    std::string name;
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Region&, const Region&) = default;
};
constexpr auto json_record(json::tag<Region>) {
    using namespace json::decl;
    return record<Region>("Region", skipping, field("id", &Region::id), field("parent", &Region::parent),
                          field("level", &Region::level), field("name", &Region::name), field("path", &Region::path),
                          field("offset", &Region::offset), field("length", &Region::length));
}

// The three embedded pieces; empty in a build without the dataset.
struct BoundaryPieces {
    std::string_view manifest;
    std::string_view index;
    std::string_view blob;
};

// A loaded library: the regions in index order, or the reader's failure (kept, never shown).
struct BoundaryLibrary {
    BoundaryPieces pieces;
    std::vector<Region> regions;
    std::optional<std::string> failure;
};

// The pieces compiled into this program.
BoundaryPieces embedded_boundary_pieces();

// Reads the index of `pieces`; a failure is kept in the library, not returned.
BoundaryLibrary load_boundary_library(BoundaryPieces pieces);

// The process's library over the embedded pieces, loaded on first use.
const BoundaryLibrary& boundary_library();

// The library's regions, or BOUNDARY_LIBRARY_INVALID when it could not be loaded.
Result<const std::vector<Region>*> library_regions(const BoundaryLibrary& library);

Result<json::Value> read_boundary_manifest(std::string_view text);

// The region's gzip member inside the blob.
Result<std::string_view> region_geometry_bytes(const Region& region, std::string_view blob);

// One gzip member decoded into polygons of GCJ-02 points.
Result<core::BoundaryGeometry> decode_region_geometry(std::string_view bytes);

// The id left-aligned in six characters, filled with "0" on the right.
std::string region_adcode(const Region& region);

// The published GCJ-02 offset of a WGS84 point (unchanged outside China's box).
core::Position gcj02_forward(double longitude, double latitude);

// The WGS84 point of a GCJ-02 point, by fixed-point iteration over the forward transform.
core::Position gcj02_to_wgs84(double longitude, double latitude);

}  // namespace tellan::online_boundary
