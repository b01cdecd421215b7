// Resampling the equal-angle catalogue cells into a Web Mercator tile: each output pixel
// centre is mapped to longitude and latitude and read bilinearly from the block of cells.
#include "history_tile_image.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tellan/core/tile_image.hpp"

namespace tellan::earth_history {

// The latitude depends only on the output row, so it is worked out once per row, and the longitude
// once per pixel. The images must run west to east within a row and the rows north to south, as
// tile_cells lists its paths; any other order would put cells in the wrong places.
std::expected<std::string, std::string> compose_history_tile(const TileCells& cells,
                                                             const std::vector<core::RgbaImage>& images,
                                                             std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
    // The empty test comes first because images.front() is read just below, and the count must
    // match because texel picks images by arithmetic on cells.columns alone.
    if (images.empty() || images.size() != cells.paths.size())
        return std::unexpected(std::string("EARTH_PROTOCOL: cell imagery incomplete"));
    const std::uint32_t side = images.front().width;
    // A side of 0 would make texel divide by zero, and a short pixel buffer would be read past its
    // end, so both are refused before any sampling.
    for (const auto& image : images)
        if (side == 0 || image.width != side || image.height != side || image.pixels.size() != std::size_t{side} * side * 4)
            return std::unexpected(std::string("EARTH_PROTOCOL: cell imagery of unequal sizes"));

    const double tiles = static_cast<double>(std::uint64_t{1} << zoom);
    const double cell_degrees = 360.0 / static_cast<double>(std::uint64_t{1} << cells.level);
    // Columns count eastwards and rows northwards, both from -180, so the block's north edge is
    // the upper edge of top_row. At level 2 a cell is 90 degrees, and top_row 2 gives -180 + 3 *
    // 90 = 90.
    const double block_west = -180.0 + cells.first_column * cell_degrees;
    const double block_north = -180.0 + (cells.top_row + 1.0) * cell_degrees;
    const double block_width = static_cast<double>(cells.columns) * side;
    const double block_height = static_cast<double>(cells.rows) * side;
    const double pixels_per_degree = side / cell_degrees;

    // The block's pixel at (column, row), each held to the block.
    auto texel = [&](long column, long row, int channel) -> double {
        // Bilinear reading asks for neighbours one pixel outside the block, and clamping repeats
        // the edge pixel there. With one 256-pixel cell as wide as the tile, px 255 gives fx 255,
        // and column + 1 is 256, just past the end.
        column = std::clamp<long>(column, 0, static_cast<long>(block_width) - 1);
        row = std::clamp<long>(row, 0, static_cast<long>(block_height) - 1);
        // With side 256 and two columns, pixel (300, 520) lies in image 2 * 2 + 1 = 5, at (44, 8)
        // within it.
        const auto& image = images[(row / side) * cells.columns + column / side];
        return image.pixels[((row % side) * side + column % side) * 4 + channel];
    };

    core::RgbaImage out{kHistoryTileSize, kHistoryTileSize,
                        std::vector<std::uint8_t>(std::size_t{kHistoryTileSize} * kHistoryTileSize * 4)};
    for (std::uint32_t py = 0; py < kHistoryTileSize; ++py) {
        const double n = std::numbers::pi * (1.0 - 2.0 * (y + (py + 0.5) / kHistoryTileSize) / tiles);
        const double latitude = std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
        // Pixel k has its centre at k + 0.5, so taking off half a pixel makes whole numbers fall
        // on centres and the fraction serve as the blend weight.
        const double fy = (block_north - latitude) * pixels_per_degree - 0.5;
        // Rounding must go down, not towards zero: -0.3 gives row -1 with weight 0.7, where a
        // plain cast would give row 0 with weight -0.3.
        const long row = static_cast<long>(std::floor(fy));
        const double wy = fy - row;
        for (std::uint32_t px = 0; px < kHistoryTileSize; ++px) {
            const double longitude = -180.0 + (x + (px + 0.5) / kHistoryTileSize) * 360.0 / tiles;
            const double fx = (longitude - block_west) * pixels_per_degree - 0.5;
            const long column = static_cast<long>(std::floor(fx));
            const double wx = fx - column;
            auto* pixel = &out.pixels[(std::size_t{py} * kHistoryTileSize + px) * 4];
            for (int channel = 0; channel < 4; ++channel) {
                const double top = texel(column, row, channel) * (1 - wx) + texel(column + 1, row, channel) * wx;
                const double bottom =
                    texel(column, row + 1, channel) * (1 - wx) + texel(column + 1, row + 1, channel) * wx;
                // The weights lie between 0 and 1 and add up to 1, so the blend stays within 0 to
                // 255 and the narrowing cast loses nothing.
                pixel[channel] = static_cast<std::uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
            }
        }
    }
    auto png = core::encode_png(out);
    if (!png) return std::unexpected("EARTH_PROTOCOL: tile not encoded: " + png.error());
    return std::move(*png);
}

}  // namespace tellan::earth_history
