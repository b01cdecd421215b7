// Strip compression of the GeoTIFF writers: TIFF LZW (early code-width change, MSB-first
// packing) and zlib streams at level 6 (libdeflate).
#include <algorithm>
#include <memory>
#include <vector>

#include <libdeflate.h>

#include "tellan/core/raster_export/raster_outputs.hpp"

namespace tellan::core {
namespace {

constexpr std::uint32_t kClear = 256;
constexpr std::uint32_t kEndOfInformation = 257;
constexpr std::uint32_t kFirstCode = 258;
constexpr int kMinBits = 9;
// The table is reset when the next free code would be 4094, as libtiff does.
constexpr std::uint32_t kTableFull = 4094;
constexpr int kDeflateLevel = 6;

class BitPacker {
public:
    explicit BitPacker(std::string& out) : out_(out) {}
    void put(std::uint32_t code, int bits) {
        acc_ = (acc_ << bits) | code;
        pending_ += bits;
        while (pending_ >= 8) {
            pending_ -= 8;
            out_.push_back(static_cast<char>(acc_ >> pending_));
        }
        acc_ &= (1u << pending_) - 1;
    }
    void flush() {
        if (pending_ > 0) out_.push_back(static_cast<char>(acc_ << (8 - pending_)));
        pending_ = 0;
        acc_ = 0;
    }

private:
    std::string& out_;
    std::uint32_t acc_ = 0;
    int pending_ = 0;
};

// Children of every code by next byte; entries set since the last reset are listed so that
// a reset clears only those.
struct LzwTable {
    std::vector<std::uint16_t> child = std::vector<std::uint16_t>(std::size_t(kTableFull) * 256, 0);
    std::vector<std::uint32_t> used;
    void reset() {
        for (auto i : used) child[i] = 0;
        used.clear();
    }
};

std::string lzw_encode(std::string_view bytes) {
    thread_local LzwTable table;
    table.reset();
    std::string out;
    out.reserve(bytes.size() / 2 + 16);
    BitPacker bits(out);
    int nbits = kMinBits;
    std::uint32_t maxcode = (1u << nbits) - 1;
    std::uint32_t free_code = kFirstCode;
    bits.put(kClear, nbits);
    if (bytes.empty()) {
        bits.put(kEndOfInformation, nbits);
        bits.flush();
        return out;
    }
    auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::uint32_t ent = data[0];
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        const std::uint32_t c = data[i];
        const std::uint32_t index = ent * 256 + c;
        if (auto next = table.child[index]; next != 0) {
            ent = next;
            continue;
        }
        bits.put(ent, nbits);
        ent = c;
        table.child[index] = static_cast<std::uint16_t>(free_code++);
        table.used.push_back(index);
        if (free_code == kTableFull) {
            bits.put(kClear, nbits);
            table.reset();
            free_code = kFirstCode;
            nbits = kMinBits;
            maxcode = (1u << nbits) - 1;
        } else if (free_code > maxcode) {
            ++nbits;
            maxcode = (1u << nbits) - 1;
        }
    }
    bits.put(ent, nbits);
    // The reader adds one more entry after the last code, so the end code may need a wider width.
    ++free_code;
    if (free_code == kTableFull) {
        bits.put(kClear, nbits);
        nbits = kMinBits;
    } else if (free_code > maxcode) {
        ++nbits;
    }
    bits.put(kEndOfInformation, nbits);
    bits.flush();
    return out;
}

// One zlib stream at level 6 for the whole strip.
CoreResult<std::string> deflate_stream(std::string_view bytes) {
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(kDeflateLevel), libdeflate_free_compressor);
    if (!compressor) return std::unexpected(io_error("Cannot allocate a deflate compressor"));
    // Only the compressed bytes are written: the rest of the bound is never touched.
    std::string out;
    out.resize_and_overwrite(libdeflate_zlib_compress_bound(compressor.get(), bytes.size()),
                             [&](char* into, std::size_t bound) {
                                 return libdeflate_zlib_compress(compressor.get(), bytes.data(), bytes.size(), into,
                                                                 bound);
                             });
    if (out.empty()) return std::unexpected(io_error("Deflate output did not fit its bound"));
    return out;
}

}  // namespace

CoreResult<std::string> compress_strip(std::string_view bytes, TiffCompression compression) {
    switch (compression) {
        case TiffCompression::none:
            return std::string(bytes);
        case TiffCompression::lzw:
            return lzw_encode(bytes);
        case TiffCompression::deflate:
            return deflate_stream(bytes);
    }
    return std::unexpected(io_error("Unknown TIFF compression"));
}

}  // namespace tellan::core
