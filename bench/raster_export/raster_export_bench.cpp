// The bundle writers against gdal_translate in one run, from the same 10,000 PNG tiles
// (100 x 100 tiles of 256 pixels at zoom 12, on disk as z/x/y.png):
//   1. all tiles into MBTiles, ours and `gdal_translate -of MBTILES` (PNG tiles);
//   2. all tiles into GeoPackage, ours and `gdal_translate -of GPKG` (PNG tiles);
//   3. a 50 x 50 tile window into a deflate BigTIFF, ours and `gdal_translate -co
//      COMPRESS=DEFLATE -co BIGTIFF=YES`.
// GDAL reads the tiles through a tile service description of the folder. Each case prints
// wall seconds, the ratio to GDAL and peak memory; GDAL runs as a child so its memory is
// its own. Usage: bench-raster-export [work folder] [mbtiles|gpkg|geotiff] (default
// /tmp/tellan-bench-raster, every case).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"
#include "tellan/core/tile_image.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tellan::core;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kZoom = 12;
constexpr std::uint32_t kFirstX = 3300, kFirstY = 1500, kTiles = 100, kWindowTiles = 50;
constexpr double kEquator = 40075016.68557849;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Tiles with structure (gradients, stripes, noise-free) so PNG does real work both ways.
void make_tiles(const fs::path& folder) {
    if (fs::exists(folder / "done")) return;
    std::fprintf(stderr, "writing %u tiles into %s\n", kTiles * kTiles, folder.c_str());
    for (std::uint32_t x = kFirstX; x < kFirstX + kTiles; ++x) {
        fs::create_directories(folder / std::to_string(kZoom) / std::to_string(x));
        for (std::uint32_t y = kFirstY; y < kFirstY + kTiles; ++y) {
            RgbaImage image{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
            for (std::uint32_t r = 0; r < 256; ++r)
                for (std::uint32_t c = 0; c < 256; ++c) {
                    auto* p = image.pixels.data() + (r * 256 + c) * 4;
                    p[0] = static_cast<std::uint8_t>(c + x * 7);
                    p[1] = static_cast<std::uint8_t>(r * 3 + y);
                    p[2] = static_cast<std::uint8_t>(((c / 16 + r / 16 + x + y) % 2) * 180 + (c ^ r) % 40);
                    p[3] = 255;
                }
            std::ofstream(folder / std::to_string(kZoom) / std::to_string(x) / (std::to_string(y) + ".png"),
                          std::ios::binary)
                << encode_png(image).value();
        }
    }
    std::ofstream(folder / "done") << "ok";
}

fs::path tile_path(const fs::path& folder, std::uint32_t x, std::uint32_t y) {
    return folder / std::to_string(kZoom) / std::to_string(x) / (std::to_string(y) + ".png");
}

struct ChildRun {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

ChildRun run_gdal(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string pam = "GDAL_PAM_ENABLED=NO", path = "PATH=/usr/bin:/bin";
    char* env[] = {pam.data(), path.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env) != 0) return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss, status};
}

long own_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string tile_service(const fs::path& tiles) {
    return fmt::format(
        "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>file://{}/${{z}}/${{x}}/${{y}}.png</ServerUrl></Service>"
        "<DataWindow><UpperLeftX>-20037508.342789244</UpperLeftX><UpperLeftY>20037508.342789244</UpperLeftY>"
        "<LowerRightX>20037508.342789244</LowerRightX><LowerRightY>-20037508.342789244</LowerRightY>"
        "<TileLevel>{}</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY><YOrigin>top</YOrigin>"
        "</DataWindow><Projection>EPSG:3857</Projection><BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY>"
        "<BandsCount>4</BandsCount><ZeroBlockHttpCodes>404</ZeroBlockHttpCodes></GDAL_WMS>",
        tiles.string(), kZoom);
}

std::vector<std::string> srcwin(std::uint32_t tiles) {
    return {"-srcwin", std::to_string(kFirstX * 256), std::to_string(kFirstY * 256), std::to_string(tiles * 256),
            std::to_string(tiles * 256)};
}

