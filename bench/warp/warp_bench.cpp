// Warps a 4096 x 4096 output (16 x 16 tiles of 256 pixels over Beijing) from decoded
// 256-pixel source tiles published on GCJ-02, with our warp and with GDAL's warper doing
// the same reprojection: the same per-pixel coordinate function, bilinear resampling with
// the source alpha, one thread. GDAL runs once with the exact transform for every pixel
// and once with its default approximation (0.125 pixel error, as gdalwarp does).
#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <gdalwarper.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tellan/core/source_coordinates.hpp"

namespace {

using namespace tellan::core;

constexpr std::uint16_t kTile = 256;
constexpr std::uint8_t kZoom = 14;
// Column 13480 of 16384 starts near 116.19 E. The output takes the 16 columns up to 13495.
constexpr std::uint32_t kFirstColumn = 13480;  // Beijing at zoom 14
constexpr std::uint32_t kFirstRow = 6200;
constexpr std::uint32_t kTilesAcross = 16;
constexpr int kOutput = kTile * kTilesAcross;  // 4096

constexpr double kPi = 3.141592653589793;

// The source: every tile any output tile touches, with a smooth pattern and some
// transparent pixels, plus the same pixels as one mosaic for GDAL.
struct Source {
    // Keyed by absolute column and row at kZoom, the numbering that source_tiles_for_output
    // returns.
    SourceTileImages tiles;
    // The rectangle of tiles the mosaic covers. first_column and first_row tie mosaic pixel (0, 0)
    // to its place in the world.
    std::uint32_t first_column = 0, first_row = 0, columns = 0, rows = 0;
    std::vector<std::uint8_t> mosaic;  // band-interleaved by pixel, RGBA
};

// Built on the first call and shared from then on. The benchmarks call it before their loops so
// that building it is not timed.
const Source& source() {
    static const Source s = [] {
        Source out;
        // The minima start at the largest value and the maxima at 0, so the first tile seen sets
        // all four.
        std::uint32_t min_c = UINT32_MAX, min_r = UINT32_MAX, max_c = 0, max_r = 0;
        for (std::uint32_t r = 0; r < kTilesAcross; ++r) {
            for (std::uint32_t c = 0; c < kTilesAcross; ++c) {
                // The datum offset shifts each output tile's footprint, so the tiles needed are
                // not simply those with the same numbers.
                auto warp = source_tiles_for_output(kZoom, kFirstColumn + c, kFirstRow + r, kTile);
                for (auto index : warp->tiles) {
                    min_c = std::min(min_c, index.column);
                    min_r = std::min(min_r, index.row);
                    max_c = std::max(max_c, index.column);
                    max_r = std::max(max_r, index.row);
                }
            }
        }
        out.first_column = min_c;
        out.first_row = min_r;
        // Both ends count: columns 13480 to 13496 would be 17.
        out.columns = max_c - min_c + 1;
        out.rows = max_r - min_r + 1;
        // Widened to size_t first, so the byte counts below are not computed in 32 bits.
        const std::size_t width = std::size_t{out.columns} * kTile;
        out.mosaic.assign(width * out.rows * kTile * 4, 0);
        // The fixed seed gives the same pixels on every run, so runs can be compared.
        std::mt19937 random(1);
        for (std::size_t y = 0; y < out.rows * kTile; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                std::uint8_t* p = &out.mosaic[(y * width + x) * 4];
                // The mask wraps the ramp at 256: x = 100, y = 0 gives 300, stored as 44.
                p[0] = static_cast<std::uint8_t>((x * 3 + y) & 0xFF);
                p[1] = static_cast<std::uint8_t>((x + y * 5) & 0xFF);
                p[2] = static_cast<std::uint8_t>(random() & 0xFF);
                // Cuts the picture into cells of 97 x 89 pixels and makes one in seven along each
                // row of cells fully transparent. Pixel (0, 0) has 0 + 0 and is clear; (100, 0)
                // has 1 + 0 and is opaque.
                p[3] = (x / 97 + y / 89) % 7 == 0 ? 0 : 255;
            }
        }
        for (std::uint32_t r = 0; r < out.rows; ++r) {
            for (std::uint32_t c = 0; c < out.columns; ++c) {
                RgbaImage tile{kTile, kTile, std::vector<std::uint8_t>(kTile * kTile * 4)};
                for (int y = 0; y < kTile; ++y) {
                    // Start of the tile's row y in the mosaic: r = 1, c = 2, y = 3 is mosaic row
                    // 259 from pixel 512 on.
                    const std::uint8_t* row = &out.mosaic[((std::size_t{r} * kTile + y) * width + std::size_t{c} * kTile) * 4];
                    std::copy(row, row + kTile * 4, tile.pixels.begin() + y * kTile * 4);
                }
                out.tiles[{min_c + c, min_r + r}] = std::move(tile);
            }
        }
        return out;
    }();
    return s;
}

