// The imagery job: tiles zoom level by zoom level through the job's fetch loop and its
// caches into the staging folder, then the manifest and one rename into place.
#include "tellan/core/imagery/imagery_job.hpp"

#include <algorithm>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/acquisition_observer.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/core/imagery/job_control.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tellan/core/ring_orientation.hpp"
#include "tellan/core/source_coordinates.hpp"
#include "tellan/core/storage_preflight.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Cache rows are written in batches of this many tiles, on a thread of their own while the
// download goes on (and at every zoom level's end, before its rasters).
constexpr std::size_t kCacheBatch = 256;
// Decoded tiles handed to the GeoTIFF written alongside the download, at most this many bytes;
// only for levels whose tile row fits, since a wider one would mostly be decoded again anyway.
constexpr std::uint64_t kHandedPixelsBudget = 32ull << 20;
// The widest raster the GeoTIFF writers take.
constexpr std::uint32_t kMaxAssembledWidth = 8388608;
// Output tiles assembled through the coordinate transform at once, across all jobs.
constexpr int kMaxWarpAssemblies = 4;
// Carries out an approved imagery plan and publishes the result as one bundle folder. execute()
// prepares the run in start(), takes the tile grids one by one through download_grid(), closes the
// tile containers and publishes. Within a grid, feed() takes tiles from the cache or starts
// fetches, process() hands each stored tile to the outputs, and write_zoom_rasters() finishes the
// level's rasters. Files are collected in a staging folder that is renamed into place at the end,
// so a failed run leaves no output directory. This counter is shared by the jobs of the process.
std::atomic<int> g_warp_assemblies{0};

CoreError from_command(const CommandError& e) { return CoreError(e.code, e.message); }

// An exclusive lock on the folder itself: held by the run that stages in it, so recovery
// can tell a live run's folder from one a killed run left behind.
int lock_folder(const std::filesystem::path& path) {
    // O_NOFOLLOW keeps a symbolic link with a staging name from being followed. The lock belongs
    // to the returned descriptor: closing it, or the end of the process, releases it, so a killed
    // run leaves its folder unlocked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // Does not wait: a folder held by someone else gives -1 at once, the same answer as one that
    // cannot be opened.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The staging folder: locked while the run lives, removed with everything in it unless it
// was published.
class StagingFolder {
public:
    static CoreResult<StagingFolder> create(const std::filesystem::path& parent) {
        // Recovery may take a fresh folder before its lock is held; such a folder is given up.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
            // mkdtemp replaces the six X's in the string itself, so from here on `pattern` is the
            // folder's real name.
            if (!::mkdtemp(pattern.data())) return std::unexpected(io_error(std::strerror(errno)));
            const int fd = lock_folder(pattern);
            struct stat held{}, named{};
            // Holding a lock is not enough, because recovery may have deleted the folder between
            // mkdtemp and the lock; the descriptor would then refer to a folder that no longer has
            // a name. Device and inode of the open folder must match those found under the path,
            // otherwise the next attempt makes a new folder.
            if (fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(pattern.c_str(), &named) == 0 &&
                held.st_ino == named.st_ino && held.st_dev == named.st_dev)
                return StagingFolder(pattern, fd);
            if (fd >= 0) ::close(fd);
        }
        return std::unexpected(io_error("staging folder was taken by recovery"));
    }
    // The moved-from object gets keep_ = true and no lock, so its destructor neither deletes the
    // folder nor releases the lock that the new owner relies on.
    StagingFolder(StagingFolder&& o) noexcept
        : path_(std::move(o.path_)), lock_(std::exchange(o.lock_, -1)), keep_(std::exchange(o.keep_, true)) {}
    ~StagingFolder() {
        // The folder is deleted while the lock is still held, so recovery in another process
        // cannot start on it at the same time.
        if (!keep_) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
        if (lock_ >= 0) ::close(lock_);
    }
    const std::filesystem::path& path() const { return path_; }
    void published() { keep_ = true; }

private:
    StagingFolder(std::filesystem::path p, int lock) : path_(std::move(p)), lock_(lock) {}
    std::filesystem::path path_;
    int lock_ = -1;
    bool keep_ = false;
};

// A slot of the process-wide transform counter, released however the assembly ends.
class WarpSlot {
public:
    static std::optional<WarpSlot> try_take() {
        int current = g_warp_assemblies.load();
        // A failed exchange reloads `current`, so the limit is tested again against the fresh
        // count and two jobs cannot both take the last slot.
        while (current < kMaxWarpAssemblies)
            if (g_warp_assemblies.compare_exchange_weak(current, current + 1)) return WarpSlot();
        return std::nullopt;
    }
    // Leaves the source without a claim; otherwise both destructors would lower the counter for
    // one slot.
    WarpSlot(WarpSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    ~WarpSlot() {
        if (held_) g_warp_assemblies.fetch_sub(1);
    }

private:
    WarpSlot() = default;
    bool held_ = true;
};

std::string now_text() { return format_rfc3339(UtcTime::now(), UtcOffset::plus_zero); }

}  // namespace

std::size_t remove_unowned_staging(const std::filesystem::path& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (!path.filename().string().starts_with(kStagingPrefix)) continue;
        // Only real folders are considered: a plain file or a symbolic link that happens to have
        // the staging prefix is left alone.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        const int fd = lock_folder(path);
        // A lock that cannot be taken means that a live run may own the folder, so it is skipped.
        // The lock is then held through the deletion, which makes a run that has just created this
        // folder notice the loss in StagingFolder::create.
        if (fd < 0) continue;
        std::error_code gone;
        if (std::filesystem::remove_all(path, gone) > 0 && !gone) ++removed;
        ::close(fd);
    }
    return removed;
}

void composite_over(RgbaImage& base, const RgbaImage& overlay) {
    const std::size_t n = std::min(base.pixels.size(), overlay.pixels.size()) / 4;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* b = &base.pixels[i * 4];
        const std::uint8_t* o = &overlay.pixels[i * 4];
        // Weights are kept scaled by 255 to stay in integers. Over an opaque base, an overlay
        // alpha of 128 gives w_o = 32640, w_b = 32385 and w = 65025; overlay 200 on base 0 becomes
        // (200 * 32640 + 32512) / 65025 = 100. Adding w / 2 rounds to nearest, and the largest sum
        // fits in 32 bits.
        const std::uint32_t w_o = std::uint32_t(o[3]) * 255;
        const std::uint32_t w_b = std::uint32_t(255 - o[3]) * b[3];
        const std::uint32_t w = w_o + w_b;
        // Both pixels are fully transparent; this also avoids dividing by zero below.
        if (w == 0) {
            b[0] = b[1] = b[2] = b[3] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c) b[c] = static_cast<std::uint8_t>((o[c] * w_o + b[c] * w_b + w / 2) / w);
        b[3] = static_cast<std::uint8_t>((w + 127) / 255);
    }
}

