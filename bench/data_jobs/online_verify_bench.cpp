// Online output verification against sha256sum on the same files: an output folder with two
// assets of 256 MiB (and one of 1 MiB for comparison of memory), a small preview and its
// manifest. Each measurement is a fresh process (this program with --verify, or sha256sum
// on the two assets) whose wall time and peak resident memory are read when it is reaped;
// the rounds alternate, the files stay in the page cache, and the median is reported.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_jobs/online_output_verify.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An odd count, so the median is a real middle sample: index 3 of the seven sorted times.
constexpr int kRounds = 7;
// Written into the manifest and handed to the verifier, so both sides must use this one constant.
constexpr const char* kPlanHash = "bench-plan";

// The parent process fingerprints this spec for the manifest and the --verify child builds it
// again for the check. It must therefore hold nothing that differs between processes, such as a
// time or a random value.
tellan::records::OnlineSpec bench_spec() {
    tellan::records::OnlineSpec spec;
    spec.sourceUrl = "https://example.test/wfs";
    spec.layer = "roads";
    return spec;
}

// Writes `size` bytes of a fixed pseudo-random sequence; returns its digest.
std::string write_asset(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 131,072 words of 8 bytes make a block of 1 MiB, the unit in which the file is generated,
    // written and hashed.
    std::vector<std::uint64_t> block(1 << 17);
    tellan::Sha256 digest;
    // The xorshift steps below would stay at zero forever from a zero state. The added 1 gives
    // even seed 0 a usable start.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // The last block is cut to what is left: the 4,096-byte preview takes only the start of
        // one 1 MiB block, and a 256 MiB asset takes 256 whole blocks.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
        const std::string_view bytes(reinterpret_cast<const char*>(block.data()), n);
        out.write(bytes.data(), static_cast<std::streamsize>(n));
        // Hashes the same bytes as they are written, so the digest is ready without reading the
        // file back.
        digest.update(bytes);
        written += n;
    }
    return digest.hex();
}

// An output folder whose geojson and gpkg assets hold `asset_size` bytes each.
void make_folder(const fs::path& dir, std::uint64_t asset_size) {
    fs::create_directories(dir);
    tellan::json::Array assets;
    const struct {
        const char* name;
        const char* kind;
        std::uint64_t size;
    } files[] = {{"features.geojson", "geojson", asset_size}, {"features.gpkg", "gpkg", asset_size}, {"preview.geojson", "preview", 4096}};
    // Each file gets its own seed, so the two large assets differ in content although their sizes
    // are equal.
    std::uint64_t seed = 1;
    for (const auto& f : files) {
        const std::string sha = write_asset(dir / f.name, f.size, seed++);
        assets.push_back(tellan::json::object({{"path", f.name}, {"kind", f.kind}, {"size", f.size}, {"sha256", sha}}));
    }
    // The plan hash and the source fingerprint come from the same constant and spec that the
    // --verify branch of main passes on, and the sizes and digests describe the files just
    // written.
    auto manifest = tellan::json::object({{"schemaVersion", 1},
                                          {"kind", "online"},
                                          {"planHash", kPlanHash},
                                          {"sourceFingerprint", tellan::records::online_spec_fingerprint(bench_spec())},
                                          {"featureCount", 0},
                                          {"outputCrs", "EPSG:4326"},
                                          {"assets", std::move(assets)}});
    std::ofstream(dir / "manifest.json") << tellan::json::to_text(manifest);
}

