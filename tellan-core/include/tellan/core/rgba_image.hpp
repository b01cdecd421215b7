// A decoded 8-bit RGBA image, rows from the top, four bytes a pixel (alpha last).
#pragma once

#include <cstdint>
#include <vector>

namespace tellan::core {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

}  // namespace tellan::core
