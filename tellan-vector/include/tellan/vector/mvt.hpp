// Mapbox Vector Tile 2.1 decoding into GeoJSON features in longitude and latitude.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/vector/error.hpp"

namespace tellan::vector {

inline constexpr std::size_t kMaxDecodedTileBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxGeometryIntegers = 4'000'000;

// The bytes, inflated when they are a gzip stream; at most 64 MiB.
VResult<std::string> unpack_tile_bytes(std::string_view bytes);

// The tile's features in tile order, or the first fault of the tile.
VResult<std::vector<json::Value>> decode_mvt_tile(std::string_view bytes, std::uint8_t z, std::uint32_t x,
                                                  std::uint32_t y);

std::pair<double, double> tile_point_to_lon_lat(double px, double py, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                std::uint32_t extent);

// A GeoJSON geometry object {"coordinates", "type"}.
json::Value geojson_geometry(std::string_view type, json::Value coordinates);

}  // namespace tellan::vector