ZoomRasterWindow raster_window(const std::array<double, 4>& plan_bounds, const PlanTileGrid& grid,
                               std::uint16_t tile_size) {
    constexpr double pi = std::numbers::pi;
    // The width of the whole world in pixels at this zoom: zoom 1 with 256-pixel tiles gives 512.
    // Subtracting ox and oy turns world pixels into pixels of the grid, so with xMin = 1 longitude
    // 0 is at 256 - 256 = 0.
    const double d = std::ldexp(1.0, grid.zoom) * tile_size;
    const double ox = double(grid.xMin) * tile_size;
    const double oy = double(grid.yMin) * tile_size;
    const auto [west, south, east, north] = plan_bounds;
    auto mercator_row = [&](double latitude) {
        const double phi = latitude * pi / 180;
        return (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / pi) * 0.5 * d;
    };
    const double width = double(grid.pixelWidth), height = double(grid.pixelHeight);
    // The near edges round down and the far edges round up, so the window covers the requested
    // bounds fully; clamping then keeps it within the tiles the grid holds.
    const double left = std::clamp(std::floor((west + 180) / 360 * d - ox), 0.0, width);
    const double right = std::clamp(std::ceil((east + 180) / 360 * d - ox), 0.0, width);
    const double top = std::clamp(std::floor(mercator_row(north) - oy), 0.0, height);
    const double bottom = std::clamp(std::ceil(mercator_row(south) - oy), 0.0, height);
    // The inverse of mercator_row(), with the grid's offset added back: it turns a pixel row of
    // the grid into a latitude.
    auto latitude = [&](double row) { return std::atan(std::sinh((1 - 2 * (row + oy) / d) * pi)) * 180 / pi; };
    ZoomRasterWindow out;
    out.window.x = static_cast<std::uint32_t>(left);
    out.window.y = static_cast<std::uint32_t>(top);
    // Bounds that fall on a single pixel edge would give an empty window, so the far edge is taken
    // at least one pixel after the near one.
    out.window.width = static_cast<std::uint32_t>(std::max(right, left + 1) - left);
    out.window.height = static_cast<std::uint32_t>(std::max(bottom, top + 1) - top);
    // Taken from the window's pixel edges, not from the requested bounds, so the bounds recorded
    // for a raster describe exactly the pixels in its file and can be slightly larger than the
    // request.
    out.bounds = {(left + ox) / d * 360 - 180, latitude(bottom), (right + ox) / d * 360 - 180, latitude(top)};
    return out;
}

namespace {

// The raster formats of a run, in the order they are written.
enum class RasterKind { geotiff, png, jpeg };
struct RasterFormat {
    std::string_view extension, mime, world_extension;
};
RasterFormat raster_format(RasterKind kind) {
    switch (kind) {
        case RasterKind::geotiff: return {"tif", "image/tiff", "tfw"};
        case RasterKind::png: return {"png", "image/png", "pgw"};
        case RasterKind::jpeg: return {"jpg", "image/jpeg", "jgw"};
    }
    return {};
}

// Reads a written bundle file back into its manifest entry.
// A file's digest and size taken while it was written.
struct WrittenFile {
    std::string sha256;
    std::uint64_t bytes = 0;
};

// Reads a written bundle file back into its manifest entry, unless its digest was taken as it
// was written.
CoreResult<Asset> describe_bundle_asset(const std::filesystem::path& bundle, const std::string& path,
                                        std::string id, std::string role, std::string mime,
                                        const std::array<double, 4>& bounds, bool on_tile_grid,
                                        std::optional<WrittenFile> written = std::nullopt) {
    // Callers that received a digest from the writer pass it in and save a second read of the
    // file. It must describe the final bytes: a file changed afterwards needs an empty `written`,
    // so that it is hashed again.
    if (!written) {
        // Hashed as it is read: a raster may be far larger than memory should hold.
        auto digest = bundle_file_sha256(bundle / path);
        if (!digest) return std::unexpected(digest.error());
        std::error_code ec;
        const auto size = std::filesystem::file_size(bundle / path, ec);
        if (ec) return std::unexpected(io_error(ec.message()));
        written = WrittenFile{std::move(*digest), size};
    }
    const auto size = written->bytes;
    auto digest = std::move(written->sha256);
    Asset asset;
    asset.id = std::move(id);
    asset.kind = mime == "application/geo+json" ? "vector" : "raster";
    asset.role = std::move(role);
    asset.path = path;
    asset.mimeType = std::move(mime);
    asset.bytes = size;
    asset.sha256 = std::move(digest);
    // The flag chooses the coordinate system to record; a caller with another one overwrites it
    // afterwards, as the reprojected rasters do. Width and height are left unset here and filled
    // in by the caller for images.
    asset.crs = on_tile_grid ? "EPSG:3857" : "EPSG:4326";
    asset.bounds = bounds;
    return asset;
}

// One run of execute_imagery_job.
class ImageryJob {
public:
    explicit ImageryJob(const ImageryRun& run) : run_(run), request_(run.request) {}

    CoreResult<Manifest> execute();

private:
    struct OutputTile {
        std::uint32_t x = 0, y = 0;
        FetchedTile tile;
        // Set for a tile read from the cache, so that process() does not store it there a second
        // time.
        bool from_cache = false;
    };

    CoreResult<void> start();
    CoreResult<void> download_grid(const PlanTileGrid& grid);
    void feed(const PlanTileGrid& grid);
    void fetch_output_tile(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, SteadyTime lane_start);
    void fetch_layer(std::size_t layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y, SteadyTime not_before,
                     std::function<void(CoreResult<FetchedTile>)> done);
    void fetch_warped(std::size_t layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                      std::function<void(CoreResult<FetchedTile>)> done);
    void fetch_history(std::size_t layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                       std::function<void(CoreResult<FetchedTile>)> done);
    CoreResult<void> write_history_metadata();
    CoreResult<void> process(std::uint8_t zoom, OutputTile&& tile);
    void missing(std::uint8_t zoom, std::uint32_t x, std::uint32_t y);
    void settled(std::uint32_t y);
    void start_early_geotiff(const PlanTileGrid& grid);
    CoreResult<bool> start_assembly(const PlanTileGrid& grid);
    CoreResult<void> emit(AcquisitionEvent event);
    CoreResult<void> write_side_json(const std::string& path, std::string id, std::string role, std::string mime,
                                     const json::Value& value);
    CoreResult<void> write_zoom_rasters(const PlanTileGrid& grid);
    bool listed(std::string_view path) const {
        return std::any_of(manifest_.assets.begin(), manifest_.assets.end(),
                           [&](const Asset& a) { return a.path == path; });
    }
    CoreResult<Manifest> publish();

    // Layers are numbered with the base source as 0, so overlay i of the request is layer i + 1.
    // layer_client() and layer_token() use the same numbering.
    const HttpSource& layer_source(std::size_t layer) const {
        return layer == 0 ? run_.source : request_.overlaySources[layer - 1];
    }
    const http::Client& layer_client(std::size_t layer) const {
        return layer == 0 ? *client_ : overlay_clients_[layer - 1];
    }
    // Returns a reference because the fetch loop is given its address; the static empty value
    // serves overlays for which no token was supplied.
    const std::optional<std::string>& layer_token(std::size_t layer) const {
        static const std::optional<std::string> none;
        if (layer == 0) return run_.token;
        return layer - 1 < run_.overlay_tokens.size() ? run_.overlay_tokens[layer - 1] : none;
    }

