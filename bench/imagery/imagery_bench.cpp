// Downloads a square block of tiles from a loopback tile server through an imagery job (both
// tile caches, GeoTIFF or MBTiles output) beside a peer that does the same work from the same
// server with the same number of connections:
// - GeoTIFF: gdal_translate reads the tiles through a GDAL TMS description (with its disk
//   cache) into a GeoTIFF. Ours checks and decodes every tile it receives, stores it in both
//   caches and writes the GeoTIFF and the job's manifest.
// - MBTiles: both keep the tiles as served. Ours checks every tile it receives, stores it in
//   both caches, writes the MBTiles in one transaction, checks its integrity and takes its
//   SHA-256 for the job's manifest. The peer (gdal_translate would decode and re-encode every tile)
//   is `curl --parallel` saving each tile to a file, then sqlite3 writing the same tables,
//   metadata and primary key from those files in one transaction, its integrity_check, and
//   sha256sum of the file.
// Each side is its own process pinned to the same cores, the two alternate for the given
// number of rounds, and the tile server runs on cores of its own. Prints per size the medians
// with their ranges of tiles/s, CPU ms per tile and peak RSS (both sides measured by
// /usr/bin/time, the peer's with its children), and the ratio of each round.
//
//   imagery_bench [sides=32,100,200] [rounds=5] [cores=12,13] [server cores=10,11]
//                 [connections=8] [folder on disk=/var/tmp] [output=geotiff|mbtiles] [dirty=0|1]
//                 [least free GB=0]
//
// With dirty 1, each round also runs both sides after another program (dd, on the server's
// cores) has left 2 GiB unwritten in the folder (removed after the run), and our slowdown
// against the same round's run alone is printed. Each target is printed met or not.
// Before each round the free space of the folder's disk is printed; under the least free GB
// the bench stops there and summarises the rounds it ran.
// A side of 100 is 10,000 tiles, 200 is 40,000. The process also serves as the two children:
//   imagery_bench --serve SIDE                                    (prints its port)
//   imagery_bench --ours ORIGIN SIDE CONNECTIONS FOLDER OUTPUT    (one imagery job)
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pinned_runs.hpp"
#include "support/unique_tiles.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/core/tile_image.hpp"
#include "tile_server_fixture.hpp"

namespace stdfs = std::filesystem;
using namespace tellan;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kZoom = 10;
constexpr int kX0 = 500;
constexpr int kY0 = 300;
constexpr unsigned kDistinctImages = 64;

std::string tile_path(int x, int y) {
    return "/" + std::to_string(kZoom) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
}

int serve(int side) {
    std::vector<std::string> images(kDistinctImages);
    {
        std::vector<std::thread> encoders;
        for (unsigned part = 0; part < 4; ++part)
            encoders.emplace_back([&images, part] {
                for (unsigned i = part; i < kDistinctImages; i += 4)
                    images[i] = core::encode_png(core::testing::test_pixels(256, i * 5)).value();
            });
        for (auto& e : encoders) e.join();
    }
    core::testing::TileServer server;
    server.keep_requests(false);
    for (int dx = 0; dx < side; ++dx)
        for (int dy = 0; dy < side; ++dy)
            server.answer(tile_path(kX0 + dx, kY0 + dy), 200, "image/png",
                          bench::unique_png(images[(dx * 7 + dy) % kDistinctImages], kX0 + dx, kY0 + dy));
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    // Until the driver closes our input.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

int ours(const std::string& origin, int side, int connections, const stdfs::path& folder, const std::string& output) {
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
    const std::uint64_t tiles = std::uint64_t(side) * side;
    run.request.sourceName = run.source.name;
    run.request.tileGrids = {grid};
    run.request.wantsGeotiff = output == "geotiff";
    run.request.wantsMbtiles = output == "mbtiles";
    run.request.outputDirectory = folder / "out" / "bundle";
    run.request.timeLimit = std::chrono::hours(2);
    run.request.bounds = bounds;
    run.request.maxTiles = tiles;
    run.request.maxDecodedRgbaBytes = tiles * 256 * 256 * 4;
    std::atomic<bool> cancel{false};
    run.cancel = &cancel;
    run.cache = core::JobCacheBinding{folder / "cache", random_uuid_v4(), std::string(64, 'b')};
    run.concurrency = static_cast<std::size_t>(connections);
    // When the tiles are in: the first assembling stage.
    std::optional<Clock::time_point> downloaded;
    run.sink = [&](const core::AcquisitionEvent& event) -> core::CoreResult<void> {
        if (event.kind == core::AcquisitionEvent::Kind::stage && event.stage != 0 && !downloaded)
            downloaded = Clock::now();
        return {};
    };
    auto manifest = core::execute_imagery_job(run);
    const auto end = Clock::now();
    if (!manifest) {
        std::fprintf(stderr, "imagery job: %s: %s\n", manifest.error().code.c_str(), manifest.error().message.c_str());
        return 1;
    }
    // Seconds after the last tile came in.
    std::printf("%.3f\n", downloaded ? std::chrono::duration<double>(end - *downloaded).count() : -1.0);
    return 0;
}

// Whether the MBTiles file has a tile of data in each of `tiles` rows.
bool peer_holds_all(const stdfs::path& mbtiles, std::uint64_t tiles) {
    auto counted = process::run({.argv = {"sqlite3", mbtiles.string(),
                                          "SELECT count(*) FROM tiles WHERE length(tile_data) > 0"},
                                 .out = process::Stream::Pipe},
                                std::chrono::minutes(5));
    const bool all = counted && counted->exit.ok() && std::strtoull(counted->out.c_str(), nullptr, 10) == tiles;
    if (!all) std::fprintf(stderr, "the peer's MBTiles lacks tiles\n");
    return all;
}

std::vector<int> parse_sides(const std::string& text) {
    std::vector<int> sides;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) sides.push_back(std::atoi(part.c_str()));
    return sides;
}

