// The bundle writers beside their floors, from the same 10,000 PNG tiles (100 x 100 tiles of
// 256 pixels at zoom 12, on disk as z/x/y.png), each side a process of its own pinned to the
// same cores, the sides alternating for the given number of rounds:
//   1. all tiles into MBTiles: ours, and the sqlite3 shell copying the same files into the
//      same tables in one transaction (readfile), with the same integrity check;
//   2. all tiles into GeoPackage: the same two;
//   3. a 50 x 50 tile window into a deflate BigTIFF: ours, and gdal_translate of a tile
//      service description of the folder with as many threads (NUM_THREADS) and a block
//      cache (GDAL_CACHEMAX) no larger than our peak memory.
// GDAL cannot put the stored tiles into MBTiles or GeoPackage without decoding and encoding
// each (its raster drivers recode every tile; ogr2ogr copies blobs only from a database, not
// from tile files), so the tile containers are measured against the copy that does no more
// than ours; ours also gives the finished file's SHA-256, which the copy does not.
// Prints per case the medians with ranges of seconds, of our speed over the peer's, of CPU
// seconds, of peak RSS, and of the peak anonymous memory (RSS less the files mapped).
//   bench-raster-export [rounds=5] [cores=12,13] [work folder=/var/tmp/tellan-bench-raster]
//                       [mbtiles|gpkg|geotiff, default all]
// Our side is bench-raster-export-side beside this program: a process built from the writers'
// sources alone, as the sqlite3 shell is its own small program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "raster_export_tiles.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/core/tile_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tellan::core;
namespace bench = tellan::bench;

using namespace tellan::bench::raster_export;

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

std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The sqlite3 shell's share of the work our writers do: the tables, every file read and
// inserted in one transaction, the integrity check.
std::string copy_script(const fs::path& tiles, bool geopackage) {
    std::string sql;
    if (geopackage) {
        sql += "CREATE TABLE tiles(id INTEGER PRIMARY KEY AUTOINCREMENT, zoom_level INTEGER NOT NULL, tile_column "
               "INTEGER NOT NULL, tile_row INTEGER NOT NULL, tile_data BLOB NOT NULL, UNIQUE(zoom_level, tile_column, "
               "tile_row));\nBEGIN IMMEDIATE;\n";
    } else {
        sql += "CREATE TABLE metadata(name TEXT PRIMARY KEY, value TEXT);\nCREATE TABLE tiles(zoom_level INTEGER, "
               "tile_column INTEGER, tile_row INTEGER, tile_data BLOB, PRIMARY KEY(zoom_level, tile_column, "
               "tile_row));\nINSERT INTO metadata VALUES('name','bench');\nBEGIN IMMEDIATE;\n";
    }
    const std::uint32_t flip = (1u << kZoom) - 1;
    for (std::uint32_t x = kFirstX; x < kFirstX + kTiles; ++x)
        for (std::uint32_t y = kFirstY; y < kFirstY + kTiles; ++y)
            sql += fmt::format("INSERT INTO tiles(zoom_level,tile_column,tile_row,tile_data) VALUES({},{},{},readfile({}));\n",
                               kZoom, x, geopackage ? y : flip - y, sql_text(tile_path(tiles, x, y).string()));
    return sql + "COMMIT;\nPRAGMA integrity_check;\n";
}

struct Sides {
    std::vector<double> ours_s, peer_s, ours_cpu, peer_cpu, ours_mib, peer_mib, ours_private, peer_private, speed;
};

std::vector<pid_t> children_of(const fs::path& task_folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(task_folder, ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) out.push_back(pid);
    }
    return out;
}

