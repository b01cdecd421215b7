// Tile image decoding on libpng, libjpeg-turbo and libwebp.
#include "tellan/core/tile_image.hpp"

#include <png.h>
#include <webp/decode.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "jpeg_error.hpp"


namespace tellan::core {
namespace {

// Images beyond this edge are refused before any pixel buffer is allocated.
constexpr std::uint32_t kMaxEdge = 16384;

// Picks the format from leading signature bytes, checking the length before each comparison so
// that short or empty input falls through to the error. For WebP, bytes 4 to 7 hold the RIFF size,
// which varies, so they are skipped.
std::expected<ImageFormat, std::string> sniff(std::string_view b) {
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
    if (b.size() >= 3 && std::memcmp(b.data(), "\xff\xd8\xff", 3) == 0) return ImageFormat::jpeg;
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
        return ImageFormat::webp;
    return std::unexpected(std::string("The image format could not be determined"));
}

// Ties libpng's read state to a scope, so early returns in the callers release it. The version
// must be set before the first read call, or libpng rejects the structure.
struct PngImage {
    png_image image{};
    PngImage() {
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
};


// Pixel buffers handed back for reuse: at most this many, each of at most this many bytes.
constexpr std::size_t kSpareBuffers = 16;
// This is 1,048,576 bytes, one 512 by 512 RGBA tile, so a full pool keeps at most 16 MiB.
constexpr std::size_t kSpareBufferBytes = 512 * 512 * 4;

struct SparePixels {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> buffers;
};
// The local static is built once, on first use, even when several threads arrive together. Its
// mutex guards the list in both pixel_buffer and recycle_pixels.
SparePixels& spare_pixels() {
    static SparePixels spare;
    return spare;
}

// A buffer of `size` bytes whose contents are to be overwritten: a spare one when there is.
std::vector<std::uint8_t> pixel_buffer(std::size_t size) {
    std::vector<std::uint8_t> buffer;
    if (size <= kSpareBufferBytes) {
        auto& spare = spare_pixels();
        std::lock_guard lock(spare.mutex);
        if (!spare.buffers.empty()) {
            buffer = std::move(spare.buffers.back());
            spare.buffers.pop_back();
        }
    }
    // Resizing zeroes just the bytes beyond the old length, so a reused buffer can still show an
    // earlier image. A spare with too little capacity is reallocated here, outside the lock.
    buffer.resize(size);
    return buffer;
}

// Runs `body` on a prepared decompressor; the text of the first libjpeg error otherwise.
template <class Body>
std::expected<void, std::string> with_jpeg(std::string_view bytes, Body&& body) {
    // Zeroed before setjmp so that the error path can destroy the structure even if creating it
    // failed.
    jpeg_decompress_struct info{};
    JpegError err;
    info.err = err.attach();
    // setjmp returns 0 at first and nonzero when an error jumps back. Such a jump skips C++
    // destructors, so the body must not own objects that need one at the time it calls libjpeg.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return std::unexpected(std::string("JPEG: ") + err.text);
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from the caller's bytes without copying them, so they must stay alive
    // until the body has run.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    body(info);
    jpeg_destroy_decompress(&info);
    return {};
}

}  // namespace

// Reads the format and size without decoding pixels. The size is returned as the file states it;
// the range check is made in decode_image.
std::expected<ImageHeader, std::string> read_image_header(std::string_view bytes) {
    auto format = sniff(bytes);
    if (!format) return std::unexpected(format.error());
    ImageHeader header{*format, 0, 0};
    switch (*format) {
        case ImageFormat::png: {
            PngImage png;
            // The message lives inside the image structure, and the error string copies it before
            // the destructor runs.
            if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()))
                return std::unexpected(std::string("PNG: ") + png.image.message);
            header.width = png.image.width;
            header.height = png.image.height;
            break;
        }
        case ImageFormat::jpeg: {
            auto done = with_jpeg(bytes, [&](jpeg_decompress_struct& info) {
                header.width = info.image_width;
                header.height = info.image_height;
            });
            if (!done) return std::unexpected(done.error());
            break;
        }
        case ImageFormat::webp: {
            int w = 0, h = 0;
            if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h))
                return std::unexpected(std::string("WebP: the header could not be read"));
            header.width = static_cast<std::uint32_t>(w);
            header.height = static_cast<std::uint32_t>(h);
            break;
        }
    }
    return header;
}

