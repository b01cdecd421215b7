// One approved imagery download from its first check to its published bundle: validation,
// the storage check, the tile caches, every tile of every zoom level through the job's
// request lanes on one fetch loop, overlay compositing, the tile containers and the
// publication of the staging folder with its manifest.json.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/http/client.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/imagery/fetched_tile.hpp"
#include "tellan/core/imagery_request.hpp"
#include "tellan/core/raster_export/tile_spool.hpp"

namespace tellan::core {

// What the run reports to its job while it works.
struct AcquisitionEvent {
    // attempt: a tile request's try failed (the observer holds it); nothing else to record.
    enum class Kind { diagnostic, stage, progress, attempt };
    Kind kind = Kind::progress;
    json::Value diagnostic;   // Kind::diagnostic
    std::uint8_t stage = 0;   // Kind::stage: 0 downloading, 1 assembling, 2 reprojecting
    std::uint64_t completed = 0;
    std::uint64_t total = 0;  // Kind::progress
};
// Answers whether the run may go on; its error (a pause, a cancel) ends the run.
using AcquisitionEventSink = std::function<CoreResult<void>(const AcquisitionEvent&)>;

// The job's tile cache: the cache folder, the job id and the plan hash it is bound to.
struct JobCacheBinding {
    std::filesystem::path cache_folder;
    std::string job_id;
    std::string plan_hash;
};

// A raster rewritten in the target CRS at its own path, with its ".prj" and world file beside it.
struct ReprojectedRaster {
    std::array<double, 6> geoTransform{};
    std::string crsDefinition;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Reprojects the raster at `path` whose bounds are west, south, east, north (degrees) into
// `target_crs`, watching the job's flags.
using RasterReprojector = std::function<CoreResult<ReprojectedRaster>(
    const std::filesystem::path& path, const std::array<double, 4>& bounds, const std::string& target_crs,
    const std::atomic<bool>* cancel, const std::atomic<bool>* pause)>;

// The historical-imagery service of "tellan-earth-history:" sources.
struct HistoryService {
    using TileAnswer = std::expected<std::string, std::string>;  // encoded image, or the service's failure text
    // Starts one tile and returns at once; `answer` may be called from any thread, once.
    // `client` lives until the run ends; an answer that comes after it is dropped.
    std::function<void(const std::string& url_template, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                       const http::Client& client, std::function<void(TileAnswer)> answer)>
        tile_fetch;
    // The selection record of a source over the plan's tiles, each as (x, zoom, y), or the failure text.
    std::function<std::expected<json::Value, std::string>(const std::string& url_template,
                                                          const std::vector<std::array<std::uint32_t, 3>>& tiles)>
        select;
};

// The pixel rectangle of a zoom level's raster inside its tile block, and the rectangle's bounds.
struct ZoomRasterWindow {
    RasterWindow window;
    std::array<double, 4> bounds{};  // west, south, east, north
};
ZoomRasterWindow raster_window(const std::array<double, 4>& plan_bounds, const PlanTileGrid& grid,
                               std::uint16_t tile_size);

struct ImageryRun {
    // The proxy decided for the job's source; none for a direct connection.
    std::optional<std::string> proxy;
    // The proxy decided for each overlay's own address, by overlay; one not given goes as the
    // source's requests do.
    std::vector<std::optional<std::string>> overlay_proxies;
    // Test seam for loopback fixtures (name resolution, an extra CA); never user settings.
    std::vector<std::string> resolve;
    std::string extra_ca_file;

    ImageryJobRequest request;
    HttpSource source;
    std::optional<std::string> token;
    std::vector<std::optional<std::string>> overlay_tokens;  // by overlay, when keyed
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;
    std::optional<JobCacheBinding> cache;
    std::size_t concurrency = 30;
    AcquisitionEventSink sink;
    // Whether a reprojection service (the GIS runtime) is installed, and the service.
    bool reprojection_available = false;
    RasterReprojector reproject;
    // None until the historical-imagery client is installed: historical runs then end coded.
    std::optional<HistoryService> history;
};

inline constexpr std::string_view kStagingPrefix = ".tellan-agent-stage-";

// Removes the staging folders directly in `parent` that no live run holds (runs killed
// before they published); gives how many went. Unreadable entries are passed over.
std::size_t remove_unowned_staging(const std::filesystem::path& parent);

// "source over" with straight alpha in integer arithmetic, in place on `base`.
void composite_over(RgbaImage& base, const RgbaImage& overlay);

CoreResult<Manifest> execute_imagery_job(const ImageryRun& run);

}  // namespace tellan::core
