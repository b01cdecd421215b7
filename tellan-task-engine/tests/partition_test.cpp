/*
 * Checks how a large tile request is cut into blocks that each fit the budget of one plan.
 * partition_tile_budget turns the limits into a number of tiles, partition_layout cuts the grid of
 * each zoom into blocks, and partition_task_spec makes one plan per block. The central promise is
 * exact cover: every requested tile falls in one block only, and the bounds of a block lead back
 * to the same tiles. Small helpers turn tile numbers into degrees, so expected counts can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/partition.hpp"

using tellan::UtcTime;
namespace core = tellan::core;

namespace tellan::task_engine {
namespace {

// Four bytes for each pixel of a 256 x 256 tile, 262,144 in all.
constexpr std::uint64_t kTileBytes256 = 256 * 256 * 4;

// Longitude of a column's left edge, with 2^zoom columns across 360 degrees: x 1 at zoom 1 gives 1
// / 2 * 360 - 180 = 0. Fractions give a point inside the tile.
double tile_lon(double x, int zoom) { return x / std::ldexp(1.0, zoom) * 360.0 - 180.0; }
// Rows count from north to south, so a larger y gives a smaller latitude.
double tile_lat(double y, int zoom) { return core::tile_row_latitude(y, std::ldexp(1.0, zoom)); }

// Bounds whose grid at `zoom` is exactly columns x rows tiles starting at (x, y).
std::array<double, 4> grid_bounds(int zoom, std::uint32_t x, std::uint32_t y, std::uint32_t columns, std::uint32_t rows) {
    // The box stops a quarter tile inside its outer tiles, because rounding on a shared edge could
    // pull in a neighbour. For x 1000 and 10 columns it runs from 1000.25 to 1009.75, which
    // touches columns 1000 to 1009. South comes from the largest row, since rows grow southward.
    return {tile_lon(x + 0.25, zoom), tile_lat(y + rows - 0.25, zoom), tile_lon(x + columns - 0.25, zoom),
            tile_lat(y + 0.25, zoom)};
}

}  // namespace

TEST(PartitionBudget, SmallerOfTileAndByteLimits) {
    // 2^40 bytes would hold 4,194,304 tiles, so here the tile limit is the smaller one.
    EXPECT_EQ(partition_tile_budget(1'000'000, std::uint64_t{1} << 40, 256), 1'000'000u);
    // The 5 bytes left over do not make a tile; the division rounds down.
    EXPECT_EQ(partition_tile_budget(1'000'000, 10 * kTileBytes256 + 5, 256), 10u);
    // 200,000 bytes are less than one tile of 262,144, so the budget is 0, which partition_layout
    // reports as RESOURCE_LIMIT.
    EXPECT_EQ(partition_tile_budget(1'000'000, 200'000, 256), 0u);
    // A tile size of 0 gives a budget of 0 and not a division by zero.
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
    // The figures fit blocks as wide as the budget allows, with the height from what is left. For
    // 10 x 7 and a budget of 4 the width is 4 and the height 4 / 4 = 1, so 3 blocks in each of 7
    // bands make 21. For 3 x 100 and a budget of 10 the height is 10 / 3 = 3, giving 33 full bands
    // and one of a single row.
    const Case cases[] = {
        {10, 7, 4, 21, {4, 4, 2}, 1},
        {3, 100, 10, 34, {3}, 1},
        {5, 5, 100, 1, {5}, 5},
        {1, 1, 1, 1, {1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " budget " << c.budget);
        // The byte limit of 2^50 is far out of reach, so the tile budget alone decides the shapes.
        auto blocks = partition_layout(grid_bounds(12, 1000, 1500, c.columns, c.rows), {12}, c.budget,
                                       std::uint64_t{1} << 50, 256);
        ASSERT_TRUE(blocks) << blocks.error().message;
        ASSERT_EQ(blocks->size(), c.blocks);
        std::vector<std::uint32_t> widths;
        for (const auto& b : *blocks) {
            // Blocks come band by band, so the first change of y0 ends the first band.
            if (b.y0 != blocks->front().y0) break;
            widths.push_back(b.x1 - b.x0 + 1);
        }
        EXPECT_EQ(widths, c.first_band_widths);
        EXPECT_EQ(blocks->back().y1 - blocks->back().y0 + 1, c.last_band_height);
        // One factor is widened to 64 bits first, so the product cannot wrap at 32 bits.
        for (const auto& b : *blocks) EXPECT_LE(std::uint64_t{b.x1 - b.x0 + 1} * (b.y1 - b.y0 + 1), c.budget);
    }
}

// Every tile of every zoom lies in exactly one block, and each block's inset bounds give
// back exactly that block as their tile range.
TEST(PartitionLayout, BlocksCoverTheGridExactly) {
    const std::array<double, 4> bounds{116.1, 39.7, 116.7, 40.1};
    // Out of order and with 12 twice, so the layout has to sort the zooms and drop the repeat.
    // Blocks laid out twice would show up as a tile count of 2.
    const std::vector<std::uint8_t> zooms{14, 12, 13, 12};
    auto blocks = partition_layout(bounds, zooms, 7, std::uint64_t{1} << 40, 256);
    ASSERT_TRUE(blocks) << blocks.error().message;

    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, int> seen;
    std::vector<int> zoom_order;
    for (const auto& b : *blocks) {
        // Notes a zoom only when it changes, so blocks of mixed zooms would make this list longer
        // than the three expected entries.
        if (zoom_order.empty() || zoom_order.back() != b.zoom) zoom_order.push_back(b.zoom);
        auto range = core::tile_range_for_bounds(b.bounds, b.zoom, 256);
        ASSERT_TRUE(range);
        // A plan is given bounds, not tile numbers, so a block's bounds must lead back to its own
        // tiles or neighbouring plans would overlap or leave gaps.
        EXPECT_EQ(std::tie(range->xMin, range->yMin, range->xMax, range->yMax), std::tie(b.x0, b.y0, b.x1, b.y1))
            << b.folder;
        for (std::uint32_t y = b.y0; y <= b.y1; ++y)
            for (std::uint32_t x = b.x0; x <= b.x1; ++x) ++seen[{b.zoom, x, y}];
    }
    EXPECT_EQ(zoom_order, (std::vector<int>{12, 13, 14}));
    for (int zoom : {12, 13, 14}) {
        auto grid = core::tile_range_for_bounds(bounds, static_cast<std::uint8_t>(zoom), 256).value();
        std::uint64_t covered = 0;
        // Each key is a different tile. If all lie inside the grid, occur once and are as many as
        // the grid holds, nothing is missing and nothing is doubled.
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
    // 256 is also the most records a partition may have, so this checks that the limit itself is
    // still accepted.
    ASSERT_EQ(blocks->size(), 256u);
    EXPECT_EQ(blocks->front().folder, "part-001-z8-x10-y20");
    // Numbering runs along x first. The last block is at x 10 + 15 = 25 and y 20 + 15 = 35.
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
    // Each case is wrong in one respect only. The antimeridian box has its west edge at 170 and
    // its east edge at -170, and the byte budget of 200,000 is below one tile.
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
    // At zoom 8 the box covers half as many tiles each way as at zoom 9, and at zoom 10 twice as
    // many. The zooms are listed from high to low to show that the order given does not matter.
    auto accepted = partition_layout(bounds, {9, 8}, 2, std::uint64_t{1} << 40, 256);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->size(), 250u);

    // Counting goes up through the zooms: 50, then 250, then 1050, which is the first sum above
    // 256. The message names that sum and says "or more", since higher zooms might have added to
    // it.
    auto refused = partition_layout(bounds, {10, 9, 8}, 2, std::uint64_t{1} << 40, 256);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "PARTITION_MANIFEST_TOO_LARGE");
    EXPECT_EQ(refused.error().message,
              "This request requires 1050 or more plan records. The local manifest budget is 256; partition the "
              "request into explicit geographic or zoom groups first, preserving the original request.");
}

namespace {

// A fixed time, passed in so that the creation time of each plan can be compared exactly.
const UtcTime kPartitionNow = UtcTime::from_unix(1'767'261'600);

// Bulk download has to be allowed here, because planning refuses the source otherwise, as the last
// test shows.
SourceDescriptor tile_source() {
    return {.id = "esri",
            .displayName = "Imagery",
            .attribution = "©",
            .license = "licence",
            .bulkDownloadAllowed = true,
            .tileSize = 256,
            .minZoom = 0,
            .maxZoom = 19,
            .configRevision = std::string(64, 'c')};
}

// A request that can be partitioned: tile formats only and no boundary, with the zooms out of
// order.
TaskSpec tile_request() {
    TaskSpec s;
    s.sourceId = "esri";
    s.bounds = {116.1, 39.7, 116.7, 40.1};
    s.zoomLevels = {14, 12, 13};
    s.outputFormats = {OutputFormat::mbtiles, OutputFormat::tiles};
    s.outputDirectory = "/home/u/Tellan Agent/beijing";
    // At most 40 tiles for each plan; the byte limit is too high to matter.
    s.limits = {40, std::uint64_t{1} << 40};
    return s;
}

}  // namespace

TEST(PartitionTaskSpec, OnlyTileContainersWithoutClipping) {
    const std::string message =
        "Exact automatic partitioning supports raw tiles, MBTiles and tile GeoPackage without polygon clipping. Raster "
        "cropping needs an explicit supported pixel-window workflow.";
    std::vector<std::pair<const char*, TaskSpec>> refused;
    refused.emplace_back("with geotiff", tile_request());
    // One unsupported format is enough for a refusal, even beside two supported ones.
    refused.back().second.outputFormats.push_back(OutputFormat::geotiff);
    refused.emplace_back("no outputs", tile_request());
    refused.back().second.outputFormats.clear();
    refused.emplace_back("with a boundary", tile_request());
    // A closed triangle inside the requested box. The formats are still supported here, so the
    // boundary alone causes the refusal.
    refused.back().second.boundary = BoundaryGeometry{{{{{116.2, 39.8}, {116.3, 39.8}, {116.3, 39.9}, {116.2, 39.8}}}}};
    for (auto& [name, spec] : refused) {
        auto r = partition_task_spec(spec, tile_source(), kPartitionNow);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), tellan::CommandError("PARTITION_FORMAT_UNSUPPORTED", message)) << name;
    }
    TaskSpec tiles_only = tile_request();
    tiles_only.outputFormats = {OutputFormat::tiles};
    EXPECT_TRUE(partition_task_spec(tiles_only, tile_source(), kPartitionNow));
}

// Every partition plan's grid is its block; the blocks of a zoom cover its grid exactly once.
TEST(PartitionTaskSpec, PlansCoverTheRequestExactly) {
    const TaskSpec spec = tile_request();
    auto partition = partition_task_spec(spec, tile_source(), kPartitionNow);
    ASSERT_TRUE(partition) << partition.error().code << " " << partition.error().message;
    EXPECT_EQ(partition->requestedBounds, spec.bounds);
    // Lays out the same blocks separately for comparison. The numbers repeat the limits of
    // tile_request and the tile size of tile_source and have to change with them.
    auto blocks = partition_layout(spec.bounds, spec.zoomLevels, 40, std::uint64_t{1} << 40, 256).value();
    ASSERT_EQ(partition->plans.size(), blocks.size());

    std::uint64_t tiles = 0, disk = 0;
    std::map<int, std::uint64_t> tiles_per_zoom;
    std::set<std::tuple<int, std::uint32_t, std::uint32_t>> seen;
    // Plans and blocks are paired by position, so the plans must keep the order of the layout.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Plan& plan = partition->plans[i];
        const PartitionBlock& block = blocks[i];
        ASSERT_EQ(plan.tileGrids.size(), 1u);
        const auto& g = plan.tileGrids[0];
        EXPECT_EQ(std::tie(g.zoom, g.xMin, g.yMin, g.xMax, g.yMax), std::tie(block.zoom, block.x0, block.y0, block.x1, block.y1));
        EXPECT_LE(g.tileCount, 40u);
        // insert reports false for a tile already seen, in this plan or an earlier one. Together
        // with the sums per zoom below, this proves that the cover is exact.
        for (std::uint32_t y = g.yMin; y <= g.yMax; ++y)
            for (std::uint32_t x = g.xMin; x <= g.xMax; ++x) EXPECT_TRUE(seen.insert({g.zoom, x, y}).second);
        tiles_per_zoom[g.zoom] += g.tileCount;
        // Each plan writes to a folder of its own below the requested one, so the plans do not
        // share an output directory.
        EXPECT_EQ(plan.spec.outputDirectory, spec.outputDirectory + "/" + block.folder);
        EXPECT_EQ(plan.spec.zoomLevels, std::vector<std::uint8_t>{block.zoom});
        EXPECT_EQ(plan.spec.outputFormats, spec.outputFormats);
        EXPECT_EQ(plan.spec.limits, spec.limits);
        EXPECT_FALSE(plan.spec.boundary);
        EXPECT_EQ(plan.createdAt, kPartitionNow);
        tiles += plan.totalTiles;
        disk += plan.requiredFreeDiskBytes;
    }
    EXPECT_EQ(partition->plans.front().spec.outputDirectory, spec.outputDirectory + "/part-001-z12-x" +
                                                                 std::to_string(blocks[0].x0) + "-y" +
                                                                 std::to_string(blocks[0].y0));
    for (int zoom : {12, 13, 14})
        EXPECT_EQ(tiles_per_zoom[zoom], core::tile_range_for_bounds(spec.bounds, zoom, 256).value().tileCount);
    // The totals of the partition are the plain sums over its plans.
    EXPECT_EQ(partition->totalTiles, tiles);
    EXPECT_EQ(partition->requiredFreeDiskBytes, disk);

    // The record reads back as written; its members come in their declared order.
    const std::string text = tellan::json::to_text(*partition);
    EXPECT_TRUE(text.starts_with(R"({"requestedBounds":[116.1,39.7,116.7,40.1],"totalTiles":)")) << text.substr(0, 80);
    EXPECT_EQ(tellan::json::from_text<Partition>(text).value(), *partition);
    // The members come in another order than the writer uses and include an unknown x. Reading
    // accepts both, and an empty list of plans too.
    auto empty = tellan::json::from_text<Partition>(
        R"({"plans":[],"requestedBounds":[1,2,3,4],"totalTiles":0,"requiredFreeDiskBytes":0,"x":1})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->plans.empty());
    // An empty list is fine but a missing one is not: plans has no default when the record is
    // read.
    auto no_plans = tellan::json::from_text<Partition>(R"({"requestedBounds":[1,2,3,4],"totalTiles":0,"requiredFreeDiskBytes":0})");
    ASSERT_FALSE(no_plans);
    EXPECT_TRUE(no_plans.error().starts_with("missing field `plans`")) << no_plans.error();
}

TEST(PartitionTaskSpec, PlanningRefusalsPassThrough) {
    SourceDescriptor source = tile_source();
    source.bulkDownloadAllowed = false;
    auto r = partition_task_spec(tile_request(), source, kPartitionNow);
    ASSERT_FALSE(r);
    // The expected error comes from planning the whole request directly, so partitioning must pass
    // on code and message unchanged. The next check names the code, so that two equal but wrong
    // errors do not pass.
    EXPECT_EQ(r.error(), plan_task_spec(tile_request(), source, kPartitionNow).error());
    EXPECT_EQ(r.error().code, "SOURCE_UNAUTHORIZED");
}

}  // namespace tellan::task_engine