// Reads the header first so that the size is known and bounded before allocating, then decodes
// into one tightly packed RGBA buffer. The input is therefore parsed twice, once for the header
// and once for the pixels.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes) {
    auto header = read_image_header(bytes);
    if (!header) return std::unexpected(header.error());
    // At the largest accepted size the buffer is 16384 * 16384 * 4 bytes, exactly 1 GiB. A zero
    // edge is refused here too, so the decoders get a buffer that isn't empty.
    if (header->width == 0 || header->height == 0 || header->width > kMaxEdge || header->height > kMaxEdge)
        return std::unexpected(std::string("Image dimensions are out of range"));
    RgbaImage out;
    out.width = header->width;
    out.height = header->height;
    // Every decoder below writes each pixel or fails.
    out.pixels = pixel_buffer(std::size_t(out.width) * out.height * 4);
    switch (header->format) {
        case ImageFormat::png: {
            // When this returns false, libpng decodes from the start into the same buffer.
            if (decode_png_fast(bytes, out.width, out.height, out.pixels.data())) break;
            PngImage png;
            if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()))
                return std::unexpected(std::string("PNG: ") + png.image.message);
            // The format must be chosen between the two calls, since the first fills it in from
            // the file. A row stride of 0 in the second means tightly packed rows, and no
            // background is needed because alpha is kept.
            png.image.format = PNG_FORMAT_RGBA;
            if (!png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr))
                return std::unexpected(std::string("PNG: ") + png.image.message);
            break;
        }
        case ImageFormat::jpeg: {
            bool short_read = false;
            auto done = with_jpeg(bytes, [&](jpeg_decompress_struct& info) {
                // Must follow the header read, which sets default output values, and precede the
                // start of decompression. This libjpeg-turbo colour space fills the alpha byte as
                // opaque.
                info.out_color_space = JCS_EXT_RGBA;
                jpeg_start_decompress(&info);
                while (info.output_scanline < info.output_height) {
                    // Row 3 of a 256 pixel wide image starts at byte 3 * 256 * 4 = 3072.
                    JSAMPROW row = out.pixels.data() + std::size_t(info.output_scanline) * out.width * 4;
                    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
                        short_read = true;
                        break;
                    }
                }
                // Finishing before the last scanline is a libjpeg error, so a short read aborts
                // instead and is reported after the decompressor is destroyed.
                if (!short_read) jpeg_finish_decompress(&info);
                else jpeg_abort_decompress(&info);
            });
            if (!done) return std::unexpected(done.error());
            if (short_read) return std::unexpected(std::string("JPEG: the image data ended early"));
            break;
        }
        case ImageFormat::webp: {
            if (!WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.pixels.data(),
                                    out.pixels.size(), static_cast<int>(out.width * 4)))
                return std::unexpected(std::string("WebP: the image could not be decoded"));
            break;
        }
    }
    return out;
}

// Judges by capacity rather than length, because capacity is the memory that would be held. A
// refused buffer stays with the caller.
void recycle_pixels(std::vector<std::uint8_t>&& pixels) {
    if (pixels.capacity() == 0 || pixels.capacity() > kSpareBufferBytes) return;
    // Declared before the lock, so it is destroyed after the unlock, and a full pool frees the
    // memory without holding up other threads.
    std::vector<std::uint8_t> kept = std::move(pixels);
    auto& spare = spare_pixels();
    std::lock_guard lock(spare.mutex);
    if (spare.buffers.size() < kSpareBuffers) spare.buffers.push_back(std::move(kept));
}

// Expects width * height * 4 bytes of packed RGBA and collects the PNG in a string. On a libpng
// error the partial output is discarded.
std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::unexpected(std::string("PNG: out of memory"));
    png_infop info = png_create_info_struct(png);
    std::string out;
    // A failed info allocation skips setjmp and shares the cleanup. From here on, libpng errors
    // jump back to this branch.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::unexpected(std::string("PNG: the image could not be encoded"));
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level 1 favours speed over size, while allowing all filters lets libpng pick one for each
    // row.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < image.height; ++row)
        png_write_row(png, const_cast<png_bytep>(image.pixels.data() + std::size_t(row) * image.width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace tellan::core
