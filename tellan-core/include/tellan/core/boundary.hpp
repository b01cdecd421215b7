// Areas of interest: the boundary's shape, its validation and normalisation, and the
// forms derived from it (raster mask, 3D Tiles area, vector filter polygons).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/rgba_image.hpp"
#include "tellan/core/tile_grid.hpp"

namespace tellan::core {

// Longitude first, then latitude, in WGS84 degrees.
using Position = std::array<double, 2>;
using Ring = std::vector<Position>;
using Polygon = std::vector<Ring>;
using Polygons = std::vector<Polygon>;

// west, south, east, north
struct Extent {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

struct BoundaryGeometry {
    Polygons polygons;
    friend bool operator==(const BoundaryGeometry&, const BoundaryGeometry&) = default;
};

constexpr auto json_record(json::tag<BoundaryGeometry>) {
    using namespace json::decl;
    return record<BoundaryGeometry>("BoundaryGeometry", rejecting, field("polygons", &BoundaryGeometry::polygons));
}

inline constexpr std::size_t kMaxBoundaryPolygons = 1024;
inline constexpr std::size_t kMaxPolygonRings = 64;
inline constexpr std::size_t kMaxBoundaryPositions = 65536;
inline constexpr std::size_t kMaxGeoJsonFeatures = 1024;
inline constexpr double kBoundaryLatitudeLimit = 85.05112878;
// One bound for every reader of boundary GeoJSON text (local files included).
inline constexpr std::size_t kMaxGeoJsonBytes = 8 * 1024 * 1024;

// Rounds to eight decimals, halves away from zero; -0 becomes 0.
double round_coordinate(double value);

// Checks the boundary and normalises its positions in place; the extent or a refusal message.
std::expected<Extent, std::string> validate_boundary(Polygons& polygons);

// Reads a boundary from GeoJSON text (Polygon, MultiPolygon, Feature, FeatureCollection),
// validated and normalised; or a refusal message.
std::expected<Polygons, std::string> boundary_from_geojson(std::string_view text);
// Appends the polygons of one parsed GeoJSON value to `polygons`.
std::expected<void, std::string> collect_geojson_polygons(const json::Value& value, Polygons& polygons);

// True when both lists have the same shape and bit-equal numbers (NaN never matches).
bool boundary_polygons_equal(const Polygons& a, const Polygons& b);

// Clears the alpha of every pixel whose centre lies outside the boundary. The image is
// placed `offset_x`, `offset_y` pixels from the top-left corner of the grid's first tile.
void boundary_mask(RgbaImage& image, const Polygons& boundary, const PlanTileGrid& grid,
                   std::uint16_t tile_size, std::uint32_t offset_x, std::uint32_t offset_y);

// A polygon prepared for area selection: first ring as exterior, the rest as holes.
struct AreaPolygon {
    Ring exterior;
    std::vector<Ring> holes;
    Extent bbox;
};

// Prepares validated polygons for the 3D Tiles downloads ("Invalid 3D area polygon: ...").
std::expected<std::vector<AreaPolygon>, std::string> prepare_tiles3d_area(const Polygons& polygons);
// Prepares validated polygons for the vector downloads ("Invalid vector boundary: ...").
std::expected<std::vector<AreaPolygon>, std::string> prepare_vector_boundary(const Polygons& polygons);

struct Tiles3dArea {
    std::optional<Extent> bounds;
    std::vector<AreaPolygon> polygons;
};

// Checks the requested rectangle (west > east crosses the antimeridian) and prepares the
// boundary's polygons for tile selection.
std::expected<Tiles3dArea, std::string> boundary_for_tiles3d(const std::optional<Extent>& bounds,
                                                              const std::optional<Polygons>& boundary);

// Validates a copy of the boundary and prepares it as vector filter polygons; the error
// is the message the vector downloads carry in their invalid-boundary error.
std::expected<std::vector<AreaPolygon>, std::string> boundary_for_vector(const Polygons& boundary);

}  // namespace tellan::core
