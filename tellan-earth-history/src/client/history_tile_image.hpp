// One Web Mercator tile resampled from the catalogue cells behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tellan/core/rgba_image.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"

namespace tellan::earth_history {

inline constexpr std::uint32_t kHistoryTileSize = 256;

// The PNG of tile (zoom, x, y) from the decoded images of `cells.paths`, in that order;
// every image must be a square of one size ("EARTH_PROTOCOL: ..." otherwise).
std::expected<std::string, std::string> compose_history_tile(const TileCells& cells,
                                                             const std::vector<core::RgbaImage>& images,
                                                             std::uint8_t zoom, std::uint32_t x, std::uint32_t y);

}  // namespace tellan::earth_history
