// The tile spool, its strip reader and pixel sampler, previews, world files and the JPEG writer.
#include "tellan/core/raster_export/tile_spool.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "../jpeg_error.hpp"
#include "export_workers.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/raster_export/byte_sink.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// The side of the Web Mercator square in metres, 2 x pi x 6378137, the radius that the .prj text
// gives as well.
constexpr double kEquatorMetres = 40075016.68557849;
// Bounds tile size times window width, the pixels of one decoded row of tiles: with 256-pixel
// tiles a window may be 32768 wide.
constexpr std::uint64_t kMaxJpegTileRowPixels = 8388608;
constexpr double kPreviewEdge = 1024.0;

constexpr std::string_view kPseudoMercatorPrj =
    R"(PROJCS["WGS 84 / Pseudo-Mercator",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Mercator_1SP"],PARAMETER["central_meridian",0],PARAMETER["scale_factor",1],PARAMETER["false_easting",0],PARAMETER["false_northing",0],UNIT["metre",1],AUTHORITY["EPSG","3857"]])";

std::unexpected<CoreError> io_fail(std::string text) { return std::unexpected(io_error(std::move(text))); }

// The flush is explicit so that a failure to write the last buffered bytes reaches the caller.
CoreResult<void> write_file(const stdfs::path& path, std::string_view bytes) {
    auto file = BufferedFile::create(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write(bytes); !r) return r;
    return file->flush();
}


// A destination handing full buffers of 8192 bytes to a sink; the first sink failure is kept
// and later output is dropped, so the encoder itself never stops half way.
struct SinkDestination {
    // Must stay the first member: libjpeg hands back a pointer to `pub`, and the callbacks cast it
    // to the whole struct.
    jpeg_destination_mgr pub{};
    ByteSink* sink = nullptr;
    // Points at the caller's variable, so the failure can still be read after the encoder has
    // returned.
    std::optional<CoreError>* failure = nullptr;
    JOCTET buffer[BufferedFile::kBufferSize];

    void hand_over(std::size_t size) {
        if (*failure || size == 0) return;
        auto r = sink->write(std::string_view(reinterpret_cast<const char*>(buffer), size));
        if (!r) *failure = r.error();
    }
};

