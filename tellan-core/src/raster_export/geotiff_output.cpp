// The RGBA GeoTIFF of a bundle and its overviews, written as BigTIFF one strip at a time.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>

#include "spool_levels.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tiff_fields.hpp"

namespace tellan::core {
namespace {

constexpr std::uint64_t kMaxRasterWidth = 8388608;
constexpr std::uint32_t kOverviewRows = 256;
constexpr std::uint32_t kOverviewStop = 256;
constexpr std::uint32_t kLastFactor = 2147483648u;

}  // namespace

using tiff::compression_code;
using tiff::georeference_fields;
using tiff::kLong8;
using tiff::kStripBudgetBytes;
using tiff::long1;
using tiff::put_le;
using tiff::rows_per_strip;
using tiff::shorts;

CoreResult<GeoTiffWriter> GeoTiffWriter::create(const std::filesystem::path& path) {
    auto file = BufferedFile::create(path);
    if (!file) return std::unexpected(file.error());
    // BigTIFF header: little-endian mark, version 43, 8-byte offsets, a zero, then the link to the
    // first directory, which stays 0 until finish_directory() fills it in.
    std::string header("II", 2);
    put_le<std::uint16_t>(header, 43);
    put_le<std::uint16_t>(header, 8);
    put_le<std::uint16_t>(header, 0);
    put_le<std::uint64_t>(header, 0);
    if (auto r = file->write(header); !r) return std::unexpected(r.error());
    return GeoTiffWriter(std::move(*file));
}

// Starts the next image: the strip lists are emptied and the file is padded to a multiple of 4.
// Offset 18 gets 2 bytes; offset 16 gets none thanks to the outer remainder.
CoreResult<void> GeoTiffWriter::begin_image() {
    strip_offsets_.clear();
    strip_counts_.clear();
    const std::uint64_t pad = (4 - offset() % 4) % 4;
    return file_.write(std::string(pad, '\0'));
}

CoreResult<void> GeoTiffWriter::append_strip(std::string_view stored) {
    // Recorded before the write, which moves offset() past the strip.
    strip_offsets_.push_back(offset());
    strip_counts_.push_back(stored.size());
    return file_.write(stored);
}

// Enters strips whose bytes come later through the file's positioned writes. The offsets need the
// running total because the file moves on only once, at the end: sizes 100 and 50 at offset 16 are
// entered as 16 and 116.
CoreResult<void> GeoTiffWriter::reserve_strips(std::span<const std::uint64_t> sizes) {
    std::uint64_t total = 0;
    for (const auto size : sizes) {
        strip_offsets_.push_back(offset() + total);
        strip_counts_.push_back(size);
        total += size;
    }
    return file_.skip(total);
}

// Builds the directory's bytes for the current offset without writing them, so directory_offset()
// can tell its place in advance. The result holds only while the offset and strip lists stay the
// same.
GeoTiffWriter::Directory GeoTiffWriter::lay_out(std::vector<TiffField> fields) const {
    TiffField offsets{273, kLong8, strip_offsets_.size(), {}};
    TiffField counts{279, kLong8, strip_counts_.size(), {}};
    for (auto v : strip_offsets_) put_le(offsets.value, v);
    for (auto v : strip_counts_) put_le(counts.value, v);
    fields.push_back(std::move(offsets));
    fields.push_back(std::move(counts));
    // TIFF wants the entries in ascending tag order, so callers may pass the fields in any order.
    std::sort(fields.begin(), fields.end(), [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });

    // Long values and the directory start on 8-byte boundaries.
    Directory out;
    // Offset 21 gets 3 zero bytes to reach 24; the outer remainder turns 8 into 0 when the offset
    // is already aligned.
    out.bytes.assign((8 - offset() % 8) % 8, '\0');
    std::vector<std::uint64_t> value_at(fields.size(), 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // A value of up to 8 bytes sits in its entry, padded with zeros; a longer one goes before
        // the directory, and its entry holds the place instead.
        if (fields[i].value.size() <= 8) continue;
        value_at[i] = offset() + out.bytes.size();
        out.bytes += fields[i].value;
    }
    out.at = offset() + out.bytes.size();
    put_le<std::uint64_t>(out.bytes, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        put_le(out.bytes, f.tag);
        put_le(out.bytes, f.type);
        put_le(out.bytes, f.count);
        if (f.value.size() <= 8) {
            out.bytes += f.value;
            out.bytes.append(8 - f.value.size(), '\0');
        } else {
            put_le(out.bytes, value_at[i]);
        }
    }
    // Link to the next directory; 0 marks the last one until another finish_directory() call fills
    // it in.
    put_le<std::uint64_t>(out.bytes, 0);
    return out;
}

std::uint64_t GeoTiffWriter::directory_offset(std::vector<TiffField> fields) const {
    return lay_out(std::move(fields)).at;
}

// Ends the current image: writes its directory and hooks it into the chain, through the header for
// the first image and through the previous directory for later ones.
CoreResult<void> GeoTiffWriter::finish_directory(std::vector<TiffField> fields) {
    // Two more than the caller's fields, for the strip offsets and counts that lay_out() adds;
    // taken before the fields are moved away.
    const std::size_t count = fields.size() + 2;
    const Directory directory = lay_out(std::move(fields));
    if (auto r = file_.write(directory.bytes); !r) return r;
    std::string link;
    put_le(link, directory.at);
    // write_at() flushes first, so the directory reaches the file before the link that points to
    // it.
    if (auto r = file_.write_at(link_field_, link); !r) return r;
    // The next link follows the 8-byte count and 20 bytes per entry (2 + 2 + 8 + 8): with 11
    // entries it lies 228 bytes after the directory's start.
    link_field_ = directory.at + 8 + 20 * count;
    return {};
}

// Also used by GeotiffAssembly, both to predict the directory's place and to write it. The rows
// per strip must match the strips really written, so the writers call rows_per_strip() with the
// same width and tile size.
std::vector<TiffField> geotiff_image_fields(const SpoolRaster& raster, TiffCompression compression) {
    const auto& w = raster.window;
    std::vector<TiffField> fields{long1(256, w.width),
                                  long1(257, w.height),
                                  shorts(258, {8, 8, 8, 8}),
                                  shorts(259, {compression_code(compression)}),
                                  shorts(262, {2}),
                                  shorts(277, {4}),
                                  long1(278, rows_per_strip(w.width, raster.tile_size)),
                                  shorts(284, {1}),
                                  shorts(338, {2})};
    for (auto& f : georeference_fields(raster)) fields.push_back(std::move(f));
    return fields;
}

CoreResult<RgbaImage> write_geotiff_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                               const RasterOutputOptions& options, const JobControl& job) {
    const auto& w = raster.window;
    if (w.width > kMaxRasterWidth)
        return core_fail("RESOURCE_LIMIT", "Raster is too wide for a bounded export strip; split the region");
    const std::uint32_t rps = rows_per_strip(w.width, raster.tile_size);
    RgbaImage preview = preview_canvas(w);
    std::uint32_t cursor = 0;
    auto writer = GeoTiffWriter::create(path);
    if (!writer) return std::unexpected(writer.error());
    if (auto r = writer->begin_image(); !r) return std::unexpected(r.error());
    // When two strips fit in the budget of one, the two pixel buffers take turns: while one is
    // read into, the other's strip is compressed (two compress at once) or written on a thread
    // of its own, and the strips still go to the file in order. Otherwise one buffer does each
    // step in turn. The buffers are reused from strip to strip.
    const bool ahead = std::uint64_t{w.width} * rps * 4 * 2 <= kStripBudgetBytes;
    const bool compressed = options.compression != TiffCompression::none;
    // Declared before pending and so destroyed after it: on an early return the futures of running
    // tasks wait in their destructors while the pixels those tasks read still exist.
    std::array<RgbaImage, 2> buffers;
    // Per buffer: its strip compressed, or (uncompressed) written.
    std::array<std::future<CoreResult<std::string>>, 2> pending;
    // Strips alternate between the buffers: with 256 rows per strip, rows 0, 256 and 512 start
    // strips in buffers 0, 1 and 0. Without room for two, buffer 0 takes them all.
    auto slot = [rps, ahead](std::uint32_t r0) -> std::size_t { return ahead ? r0 / rps % 2 : 0; };
    // Waits for the buffer's task and, if compressed, appends its result; an uncompressed strip
    // was written by the task itself. get() leaves the future invalid, so a second call does
    // nothing, and a buffer never used passes as well.
    auto finish_strip = [&](std::size_t i) -> CoreResult<void> {
        if (!pending[i].valid()) return {};
        auto bytes = pending[i].get();
        if (!bytes) return std::unexpected(bytes.error());
        if (!compressed) return {};
        return writer->append_strip(*bytes);
    };
    for (std::uint32_t r0 = 0; r0 < w.height; r0 += rps) {
        if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
        const std::size_t i = slot(r0);
        // The buffer's earlier strip leaves it for the file first.
        if (auto r = finish_strip(i); !r) return std::unexpected(r.error());
        RgbaImage& strip = buffers[i];
        if (auto read = tile_spool_strip_into(raster, r0, std::min(w.height - r0, rps), strip); !read)
            return std::unexpected(read.error());
        // Masked before the preview is sampled, so the preview shows the same cut as the file.
        if (raster.boundary)
            boundary_mask(strip, *raster.boundary, raster.grid, raster.tile_size, w.x, w.y + r0);
        // The cursor carries over from strip to strip, so each call goes on at the preview row
        // where the last one stopped.
        downscale_strip_rows(strip, r0, w.width, w.height, preview, cursor);
        // A view into the buffer, which must stay unchanged until finish_strip() has collected
        // this strip.
        const std::string_view pixels(reinterpret_cast<const char*>(strip.pixels.data()), strip.pixels.size());
        std::function<CoreResult<std::string>()> step;
        if (compressed) {
            step = [pixels, compression = options.compression] { return compress_strip(pixels, compression); };
        } else {
            // Uncompressed strips go to the file as they are, without a copy, after the one before.
            if (auto r = finish_strip(1 - i); !r) return std::unexpected(r.error());
            // Calls the writer from the task's thread, which works because the other buffer's task
            // was waited for above and the loop leaves the writer alone until this one is
            // collected.
            step = [&writer, pixels]() -> CoreResult<std::string> {
                if (auto r = writer->append_strip(pixels); !r) return std::unexpected(r.error());
                return std::string();
            };
        }
        try {
            // A deferred task runs inside get(), so without a second buffer the strip is
            // compressed or written on this thread when finish_strip() next asks for it.
            pending[i] = std::async(ahead ? std::launch::async : std::launch::deferred, step);
        } catch (const std::system_error&) {
            // If no thread can be started, the step runs on the calling thread instead; the strips
            // keep their order and the output is the same.
            pending[i] = std::async(std::launch::deferred, std::move(step));
        }
    }
    // The last two strips, in order.
    const std::size_t last = slot((w.height - 1) / rps * rps);
    if (auto r = finish_strip(1 - last); !r) return std::unexpected(r.error());
    if (auto r = finish_strip(last); !r) return std::unexpected(r.error());
    if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());

    if (auto r = writer->finish_directory(geotiff_image_fields(raster, options.compression)); !r)
        return std::unexpected(r.error());
    if (options.build_pyramid) {
        if (auto r = append_geotiff_overviews(*writer, raster, options.compression, job); !r)
            return std::unexpected(r.error());
    }
    if (auto r = writer->sync(); !r) return std::unexpected(r.error());
    return preview;
}

