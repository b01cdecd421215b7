// The uncompressed RGBA GeoTIFF of a zoom level, written in place while its tiles arrive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "tellan/base/digest.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tellan/core/tile_image.hpp"
#include "tiff_fields.hpp"

namespace tellan::core {
namespace {

// Tiles handed over but not yet written, and tiles held back for longer runs of a row.
constexpr std::size_t kQueuedTiles = 64;
constexpr std::size_t kHeldTiles = 32;
// Upper bound of one read, and of what the hashing thread takes on before it looks at stop and
// error again.
constexpr std::size_t kHashChunk = 4 << 20;

// Fills the tile member of SpoolRaster values that serve only to derive the directory fields.
const SpoolTiles kNoTiles;

}  // namespace

// Shared by the caller, the writing thread in run() and the hashing thread in hash(). The mutex
// guards the members from queue to error; held belongs to the writing thread, while hasher and
// hashed belong to the hashing thread until finish() has joined it.
struct GeotiffAssembly::State {
    State(GeoTiffWriter w, const PlanTileGrid& g, const RasterWindow& win, std::uint16_t ts)
        : writer(std::move(w)), grid(g), window(win), tile_size(ts), preview(preview_canvas(win)) {}

    GeoTiffWriter writer;
    PlanTileGrid grid;
    RasterWindow window;
    std::uint16_t tile_size;
    int reader = -1;
    // Bounds of the reserved pixel room in the file: write_row() computes its places from the
    // start, and hashing must reach the end before the threads count as done.
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
    RgbaImage preview;
    std::vector<std::uint32_t> preview_rows, preview_columns;  // window pixel each preview pixel shows
    Sha256 hasher;
    // The hashing thread's own count, changed without the lock; hashed_end is the copy it
    // publishes under the mutex.
    std::uint64_t hashed = 0;

    std::mutex mutex;
    std::condition_variable wake, room, idle, hash_wake;
    struct Tile {
        std::uint32_t x, y;
        RgbaImage pixels;
    };
    std::vector<Tile> queue;
    // Number of grid rows, counted from the top, that get no more tiles.
    std::uint32_t settled = 0;
    bool complete = false;   // every tile handed over, every row settled
    bool stop = false;
    bool news = false;       // tiles, settled rows or the end came since the thread last looked
    bool written = false;    // complete, and every tile written
    std::uint64_t final_end = 0;  // bytes before this are final
    std::uint64_t hashed_end = 0;  // and these are hashed
    std::optional<CoreError> error;
    std::thread thread, hashing;

    // Thread side only.
    std::map<std::pair<std::uint32_t, std::uint32_t>, RgbaImage> held;  // by (y, x)

    std::uint64_t row_bytes() const { return std::uint64_t{window.width} * 4; }
    // Window rows covered by grid tile rows [0, rows).
    std::uint64_t window_rows(std::uint64_t rows) const {
        // With tiles of 256 and a window starting at y = 100, two tile rows cover 512 - 100 = 412
        // window rows, or the window's height if that is less.
        const std::uint64_t end = rows * tile_size;
        if (end <= window.y) return 0;
        return std::min<std::uint64_t>(end - window.y, window.height);
    }

