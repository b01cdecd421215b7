// Small value types shared by the shell's interfaces: errors as texts, images, colours.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tellan::shell {

// The shell reports its own failures as plain texts.
template <class T>
using ShellResult = std::expected<T, std::string>;

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// 4 bytes a pixel, rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace tellan::shell
