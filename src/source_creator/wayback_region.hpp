// World Imagery Wayback: the argument readers of the Wayback and history-date tools, the
// capture footprints of a release's metadata, the region where two releases' capture
// metadata differ, and the parameters under which a release is registered as a source.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/records/online_service_records.hpp"

namespace tellan::source_creator {

// Polygons in longitude/latitude degrees, each an exterior ring and its holes; all geometry
// here is planar.
using MultiPolygon = core::Polygons;

inline constexpr std::string_view kWaybackTileHost = "https://wayback.maptiles.arcgis.com/";
inline constexpr std::string_view kWaybackAlternateTileHost = "https://waybackcdn.maptiles.arcgis.com/";
// Below this many square degrees a region counts as empty.
inline constexpr double kNegligibleArea = 1e-14;

struct WaybackArea {
    double west = 0, south = 0, east = 0, north = 0;
    std::uint8_t zoom = 0;
};

struct CaptureFootprint {
    std::optional<std::string> captureDate;  // YYYY-MM-DD
    std::string provider;
    std::optional<double> resolution;
    MultiPolygon geometry;  // clipped to the queried area
};

// A YYYY-MM-DD text under `key` (none when the key is absent); WAYBACK_ARGUMENTS or
// INVALID_HISTORY_ARGUMENTS "日期须为 YYYY-MM-DD" for anything else, null included.
Result<std::optional<std::string>> wayback_date_argument(const json::Value& arguments, std::string_view key);
Result<std::optional<std::string>> history_date_argument(const json::Value& arguments, std::string_view key);

// `bounds` [west, south, east, north] within Web Mercator latitudes, not across the
// antimeridian, and `zoom` 0 to 22; WAYBACK_ARGUMENTS otherwise, bounds first.
Result<WaybackArea> wayback_area_arguments(const json::Value& arguments);

// A JSON number written as a non-negative integer.
std::optional<std::uint64_t> whole_number(const json::Value* value);

// The metadata layer that serves a zoom level.
unsigned metadata_layer(std::uint8_t zoom);

// {attribution, id, license, maxZoom, minIntervalMs, minZoom, name, scheme, tileSize,
// urlTemplate} for source_configure, tiles read from the alternate host.
json::Value wayback_source_parameters(const records::Release& release);

// Planar area in square degrees: exterior minus holes; an open ring or one of fewer than
// three positions has none.
double multipolygon_area(const MultiPolygon& region);
MultiPolygon rectangle_region(double west, double south, double east, double north);
MultiPolygon region_union(const std::vector<const MultiPolygon*>& parts);
MultiPolygon region_intersection(const MultiPolygon& a, const MultiPolygon& b);
MultiPolygon region_difference(const MultiPolygon& a, const MultiPolygon& b);

// The part of `area` where the releases do not both have a dated footprint (a date and a
// provider) of the same date, provider and resolution.
MultiPolygon changed_capture_region(const std::vector<CaptureFootprint>& first,
                                    const std::vector<CaptureFootprint>& second, const MultiPolygon& area);
// The union of the dated footprints.
MultiPolygon known_capture_coverage(const std::vector<CaptureFootprint>& footprints);

// The region's polygons above the negligible area as a validated, rounded boundary, or
// WAYBACK_GEOMETRY_INVALID with the validator's message.
Result<MultiPolygon> changed_region_boundary(const MultiPolygon& region);
Result<core::Extent> changed_region_extent(const std::expected<core::Extent, std::string>& validated);

}  // namespace tellan::source_creator