// The largest anonymous resident memory (MiB) of one process below this one (the measured
// program, not taskset, time or sh), sampled every few milliseconds while `run` runs: the
// memory a side's work needs, apart from the shared libraries it maps.
template <typename Run>
auto with_private_peak(double& peak_mib, Run&& run) {
    std::atomic<bool> done{false};
    long most_kib = 0;
    std::thread sampler([&] {
        while (!done) {
            std::vector<pid_t> below = children_of("/proc/self/task");
            for (std::size_t i = 0; i < below.size(); ++i) {
                const auto folder = fs::path("/proc") / std::to_string(below[i]);
                for (pid_t child : children_of(folder / "task")) below.push_back(child);
                std::ifstream status(folder / "status");
                std::string name;
                for (std::string line; std::getline(status, line);) {
                    if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
                    if (line.starts_with("RssAnon:") && name != "time" && name != "sh")
                        most_kib = std::max(most_kib, std::atol(line.c_str() + 8));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto result = run();
    done = true;
    sampler.join();
    peak_mib = most_kib / 1024.0;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string cores = argc > 2 ? argv[2] : "12,13";
    const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::path("/var/tmp/tellan-bench-raster");
    const std::string only = argc > 4 ? argv[4] : "";
    const auto side = (fs::read_symlink("/proc/self/exe").parent_path() / "bench-raster-export-side").string();
    const fs::path tiles = work / "tiles";
    make_tiles(tiles);
    const fs::path out = work / "out";
    const std::size_t threads = std::count(cores.begin(), cores.end(), ',') + 1;
    std::printf("rounds %d alternating, both sides on cores %s (%zu threads), tiles in %s\n", rounds, cores.c_str(),
                threads, tiles.c_str());
    std::printf("%-14s %-20s %-22s %-22s %-20s %-40s %s   %s\n", "case", "peer", "ours s", "peer s", "peer s / ours s",
                "CPU s ours / peer", "peak RSS MiB ours / peer", "peak anonymous MiB ours / peer");
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;
    for (const char* name : {"mbtiles", "gpkg"})
        if (only.empty() || only == name) {
            const auto script = work / (std::string(name) + "-copy.sql");
            std::ofstream(script) << copy_script(tiles, std::string(name) == "gpkg");
            cases.push_back({name, {"sh", "-c", "sqlite3 \"$0\" < \"$1\" > /dev/null", (out / "copy.sqlite").string(),
                                    script.string()}});
        }
    if (only.empty() || only == "geotiff") {
        std::ofstream(work / "tiles.xml") << tile_service(tiles);
        std::vector<std::string> gdal{"gdal_translate", "-q", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=YES",
                                      "-co", fmt::format("NUM_THREADS={}", threads)};
        for (auto& s : srcwin(kWindowTiles)) gdal.push_back(s);
        gdal.insert(gdal.end(), {(work / "tiles.xml").string(), (out / "gdal.tif").string()});
        cases.push_back({"geotiff", gdal});
    }
    for (auto& [name, peer] : cases) {
        std::vector<std::pair<std::string, std::string>> env{{"GDAL_PAM_ENABLED", "NO"}};
        if (name == "geotiff") {
            // A first run of ours, not counted, fixes GDAL's block cache at our peak.
            fs::create_directories(out);
            auto probe = bench::run_pinned(cores, {side, name, tiles.string(), out.string()}, work / "time.txt");
            fs::remove_all(out);
            if (!probe) return 1;
            env.push_back({"GDAL_CACHEMAX", std::to_string(static_cast<int>(probe->rss_mib))});
            env.push_back({"GDAL_NUM_THREADS", std::to_string(threads)});
        }
        Sides sides;
        for (int round = 0; round < rounds; ++round) {
            double ours_s = 0, peer_s = 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool ours_now = (turn == 0) == (round % 2 == 0);
                fs::create_directories(out);
                double private_mib = 0;
                auto m = with_private_peak(private_mib, [&] {
                    return ours_now ? bench::run_pinned(cores, {side, name, tiles.string(), out.string()},
                                                        work / "time.txt")
                                    : bench::run_pinned(cores, peer, work / "time.txt", env);
                });
                fs::remove_all(out);
                if (!m) return 1;
                (ours_now ? sides.ours_s : sides.peer_s).push_back(m->seconds);
                (ours_now ? sides.ours_cpu : sides.peer_cpu).push_back(m->cpu_ms / 1e3);
                (ours_now ? sides.ours_mib : sides.peer_mib).push_back(m->rss_mib);
                (ours_now ? sides.ours_private : sides.peer_private).push_back(private_mib);
                (ours_now ? ours_s : peer_s) = m->seconds;
            }
            sides.speed.push_back(peer_s / ours_s);
        }
        const std::string cpu =
            bench::spread(sides.ours_cpu, "%.2f") + " / " + bench::spread(sides.peer_cpu, "%.2f");
        std::printf("%-14s %-20s %-22s %-22s %-20s %-40s %s / %s   %s / %s\n", name.c_str(),
                    name == "geotiff" ? "gdal_translate" : "sqlite3 copy", bench::spread(sides.ours_s, "%.3f").c_str(),
                    bench::spread(sides.peer_s, "%.3f").c_str(), bench::spread(sides.speed, "%.2fx").c_str(), cpu.c_str(),
                    bench::spread(sides.ours_mib, "%.1f").c_str(), bench::spread(sides.peer_mib, "%.1f").c_str(),
                    bench::spread(sides.ours_private, "%.1f").c_str(), bench::spread(sides.peer_private, "%.1f").c_str());
        bench::print_target(name + ": at least 1.0x the peer by the median", bench::median(sides.speed) >= 1.0);
        bench::print_target(name + ": peak RSS below the peer's by the median",
                            bench::median(sides.ours_mib) < bench::median(sides.peer_mib));
        bench::print_target(name + ": peak anonymous memory below the peer's by the median",
                            bench::median(sides.ours_private) < bench::median(sides.peer_private));
        std::fflush(stdout);
    }
    return 0;
}
