// Quadtree paths, cell bounds and the cells behind a Web Mercator tile.
#include "tellan/earth_history/keyhole_quadtree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace tellan::earth_history {
namespace {

// Levels below the tile's zoom that a cell may lie, so that high latitudes keep their detail.
constexpr std::uint32_t kMaxFinerLevels = 2;
// How much taller than the tile's pixels a cell's pixels may be: a Mercator tile is a little
// shorter than wide everywhere but on the equator, and a level finer costs twice the cells.
constexpr double kCoarsestCell = 1.5;

// The shift is done in 64 bits so that level 32 and above stay defined. Level 3 gives 45 degrees.
double cell_size(std::uint32_t level) { return 360.0 / static_cast<double>(std::uint64_t{1} << level); }

// Takes a row edge counted from the north, possibly fractional. Row 0 gives about 85.05 degrees
// and row 2^zoom about -85.05.
double mercator_latitude(double row, std::uint8_t zoom) {
    const double n = std::numbers::pi * (1.0 - 2.0 * row / static_cast<double>(std::uint64_t{1} << zoom));
    return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

}  // namespace

// Takes one bit of column and row per level, highest first, so that every prefix of a path is the
// path of an enclosing cell. Digits run anticlockwise from the south-west: 0, 1 south-east, 2
// north-east, 3 north-west. Level 2, column 2, row 1 gives "013".
std::string cell_path(std::uint32_t level, std::uint32_t column, std::uint32_t row) {
    std::string path = "0";
    for (std::uint32_t i = level; i-- > 0;) {
        const bool east = (column >> i) & 1, north = (row >> i) & 1;
        path += north ? (east ? '2' : '3') : (east ? '1' : '0');
    }
    return path;
}

CellBounds cell_bounds(std::uint32_t level, std::uint32_t column, std::uint32_t row) {
    const double size = cell_size(level);
    return {-180.0 + column * size, -180.0 + row * size, -180.0 + (column + 1) * size, -180.0 + (row + 1) * size};
}

// Cuts the path back to a whole number of packet levels below the leading "0". With four levels to
// a packet, "012301" has five digits after it, of which four are kept, giving "01230".
std::string packet_root(std::string_view path) {
    const std::size_t levels = path.empty() ? 0 : (path.size() - 1) / kPacketLevels * kPacketLevels;
    return std::string(path.substr(0, 1 + levels));
}

std::uint32_t node_index(std::string_view path) {
    // Where each depth starts within a packet: the depths above hold 1, 4 and 16 nodes, which add
    // up to 1, 5 and 21. The relative path "13" is number 1 * 4 + 3 = 7 at depth 2, hence index
    // 12.
    static constexpr std::uint32_t kLevelStart[kPacketLevels] = {0, 1, 5, 21};
    const auto relative = path.substr(packet_root(path).size());
    std::uint32_t number = 0;
    for (char digit : relative) number = number * 4 + static_cast<std::uint32_t>(digit - '0');
    return kLevelStart[relative.size()] + number;
}

TileCells tile_cells(std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
    const double width = cell_size(zoom);
    const double north = mercator_latitude(y, zoom), south = mercator_latitude(y + 1.0, zoom);
    std::uint32_t finer = 0;
    // Near the equator tile width and height are about equal and no finer level is taken. Around
    // latitude 60 the width is about twice the height, above 1.5, so one finer level is used.
    while (finer < kMaxFinerLevels && width / static_cast<double>(1u << finer) > kCoarsestCell * (north - south))
        ++finer;
    TileCells cells;
    cells.level = zoom + finer;
    const double size = cell_size(cells.level);
    cells.first_column = x << finer;
    cells.columns = 1u << finer;
    const auto bottom = static_cast<std::uint32_t>(std::floor((south + 180.0) / size));
    // Rounding up and taking one off keeps a north edge lying exactly on a cell border from
    // pulling in the row above. Tile (1, 0, 1) starts at latitude 0 and uses level 2, so its top
    // row is 180 / 90 - 1 = 1, and its bottom row is also 1.
    cells.top_row = static_cast<std::uint32_t>(std::ceil((north + 180.0) / size)) - 1;
    cells.rows = cells.top_row - bottom + 1;
    // Paths go from north to south and, within a row, from west to east; compose_history_tile
    // finds its images by this order.
    for (std::uint32_t r = 0; r < cells.rows; ++r)
        for (std::uint32_t c = 0; c < cells.columns; ++c)
            cells.paths.push_back(cell_path(cells.level, cells.first_column + c, cells.top_row - r));
    return cells;
}

std::optional<std::string> point_cell(double longitude, double latitude, std::uint32_t level) {
    if (!std::isfinite(longitude) || !std::isfinite(latitude) || std::abs(longitude) > 180 || std::abs(latitude) > 180)
        return std::nullopt;
    const std::uint64_t last = (std::uint64_t{1} << level) - 1;
    const auto index = [&](double degrees) {
        // A coordinate of exactly 180 would fall one past the end, so it is held to the last
        // index: at level 3, 360 / 45 = 8 becomes 7.
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(last, static_cast<std::uint64_t>(std::floor((degrees + 180.0) / cell_size(level)))));
    };
    return cell_path(level, index(longitude), index(latitude));
}

std::string root_request() { return "dbRoot.v5?db=tm&hl=en&gl=us&output=proto"; }

std::string quadtree_request(std::string_view packet_path, std::uint32_t epoch) {
    return "flatfile?db=tm&qp-" + std::string(packet_path) + "-q." + std::to_string(epoch);
}

std::string imagery_request(std::string_view path, const DateRecord& version) {
    char date[16];
    // The date goes out as the packed number in hexadecimal, so 2020-05-17, packed as 1034417, is
    // written fc8b1. Eight digits at most fit the buffer easily.
    std::snprintf(date, sizeof date, "%x", version.packed);
    return "flatfile?db=tm&f1-" + std::string(path) + "-i." + std::to_string(version.epoch) + "-" + date;
}

}  // namespace tellan::earth_history
