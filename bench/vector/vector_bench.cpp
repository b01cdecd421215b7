// One zoom-14 city of side×side tiles cut by ogr2ogr -f MVT, served by a local nginx:
//  1. the tile download loop with 64 fetches in flight beside curl --parallel --parallel-max 64
//     on the same URLs (tiles/s), once into /dev/null and once into a file per tile in an
//     empty folder, as the cache holds them;
//  2. a whole run from the warm tile cache (decode, area test, GeoPackage and GeoJSON) beside
//     ogr2ogr -f GPKG from the tile folder through GDAL's MVT driver (features/s), with peak RSS.
// Rounds alternate the two sides, the side that goes first switching every round; each round
// downloads into a cache of its own. Medians with the range over the rounds.
//
//   vector_bench [side=100] [folder on disk=/var/tmp] [rounds=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/local_nginx.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/vector/run.hpp"

namespace stdfs = std::filesystem;
using namespace tellan;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Must agree with the MINZOOM and MAXZOOM given to ogr2ogr and with the "14" folder that run_gdal
// reads.
constexpr int kZoom = 14;
// The north-west tile of the city, near 13.14 E, 52.70 N. The city grows east and south from here.
constexpr int kX0 = 8790;
constexpr int kY0 = 5360;

// Takes fractional tile numbers, so 0.5 added to a column is the middle of that tile. Column 8192
// of 16384 gives longitude 0.
double lon_of(double x) { return x / (1 << kZoom) * 360.0 - 180.0; }
// The inverse of the Web Mercator projection. Rows count southward, so a larger y gives a smaller
// latitude, and row 8192 is the equator.
double lat_of(double y) { return std::atan(std::sinh(M_PI * (1 - 2 * y / (1 << kZoom)))) * 180.0 / M_PI; }

// Binds to port 0 on the loopback address, which makes the kernel pick an unused port, then asks
// which one it was. Returns 0 if a step fails.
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
    // The socket has to be closed before nginx starts, or nginx could not bind the same port.
    if (fd >= 0) ::close(fd);
    return port;
}

// Runs a command to its end, for at most 30 minutes, with both output streams captured. out is
// written only on success, so a caller's string keeps its old value after a failure.
bool run(std::vector<std::string> argv, std::string* out = nullptr) {
    auto r = process::run({.argv = std::move(argv), .keep_env = {"PATH", "HOME"}, .out = process::Stream::Pipe,
                           .err = process::Stream::Pipe},
                          std::chrono::minutes(30));
    // Two kinds of failure meet here: no result at all, where the error text is printed, and a
    // child that ended badly, where its own stderr is.
    if (!r || !r->exit.ok()) {
        std::fprintf(stderr, "%s\n", r ? r->err.c_str() : r.error().c_str());
        return false;
    }
    if (out) *out = r->out;
    return true;
}

