// gzip streams through zlib.
#include "tellan/base/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tellan::gzip {
namespace {

// The output grows from this size, doubling, so a small stream is not given a large buffer.
constexpr std::size_t kFirstOutput = 64 * 1024;

// zlib counts in `uInt`: longer inputs are handed over in pieces this long at most.
constexpr std::size_t kMostIn = UINT_MAX;

void feed(z_stream& z, std::string_view& rest) {
    if (z.avail_in != 0 || rest.empty()) return;
    const std::size_t piece = std::min(rest.size(), kMostIn);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z.avail_in = static_cast<uInt>(piece);
    rest.remove_prefix(piece);
}

// Zero bytes to the end: the padding of a stream written in whole blocks, which `gzip -d` reads
// as the end.
bool padding(std::string_view rest) {
    return rest.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace

bool starts_stream(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
           static_cast<unsigned char>(bytes[1]) == 0x8B;
}

std::expected<std::string, Fault> inflate(std::string_view bytes, std::size_t cap) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(Fault::Unopened);
    std::string out;
    std::size_t used = 0;
    std::string_view rest = bytes;
    std::expected<std::string, Fault> result = std::unexpected(Fault::Corrupt);
    for (;;) {
        if (used == out.size()) {
            if (used == cap) {
                out.resize(used);
                result = std::move(out);
                break;
            }
            out.resize(std::min(cap, std::max(kFirstOutput, used * 2)));
        }
        feed(z, rest);
        const std::size_t room = std::min(out.size() - used, kMostIn);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(room);
        const int status = ::inflate(&z, Z_NO_FLUSH);
        used += room - z.avail_out;
        if (status == Z_STREAM_END) {
            // What follows the member, from the first byte zlib did not take.
            rest = bytes.substr(bytes.size() - rest.size() - z.avail_in);
            z.avail_in = 0;
            if (starts_stream(rest)) {
                inflateReset(&z);
                continue;
            }
            if (rest == "\x1f") {
                result = std::unexpected(Fault::Truncated);
            } else if (!padding(rest)) {
                result = std::unexpected(Fault::Corrupt);
            } else {
                out.resize(used);
                result = std::move(out);
            }
            break;
        }
        // Room to write and no progress: the bytes ended inside the stream.
        if (status == Z_BUF_ERROR) result = std::unexpected(Fault::Truncated);
        if (status != Z_OK) break;
    }
    inflateEnd(&z);
    return result;
}

std::string member(std::string_view bytes) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::string_view rest = bytes;
    char buffer[65536];
    int status = Z_OK;
    do {
        feed(z, rest);
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = deflate(&z, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (status == Z_OK || status == Z_BUF_ERROR);
    deflateEnd(&z);
    const uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    const auto size = static_cast<std::uint32_t>(bytes.size());  // the trailer holds the size modulo 2^32
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return out;
}

}  // namespace tellan::gzip
