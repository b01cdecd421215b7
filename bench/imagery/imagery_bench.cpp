// Downloads a square block of tiles from a local nginx through an imagery job (both tile
// caches, GeoTIFF or MBTiles output) and, beside it, has gdal_translate read the same tiles through a
// GDAL TMS description into a GeoTIFF with the same number of connections. Prints tiles/s,
// CPU ms per tile (each process's rusage) and peak RSS.
//
//   imagery_bench [side=100] [connections=8] [folder on disk=/var/tmp] [output=geotiff|mbtiles]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>

#include "support/local_nginx.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/core/tile_image.hpp"

namespace stdfs = std::filesystem;
using namespace tellan;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kZoom = 10;
constexpr int kX0 = 500;
constexpr int kY0 = 300;

double cpu_ms(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A loopback port free at this moment, as the kernel hands it out.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

void write_column(const stdfs::path& root, int side, int dx, core::RgbaImage& image) {
    const auto dir = root / std::to_string(kZoom) / std::to_string(kX0 + dx);
    stdfs::create_directories(dir);
    for (int dy = 0; dy < side; ++dy) {
        for (int i = 0; i < 256 * 256; ++i) {
            auto* p = &image.pixels[i * 4];
            p[0] = static_cast<std::uint8_t>(i % 256 + dx);
            p[1] = static_cast<std::uint8_t>(i / 256 + dy);
            p[2] = static_cast<std::uint8_t>(dx * 3 + dy * 5);
            p[3] = 255;
        }
        std::ofstream(dir / (std::to_string(kY0 + dy) + ".png"), std::ios::binary) << core::encode_png(image).value();
    }
}

// Columns are written on four threads.
void write_tiles(const stdfs::path& root, int side) {
    std::vector<std::thread> writers;
    for (int part = 0; part < 4; ++part)
        writers.emplace_back([&root, side, part] {
            core::RgbaImage image{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
            for (int dx = part; dx < side; dx += 4) write_column(root, side, dx, image);
        });
    for (auto& w : writers) w.join();
}

}  // namespace

int main(int argc, char** argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 100;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    const stdfs::path base = argc > 3 ? argv[3] : "/var/tmp";
    const std::string output = argc > 4 ? argv[4] : "geotiff";
    if (output != "geotiff" && output != "mbtiles") {
        std::fprintf(stderr, "output must be geotiff or mbtiles\n");
        return 2;
    }
    const auto root = base / ("imagery-bench-" + random_uuid_v4());
    // The folder goes however the run ends.
    struct Cleanup {
        stdfs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            stdfs::remove_all(folder, ignored);
        }
    } cleanup{root};
    stdfs::create_directories(root / "tiles");
    stdfs::create_directories(root / "nginx");
    const std::uint64_t tiles = std::uint64_t(side) * side;
    std::fprintf(stderr, "writing %llu tiles...\n", static_cast<unsigned long long>(tiles));
    write_tiles(root / "tiles", side);

    const int port = free_port();
    if (port == 0) {
        std::fprintf(stderr, "no free loopback port\n");
        return 1;
    }
    auto nginx = bench::start_local_nginx(root / "nginx", 2,
                                          "keepalive_requests 100000; types { image/png png; } server { listen 127.0.0.1:" +
                                              std::to_string(port) + "; root " + (root / "tiles").string() + "; }");
    if (!nginx) return 1;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    // The imagery job.
    core::ImageryRun run;
    run.source.id = "bench";
    run.source.name = "Bench tiles";
    run.source.urlTemplate = origin + "/{z}/{x}/{y}.png";
    run.source.networkPolicy = core::NetworkPolicy::user_trusted_http;
    // The block's bounds drawn a little inside its edges, so that the grid is exactly the block.
    const double n = 1 << kZoom;
    const double inset = 1e-7;
    const std::array<double, 4> bounds{kX0 / n * 360 - 180 + inset, core::tile_row_latitude(kY0 + side, n) + inset,
                                       (kX0 + side) / n * 360 - 180 - inset, core::tile_row_latitude(kY0, n) - inset};
    auto grid = core::tile_range_for_bounds(bounds, kZoom, 256).value();
    run.request.sourceName = run.source.name;
    run.request.tileGrids = {grid};
    run.request.wantsGeotiff = output == "geotiff";
    run.request.wantsMbtiles = output == "mbtiles";
    run.request.outputDirectory = root / "out" / "bundle";
    run.request.timeLimit = std::chrono::hours(2);
    run.request.bounds = bounds;
    run.request.maxTiles = tiles;
    run.request.maxDecodedRgbaBytes = tiles * 256 * 256 * 4;
    std::atomic<bool> cancel{false};
    run.cancel = &cancel;
    run.cache = core::JobCacheBinding{root / "cache", random_uuid_v4(), std::string(64, 'b')};
    run.concurrency = static_cast<std::size_t>(connections);

    // When the tiles are in: the first assembling stage.
    std::optional<Clock::time_point> downloaded;
    run.sink = [&](const core::AcquisitionEvent& event) -> core::CoreResult<void> {
        if (event.kind == core::AcquisitionEvent::Kind::stage && event.stage != 0 && !downloaded)
            downloaded = Clock::now();
        return {};
    };

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = Clock::now();
    const auto start_ours = start;
    auto manifest = core::execute_imagery_job(run);
    const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    if (!manifest) {
        std::fprintf(stderr, "imagery job: %s: %s\n", manifest.error().code.c_str(), manifest.error().message.c_str());
        return 1;
    }
    const double ours_cpu = cpu_ms(after) - cpu_ms(before);
    const long ours_rss = after.ru_maxrss;

    // gdal_translate of the same window through a TMS description.
    std::ofstream(root / "tms.xml") << "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>" << origin
                                    << "/${z}/${x}/${y}.png</ServerUrl></Service><DataWindow>"
                                       "<UpperLeftX>-20037508.34</UpperLeftX><UpperLeftY>20037508.34</UpperLeftY>"
                                       "<LowerRightX>20037508.34</LowerRightX><LowerRightY>-20037508.34</LowerRightY>"
                                    << "<TileLevel>" << kZoom
                                    << "</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>"
                                       "<YOrigin>top</YOrigin></DataWindow><Projection>EPSG:3857</Projection>"
                                       "<BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY><BandsCount>4</BandsCount>"
                                    << "<MaxConnections>" << connections << "</MaxConnections></GDAL_WMS>\n";
    rusage children_before{}, children_after{};
    getrusage(RUSAGE_CHILDREN, &children_before);
    start = Clock::now();
    auto gdal = process::run({.argv = {"gdal_translate", "-q", "-of", "GTiff", "-srcwin", std::to_string(kX0 * 256),
                                        std::to_string(kY0 * 256), std::to_string(side * 256),
                                        std::to_string(side * 256), (root / "tms.xml").string(),
                                        (root / "gdal.tif").string()},
                              .keep_env = {"PATH", "HOME"},
                              .env = {{"GDAL_HTTP_MAX_RETRY", "0"}, {"GDAL_DISABLE_READDIR_ON_OPEN", "YES"}},
                              .err = process::Stream::Pipe},
                             std::chrono::hours(2));
    const double gdal_s = std::chrono::duration<double>(Clock::now() - start).count();
    getrusage(RUSAGE_CHILDREN, &children_after);
    if (!gdal || !gdal->exit.ok()) {
        std::fprintf(stderr, "gdal_translate failed: %s\n", gdal ? gdal->err.c_str() : gdal.error().c_str());
        return 1;
    }
    const double gdal_cpu = cpu_ms(children_after) - cpu_ms(children_before);
    const long gdal_rss = children_after.ru_maxrss;
    nginx->stop(std::chrono::seconds(2));

    std::printf("tiles %llu, connections %d, folder %s, our output %s\n", static_cast<unsigned long long>(tiles),
                connections, base.c_str(), output.c_str());
    std::printf("%-16s %10s %14s %14s\n", "", "tiles/s", "CPU ms/tile", "peak RSS MiB");
    std::printf("%-16s %10.0f %14.3f %14.1f\n", "imagery job", tiles / ours_s, ours_cpu / tiles, ours_rss / 1024.0);
    std::printf("%-16s %10.0f %14.3f %14.1f\n", "gdal_translate", tiles / gdal_s, gdal_cpu / tiles, gdal_rss / 1024.0);
    std::printf("ratio            %10.2f %14.2f\n", (tiles / ours_s) / (tiles / gdal_s), ours_cpu / gdal_cpu);
    if (downloaded) {
        const double fetch_s = std::chrono::duration<double>(*downloaded - start_ours).count();
        std::printf("imagery job: tiles in after %.1f s, outputs %.1f s\n", fetch_s, ours_s - fetch_s);
    }
    return 0;
}