    void run();
    void hash();
    // Call with the mutex held. An error counts as caught up too, otherwise finish() would wait
    // for work that will not happen.
    bool caught_up() const { return error || (written && hashed_end == data_end); }
    void draw_preview(const Tile& tile);
    CoreResult<void> write_row(std::uint32_t y);
    CoreResult<void> hash_to(std::uint64_t end);
};

void GeotiffAssembly::State::draw_preview(const Tile& tile) {
    const std::uint64_t ts = tile_size;
    const std::uint64_t gx = std::uint64_t{tile.x - grid.xMin} * ts, gy = std::uint64_t{tile.y - grid.yMin} * ts;
    // Index range of the entries in [from, to), which needs an ascending list: for 0, 4, 8, 12 and
    // the range [4, 12) it gives 1 to 3.
    auto span = [](const std::vector<std::uint32_t>& at, std::uint64_t from, std::uint64_t to) {
        return std::pair(std::lower_bound(at.begin(), at.end(), from) - at.begin(),
                         std::lower_bound(at.begin(), at.end(), to) - at.begin());
    };
    // Window pixels [left, right) x [top, bottom) lie in this tile.
    const std::uint64_t left = gx > window.x ? gx - window.x : 0, top = gy > window.y ? gy - window.y : 0;
    // Clamped at 0 because unsigned subtraction would wrap for a tile left of the window: with
    // window.x = 300, a tile covering 0 to 256 gets right = 0 and so an empty range.
    const std::uint64_t right = gx + ts > window.x ? gx + ts - window.x : 0;
    const std::uint64_t bottom = gy + ts > window.y ? gy + ts - window.y : 0;
    const auto [r0, r1] = span(preview_rows, top, bottom);
    const auto [c0, c1] = span(preview_columns, left, right);
    for (auto r = r0; r < r1; ++r) {
        const std::uint64_t ty = preview_rows[r] + window.y - gy;
        for (auto c = c0; c < c1; ++c) {
            const std::uint64_t tx = preview_columns[c] + window.x - gx;
            std::memcpy(preview.pixels.data() + (std::size_t(r) * preview.width + c) * 4,
                        tile.pixels.pixels.data() + (ty * ts + tx) * 4, 4);
        }
    }
}

// Writes the held tiles of grid row `y`, each run of neighbours one write per pixel row.
CoreResult<void> GeotiffAssembly::State::write_row(std::uint32_t y) {
    const std::uint64_t ts = tile_size;
    // The map is ordered by (y, x), so these two bounds enclose exactly the tiles of row y, from
    // left to right.
    auto it = held.lower_bound({y, 0});
    const auto end = held.lower_bound({y + 1, 0});
    const std::uint64_t gy = std::uint64_t{y - grid.yMin} * ts;
    const std::uint64_t top = std::max<std::uint64_t>(gy, window.y), bottom = std::min<std::uint64_t>(gy + ts, std::uint64_t{window.y} + window.height);
    std::vector<std::string_view> pieces;
    while (it != end) {
        auto last = it;
        // Extends the run while x grows by one: tiles 5, 6, 7 and 9 form the runs 5 to 7 and 9
        // alone.
        for (auto next = std::next(it); next != end && next->first.second == last->first.second + 1; ++next) last = next;
        const std::uint64_t gx0 = std::uint64_t{it->first.second - grid.xMin} * ts;
        const std::uint64_t gx1 = std::uint64_t{last->first.second - grid.xMin + 1} * ts;
        const std::uint64_t left = std::max<std::uint64_t>(gx0, window.x);
        const std::uint64_t right = std::min<std::uint64_t>(gx1, std::uint64_t{window.x} + window.width);
        const auto after = std::next(last);
        // A run wholly outside the window writes nothing, but its tiles are still recycled and
        // erased below.
        if (left < right && top < bottom) {
            // A run across the whole width is one stretch of the file.
            const bool whole = left == window.x && right == std::uint64_t{window.x} + window.width;
            // The pixel room is one unbroken raster of 4-byte pixels, so the place follows from
            // row and column: in a window 1000 wide, row 2 and column 10 lie (2000 + 10) * 4 =
            // 8040 bytes in.
            std::uint64_t at = data_start + ((top - window.y) * window.width + (left - window.x)) * 4;
            pieces.clear();
            for (std::uint64_t row = top; row < bottom; ++row) {
                for (auto t = it; t != after; ++t) {
                    const std::uint64_t tx0 = std::uint64_t{t->first.second - grid.xMin} * ts;
                    const std::uint64_t from = std::max(left, tx0), to = std::min(right, tx0 + ts);
                    if (from >= to) continue;  // a tile of the run beside the window
                    const auto* src = t->second.pixels.data() + ((row - gy) * ts + (from - tx0)) * 4;
                    pieces.emplace_back(reinterpret_cast<const char*>(src), (to - from) * 4);
                }
                // A whole-width run collects the pieces of all its rows and writes them after the
                // last. A narrower run must write row by row, since the bytes between its rows
                // belong to other tiles.
                if (whole && row + 1 < bottom) continue;
                if (auto r = writer.file().write_pieces_at(at, pieces); !r) return r;
                pieces.clear();
                at = data_start + ((row + 1 - window.y) * window.width + (left - window.x)) * 4;
            }
        }
        // The pieces point into these pixels, so the tiles can be given back only once the writes
        // have returned.
        for (auto t = it; t != after; ++t) recycle_pixels(std::move(t->second.pixels));
        it = held.erase(it, after);
    }
    return {};
}

// Continues the digest from where it stopped up to end, reading the bytes back from the file,
// because tiles may be written in another order than the file's. The bytes must be final: a later
// change would not show in the digest. One thread at a time may call it, first the hashing thread
// and after the join finish().
CoreResult<void> GeotiffAssembly::State::hash_to(std::uint64_t end) {
    std::string buffer;
    const std::uint64_t from = hashed;
    while (hashed < end) {
        buffer.resize(std::min<std::uint64_t>(kHashChunk, end - hashed));
        const ssize_t n = ::pread(reader, buffer.data(), buffer.size(), static_cast<off_t>(hashed));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return core_fail("IO_ERROR", n < 0 ? std::strerror(errno) : "GeoTIFF ended early");
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        hashed += static_cast<std::uint64_t>(n);
    }
    // What is final goes to the disk now, so that the last flush has little left.
    if (end > from) writer.file().start_writeback(from, end - from);
    return {};
}

// Follows the writer: hashes what is final, then starts its write-back.
void GeotiffAssembly::State::hash() {
    std::unique_lock lock(mutex);
    for (;;) {
        // hashed_end starts at 0, so the header and padding before the pixels are hashed as well.
        hash_wake.wait(lock, [&] { return stop || error || final_end > hashed_end; });
        if (stop || error) return;
        const std::uint64_t end = std::min(final_end, hashed_end + kHashChunk);
        // Reading and hashing run unlocked, so tiles can be handed over and written meanwhile.
        lock.unlock();
        auto done = hash_to(end);
        lock.lock();
        // The first error is kept, whichever thread meets it.
        if (!done && !error) error = done.error();
        hashed_end = hashed;
        if (caught_up()) {
            idle.notify_all();
            room.notify_all();
        }
    }
}

void GeotiffAssembly::State::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stop || news; });
        if (stop) return;
        // Cleared under the same lock that takes the queue, so a tile or settled row arriving
        // later sets it again and is not slept through.
        news = false;
        auto incoming = std::move(queue);
        queue.clear();
        // Read together with the queue: tiles put before their row was settled are then in this
        // batch or already taken, so a settled row is complete when it is written.
        const std::uint32_t rows = settled;
        const bool all = complete;
        lock.unlock();
        room.notify_all();

        CoreResult<void> done;
        for (auto& tile : incoming) {
            draw_preview(tile);
            const auto key = std::pair(tile.y, tile.x);
            // A second tile for a place still held replaces the first, whose pixel buffer goes
            // back for reuse. The preview is redrawn likewise, so both show the later tile.
            if (auto old = held.find(key); old != held.end()) recycle_pixels(std::move(old->second.pixels));
            held[key] = std::move(tile.pixels);
        }
        // Rows that get no more tiles are written at once; others when enough are held.
        while (done && !held.empty()) {
            // Takes the topmost held row. With grid.yMin = 10 and rows = 3, rows 10 to 12 go out
            // at once, while row 13 stays until 32 tiles are held or the last tile has come, as
            // more neighbours mean fewer writes.
            const std::uint32_t y = held.begin()->first.first;
            if (!all && y - grid.yMin >= rows && held.size() < kHeldTiles) break;
            done = write_row(y);
        }
        // Final is what lies above both the settled mark and the first row still held. Places that
        // got no tile count too and keep the zeros of the reserved room.
        std::uint64_t final_rows = all ? grid.yMax - grid.yMin + 1 : rows;
        if (!held.empty()) final_rows = std::min<std::uint64_t>(final_rows, held.begin()->first.first - grid.yMin);

        lock.lock();
        if (!done && !error) error = done.error();
        if (done) {
            // The mark only moves forward. With no settled row it is data_start, which already
            // lets the header be hashed.
            final_end = std::max(final_end, data_start + window_rows(final_rows) * row_bytes());
            hash_wake.notify_one();
        }
        // Either thread may be the last to catch up, so this one and hash() both test caught_up()
        // and wake finish().
        if (all && held.empty()) written = true;
        if (caught_up()) idle.notify_all();
        if (error) {
            hash_wake.notify_one();
            idle.notify_all();
            room.notify_all();
        }
        if (error) {
            // Nothing more is written; callers see the error.
            wake.wait(lock, [&] { return stop; });
            return;
        }
    }
}

