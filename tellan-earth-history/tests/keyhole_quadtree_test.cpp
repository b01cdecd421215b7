/*
 * Checks the arithmetic that turns grid positions into quadtree paths, packets and request texts,
 * using small tables of worked cases. Cells lie in a square of 360 by 360 degrees, and their rows
 * count from the south, while map tile rows count from the north. The tile test therefore turns
 * tile edges into latitudes itself and compares them with the bounds of the returned cells. The
 * last test fixes the exact request texts built from such paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tellan/earth_history/keyhole_quadtree.hpp"

namespace tellan::earth_history {
namespace {

// Latitude in degrees of the upper edge of a tile row, by the inverse Web Mercator formula. Row 0
// gives about 85.05, the middle row 0 and row 2^zoom about -85.05, so a tile's lower edge is the
// value for row + 1.
double mercator_latitude(double row, int zoom) {
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * row / std::pow(2.0, zoom)))) * 180 / std::numbers::pi;
}

// After the leading 0, a digit is 0 south-west, 1 south-east, 2 north-east or 3 north-west. Column
// 5 (101) and row 4 (100) at level 3 pair their bits from the top as 2, 0, 1, giving "0201".
TEST(KeyholeQuadtree, PathsNameQuadrantsFromTheSouthWestCounterClockwise) {
    struct Case {
        std::uint32_t level, column, row;
        const char* path;
        CellBounds bounds;
    };
    const Case cases[] = {
        {0, 0, 0, "0", {-180, -180, 180, 180}},
        {1, 0, 0, "00", {-180, -180, 0, 0}},
        {1, 1, 0, "01", {0, -180, 180, 0}},
        {1, 1, 1, "02", {0, 0, 180, 180}},
        {1, 0, 1, "03", {-180, 0, 0, 180}},
        {2, 2, 2, "020", {0, 0, 90, 90}},
        {3, 5, 4, "0201", {45, 0, 90, 45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cell_path(c.level, c.column, c.row), c.path);
        const auto b = cell_bounds(c.level, c.column, c.row);
        EXPECT_EQ((std::array{b.west, b.south, b.east, b.north}),
                  (std::array{c.bounds.west, c.bounds.south, c.bounds.east, c.bounds.north}));
    }
    // Cells are 45 degrees wide at level 3: column 296.39 / 45 is 6 and row 219.9 / 45 is 4, hence
    // "0210".
    EXPECT_EQ(point_cell(116.39, 39.9, 3), "0210");
    EXPECT_EQ(point_cell(180, 180, 2), "022");  // the square's last cell holds its far edges
    EXPECT_FALSE(point_cell(181, 0, 2));
    // NaN compares false with either limit, so a range check must refuse it explicitly.
    EXPECT_FALSE(point_cell(NAN, 0, 2));
}

// Within a packet the levels start at 0, 1, 5 and 21, so "033" is 5 + 3 * 4 + 3 = 20 and "0333" is
// 84, the last index. A fifth digit opens the next packet at index 0.
TEST(KeyholeQuadtree, PacketsHoldFourLevelsNumberedLevelByLevel) {
    struct Case {
        const char* path;
        const char* packet;
        std::uint32_t index;
    };
    const Case cases[] = {
        {"0", "0", 0},        {"00", "0", 1},        {"03", "0", 4},           {"000", "0", 5},
        {"033", "0", 20},     {"0000", "0", 21},     {"0333", "0", 84},        {"01230", "01230", 0},
        {"012301", "01230", 2}, {"012301230", "012301230", 0}, {"0123012301", "012301230", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(packet_root(c.path), c.packet);
        EXPECT_EQ(node_index(c.path), c.index);
    }
}

TEST(KeyholeQuadtree, TileCellsCoverTheTileWithFineEnoughCells) {
    struct Case {
        std::uint8_t zoom;
        std::uint32_t x, y;
        std::uint32_t finer;  // levels below the zoom
    };
    const Case cases[] = {
        {0, 0, 0, 1},          // the whole map: 170 degrees of latitude over 360 of longitude
        {1, 1, 0, 1},          // north-east quarter, 85 over 180
        {10, 843, 387, 0},     // Beijing, 40 degrees north
        {10, 512, 511, 0},     // just north of the equator
        {10, 512, 297, 1},     // 60 degrees north
        {12, 2048, 300, 2},    // 82 degrees north, held at two levels
        {22, 4194303, 0, 2},   // the far corner
    };
    for (const auto& c : cases) {
        // to_string promotes the 8-bit zoom to int, so it prints as a number and not as a
        // character.
        SCOPED_TRACE(std::to_string(c.zoom) + "/" + std::to_string(c.x) + "/" + std::to_string(c.y));
        const auto cells = tile_cells(c.zoom, c.x, c.y);
        EXPECT_EQ(cells.level, c.zoom + c.finer);
        ASSERT_EQ(cells.paths.size(), std::size_t{cells.columns} * cells.rows);
        const auto north_west = cell_bounds(cells.level, cells.first_column, cells.top_row);
        // Rows grow northwards, so the southern row is found by subtracting from top_row.
        const auto south_east =
            cell_bounds(cells.level, cells.first_column + cells.columns - 1, cells.top_row - cells.rows + 1);
        const double width = 360.0 / std::pow(2.0, c.zoom);
        const double north = mercator_latitude(c.y, c.zoom), south = mercator_latitude(c.y + 1, c.zoom);
        // The block spans the tile's longitudes exactly and its latitudes with no row to spare.
        EXPECT_DOUBLE_EQ(north_west.west, -180 + c.x * width);
        EXPECT_DOUBLE_EQ(south_east.east, -180 + (c.x + 1) * width);
        EXPECT_GE(north_west.north, north);
        EXPECT_LT(north_west.south, north);
        EXPECT_LE(south_east.south, south);
        EXPECT_GT(south_east.north, south);
        // A cell's pixels are at most half again as tall as the tile's, unless held at two levels.
        if (c.finer < 2) EXPECT_LE(north_west.north - north_west.south, 1.5 * (north - south));
        EXPECT_EQ(cells.paths.front(), cell_path(cells.level, cells.first_column, cells.top_row));
    }
}

TEST(KeyholeQuadtree, RequestsNameThePacketOrVersion) {
    EXPECT_EQ(root_request(), "dbRoot.v5?db=tm&hl=en&gl=us&output=proto");
    EXPECT_EQ(quadtree_request("01230", 977), "flatfile?db=tm&qp-01230-q.977");
    // The packed date goes out in hexadecimal, 1033934 being fc6ce, while the epoch stays decimal;
    // the provider does not appear.
    EXPECT_EQ(imagery_request("0213", {"2019-06-14", 1033934, 260, 12}), "flatfile?db=tm&f1-0213-i.260-fc6ce");
}

}  // namespace
}  // namespace tellan::earth_history
