// Splitting an imagery request that is too large for one plan into exact blocks of the
// source tile grid, one zoom level each, every block planned on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

// The local manifest budget: at most this many partition plans per request.
inline constexpr std::uint64_t kMaxPartitionPlans = 256;

// One block of the tile grid: inclusive first and last column and row (XYZ, rows from the north).
struct PartitionBlock {
    std::uint32_t sequence = 0;  // from 1 over all zoom levels
    std::uint8_t zoom = 0;
    std::uint32_t x0 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y1 = 0;
    // The block inset by a quarter tile, so that its tile range is exactly the block.
    std::array<double, 4> bounds{};
    // "part-007-z15-x26976-y12411"
    std::string folder;
};

// Tiles one plan may hold: the smaller of the tile limit and the decoded byte limit in tiles.
std::uint64_t partition_tile_budget(std::uint64_t max_tiles, std::uint64_t max_decoded_rgba_bytes,
                                    std::uint16_t tile_size);

// The blocks of a request in planning order (zoom ascending, row bands, column blocks left
// to right); zoom levels are sorted and repeats dropped. Refuses an empty zoom list, a budget
// that cannot hold one tile, a grid that cannot be computed and more than 256 blocks.
Result<std::vector<PartitionBlock>> partition_layout(const std::array<double, 4>& bounds,
                                                     std::vector<std::uint8_t> zoom_levels, std::uint64_t max_tiles,
                                                     std::uint64_t max_decoded_rgba_bytes, std::uint16_t tile_size);

// A request split into exact plans, with the sums of their tiles and disk budgets.
struct Partition {
    std::array<double, 4> requestedBounds{};  // the split request's bounds, unchanged
    std::uint64_t totalTiles = 0;
    std::uint64_t requiredFreeDiskBytes = 0;
    std::vector<Plan> plans;
    friend bool operator==(const Partition&, const Partition&) = default;
};
constexpr auto json_record(json::tag<Partition>) {
    using namespace json::decl;
    return record<Partition>("Partition", skipping, field("requestedBounds", &Partition::requestedBounds),
                             field("totalTiles", &Partition::totalTiles),
                             field("requiredFreeDiskBytes", &Partition::requiredFreeDiskBytes),
                             field("plans", &Partition::plans));
}

// Splits a request whose outputs are all tile containers (and which has no boundary) into
// plans of at most the request's own per-plan limits, each planned at `now`. Each plan
// writes to its own "part-..." folder inside the request's output folder.
Result<Partition> partition_task_spec(TaskSpec spec, const SourceDescriptor& source, UtcTime now);

}  // namespace tellan::task_engine
