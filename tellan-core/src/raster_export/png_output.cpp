// The PNG raster of a bundle, streamed band by band from the spool.
#include <algorithm>

#include "tellan/core/raster_export/png_stream.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tiff_fields.hpp"

namespace tellan::core {
namespace {

// At this width one row of 4-byte pixels is 33554432 bytes, exactly the strip budget, so a band of
// a single row still fits in it.
constexpr std::uint64_t kMaxPngWidth = 8388608;
constexpr int kPngLevel = 6;

}  // namespace

CoreResult<RgbaImage> write_png_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                           const JobControl& job) {
    const auto& w = raster.window;
    if (w.width > kMaxPngWidth) return core_fail("RESOURCE_LIMIT", "Raster row exceeds the export buffer");
    // With 256-pixel tiles and a width of 100000, 33554432 / 400000 gives 83 rows a band; narrow
    // windows get a full tile height.
    const std::uint32_t rps = tiff::rows_per_strip(w.width, raster.tile_size);
    RgbaImage preview = preview_canvas(w);
    std::uint32_t cursor = 0;
    auto file = BufferedFile::create(path);
    if (!file) return std::unexpected(file.error());
    auto png = PngStream::start(*file, w.width, w.height, kPngLevel);
    if (!png) return std::unexpected(png.error());
    for (std::uint32_t r0 = 0; r0 < w.height; r0 += rps) {
        const std::uint32_t n = std::min(w.height - r0, rps);
        if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
        auto band = tile_spool_strip(raster, r0, n);
        if (!band) return std::unexpected(band.error());
        // The mask wants the band's corner in pixels from the grid's origin, hence w.y + r0. It
        // runs before the next two steps so that the preview and the file show the same masked
        // pixels.
        if (raster.boundary) boundary_mask(*band, *raster.boundary, raster.grid, raster.tile_size, w.x, w.y + r0);
        downscale_strip_rows(*band, r0, w.width, w.height, preview, cursor);
        if (auto r = png->write_rows(band->pixels); !r) return std::unexpected(r.error());
    }
    // The loop checks before each band, so this catches a stop that came during the last one.
    if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
    // finish() still writes through the file's buffer, so the flush has to come after it.
    if (auto r = png->finish(); !r) return std::unexpected(r.error());
    if (auto r = file->flush(); !r) return std::unexpected(r.error());
    return preview;
}

}  // namespace tellan::core
