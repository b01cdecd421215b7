// The globe service's quadtree and the requests that read it.
//
// The root cell "0" is the square of longitudes and latitudes from -180 to 180 degrees; a
// cell's path adds one digit per level for the child quadrant: 0 south-west, 1 south-east,
// 2 north-east, 3 north-west. Quadtree packets hold four levels of nodes each, rooted at
// the paths of 1, 5, 9, ... digits; within a packet, nodes are numbered level by level
// (the packet's root 0, its children 1-4, then 5-20, then 21-84), each level in the order of
// the relative path read as a base-4 number. Imagery cells are 256-pixel squares, north up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/earth_history/keyhole_records.hpp"

namespace tellan::earth_history {

inline constexpr std::uint32_t kPacketLevels = 4;
inline constexpr std::uint32_t kPacketNodes = 85;
inline constexpr std::uint32_t kMaxCellLevel = 24;

struct CellBounds {
    double west = 0, south = 0, east = 0, north = 0;
};

// The path of the cell at `level` with `column` counted from the west and `row` from the south.
std::string cell_path(std::uint32_t level, std::uint32_t column, std::uint32_t row);
CellBounds cell_bounds(std::uint32_t level, std::uint32_t column, std::uint32_t row);

// The path of the packet that holds the node of `path`, and the node's number in it.
std::string packet_root(std::string_view path);
std::uint32_t node_index(std::string_view path);

// The cells that make up one Web Mercator output tile: one level chosen so that a cell's
// pixels are no coarser than the tile's, at most two levels below the tile's zoom; the
// cells' block, rows from the north, each row from the west.
struct TileCells {
    std::uint32_t level = 0;
    std::uint32_t first_column = 0, columns = 0;
    std::uint32_t top_row = 0, rows = 0;  // top_row: the northern row, counted from the south
    std::vector<std::string> paths;
};
TileCells tile_cells(std::uint8_t zoom, std::uint32_t x, std::uint32_t y);

// The cell of a point (degrees) at `level`; nothing for a point off the square.
std::optional<std::string> point_cell(double longitude, double latitude, std::uint32_t level);

// Requests relative to the service's base address.
std::string root_request();
std::string quadtree_request(std::string_view packet_path, std::uint32_t epoch);
std::string imagery_request(std::string_view path, const DateRecord& version);

}  // namespace tellan::earth_history
