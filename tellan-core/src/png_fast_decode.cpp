// The common tile PNG (8-bit RGB or RGBA, not interlaced, no colour or transparency chunks)
// decoded on libdeflate with SIMD row filters; every other PNG goes to libpng.
#include "png_data.hpp"
#include "tellan/core/tile_image.hpp"

#include <emmintrin.h>
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tellan::core {
namespace {

using png_data::be32;

// Undoes the Paeth filter of one row of 4-byte pixels, one pixel per step.
void unpaeth4(unsigned char* row, const unsigned char* prior, std::size_t length) {
    const __m128i zero = _mm_setzero_si128();
    // Both start at zero because the first pixel has no left neighbours.
    __m128i a = zero, c = zero;  // left and upper-left, as 16-bit lanes
    // Each step reads and writes 4 bytes, so `length` must be a multiple of 4.
    for (std::size_t i = 0; i < length; i += 4) {
        std::uint32_t up, raw;
        std::memcpy(&up, prior + i, 4);
        std::memcpy(&raw, row + i, 4);
        // Widened to 16 bits because the differences are signed and their sum reaches 510 either
        // way, beyond what a byte holds.
        const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(up)), zero);
        // p = a + b - c; pa = |p - a| = |b - c|, pb = |a - c|, pc = |a + b - 2c|
        const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
        // The larger of x and -x is the absolute value; SSE2 has no 16-bit instruction for it.
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i sum = _mm_add_epi16(bc, ac);
        const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
        // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        // Strict comparisons leave ties to a, then b, as the filter demands. With a = 10, b = 20,
        // c = 12 the distances are 8, 2 and 6: a is rejected, b is not, and the predictor is 20.
        const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
        const __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
        const __m128i predictor = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
        // The predictor is one of three byte values, so packing does not saturate it; the byte
        // addition wraps modulo 256, as PNG filters require.
        const __m128i value = _mm_add_epi8(_mm_packus_epi16(predictor, zero), _mm_cvtsi32_si128(static_cast<int>(raw)));
        const auto out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(value));
        std::memcpy(row + i, &out, 4);
        // The restored pixel, not the filtered one, is the left neighbour of the next step, which
        // is why pixels cannot be done in parallel.
        a = _mm_unpacklo_epi8(value, zero);
        c = b;
    }
}

// Undoes one row's filter in place; `prior` is the previous unfiltered row (zeros for the first).
bool unfilter(unsigned filter, unsigned char* row, const unsigned char* prior, std::size_t length, unsigned bpp) {
    // Filters work on bytes, with the left neighbour `bpp` bytes back. Rows must come top to
    // bottom, as `prior` has to be restored already.
    switch (filter) {
        case 0: return true;
        case 1:
            // Starts at the second pixel, as the first has nothing to its left, and runs forward
            // so that row[i - bpp] is already restored.
            for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
            return true;
        case 3:
            // The left neighbour counts as zero here, leaving half of the byte above.
            for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i] / 2);
            // The sum is halved at full width: 200 and 101 give 150, where a sum cut to a byte
            // would give 22.
            for (std::size_t i = bpp; i < length; ++i)
                row[i] = static_cast<unsigned char>(row[i] + (unsigned(row[i - bpp]) + prior[i]) / 2);
            return true;
        case 4:
            // Only 4-byte pixels fill the SIMD step; RGB takes the scalar loop below, with the
            // same tie order.
            if (bpp == 4) {
                unpaeth4(row, prior, length);
                return true;
            }
            for (std::size_t i = 0; i < length; ++i) {
                const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                row[i] = static_cast<unsigned char>(row[i] + predictor);
            }
            return true;
        default: return false;
    }
}

}  // namespace

// Fills `rgba` with width * height * 4 bytes, which the caller must provide. False means the image
// was not handled here, and `rgba` is then untouched, since writing begins only after the last
// check.
bool decode_png_fast(std::string_view bytes, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The 8-byte signature and an IHDR chunk of 12 + 13 bytes; it also keeps the first subtraction
    // in the loop from wrapping.
    if (bytes.size() < 8 + 25) return false;
    std::size_t at = 8;
    unsigned channels = 0;
    png_data::ImageData image_data;
    bool ended = false;
    for (bool first = true; !ended; first = false) {
        if (bytes.size() - at < 12) return false;
        const std::uint32_t length = be32(data + at);
        if (length > 0x7fffffffu || bytes.size() - at - 12 < length) return false;
        const std::string_view type(bytes.data() + at + 4, 4);
        const auto* body = data + at + 8;
        if (first != (type == "IHDR")) return false;
        if (!image_data.add(type, std::string_view(bytes.data() + at + 8, length))) return false;
        if (type == "IHDR" || type == "IDAT" || type == "IEND") {
            if (libdeflate_crc32(0, data + at + 4, length + 4) != be32(body + length)) return false;
        } else if (type == "tRNS" || type == "gAMA" || type == "cHRM" || type == "iCCP" || type == "sBIT" ||
                   !(type[0] >= 'a' && type[0] <= 'z')) {
            return false;  // colour handling, or a chunk libpng must judge
        }
        if (type == "IHDR") {
            // The output is laid out by the caller's dimensions, so the file's own must agree with
            // them.
            if (length != 13 || be32(body) != width || be32(body + 4) != height) return false;
            if (body[8] != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0) return false;
            // With 8-bit samples the channel count is also the bytes per pixel that unfilter
            // needs.
            channels = body[9] == 6 ? 4 : body[9] == 2 ? 3 : 0;
            if (channels == 0) return false;
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + std::size_t(length);
    }
    // Bytes after IEND also send the image elsewhere.
    if (image_data.empty() || at != bytes.size()) return false;

    // Pixel bytes only; the filter byte is added separately wherever rows are addressed.
    const std::size_t stride = std::size_t(width) * channels;
    const std::size_t expected = std::size_t(height) * (1 + stride);
    thread_local std::vector<unsigned char> rows;
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) return false;
    rows.resize(expected);
    const std::string_view stream = image_data.stream();
    // Receives how much input was consumed, so that leftover bytes in the stream can be noticed.
    std::size_t used = 0;
    // Exactly the rows, and nothing after the stream.
    if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), rows.data(), expected, &used,
                                      nullptr) != LIBDEFLATE_SUCCESS ||
        used != stream.size())
        return false;
    thread_local std::vector<unsigned char> zeros;
    // Cleared and sized on each call because the row width can change between images; it stands in
    // for the row above the first.
    zeros.assign(stride, 0);
    const unsigned char* prior = zeros.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        unsigned char* row = rows.data() + std::size_t(y) * (1 + stride);
        // Works in place, so the row just restored serves as `prior` for the next one.
        if (!unfilter(row[0], row + 1, prior, stride, channels)) return false;
        prior = row + 1;
    }
    // A separate pass, so that a bad filter type in a late row is found before any output is
    // written.
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = rows.data() + std::size_t(y) * (1 + stride) + 1;
        std::uint8_t* out = rgba + std::size_t(y) * width * 4;
        if (channels == 4) {
            // RGBA rows already have the output layout, and `stride` equals width * 4 here.
            std::memcpy(out, row, stride);
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            out[x * 4] = row[x * 3];
            out[x * 4 + 1] = row[x * 3 + 1];
            out[x * 4 + 2] = row[x * 3 + 2];
            // RGB carries no alpha, so every pixel becomes opaque.
            out[x * 4 + 3] = 255;
        }
    }
    return true;
}

}  // namespace tellan::core