struct Sample {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Forks, runs the command and reaps that one child with wait4, which returns the child's own
// resource usage rather than a total over all children. The time runs from before the fork until
// after the reaping, so process start and exit are part of it.
Sample run_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // execvp wants pointers to non-const char, hence the cast. They point into the caller's
    // strings, which outlive the call, and the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only standard output is dropped; messages on standard error still reach the terminal.
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Sample s;
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Linux reports this figure in KiB, and the printing code divides it by 1,024 to get MiB.
    s.peak_kib = usage.ru_maxrss;
    // A command that could not be started exits with 127 and so counts as failed, as does a child
    // ended by a signal.
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

struct Row {
    double mb_per_s = 0;
    long peak_kib = 0;
};

// Speed comes from the median time but memory from the highest peak of all samples. MB here means
// a million bytes: two assets of 256 MiB are 536.9 MB, so a median of 0.5 s gives about 1,074
// MB/s. The samples must not be empty.
Row median(std::vector<Sample> samples, std::uint64_t bytes) {
    for (const auto& s : samples)
        if (!s.ok) std::fprintf(stderr, "a run failed\n");
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    long peak = 0;
    for (const auto& s : samples) peak = std::max(peak, s.peak_kib);
    return {static_cast<double>(bytes) / 1e6 / samples[samples.size() / 2].seconds, peak};
}

void compare(const std::string& self, const fs::path& dir, std::uint64_t asset_size, const char* label) {
    const std::vector<std::string> ours = {self, "--verify", dir.string()};
    const std::vector<std::string> reference = {"sha256sum", (dir / "features.geojson").string(),
                                                (dir / "features.gpkg").string()};
    // Both read from the page cache.
    run_child(reference);
    std::vector<Sample> our_samples, reference_samples;
    // Taking the two commands in turn lets a slow spell of the machine fall on both rather than on
    // one.
    for (int round = 0; round < kRounds; ++round) {
        reference_samples.push_back(run_child(reference));
        our_samples.push_back(run_child(ours));
    }
    // Counts the two large assets only, which are what sha256sum is given; the preview's 4,096
    // bytes are left out of both speeds.
    const std::uint64_t bytes = 2 * asset_size;
    const Row r = median(reference_samples, bytes);
    const Row o = median(our_samples, bytes);
    std::printf("two assets of %s\n", label);
    std::printf("  %-22s %9.1f MB/s   peak %7.1f MiB\n", "sha256sum", r.mb_per_s, r.peak_kib / 1024.0);
    std::printf("  %-22s %9.1f MB/s   peak %7.1f MiB   throughput %.2fx sha256sum\n", "online_output_verify",
                o.mb_per_s, o.peak_kib / 1024.0, o.mb_per_s / r.mb_per_s);
}

// This program started and ended without verifying: the share of start-up in time and memory.
void baseline(const std::string& self) {
    std::vector<Sample> samples;
    for (int round = 0; round < kRounds; ++round) samples.push_back(run_child({self, "--idle"}));
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    std::printf("start-up alone: %.1f ms, peak %.1f MiB\n", samples[samples.size() / 2].seconds * 1e3,
                samples.back().peak_kib / 1024.0);
}

}  // namespace

// One program plays both parts: with --verify or --idle it is a measured child and returns at
// once, otherwise it is the parent that makes the folders and starts those children. The child
// branches must stay ahead of the set-up, or each sample would create files of its own.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) {
        // The outcome is passed to the parent through the exit code, which run_child turns into
        // the sample's ok flag.
        auto verified = tellan::data_jobs::online_output_verify(argv[2], bench_spec(), kPlanHash);
        if (!verified) std::fprintf(stderr, "%s\n", verified.error().c_str());
        return verified ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
    const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
    const fs::path root = fs::path("/var/tmp") / fmt::format("tellan-online-verify-bench-{}", ::getpid());
    // The resolved path lets the program start itself again however it was launched.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The size follows the verifier's own limit, while the label "256 MiB" below is fixed text and
    // has to be changed along with it.
    constexpr std::uint64_t kLarge = tellan::data_jobs::kMaxOnlineAssetBytes;
    constexpr std::uint64_t kSmall = 1u << 20;
    make_folder(root / "large", kLarge);
    make_folder(root / "small", kSmall);
    std::printf("online output verification vs sha256sum, median of %d runs each, page cache warm\n", kRounds);
    compare(self, root / "large", kLarge, "256 MiB");
    compare(self, root / "small", kSmall, "1 MiB");
    baseline(self);
    if (keep) std::printf("folders kept at %s\n", root.c_str());
    else fs::remove_all(root);
    return 0;
}
