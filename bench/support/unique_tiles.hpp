// Tiles that decode alike but differ in their bytes: a PNG with a text chunk naming its
// position after the header, so that every tile has a digest (and a shared blob) of its own.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace tellan::bench {

inline std::string unique_png(const std::string& png, std::uint32_t x, std::uint32_t y) {
    const std::string text = "tile" + std::string(1, '\0') + std::to_string(x) + "/" + std::to_string(y);
    std::string chunk;
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<char>(n >> shift));
    chunk += "tEXt" + text;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4)));
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<char>(crc >> shift));
    constexpr std::size_t kAfterHeader = 8 + 25;  // signature, IHDR
    return png.substr(0, kAfterHeader) + chunk + png.substr(kAfterHeader);
}

}  // namespace tellan::bench
