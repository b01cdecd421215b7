// S2 cell bounding volumes (3DTILES_bounding_volume_S2): tokens, cell ids on the Hilbert
// curve, the quadratic face projection, footprints and the cells of implicit tiles.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tellan/base/json/value.hpp"
#include "tellan/tiles3d/spatial.hpp"

namespace tellan::tiles3d {

struct S2Volume {
    std::uint64_t cell_id = 0;
    int face = 0;
    int level = 0;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    double minimum_height = 0;
    double maximum_height = 0;
};

std::expected<S2Volume, std::string> read_s2_volume(const json::Value& volume);
std::expected<Footprint, std::string> s2_footprint(const json::Value& volume);
std::uint64_t s2_cell_id(int face, int level, std::uint32_t i, std::uint32_t j);
std::string s2_token(std::uint64_t cell_id);
std::expected<json::Value, std::string> implicit_s2_volume(const json::Value& root_volume, int level, std::uint32_t x,
                                                          std::uint32_t y, bool octree, std::uint32_t z);

}  // namespace tellan::tiles3d
