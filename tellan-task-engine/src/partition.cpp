// Exact partitions of tile-container requests.
#include "tellan/task_engine/partition.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include <fmt/format.h>

#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/imagery_planning.hpp"

namespace tellan::task_engine {
namespace {

// This is 180 / pi, turning the radians from atan into degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;

// Takes tile positions that may be fractional, with n = 2^zoom tiles across the world: 0 gives
// -180, n / 2 gives 0 and n gives 180.
double block_lon(double x, double n) { return x / n * 360.0 - 180.0; }
// Inverse Web Mercator. Rows count southwards, so y = 0 gives about 85.05 degrees north, n / 2 the
// equator and n about 85.05 degrees south.
double block_lat(double y, double n) { return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / n))) * kDegreesPerRadian; }

// Block width w and height h, in tiles, for one zoom level. The layout pass chooses them so that w
// * h stays within the tile budget.
struct ZoomLayout {
    core::PlanTileGrid grid;
    std::uint64_t w;
    std::uint64_t h;
};

}  // namespace

std::uint64_t partition_tile_budget(std::uint64_t max_tiles, std::uint64_t max_decoded_rgba_bytes,
                                    std::uint16_t tile_size) {
    // Avoids the division by zero below; the caller reads a budget of 0 as a refusal.
    if (tile_size == 0) return 0;
    // Four bytes per RGBA pixel: a 256-pixel tile takes 262,144 bytes, so 268,435,456 bytes hold
    // 1,024 tiles. Widening to 64 bits comes first because 65,535 squared does not fit in an int.
    std::uint64_t tile_bytes = std::uint64_t{tile_size} * tile_size * 4;
    return std::min(max_tiles, max_decoded_rgba_bytes / tile_bytes);
}

Result<std::vector<PartitionBlock>> partition_layout(const std::array<double, 4>& bounds,
                                                     std::vector<std::uint8_t> zoom_levels, std::uint64_t max_tiles,
                                                     std::uint64_t max_decoded_rgba_bytes, std::uint16_t tile_size) {
    // Sorting brings equal levels together for unique, so a level given twice is laid out once,
    // and blocks come out from the lowest zoom up.
    std::ranges::sort(zoom_levels);
    zoom_levels.erase(std::unique(zoom_levels.begin(), zoom_levels.end()), zoom_levels.end());
    if (zoom_levels.empty()) return fail("INVALID_SPEC", "Choose at least one zoom level");
    const std::uint64_t budget = partition_tile_budget(max_tiles, max_decoded_rgba_bytes, tile_size);
    // Must precede the layout pass: with a budget of 0, w would be 0 and budget / w would divide
    // by zero.
    if (budget == 0) return fail("RESOURCE_LIMIT", "The per-plan budget cannot hold one source tile");

    // Layout pass: an oversized request is refused before any block is built.
    std::vector<ZoomLayout> layouts;
    std::uint64_t count = 0;
    for (std::uint8_t zoom : zoom_levels) {
        auto grid = core::tile_range_for_bounds(bounds, zoom, tile_size);
        if (!grid) return fail("INVALID_SPEC", grid.error());
        // Blocks take full rows where they can, then as many rows as still fit. With a budget of
        // 100, a grid of 30 columns by 40 rows gives w = 30, h = 3 and 1 x 14 blocks; 250 columns
        // by 40 rows gives w = 100, h = 1 and 3 x 40 blocks.
        std::uint64_t w = std::min(budget, grid->columns);
        std::uint64_t h = std::min(grid->rows, std::max<std::uint64_t>(1, budget / w));
        // Rounds up, so a last, narrower block is counted too.
        std::uint64_t across = (grid->columns + w - 1) / w;
        std::uint64_t down = (grid->rows + h - 1) / h;
        std::uint64_t blocks = 0;
        // The builtins return true on overflow, and count keeps adding up over the zoom levels.
        if (__builtin_mul_overflow(across, down, &blocks) || __builtin_add_overflow(count, blocks, &count))
            return fail("RESOURCE_LIMIT", "Partition count overflow");
        // Checked after each level, so levels still to come are not counted; hence "or more" in
        // the message.
        if (count > kMaxPartitionPlans)
            return fail("PARTITION_MANIFEST_TOO_LARGE",
                        fmt::format("This request requires {} or more plan records. The local manifest budget is {}; "
                                    "partition the request into explicit geographic or zoom groups first, preserving "
                                    "the original request.",
                                    count, kMaxPartitionPlans));
        layouts.push_back({*grid, w, h});
    }

    std::vector<PartitionBlock> blocks;
    blocks.reserve(count);
    for (const auto& [grid, w, h] : layouts) {
        const double n = std::ldexp(1.0, grid.zoom);
        for (std::uint64_t y0 = grid.yMin; y0 <= grid.yMax; y0 += h) {
            // The last row of blocks is cut at the grid's edge, so blocks neither overlap nor
            // reach outside the requested tiles.
            std::uint64_t y1 = std::min<std::uint64_t>(y0 + h - 1, grid.yMax);
            for (std::uint64_t x0 = grid.xMin; x0 <= grid.xMax; x0 += w) {
                std::uint64_t x1 = std::min<std::uint64_t>(x0 + w - 1, grid.xMax);
                PartitionBlock b;
                // Numbering starts at 1 and runs on across zoom levels.
                b.sequence = static_cast<std::uint32_t>(blocks.size() + 1);
                b.zoom = grid.zoom;
                b.x0 = static_cast<std::uint32_t>(x0);
                b.y0 = static_cast<std::uint32_t>(y0);
                b.x1 = static_cast<std::uint32_t>(x1);
                b.y1 = static_cast<std::uint32_t>(y1);
                // Corners are set a quarter tile inside the outer tiles, so rounding cannot move
                // them into a neighbour. At zoom 2 (n = 4) with x0 = 1 and x1 = 2, west is 1.25 /
                // 4 * 360 - 180 = -67.5 and east is 67.5, while the tile edges lie at -90 and 90.
                // South comes from y1 because rows grow southwards.
                b.bounds = {block_lon(x0 + 0.25, n), block_lat(y1 + 0.75, n), block_lon(x1 + 0.75, n),
                            block_lat(y0 + 0.25, n)};
                // For example "part-001-z2-x1-y0". Three digits are a minimum width; block 1000
                // simply gets four.
                b.folder = fmt::format("part-{:03}-z{}-x{}-y{}", b.sequence, b.zoom, b.x0, b.y0);
                blocks.push_back(std::move(b));
            }
        }
    }
    return blocks;
}

