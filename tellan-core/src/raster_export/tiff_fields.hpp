// Directory fields and strip geometry shared by the GeoTIFF writers.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "tellan/core/raster_export/raster_outputs.hpp"

namespace tellan::core::tiff {

inline constexpr std::uint64_t kStripBudgetBytes = 33554432;
enum : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kDouble = 12, kLong8 = 16 };

template <class T>
void put_le(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the targets this builds for are little-endian
    out.append(b, sizeof(T));
}

inline TiffField shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    TiffField f{tag, kShort, values.size(), {}};
    for (auto v : values) put_le(f.value, v);
    return f;
}
inline TiffField long1(std::uint16_t tag, std::uint32_t value) {
    TiffField f{tag, kLong, 1, {}};
    put_le(f.value, value);
    return f;
}
inline TiffField doubles(std::uint16_t tag, std::initializer_list<double> values) {
    TiffField f{tag, kDouble, values.size(), {}};
    for (auto v : values) put_le(f.value, v);
    return f;
}

inline std::uint16_t compression_code(TiffCompression c) {
    switch (c) {
        case TiffCompression::lzw: return 5;
        case TiffCompression::deflate: return 8;
        case TiffCompression::none: break;
    }
    return 1;
}

// max(1, min(cap, 32 MiB / (4 x width))): a strip never holds more than 32 MiB.
inline std::uint32_t rows_per_strip(std::uint64_t width, std::uint64_t cap) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(cap, kStripBudgetBytes / (4 * width))));
}

// ModelPixelScale, ModelTiepoint and the EPSG:3857 geo-key directory of the window.
inline std::vector<TiffField> georeference_fields(const SpoolRaster& raster) {
    const auto g = window_georeference(raster.grid, raster.window, raster.tile_size);
    return {doubles(33550, {g.pixel_size, g.pixel_size, 0}), doubles(33922, {0, 0, 0, g.left, g.top, 0}),
            shorts(34735, {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 3857})};
}

}  // namespace tellan::core::tiff
