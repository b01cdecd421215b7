// Serves one GeoTIFF made at bench time (1 GiB, then 10 MB) whole and as 2,000 random ranges of
// 64 KiB to 1 MiB: through the raster scheme's handler and the input stream the shell hands
// WebKit (in a child process of its own), and through nginx on a loopback port read with
// libcurl. Prints MB/s, ranges/s and each server's peak RSS. The same file read with fetch from
// a page of the real window beside a page of nginx: shell_run.sh.
//
//   schemes_bench [folder on disk=/var/tmp] [ranges=2000]
#include <curl/curl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raster_protocol/raster_scheme.hpp"
#include "region_stream.hpp"
#include "support/local_nginx.hpp"
#include "tellan/base/process/child.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tellan;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 64 * 1024;

struct Figures {
    double whole_mb_s = 0;
    double ranges_per_s = 0;
    double ranges_mb_s = 0;
    long peak_kib = 0;
};

long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> random_ranges(std::uint64_t size, int count) {
    std::mt19937_64 random(42);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (int i = 0; i < count; ++i) {
        std::uint64_t length = 65536 + random() % (1048576 - 65536 + 1);
        std::uint64_t start = random() % (size - length);
        out.emplace_back(start, start + length - 1);
    }
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Pulls an answer's body through the shell's input stream, as WebKit does.
std::uint64_t drain(const shell::SchemeResponse& response) {
    if (!response.file) return 0;
    GInputStream* stream = shell::region_input_stream(*response.file);
    std::vector<char> buffer(kPiece);
    std::uint64_t total = 0;
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    g_object_unref(stream);
    return total;
}

Figures ours(const stdfs::path& file, std::uint64_t size, int count) {
    raster_protocol::RasterFiles files;
    (void)files.register_file("bench", file);
    auto request = [](std::string range) {
        shell::SchemeRequest r{"tellan-raster", "tellan-raster://localhost/bench", "/bench", "GET",
                               {{"Origin", "tellan://localhost"}}};
        if (!range.empty()) r.headers.emplace_back("Range", std::move(range));
        return r;
    };
    Figures f;
    auto start = Clock::now();
    std::uint64_t got = drain(raster_protocol::raster_request_handle(request(""), &files));
    f.whole_mb_s = got / 1e6 / seconds_since(start);
    std::uint64_t bytes = 0;
    start = Clock::now();
    for (auto [a, b] : random_ranges(size, count))
        bytes += drain(raster_protocol::raster_request_handle(
            request("bytes=" + std::to_string(a) + "-" + std::to_string(b)), &files));
    double t = seconds_since(start);
    f.ranges_per_s = count / t;
    f.ranges_mb_s = bytes / 1e6 / t;
    if (got != size) std::fprintf(stderr, "ours: read %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)size);
    return f;
}

// Our side runs in a child, so its peak RSS is the scheme's alone.
Figures ours_in_child(const stdfs::path& file, std::uint64_t size, int count) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Figures f = ours(file, size, count);
        f.peak_kib = peak_kib(::getpid());
        (void)!::write(fds[1], &f, sizeof f);
        ::_exit(0);
    }
    ::close(fds[1]);
    Figures f;
    (void)!::read(fds[0], &f, sizeof f);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return f;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

Figures nginx_side(const std::string& url, std::uint64_t size, int count, pid_t master) {
    CURL* curl = curl_easy_init();
    std::uint64_t total = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    Figures f;
    auto start = Clock::now();
    curl_easy_perform(curl);
    f.whole_mb_s = total / 1e6 / seconds_since(start);
    if (total != size) std::fprintf(stderr, "nginx: read %llu of %llu bytes\n", (unsigned long long)total, (unsigned long long)size);
    total = 0;
    start = Clock::now();
    for (auto [a, b] : random_ranges(size, count)) {
        std::string range = std::to_string(a) + "-" + std::to_string(b);
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        curl_easy_perform(curl);
    }
    double t = seconds_since(start);
    f.ranges_per_s = count / t;
    f.ranges_mb_s = total / 1e6 / t;
    curl_easy_cleanup(curl);
    // The worker is the master's child.
    std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
    pid_t worker = 0;
    children >> worker;
    f.peak_kib = worker > 0 ? peak_kib(worker) : -1;
    return f;
}

void print(const char* who, const char* label, const Figures& f) {
    std::printf("%-6s %-7s whole %8.1f MB/s   ranges %8.1f /s (%7.1f MB/s)   peak RSS %7ld KiB\n", who, label,
                f.whole_mb_s, f.ranges_per_s, f.ranges_mb_s, f.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
    const stdfs::path base = argc > 1 ? argv[1] : "/var/tmp";
    const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    const stdfs::path root = base / ("tellan-schemes-bench-" + std::to_string(::getpid()));
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    auto nginx = bench::start_local_nginx(root / "nginx", 1,
                                          "sendfile on; keepalive_requests 100000; types { image/tiff tif; } server { listen "
                                          "127.0.0.1:" + std::to_string(port) + "; root " + root.string() + "; }");
    if (!nginx) return 1;

    struct Case {
        const char* label;
        int side;
    };
    for (const Case& c : {Case{"1 GiB", 16384}, Case{"10 MB", 1600}}) {
        const auto file = root / (std::string("dem-") + std::to_string(c.side) + ".tif");
        std::string make = "gdal_create -q -of GTiff -outsize " + std::to_string(c.side) + " " + std::to_string(c.side) +
                           " -bands 1 -ot Float32 -burn 1 -a_srs EPSG:3857 -a_ullr 0 " + std::to_string(c.side) + " " +
                           std::to_string(c.side) + " 0 " + file.string();
        if (std::system(make.c_str()) != 0) return 1;
        const std::uint64_t size = stdfs::file_size(file);
        std::string warm = "cat " + file.string() + " > /dev/null";
        (void)!std::system(warm.c_str());
        std::printf("%s GeoTIFF: %llu bytes, %d ranges\n", c.label, (unsigned long long)size, count);
        print("ours", c.label, ours_in_child(file, size, count));
        print("nginx", c.label,
              nginx_side("http://127.0.0.1:" + std::to_string(port) + "/" + file.filename().string(), size, count,
                         nginx->pid()));
        stdfs::remove(file);
    }
    nginx->stop(std::chrono::seconds(2));
    stdfs::remove_all(root);
    curl_global_cleanup();
    return 0;
}
