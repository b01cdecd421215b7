// Elevation GeoTIFF: terrarium tiles decoded to float32 heights, -9999 where there is no
// data, with overviews sampled from the spool in the same loop.
#include <algorithm>
#include <cmath>

#include "spool_levels.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tiff_fields.hpp"

namespace tellan::core {
namespace {

using tiff::compression_code;
using tiff::georeference_fields;
using tiff::kAscii;
using tiff::long1;
using tiff::rows_per_strip;
using tiff::shorts;

constexpr std::uint64_t kMaxLevelWidth = 8388608;
constexpr std::uint32_t kLevelRows = 256;
constexpr std::uint32_t kElevationOverviewStop = 256;
constexpr std::uint32_t kElevationLastFactor = 2147483648u;
constexpr float kNoData = -9999.0f;

// Maps heights from -1000 to 5000 onto 0 to 255 and clamps the rest: 2000 gives 3000 / 6000 * 255
// = 127.5, cut to 127.
std::uint8_t grey(float v) {
    const float g = std::min(255.0f, std::max(0.0f, (v + 1000.0f) / 6000.0f * 255.0f));
    return static_cast<std::uint8_t>(g);
}

// The text counts its closing zero byte, hence the explicit length 6; a string built from the
// literal alone would stop before it. Six bytes also fit inside the directory entry.
TiffField nodata_field() {
    TiffField f{42113, kAscii, 6, std::string("-9999\0", 6)};
    return f;
}

}  // namespace

// Red counts steps of 256, green units and blue 1/256 units, shifted down by 32768: (128, 10, 128)
// gives 32768 + 10 + 0.5 - 32768 = 10.5.
float terrarium_height(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return (static_cast<float>(r) * 256.0f + static_cast<float>(g) + static_cast<float>(b) * 0.00390625f) - 32768.0f;
}

// Each pass of the outer loop writes one complete image, strips first and then their directory.
// The first pass has full size and also fills the preview; each later one doubles f and takes
// every f-th window pixel straight from the spool, so no level is derived from the one before.
CoreResult<RgbaImage> write_elevation_geotiff_from_spool(const std::filesystem::path& path,
                                                         const SpoolRaster& raster,
                                                         const RasterOutputOptions& options, const JobControl& job) {
    const auto& w = raster.window;
    auto writer = GeoTiffWriter::create(path);
    if (!writer) return std::unexpected(writer.error());
    RgbaImage preview = preview_canvas(w);
    std::uint32_t cursor = 0;
    // The pixel loop below indexes tiles without bounds checks, so a tile of another size has to
    // end the export.
    const auto refuse_size = [&](const RgbaImage& tile) -> CoreResult<void> {
        if (tile.width != raster.tile_size || tile.height != raster.tile_size)
            return core_fail("INVALID_TILE", "Elevation tile dimensions changed");
        return {};
    };

    for (std::uint64_t f = 1;; f *= 2) {
        // Sizes round up so that a partial last step still gets a pixel: width 1001 at f = 8 gives
        // 126, where 1000 gives 125.
        const auto lw64 = (std::uint64_t{w.width} + f - 1) / f;
        if (lw64 > kMaxLevelWidth) return core_fail("RESOURCE_LIMIT", "Elevation strip is too wide");
        const auto lw = static_cast<std::uint32_t>(lw64);
        const auto lh = static_cast<std::uint32_t>((std::uint64_t{w.height} + f - 1) / f);
        if (auto r = writer->begin_image(); !r) return std::unexpected(r.error());
        const std::uint32_t rps = rows_per_strip(lw, kLevelRows);
        std::vector<float> samples;
        for (std::uint32_t r0 = 0; r0 < lh; r0 += rps) {
            const std::uint32_t n = std::min(lh - r0, rps);
            if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
            // Refilled for each strip, since pixels that no tile covers, or whose tile pixel has
            // alpha 0, are skipped below and must read as no data.
            samples.assign(std::size_t(lw) * n, kNoData);
            auto filled = spool_levels::visit_level_tiles(
                raster, {static_cast<std::uint32_t>(f), lw, r0, n}, refuse_size, [&](const spool_levels::TileSpan& s) {
                    for (std::uint64_t i = s.row_begin; i < s.row_end; ++i) {
                        // Level row i shows window row i * f; adding the window's origin and
                        // taking off the tile's top turns it into a row of the tile.
                        const std::uint64_t ty = w.y + i * f - s.top;
                        for (std::uint64_t j = s.col_begin; j < s.col_end; ++j) {
                            const std::uint64_t tx = w.x + j * f - s.left;
                            const auto* p = s.tile.pixels.data() + (ty * s.tile.width + tx) * 4;
                            if (p[3] == 0) continue;
                            samples[(i - r0) * lw + j] = terrarium_height(p[0], p[1], p[2]);
                        }
                    }
                });
            if (!filled) return std::unexpected(filled.error());
            if (f == 1) {
                // Preview rows whose source row lies in this strip, as the row downscaler picks them.
                const std::uint64_t end = std::uint64_t{r0} + n;
                // The cursor lives across strips: a preview row whose source row lies beyond this
                // strip waits for the strip that holds it. With a window 1000 high and a preview
                // of 250, row 64 needs source row 256, so a strip ending at 256 stops there.
                while (cursor < preview.height) {
                    const std::uint64_t t = std::uint64_t{cursor} * w.height / preview.height;
                    if (t >= end) break;
                    auto* dst = preview.pixels.data() + std::size_t(cursor) * preview.width * 4;
                    for (std::uint64_t j = 0; j < preview.width; ++j) {
                        const float v = samples[(t - r0) * lw + j * w.width / preview.width];
                        // Pixels without data stay as preview_canvas made them.
                        if (v == kNoData) continue;
                        const auto g = grey(v);
                        dst[j * 4] = dst[j * 4 + 1] = dst[j * 4 + 2] = g;
                        dst[j * 4 + 3] = 255;
                    }
                    ++cursor;
                }
            }
            auto stored = compress_strip(
                std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)),
                options.compression);
            if (!stored) return std::unexpected(stored.error());
            if (auto r = writer->append_strip(*stored); !r) return std::unexpected(r.error());
        }
        std::vector<TiffField> fields{long1(256, lw),
                                      long1(257, lh),
                                      shorts(258, {32}),
                                      shorts(259, {compression_code(options.compression)}),
                                      shorts(262, {1}),
                                      shorts(277, {1}),
                                      long1(278, rps),
                                      shorts(339, {3}),
                                      nodata_field()};
        // The georeference goes on the full-size image alone; the smaller ones are marked by tag
        // 254 as reduced-resolution copies.
        if (f == 1) {
            for (auto& g : georeference_fields(raster)) fields.push_back(std::move(g));
        } else {
            fields.push_back(long1(254, 1));
        }
        if (auto r = writer->finish_directory(std::move(fields)); !r) return std::unexpected(r.error());
        // Tested after the level is written, so the last one is the first whose longer side is at
        // most 256: 1000, 500, 250, then stop. Without a pyramid the loop ends after the full-size
        // image.
        if (!options.build_pyramid || std::max(lw, lh) <= kElevationOverviewStop) break;
        // Another doubling would give 4294967296, which no longer fits the 32-bit factor handed to
        // the tile visitor.
        if (f >= kElevationLastFactor) return core_fail("RESOURCE_LIMIT", "Elevation overview scale overflow");
    }
    if (auto stop = job_checkpoint(job); !stop) return std::unexpected(stop.error());
    if (auto r = writer->sync(); !r) return std::unexpected(r.error());
    return preview;
}

}  // namespace tellan::core