    // The job keeps references to the run and its request, so both must outlive it.
    // execute_imagery_job() meets this by keeping the job within the call.
    const ImageryRun& run_;
    const ImageryJobRequest& request_;
    JobControl control_;
    std::optional<http::Client> client_;
    std::vector<http::Client> overlay_clients_;  // by overlay
    std::optional<PlanTileCache> cache_;
    // Members are destroyed in reverse order, so the containers, the spool, the early GeoTIFF and
    // the assembly declared below are gone before this destructor deletes the folder they write
    // to.
    std::optional<StagingFolder> staging_;
    std::optional<TileExports> containers_;
    std::optional<MbtilesWriter> mbtiles_;
    std::vector<RasterKind> rasters_;
    // Whether tiles are wanted as pixels: by the rasters and by compositing. The containers
    // keep a PNG as served, so without either a PNG is only proven to decode.
    bool pixels_ = true;
    bool reproject_ = false;
    std::optional<TileSpool> spool_;
    bool preview_written_ = false;
    // The level's GeoTIFF, written on a thread of its own while the level's tiles arrive.
    struct EarlyGeotiff {
        SpoolGate gate;
        DecodedTiles decoded{kHandedPixelsBudget};
        std::optional<SpoolRaster> raster;
        // Written by the thread before it sets `done`. Read it only after seeing `done` true or
        // after joining the thread.
        std::optional<CoreResult<RgbaImage>> result;  // the preview, once `done`
        std::atomic<bool> done{false};
        std::thread thread;
        // Closing the gate with an error releases a writer that waits for rows which will not
        // come; without that the join could block forever. It has to happen here, before the
        // members the thread uses are destroyed.
        ~EarlyGeotiff() {
            gate.close(CoreError("CANCELLED", "Download cancelled before publication"));
            if (thread.joinable()) thread.join();
        }
    };
    std::unique_ptr<EarlyGeotiff> early_;
    // Or the level's uncompressed GeoTIFF, each tile written to its place as it arrives.
    std::unique_ptr<GeotiffAssembly> assembly_;
    // The grid being downloaded, null between levels; settled() does nothing without it.
    const PlanTileGrid* grid_ = nullptr;
    std::vector<std::uint32_t> row_tiles_;  // settled tiles per tile row of the level
    // The number of leading rows that are complete. A later row that finishes early does not count
    // until the rows before it are done.
    std::uint32_t rows_settled_ = 0;
    std::unique_ptr<TileFetchLoop> loop_;
    Manifest manifest_;
    std::uint64_t total_ = 0;
    // Counts stored tiles only. Missing ones are left out, so a plan of 100 tiles with 3 missing
    // ends its progress at 97 of 100.
    std::uint64_t completed_ = 0;
    // The status of the last tile the source said it does not have.
    std::optional<std::uint16_t> missing_status_;
    std::size_t unflushed_ = 0;
    // Per zoom level.
    std::uint32_t next_x_ = 0, next_y_ = 0;
    bool exhausted_ = false;
    std::size_t in_flight_ = 0;
    // The earliest start times of the free download lanes. Starting a tile takes one entry and
    // finishing it puts one back, so free lanes and tiles in flight together make up the
    // concurrency.
    std::deque<SteadyTime> lanes_;
};

CoreResult<void> ImageryJob::emit(AcquisitionEvent event) {
    if (!run_.sink) return {};
    return run_.sink(event);
}

CoreResult<void> ImageryJob::start() {
    SourceChecks checks{[](const HttpSource& s) -> Result<void> {
                            auto ok = ensure_bulk_download_allowed(s);
                            if (!ok) return std::unexpected(ok.error().command_error());
                            return {};
                        },
                        [](const HttpSource& s) { return source_fingerprint(s); }};
    if (auto valid = check_export_request(request_, run_.source, checks); !valid)
        return std::unexpected(from_command(valid.error()));
    auto wanted = [&](TileFormat f) {
        return std::find(request_.tileFormats.begin(), request_.tileFormats.end(), f) != request_.tileFormats.end();
    };
    // GeoTIFF must stay first: start_assembly() and start_early_geotiff() look at rasters_.front()
    // to decide whether the level's GeoTIFF can be written during the download.
    if (request_.wantsGeotiff) rasters_.push_back(RasterKind::geotiff);
    if (wanted(TileFormat::png)) rasters_.push_back(RasterKind::png);
    if (wanted(TileFormat::jpeg)) rasters_.push_back(RasterKind::jpeg);
    pixels_ = !rasters_.empty() || !request_.overlaySources.empty();
    const bool reproject = request_.targetCrs && *request_.targetCrs != "EPSG:3857";
    // A target coordinate system affects the rasters alone. With containers only there is nothing
    // to transform, although the availability check below still applies.
    reproject_ = reproject && !rasters_.empty();
    if (reproject && !(run_.reprojection_available && run_.reproject))
        return core_fail("GIS_SKILL_NOT_INSTALLED", "请先安装栅格转换技能，再导出指定坐标系");
    if (run_.concurrency < 1 || run_.concurrency > 100)
        return core_fail("INVALID_SPEC", "Download concurrency must be between 1 and 100");
    const auto parent = request_.outputDirectory.parent_path();
    if (parent.empty() || parent == request_.outputDirectory) return core_fail("INVALID_SPEC", "Output has no parent");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(ec.message()));

    for (const auto& grid : request_.tileGrids) total_ += grid.tileCount;
    // Counts the outputs that hold the imagery, with eight more for a reprojection: two tile
    // formats, a GeoTIFF, MBTiles and a target system give 2 + 1 + 1 + 8 = 12.
    const std::uint64_t copies = request_.tileFormats.size() + (request_.wantsGeotiff ? 1 : 0) +
                                 (request_.wantsMbtiles ? 1 : 0) + (reproject ? 8 : 0);
    auto budget = disk_budget(total_, run_.source.tileSize, copies, false, run_.cache.has_value());
    if (!budget) return std::unexpected(from_command(budget.error()));
    acquisition_set_phase("storage_preflight");
    std::optional<std::filesystem::path> cache_folder;
    if (run_.cache) cache_folder = run_.cache->cache_folder;
    observer_record_estimate(request_.outputDirectory, cache_folder, budget->workspace_bytes, budget->cache_bytes);
    auto preflight = preflight_storage(parent, cache_folder, budget->workspace_bytes, budget->cache_bytes);
    if (!preflight) return std::unexpected(from_command(preflight.error()));
    observer_record_preflight(preflight->volumes);
    if (auto room = require_sufficient_storage(*preflight); !room) {
        CoreError e = from_command(room.error().error);
        // The measured volumes travel with the error, so the caller can show where space is short
        // and not just the message.
        e.diagnostic = StorageFailure{*preflight};
        return std::unexpected(std::move(e));
    }
    acquisition_set_phase("cache");

    if (run_.cache) {
        TileCacheConfig config{run_.cache->cache_folder / run_.cache->job_id, run_.cache->plan_hash, run_.cache->job_id};
        auto cache = PlanTileCache::open(config, run_.source, request_.overlays,
                                         request_.reuseVerifiedCache || request_.cacheOnly);
        if (!cache) return std::unexpected(cache.error());
        cache_.emplace(std::move(*cache));
    }
    // The time limit starts to run here, after the storage check and the opening of the cache,
    // which therefore do not use it up.
    control_ = JobControl{run_.cancel, run_.pause, SteadyClock::now(), request_.timeLimit};

    // Created beside the output directory, so publishing is a rename within the same parent. It
    // comes after the checks of request, storage and cache, so a refused run leaves no folder
    // behind.
    auto staging = StagingFolder::create(parent);
    if (!staging) return std::unexpected(staging.error());
    staging_.emplace(std::move(*staging));

    http::ClientOptions options;
    options.timeout = std::chrono::seconds(20);
    options.connect_timeout = std::chrono::seconds(10);
    options.user_agent = "Tellan-Agent/0.1";
    options.proxy = run_.proxy;
    options.resolve = run_.resolve;
    options.extra_ca_file = run_.extra_ca_file;
    auto client = http::Client::create(options);
    if (!client) return std::unexpected(io_error(client.error()));
    client_.emplace(std::move(*client));
    // Each overlay goes by the proxy of its own address: one on this machine is reached
    // directly, its key with it, even when the source's requests are proxied.
    for (std::size_t i = 0; i < request_.overlaySources.size(); ++i) {
        // A shorter list of overlay proxies is allowed: overlays beyond its end use the run's own
        // proxy.
        options.proxy = i < run_.overlay_proxies.size() ? run_.overlay_proxies[i] : run_.proxy;
        auto overlay = http::Client::create(options);
        if (!overlay) return std::unexpected(io_error(overlay.error()));
        overlay_clients_.push_back(std::move(*overlay));
    }

