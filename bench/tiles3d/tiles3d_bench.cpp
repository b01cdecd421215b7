// The bundle download of a generated tileset (one root, N b3dm contents) from a local nginx
// with 8 fetches in flight, beside `curl --parallel --parallel-max 8` fetching the same
// files to disk. Prints MB/s, CPU and peak RSS of each. Usage: tiles3d_bench [resources]
// [bytes per content] [curl-first] (the order, so that rounds can alternate it).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/local_nginx.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/tiles3d/bundle_download.hpp"
#include "tiles3d_fixtures.hpp"

namespace {

namespace stdfs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

double cpu_ms(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tellan;
    const int resources = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int bytes = argc > 2 ? std::atoi(argv[2]) : 16384;
    const int port = 18000 + static_cast<int>(::getpid() % 1000);
    const stdfs::path root = stdfs::temp_directory_path() / ("tiles3d-bench-" + std::to_string(::getpid()));
    const stdfs::path site = root / "site";
    stdfs::create_directories(site / "c");

    // One shared model body; every content is its own file and address.
    const std::string model = tiles3d::testing::glb2(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":)" +
                                                         std::to_string(bytes) + "}]}",
                                                     std::string(bytes, 'm'));
    const std::string tile = tiles3d::testing::b3dm(R"({"BATCH_LENGTH":0})" "  ", model);
    std::string tileset = R"({"asset":{"version":"1.0"},"geometricError":1,"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":1,"children":[)";
    std::ofstream urls(root / "urls.txt");
    for (int i = 1; i < resources; ++i) {
        const std::string name = "c/" + std::to_string(i) + ".b3dm";
        std::ofstream(site / name, std::ios::binary) << tile;
        tileset += (i > 1 ? "," : "") + std::string(R"({"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":0,"content":{"uri":")") + name + "\"}}";
        urls << "url = \"http://127.0.0.1:" << port << "/" << name << "\"\noutput = \"" << (root / "curl" / name).string() << "\"\n";
    }
    tileset += "]}}";
    std::ofstream(site / "tileset.json") << tileset;
    urls << "url = \"http://127.0.0.1:" << port << "/tileset.json\"\noutput = \"" << (root / "curl" / "tileset.json").string() << "\"\n";
    urls.close();
    const double total_mb = (static_cast<double>(tile.size()) * (resources - 1) + tileset.size()) / 1e6;

    auto nginx = bench::start_local_nginx(root / "nginx", 2,
                                          "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + site.string() +
                                              "; keepalive_requests 100000; }");
    if (!nginx) return 1;

    tiles3d::Tiles3dDownloadOptions options;
    options.tilesetUrl = "http://127.0.0.1:" + std::to_string(port) + "/tileset.json";
    options.output_dir = root / "bundle";
    rusage before{}, after{};
    double ours_s = 0, fetch_s = 0;
    // When the download turns to verifying: the rest is the manifest, the check and the
    // flushed publication.
    BenchClock::time_point verifying;
    auto ours = [&] {
        getrusage(RUSAGE_SELF, &before);
        auto start = BenchClock::now();
        auto bundle = tiles3d::download_tiles3d_bundle(options, nullptr, [&](const records::DataProgress& p) {
            if (p.phase == "verifying") verifying = BenchClock::now();
        });
        ours_s = std::chrono::duration<double>(BenchClock::now() - start).count();
        fetch_s = std::chrono::duration<double>(verifying - start).count();
        getrusage(RUSAGE_SELF, &after);
        if (!bundle) std::fprintf(stderr, "bundle download: %s\n", bundle.error().c_str());
        return bundle.has_value();
    };

    // curl's own CPU and peak RSS, from /usr/bin/time: a forked child's RSS before its exec
    // (this process's pages) would otherwise count as curl's.
    double curl_s = 0, curl_cpu_s = 0, curl_rss_mib = 0;
    auto theirs = [&] {
        const auto time_file = root / "curl-time.txt";
        auto start = BenchClock::now();
        auto curl = process::run({.argv = {"/usr/bin/time", "-f", "%U %S %M", "-o", time_file.string(), "curl", "-s",
                                           "--parallel", "--parallel-max", "8", "--create-dirs", "-K",
                                           (root / "urls.txt").string()},
                                  .keep_env = {"PATH", "HOME"},
                                  .err = process::Stream::Pipe},
                                 std::chrono::hours(1));
        curl_s = std::chrono::duration<double>(BenchClock::now() - start).count();
        if (!curl || !curl->exit.ok()) {
            std::fprintf(stderr, "curl failed: %s\n", curl ? curl->err.c_str() : curl.error().c_str());
            return false;
        }
        std::ifstream in(time_file);
        double user = 0, system = 0, rss_kib = 0;
        if (!(in >> user >> system >> rss_kib)) {
            std::fprintf(stderr, "no timing of curl\n");
            return false;
        }
        curl_cpu_s = user + system;
        curl_rss_mib = rss_kib / 1024.0;
        return true;
    };
    const bool curl_first = argc > 3 && std::string(argv[3]) == "curl-first";
    const bool ran = curl_first ? theirs() && ours() : ours() && theirs();
    nginx->stop(std::chrono::seconds(2));
    if (!ran) return 1;
    double load[3]{};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    std::printf("resources %d, %.1f MB, %s first, load average %.2f %.2f %.2f\n", resources, total_mb,
                curl_first ? "curl" : "bundle download", load[0], load[1], load[2]);
    std::printf("%-16s %10s %14s %14s\n", "", "MB/s", "CPU s", "peak RSS MiB");
    std::printf("%-16s %10.1f %14.2f %14.1f\n", "bundle download", total_mb / ours_s, (cpu_ms(after) - cpu_ms(before)) / 1e3,
                after.ru_maxrss / 1024.0);
    std::printf("%-16s %10.1f %14.2f %14.1f\n", "curl --parallel", total_mb / curl_s, curl_cpu_s, curl_rss_mib);
    std::printf("ratio            %10.2f\n", curl_s / ours_s);
    std::printf("bundle download: fetching and rewriting %.2f s, manifest, check and flushed publication %.2f s\n",
                fetch_s, ours_s - fetch_s);
    stdfs::remove_all(root);
    return 0;
}
