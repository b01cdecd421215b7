// PNG written directly with zlib, so rows can be filtered and compressed as they arrive
// and the IDAT chunk size is ours to choose.
#include "tellan/core/raster_export/png_stream.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace tellan::core {
namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};

// PNG stores its integers with the highest byte first, whatever the order of the machine.
void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// A chunk is length, type, data and CRC. The length counts the data alone, while the CRC runs over
// type and data, which is why it is started on the type and then continued.
CoreResult<void> write_chunk(ByteSink& sink, const char (&type)[5], std::string_view data) {
    std::string head;
    put_be32(head, static_cast<std::uint32_t>(data.size()));
    head.append(type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    // zlib answers 0 for a null buffer, so an empty chunk keeps the type's CRC.
    if (!data.empty()) crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string tail;
    put_be32(tail, static_cast<std::uint32_t>(crc));
    if (auto r = sink.write(head); !r) return r;
    if (auto r = sink.write(data); !r) return r;
    return sink.write(tail);
}

// Returns whichever neighbour (a left, b above, c above left) is closest to a + b - c. For a = 10,
// b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c wins. Ties go to a, then
// b; a PNG reader resolves them in that order, so changing it would corrupt the decoded rows.
std::uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

}  // namespace

struct PngStream::State {
    ByteSink* sink = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rows_written = 0;
    z_stream z{};
    // Set only once deflateInit has succeeded, so the destructor never ends a stream that was not
    // started.
    bool z_open = false;
    std::vector<std::uint8_t> previous;              // the last raw row (zeros before the first)
    std::array<std::vector<std::uint8_t>, 5> trial;  // filter byte + filtered row, one per filter type
    std::string out;                                 // compressed bytes not yet in a chunk

    ~State() {
        if (z_open) deflateEnd(&z);
    }

    // Chooses the filter with the smallest sum of absolute signed bytes (the usual heuristic).
    const std::vector<std::uint8_t>& filter_row(const std::uint8_t* row) {
        const std::size_t n = static_cast<std::size_t>(width) * kBytesPerPixel;
        const std::uint8_t* up = previous.data();
        std::uint64_t best_sum = UINT64_MAX;
        int best = 0;
        for (int f = 0; f < 5; ++f) {
            auto& t = trial[f];
            t[0] = static_cast<std::uint8_t>(f);
            std::uint8_t* o = t.data() + 1;
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Prediction works on the same channel one pixel back, so it reaches 4 bytes to
                // the left. The first pixel has no left neighbour and uses 0, as the format
                // requires.
                int a = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
                int b = up[i];
                int c = i >= kBytesPerPixel ? up[i - kBytesPerPixel] : 0;
                std::uint8_t v = row[i];
                switch (f) {
                    case 1: v = static_cast<std::uint8_t>(v - a); break;
                    case 2: v = static_cast<std::uint8_t>(v - b); break;
                    case 3: v = static_cast<std::uint8_t>(v - ((a + b) >> 1)); break;
                    // All the subtractions wrap modulo 256 in the cast; the reader adds the
                    // prediction back with the same wrap.
                    case 4: v = static_cast<std::uint8_t>(v - paeth(a, b, c)); break;
                    default: break;
                }
                o[i] = v;
                // The filtered byte is weighed as a signed value: 3 counts 3 and 250, which stands
                // for -6, counts 6.
                sum += v < 128 ? v : 256 - v;
            }
            // The strict comparison leaves a tie with the lower filter number.
            if (sum < best_sum) {
                best_sum = sum;
                best = f;
            }
        }
        // The next row is predicted from the raw row, not the filtered one, because raw pixels are
        // what a reader has restored by then. The copy waits until here since all five trials
        // still need the old row.
        std::memcpy(previous.data(), row, n);
        return trial[best];
    }

    // Cuts `out` into IDAT chunks of exactly kChunkSize and leaves a shorter rest for later rows;
    // only a final call writes that rest as a smaller chunk.
    CoreResult<void> drain(bool final) {
        while (out.size() >= kChunkSize) {
            if (auto r = write_chunk(*sink, "IDAT", std::string_view(out).substr(0, kChunkSize)); !r) return r;
            out.erase(0, kChunkSize);
        }
        if (final && !out.empty()) {
            if (auto r = write_chunk(*sink, "IDAT", out); !r) return r;
            out.clear();
        }
        return {};
    }

    // Feeds one piece of input to the running stream and collects whatever zlib gives back, often
    // nothing, as zlib holds data until it has enough for a block.
    CoreResult<void> deflate_bytes(const std::uint8_t* data, std::size_t size, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        std::array<std::uint8_t, 16384> buf;
        for (;;) {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            int rc = deflate(&z, flush);
            // Z_BUF_ERROR is deliberately let through. When the output fills `buf` exactly and no
            // input is left, the next call can make no progress and answers with it; avail_out is
            // then still whole and the loop ends.
            if (rc == Z_STREAM_ERROR) return core_fail("IO_ERROR", z.msg ? z.msg : "deflate failed");
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
            // A full buffer may mean more output is waiting, so a plain call goes on until the
            // input is used up and room is left over. Finishing goes on until zlib reports the end
            // of the stream.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        }
        return drain(false);
    }
};

