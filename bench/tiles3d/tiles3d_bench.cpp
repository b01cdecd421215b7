// The bundle download of a generated tileset (one root, N b3dm contents) from a local nginx
// with 8 fetches in flight, beside `curl --parallel --parallel-max 8` fetching the same
// files to disk. Each side runs as a process of its own on the same cores, rounds alternate
// which goes first, and nginx keeps cores of its own; between two runs the file system is
// flushed, untimed. Prints MB/s, CPU and peak RSS of each round and their medians with ranges.
// Usage: tiles3d_bench [resources] [bytes per content] [rounds] [nginx cores] [side cores]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/local_nginx.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/tiles3d/bundle_download.hpp"
#include "tiles3d_fixtures.hpp"

namespace {

namespace stdfs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

// The bundle download alone, as the child process of one round: prints the seconds until
// it turned to verifying and the seconds in all.
int download(const std::string& url, const stdfs::path& output) {
    using namespace tellan;
    tiles3d::Tiles3dDownloadOptions options;
    options.tilesetUrl = url;
    options.output_dir = output;
    const auto start = BenchClock::now();
    auto verifying = start;
    auto bundle = tiles3d::download_tiles3d_bundle(options, nullptr, [&](const records::DataProgress& p) {
        if (p.phase == "verifying") verifying = BenchClock::now();
    });
    const auto end = BenchClock::now();
    if (!bundle) {
        std::fprintf(stderr, "bundle download: %s\n", bundle.error().c_str());
        return 1;
    }
    std::printf("%.4f %.4f\n", std::chrono::duration<double>(verifying - start).count(),
                std::chrono::duration<double>(end - start).count());
    return 0;
}

bool pin_self(const std::string& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t at = 0; at < cores.size();) {
        const auto comma = cores.find(',', at);
        const std::string part = cores.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto dash = part.find('-');
        const int lo = std::stoi(part.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tellan;
    if (argc == 4 && std::string(argv[1]) == "--download") return download(argv[2], argv[3]);
    const int resources = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int bytes = argc > 2 ? std::atoi(argv[2]) : 16384;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string nginx_cores = argc > 4 ? argv[4] : "0";
    const std::string side_cores = argc > 5 ? argv[5] : "1";
    const std::string self = stdfs::canonical("/proc/self/exe").string();
    const int port = 18000 + static_cast<int>(::getpid() % 1000);
    const stdfs::path root = stdfs::temp_directory_path() / ("tiles3d-bench-" + std::to_string(::getpid()));
    bench::RemovedAtEnd removed{root};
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

    // nginx inherits the cores this process holds when it starts; the sides get their own.
    if (!pin_self(nginx_cores)) {
        std::fprintf(stderr, "cannot pin to %s\n", nginx_cores.c_str());
        return 1;
    }
    auto nginx = bench::start_local_nginx(root / "nginx", 2,
                                          "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + site.string() +
                                              "; keepalive_requests 100000; }");
    if (!nginx) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tileset.json";

    // What one side leaves to write back (curl flushes nothing; both remove their output) is
    // written before the other side starts, so that neither pays for the other's files.
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto settle = [root_fd] {
        if (root_fd >= 0) ::syncfs(root_fd);
    };
    settle();
    std::vector<double> ours_mbs, ours_cpu, ours_rss, ours_fetch, ours_rest, curl_mbs, curl_cpu, curl_rss, ratio;
    std::printf("resources %d, %.1f MB, nginx on %s, each side on %s\n", resources, total_mb, nginx_cores.c_str(),
                side_cores.c_str());
    std::printf("%5s %-6s %10s %8s %8s %10s %8s %8s %7s %s\n", "round", "first", "ours MB/s", "CPU s", "RSS MiB",
                "curl MB/s", "CPU s", "RSS MiB", "ratio", "load");
    for (int r = 0; r < rounds; ++r) {
        const bool curl_first = r % 2 == 1;
        std::optional<bench::PinnedRun> ours, theirs;
        auto run_ours = [&] {
            ours = bench::run_pinned(side_cores, {self, "--download", url, (root / "bundle").string()}, root / "ours-time.txt");
            stdfs::remove_all(root / "bundle");
            settle();
            return ours.has_value();
        };
        auto run_curl = [&] {
            theirs = bench::run_pinned(side_cores,
                                       {"curl", "-s", "--parallel", "--parallel-max", "8", "--create-dirs", "-K",
                                        (root / "urls.txt").string()},
                                       root / "curl-time.txt");
            stdfs::remove_all(root / "curl");
            settle();
            return theirs.has_value();
        };
        if (!(curl_first ? run_curl() && run_ours() : run_ours() && run_curl())) return 1;
        double fetch_s = 0, total_s = 0;
        std::sscanf(ours->out.c_str(), "%lf %lf", &fetch_s, &total_s);
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        ours_mbs.push_back(total_mb / ours->seconds);
        ours_cpu.push_back(ours->cpu_ms / 1e3);
        ours_rss.push_back(ours->rss_mib);
        ours_fetch.push_back(fetch_s);
        ours_rest.push_back(total_s - fetch_s);
        curl_mbs.push_back(total_mb / theirs->seconds);
        curl_cpu.push_back(theirs->cpu_ms / 1e3);
        curl_rss.push_back(theirs->rss_mib);
        ratio.push_back(theirs->seconds / ours->seconds);
        std::printf("%5d %-6s %10.1f %8.2f %8.1f %10.1f %8.2f %8.1f %7.2f %.1f\n", r + 1, curl_first ? "curl" : "ours",
                    ours_mbs.back(), ours_cpu.back(), ours_rss.back(), curl_mbs.back(), curl_cpu.back(), curl_rss.back(),
                    ratio.back(), load);
        std::fflush(stdout);
    }
    nginx->stop(std::chrono::seconds(2));
    if (root_fd >= 0) ::close(root_fd);
    std::printf("\nmedians [ranges] of %d rounds\n", rounds);
    std::printf("bundle download  MB/s %s  CPU s %s  peak RSS MiB %s\n", bench::spread(ours_mbs, "%.1f").c_str(),
                bench::spread(ours_cpu, "%.2f").c_str(), bench::spread(ours_rss, "%.1f").c_str());
    std::printf("curl --parallel  MB/s %s  CPU s %s  peak RSS MiB %s\n", bench::spread(curl_mbs, "%.1f").c_str(),
                bench::spread(curl_cpu, "%.2f").c_str(), bench::spread(curl_rss, "%.1f").c_str());
    std::printf("ratio (curl s / ours s) %s\n", bench::spread(ratio, "%.2f").c_str());
    std::printf("bundle download: fetching and rewriting %s s, manifest, check and flushed publication %s s\n",
                bench::spread(ours_fetch, "%.2f").c_str(), bench::spread(ours_rest, "%.2f").c_str());
    bench::print_target("at least 0.8x curl's MB/s by the median", bench::median(ratio) >= 0.8);
    return 0;
}
