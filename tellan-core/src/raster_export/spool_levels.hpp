// Reading the spool for one strip of a decimated level (factor f): the tiles its source
// rows touch and, per tile, the level pixels that fall in it.
#pragma once

#include <cstdint>
#include <functional>

#include "tellan/core/raster_export/tile_spool.hpp"

namespace tellan::core::spool_levels {

struct LevelStrip {
    std::uint32_t factor = 1;
    std::uint32_t level_width = 0;
    std::uint32_t first_row = 0;  // r0, in level rows
    std::uint32_t rows = 0;       // n
};

// The level pixels (i, j) lying in one tile, i in [row_begin, row_end), j in
// [col_begin, col_end); the tile pixel of (i, j) is at column x + j*f - left, row y + i*f - top.
struct TileSpan {
    const RgbaImage& tile;
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::uint64_t row_begin = 0, row_end = 0, col_begin = 0, col_end = 0;
};

// Visits the spool tiles of the strip in ascending rows then columns, missing tiles
// skipped; each is decoded, passed to `check` (which may refuse it), masked by the
// boundary when there is one, then handed to `visit`.
CoreResult<void> visit_level_tiles(const SpoolRaster& raster, const LevelStrip& strip,
                                   const std::function<CoreResult<void>(const RgbaImage&)>& check,
                                   const std::function<void(const TileSpan&)>& visit);

}  // namespace tellan::core::spool_levels