void dest_init(j_compress_ptr info) {
    auto* d = reinterpret_cast<SinkDestination*>(info->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
}
// libjpeg calls this when the buffer is full and expects all of it to be taken, whatever
// free_in_buffer says. TRUE tells it that the space is free again; FALSE would suspend the
// encoder, which the scanline loop does not handle.
boolean dest_empty(j_compress_ptr info) {
    auto* d = reinterpret_cast<SinkDestination*>(info->dest);
    d->hand_over(sizeof d->buffer);
    dest_init(info);
    return TRUE;
}
// The last buffer is usually only part full, so the unused tail is subtracted.
void dest_term(j_compress_ptr info) {
    auto* d = reinterpret_cast<SinkDestination*>(info->dest);
    d->hand_over(sizeof d->buffer - d->pub.free_in_buffer);
}

// Encodes width x height RGB pixels pulled row by row from `row`; the encoder's text on failure.
std::optional<std::string> encode_jpeg(ByteSink& sink, std::optional<CoreError>& sink_failure, std::uint32_t width,
                                       std::uint32_t height, int quality,
                                       const std::function<void(std::uint32_t, std::uint8_t*)>& row) {
    // The row buffer is built before setjmp, so the return in the error branch still frees it; a
    // jump runs no destructors by itself.
    std::vector<JSAMPLE> line(static_cast<std::size_t>(width) * 3);
    jpeg_compress_struct info{};
    JpegError err;
    SinkDestination dest;
    dest.sink = &sink;
    dest.failure = &sink_failure;
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_empty;
    dest.pub.term_destination = dest_term;
    info.err = err.attach();
    // An encoder error lands here. The jump point is set before jpeg_create_compress because that
    // call can fail too, and `info` starts zeroed so that destroying it is valid even then.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return std::string(err.text);
    }
    jpeg_create_compress(&info);
    // Set only now because jpeg_create_compress clears the struct, apart from the error handler.
    info.dest = &dest.pub;
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and load their own quality tables, so the colour space
    // goes before this call and the quality after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline itself. The destination never suspends, so each
    // call takes its one row.
    while (info.next_scanline < info.image_height) {
        row(info.next_scanline, line.data());
        JSAMPROW rows[1] = {line.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::nullopt;
}

}  // namespace

// Reading and decoding failures both come back as IO errors. The tile's size is not checked here,
// so callers that index by tile size must do it themselves.
CoreResult<RgbaImage> read_spool_tile(const stdfs::path& path) {
    auto bytes = tellan::fs::read_file(path);
    if (!bytes) return io_fail(bytes.error());
    auto image = decode_image(*bytes);
    if (!image) return io_fail(image.error());
    return std::move(*image);
}

CoreResult<TileSpool> TileSpool::create(const stdfs::path& parent) {
    // mkdtemp replaces the X's in this very string, which afterwards holds the name of the new
    // directory.
    std::string pattern = (parent / ".raster-tiles-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return io_fail(std::strerror(errno));
    return TileSpool(stdfs::path(pattern));
}

// The source's path is emptied on purpose: the destructor takes an empty path to mean nothing to
// delete, so only the new owner removes the directory.
TileSpool::TileSpool(TileSpool&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), tiles_(std::move(other.tiles_)) {}

TileSpool::~TileSpool() {
    if (directory_.empty()) return;
    // The error_code form does not throw on a file system error, so a failed clean-up is ignored.
    std::error_code ec;
    stdfs::remove_all(directory_, ec);
}

// With `existing`, the tile is recorded where it already lies and `bytes` goes unused. The
// destructor deletes only the spool's own directory, so a file kept elsewhere outlives the spool.
CoreResult<void> TileSpool::put(std::uint32_t x, std::uint32_t y, std::string_view bytes,
                                const std::optional<stdfs::path>& existing) {
    stdfs::path file;
    if (existing) {
        file = *existing;
    } else {
        file = directory_ / fmt::format("{}-{}.tile", x, y);
        if (auto r = write_file(file, bytes); !r) return r;
    }
    // Recorded only after a successful write, so a failed tile gets no new entry. Putting the same
    // x and y again replaces the path.
    tiles_[{x, y}] = std::move(file);
    return {};
}

void SpoolGate::settle(std::uint32_t rows) {
    {
        std::lock_guard lock(mutex_);
        // The count only grows: after settle(5), a late settle(3) changes nothing and wakes
        // nobody.
        if (rows <= settled_) return;
        settled_ = rows;
    }
    // Notifying after the lock is released spares the woken threads from blocking on the mutex at
    // once.
    changed_.notify_all();
}

void SpoolGate::close(std::optional<CoreError> error) {
    {
        std::lock_guard lock(mutex_);
        // The first close wins, so a later one can neither replace nor clear the recorded error.
        if (closed_) return;
        closed_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

// Blocks until that many tile rows are settled or the gate is closed. An error given to close() is
// returned even if the rows had settled; a close without one lets every waiter through, whatever
// count it asked for.
CoreResult<void> SpoolGate::wait(std::uint32_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || settled_ >= rows; });
    if (closed_ && error_) return std::unexpected(*error_);
    return {};
}

CoreResult<RgbaImage> tile_spool_strip(const SpoolRaster& raster, std::uint32_t first, std::uint32_t count) {
    RgbaImage strip;
    if (auto r = tile_spool_strip_into(raster, first, count, strip); !r) return std::unexpected(r.error());
    return strip;
}

void DecodedTiles::offer(std::uint32_t x, std::uint32_t y, RgbaImage&& image) {
    const std::uint64_t size = image.pixels.size();
    std::lock_guard lock(mutex_);
    // A tile over the budget is simply not kept, and the strip reader then decodes it from its
    // file. A tile about to be replaced still counts in held_ at this point.
    if (held_ + size > budget_) return;
    // The key is row first, then column, unlike the {x, y} keys of the spool. release_rows_through
    // relies on this order to drop whole rows as one range.
    auto& slot = tiles_[{y, x}];
    if (slot) held_ -= slot->pixels.size();
    // The pixel buffer goes back to the decoder once the last strip using it is done.
    slot = std::shared_ptr<const RgbaImage>(new RgbaImage(std::move(image)), [](const RgbaImage* kept) {
        auto* owned = const_cast<RgbaImage*>(kept);
        recycle_pixels(std::move(owned->pixels));
        delete owned;
    });
    held_ += size;
}

// The caller shares ownership, so the pixels stay valid even if their row is released while they
// are being copied.
std::shared_ptr<const RgbaImage> DecodedTiles::find(std::uint32_t x, std::uint32_t y) {
    std::lock_guard lock(mutex_);
    auto it = tiles_.find({y, x});
    return it == tiles_.end() ? nullptr : it->second;
}

void DecodedTiles::release_rows_through(std::uint32_t y) {
    std::lock_guard lock(mutex_);
    // Pairing y with the largest column gives the first entry after row y, so the range covers
    // that row and all rows above it.
    const auto end = tiles_.upper_bound({y, std::numeric_limits<std::uint32_t>::max()});
    for (auto it = tiles_.begin(); it != end; ++it) held_ -= it->second->pixels.size();
    tiles_.erase(tiles_.begin(), end);
}

std::uint64_t DecodedTiles::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

CoreResult<void> tile_spool_strip_into(const SpoolRaster& raster, std::uint32_t first, std::uint32_t count,
                                       RgbaImage& strip) {
    const auto& w = raster.window;
    const std::uint64_t ts = raster.tile_size;
    strip.width = w.width;
    strip.height = count;
    const std::size_t size = static_cast<std::size_t>(w.width) * count * 4;
    // An empty strip leaves early because the tile arithmetic below uses y1 - 1, which would fall
    // before the strip's first row.
    if (count == 0) {
        strip.pixels.clear();
        return {};
    }
    // From here on, positions are pixels from the top left of the grid's first tile, not of the
    // window; dividing by ts gives a tile's offset within the grid.
    const std::uint64_t y0 = std::uint64_t{w.y} + first;
    const std::uint64_t y1 = y0 + count;
    const std::uint64_t x0 = w.x;
    const std::uint64_t x1 = x0 + w.width;
    // The strip's tiles are decoded on the export workers (unless the download left their
    // pixels); each fills its own part of the strip, and the first failure in tile order is
    // the one reported.
    struct Piece {
        std::uint64_t tx, ty;
        stdfs::path file;
        std::shared_ptr<const RgbaImage> pixels;
    };
    // Each piece carries its own copy of the path and a share of the kept pixels, so the workers
    // need neither the tile map nor the gate's lock.
    std::vector<Piece> pieces;
    std::unique_lock<std::mutex> lock;
    if (raster.gate) {
        // Waits for a count of tile rows from the top of the grid: for y1 = 600 and 256-pixel
        // tiles, 599 / 256 + 1 = 3.
        if (auto ready = raster.gate->wait(static_cast<std::uint32_t>((y1 - 1) / ts + 1)); !ready)
            return std::unexpected(ready.error());
        lock = std::unique_lock(raster.gate->mutex());
    }
    const std::uint64_t spanned = ((y1 - 1) / ts - y0 / ts + 1) * ((x1 - 1) / ts - x0 / ts + 1);
    for (std::uint64_t ty = y0 / ts; ty <= (y1 - 1) / ts; ++ty) {
        for (std::uint64_t tx = x0 / ts; tx <= (x1 - 1) / ts; ++tx) {
            const auto x = static_cast<std::uint32_t>(raster.grid.xMin + tx);
            const auto y = static_cast<std::uint32_t>(raster.grid.yMin + ty);
            auto it = raster.tiles.find({x, y});
            // A missing tile is no error: its part of the strip stays zero, that is transparent.
            if (it == raster.tiles.end()) continue;
            pieces.push_back({tx, ty, it->second, raster.decoded ? raster.decoded->find(x, y) : nullptr});
        }
    }
    if (lock) lock.unlock();
    // Tile rows that end within this strip (or with the window) are not read again.
    if (raster.decoded) {
        // With y1 = 600 and 256-pixel tiles, 600 / 256 = 2 rows are done, and the third stays for
        // the next strip unless the window ends here. This suits strips read from top to bottom; a
        // released tile that is needed again is decoded from its file. The pieces already hold
        // their shares, so releasing now takes nothing from this strip.
        const bool last = y1 == std::uint64_t{w.y} + w.height;
        const std::uint64_t rows_done = last ? (y1 - 1) / ts + 1 : y1 / ts;
        if (rows_done > 0)
            raster.decoded->release_rows_through(static_cast<std::uint32_t>(raster.grid.yMin + rows_done - 1));
    }
    // Only a strip with gaps needs clearing first; every tile covers its part whole.
    if (pieces.size() == spanned) strip.pixels.resize(size);
    else strip.pixels.assign(size, 0);
    // One slot for each piece lets the workers report without a lock, as no two write to the same
    // element.
    std::vector<std::optional<CoreError>> failures(pieces.size());
    run_on_export_workers(pieces.size(), [&](std::size_t i) {
        const auto& [tx, ty, file, kept] = pieces[i];
        std::optional<RgbaImage> read;
        if (!kept) {
            auto tile = read_spool_tile(file);
            if (!tile) {
                failures[i] = tile.error();
                return;
            }
            read = std::move(*tile);
        }
        const RgbaImage& tile = kept ? *kept : *read;
        // The copy below uses ts as the row stride, so a smaller tile would be read past its end.
        if (tile.width != ts || tile.height != ts) {
            failures[i] = CoreError{"INVALID_TILE", "Spool tile dimensions changed"};
            return;
        }
        // The overlap of tile and strip. For x0 = 300, x1 = 900 and tile 1 of 256 pixels, left is
        // 300 and right 512: 212 pixels go from tile column 44 to strip column 0.
        const std::uint64_t left = std::max(x0, tx * ts), right = std::min(x1, (tx + 1) * ts);
        const std::uint64_t top = std::max(y0, ty * ts), bottom = std::min(y1, (ty + 1) * ts);
        const std::size_t span = static_cast<std::size_t>(right - left) * 4;
        for (std::uint64_t row = top; row < bottom; ++row) {
            const auto* src = tile.pixels.data() + ((row - ty * ts) * ts + (left - tx * ts)) * 4;
            auto* dst = strip.pixels.data() + ((row - y0) * w.width + (left - x0)) * 4;
            std::memcpy(dst, src, span);
        }
        // Only tiles decoded here give their buffer back; kept ones may still be shared, and their
        // deleter does it.
        if (read) recycle_pixels(std::move(read->pixels));
    });
    for (auto& failure : failures)
        if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// Returns one window pixel blended onto white. It cannot report failure in its result: an
// unreadable tile gives white and leaves its error in error_, so callers must ask take_error()
// before they trust the output.
std::array<std::uint8_t, 3> SpoolSampler::sample(std::uint32_t px, std::uint32_t py) {
    constexpr std::array<std::uint8_t, 3> white{255, 255, 255};
    const std::uint64_t ts = raster_.tile_size;
    const std::uint64_t X = std::uint64_t{px} + raster_.window.x;
    const std::uint64_t Y = std::uint64_t{py} + raster_.window.y;
    const auto c = static_cast<std::uint32_t>(X / ts + raster_.grid.xMin);
    const auto r = static_cast<std::uint32_t>(Y / ts + raster_.grid.yMin);
    // The cache holds the tiles of a single tile row. Reading downwards decodes each tile once,
    // while jumping between tile rows decodes them again and again.
    if (row_ != r) {
        cached_.clear();
        row_ = r;
    }
    auto it = cached_.find(c);
    if (it == cached_.end()) {
        std::optional<RgbaImage> decoded;
        if (auto file = raster_.tiles.find({c, r}); file != raster_.tiles.end()) {
            auto tile = read_spool_tile(file->second);
            if (!tile) {
                error_ = tile.error();
            } else {
                if (raster_.boundary)
                    boundary_mask(*tile, *raster_.boundary, raster_.grid, raster_.tile_size,
                                  static_cast<std::uint32_t>(ts * (c - raster_.grid.xMin)),
                                  static_cast<std::uint32_t>(ts * (r - raster_.grid.yMin)));
                decoded = std::move(*tile);
            }
        }
        // Missing and unreadable tiles are cached as empty entries too, so the file is not tried
        // again for every pixel of the row.
        it = cached_.emplace(c, std::move(decoded)).first;
    }
    if (!it->second) return white;
    const auto& img = *it->second;
    const std::uint64_t tx = X % ts, ty = Y % ts;
    // A tile that decoded smaller than the tile size has no pixel here.
    if (tx >= img.width || ty >= img.height) return white;
    const auto* p = img.pixels.data() + (ty * img.width + tx) * 4;
    const unsigned a = p[3];
    std::array<std::uint8_t, 3> out;
    // Alpha blending in integers, rounded down: a channel of 100 at alpha 128 gives (100 * 128 +
    // 127 * 255) / 255 = 177. Alpha 0 gives white and 255 leaves the channel as it is.
    for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>((p[i] * a + (255 - a) * 255) / 255);
    return out;
}

// Scales the longer side down to 1024 and never enlarges: 4096 x 1000 becomes 1024 x 250, and 300
// x 200 stays. A very thin window such as 100000 x 10 would round to a height of 0, so each side
// is at least 1.
RgbaImage preview_canvas(const RasterWindow& window) {
    const double longer = std::max(window.width, window.height);
    const double s = std::min(kPreviewEdge / longer, 1.0);
    auto side = [&](std::uint32_t v) {
        const double scaled = std::round(static_cast<double>(v) * s);
        if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
            return std::numeric_limits<std::uint32_t>::max();
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    RgbaImage preview{side(window.width), side(window.height), {}};
    preview.pixels.assign(static_cast<std::size_t>(preview.width) * preview.height * 4, 0);
    return preview;
}

// Fills the preview rows whose source row lies in this strip, taking the nearest pixel without
// averaging. `cursor` is the next preview row and lives with the caller between strips. With 4096
// source rows and 1024 preview rows, a strip of rows 0 to 255 fills rows 0 to 63 and stops at row
// 64, whose source row is 256.
void downscale_strip_rows(const RgbaImage& strip, std::uint32_t first_row, std::uint32_t source_width,
                          std::uint32_t source_height, RgbaImage& preview, std::uint32_t& cursor) {
    const std::uint64_t end = std::uint64_t{first_row} + strip.height;
    while (cursor < preview.height) {
        const std::uint64_t t = std::uint64_t{cursor} * source_height / preview.height;
        if (t >= end) return;
        // Strips must arrive in order and without gaps from row 0; otherwise t could lie before
        // first_row and the subtraction would wrap.
        const auto* src_row = strip.pixels.data() + (t - first_row) * strip.width * 4;
        auto* dst = preview.pixels.data() + std::size_t(cursor) * preview.width * 4;
        for (std::uint64_t j = 0; j < preview.width; ++j)
            std::memcpy(dst + j * 4, src_row + (j * source_width / preview.width) * 4, 4);
        ++cursor;
    }
}

// Gives metres per pixel and the outer corner of the window's top-left pixel. The world is 2^zoom
// tiles wide, so at zoom 0 with 256-pixel tiles a pixel is about 156543.03 m. Tile rows count
// southwards while northing grows upwards, hence the opposite signs for x and y.
WindowGeoreference window_georeference(const PlanTileGrid& grid, const RasterWindow& window,
                                       std::uint16_t tile_size) {
    const double n = std::ldexp(1.0, grid.zoom);
    const double s = kEquatorMetres / n / tile_size;
    return {s, (grid.xMin / n - 0.5) * kEquatorMetres + s * window.x,
            (0.5 - grid.yMin / n) * kEquatorMetres - s * window.y};
}

CoreResult<std::pair<stdfs::path, stdfs::path>> write_world_files(const stdfs::path& raster, const PlanTileGrid& grid,
                                                            const RasterWindow& window, std::uint16_t tile_size) {
    const double n = std::ldexp(1.0, grid.zoom);
    const double a = kEquatorMetres / n / tile_size;
    // World files locate the centre of the top-left pixel, not its corner, hence the extra half
    // pixel compared with window_georeference.
    const double c = (grid.xMin / n - 0.5) * kEquatorMetres + (window.x + 0.5) * a;
    const double f = (0.5 - grid.yMin / n) * kEquatorMetres - (window.y + 0.5) * a;
    const auto ext = raster.extension();
    stdfs::path world = raster;
    world.replace_extension(ext == ".png" ? "pgw" : ext == ".jpg" ? "jgw" : "tfw");
    stdfs::path prj = raster;
    prj.replace_extension("prj");
    // The order of the lines is fixed by the format: x size, two rotation terms, y size, then x
    // and y. The y size is negative because rows run southwards.
    const std::string text = fmt::format("{:.15f}\n0\n0\n{:.15f}\n{:.15f}\n{:.15f}\n", a, -a, c, f);
    if (auto r = write_file(world, text); !r) return std::unexpected(r.error());
    if (auto r = write_file(prj, kPseudoMercatorPrj); !r) return std::unexpected(r.error());
    return std::pair{world, prj};
}

CoreResult<RgbaImage> write_jpeg_from_spool(const stdfs::path& path, const SpoolRaster& raster, int quality,
                                            const JobControl& job) {
    const auto& w = raster.window;
    if (std::uint64_t{raster.tile_size} * w.width > kMaxJpegTileRowPixels)
        return core_fail("RESOURCE_LIMIT", "JPEG tile row exceeds the export buffer; split the region");
    auto file = BufferedFile::create(path);
    if (!file) return std::unexpected(file.error());

    SpoolSampler sampler(raster);
    std::optional<CoreError> sink_failure;
    auto encoder_failure = encode_jpeg(*file, sink_failure, w.width, w.height, quality,
                                       [&](std::uint32_t row, std::uint8_t* out) {
                                           for (std::uint32_t x = 0; x < w.width; ++x) {
                                               auto rgb = sampler.sample(x, row);
                                               std::memcpy(out + std::size_t(x) * 3, rgb.data(), 3);
                                           }
                                       });
    // Flushed before any result is looked at, but the outcomes are reported in order of rank: a
    // stopped job first, then the encoder, the sink, the flush and last the tiles.
    auto flushed = file->flush();
    if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
    if (encoder_failure) return io_fail(*encoder_failure);
    if (sink_failure) return std::unexpected(*sink_failure);
    if (!flushed) return std::unexpected(flushed.error());
    // Unreadable tiles were drawn white and the encoder finished normally, so this is where they
    // turn the export into a failure.
    if (auto e = sampler.take_error()) return std::unexpected(*e);

    RgbaImage preview = preview_canvas(w);
    for (std::uint32_t j = 0; j < preview.height; ++j) {
        for (std::uint32_t i = 0; i < preview.width; ++i) {
            // The preview samples the spool again from the top, so the tiles it touches are
            // decoded a second time, not taken from the JPEG.
            auto rgb = sampler.sample(static_cast<std::uint32_t>(std::uint64_t{i} * w.width / preview.width),
                                      static_cast<std::uint32_t>(std::uint64_t{j} * w.height / preview.height));
            auto* p = preview.pixels.data() + (std::size_t(j) * preview.width + i) * 4;
            p[0] = rgb[0];
            p[1] = rgb[1];
            p[2] = rgb[2];
            // The samples are already blended onto white, so the preview is fully opaque.
            p[3] = 255;
        }
    }
    if (auto e = sampler.take_error()) return std::unexpected(*e);
    return preview;
}

}  // namespace tellan::core
