// The decode check of a tile image; for a PNG without reconstructing its pixels (libdeflate
// for the image data).
#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <vector>

#include "png_data.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

// Also bounds the inflate buffer: at 8 bytes a pixel, 16384 rows of 1 + 131072 bytes are about 2
// GiB.
constexpr std::uint32_t kMaxEdge = 16384;

using png_data::be32;

std::unexpected<std::string> png_fail(const char* what) { return std::unexpected(std::string("PNG: ") + what); }

// Channels of a colour type with a bit depth it allows, else 0.
unsigned channels(unsigned colour, unsigned depth) {
    const bool any = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    switch (colour) {
        case 0: return any ? 1 : 0;
        case 2: return depth == 8 || depth == 16 ? 3 : 0;
        // Palette indices fit in one byte, so 16 bits is refused here though grey allows it.
        case 3: return any && depth <= 8 ? 1 : 0;
        case 4: return depth == 8 || depth == 16 ? 2 : 0;
        case 6: return depth == 8 || depth == 16 ? 4 : 0;
        default: return 0;
    }
}

struct Pass {
    std::uint64_t width, height;
};

// The reduced images of the data: one, or Adam7's seven (empty ones have no rows).
std::vector<Pass> passes(std::uint32_t width, std::uint32_t height, bool interlaced) {
    if (!interlaced) return {{width, height}};
    static constexpr unsigned x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr unsigned y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<Pass> out;
    for (int p = 0; p < 7; ++p) {
        // Rounds up, because a partial step still holds a pixel: width 5 in the second pass gives
        // (5 - 4 + 7) / 8 = 1. The comparison comes first because the subtraction is unsigned and
        // would wrap for a width below the offset.
        const std::uint64_t w = width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
        const std::uint64_t h = height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
        // A pass without columns must go too: its rows would otherwise each add a filter byte to
        // the expected size.
        if (w && h) out.push_back({w, h});
    }
    return out;
}

}  // namespace

