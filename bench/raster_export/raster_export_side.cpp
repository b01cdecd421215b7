// Our side of one case of bench-raster-export, in a process of its own that is built from the
// writers' sources alone, so that its memory is the writers' and not that of the libraries a
// larger program maps:
//   bench-raster-export-side CASE TILES OUT      (CASE: mbtiles, gpkg or geotiff)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "raster_export_tiles.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tellan::core;
using namespace tellan::bench::raster_export;

// The whole file in one read, as the sqlite3 shell's readfile() takes it.
std::string read_file(const fs::path& p) {
    std::string bytes;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
    bytes.resize(static_cast<std::size_t>(st.st_size));
    if (::read(fd, bytes.data(), bytes.size()) != st.st_size) std::abort();
    ::close(fd);
    return bytes;
}

// Our side of one case, in a process of its own.
int ours(const std::string& which, const fs::path& tiles, const fs::path& out) {
    // Tiles are read from disk inside the run, as the peers read them.
    const auto put_all = [&](auto&& put) {
        for (std::uint32_t x = kFirstX; x < kFirstX + kTiles; ++x)
            for (std::uint32_t y = kFirstY; y < kFirstY + kTiles; ++y) {
                const std::string bytes = read_file(tile_path(tiles, x, y));
                if (!put(x, y, ExportTile{bytes, {}, 256, 256})) std::abort();
            }
    };
    if (which == "mbtiles") {
        auto created = MbtilesWriter::create(out, "bench", "bench");
        if (!created) {
            std::fprintf(stderr, "%s\n", created.error().message.c_str());
            return 1;
        }
        auto& writer = *created;
        put_all([&](std::uint32_t x, std::uint32_t y, const ExportTile& t) { return bool(writer.put_tile(kZoom, x, y, t)); });
        return std::move(writer).finish() ? 0 : 1;
    }
    if (which == "gpkg") {
        TileExportsOptions options;
        options.output_directory = out;
        options.source_name = "bench";
        options.tile_size = 256;
        options.bounds = {-180, -85, 180, 85};
        options.grids = {PlanTileGrid{kZoom}};
        options.geopackage = true;
        auto exports = tile_exports_open(options).value();
        put_all([&](std::uint32_t x, std::uint32_t y, const ExportTile& t) {
            return bool(tile_exports_put(exports, kZoom, x, y, t));
        });
        return tile_exports_finish(std::move(exports)) ? 0 : 1;
    }
    // The spool records the tile files by path, as publication does for cached tiles.
    auto spool = TileSpool::create(out).value();
    for (std::uint32_t x = kFirstX; x < kFirstX + kWindowTiles; ++x)
        for (std::uint32_t y = kFirstY; y < kFirstY + kWindowTiles; ++y)
            if (!spool.put(x, y, {}, tile_path(tiles, x, y))) std::abort();
    PlanTileGrid grid{kZoom, kFirstX, kFirstY};
    std::atomic<bool> never{false};
    JobControl job{&never, &never, std::chrono::steady_clock::now(), std::chrono::hours(1)};
    const RasterWindow window{0, 0, kWindowTiles * 256, kWindowTiles * 256};
    auto preview = write_geotiff_from_spool(out / "ours.tif", {spool.tiles(), grid, window, 256, nullptr},
                                            {TiffCompression::deflate, false}, job);
    if (!preview) {
        std::fprintf(stderr, "%s\n", preview.error().message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-raster-export-side mbtiles|gpkg|geotiff TILES OUT\n");
        return 2;
    }
    return ours(argv[1], argv[2], argv[3]);
}