// Plans each block as a task of its own and adds up the totals. An error in one block fails the
// whole call, and no partial partition is returned.
Result<Partition> partition_task_spec(TaskSpec spec, const SourceDescriptor& source, UtcTime now) {
    // Whole tiles add up across separately planned blocks; raster outputs and clipping would
    // need a pixel window per block.
    if (spec.boundary || spec.outputFormats.empty() || !std::ranges::all_of(spec.outputFormats, is_tile_container))
        return fail("PARTITION_FORMAT_UNSUPPORTED",
                    "Exact automatic partitioning supports raw tiles, MBTiles and tile GeoPackage without polygon "
                    "clipping. Raster cropping needs an explicit supported pixel-window workflow.");
    auto blocks = partition_layout(spec.bounds, spec.zoomLevels, spec.limits.maxTiles, spec.limits.maxDecodedRgbaBytes,
                                   source.tileSize);
    if (!blocks) return std::unexpected(blocks.error());

    Partition partition;
    partition.requestedBounds = spec.bounds;
    partition.plans.reserve(blocks->size());
    for (const PartitionBlock& block : *blocks) {
        // Each block starts from a fresh clone, because spec still supplies the limits, formats
        // and base folder for the next one.
        TaskSpec part = task_spec_clone(spec);
        part.zoomLevels = {block.zoom};
        part.bounds = block.bounds;
        part.outputDirectory = (std::filesystem::path(spec.outputDirectory) / block.folder).string();
        auto plan = plan_task_spec(std::move(part), source, now);
        if (!plan) return std::unexpected(plan.error());
        const auto& grids = plan->tileGrids;
        // Planning works the tile range out again from the block's bounds, so this proves that the
        // degrees lead back to the same tiles. The part has a single zoom level, which is why the
        // first grid is the one compared.
        if (grids.empty() || grids[0].xMin != block.x0 || grids[0].yMin != block.y0 || grids[0].xMax != block.x1 ||
            grids[0].yMax != block.y1)
            return fail("PARTITION_GRID_MISMATCH", "Stored partition coordinates did not preserve the exact source tile grid");
        if (__builtin_add_overflow(partition.totalTiles, plan->totalTiles, &partition.totalTiles))
            return fail("RESOURCE_LIMIT", "Tile count overflow");
        // The sum covers the blocks together, not the largest one alone.
        if (__builtin_add_overflow(partition.requiredFreeDiskBytes, plan->requiredFreeDiskBytes,
                                   &partition.requiredFreeDiskBytes))
            return fail("RESOURCE_LIMIT", "Disk budget overflow");
        partition.plans.push_back(std::move(*plan));
    }
    return partition;
}

}  // namespace tellan::task_engine
