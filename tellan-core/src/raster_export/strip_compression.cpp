// Strip compression of the GeoTIFF writers: TIFF LZW (early code-width change, MSB-first
// packing) and zlib streams at level 6, deflated in chunks on the export workers.
#include <algorithm>
#include <vector>

#include <zlib.h>

#include "export_workers.hpp"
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
// Deflate chunks: fixed sizes, so the stream does not depend on the number of threads.
constexpr std::size_t kDeflateChunk = std::size_t{1} << 20;
constexpr std::size_t kDeflateWindow = 32768;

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

// One chunk as raw deflate blocks, primed with the 32 KiB before it; every chunk but the
// last ends on a byte boundary (sync flush), the last one ends the stream.
int deflate_chunk(std::string_view all, std::size_t begin, std::size_t end, bool last, std::string& out) {
    z_stream z{};
    int rc = deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return rc;
    const auto* data = reinterpret_cast<const Bytef*>(all.data());
    if (begin > 0) {
        const std::size_t dict = std::min(begin, kDeflateWindow);
        rc = deflateSetDictionary(&z, data + begin - dict, static_cast<uInt>(dict));
    }
    if (rc == Z_OK) {
        z.next_in = const_cast<Bytef*>(data + begin);
        z.avail_in = static_cast<uInt>(end - begin);
        out.resize(deflateBound(&z, static_cast<uLong>(end - begin)) + 64);
        std::size_t done = 0;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        while (true) {
            z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
            z.avail_out = static_cast<uInt>(out.size() - done);
            rc = deflate(&z, flush);
            done = out.size() - z.avail_out;
            if (last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)) {
                rc = Z_OK;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) break;
            out.resize(out.size() * 2);
        }
        out.resize(done);
    }
    deflateEnd(&z);
    return rc;
}

// A zlib stream at level 6 made of chunks deflated in parallel and joined as pigz does.
CoreResult<std::string> deflate_stream(std::string_view bytes) {
    const std::size_t chunks = std::max<std::size_t>(1, (bytes.size() + kDeflateChunk - 1) / kDeflateChunk);
    std::vector<std::string> parts(chunks);
    std::vector<int> codes(chunks, Z_OK);
    std::vector<uLong> sums(chunks, 0);
    run_on_export_workers(chunks, [&](std::size_t i) {
        const std::size_t begin = i * kDeflateChunk, end = std::min(bytes.size(), begin + kDeflateChunk);
        codes[i] = deflate_chunk(bytes, begin, end, i + 1 == chunks, parts[i]);
        sums[i] = adler32(1, reinterpret_cast<const Bytef*>(bytes.data() + begin), static_cast<uInt>(end - begin));
    });
    std::size_t size = 6;
    for (std::size_t i = 0; i < chunks; ++i) {
        if (codes[i] != Z_OK) return std::unexpected(io_error(zError(codes[i])));
        size += parts[i].size();
    }
    std::string out;
    out.reserve(size);
    out += "\x78\x9c";  // 32 KiB window, default level
    uLong sum = 1;
    for (std::size_t i = 0; i < chunks; ++i) {
        out += parts[i];
        const std::size_t begin = i * kDeflateChunk, end = std::min(bytes.size(), begin + kDeflateChunk);
        sum = adler32_combine(sum, sums[i], static_cast<z_off_t>(end - begin));
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((sum >> shift) & 0xff));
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