// Our warp: every output tile from its own source tile set.
std::vector<std::uint8_t> warp_with_core() {
    const Source& s = source();
    std::vector<std::uint8_t> output(std::size_t{kOutput} * kOutput * 4);
    for (std::uint32_t r = 0; r < kTilesAcross; ++r) {
        for (std::uint32_t c = 0; c < kTilesAcross; ++c) {
            // The decoded tiles are shared by all output tiles, as a tile cache holds them.
            auto warp = source_tiles_for_output(kZoom, kFirstColumn + c, kFirstRow + r, kTile);
            auto image = resample_from_source_tiles(*warp, s.tiles);
            for (int y = 0; y < kTile; ++y) {
                // Puts the tile's row in its place in the full picture: r = 0, c = 1, y = 2 starts
                // at pixel 2 * 4096 + 256 = 8448, byte 33792.
                std::copy_n(image->pixels.begin() + y * kTile * 4, kTile * 4,
                            output.begin() + ((std::size_t{r} * kTile + y) * kOutput + std::size_t{c} * kTile) * 4);
            }
        }
    }
    return output;
}

// GDAL's transformer: output pixel/line to source mosaic pixel/line through the same
// offset formula (and back by fixed-point iteration, which GDAL uses only for windows).
struct GcjTransform {
    // Width of the whole world in pixels at this zoom: 256 * 16384 = 4,194,304.
    double world = 0;
    double out_x = 0, out_y = 0;  // output origin in world pixels
    double src_x = 0, src_y = 0;  // mosaic origin in world pixels
};

// Takes a world pixel to longitude and latitude, applies the GCJ-02 offset and projects the result
// back to a world pixel. Both the exact and the approximate GDAL runs rest on it.
void output_to_world_source(const GcjTransform& t, double X, double Y, double& sx, double& sy) {
    double lon = X / t.world * 360.0 - 180.0;
    double lat = std::atan(std::sinh((1.0 - 2.0 * Y / t.world) * kPi)) * 57.29577951308232;
    auto [glon, glat] = wgs84_to_gcj02(lon, lat);
    // Where the offset function leaves the point as it was, the pixel is passed through, which
    // avoids rounding from projecting there and back.
    if (glon == lon && glat == lat) {
        sx = X;
        sy = Y;
        return;
    }
    double phi = glat * 0.017453292519943295;
    sx = (glon + 180.0) / 360.0 * t.world;
    // Forward Web Mercator: at the equator the logarithm is 0 and the result is half the world's
    // height.
    sy = (1.0 - std::log(1.0 / std::cos(phi) + std::tan(phi)) / kPi) * 0.5 * t.world;
}

// Has the signature GDAL expects of a transformer: it overwrites x and y in place and sets ok for
// each point. The unnamed pointer is the z array, which plays no part here.
int gcj_transform(void* arg, int dst_to_src, int count, double* x, double* y, double*, int* ok) {
    const auto& t = *static_cast<GcjTransform*>(arg);
    for (int i = 0; i < count; ++i) {
        double sx, sy;
        if (dst_to_src) {
            // GDAL passes pixels relative to the output raster. They are moved to world pixels for
            // the formula and then made relative to the mosaic.
            output_to_world_source(t, t.out_x + x[i], t.out_y + y[i], sx, sy);
            x[i] = sx - t.src_x;
            y[i] = sy - t.src_y;
        } else {
            double X = t.src_x + x[i], Y = t.src_y + y[i];
            double guess_x = X, guess_y = Y;
            // Each step adds what is still missing. With a constant offset of 10 and target 1000,
            // the guess 1000 lands on 1010, the next guess is 990, and that lands on 1000. The
            // real offset varies slowly, so a few steps come close.
            for (int k = 0; k < 3; ++k) {
                output_to_world_source(t, guess_x, guess_y, sx, sy);
                guess_x += X - sx;
                guess_y += Y - sy;
            }
            x[i] = guess_x - t.out_x;
            y[i] = guess_y - t.out_y;
        }
        ok[i] = TRUE;
    }
    return TRUE;
}

