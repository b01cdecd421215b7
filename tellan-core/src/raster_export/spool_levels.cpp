/*
 * Walks the spool tiles that one strip of a reduced level draws on and works out which level
 * pixels each tile supplies. Level pixel (i, j) takes the source pixel at i * f and j * f from the
 * window's corner, so the code turns the strip into a range of source rows, then into a range of
 * tiles, and finally cuts each tile's edges back into level rows and columns. The first read or
 * check failure ends the walk.
 */
#include "spool_levels.hpp"

#include <algorithm>

namespace tellan::core::spool_levels {
namespace {

// ceil(max(d, 0) / f): a negative difference counts as 0.
std::uint64_t ceil_div(std::int64_t d, std::uint64_t f) {
    if (d <= 0) return 0;
    return (static_cast<std::uint64_t>(d) + f - 1) / f;
}

}  // namespace

CoreResult<void> visit_level_tiles(const SpoolRaster& raster, const LevelStrip& strip,
                                   const std::function<CoreResult<void>(const RgbaImage&)>& check,
                                   const std::function<void(const TileSpan&)>& visit) {
    const auto& w = raster.window;
    const std::uint64_t ts = raster.tile_size;
    const std::uint64_t f = strip.factor;
    const std::uint64_t first_source = std::uint64_t{w.y} + std::uint64_t{strip.first_row} * f;
    // The clamp keeps the range inside the window, so no tile row below its last pixel is read.
    const std::uint64_t last_source =
        std::uint64_t{w.y} +
        std::min<std::uint64_t>(std::uint64_t{strip.first_row + strip.rows - 1} * f, std::uint64_t{w.height} - 1);
    const std::uint64_t row_first = raster.grid.yMin + first_source / ts;
    const std::uint64_t row_last = raster.grid.yMin + last_source / ts;
    const std::uint64_t col_first = raster.grid.xMin + std::uint64_t{w.x} / ts;
    const std::uint64_t col_last = raster.grid.xMin + (std::uint64_t{w.x} + w.width - 1) / ts;
    for (std::uint64_t row = row_first; row <= row_last; ++row) {
        for (std::uint64_t col = col_first; col <= col_last; ++col) {
            auto it = raster.tiles.find({static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row)});
            if (it == raster.tiles.end()) continue;
            auto tile = read_spool_tile(it->second);
            if (!tile) return std::unexpected(tile.error());
            // The check sees the tile as decoded, before the boundary mask changes any pixel.
            if (check) {
                if (auto r = check(*tile); !r) return r;
            }
            const std::int64_t left = static_cast<std::int64_t>((col - raster.grid.xMin) * ts);
            const std::int64_t top = static_cast<std::int64_t>((row - raster.grid.yMin) * ts);
            if (raster.boundary)
                boundary_mask(*tile, *raster.boundary, raster.grid, raster.tile_size,
                              static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top));
            const std::int64_t x = w.x, y = w.y, size = static_cast<std::int64_t>(ts);
            TileSpan span{*tile, left, top};
            // Rounding up at both ends gives each level row to exactly one tile row. With y = 10,
            // f = 4 and a 256-pixel tile at top = 256, the rows are 62 to 125: row 62 reads source
            // row 258, while row 61 reads 254 and belongs to the tile above.
            span.row_begin = std::max<std::uint64_t>(strip.first_row, ceil_div(top - y, f));
            span.row_end = std::min<std::uint64_t>(std::uint64_t{strip.first_row} + strip.rows, ceil_div(top + size - y, f));
            span.col_begin = ceil_div(left - x, f);
            span.col_end = std::min<std::uint64_t>(strip.level_width, ceil_div(left + size - x, f));
            // A factor larger than the tile size can step right over a tile, which leaves its
            // range empty.
            if (span.row_begin < span.row_end && span.col_begin < span.col_end) visit(span);
        }
    }
    return {};
}

}  // namespace tellan::core::spool_levels