// Fixes the whole layout before the first tile comes: header, reserved strips and the place of the
// directory. After that a tile's place in the file depends on its coordinates alone, whatever the
// order of arrival.
CoreResult<std::unique_ptr<GeotiffAssembly>> GeotiffAssembly::start(const std::filesystem::path& path,
                                                                   const PlanTileGrid& grid,
                                                                   const RasterWindow& window,
                                                                   std::uint16_t tile_size) {
    auto writer = GeoTiffWriter::create(path);
    if (!writer) return std::unexpected(writer.error());
    if (auto r = writer->begin_image(); !r) return std::unexpected(r.error());
    std::unique_ptr<GeotiffAssembly> out(new GeotiffAssembly());
    out->state_ = std::make_unique<State>(std::move(*writer), grid, window, tile_size);
    State& s = *out->state_;
    s.data_start = s.writer.offset();
    // The strips are reserved back to back and split the window rows without gaps, so they matter
    // to the directory but not to write_row().
    const std::uint64_t rps = tiff::rows_per_strip(window.width, tile_size);
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t r0 = 0; r0 < window.height; r0 += rps)
        sizes.push_back(std::min<std::uint64_t>(rps, window.height - r0) * s.row_bytes());
    if (auto r = s.writer.reserve_strips(sizes); !r) return std::unexpected(r.error());
    s.data_end = s.writer.offset();
    // The header names the directory's place now, so the file can be hashed from its start.
    const SpoolRaster shape{kNoTiles, s.grid, window, tile_size};
    std::string link;
    // Needs the strips reserved first, since the directory lies behind them. finish() must build
    // the same fields, or the place hashed here would differ from the real one. The link sits at
    // byte 8, after four 2-byte header values.
    tiff::put_le(link, s.writer.directory_offset(geotiff_image_fields(shape, TiffCompression::none)));
    if (auto r = s.writer.file().write_at(8, link); !r) return std::unexpected(r.error());
    // The writer's descriptor is open for writing only, so reading back takes one of its own.
    s.reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.reader < 0) return core_fail("IO_ERROR", std::strerror(errno));
    // Rounded down, the source rows come out ascending, as the binary search in draw_preview()
    // requires: row 3 of a 250-row preview of 1000 rows shows row 12.
    for (std::uint64_t r = 0; r < s.preview.height; ++r)
        s.preview_rows.push_back(static_cast<std::uint32_t>(r * window.height / s.preview.height));
    for (std::uint64_t c = 0; c < s.preview.width; ++c)
        s.preview_columns.push_back(static_cast<std::uint32_t>(c * window.width / s.preview.width));
    // Started last, when all they use is in place. They keep a reference to State, whose address
    // stays fixed behind its pointer. If the second cannot start, the destructor of out stops and
    // joins the first.
    try {
        s.thread = std::thread([&s] { s.run(); });
        s.hashing = std::thread([&s] { s.hash(); });
    } catch (const std::system_error& e) {
        return core_fail("IO_ERROR", e.what());
    }
    return out;
}