// Adds the levels f = 2, 4, 8 and so on behind the image already finished in writer, each with its
// own directory. Every level samples the spool directly, and the caller still has to sync.
CoreResult<void> append_geotiff_overviews(GeoTiffWriter& writer, const SpoolRaster& raster,
                                          TiffCompression compression, const JobControl& job) {
    const auto& w = raster.window;
    const std::uint64_t longer = std::max(w.width, w.height);
    for (std::uint64_t f = 2;; f *= 2) {
        const auto lw = static_cast<std::uint32_t>((std::uint64_t{w.width} + f - 1) / f);
        const auto lh = static_cast<std::uint32_t>((std::uint64_t{w.height} + f - 1) / f);
        // An empty window has nothing to scale down.
        if (lw == 0 || lh == 0) return {};
        // Looks at the level before: for a longer side of 1000, f = 2 and 4 write 500 and 250, and
        // f = 8 stops because 250 is at most 256. A window already that small gets no overview.
        const std::uint64_t half = f / 2;
        if ((longer + half - 1) / half <= kOverviewStop) return {};
        if (auto r = writer.begin_image(); !r) return r;
        const std::uint32_t rps = rows_per_strip(lw, kOverviewRows);
        for (std::uint32_t r0 = 0; r0 < lh; r0 += rps) {
            const std::uint32_t n = std::min(lh - r0, rps);
            if (auto stop = job_checkpoint(job); !stop) return stop;
            // Starts as zeros, so pixels that no tile covers stay fully transparent.
            std::string strip(std::size_t(lw) * n * 4, '\0');
            // No size check is passed here, so tiles of another size are accepted; the bounds
            // tests below keep the copy inside such a tile.
            auto copied = spool_levels::visit_level_tiles(
                raster, {static_cast<std::uint32_t>(f), lw, r0, n}, nullptr,
                [&](const spool_levels::TileSpan& s) {
                    for (std::uint64_t i = s.row_begin; i < s.row_end; ++i) {
                        const std::uint64_t ty = w.y + i * f - s.top;
                        if (ty >= s.tile.height) continue;  // a tile smaller than the tile size
                        for (std::uint64_t j = s.col_begin; j < s.col_end; ++j) {
                            const std::uint64_t tx = w.x + j * f - s.left;
                            if (tx >= s.tile.width) continue;
                            // Takes the one pixel at the sampled place, alpha included, with no
                            // averaging of its neighbours.
                            std::memcpy(strip.data() + ((i - r0) * lw + j) * 4,
                                        s.tile.pixels.data() + (ty * s.tile.width + tx) * 4, 4);
                        }
                    }
                });
            if (!copied) return copied;
            auto stored = compress_strip(strip, compression);
            if (!stored) return std::unexpected(stored.error());
            if (auto r = writer.append_strip(*stored); !r) return r;
        }
        // Tag 254 marks a reduced-resolution copy; the georeference stays with the full-size
        // image.
        std::vector<TiffField> fields{long1(254, 1),
                                      long1(256, lw),
                                      long1(257, lh),
                                      shorts(258, {8, 8, 8, 8}),
                                      shorts(259, {compression_code(compression)}),
                                      shorts(262, {2}),
                                      shorts(277, {4}),
                                      long1(278, rps),
                                      shorts(338, {2})};
        if (auto r = writer.finish_directory(std::move(fields)); !r) return r;
        // The next factor would be 4294967296, too large for the 32-bit factor given to the tile
        // visitor.
        if (f >= kLastFactor) return core_fail("RESOURCE_LIMIT", "Overview scale overflow");
    }
}

}  // namespace tellan::core
