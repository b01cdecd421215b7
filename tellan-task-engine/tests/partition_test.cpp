#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/partition.hpp"

using namespace tellan::task_engine;
namespace core = tellan::core;

namespace {

constexpr std::uint64_t kTileBytes256 = 256 * 256 * 4;

double tile_lon(double x, int zoom) { return x / std::ldexp(1.0, zoom) * 360.0 - 180.0; }
double tile_lat(double y, int zoom) { return core::tile_row_latitude(y, std::ldexp(1.0, zoom)); }

// Bounds whose grid at `zoom` is exactly columns x rows tiles starting at (x, y).
std::array<double, 4> grid_bounds(int zoom, std::uint32_t x, std::uint32_t y, std::uint32_t columns, std::uint32_t rows) {
    return {tile_lon(x + 0.25, zoom), tile_lat(y + rows - 0.25, zoom), tile_lon(x + columns - 0.25, zoom),
            tile_lat(y + 0.25, zoom)};
}

}  // namespace

TEST(PartitionBudget, SmallerOfTileAndByteLimits) {
    EXPECT_EQ(partition_tile_budget(1'000'000, std::uint64_t{1} << 40, 256), 1'000'000u);
    EXPECT_EQ(partition_tile_budget(1'000'000, 10 * kTileBytes256 + 5, 256), 10u);
    EXPECT_EQ(partition_tile_budget(1'000'000, 200'000, 256), 0u);
    EXPECT_EQ(partition_tile_budget(1'000'000, std::uint64_t{1} << 40, 0), 0u);
}

TEST(PartitionLayout, BlockShapesFollowTheBudget) {
    struct Case {
        std::uint32_t columns, rows;
        std::uint64_t budget;
        std::size_t blocks;
        std::vector<std::uint32_t> first_band_widths;
        std::uint32_t last_band_height;
    };
    const Case cases[] = {
        {10, 7, 4, 21, {4, 4, 2}, 1},
        {3, 100, 10, 34, {3}, 1},
        {5, 5, 100, 1, {5}, 5},
        {1, 1, 1, 1, {1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " budget " << c.budget);
        auto blocks = partition_layout(grid_bounds(12, 1000, 1500, c.columns, c.rows), {12}, c.budget,
                                       std::uint64_t{1} << 50, 256);
        ASSERT_TRUE(blocks) << blocks.error().message;
        ASSERT_EQ(blocks->size(), c.blocks);
        std::vector<std::uint32_t> widths;
        for (const auto& b : *blocks) {
            if (b.y0 != blocks->front().y0) break;
            widths.push_back(b.x1 - b.x0 + 1);
        }
        EXPECT_EQ(widths, c.first_band_widths);
        EXPECT_EQ(blocks->back().y1 - blocks->back().y0 + 1, c.last_band_height);
        for (const auto& b : *blocks) EXPECT_LE(std::uint64_t{b.x1 - b.x0 + 1} * (b.y1 - b.y0 + 1), c.budget);
    }
}

// Every tile of every zoom lies in exactly one block, and each block's inset bounds give
// back exactly that block as their tile range.
TEST(PartitionLayout, BlocksCoverTheGridExactly) {
    const std::array<double, 4> bounds{116.1, 39.7, 116.7, 40.1};
    const std::vector<std::uint8_t> zooms{14, 12, 13, 12};
    auto blocks = partition_layout(bounds, zooms, 7, std::uint64_t{1} << 40, 256);
    ASSERT_TRUE(blocks) << blocks.error().message;

    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, int> seen;
    std::vector<int> zoom_order;
    for (const auto& b : *blocks) {
        if (zoom_order.empty() || zoom_order.back() != b.zoom) zoom_order.push_back(b.zoom);
        auto range = core::tile_range_for_bounds(b.bounds, b.zoom, 256);
        ASSERT_TRUE(range);
        EXPECT_EQ(std::tie(range->xMin, range->yMin, range->xMax, range->yMax), std::tie(b.x0, b.y0, b.x1, b.y1))
            << b.folder;
        for (std::uint32_t y = b.y0; y <= b.y1; ++y)
            for (std::uint32_t x = b.x0; x <= b.x1; ++x) ++seen[{b.zoom, x, y}];
    }
    EXPECT_EQ(zoom_order, (std::vector<int>{12, 13, 14}));
    for (int zoom : {12, 13, 14}) {
        auto grid = core::tile_range_for_bounds(bounds, static_cast<std::uint8_t>(zoom), 256).value();
        std::uint64_t covered = 0;
        for (const auto& [key, count] : seen) {
            if (std::get<0>(key) != zoom) continue;
            EXPECT_EQ(count, 1);
            EXPECT_GE(std::get<1>(key), grid.xMin);
            EXPECT_LE(std::get<1>(key), grid.xMax);
            EXPECT_GE(std::get<2>(key), grid.yMin);
            EXPECT_LE(std::get<2>(key), grid.yMax);
            ++covered;
        }
        EXPECT_EQ(covered, grid.tileCount) << "zoom " << zoom;
    }
}

TEST(PartitionLayout, FolderNamesCountFromOneOverAllZooms) {
    // 16 x 16 tiles at zoom 8 with a budget of 1: exactly 256 blocks.
    auto blocks = partition_layout(grid_bounds(8, 10, 20, 16, 16), {8}, 1, std::uint64_t{1} << 40, 256);
    ASSERT_TRUE(blocks) << blocks.error().message;
    ASSERT_EQ(blocks->size(), 256u);
    EXPECT_EQ(blocks->front().folder, "part-001-z8-x10-y20");
    EXPECT_EQ((*blocks)[1].folder, "part-002-z8-x11-y20");
    EXPECT_EQ(blocks->back().folder, "part-256-z8-x25-y35");
    EXPECT_EQ(blocks->back().sequence, 256u);
}

TEST(PartitionLayout, Refusals) {
    const auto big = std::uint64_t{1} << 40;
    struct Case {
        const char* name;
        std::array<double, 4> bounds;
        std::vector<std::uint8_t> zooms;
        std::uint64_t max_tiles, max_bytes;
        std::uint16_t tile_size;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"no zoom", {1, 1, 2, 2}, {}, 10, big, 256, "INVALID_SPEC", "Choose at least one zoom level"},
        {"byte budget below one tile", {1, 1, 2, 2}, {3}, 1'000'000, 200'000, 256, "RESOURCE_LIMIT",
         "The per-plan budget cannot hold one source tile"},
        {"antimeridian", {170, 1, -170, 2}, {3}, 10, big, 256, "INVALID_SPEC",
         "invalid WGS84 bounds; antimeridian areas must be split"},
        {"zoom 23", {1, 1, 2, 2}, {23}, 10, big, 256, "INVALID_SPEC", "unsupported zoom or tile size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = partition_layout(c.bounds, c.zooms, c.max_tiles, c.max_bytes, c.tile_size);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(PartitionLayout, ManifestBudgetNamesTheRunningCountAtTheCrossingZoom) {
    // With two tiles per block: 10 x 10 tiles at zoom 8 give 50 blocks, 20 x 20 at zoom 9 give
    // 200 (250 in all, accepted), 40 x 40 at zoom 10 give 800 more.
    const auto bounds = grid_bounds(9, 100, 100, 20, 20);
    auto accepted = partition_layout(bounds, {9, 8}, 2, std::uint64_t{1} << 40, 256);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->size(), 250u);

    auto refused = partition_layout(bounds, {10, 9, 8}, 2, std::uint64_t{1} << 40, 256);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "PARTITION_MANIFEST_TOO_LARGE");
    EXPECT_EQ(refused.error().message,
              "This request requires 1050 or more plan records. The local manifest budget is 256; partition the "
              "request into explicit geographic or zoom groups first, preserving the original request.");
}