// Also ends an assembly that was dropped midway or failed. After a successful finish() the threads
// are already joined, hence the joinable() tests. The reader is closed last because the hashing
// thread reads through it.
GeotiffAssembly::~GeotiffAssembly() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->hash_wake.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->hashing.joinable()) state_->hashing.join();
    if (state_->reader >= 0) ::close(state_->reader);
}

CoreResult<void> GeotiffAssembly::put(std::uint32_t x, std::uint32_t y, RgbaImage&& tile) {
    State& s = *state_;
    // A tile outside the grid is dropped and counts as success.
    if (x < s.grid.xMin || x > s.grid.xMax || y < s.grid.yMin || y > s.grid.yMax) return {};
    if (tile.width != s.tile_size || tile.height != s.tile_size)
        return core_fail("INVALID_TILE", "Spool tile dimensions changed");
    std::unique_lock lock(s.mutex);
    // Holds the caller back while 64 tiles wait, which bounds memory when tiles come faster than
    // the disk takes them. An error also ends the wait.
    s.room.wait(lock, [&] { return s.error || s.queue.size() < kQueuedTiles; });
    if (s.error) return std::unexpected(*s.error);
    s.queue.push_back({x, y, std::move(tile)});
    s.news = true;
    lock.unlock();
    s.wake.notify_one();
    return {};
}

// The caller promises that the first rows grid rows get no more tiles; their bytes may be hashed
// right after. The count only grows, and a smaller or equal one is ignored.
void GeotiffAssembly::settle(std::uint32_t rows) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (rows <= s.settled) return;
        s.settled = rows;
        s.news = true;
    }
    s.wake.notify_one();
}

// Call once, after the last put(). Waits until the pixels are written and hashed, ends both
// threads, then adds the directory and any overviews. On an error or a cancelled job it returns
// early, and the destructor cleans up.
CoreResult<GeotiffAssembly::Finished> GeotiffAssembly::finish(const SpoolRaster* overviews, const JobControl& job) {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        s.complete = true;
        s.news = true;
        s.wake.notify_one();
        s.idle.wait(lock, [&] { return s.caught_up(); });
        if (s.error) return std::unexpected(*s.error);
        s.stop = true;
    }
    s.wake.notify_all();
    s.hash_wake.notify_all();
    // Once both threads are joined, the writer, hasher and preview belong to the calling thread
    // and need no lock.
    s.thread.join();
    s.hashing.join();
    if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
    const SpoolRaster shape{kNoTiles, s.grid, s.window, s.tile_size};
    if (auto r = s.writer.finish_directory(geotiff_image_fields(shape, TiffCompression::none)); !r)
        return std::unexpected(r.error());
    if (overviews)
        if (auto r = append_geotiff_overviews(s.writer, *overviews, TiffCompression::none, job); !r)
            return std::unexpected(r.error());
    // Must precede the last hashing step: the reader sees only what has left the writer's buffer.
    // The directories are hashed this late because each added overview still changes the link at
    // the end of the directory before it.
    if (auto r = s.writer.sync(); !r) return std::unexpected(r.error());
    if (auto r = s.hash_to(s.writer.offset()); !r) return std::unexpected(r.error());
    return Finished{std::move(s.preview), s.hasher.hex(), s.writer.offset()};
}

}  // namespace tellan::core
