// The tile layout bench-raster-export writes and both of its sides read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tellan::bench::raster_export {

// 100 x 100 tiles of 256 pixels at zoom 12, on disk as z/x/y.png; the GeoTIFF takes a 50 x 50 window.
constexpr std::uint8_t kZoom = 12;
constexpr std::uint32_t kFirstX = 3300, kFirstY = 1500, kTiles = 100, kWindowTiles = 50;

inline std::filesystem::path tile_path(const std::filesystem::path& folder, std::uint32_t x, std::uint32_t y) {
    return folder / std::to_string(kZoom) / std::to_string(x) / (std::to_string(y) + ".png");
}

}  // namespace tellan::bench::raster_export