// Streets along every tile row and column, a block polygon and a point in every tile.
void write_city(const stdfs::path& file, int side) {
    std::ofstream out(file);
    out << R"({"type":"FeatureCollection","features":[)";
    bool first = true;
    // Writes the comma before every feature but the first, so the array has no trailing comma
    // whatever feature comes last.
    auto feature = [&](const std::string& props, const std::string& geometry) {
        out << (first ? "" : ",") << R"({"type":"Feature","properties":)" << props << R"(,"geometry":)" << geometry << "}";
        first = false;
    };
    const double w = lon_of(kX0), e = lon_of(kX0 + side), n = lat_of(kY0), s = lat_of(kY0 + side);
    for (int i = 0; i < side; ++i) {
        // The lines run through the middle of the tiles, half a tile from the edges, so each tile
        // is crossed by one street and one avenue.
        const double x = lon_of(kX0 + i + 0.5), y = lat_of(kY0 + i + 0.5);
        feature(R"({"kind":"street","n":)" + std::to_string(i) + "}",
                R"({"type":"LineString","coordinates":[[)" + std::to_string(x) + "," + std::to_string(n) + "],[" +
                    std::to_string(x) + "," + std::to_string(s) + "]]}");
        feature(R"({"kind":"avenue","n":)" + std::to_string(i) + "}",
                R"({"type":"LineString","coordinates":[[)" + std::to_string(w) + "," + std::to_string(y) + "],[" +
                    std::to_string(e) + "," + std::to_string(y) + "]]}");
    }
    // With the lines above this makes 2 × side + 2 × side² features: 20,200 for a side of 100.
    for (int dx = 0; dx < side; ++dx)
        for (int dy = 0; dy < side; ++dy) {
            // The block spans 0.2 to 0.4 of the tile both ways, well clear of the tile's edges.
            const double x0 = lon_of(kX0 + dx + 0.2), x1 = lon_of(kX0 + dx + 0.4);
            const double y0 = lat_of(kY0 + dy + 0.2), y1 = lat_of(kY0 + dy + 0.4);
            char poly[256];
            // y1 is the southern edge, so the ring runs south-west, south-east, north-east,
            // north-west and back to its start: counterclockwise, as GeoJSON wants an outer ring.
            std::snprintf(poly, sizeof poly, R"({"type":"Polygon","coordinates":[[[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f]]]})",
                          x0, y1, x1, y1, x1, y0, x0, y0, x0, y1);
            feature(R"({"kind":"block","height":12.5})", poly);
            char point[128];
            std::snprintf(point, sizeof point, R"({"type":"Point","coordinates":[%.7f,%.7f]})", lon_of(kX0 + dx + 0.7),
                          lat_of(kY0 + dy + 0.7));
            // dx * side + dy is unique per tile: with a side of 100, column 2 and row 5 give s205.
            feature(R"({"kind":"stop","name":"s)" + std::to_string(dx * side + dy) + "\"}", point);
        }
    out << "]}";
}

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// "median (min-max)" of rates.
std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count takes the mean of the two middle values: 1, 2, 3, 10 gives 2.5. The list must
    // not be empty, which main ensures by running at least one round.
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char out[96];
    std::snprintf(out, sizeof out, "%8.0f (%.0f-%.0f)", median, v.front(), v.back());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 100;
    // nginx reads relative paths from its own prefix: the folder is made absolute.
    const stdfs::path root =
        stdfs::absolute(argc > 2 ? argv[2] : "/var/tmp") / ("tellan-vector-bench-" + std::to_string(::getpid()));
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    stdfs::create_directories(root);
    std::fprintf(stderr, "cutting %d tiles...\n", side * side);
    write_city(root / "city.geojson", side);
    // The second command reads the GeoPackage made by the first. The size and feature limits are
    // raised so that the driver does not thin out full tiles, and COMPRESS=NO leaves plain files
    // that nginx can serve as they are.
    if (!run({"ogr2ogr", "-f", "GPKG", (root / "city.gpkg").string(), (root / "city.geojson").string(), "-nln", "city"}) ||
        !run({"ogr2ogr", "-f", "MVT", (root / "tiles").string(), (root / "city.gpkg").string(), "-dsco", "MINZOOM=14",
              "-dsco", "MAXZOOM=14", "-dsco", "COMPRESS=NO", "-dsco", "MAX_SIZE=5000000", "-dsco", "MAX_FEATURES=1000000"}))
        return 1;
    const int port = free_port();
    // The server's root is the tile folder itself, so the path /14/x/y.pbf in a URL is the file's
    // path below it.
    auto nginx = bench::start_local_nginx(root / "nginx", 2,
                                          "server { listen 127.0.0.1:" + std::to_string(port) + "; root " +
                                              (root / "tiles").string() + "; }");
    if (!nginx) return 1;

    vector::VectorRequest request;
    records::MvtSource source;
    source.id = "city";
    source.name = "City";
    source.urlTemplate = "http://127.0.0.1:" + std::to_string(port) + "/{z}/{x}/{y}.pbf";
    request.source = source;
    // Inside the block by a hair, so the plan is exactly side × side tiles.
    request.bounds = {lon_of(kX0 + 0.01), lat_of(kY0 + side - 0.01), lon_of(kX0 + side - 0.01), lat_of(kY0 + 0.01)};
    request.zoomLevels = {kZoom};
    request.outputs = {records::VectorOutputFormat::geojson, records::VectorOutputFormat::gpkg};
    auto plan = vector::validate_vector_request(request);
    if (!plan) {
        std::fprintf(stderr, "%s\n", vector::vector_error_display(plan.error()).c_str());
        return 1;
    }
    auto tiles = vector::plan_vector_tiles(plan->request).value();
    const stdfs::path curl_folder = root / "curl-tiles";
    {
        // curl pairs each url line with the output line after it. The block's end closes both
        // files, so they are complete on disk before curl reads them.
        std::ofstream config(root / "curl.conf");
        std::ofstream to_files(root / "curl-files.conf");
        for (const auto& t : tiles) {
            const std::string url = vector::tile_url(source, t);
            config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
            // Dashes in place of slashes keep all the files in one folder, so curl has no
            // subfolders to create.
            const std::string name = std::to_string(t.z) + "-" + std::to_string(t.x) + "-" + std::to_string(t.y) + ".pbf";
            to_files << "url = \"" << url << "\"\noutput = \"" << (curl_folder / name).string() << "\"\n";
        }
    }
    // One rate per round in each list. The same index means the same round, which the ratios at
    // the end rely on.
    std::vector<double> ours_dl, curl_dl, curl_files_dl, ours_run, gdal_run;
    std::uint64_t got = 0, failed = 0, features = 0, gdal_features = 0;
    for (int round = 0; round < rounds; ++round) {
        auto options = vector::new_vector_run_options(root / "out" / ("bundle-" + std::to_string(round)),
                                                      root / ("cache-" + std::to_string(round)));
        // The local nginx speaks plain HTTP on 127.0.0.1.
        options.network.allowLoopbackHttp = true;
        // The same limit as curl's --parallel-max and the 64 passed to vector_tile_stream.
        options.concurrency = 64;
        auto client = vector::build_vector_http_client(options).value();
        auto cache = vector::vector_cache_folder(options, plan->planHash).value();
        const bool ours_first = round % 2 == 0;

        // 1. Download: our loop into this round's empty cache, and curl on the same URLs.
        // The writes and deletions of earlier steps reach the disk before a timed download, so
        // that neither side pays for them.
        auto download_ours = [&] {
            ::sync();
            // Reset every round, so the counts printed at the end are those of the last round.
            got = failed = 0;
            const auto t0 = SteadyClock::now();
            // The callback only counts tiles and returns success, so a failed tile does not stop
            // the stream from this side.
            auto streamed = vector::vector_tile_stream(client, source, cache, tiles, 64,
                                                       [&](vector::TileDownload d) -> vector::VResult<void> {
                                                           (d.outcome ? got : failed)++;
                                                           return {};
                                                       });
            ours_dl.push_back(tiles.size() / seconds_since(t0));
            if (!streamed || failed) std::fprintf(stderr, "download: %llu failed\n", static_cast<unsigned long long>(failed));
        };
        auto download_curl = [&] {
            ::sync();
            const auto t0 = SteadyClock::now();
            // The time includes starting the curl process.
            if (!run({"curl", "-s", "--parallel", "--parallel-max", "64", "-K", (root / "curl.conf").string()})) std::exit(1);
            curl_dl.push_back(tiles.size() / seconds_since(t0));
        };
        auto download_curl_files = [&] {
            // Made before the sync and the clock, and removed after the clock is read, so each
            // round writes new files and neither step is timed.
            stdfs::create_directories(curl_folder);
            ::sync();
            const auto t0 = SteadyClock::now();
            if (!run({"curl", "-s", "--parallel", "--parallel-max", "64", "-K", (root / "curl-files.conf").string()})) std::exit(1);
            curl_files_dl.push_back(tiles.size() / seconds_since(t0));
            stdfs::remove_all(curl_folder);
        };
        // The second branch is the exact reverse of the first. The comma operator runs the calls
        // from left to right.
        if (ours_first) download_ours(), download_curl(), download_curl_files();
        else download_curl_files(), download_curl(), download_ours();

        // 2. The whole run from the warm cache, and ogr2ogr from the tile folder.
        auto run_ours = [&] {
            const auto t0 = SteadyClock::now();
            // Uses the same options as the download above, and so the cache folder that
            // download_ours filled. It has to come after the downloads to be a warm run.
            auto manifest = vector::run_vector_download(*plan, options, {});
            const double seconds = seconds_since(t0);
            if (!manifest) {
                std::fprintf(stderr, "run: %s\n", vector::vector_error_display(manifest.error()).c_str());
                std::exit(1);
            }
            features = manifest->featureCount;
            ours_run.push_back(features / seconds);
        };
        auto run_gdal = [&] {
            const auto out = root / ("gdal-" + std::to_string(round) + ".gpkg");
            const auto t0 = SteadyClock::now();
            if (!run({"ogr2ogr", "-f", "GPKG", out.string(), (root / "tiles" / "14").string()})) std::exit(1);
            const double seconds = seconds_since(t0);
            std::string info;
            // Counting is done after the clock has been read, so ogrinfo's time is not charged to
            // ogr2ogr.
            run({"ogrinfo", "-so", "-al", out.string()}, &info);
            gdal_features = 0;
            // ogrinfo prints one count per layer, and they are added up. 15 is the length of
            // "Feature Count: ", and stoull stops at the end of the digits.
            for (std::size_t at = info.find("Feature Count: "); at != std::string::npos; at = info.find("Feature Count: ", at + 1))
                gdal_features += std::stoull(info.substr(at + 15));
            gdal_run.push_back(gdal_features / seconds);
            stdfs::remove(out);
        };
        if (ours_first) run_ours(), run_gdal();
        else run_gdal(), run_ours();
        // Both folders carry the round's number and are not used again, so they are dropped to
        // keep the disk from filling.
        stdfs::remove_all(options.destination);
        stdfs::remove_all(options.cache_root);
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    // For children the kernel reports the largest single process waited for, not a sum. That takes
    // in curl and the ogr2ogr runs that cut the tiles.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);

    std::printf("tiles %zu (downloaded %llu), features %llu (ours) %llu (GDAL), %d rounds, median (range)\n", tiles.size(),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(features),
                static_cast<unsigned long long>(gdal_features), rounds);
    std::printf("download   ours %s tiles/s   curl --parallel 64 %s tiles/s   into files %s tiles/s\n",
                spread(ours_dl).c_str(), spread(curl_dl).c_str(), spread(curl_files_dl).c_str());
    std::vector<double> ratio, files_ratio;
    for (std::size_t i = 0; i < ours_dl.size(); ++i) {
        // Dividing within a round cancels drift between rounds: 6000 against 5000 tiles/s gives
        // 1.20.
        ratio.push_back(ours_dl[i] / curl_dl[i]);
        files_ratio.push_back(ours_dl[i] / curl_files_dl[i]);
    }
    std::printf("round by round: ours / curl %s x, ours / curl into files %s x\n", bench::spread(ratio, "%.2f").c_str(),
                bench::spread(files_ratio, "%.2f").c_str());
    std::printf("warm run   ours %s features/s   ogr2ogr %s features/s\n", spread(ours_run).c_str(),
                spread(gdal_run).c_str());
    // Linux gives ru_maxrss in KiB, hence the division by 1024.
    std::printf("peak RSS   ours %.1f MiB   children (largest) %.1f MiB\n", self.ru_maxrss / 1024.0, children.ru_maxrss / 1024.0);
    // nginx has to stop before its folder and the tiles it serves are deleted.
    nginx->stop(std::chrono::seconds(2));
    stdfs::remove_all(root);
    return 0;
}
