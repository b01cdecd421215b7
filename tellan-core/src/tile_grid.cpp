// Web Mercator tile ranges of bounding boxes.
#include "tellan/core/tile_grid.hpp"

#include <cmath>
#include <numbers>

namespace tellan::core {

namespace {

// Turns a floored tile position into an index in [0, n - 1]. The negated test sends NaN to 0 along
// with zero and negative values, which would be undefined to cast. An east edge of 180 degrees
// gives exactly n and is pulled back to n - 1.
std::uint32_t clamp_index(double value, double n) {
    if (!(value > 0)) return 0;
    if (value > n - 1) return static_cast<std::uint32_t>(n - 1);
    return static_cast<std::uint32_t>(value);
}

// Rows count down from the north. At the equator the logarithm is 0, so the result is n / 2, and a
// latitude near the limit may round to just outside the grid, so callers clamp it.
double mercator_row(double latitude, double n) {
    double phi = latitude * std::numbers::pi / 180.0;
    return std::floor((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * n);
}

}  // namespace

// Inverts the Mercator formula for the top edge of row y; passing y + 1 gives the bottom edge.
double tile_row_latitude(double y, double n) {
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / n))) * 180.0 / std::numbers::pi;
}

std::expected<PlanTileGrid, std::string> tile_range_for_bounds(const std::array<double, 4>& bounds,
                                                               std::uint8_t zoom, std::uint16_t tile_size) {
    if (zoom > kMaxTileZoom || (tile_size != 256 && tile_size != 512)) {
        return std::unexpected("unsupported zoom or tile size");
    }
    auto [west, south, east, north] = bounds;
    bool finite = std::isfinite(west) && std::isfinite(south) && std::isfinite(east) && std::isfinite(north);
    if (!finite || !(-180.0 <= west && west < east && east <= 180.0) ||
        !(-kWebMercatorLatitudeLimit <= south && south < north && north <= kWebMercatorLatitudeLimit)) {
        return std::unexpected("invalid WGS84 bounds; antimeridian areas must be split");
    }
    double n = std::ldexp(1.0, zoom);
    PlanTileGrid grid;
    grid.zoom = zoom;
    grid.xMin = clamp_index(std::floor((west + 180.0) / 360.0 * n), n);
    grid.xMax = clamp_index(std::floor((east + 180.0) / 360.0 * n), n);
    // The north edge gives the smallest row because rows grow southwards.
    grid.yMin = clamp_index(mercator_row(north, n), n);
    grid.yMax = clamp_index(mercator_row(south, n), n);
    // Both ends are inclusive, hence the + 1, and widening first keeps the arithmetic in 64 bits.
    grid.columns = std::uint64_t{grid.xMax} - grid.xMin + 1;
    grid.rows = std::uint64_t{grid.yMax} - grid.yMin + 1;
    grid.tileCount = grid.columns * grid.rows;
    grid.pixelWidth = grid.columns * tile_size;
    grid.pixelHeight = grid.rows * tile_size;
    // The covered area snaps outwards to tile edges. At zoom 1, longitudes 10 to 20 both fall in
    // column 1, so the result spans 0 to 180.
    grid.actualBounds = {grid.xMin / n * 360.0 - 180.0, tile_row_latitude(grid.yMax + 1.0, n),
                         (grid.xMax + 1.0) / n * 360.0 - 180.0, tile_row_latitude(grid.yMin, n)};
    return grid;
}

}  // namespace tellan::core
