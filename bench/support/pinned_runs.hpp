// Running the sides of a benchmark as processes of their own pinned to the same cores, each
// measured by /usr/bin/time (its own CPU time and peak RSS), and the summaries printed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tellan/base/process/child.hpp"

namespace tellan::bench {

struct PinnedRun {
    double seconds = 0;
    double cpu_ms = 0;
    double rss_mib = 0;
    std::string out;  // what the process printed
};

inline std::optional<PinnedRun> run_pinned(const std::string& cores, const std::vector<std::string>& argv,
                                           const std::filesystem::path& time_file,
                                           std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> full{"taskset", "-c", cores, "/usr/bin/time", "-f", "%U %S %M", "-o", time_file.string()};
    full.insert(full.end(), argv.begin(), argv.end());
    const auto start = std::chrono::steady_clock::now();
    auto done = process::run({.argv = full,
                              .keep_env = {"PATH", "HOME"},
                              .env = std::move(env),
                              .out = process::Stream::Pipe,
                              .err = process::Stream::Pipe},
                             std::chrono::hours(2));
    PinnedRun m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done || !done->exit.ok()) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), done ? done->err.c_str() : done.error().c_str());
        return std::nullopt;
    }
    std::ifstream in(time_file);
    double user = 0, system = 0, rss_kib = 0;
    if (!(in >> user >> system >> rss_kib)) {
        std::fprintf(stderr, "no timing of %s\n", argv[0].c_str());
        return std::nullopt;
    }
    m.cpu_ms = (user + system) * 1e3;
    m.rss_mib = rss_kib / 1024.0;
    m.out = std::move(done->out);
    return m;
}

// The peak resident memory (VmHWM) of `pid` and its living descendants, in MiB.
inline double process_tree_peak_mib(pid_t pid) {
    double kib = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) kib = std::atof(line.c_str() + 6);
    double total = kib / 1024.0;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (long child = 0; children >> child;) total += process_tree_peak_mib(static_cast<pid_t>(child));
    return total;
}

// A benchmark's folder, removed however the run ends.
struct RemovedAtEnd {
    std::filesystem::path folder;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [lowest-highest]" in `format`.
inline std::string spread(const std::vector<double>& v, const char* format) {
    char buffer[96];
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const std::string f = std::string(format) + " [" + format + "-" + format + "]";
    std::snprintf(buffer, sizeof buffer, f.c_str(), median(v), *lo, *hi);
    return buffer;
}

// "target: <what>: met" or "... NOT met", so a run's output says which targets its figures meet.
inline void print_target(const std::string& what, bool met) {
    std::printf("target: %s: %s\n", what.c_str(), met ? "met" : "NOT met");
}

}  // namespace tellan::bench