std::vector<std::uint8_t> warp_with_gdal(bool approximate) {
    const Source& s = source();
    const int src_w = static_cast<int>(s.columns * kTile), src_h = static_cast<int>(s.rows * kTile);
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDataset* src = mem->Create("", src_w, src_h, 4, GDT_Byte, nullptr);
    // The spacings 4, src_w * 4 and 1 describe RGBA interleaved by pixel. The const_cast is needed
    // because RasterIO takes one pointer type for both directions; GF_Write only reads the buffer.
    CPLErr written = src->RasterIO(GF_Write, 0, 0, src_w, src_h, const_cast<std::uint8_t*>(s.mosaic.data()), src_w, src_h,
                        GDT_Byte, 4, nullptr, 4, std::int64_t{src_w} * 4, 1);
    if (written != CE_None) std::abort();
    GDALDataset* dst = mem->Create("", kOutput, kOutput, 4, GDT_Byte, nullptr);

    // The transformer argument points to this object, directly or through the approximate
    // transformer, so it must live until the warp has finished.
    GcjTransform t;
    t.world = static_cast<double>(kTile) * (1 << kZoom);
    t.out_x = static_cast<double>(kFirstColumn) * kTile;
    t.out_y = static_cast<double>(kFirstRow) * kTile;
    t.src_x = static_cast<double>(s.first_column) * kTile;
    t.src_y = static_cast<double>(s.first_row) * kTile;

    GDALWarpOptions* options = GDALCreateWarpOptions();
    options->hSrcDS = src;
    options->hDstDS = dst;
    // Only the colours count as bands to warp. Alpha is band 4, named separately below, so that it
    // weights the resampling.
    options->nBandCount = 3;
    // GDALDestroyWarpOptions frees these arrays with GDAL's own allocator, so they must come from
    // CPLMalloc.
    options->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int) * 3));
    options->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int) * 3));
    // GDAL counts bands from 1.
    for (int b = 0; b < 3; ++b) options->panSrcBands[b] = options->panDstBands[b] = b + 1;
    options->nSrcAlphaBand = 4;
    options->nDstAlphaBand = 4;
    options->eResampleAlg = GRA_Bilinear;
    // Allows 1 GiB per chunk. A smaller limit would make ChunkAndWarpImage cut the output into
    // more pieces.
    options->dfWarpMemoryLimit = 1024.0 * 1024 * 1024;
    options->papszWarpOptions = CSLSetNameValue(options->papszWarpOptions, "NUM_THREADS", "1");
    void* approx = nullptr;
    if (approximate) {
        // Calls gcj_transform for a few points of a scanline and interpolates between them,
        // splitting the line where the error would pass 0.125 pixel.
        approx = GDALCreateApproxTransformer(gcj_transform, &t, 0.125);
        options->pfnTransformer = GDALApproxTransform;
        options->pTransformerArg = approx;
    } else {
        options->pfnTransformer = gcj_transform;
        options->pTransformerArg = &t;
    }
    GDALWarpOperation operation;
    // Initialize keeps its own copy of the options, so the original is still freed below.
    operation.Initialize(options);
    (void)operation.ChunkAndWarpImage(0, 0, kOutput, kOutput);

    std::vector<std::uint8_t> output(std::size_t{kOutput} * kOutput * 4);
    CPLErr read = dst->RasterIO(GF_Read, 0, 0, kOutput, kOutput, output.data(), kOutput, kOutput, GDT_Byte, 4, nullptr, 4,
                        std::int64_t{kOutput} * 4, 1);
    if (read != CE_None) std::abort();
    // The options do not own the transformer, so it is destroyed on its own.
    if (approx) GDALDestroyApproxTransformer(approx);
    GDALDestroyWarpOptions(options);
    GDALClose(dst);
    GDALClose(src);
    return output;
}