void report(const char* name, double ours, long ours_kib, const ChildRun& gdal) {
    std::printf("%-28s ours %8.3f s (peak %6ld MiB)   gdal_translate %8.3f s (peak %6ld MiB, status %d)   "
                "gdal/ours %.2fx\n",
                name, ours, ours_kib / 1024, gdal.seconds, gdal.peak_kib / 1024, gdal.status, gdal.seconds / ours);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tellan-bench-raster");
    const std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    const fs::path tiles = work / "tiles";
    make_tiles(tiles);
    const fs::path out = work / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(out / "tiles.xml") << tile_service(tiles);

    // Tiles are read from disk inside every timed run, as GDAL reads them.
    const auto timed_put = [&](auto&& put) {
        const auto start = Clock::now();
        for (std::uint32_t x = kFirstX; x < kFirstX + kTiles; ++x)
            for (std::uint32_t y = kFirstY; y < kFirstY + kTiles; ++y) {
                const std::string bytes = read_file(tile_path(tiles, x, y));
                put(x, y, ExportTile{bytes, {}, 256, 256});
            }
        return start;
    };

    if (wanted("mbtiles")) {
        fs::create_directories(out / "mbtiles");
        auto writer = MbtilesWriter::create(out / "mbtiles", "bench", "bench").value();
        const auto start = timed_put([&](std::uint32_t x, std::uint32_t y, const ExportTile& t) {
            if (!writer.put_tile(kZoom, x, y, t)) std::abort();
        });
        if (!std::move(writer).finish()) std::abort();
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<std::string> argv{"gdal_translate", "-q", "-of", "MBTILES", "-co", "TILE_FORMAT=PNG"};
        for (auto& s : srcwin(kTiles)) argv.push_back(s);
        argv.insert(argv.end(), {(out / "tiles.xml").string(), (out / "gdal.mbtiles").string()});
        report("10,000 tiles -> MBTiles", ours, own_peak_kib(), run_gdal(argv));
    }
    if (wanted("gpkg")) {
        fs::create_directories(out / "gpkg");
        TileExportsOptions options;
        options.output_directory = out / "gpkg";
        options.source_name = "bench";
        options.tile_size = 256;
        options.bounds = {-180, -85, 180, 85};
        options.grids = {PlanTileGrid{kZoom}};
        options.geopackage = true;
        auto exports = tile_exports_open(options).value();
        const auto start = timed_put([&](std::uint32_t x, std::uint32_t y, const ExportTile& t) {
            if (!tile_exports_put(exports, kZoom, x, y, t)) std::abort();
        });
        if (!tile_exports_finish(std::move(exports))) std::abort();
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<std::string> argv{"gdal_translate", "-q", "-of", "GPKG", "-co", "TILE_FORMAT=PNG"};
        for (auto& s : srcwin(kTiles)) argv.push_back(s);
        argv.insert(argv.end(), {(out / "tiles.xml").string(), (out / "gdal.gpkg").string()});
        report("10,000 tiles -> GeoPackage", ours, own_peak_kib(), run_gdal(argv));
    }
    if (wanted("geotiff")) {
        // The spool records the tile files by path, as publication does for cached tiles.
        auto spool = TileSpool::create(out).value();
        for (std::uint32_t x = kFirstX; x < kFirstX + kWindowTiles; ++x)
            for (std::uint32_t y = kFirstY; y < kFirstY + kWindowTiles; ++y)
                if (!spool.put(x, y, {}, tile_path(tiles, x, y))) std::abort();
        PlanTileGrid grid{kZoom, kFirstX, kFirstY};
        std::atomic<bool> never{false};
        JobControl job{&never, &never, std::chrono::steady_clock::now(), std::chrono::hours(1)};
        const RasterWindow window{0, 0, kWindowTiles * 256, kWindowTiles * 256};
        const long before = own_peak_kib();
        const auto start = Clock::now();
        auto preview = write_geotiff_from_spool(out / "ours.tif", {spool.tiles(), grid, window, 256, nullptr},
                                                {TiffCompression::deflate, false}, job);
        if (!preview) {
            std::fprintf(stderr, "%s\n", preview.error().message.c_str());
            return 1;
        }
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<std::string> argv{"gdal_translate", "-q", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=YES"};
        for (auto& s : srcwin(kWindowTiles)) argv.push_back(s);
        argv.insert(argv.end(), {(out / "tiles.xml").string(), (out / "gdal.tif").string()});
        report("50 x 50 tiles -> deflate TIFF", ours, own_peak_kib(), run_gdal(argv));
        std::printf("%-28s our peak grew by %ld MiB during the GeoTIFF (one strip: %u MiB of pixels)\n", "",
                    (own_peak_kib() - before) / 1024, kWindowTiles * 256 * 256 * 4 / 1048576);
    }
    return 0;
}