    manifest_.schemaVersion = "1.0";
    manifest_.kind = "tellan-bundle";
    // With a cache the bundle takes the job's id, so running the same job again gives the same
    // bundle id; without one it gets a random id.
    manifest_.id = run_.cache ? "tellan-agent-job-" + run_.cache->job_id : "tellan-agent-" + random_uuid_v4();
    manifest_.name = run_.source.name;
    manifest_.createdAt = now_text();
    manifest_.bounds = request_.bounds;
    manifest_.quality.status = "complete";
    manifest_.provenance.push_back({run_.source.name, run_.source.attribution, now_text()});
    if (request_.cacheOnly)
        manifest_.quality.warnings.emplace_back(
            "Exported from verified local cache only; cached imagery may predate this export. No source tiles were "
            "requested.");
    for (const auto& overlay : request_.overlaySources)
        manifest_.provenance.push_back({overlay.name, overlay.attribution, now_text()});

    if (request_.wantsElevationEncoding) {
        const json::Object info{{"bands", 1},
                                {"crs", request_.targetCrs.value_or("EPSG:3857")},
                                {"encoding", "terrarium"},
                                {"noData", -9999},
                                {"outputType", "Float32"},
                                {"preview", "grayscale elevation from -1000 to 5000 metres"},
                                {"sourceCrs", "EPSG:3857"},
                                {"units", "metre"}};
        if (auto ok = write_side_json("elevation-info.json", "elevation-info", "metadata", "application/json", info);
            !ok)
            return ok;
    }
    if (request_.boundary && !request_.boundary->polygons.empty()) {
        // The request keeps the rings as they were drawn; the file turns them as GeoJSON readers expect.
        json::Value shape = json::object({{"coordinates", json::to_value(request_.boundary->polygons)},
                                          {"type", "MultiPolygon"}});
        orient_geojson_rings(shape);
        if (auto ok = write_side_json("boundary.geojson", "boundary", "input", "application/geo+json", shape); !ok)
            return ok;
        if (request_.wantsMbtiles || wanted(TileFormat::gpkg) || wanted(TileFormat::tiles))
            manifest_.quality.warnings.emplace_back(
                "Tile containers preserve complete source tiles; the boundary mask applies to GeoTIFF, PNG, JPEG and "
                "preview");
    }

    if (request_.wantsMbtiles) {
        auto writer = MbtilesWriter::create(staging_->path(), run_.source.name, run_.source.attribution);
        if (!writer) return std::unexpected(writer.error());
        mbtiles_.emplace(std::move(*writer));
    }
    const bool gpkg = wanted(TileFormat::gpkg);
    const bool raw = wanted(TileFormat::tiles);
    if (gpkg || raw) {
        TileExportsOptions options{staging_->path(), run_.source.name, run_.source.attribution, run_.source.tileSize,
                                   request_.bounds, request_.tileGrids, gpkg, raw};
        auto containers = tile_exports_open(options);
        if (!containers) return std::unexpected(containers.error());
        containers_.emplace(std::move(*containers));
    }
    loop_ = std::make_unique<TileFetchLoop>(*client_, control_, run_.concurrency);
    // A failed attempt is reported to the sink as it happens. When the sink returns an error, the
    // loop is failed with it, as there is no caller here to return it to.
    loop_->on_attempt_failed([this] {
        if (auto ok = emit({AcquisitionEvent::Kind::attempt, {}, 0, 0, 0}); !ok) loop_->fail(std::move(ok.error()));
    });
    return {};
}

void ImageryJob::fetch_layer(std::size_t layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                             SteadyTime not_before, std::function<void(CoreResult<FetchedTile>)> done) {
    const auto& source = layer_source(layer);
    // Historical and GCJ-02 sources have fetch paths of their own. All three paths report through
    // `done`, so fetch_output_tile() treats the layers alike.
    if (is_history_template(source.urlTemplate)) return fetch_history(layer, zoom, x, y, std::move(done));
    if (source.coordinateSystem == SourceCoordinateSystem::gcj02) return fetch_warped(layer, zoom, x, y, std::move(done));
    auto address = tile_url(source, zoom, x, y);
    if (!address) return done(std::unexpected(address.error()));
    loop_->add({&source, &layer_token(layer), std::move(*address), layer, not_before, pixels_, &layer_client(layer)},
               std::move(done));
}

// The output tile of a GCJ-02 source, resampled from the source tiles around it, which
// are fetched one after another, `minIntervalMs` apart.
void ImageryJob::fetch_warped(std::size_t layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                              std::function<void(CoreResult<FetchedTile>)> done) {
    const auto& source = layer_source(layer);
    // Limits how many outputs are assembled at once, since each holds its decoded source tiles in
    // memory until the resampling.
    auto slot = WarpSlot::try_take();
    if (!slot) {
        // Every slot is busy in some job: try again shortly, through the loop's queue.
        auto retry = std::make_shared<std::function<void(CoreResult<FetchedTile>)>>(std::move(done));
        // The slot is asked for again through a timer, so the loop stays free for other transfers.
        // `done` sits in a shared pointer because it is moved on to the next try, and a
        // std::function needs a copyable callable.
        loop_->add_timer(SteadyClock::now() + std::chrono::milliseconds(20),
                         [this, layer, zoom, x, y, retry] { fetch_warped(layer, zoom, x, y, std::move(*retry)); });
        return;
    }
    auto warp = source_tiles_for_output(zoom, x, y, source.tileSize);
    if (!warp) return done(std::unexpected(from_command(warp.error())));
    struct Assembly {
        WarpSlot slot;
        SourceWarp warp;
        SourceTileImages tiles;
        std::size_t next = 0;
        std::function<void(CoreResult<FetchedTile>)> done;
    };
    auto assembly = std::make_shared<Assembly>(Assembly{std::move(*slot), std::move(*warp), {}, 0, std::move(done)});
    // Each run of `step` either requests the next source tile or, when none is left, builds the
    // output. The function captures the pointer to itself so that the transfer callbacks can start
    // it again.
    auto step = std::make_shared<std::function<void(SteadyTime)>>();
    *step = [this, &source, layer, zoom, assembly, step](SteadyTime not_before) {
        if (assembly->next == assembly->warp.tiles.size()) {
            auto image = resample_from_source_tiles(assembly->warp, assembly->tiles);
            if (!image) return assembly->done(std::unexpected(from_command(image.error())));
            // The tile served by the source no longer exists as such, so the resampled image is
            // encoded anew; the cache and the containers store these bytes.
            auto png = encode_png(*image);
            if (!png) return assembly->done(std::unexpected(io_error(png.error())));
            // `done` is moved into a local first, because clearing *step destroys the lambda that
            // is running, together with its captured assembly.
            auto done = std::move(assembly->done);
            *step = nullptr;  // breaks the cycle
            return done(FetchedTile{std::move(*image), std::move(*png)});
        }
        const auto index = assembly->warp.tiles[assembly->next];
        auto address = tile_url(source, zoom, index.column, index.row);
        if (!address) return assembly->done(std::unexpected(address.error()));
        // Passes true where fetch_layer() passes pixels_: resampling needs the decoded image even
        // when no raster is wanted.
        loop_->add({&source, &layer_token(layer), std::move(*address), layer, not_before, true, &layer_client(layer)},
                   [this, &source, assembly, step, index](CoreResult<FetchedTile> tile) {
                       if (!tile) {
                           auto done = std::move(assembly->done);
                           *step = nullptr;
                           return done(std::unexpected(tile.error()));
                       }
                       assembly->tiles[index] = std::move(tile->image);
                       ++assembly->next;
                       (*step)(SteadyClock::now() + std::chrono::milliseconds(source.minIntervalMs));
                   });
    };
    (*step)(SteadyClock::now());
}

