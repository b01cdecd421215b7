// Verification of a tile cache as a job leaves it (a per-plan cache and the shared cache
// behind it, so two stored files per tile) beside its floor, the same checks of every stored
// file done plainly: its SHA-256 (OpenSSL) against the digest listed for it, the CRC (zlib)
// of its critical chunks and its image data inflated (zlib) to exactly its rows with each
// row's filter type checked, one read of each file, on as many threads as cores. The
// verification also reads the index rows and opens each file beneath the cache folder; the
// floor gets its list of files and digests made before the timing. Each side runs as its
// own process pinned to the same cores, alternating for the given number of rounds. Prints
// medians with ranges of files/s, CPU ms per file and peak RSS.
//
//   cache_verify_bench [tiles=40000] [rounds=5] [cores=12,13] [folder on disk=/var/tmp]
//
// The process also serves as the children:
//   cache_verify_bench --ours CACHE            (verify_tile_caches)
//   cache_verify_bench --floor LIST THREADS    (the plain checks of every listed file)
#include <openssl/sha.h>
#include <zlib.h>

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
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/core/cache_maintenance/cache_maintenance.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tellan/core/tile_image.hpp"

namespace stdfs = std::filesystem;
using namespace tellan;

namespace {

constexpr unsigned kDistinctImages = 64;
const std::string kJob = "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";

core::RgbaImage pixels(unsigned seed) {
    core::RgbaImage image{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x) {
            auto* p = &image.pixels[(y * 256 + x) * 4];
            p[0] = static_cast<std::uint8_t>(x + seed);
            p[1] = static_cast<std::uint8_t>(y + seed * 7);
            p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 13);
            p[3] = 255;
        }
    return image;
}

// The cache of a job of `tiles` tiles, stored as a job stores them.
bool build_cache(const stdfs::path& cache, std::uint32_t tiles) {
    std::vector<std::string> images;
    for (unsigned i = 0; i < kDistinctImages; ++i) images.push_back(core::encode_png(pixels(i * 5)).value());
    core::HttpSource source;
    source.id = "bench";
    source.name = "Bench tiles";
    source.urlTemplate = "http://127.0.0.1:1/{z}/{x}/{y}.png";
    auto opened = core::PlanTileCache::open({cache / kJob, std::string(64, 'b'), kJob}, source, {}, false);
    if (!opened) {
        std::fprintf(stderr, "cache: %s\n", opened.error().message.c_str());
        return false;
    }
    const std::uint32_t side = 1024;
    for (std::uint32_t i = 0; i < tiles; ++i) {
        const auto x = i % side, y = i / side;
        if (auto ok = opened->put(12, x, y, bench::unique_png(images[i % kDistinctImages], x, y), true); !ok) {
            std::fprintf(stderr, "put: %s\n", ok.error().message.c_str());
            return false;
        }
        if (opened->queued() >= 256)
            if (auto ok = opened->flush(); !ok) return false;
    }
    return static_cast<bool>(opened->flush());
}

int ours(const stdfs::path& cache) {
    std::atomic<bool> cancel{false};
    auto done = core::verify_tile_caches(cache, cancel, {});
    if (!done) {
        std::fprintf(stderr, "verify: %s\n", done.error().message.c_str());
        return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(done->checked),
                static_cast<unsigned long long>(done->invalid));
    return done->invalid == 0 ? 0 : 1;
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Whether a non-interlaced PNG's critical chunks have their CRCs and its image data inflates
// to exactly its rows, each with a known filter type.
bool rows_check(const std::string& png, z_stream& z, std::vector<unsigned char>& rows) {
    const auto* data = reinterpret_cast<const unsigned char*>(png.data());
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
    static constexpr unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    std::size_t stride = 0;
    bool ended = false;
    inflateReset(&z);
    for (std::size_t at = 8; !ended;) {
        if (png.size() - at < 12) return false;
        const auto* chunk = data + at;
        const std::uint32_t length = be32(chunk);
        if (length > png.size() - at - 12) return false;
        const std::string_view type(png.data() + at + 4, 4);
        if (!(type[0] & 0x20) && ::crc32(0, chunk + 4, length + 4) != be32(chunk + 8 + length)) return false;
        if (type == "IHDR") {
            if (length != 13 || chunk[18] > 6 || chunk[20] != 0) return false;
            const std::uint32_t width = be32(chunk + 8), height = be32(chunk + 12);
            stride = 1 + (std::size_t(width) * kChannels[chunk[17]] * chunk[16] + 7) / 8;
            rows.resize(stride * height);
            z.next_out = rows.data();
            z.avail_out = static_cast<uInt>(rows.size());
        } else if (type == "IDAT") {
            z.next_in = const_cast<unsigned char*>(chunk + 8);
            z.avail_in = length;
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) return false;
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + std::size_t(length);
    }
    // The stream ended with the last row.
    if (stride == 0 || z.avail_out != 0 || inflate(&z, Z_FINISH) != Z_STREAM_END) return false;
    for (std::size_t row = 0; row < rows.size(); row += stride)
        if (rows[row] > 4) return false;
    return true;
}

// The floor: each listed file ("DIGEST PATH" lines) read once, its SHA-256 compared and its
// image data checked.
int floor_checks(const stdfs::path& list, int threads) {
    std::vector<std::pair<std::string, std::string>> files;
    std::ifstream in(list);
    for (std::string digest, path; in >> digest >> path;) files.emplace_back(std::move(digest), std::move(path));
    std::atomic<std::size_t> next{0};
    std::atomic<int> bad{0};
    auto work = [&] {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            ++bad;
            return;
        }
        std::vector<unsigned char> rows;
        std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            auto bytes = fs::read_file(files[i].second);
            if (!bytes) {
                ++bad;
                continue;
            }
            SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest.data());
            if (sha256_hex(digest) != files[i].first || !rows_check(*bytes, z, rows)) ++bad;
        }
        inflateEnd(&z);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    return bad == 0 ? 0 : 1;
}