struct Side {
    std::vector<double> rate, cpu, rss, after;
};

int drive(int argc, char** argv) {
    const auto sides = parse_sides(argc > 1 ? argv[1] : "32,100,200");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string cores = argc > 3 ? argv[3] : "12,13";
    const std::string server_cores = argc > 4 ? argv[4] : "10,11";
    const int connections = argc > 5 ? std::atoi(argv[5]) : 8;
    const stdfs::path base = argc > 6 ? argv[6] : "/var/tmp";
    const std::string output = argc > 7 ? argv[7] : "geotiff";
    const bool dirty = argc > 8 && std::string(argv[8]) == "1";
    const double least_free_gb = argc > 9 ? std::atof(argv[9]) : 0;
    if (output != "geotiff" && output != "mbtiles") {
        std::fprintf(stderr, "output must be geotiff or mbtiles\n");
        return 2;
    }
    const auto self = stdfs::read_symlink("/proc/self/exe").string();
    const auto root = base / ("imagery-bench-" + random_uuid_v4());
    const bench::RemovedAtEnd cleanup{root};
    stdfs::create_directories(root);
    std::printf("rounds %d alternating, both sides on cores %s, server on %s, %d connections, folder %s, our output %s%s\n",
                rounds, cores.c_str(), server_cores.c_str(), connections, base.c_str(), output.c_str(),
                dirty ? ", 2 GiB of another program unwritten on the disk" : "");
    std::printf("%-7s %-15s %-24s %-22s %-22s %s\n", "tiles", "side", "tiles/s", "CPU ms/tile", "peak RSS MiB",
                "after last tile s");
    for (const int side : sides) {
        const std::uint64_t tiles = std::uint64_t(side) * side;
        auto server = process::Child::start({.argv = {"taskset", "-c", server_cores, self, "--serve", std::to_string(side)},
                                             .in = process::Stream::Pipe,
                                             .out = process::Stream::Pipe,
                                             .err = process::Stream::Inherit,
                                             .die_with_owner = true});
        if (!server) {
            std::fprintf(stderr, "tile server: %s\n", server.error().c_str());
            return 1;
        }
        std::string port;
        for (char c; ::read(server->out(), &c, 1) == 1 && c != '\n';) port.push_back(c);
        if (port.empty()) {
            std::fprintf(stderr, "tile server did not start\n");
            return 1;
        }
        const std::string origin = "http://127.0.0.1:" + port;
        const auto tms = root / "tms.xml";
        std::ofstream(tms) << "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>" << origin
                           << "/${z}/${x}/${y}.png</ServerUrl></Service><DataWindow>"
                              "<UpperLeftX>-20037508.34</UpperLeftX><UpperLeftY>20037508.34</UpperLeftY>"
                              "<LowerRightX>20037508.34</LowerRightX><LowerRightY>-20037508.34</LowerRightY>"
                           << "<TileLevel>" << kZoom
                           << "</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>"
                              "<YOrigin>top</YOrigin></DataWindow><Projection>EPSG:3857</Projection>"
                              "<BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY><BandsCount>4</BandsCount>"
                           << "<MaxConnections>" << connections << "</MaxConnections><Cache><Path>"
                           << (root / "gdal-cache").string() << "</Path></Cache></GDAL_WMS>\n";
        // The MBTiles peer's curl configuration and SQL, for files below the run's folder.
        const auto run_folder = root / "run";
        const auto peer_tiles = run_folder / "tiles";
        const auto peer_mbtiles = run_folder / "peer.mbtiles";
        const auto curl_config = root / "curl.conf";
        const auto peer_sql = root / "mbtiles.sql";
        if (output == "mbtiles") {
            std::ofstream urls(curl_config);
            std::ofstream sql(peer_sql);
            sql << "PRAGMA cache_size=-256;BEGIN;"
                   "CREATE TABLE metadata(name TEXT PRIMARY KEY,value TEXT);"
                   "CREATE TABLE tiles(zoom_level INTEGER,tile_column INTEGER,tile_row INTEGER,tile_data BLOB,"
                   "PRIMARY KEY(zoom_level,tile_column,tile_row));"
                   "INSERT INTO metadata VALUES('name','Bench tiles'),('format','png'),('type','baselayer'),"
                   "('attribution','');\n";
            for (int dx = 0; dx < side; ++dx)
                for (int dy = side - 1; dy >= 0; --dy) {
                    const int x = kX0 + dx, y = kY0 + dy;
                    const auto file = (peer_tiles / (std::to_string(x) + "-" + std::to_string(y) + ".png")).string();
                    urls << "url = \"" << origin << tile_path(x, y) << "\"\noutput = \"" << file << "\"\n";
                    sql << "INSERT INTO tiles VALUES(" << kZoom << "," << x << "," << ((1 << kZoom) - 1 - y)
                        << ",readfile('" << file << "'));\n";
                }
            sql << "COMMIT;PRAGMA integrity_check;\n";
        }
        const std::string peer_script = "curl -s --fail --parallel --parallel-max " + std::to_string(connections) +
                                        " --create-dirs -K " + curl_config.string() + " && sqlite3 -bail " +
                                        peer_mbtiles.string() + " '.read " + peer_sql.string() +
                                        "' && sha256sum " + peer_mbtiles.string();
        const char* peer_name = output == "geotiff" ? "gdal_translate" : "curl + sqlite3";
        // [ours][with another program's unwritten data]
        Side measured[2][2];
        std::vector<double> ratio, dirty_ratio, slowdown;
        struct Turn {
            bool ours, dirty;
        };
        std::vector<Turn> turns{{true, false}, {false, false}};
        if (dirty) turns = {{true, false}, {false, false}, {true, true}, {false, true}};
        for (int round = 0; round < rounds; ++round) {
            struct statvfs disk {};
            if (::statvfs(base.c_str(), &disk) == 0) {
                const double free_gb = double(disk.f_bavail) * disk.f_frsize / 1e9;
                std::fprintf(stderr, "%llu tiles, round %d: %.1f GB free\n", static_cast<unsigned long long>(tiles),
                             round + 1, free_gb);
                if (free_gb < least_free_gb) {
                    std::fprintf(stderr, "under %.1f GB free: stopping after %d rounds\n", least_free_gb, round);
                    break;
                }
            }
            double rate[2][2] = {};
            // Each round starts one turn later, so every side runs first, second, ... in turn.
            for (std::size_t t = 0; t < turns.size(); ++t) {
                const Turn turn = turns[(t + round) % turns.size()];
                const auto& folder = run_folder;
                stdfs::create_directories(folder);
                std::vector<std::string> command;
                if (turn.ours)
                    command = {self, "--ours", origin, std::to_string(side), std::to_string(connections),
                               folder.string(), output};
                else if (output == "geotiff")
                    command = {"gdal_translate", "-q", "-of", "GTiff", "-srcwin", std::to_string(kX0 * 256),
                               std::to_string(kY0 * 256), std::to_string(side * 256), std::to_string(side * 256),
                               tms.string(), (folder / "gdal.tif").string()};
                else
                    command = {"sh", "-c", peer_script};
                const auto other = root / "other-program.dat";
                if (turn.dirty) {
                    auto written = process::run({.argv = {"taskset", "-c", server_cores, "dd", "if=/dev/zero",
                                                          "of=" + other.string(), "bs=1M", "count=2048", "status=none"}},
                                                std::chrono::minutes(5));
                    if (!written || !written->exit.ok()) {
                        std::fprintf(stderr, "dd failed\n");
                        return 1;
                    }
                }
                auto m = bench::run_pinned(cores, command, folder / "time.txt",
                                           {{"GDAL_HTTP_MAX_RETRY", "0"}, {"GDAL_DISABLE_READDIR_ON_OPEN", "YES"}});
                // The peer's MBTiles holds every tile (checked untimed).
                if (m && !turn.ours && output == "mbtiles" && !peer_holds_all(peer_mbtiles, tiles)) m.reset();
                std::error_code ignored;
                stdfs::remove(other, ignored);
                stdfs::remove_all(folder, ignored);
                stdfs::remove_all(root / "gdal-cache", ignored);
                // What the other program left unwritten is flushed untimed, so it never lands in the next run.
                if (turn.dirty) ::sync();
                if (!m) return 1;
                auto& into = measured[turn.ours][turn.dirty];
                into.rate.push_back(tiles / m->seconds);
                into.cpu.push_back(m->cpu_ms / tiles);
                into.rss.push_back(m->rss_mib);
                // Ours prints the seconds after its last tile.
                if (turn.ours) into.after.push_back(m->out.empty() ? -1.0 : std::atof(m->out.c_str()));
                rate[turn.ours][turn.dirty] = tiles / m->seconds;
            }
            ratio.push_back(rate[1][0] / rate[0][0]);
            std::fprintf(stderr, "%llu tiles, round %d: ours %.0f tiles/s, %s %.0f tiles/s\n",
                         static_cast<unsigned long long>(tiles), round + 1, rate[1][0], peer_name, rate[0][0]);
            if (dirty) {
                dirty_ratio.push_back(rate[1][1] / rate[0][1]);
                slowdown.push_back(rate[1][0] / rate[1][1]);
                std::fprintf(stderr, "%llu tiles, round %d, 2 GiB unwritten: ours %.0f tiles/s, %s %.0f tiles/s\n",
                             static_cast<unsigned long long>(tiles), round + 1, rate[1][1], peer_name, rate[0][1]);
            }
        }
        server->close_in();
        server->wait_for(std::chrono::seconds(10));
        if (ratio.empty()) break;
        for (const bool with_dirty : {false, true}) {
            if (with_dirty && !dirty) break;
            const Side& mine = measured[1][with_dirty];
            const Side& gdal = measured[0][with_dirty];
            std::vector<double> cpu_ratio;
            for (std::size_t i = 0; i < mine.cpu.size(); ++i) cpu_ratio.push_back(mine.cpu[i] / gdal.cpu[i]);
            const char* label = with_dirty ? " (2 GiB unwritten)" : "";
            std::printf("%-7llu %-15s %-24s %-22s %-22s %s%s\n", static_cast<unsigned long long>(tiles), "imagery job",
                        bench::spread(mine.rate, "%.0f").c_str(), bench::spread(mine.cpu, "%.3f").c_str(),
                        bench::spread(mine.rss, "%.0f").c_str(), bench::spread(mine.after, "%.1f").c_str(), label);
            std::printf("%-7llu %-15s %-24s %-22s %-22s %s\n", static_cast<unsigned long long>(tiles), peer_name,
                        bench::spread(gdal.rate, "%.0f").c_str(), bench::spread(gdal.cpu, "%.3f").c_str(),
                        bench::spread(gdal.rss, "%.0f").c_str(), label);
            std::printf("%-7llu %-15s %-24s %-45s %s\n", static_cast<unsigned long long>(tiles), "ours/peer",
                        bench::spread(with_dirty ? dirty_ratio : ratio, "%.2fx").c_str(),
                        bench::spread(cpu_ratio, "%.2fx").c_str(), label);
            if (with_dirty) {
                std::printf("%-7llu %-15s %s\n", static_cast<unsigned long long>(tiles), "ours slowdown",
                            bench::spread(slowdown, "%.2fx").c_str());
                bench::print_target("no more than 1.1x slower with 2 GiB of another program unwritten, by the median",
                                    bench::median(slowdown) <= 1.1);
                continue;
            }
            if (output == "geotiff") {
                bench::print_target("at least 2x GDAL's tiles/s by the median, no round under 1.5x",
                                    bench::median(ratio) >= 2.0 && *std::min_element(ratio.begin(), ratio.end()) >= 1.5);
                bench::print_target("CPU per tile below GDAL's by the median", bench::median(cpu_ratio) < 1.0);
            }
            bench::print_target("peak RSS under 128 MiB in every round",
                                *std::max_element(mine.rss.begin(), mine.rss.end()) < 128);
            if (output == "geotiff")
                bench::print_target("GeoTIFF final within 3 s of the last tile in every round",
                                    *std::max_element(mine.after.begin(), mine.after.end()) <= 3.0);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--serve" && argc == 3) return serve(std::atoi(argv[2]));
    if (mode == "--ours" && argc == 7)
        return ours(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
    return drive(argc, argv);
}
