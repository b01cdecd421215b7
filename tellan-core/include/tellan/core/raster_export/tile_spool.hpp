// The tile spool every raster writer reads: a temporary folder of encoded tiles of one zoom
// level, read back in horizontal strips or pixel by pixel so that no output is ever held
// whole. Also the preview rules and the world and projection files beside rasters.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "tellan/core/boundary.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/job_control.hpp"
#include "tellan/core/rgba_image.hpp"
#include "tellan/core/tile_grid.hpp"

namespace tellan::core {

// (x, y) of a tile of the spool's zoom level -> the file holding its encoded bytes.
using SpoolTiles = std::map<std::pair<std::uint32_t, std::uint32_t>, std::filesystem::path>;

class TileSpool {
public:
    // A folder ".raster-tiles-" + 6 random characters inside `parent`.
    static CoreResult<TileSpool> create(const std::filesystem::path& parent);
    TileSpool(TileSpool&& other) noexcept;
    TileSpool& operator=(TileSpool&&) = delete;
    // Removes the folder and everything in it; a failure to remove is ignored.
    ~TileSpool();

    // Records a tile: `existing` is used as is when given, otherwise the bytes are written to
    // "<x>-<y>.tile" in the spool folder. A later entry replaces an earlier one.
    CoreResult<void> put(std::uint32_t x, std::uint32_t y, std::string_view bytes,
                         const std::optional<std::filesystem::path>& existing = std::nullopt);

    const std::filesystem::path& directory() const { return directory_; }
    const SpoolTiles& tiles() const { return tiles_; }

private:
    explicit TileSpool(std::filesystem::path directory) : directory_(std::move(directory)) {}
    std::filesystem::path directory_;
    SpoolTiles tiles_;
};

// The rectangle of an output inside a zoom level's grid pixel space; (0, 0) is the
// upper-left pixel of tile (xMin, yMin).
struct RasterWindow {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Lets a raster be written while its zoom level's tiles still arrive. The producer marks
// tile rows settled (every tile of the row stored or known missing) and stores tiles under
// `mutex()`; a strip waits until the rows it covers are settled.
class SpoolGate {
public:
    // Grid tile rows [0, rows) are settled.
    void settle(std::uint32_t rows);
    // No more rows come: waiting strips go on, or stop with `error` when one is given.
    void close(std::optional<CoreError> error = std::nullopt);
    // Waits until grid tile rows [0, rows) are settled or the gate is closed.
    CoreResult<void> wait(std::uint32_t rows);
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t settled_ = 0;
    bool closed_ = false;
    std::optional<CoreError> error_;
};

// Pixels of spool tiles already decoded by the download, kept for a raster written alongside
// so that the strip reader need not decode them again. At most `budget` bytes are held; a
// tile that does not fit is decoded from its spool file as usual.
class DecodedTiles {
public:
    explicit DecodedTiles(std::uint64_t budget) : budget_(budget) {}
    // Keeps the pixels of tile (x, y) if they fit.
    void offer(std::uint32_t x, std::uint32_t y, RgbaImage&& image);
    // The kept pixels of tile (x, y), or null.
    std::shared_ptr<const RgbaImage> find(std::uint32_t x, std::uint32_t y);
    // Lets go of every tile in rows up to `y`.
    void release_rows_through(std::uint32_t y);
    std::uint64_t held() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const RgbaImage>> tiles_;  // by (y, x)
    std::uint64_t budget_;
    std::uint64_t held_ = 0;
};

// What every raster writer reads: the spool's tiles, the grid, the window, the tile size and
// the boundary that masks the output (none for the whole window). With a gate, strips wait
// for their tile rows (the strip reader only; samplers and overviews read finished spools),
// and take what `decoded` holds of them.
struct SpoolRaster {
    const SpoolTiles& tiles;
    const PlanTileGrid& grid;
    RasterWindow window;
    std::uint16_t tile_size = 256;
    const Polygons* boundary = nullptr;
    SpoolGate* gate = nullptr;
    DecodedTiles* decoded = nullptr;
};

// Window rows [first, first + count) as RGBA, transparent where the spool has no tile.
// A tile of another size than the tile size is "INVALID_TILE".
CoreResult<RgbaImage> tile_spool_strip(const SpoolRaster& raster, std::uint32_t first, std::uint32_t count);
// The same into `strip`, whose pixel buffer is reused when it is large enough.
CoreResult<void> tile_spool_strip_into(const SpoolRaster& raster, std::uint32_t first, std::uint32_t count,
                                       RgbaImage& strip);

// Single pixels of the window composited over white, one row of decoded tiles kept at a time.
class SpoolSampler {
public:
    explicit SpoolSampler(const SpoolRaster& raster) : raster_(raster) {}
    // Red, green and blue; white where there is no tile or it cannot be read.
    std::array<std::uint8_t, 3> sample(std::uint32_t px, std::uint32_t py);
    // The last read or decode failure met while sampling; taking it empties the slot.
    std::optional<CoreError> take_error() { return std::exchange(error_, std::nullopt); }

private:
    SpoolRaster raster_;
    std::optional<std::uint32_t> row_;
    std::map<std::uint32_t, std::optional<RgbaImage>> cached_;
    std::optional<CoreError> error_;
};

// The empty preview of a window: the longer side scaled to at most 1024, each side rounded
// half away from zero and at least 1.
RgbaImage preview_canvas(const RasterWindow& window);

// Fills the preview rows whose nearest-neighbour source row lies in `strip` (rows from
// `first_row` of a source raster of `source_width` x `source_height`), advancing `cursor`.
void downscale_strip_rows(const RgbaImage& strip, std::uint32_t first_row, std::uint32_t source_width,
                          std::uint32_t source_height, RgbaImage& preview, std::uint32_t& cursor);

// World file ("pgw", "jgw" or "tfw") and projection file beside a raster, in that order.
CoreResult<std::pair<std::filesystem::path, std::filesystem::path>> write_world_files(
    const std::filesystem::path& raster, const PlanTileGrid& grid, const RasterWindow& window,
    std::uint16_t tile_size);

// A baseline JPEG of the window streamed from a sampler, then its preview.
CoreResult<RgbaImage> write_jpeg_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                            int quality, const JobControl& job);

// Web Mercator geo-reference of a window: the pixel size and the outer upper-left corner.
struct WindowGeoreference {
    double pixel_size = 0;
    double left = 0;
    double top = 0;
};
WindowGeoreference window_georeference(const PlanTileGrid& grid, const RasterWindow& window,
                                       std::uint16_t tile_size);

// Decodes one spool tile file to RGBA; read and decode failures are "IO_ERROR".
CoreResult<RgbaImage> read_spool_tile(const std::filesystem::path& path);

}  // namespace tellan::core
