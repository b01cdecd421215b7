// Splitting an imagery request that is too large for one plan into exact blocks of the
// source tile grid, one zoom level each, every block planned on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tellan/task_engine/ledger.hpp"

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

}  // namespace tellan::task_engine