// A historical tile: the service's answer is polled every 50 ms, each turn a checkpoint,
// so a pause or cancel acts while the service is slow.
void ImageryJob::fetch_history(std::size_t layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                               std::function<void(CoreResult<FetchedTile>)> done) {
    const auto& source = layer_source(layer);
    struct Pending {
        std::mutex mutex;
        std::optional<HistoryService::TileAnswer> answer;
    };
    // Shared with the service's callback, which may answer from another thread or after the job
    // has ended. The callback touches only this object and not the job.
    auto pending = std::make_shared<Pending>();
    // An answer given before tile_fetch returns is picked up by the first poll at once, without
    // the 50 ms wait.
    run_.history->tile_fetch(source.urlTemplate, zoom, x, y, layer_client(layer),
                             [pending](HistoryService::TileAnswer answer) {
                                 std::lock_guard lock(pending->mutex);
                                 pending->answer = std::move(answer);
                             });
    // The timer holds the poll; the poll only sees itself weakly, so an abandoned loop frees both.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, &source, pending, self = std::weak_ptr(poll), done = std::move(done)]() mutable {
        // Fails the loop directly and not through `done`: a pause, cancel or timeout concerns the
        // whole job, not this tile.
        if (auto ok = job_checkpoint(control_); !ok) return loop_->fail(ok.error());
        std::optional<HistoryService::TileAnswer> answer;
        {
            std::lock_guard lock(pending->mutex);
            // Takes the answer out under the lock, so the decoding below runs without holding up
            // the service's callback.
            answer.swap(pending->answer);
        }
        if (!answer) {
            loop_->add_timer(SteadyClock::now() + std::chrono::milliseconds(50), [poll = self.lock()] { (*poll)(); });
            return;
        }
        if (!*answer) return done(std::unexpected(history_error_to_core_error(answer->error())));
        auto image = decode_image(**answer);
        if (!image) return done(core_fail("SOURCE_FORMAT", "Historical imagery raster is invalid"));
        // Compositing and the rasters rely on every tile having the source's size.
        if (image->width != source.tileSize || image->height != source.tileSize)
            return done(core_fail("INVALID_TILE", "Tile dimensions do not match the source descriptor"));
        done(FetchedTile{std::move(*image), std::move(**answer)});
    };
    (*poll)();
}

void ImageryJob::fetch_output_tile(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, SteadyTime lane_start) {
    ++in_flight_;
    struct Composite {
        FetchedTile base;
        std::size_t overlay = 0;
    };
    auto state = std::make_shared<Composite>();
    auto finish = [this, zoom, x, y](CoreResult<FetchedTile> tile) {
        --in_flight_;
        // The lane becomes free minIntervalMs after the tile ended, not after it began: with an
        // interval of 100 ms, a tile done at 0.50 s lets its successor start at 0.60 s. Failed and
        // missing tiles hold their lane back in the same way.
        const auto ready = SteadyClock::now() + std::chrono::milliseconds(run_.source.minIntervalMs);
        lanes_.push_back(ready);
        if (!tile) {
            // A tile the base source does not have is noted and the run goes on. Other errors end
            // the download.
            if (tile.error().code == "SOURCE_TILE_MISSING") {
                missing_status_ = diagnostic_http_status(tile.error().message);
                return missing(zoom, x, y);
            }
            return loop_->fail(std::move(tile.error()));
        }
        if (auto ok = process(zoom, OutputTile{x, y, std::move(*tile), false}); !ok) loop_->fail(std::move(ok.error()));
    };
    auto next_overlay = std::make_shared<std::function<void(CoreResult<FetchedTile>)>>();
    *next_overlay = [this, zoom, x, y, state, finish, next_overlay](CoreResult<FetchedTile> layer) {
        // state->overlay is the number of the layer that has just arrived, and 0 is the base. The
        // layers are fetched one after another, because each is drawn over the result of those
        // before it.
        const bool base_layer = state->overlay == 0;
        if (!layer) {
            *next_overlay = nullptr;
            // A missing overlay gets a code of its own: left as SOURCE_TILE_MISSING, finish()
            // would record it as a plain gap instead of failing the job.
            if (!base_layer && layer.error().code == "SOURCE_TILE_MISSING")
                return finish(core_fail("SOURCE_OVERLAY_MISSING",
                                        "An annotation tile is missing; no incomplete composite was published"));
            return finish(std::unexpected(layer.error()));
        }
        if (base_layer) state->base = std::move(*layer);
        else composite_over(state->base.image, layer->image);
        if (state->overlay == request_.overlaySources.size()) {
            *next_overlay = nullptr;
            // With overlays the served bytes no longer match the picture, so the composite is
            // encoded as PNG. Without them the base tile keeps the bytes it was served with.
            if (state->overlay > 0) {
                auto png = encode_png(state->base.image);
                if (!png) {
                    CoreError e = io_error(png.error());
                    e.phase = "composite";
                    return finish(std::unexpected(std::move(e)));
                }
                state->base.bytes = std::move(*png);
            }
            return finish(std::move(state->base));
        }
        ++state->overlay;
        // A copy is passed on, so that clearing *next_overlay in a later call breaks the reference
        // cycle without destroying the callable that is running.
        auto callback = *next_overlay;
        fetch_layer(state->overlay, zoom, x, y, SteadyClock::now(), std::move(callback));
    };
    fetch_layer(0, zoom, x, y, lane_start, *next_overlay);
}

CoreResult<void> ImageryJob::process(std::uint8_t zoom, OutputTile&& out) {
    if (auto ok = job_checkpoint(control_); !ok) return ok;
    // Tiles that came from the cache are not written back to it.
    if (cache_ && !out.from_cache) {
        // The rasters read the tile's file from the cache, so it must be there before they
        // go on; the containers have the bytes here and the cache's stores go on behind.
        auto ok = spool_ ? cache_->put(zoom, out.x, out.y, out.tile.bytes, true)
                         : cache_->put_behind(zoom, out.x, out.y, out.tile.bytes);
        if (!ok) {
            CoreError e = ok.error();
            e.phase = "cache";
            return std::unexpected(std::move(e));
        }
        // Counts the tiles put since the last flush; at the 256th the batch is written in the
        // background while the download goes on.
        if (++unflushed_ >= kCacheBatch) {
            unflushed_ = 0;
            if (auto ok = cache_->flush_in_background(); !ok) {
                CoreError e = ok.error();
                e.phase = "cache";
                return std::unexpected(std::move(e));
            }
        }
    }
    const ExportTile tile{out.tile.bytes, out.tile.image.pixels, out.tile.image.width, out.tile.image.height};
    if (containers_)
        if (auto ok = tile_exports_put(*containers_, zoom, out.x, out.y, tile); !ok) return ok;
    if (mbtiles_)
        if (auto ok = mbtiles_->put_tile(zoom, out.x, out.y, tile); !ok) return ok;
    // This moves the image away, so the containers take their pixels first. assembly_ and early_
    // are not both set, so the code below does not need the image that was given up here.
    if (assembly_)
        if (auto ok = assembly_->put(out.x, out.y, std::move(out.tile.image)); !ok) return ok;
    // With a cache the rasters read the tile's cache file; nothing is written twice.
    if (spool_) {
        std::optional<std::filesystem::path> cached;
        if (cache_) cached = cache_->tile_path(zoom, out.x, out.y);
        std::unique_lock<std::mutex> lock;
        // The GeoTIFF thread reads the spool's tile table while this code adds to it, so both the
        // put and the hand-over of pixels happen under the gate's mutex. The lock ends with this
        // block, before settled() calls into the gate.
        if (early_) lock = std::unique_lock(early_->gate.mutex());
        if (auto ok = spool_->put(out.x, out.y, out.tile.bytes, cached); !ok) return ok;
        // The GeoTIFF written alongside takes the pixels as they are instead of decoding them again.
        if (early_ && early_->raster->decoded) early_->decoded.offer(out.x, out.y, std::move(out.tile.image));
    }
    // Must follow the puts above: it may tell the GeoTIFF writer that the row is complete, and the
    // writer then expects to find the row's tiles.
    settled(out.y);
    recycle_pixels(std::move(out.tile.image.pixels));
    ++completed_;
    return emit({AcquisitionEvent::Kind::progress, {}, 0, completed_, total_});
}

