// Tile images as sources send them: PNG, JPEG or WebP, recognised from the bytes, with the
// size read from the header alone, and decoded to 8-bit RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/core/rgba_image.hpp"

namespace tellan::core {

enum class ImageFormat { png, jpeg, webp };

struct ImageHeader {
    ImageFormat format = ImageFormat::png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The format and size, or the reader's text when the bytes are no image it knows.
std::expected<ImageHeader, std::string> read_image_header(std::string_view bytes);

// Whether the bytes decode whole, without keeping the pixels: the format and size when they
// do, else the reader's text. A PNG is proven by its structure, the checksums of its
// critical chunks and its image data inflated to exactly its rows with valid filter types
// (reconstructing the pixels from there cannot fail), or failing that by the decoder; JPEG
// and WebP are decoded.
std::expected<ImageHeader, std::string> check_image(std::string_view bytes);

// The PNG proof of check_image without the decoder: the structure, the critical chunks'
// checksums and the image data inflated to exactly its rows with valid filter types; the
// failure's text otherwise, also for a PNG the decoder would still take.
std::expected<ImageHeader, std::string> check_png(std::string_view bytes);

// The whole image as RGBA, or the decoder's text.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes);

// A PNG that check_png proves to decode, as an image of its size with no pixels: for a tile
// whose pixels nothing needs (a container keeps a PNG as served). None for any other bytes,
// which decode_image then judges.
std::optional<RgbaImage> proven_png(std::string_view bytes);

// decode_image, or with `pixels` false proven_png where it holds.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, bool pixels);

// The pixels of an 8-bit RGB or RGBA PNG without interlacing, transparency or colour chunks,
// of the given size, into `rgba`; false (with `rgba` undefined) for any other PNG or any fault,
// which decode_image then leaves to libpng. For the PNGs it takes, the pixels libpng gives.
bool decode_png_fast(std::string_view bytes, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba);

// Hands a decoded image's pixel buffer back for a later decode_image to fill, so that tiles
// decoded one after another reuse memory instead of faulting in and clearing fresh pages.
// A few tile-sized buffers are kept for the whole process; others are freed.
void recycle_pixels(std::vector<std::uint8_t>&& pixels);

// PNG of an RGBA image (8 bits a channel, fast compression, adaptive filtering).
std::expected<std::string, std::string> encode_png(const RgbaImage& image);

}  // namespace tellan::core
