// GIF pictures through giflib: the logical screen size from the header alone, and the first
// frame decoded to RGBA (later frames are never read, so a long animation costs nothing).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/core/rgba_image.hpp"

namespace tellan::image_inputs {

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> gif_size(std::string_view bytes);

// The first frame drawn on the logical screen (transparent where it does not cover it).
std::expected<core::RgbaImage, std::string> decode_gif_first_frame(std::string_view bytes);

}  // namespace tellan::image_inputs