void ImageryJob::missing(std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
    manifest_.quality.missing.push_back({zoom, x, y});
    // A missing tile settles its row as well. Otherwise the row would stay incomplete and the
    // GeoTIFF written alongside would wait on it until the download ends.
    settled(y);
}

// Counts a tile of row `y` as stored or missing and lets the GeoTIFF's strips follow.
void ImageryJob::settled(std::uint32_t y) {
    // The order of the tests matters: y is compared with yMin first, because the unsigned
    // subtraction would wrap for a smaller y.
    if (!grid_ || y < grid_->yMin || y - grid_->yMin >= row_tiles_.size()) return;
    ++row_tiles_[y - grid_->yMin];
    const std::uint32_t width = grid_->xMax - grid_->xMin + 1;
    // Tiles can finish out of order, so only complete rows from the top count. In a grid 3 wide
    // with row counts 3, 2, 3 one row is settled; when the third tile of the second row arrives,
    // the count jumps to 3.
    const auto before = rows_settled_;
    while (rows_settled_ < row_tiles_.size() && row_tiles_[rows_settled_] >= width) ++rows_settled_;
    if (rows_settled_ == before) return;
    if (early_) early_->gate.settle(rows_settled_);
    if (assembly_) assembly_->settle(rows_settled_);
}

// An uncompressed imagery GeoTIFF without a mask is written tile by tile as tiles arrive.
CoreResult<bool> ImageryJob::start_assembly(const PlanTileGrid& grid) {
    if (rasters_.empty() || rasters_.front() != RasterKind::geotiff || request_.wantsElevationEncoding ||
        request_.compression != TiffCompression::none || grid.tileCount == 0 ||
        (request_.boundary && !request_.boundary->polygons.empty()))
        return false;
    const ZoomRasterWindow zw = raster_window(request_.bounds, grid, run_.source.tileSize);
    if (zw.window.width > kMaxAssembledWidth) return false;  // refused by the strip writer
    const auto path = staging_->path() / ("imagery-z" + std::to_string(grid.zoom) + ".tif");
    auto assembly = GeotiffAssembly::start(path, grid, zw.window, run_.source.tileSize);
    if (!assembly) return std::unexpected(assembly.error());
    assembly_ = std::move(*assembly);
    return true;
}

// The level's first raster, when it is the imagery GeoTIFF, is written while tiles arrive.
void ImageryJob::start_early_geotiff(const PlanTileGrid& grid) {
    if (rasters_.empty() || rasters_.front() != RasterKind::geotiff || request_.wantsElevationEncoding ||
        grid.tileCount == 0)
        return;
    const ZoomRasterWindow zw = raster_window(request_.bounds, grid, run_.source.tileSize);
    const Polygons* boundary =
        request_.boundary && !request_.boundary->polygons.empty() ? &request_.boundary->polygons : nullptr;
    auto early = std::make_unique<EarlyGeotiff>();
    const std::uint64_t tile_bytes = std::uint64_t{run_.source.tileSize} * run_.source.tileSize * 4;
    // The decoded tiles of a whole row must fit the budget. A 256-pixel tile takes 262144 bytes,
    // so rows of up to 128 tiles are handed over; with 512-pixel tiles the limit is 32.
    const bool hand_over = (std::uint64_t{grid.xMax} - grid.xMin + 1) * tile_bytes <= kHandedPixelsBudget;
    early->raster.emplace(SpoolRaster{spool_->tiles(), grid, zw.window, run_.source.tileSize, boundary, &early->gate,
                                      hand_over ? &early->decoded : nullptr});
    const auto path = staging_->path() / ("imagery-z" + std::to_string(grid.zoom) + ".tif");
    const RasterOutputOptions options{request_.compression, request_.buildPyramid};
    // The thread gets the raw pointer, which stays valid when the unique_ptr is moved into early_
    // below: the object itself does not move.
    auto* e = early.get();
    try {
        early->thread = std::thread([e, path, options, control = control_] {
            e->result = write_geotiff_from_spool(path, *e->raster, options, control);
            // Set after the result is in place, so that feed(), on seeing it true, may read the
            // result without a lock.
            e->done.store(true);
        });
    } catch (const std::system_error&) {
        return;  // written after the download instead
    }
    early_ = std::move(early);
}

void ImageryJob::feed(const PlanTileGrid& grid) {
    // A GeoTIFF written alongside that failed ends the download too.
    if (early_ && early_->done.load() && !*early_->result) return loop_->fail(early_->result->error());
    // Row by row, so that the GeoTIFF's strips can follow the download.
    while (!exhausted_ && in_flight_ < run_.concurrency) {
        if (auto ok = job_checkpoint(control_); !ok) return loop_->fail(ok.error());
        // The position is advanced before the tile is handled, so each way out of the loop body
        // leaves the next position ready. For x 4 to 5 and y 7 to 8 the order is (4,7), (5,7),
        // (4,8), (5,8).
        const std::uint32_t x = next_x_, y = next_y_;
        if (next_x_ < grid.xMax) {
            ++next_x_;
        } else if (next_y_ < grid.yMax) {
            ++next_y_;
            next_x_ = grid.xMin;
        } else {
            exhausted_ = true;
        }
        if (cache_) {
            auto hit = cache_->get(grid.zoom, x, y, run_.source.tileSize, pixels_);
            if (!hit) return loop_->fail(hit.error());
            if (*hit) {
                // A cached tile is processed on the spot and takes no lane, so hits are not slowed
                // by the source's request interval.
                if (auto ok = process(grid.zoom, OutputTile{x, y, std::move(**hit), true}); !ok)
                    return loop_->fail(ok.error());
                continue;
            }
        }
        if (request_.cacheOnly) {
            // In a cache-only run a tile that is not cached counts as missing, and no request is
            // made for it.
            missing(grid.zoom, x, y);
            continue;
        }
        if (!is_history_template(run_.source.urlTemplate))
            if (auto address = tile_url(run_.source, grid.zoom, x, y); !address) return loop_->fail(address.error());
        // There is a free lane whenever in_flight_ is below the concurrency, so front() is valid
        // here.
        const auto lane = lanes_.front();
        lanes_.pop_front();
        observer_count_tile_tried();
        fetch_output_tile(grid.zoom, x, y, lane);
    }
    // Removing the idle callback tells the loop that nothing more will be added. It waits for
    // in_flight_ to reach 0, since a tile still under way may yet need overlays or further source
    // tiles.
    if (exhausted_ && in_flight_ == 0) loop_->set_idle(nullptr);
}

