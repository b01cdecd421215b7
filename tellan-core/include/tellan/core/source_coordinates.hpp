// Output tiles of a source published on GCJ-02: where each output pixel lies in the
// source's shifted tile grid, and the alpha-weighted bilinear resampling from its tiles.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/core/rgba_image.hpp"

namespace tellan::core {

inline constexpr std::size_t kMaxWarpSourceTiles = 16;

// The published WGS84 to GCJ-02 offset; positions outside mainland China's box are
// returned unchanged.
std::pair<double, double> wgs84_to_gcj02(double longitude, double latitude);

struct TileIndex {
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    friend auto operator<=>(const TileIndex&, const TileIndex&) = default;
};

struct SourceWarp {
    // Source pixel (column, row) per output pixel, row-major; integers are pixel centres.
    std::vector<std::array<double, 2>> samples;
    // The source tiles the samples touch, in ascending (column, row) order.
    std::vector<TileIndex> tiles;
    std::int64_t world = 0;  // world width in pixels
    std::uint16_t tile_size = 0;
};

// Decoded source tiles by index. A tile smaller than the tile size reads as transparent
// beyond its edges.
using SourceTileImages = std::map<TileIndex, RgbaImage>;

// SOURCE_WARP_LIMIT when more than 16 source tiles would be needed.
Result<SourceWarp> source_tiles_for_output(std::uint8_t zoom, std::uint32_t column, std::uint32_t row,
                                           std::uint16_t tile_size);

// SOURCE_TILE_MISSING when a neighbour with a weight of at least 1e-10 lies in a tile
// that is not given.
Result<RgbaImage> resample_from_source_tiles(const SourceWarp& warp, const SourceTileImages& tiles);

}  // namespace tellan::core