PngStream::PngStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving passes on only the pointer. zlib's internal state points back at its z_stream, so State
// has to stay at one address for as long as the stream is open.
PngStream::PngStream(PngStream&&) noexcept = default;
PngStream& PngStream::operator=(PngStream&&) noexcept = default;
PngStream::~PngStream() = default;

CoreResult<PngStream> PngStream::start(ByteSink& sink, std::uint32_t width, std::uint32_t height, int level) {
    // PNG limits both sides to 1 through 2^31 - 1.
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
        return core_fail("IO_ERROR", "PNG dimensions are out of range");
    auto st = std::make_unique<State>();
    // The sink is borrowed, not owned: it must outlive the stream.
    st->sink = &sink;
    st->width = width;
    st->height = height;
    const std::size_t n = static_cast<std::size_t>(width) * kBytesPerPixel;
    st->previous.assign(n, 0);
    // The extra byte holds the filter number. filter_row writes into these buffers in place and
    // counts on this size.
    for (auto& t : st->trial) t.assign(n + 1, 0);
    if (deflateInit(&st->z, level) != Z_OK) return core_fail("IO_ERROR", "zlib could not start");
    st->z_open = true;

    if (auto r = sink.write(std::string_view(reinterpret_cast<const char*>(kSignature.data()), kSignature.size()));
        !r)
        return std::unexpected(r.error());
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // 8 bits a channel, colour type 6 (RGBA), then the standard compression and filter methods and
    // no interlacing. The length is given because the text contains zero bytes.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    if (auto r = write_chunk(sink, "IHDR", ihdr); !r) return std::unexpected(r.error());
    return PngStream(std::move(st));
}

CoreResult<void> PngStream::write_rows(std::span<const std::uint8_t> rows) {
    auto& st = *state_;
    const std::size_t n = static_cast<std::size_t>(st.width) * kBytesPerPixel;
    if (rows.size() % n != 0) return core_fail("IO_ERROR", "PNG rows are not whole");
    const std::size_t count = rows.size() / n;
    // Checked before the first row is compressed, so an oversized batch leaves the stream as it
    // was.
    if (st.rows_written + count > st.height) return core_fail("IO_ERROR", "PNG has more rows than its height");
    for (std::size_t r = 0; r < count; ++r) {
        const auto& filtered = st.filter_row(rows.data() + r * n);
        if (auto res = st.deflate_bytes(filtered.data(), filtered.size(), Z_NO_FLUSH); !res) return res;
    }
    st.rows_written += static_cast<std::uint32_t>(count);
    return {};
}

CoreResult<void> PngStream::finish() {
    auto& st = *state_;
    if (st.rows_written != st.height) return core_fail("IO_ERROR", "PNG has fewer rows than its height");
    // The order matters: ending the zlib stream may add bytes to `out`, drain(true) then writes
    // the rest that is shorter than a chunk, and IEND must come last.
    if (auto r = st.deflate_bytes(nullptr, 0, Z_FINISH); !r) return r;
    if (auto r = st.drain(true); !r) return r;
    return write_chunk(*st.sink, "IEND", {});
}

}  // namespace tellan::core