CoreResult<void> ImageryJob::download_grid(const PlanTileGrid& grid) {
    if (auto ok = emit({AcquisitionEvent::Kind::stage, {}, 0, 0, 0}); !ok) return ok;
    next_x_ = grid.xMin;
    next_y_ = grid.yMin;
    // An empty grid is finished from the start; its row table stays empty too, so no row count is
    // derived from its limits.
    exhausted_ = grid.tileCount == 0;
    in_flight_ = 0;
    lanes_.assign(run_.concurrency, SteadyClock::now());
    grid_ = &grid;
    row_tiles_.assign(grid.tileCount == 0 ? 0 : grid.yMax - grid.yMin + 1, 0);
    rows_settled_ = 0;
    if (!rasters_.empty()) {
        auto assembled = start_assembly(grid);
        if (!assembled) return std::unexpected(assembled.error());
        // The spool serves the other rasters and the overviews.
        if (!*assembled || rasters_.size() > 1 || request_.buildPyramid) {
            auto spool = TileSpool::create(staging_->path());
            if (!spool) return std::unexpected(spool.error());
            spool_.emplace(std::move(*spool));
        }
        // At most one of the two ways to write the GeoTIFF during the download is active. When
        // neither can be used, write_zoom_rasters() writes it from the spool afterwards.
        if (!*assembled) start_early_geotiff(grid);
    }
    loop_->set_idle([this, &grid] { feed(grid); });
    auto ran = loop_->run();
    loop_->set_idle(nullptr);
    grid_ = nullptr;
    if (!ran) {
        // The gate is closed with the cause of the failure before the reset joins the thread, so
        // the writer stops waiting for rows and ends.
        if (early_) early_->gate.close(ran.error());
        early_.reset();
        assembly_.reset();
        return ran;
    }
    // Every tile of the level is now either stored or missing. Closing without an error lets the
    // writer finish the remaining strips.
    if (early_) early_->gate.close();
    if (cache_) {
        unflushed_ = 0;
        // The cache is brought up to date before the rasters are written, so a later failure in a
        // raster does not lose the level's downloaded tiles.
        if (auto ok = cache_->flush(); !ok) {
            CoreError e = ok.error();
            e.phase = "cache";
            return std::unexpected(std::move(e));
        }
    }
    return write_zoom_rasters(grid);
}

CoreResult<void> ImageryJob::write_side_json(const std::string& path, std::string id, std::string role,
                                             std::string mime, const json::Value& value) {
    if (auto ok = fs::atomic_write(staging_->path() / path, json::to_pretty(value)); !ok)
        return std::unexpected(io_error(ok.error()));
    // The last argument records these files in EPSG:4326, with the request's bounds.
    auto asset = describe_bundle_asset(staging_->path(), path, std::move(id), std::move(role), std::move(mime),
                                       request_.bounds, false);
    if (!asset) return std::unexpected(asset.error());
    manifest_.assets.push_back(std::move(*asset));
    return {};
}

// The rasters of one zoom level from its spool, their side files, and the run's one preview.
CoreResult<void> ImageryJob::write_zoom_rasters(const PlanTileGrid& grid) {
    if (rasters_.empty()) return {};
    const std::uint16_t tile_size = run_.source.tileSize;
    const ZoomRasterWindow zw = raster_window(request_.bounds, grid, tile_size);
    const Polygons* boundary = request_.boundary && !request_.boundary->polygons.empty()
                                   ? &request_.boundary->polygons
                                   : nullptr;
    static const SpoolTiles no_tiles;
    // There is no spool when the assembly alone produces the level's output: one GeoTIFF without
    // overviews. The empty tile list then only fills the structure and is not read, as finish()
    // gets a null pointer in that case.
    const SpoolRaster raster{spool_ ? spool_->tiles() : no_tiles, grid, zw.window, tile_size, boundary};
    const RasterOutputOptions options{request_.compression, request_.buildPyramid};
    const auto& dir = staging_->path();
    for (const RasterKind kind : rasters_) {
        if (auto ok = emit({AcquisitionEvent::Kind::stage, {}, 1, 0, 0}); !ok) return ok;
        const RasterFormat format = raster_format(kind);
        const std::string zoom = std::to_string(grid.zoom);
        const std::string name = "imagery-z" + zoom + "." + std::string(format.extension);
        const auto path = dir / name;
        // Starts as an error and is replaced by the branch that writes the raster.
        CoreResult<RgbaImage> preview = std::unexpected(CoreError());
        std::optional<WrittenFile> written;
        if (kind == RasterKind::geotiff && assembly_) {
            auto finished = assembly_->finish(request_.buildPyramid ? &raster : nullptr, control_);
            assembly_.reset();
            if (!finished) return std::unexpected(finished.error());
            // The digest was taken during the writing, which spares reading a possibly very large
            // file again.
            written = WrittenFile{std::move(finished->sha256), finished->bytes};
            preview = std::move(finished->preview);
        } else if (kind == RasterKind::geotiff && early_) {
            // The result may be read only once the thread has ended. The gate was closed in
            // download_grid(), so the writer is not left waiting for further rows.
            early_->thread.join();
            preview = std::move(*early_->result);
            early_.reset();
        } else switch (kind) {
            case RasterKind::geotiff:
                preview = request_.wantsElevationEncoding
                              ? write_elevation_geotiff_from_spool(path, raster, options, control_)
                              : write_geotiff_from_spool(path, raster, options, control_);
                break;
            case RasterKind::png: preview = write_png_from_spool(path, raster, control_); break;
            case RasterKind::jpeg: preview = write_jpeg_from_spool(path, raster, request_.jpegQuality, control_); break;
        }
        if (!preview) return std::unexpected(preview.error());
        std::optional<ReprojectedRaster> reprojected;
        if (reproject_) {
            if (auto ok = emit({AcquisitionEvent::Kind::stage, {}, 2, 0, 0}); !ok) return ok;
            // Works on the finished file at `path`. The preview in memory is not transformed, and
            // is recorded below with the window's bounds.
            auto done = run_.reproject(path, zw.bounds, *request_.targetCrs, run_.cancel, run_.pause);
            if (!done) return std::unexpected(done.error());
            reprojected = std::move(*done);
            written.reset();  // the file was rewritten
        }
        std::string id = "imagery-z" + zoom;
        // The GeoTIFF has the plain id and the other formats add their extension, for example
        // "imagery-z12" and "imagery-z12-png", which keeps the ids of one level apart.
        if (kind != RasterKind::geotiff) id += "-" + std::string(format.extension);
        auto asset = describe_bundle_asset(dir, name, std::move(id), "analysis", std::string(format.mime), zw.bounds,
                                           true, std::move(written));
        if (!asset) return std::unexpected(asset.error());
        asset->width = zw.window.width;
        asset->height = zw.window.height;
        // The transform changes the pixel grid, so the size set just above is replaced, and the
        // new geoTransform is recorded for verify_geotiff_asset() to compare with the file.
        if (reprojected) {
            asset->crs = *request_.targetCrs;
            asset->geoTransform = reprojected->geoTransform;
            asset->crsDefinition = reprojected->crsDefinition;
            asset->width = reprojected->width;
            asset->height = reprojected->height;
        }
        manifest_.assets.push_back(std::move(*asset));

        std::vector<std::string> sides;
        // Without a reprojection the side files are written here. With one they are only named
        // here and must already exist, because hashing an absent file fails the job. PNG and JPEG
        // list them even when sidecars are switched off.
        if (request_.generateSidecars && !reprojected) {
            auto files = write_world_files(path, grid, zw.window, tile_size);
            if (!files) return std::unexpected(files.error());
            sides = {files->first.filename().string(), files->second.filename().string()};
        } else if (reprojected && (request_.generateSidecars || kind != RasterKind::geotiff)) {
            sides = {"imagery-z" + zoom + ".prj", "imagery-z" + zoom + "." + std::string(format.world_extension)};
        }
        for (const auto& side : sides) {
            // The .prj name has no format in it, so several rasters of one level share it; it is
            // entered in the manifest once.
            if (listed(side)) continue;
            auto described = describe_bundle_asset(dir, side, "sidecar-" + side, "metadata", "text/plain", zw.bounds, true);
            if (!described) return std::unexpected(described.error());
            if (reprojected) described->crs = *request_.targetCrs;
            manifest_.assets.push_back(std::move(*described));
        }

        // The bundle has one preview, taken from the first raster of the first level written;
        // later rasters skip this block.
        if (!preview_written_) {
            auto png = encode_png(*preview);
            if (!png) return std::unexpected(io_error(png.error()));
            if (auto ok = fs::atomic_write(dir / "preview.png", *png); !ok) return std::unexpected(io_error(ok.error()));
            auto described =
                describe_bundle_asset(dir, "preview.png", "imagery-preview", "preview", "image/png", zw.bounds, true);
            if (!described) return std::unexpected(described.error());
            described->width = preview->width;
            described->height = preview->height;
            manifest_.assets.push_back(std::move(*described));
            preview_written_ = true;
        }
    }
    // The spool belongs to one level. The next download_grid() creates a fresh one if it needs it.
    spool_.reset();
    return {};
}

