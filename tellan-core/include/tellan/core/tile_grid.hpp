// The Web Mercator tile range of a bounding box at one zoom.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "tellan/base/json/record.hpp"

namespace tellan::core {

inline constexpr double kWebMercatorLatitudeLimit = 85.05112878;
inline constexpr std::uint8_t kMaxTileZoom = 22;

struct PlanTileGrid {
    std::uint8_t zoom = 0;
    std::uint32_t xMin = 0;
    std::uint32_t yMin = 0;
    std::uint32_t xMax = 0;
    std::uint32_t yMax = 0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::uint64_t tileCount = 0;
    std::uint64_t pixelWidth = 0;
    std::uint64_t pixelHeight = 0;
    // west, south, east, north of the whole tile range
    std::array<double, 4> actualBounds{};
    friend bool operator==(const PlanTileGrid&, const PlanTileGrid&) = default;
};
constexpr auto json_record(json::tag<PlanTileGrid>) {
    using namespace json::decl;
    using G = PlanTileGrid;
    return record<G>("PlanTileGrid", rejecting, field("zoom", &G::zoom), field("xMin", &G::xMin),
                     field("yMin", &G::yMin), field("xMax", &G::xMax), field("yMax", &G::yMax),
                     field("columns", &G::columns), field("rows", &G::rows), field("tileCount", &G::tileCount),
                     field("pixelWidth", &G::pixelWidth), field("pixelHeight", &G::pixelHeight),
                     field("actualBounds", &G::actualBounds));
}

// Latitude in degrees of the top edge of tile row `y` out of `n` rows.
double tile_row_latitude(double y, double n);

// The tile range covering `bounds` (west, south, east, north) or a refusal message.
std::expected<PlanTileGrid, std::string> tile_range_for_bounds(const std::array<double, 4>& bounds,
                                                               std::uint8_t zoom, std::uint16_t tile_size);

}  // namespace tellan::core