constexpr double kMegapixels = double(kOutput) * kOutput / 1e6;

void set_rate(benchmark::State& state) {
    // kIsRate divides the total by the measured time, which is CPU time unless a benchmark asks
    // for real time. RatioReporter uses wall time, so the two figures can differ a little.
    state.counters["MP/s"] = benchmark::Counter(kMegapixels * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_TellanWarp(benchmark::State& state) {
    source();
    for (auto _ : state) benchmark::DoNotOptimize(warp_with_core());
    set_rate(state);
}

void BM_GdalWarpExact(benchmark::State& state) {
    source();
    // Each iteration also creates the two in-memory datasets and copies the pixels in and out, so
    // that is part of the time.
    for (auto _ : state) benchmark::DoNotOptimize(warp_with_gdal(false));
    set_rate(state);
}

void BM_GdalWarpApprox(benchmark::State& state) {
    source();
    for (auto _ : state) benchmark::DoNotOptimize(warp_with_gdal(true));
    set_rate(state);
}

// The function names are also the keys RatioReporter looks up, so renaming one means changing
// Finalize too.
BENCHMARK(BM_TellanWarp)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GdalWarpExact)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GdalWarpApprox)->Unit(benchmark::kMillisecond)->MinTime(3);

// Prints megapixels per second of each run and our speed relative to GDAL's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Skips aggregates such as means, which would overwrite the measured run.
            if (run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            // MinTime adds a suffix after a slash to the name, which is cut off here. The time is
            // per iteration in the benchmark's unit, milliseconds, hence the division by 1e3.
            seconds_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime() / 1e3;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto rate = [&](const std::string& name) { return kMegapixels / seconds_.at(name); };
        // A filter on the command line can leave out a benchmark. The table is then skipped, as
        // at() would throw for the missing name.
        if (!seconds_.contains("BM_TellanWarp") || !seconds_.contains("BM_GdalWarpExact") ||
            !seconds_.contains("BM_GdalWarpApprox")) {
            return;
        }
        double ours = rate("BM_TellanWarp");
        double exact = rate("BM_GdalWarpExact");
        double approx = rate("BM_GdalWarpApprox");
        std::printf("\nwarp 4096x4096 from 256-pixel GCJ-02 tiles, one thread\n");
        std::printf("  tellan                      %8.2f MP/s\n", ours);
        // A ratio above 1 means tellan is faster.
        std::printf("  GDAL, exact transform       %8.2f MP/s   ratio tellan/GDAL %.2f\n", exact, ours / exact);
        std::printf("  GDAL, approximate (0.125px) %8.2f MP/s   ratio tellan/GDAL %.2f\n", approx, ours / approx);
    }

private:
    std::map<std::string, double> seconds_;
};

// How far apart the two warpers' outputs are, as a check that they do the same work.
void print_agreement() {
    auto ours = warp_with_core();
    auto gdal = warp_with_gdal(false);
    std::size_t compared = 0, close = 0;
    double total = 0;
    for (std::size_t i = 0; i < ours.size(); i += 4) {
        // Pixels that either side left partly or fully transparent are skipped, so differences in
        // edge handling do not count.
        if (ours[i + 3] != 255 || gdal[i + 3] != 255) continue;
        ++compared;
        int worst = 0;
        // The largest difference of the three channels: (10, 20, 30) against (11, 20, 33) gives 3,
        // which is not within 2 levels.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(ours[i + k]) - int(gdal[i + k])));
        total += worst;
        if (worst <= 2) ++close;
    }
    // The lower limit of 1 avoids dividing by zero when no pixel is opaque in both.
    std::printf("agreement on %zu opaque pixels: %.2f%% within 2 levels, mean largest channel difference %.3f\n",
                compared, 100.0 * close / std::max<std::size_t>(compared, 1), total / std::max<std::size_t>(compared, 1));
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the first warp_with_gdal, which looks up the MEM driver by name.
    GDALAllRegister();
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    benchmark::Initialize(&argc, argv);
    // Runs untimed before the benchmarks, and also builds the shared source.
    print_agreement();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
