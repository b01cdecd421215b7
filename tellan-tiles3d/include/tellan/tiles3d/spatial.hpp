// The bounding-volume model of the 3D Tiles library: transforms down the tile tree, the
// longitude/latitude footprint of a volume and its test against the area of interest.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::tiles3d {

// A 4x4 matrix in column-major order.
using WorldTransform = std::array<double, 16>;
inline constexpr WorldTransform kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Degrees; west greater than east crosses the antimeridian.
struct Footprint {
    double west = 0, south = 0, east = 0, north = 0;
};

using SelectionArea = core::Tiles3dArea;

std::expected<std::vector<double>, std::string> read_volume_numbers(const json::Value& value, std::size_t count);
std::expected<WorldTransform, std::string> compose_transform(const WorldTransform& parent, const json::Value* transform);
// None when the volume has no footprint (unknown kind, local frame, S2 cells).
std::expected<std::optional<Footprint>, std::string> volume_footprint(const json::Value& volume,
                                                                     const WorldTransform& transform);
std::expected<bool, std::string> select_volume(const SelectionArea& area, const json::Value& volume,
                                               const WorldTransform& transform);
bool bounds_overlap(const Footprint& a, const Footprint& b);

}  // namespace tellan::tiles3d