int drive(int argc, char** argv) {
    const auto tiles = static_cast<std::uint32_t>(argc > 1 ? std::atoi(argv[1]) : 40000);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string cores = argc > 3 ? argv[3] : "12,13";
    const stdfs::path base = argc > 4 ? argv[4] : "/var/tmp";
    const int threads = static_cast<int>(std::count(cores.begin(), cores.end(), ',') + 1);
    const auto self = stdfs::read_symlink("/proc/self/exe").string();
    const auto root = base / ("cache-verify-bench-" + random_uuid_v4());
    const bench::RemovedAtEnd cleanup{root};
    const auto cache = root / "tile-cache";
    std::fprintf(stderr, "storing %u tiles...\n", tiles);
    if (!build_cache(cache, tiles)) return 1;

    // The stored files with their digests, for the floor.
    std::vector<std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(cache))
        if (e.is_regular_file() && e.path().filename().string().find(".sqlite") == std::string::npos)
            files.push_back(e.path().string());
    const auto list = root / "files.txt";
    {
        std::ofstream out(list);
        for (const auto& f : files) out << sha256_hex(fs::read_file(f).value()) << " " << f << "\n";
    }

    std::vector<double> our_rate, our_cpu, our_rss, floor_rate, floor_cpu, floor_rss, ratio;
    for (int round = 0; round < rounds; ++round) {
        double ours_s = 0, floor_s = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours_now = (turn == 0) == (round % 2 == 0);
            if (ours_now) {
                auto m = bench::run_pinned(cores, {self, "--ours", cache.string()}, root / "time.txt");
                if (!m) return 1;
                ours_s = m->seconds;
                our_rate.push_back(files.size() / m->seconds);
                our_cpu.push_back(m->cpu_ms / files.size());
                our_rss.push_back(m->rss_mib);
            } else {
                auto m = bench::run_pinned(cores, {self, "--floor", list.string(), std::to_string(threads)},
                                           root / "time.txt");
                if (!m) return 1;
                floor_s = m->seconds;
                floor_rate.push_back(files.size() / m->seconds);
                floor_cpu.push_back(m->cpu_ms / files.size());
                floor_rss.push_back(m->rss_mib);
            }
        }
        ratio.push_back(floor_s / ours_s);
        std::fprintf(stderr, "round %d: ours %.1f s, floor %.1f s\n", round + 1, ours_s, floor_s);
    }
    std::printf("%zu stored files (%u tiles), rounds %d alternating, cores %s, folder %s\n", files.size(), tiles,
                rounds, cores.c_str(), base.c_str());
    std::printf("%-26s %-24s %-22s %s\n", "", "files/s", "CPU ms/file", "peak RSS MiB");
    std::printf("%-26s %-24s %-22s %s\n", "verify_tile_caches", bench::spread(our_rate, "%.0f").c_str(),
                bench::spread(our_cpu, "%.3f").c_str(), bench::spread(our_rss, "%.0f").c_str());
    std::printf("%-26s %-24s %-22s %s\n", "SHA-256 + zlib inflate", bench::spread(floor_rate, "%.0f").c_str(),
                bench::spread(floor_cpu, "%.3f").c_str(), bench::spread(floor_rss, "%.0f").c_str());
    std::printf("%-26s %s\n", "ours/floor", bench::spread(ratio, "%.2fx").c_str());
    bench::print_target("at least 1.0x the floor's files/s by the median", bench::median(ratio) >= 1.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--ours" && argc == 3) return ours(argv[2]);
    if (mode == "--floor" && argc == 4) return floor_checks(argv[2], std::atoi(argv[3]));
    return drive(argc, argv);
}