// Walks the chunks once to check their order and collect the image data, then inflates that data
// and looks only at each row's filter byte. The header is returned only when all of this holds.
std::expected<ImageHeader, std::string> check_png(std::string_view bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return png_fail("not a PNG");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 8;
    ImageHeader header{ImageFormat::png, 0, 0};
    unsigned colour = 0, depth = 0;
    bool interlaced = false, palette = false, ended = false;
    png_data::ImageData image_data;
    for (bool first = true; !ended; first = false) {
        // Twelve bytes are the length, type and CRC of an empty chunk. `at` never passes the end,
        // so the subtraction cannot wrap, and the next check can take off 12 more.
        if (bytes.size() - at < 12) return png_fail("the data ends inside a chunk");
        const std::uint32_t length = be32(data + at);
        if (length > 0x7fffffffu || bytes.size() - at - 12 < length) return png_fail("a chunk runs past the data");
        const std::string_view type(bytes.data() + at + 4, 4);
        const auto* body = data + at + 8;
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return png_fail("a chunk has an invalid type");
        // An upper-case first letter marks a chunk a decoder must understand; the CRC of the
        // others is not checked.
        const bool critical = type[0] >= 'A' && type[0] <= 'Z';
        if (critical &&
            libdeflate_crc32(0, data + at + 4, length + 4) != be32(body + length))
            return png_fail("a critical chunk's CRC does not match");
        // Fails both when the first chunk is not IHDR and when a later one is, so the chunks below
        // can rely on `colour` and `depth`.
        if (first != (type == "IHDR")) return png_fail("the header chunk is missing or repeated");
        // Every chunk is passed in, since a chunk of another kind is what closes the run of image
        // data.
        if (!image_data.add(type, std::string_view(bytes.data() + at + 8, length)))
            return png_fail("the image data is split");
        if (type == "IHDR") {
            if (length != 13) return png_fail("the header chunk has the wrong length");
            header.width = be32(body);
            header.height = be32(body + 4);
            depth = body[8];
            colour = body[9];
            if (body[10] != 0 || body[11] != 0 || body[12] > 1) return png_fail("unknown compression, filter or interlace");
            interlaced = body[12] == 1;
            if (channels(colour, depth) == 0) return png_fail("invalid colour type and bit depth");
            // Must precede the size computation and the buffer, which trust these dimensions.
            if (header.width == 0 || header.height == 0 || header.width > kMaxEdge || header.height > kMaxEdge)
                return std::unexpected(std::string("Image dimensions are out of range"));
        } else if (type == "PLTE") {
            if (!image_data.empty()) return png_fail("the palette follows the image data");
            // Three bytes an entry, and no more entries than an index can reach: depth 2 allows 4.
            // Other colour types may carry up to 256.
            if (length == 0 || length % 3 != 0 || length / 3 > (colour == 3 ? 1u << depth : 256u))
                return png_fail("invalid palette");
            palette = true;
        } else if (type == "IEND") {
            ended = true;
        } else if (critical && type != "IDAT") {
            return png_fail("an unknown critical chunk");
        }
        at += 12 + std::size_t(length);
    }
    if (image_data.empty()) return png_fail("no image data");
    if (colour == 3 && !palette) return png_fail("a palette image without its palette");

    // Bits per pixel, from 1 to 64.
    const unsigned bits = channels(colour, depth) * depth;
    std::size_t expected = 0;
    const auto reduced = passes(header.width, header.height, interlaced);
    // Each row is a filter byte plus its pixels rounded up to whole bytes: 5 pixels of 1 bit take
    // 1 + (5 + 7) / 8 = 2.
    for (const auto& p : reduced) expected += p.height * (1 + (p.width * bits + 7) / 8);
    // The buffer and decompressor stay with the thread, so later calls reuse them.
    thread_local std::vector<unsigned char> rows;
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) return png_fail("no decompressor");
    rows.resize(expected);
    const std::string_view stream = image_data.stream();
    // Exactly the rows: fewer or more is a damaged image.
    if (libdeflate_zlib_decompress(inflater.get(), stream.data(), stream.size(), rows.data(), expected, nullptr) !=
        LIBDEFLATE_SUCCESS)
        return png_fail("the image data does not inflate to its rows");
    // The passes lie one after another in the buffer, so `row` runs on across them while the
    // stride changes.
    std::size_t row = 0;
    for (const auto& p : reduced) {
        const std::size_t stride = 1 + (p.width * bits + 7) / 8;
        // PNG defines filter types 0 to 4; the pixel bytes after them can hold any value.
        for (std::uint64_t r = 0; r < p.height; ++r, row += stride)
            if (rows[row] > 4) return png_fail("a row has an unknown filter type");
    }
    return header;
}

// Tries check_png first and falls back to a full decode, so a failed quick check is not yet a
// verdict on the image.
std::expected<ImageHeader, std::string> check_image(std::string_view bytes) {
    // A PNG that passes the quick check decodes; one that does not is left to the decoder,
    // which tolerates a few things the check does not (data past the rows, a missing end).
    if (auto quick = check_png(bytes)) return quick;
    auto header = read_image_header(bytes);
    if (!header) return header;
    auto decoded = decode_image(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    // The pixels were needed only to prove that the image decodes.
    recycle_pixels(std::move(decoded->pixels));
    return header;
}

// Gives the size with an empty pixel buffer. An empty result means only that check_png did not
// accept the bytes, which includes images in other formats.
std::optional<RgbaImage> proven_png(std::string_view bytes) {
    auto header = check_png(bytes);
    if (!header) return std::nullopt;
    return RgbaImage{header->width, header->height, {}};
}

// Without `pixels`, a PNG that passes the check comes back with its size alone. Anything else is
// still decoded in full, so callers must not count on the pixels being absent.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, bool pixels) {
    if (!pixels)
        if (auto proven = proven_png(bytes)) return std::move(*proven);
    return decode_image(bytes);
}

}  // namespace tellan::core