CoreResult<Manifest> ImageryJob::publish() {
    // An order of its own: the deadline first.
    if (SteadyClock::now() - control_.start >= control_.limit)
        return core_fail("TIMEOUT", "Job deadline exceeded before publication");
    if (run_.cancel && run_.cancel->load()) return core_fail("CANCELLED", "Download cancelled before publication");
    if (run_.pause && run_.pause->load()) return core_fail("PAUSED", "Download paused before publication");
    // Must run before the manifest is turned into text, since it adds assets and warnings. The
    // manifest is written last, when the files it lists have their final digests.
    if (auto ok = write_history_metadata(); !ok) return std::unexpected(ok.error());
    const auto text = write_manifest(manifest_);
    if (auto ok = fs::atomic_write(staging_->path() / "manifest.json", text); !ok)
        return std::unexpected(io_error(ok.error()));
    std::error_code ec;
    // Gives a clear error in the usual case; the rename below has the last word if the directory
    // appears in between.
    if (std::filesystem::exists(request_.outputDirectory, ec))
        return core_fail("OUTPUT_CONFLICT", "Output directory appeared during processing");
    // Never replaces a folder that appeared since the check, even an empty one.
    if (::renameat2(AT_FDCWD, staging_->path().c_str(), AT_FDCWD, request_.outputDirectory.c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            return core_fail("OUTPUT_CONFLICT", "Output directory appeared during processing");
        return std::unexpected(io_error(std::strerror(errno)));
    }
    // Called only after the rename succeeded. On the earlier returns the flag stays unset, and the
    // folder is deleted along with the job.
    staging_->published();
    return manifest_;
}

// One selection file per historical layer, numbered by layer (0 the base source).
CoreResult<void> ImageryJob::write_history_metadata() {
    for (std::size_t layer = 0; layer <= request_.overlaySources.size(); ++layer) {
        const auto& source = layer_source(layer);
        if (!is_history_template(source.urlTemplate)) continue;
        std::vector<std::array<std::uint32_t, 3>> tiles;
        for (const auto& grid : request_.tileGrids)
            for (auto y = grid.yMin; y <= grid.yMax && grid.tileCount > 0; ++y)
                for (auto x = grid.xMin; x <= grid.xMax; ++x) tiles.push_back({x, grid.zoom, y});
        auto selection = run_.history->select(source.urlTemplate, tiles);
        if (!selection) return std::unexpected(history_error_to_core_error(selection.error()));
        const auto id = "google-earth-history-" + std::to_string(layer);
        if (auto ok = write_side_json(id + ".json", id, "metadata", "application/json", *selection); !ok) return ok;
        manifest_.quality.warnings.emplace_back(
            "Google Earth history index dates are not verified acquisition dates for every pixel; per-cell selections "
            "and provider credits are retained in the history metadata.");
    }
    return {};
}

CoreResult<Manifest> ImageryJob::execute() {
    // Checked before start(), so a run that cannot fetch its historical layers ends without
    // creating folders or opening the cache.
    const bool history_service = run_.history && run_.history->tile_fetch && run_.history->select;
    if (!history_service &&
        (is_history_template(run_.source.urlTemplate) ||
         std::any_of(request_.overlaySources.begin(), request_.overlaySources.end(),
                     [](const HttpSource& s) { return is_history_template(s.urlTemplate); })))
        return std::unexpected(history_error_to_core_error("EARTH_CACHE: history storage is not initialized"));
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    for (const auto& grid : request_.tileGrids)
        if (auto ok = download_grid(grid); !ok) return std::unexpected(ok.error());
    if (completed_ == 0 && is_history_template(run_.source.urlTemplate) && !manifest_.quality.missing.empty())
        return core_fail("SOURCE_TIME_UNAVAILABLE",
                         "所选日期或之前的历史影像在此范围没有完整可用瓦片；已确认的日期和任务保留，未替换为实时影像");
    // Nothing was stored in any level, so no bundle is published. A run with at least one tile
    // goes on and is marked partial if others are missing.
    if (completed_ == 0) {
        // The status the source answered for its missing tiles names what it said.
        CoreError e("SOURCE_UNAVAILABLE", "No imagery tiles were available for the approved plan");
        e.http_status = missing_status_;
        return std::unexpected(std::move(e));
    }
    auto& quality = manifest_.quality;
    // Tiles fail in the order their transfers end: the manifest lists them in tile order.
    std::ranges::sort(quality.missing);
    quality.missingTiles = quality.missing.size();
    if (quality.missingTiles > 0) {
        quality.status = "partial";
        quality.warnings.push_back(std::to_string(quality.missingTiles) +
                                   " tile(s) were unavailable from the source or verified local cache; transparent "
                                   "GeoTIFF pixels and absent container rows mark missing coverage. Retry missing "
                                   "tiles with a new recovery plan.");
    }
    if (auto ok = emit({AcquisitionEvent::Kind::stage, {}, 1, 0, 0}); !ok) return std::unexpected(ok.error());
    if (mbtiles_) {
        // finish() uses the writer up and closes the file, so the digest it returns belongs to the
        // complete container. The writer is then dropped before its result is examined.
        auto asset = std::move(*mbtiles_).finish();
        mbtiles_.reset();
        if (!asset) return std::unexpected(asset.error());
        auto described = describe_bundle_asset(staging_->path(), asset->file, asset->kind, "offline", asset->media_type,
                                               request_.bounds, false, WrittenFile{asset->sha256, asset->bytes});
        if (!described) return std::unexpected(described.error());
        manifest_.assets.push_back(std::move(*described));
    }
    if (containers_) {
        auto assets = tile_exports_finish(std::move(*containers_));
        containers_.reset();
        if (!assets) return std::unexpected(assets.error());
        for (const auto& a : *assets) {
            auto described = describe_bundle_asset(staging_->path(), a.file, a.kind, "offline", a.media_type,
                                                   request_.bounds, false, WrittenFile{a.sha256, a.bytes});
            if (!described) return std::unexpected(described.error());
            // The containers are described in EPSG:4326 by default; the GeoPackage is the
            // exception, matching the 3857 that check_geopackage() expects inside the file.
            if (a.media_type == "application/geopackage+sqlite3") described->crs = "EPSG:3857";
            manifest_.assets.push_back(std::move(*described));
        }
    }
    return publish();
}

}  // namespace

CoreResult<Manifest> execute_imagery_job(const ImageryRun& run) {
    // The job lives just for this call. On an error its destructor joins a GeoTIFF thread that is
    // still running and removes the staging folder.
    ImageryJob job(run);
    return job.execute();
}

}  // namespace tellan::core
