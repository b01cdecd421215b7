/*
 * Builds sound and damaged images in memory and holds several readers of the same bytes to one
 * another. Small helpers assemble PNG files chunk by chunk, so a case can break one property while
 * the rest of the file stays valid. The first test compares the verdicts of check_png, check_image
 * and decode_image; the second compares the pixels of decode_image and decode_png_fast with those
 * libpng produces. In both tables a flag tells whether the quick path must handle the input by
 * itself.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <random>

#include <string>
#include <vector>

#include "tellan/core/tile_image.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::core {
namespace {

using testing::TestFormat;
using testing::test_image;

// PNG stores its integers with the most significant byte first, whatever the host's order: 256
// becomes the bytes 0, 0, 1, 0.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the body alone, while the CRC covers type and body. With good_crc false
// the lowest CRC bit is flipped, which is sure to mismatch and leaves everything else in the chunk
// intact.
std::string chunk(const std::string& type, const std::string& body, bool good_crc = true) {
    const std::string typed = type + body;
    auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size()));
    return be32(static_cast<std::uint32_t>(body.size())) + typed + be32(good_crc ? crc : crc ^ 1);
}

std::string zlib(const std::string& raw) {
    // compressBound gives an upper limit for the buffer; compress then lowers `size` to the bytes
    // really written, and without the resize the chunk would carry trailing zeros.
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(size);
    return out;
}

// The body is 13 bytes: two sizes of 4, then depth, colour type, compression method 0, filter
// method 0 and the interlace flag. Nothing is validated here, so a case can ask for a depth of 3.
std::string ihdr(std::uint32_t w, std::uint32_t h, char depth, char colour, char interlace = 0) {
    return chunk("IHDR", be32(w) + be32(h) + std::string{depth, colour, 0, 0, interlace});
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// Rows of `stride` bytes each after a filter byte.
std::string rows(unsigned count, unsigned stride, char filter = 0) {
    std::string out;
    // A char plus a string gives a string, so the filter byte lands in front of the row. Rows
    // differ in content: row 2 is filled with the value 6.
    for (unsigned r = 0; r < count; ++r) out += filter + std::string(stride, static_cast<char>(r * 3));
    return out;
}

TEST(ImageCheck, ProvesWhatTheDecoderDecodes) {
    // Four rows of 1 + 16 bytes, 68 in all before compression.
    const auto rgba = rows(4, 16);  // 4 x 4 RGBA
    const auto good = kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rgba)) + chunk("IEND", "");
    std::string flipped = zlib(rgba);
    // The stream is damaged before chunk() computes its CRC, so the chunk checksum is right and
    // only inflating the data can reveal the fault.
    flipped[flipped.size() / 2] ^= 0x21;
    auto truncated = test_image(TestFormat::png, 64, 1);
    truncated.resize(truncated.size() - 30);
    auto jpeg_cut = test_image(TestFormat::jpeg, 64, 1);
    jpeg_cut.resize(jpeg_cut.size() / 3);
    // Adam7 rows of a 5 x 3 grey image at 16 bits: passes 1, 2, 4, 5 one row each of widths
    // 1, 1, 1, 3; pass 3 none; pass 6 two rows of 2; pass 7 one row of 5.
    std::string passes;
    // Two bytes per sample, so the width of 5 gives a row of 10 bytes behind its filter byte.
    for (unsigned width : {1u, 1u, 1u, 3u, 2u, 2u, 5u}) passes += rows(1, width * 2);
    // `good` is the verdict check_image and decode_image must share; `quick` is the one check_png
    // must reach alone. An image may be good without being quick, as with the three bytes past the
    // rows or the absent end chunk, so a refusal by check_png does not mean a bad image.
    const struct Case {
        const char* name;
        std::string bytes;
        bool good;
        bool quick = false;  // proven without the decoder
    } cases[] = {
        {"encoded tile", test_image(TestFormat::png, 256, 4), true, true},
        {"hand-made RGBA", good, true, true},
        {"split image data", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rgba).substr(0, 7)) +
                                 chunk("IDAT", zlib(rgba).substr(7)) + chunk("IEND", ""), true, true},
        {"palette", kSignature + ihdr(3, 3, 1, 3) + chunk("PLTE", std::string(6, '\x40')) +
                        chunk("IDAT", zlib(rows(3, 1))) + chunk("IEND", ""), true, true},
        {"interlaced grey", kSignature + ihdr(5, 3, 16, 0, 1) + chunk("IDAT", zlib(passes)) + chunk("IEND", ""), true, true},
        {"damaged text chunk", kSignature + ihdr(4, 4, 8, 6) + chunk("tEXt", std::string("a\0b", 3), false) +
                                   chunk("IDAT", zlib(rgba)) + chunk("IEND", ""), true, true},
        {"jpeg", test_image(TestFormat::jpeg, 64, 2), true},
        {"webp", test_image(TestFormat::webp, 64, 3), true},
        {"data past the rows", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rgba + "xyz")) + chunk("IEND", ""), true},
        {"no end", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rgba)), true},
        {"a row short", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rgba.substr(1))) + chunk("IEND", ""), false},
        {"unknown filter", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rows(4, 16, 5))) + chunk("IEND", ""), false},
        {"damaged stream", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", flipped) + chunk("IEND", ""), false},
        {"damaged data CRC", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rgba), false) + chunk("IEND", ""), false},
        {"no palette", kSignature + ihdr(3, 3, 1, 3) + chunk("IDAT", zlib(rows(3, 1))) + chunk("IEND", ""), false},
        {"bad depth", kSignature + ihdr(4, 4, 3, 6) + chunk("IDAT", zlib(rgba)) + chunk("IEND", ""), false},
        {"cut short", truncated, false},
        {"jpeg cut short", jpeg_cut, false},
        {"no image", "GIF89a plain text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_image(c.bytes);
        const auto decoded = decode_image(c.bytes);
        // Runs on the JPEG, WebP and text inputs too, which must come back as not proven.
        const auto quick = check_png(c.bytes);
        EXPECT_EQ(quick.has_value(), c.quick) << (quick ? "" : quick.error());
        EXPECT_EQ(checked.has_value(), c.good) << (checked ? "" : checked.error());
        EXPECT_EQ(decoded.has_value(), c.good) << (decoded ? "" : decoded.error());
        // Sizes are compared only where both results hold a value to dereference.
        if (checked && decoded) {
            EXPECT_EQ(checked->width, decoded->width);
            EXPECT_EQ(checked->height, decoded->height);
        }
    }
}


// libpng's own reading of a PNG to RGBA, the reference of every PNG decode_image takes.
std::expected<std::vector<std::uint8_t>, std::string> libpng_rgba(const std::string& bytes) {
    // The version must be set before the first call, as libpng's simplified interface checks it.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::unexpected(image.message);
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so the format has to be chosen first; a 4 x 4 image in
    // RGBA needs 64 bytes.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // No background colour is given, and a row stride of 0 asks for tightly packed rows, the
    // layout the pixel comparison relies on.
    const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    std::string message = image.message;
    png_image_free(&image);
    if (!ok) return std::unexpected(message);
    return pixels;
}

// Rows of random bytes behind the given filter bytes, so that every predictor branch is met.
std::string random_rows(std::mt19937& random, unsigned count, unsigned stride, const std::vector<char>& filters) {
    std::string out;
    for (unsigned r = 0; r < count; ++r) {
        // The filters are taken in turn, so with five of them row 5 starts again at the first. The
        // list must not be empty, or the remainder divides by zero.
        out += filters[r % filters.size()];
        for (unsigned i = 0; i < stride; ++i) out += static_cast<char>(random() & 0xff);
    }
    return out;
}

TEST(ImageDecode, QuickPngPathGivesLibpngsPixelsAndLeavesTheRestToIt) {
    // A fixed seed, and a generator whose sequence the C++ standard defines, give the same bytes
    // on each run.
    std::mt19937 random(7);
    const std::vector<char> each{0, 1, 2, 3, 4};
    // Fixed at 8 bits per sample. `extra` goes between header and image data, where gAMA, sRGB and
    // tRNS chunks belong.
    auto png = [](std::uint32_t w, std::uint32_t h, char colour, const std::string& raw, const std::string& extra = {}) {
        return kSignature + ihdr(w, h, 8, colour) + extra + chunk("IDAT", zlib(raw)) + chunk("IEND", "");
    };
    const auto rgba = random_rows(random, 23, 37 * 4, each);
    // The table says nothing of whether an image is readable at all: libpng's answer decides that
    // in the loop. `quick` concerns decode_png_fast alone.
    const struct Case {
        const char* name;
        std::string bytes;
        bool quick;  // taken without libpng
    } cases[] = {
        {"encoded tile", test_image(TestFormat::png, 256, 4), true},
        {"RGBA, every filter", png(37, 23, 6, rgba), true},
        {"RGBA, Paeth only", png(19, 11, 6, random_rows(random, 11, 19 * 4, {4})), true},
        {"RGB, every filter", png(37, 23, 2, random_rows(random, 23, 37 * 3, each)), true},
        {"RGB, Paeth only", png(1, 9, 2, random_rows(random, 9, 3, {4})), true},
        {"split image data, text chunk", kSignature + ihdr(37, 23, 8, 6) + chunk("tEXt", std::string("a\0b", 3)) +
                                              chunk("IDAT", zlib(rgba).substr(0, 9)) + chunk("IDAT", zlib(rgba).substr(9)) +
                                              chunk("IEND", ""), true},
        {"sRGB chunk", png(37, 23, 6, rgba, chunk("sRGB", std::string(1, '\0'))), true},
        {"gamma", png(37, 23, 6, rgba, chunk("gAMA", be32(100000))), false},
        {"RGB with a transparent colour", png(37, 23, 2, random_rows(random, 23, 37 * 3, each), chunk("tRNS", std::string(6, '\x10'))), false},
        {"grey", png(5, 4, 0, random_rows(random, 4, 5, each)), false},
        {"palette", kSignature + ihdr(3, 3, 8, 3) + chunk("PLTE", std::string(6, '\x40')) +
                        chunk("IDAT", zlib(rows(3, 3))) + chunk("IEND", ""), false},
        {"16-bit RGBA", kSignature + ihdr(4, 4, 16, 6) + chunk("IDAT", zlib(rows(4, 32))) + chunk("IEND", ""), false},
        {"data past the rows", png(4, 4, 6, rows(4, 16) + "xyz"), false},
        {"no end", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rows(4, 16))), false},
        {"unknown filter", png(4, 4, 6, rows(4, 16, 5)), false},
        {"damaged data CRC", kSignature + ihdr(4, 4, 8, 6) + chunk("IDAT", zlib(rows(4, 16)), false) + chunk("IEND", ""), false},
        {"a row short", png(4, 4, 6, rows(4, 16).substr(1)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reference = libpng_rgba(c.bytes);
        const auto decoded = decode_image(c.bytes);
        // Both must accept or both refuse; stopping on a difference keeps the next line from
        // dereferencing an absent reference.
        ASSERT_EQ(decoded.has_value(), reference.has_value()) << (decoded ? "" : decoded.error());
        // Comparing inside EXPECT_TRUE keeps a mismatch from dumping the pixels, 262144 bytes for
        // a tile of 256 x 256.
        if (decoded) EXPECT_TRUE(decoded->pixels == *reference);
        const auto header = read_image_header(c.bytes);
        ASSERT_TRUE(header);
        // The caller supplies the whole output buffer, four bytes per pixel: 37 x 23 needs 3404.
        // The cast makes the product a size_t from the first factor on.
        std::vector<std::uint8_t> quick(std::size_t(header->width) * header->height * 4);
        // The header is readable even in the damaged cases, so the fast decoder is called for each
        // one and must return false by itself. What it leaves in the buffer then is not looked at.
        EXPECT_EQ(decode_png_fast(c.bytes, header->width, header->height, quick.data()), c.quick);
        if (c.quick) EXPECT_TRUE(quick == *reference);
    }
}

}  // namespace
}  // namespace tellan::core
