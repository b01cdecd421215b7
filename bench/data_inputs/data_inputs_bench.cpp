// Wall time of data_input_read on a 10,000-polygon GeoPackage in EPSG:3857 (staging, the
// normaliser's read, reprojection and validation, the boundary import) beside
// `ogr2ogr -t_srs EPSG:4326 -f GeoJSON` of the same file. The start-up of the normaliser child
// (limits, Python, its GIS imports) is measured apart and taken off. Five alternating rounds
// (ogr2ogr, then ours), medians with ranges; a 1,000-polygon layer, within the core boundary
// parser's 1,024, shows the whole road. Peaks: ogr2ogr's own (under /usr/bin/time), and the
// children reaped before the first peer ran (the normaliser, the grid maker).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "data_inputs/data_read.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace {

namespace fsys = std::filesystem;
using BenchClock = std::chrono::steady_clock;

struct Spread {
    double median = -1, low = 0, high = 0;
};

Spread spread(std::vector<double> times) {
    if (times.empty()) return {};
    std::ranges::sort(times);
    return {times[times.size() / 2], times.front(), times.back()};
}

template <class F>
double seconds_of(F run) {
    auto start = BenchClock::now();
    if (!run()) return -1;
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

template <class F>
double median_seconds(int runs, F run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double t = seconds_of(run);
        if (t < 0) return -1;
        times.push_back(t);
    }
    return spread(times).median;
}

long children_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// A grid of `count` squares in web Mercator around (116E, 39N) as a GeoPackage `name`.
bool make_grid(const fsys::path& dir, int count, const std::string& name) {
    {
        std::ofstream out(dir / "grid.geojson");
        out.precision(12);
        out << R"({"type":"FeatureCollection","features":[)";
        for (int i = 0; i < count; ++i) {
            double x = 12'900'000 + (i % 100) * 1'000.0, y = 4'700'000 + (i / 100) * 1'000.0;
            out << (i ? "," : "") << R"({"type":"Feature","properties":{"id":)" << i
                << R"(},"geometry":{"type":"Polygon","coordinates":[[)" << "[" << x << "," << y << "],[" << x + 900 << ","
                << y << "],[" << x + 900 << "," << y + 900 << "],[" << x << "," << y + 900 << "],[" << x << "," << y
                << "]]]}}";
        }
        out << "]}";
    }
    std::string d = dir.string();
    return std::system(("ogr2ogr -a_srs EPSG:3857 -f GPKG " + d + "/workspace/" + name + " " + d +
                        "/grid.geojson -nln grid 2>/dev/null").c_str()) == 0;
}

struct Row {
    int polygons;
    Spread ours;
    Spread peer;
    std::string end;
    long ours_peak_kib = 0;
    long peer_peak_kib = 0;
};

}  // namespace

int main() {
    using namespace tellan;
    fsys::path dir = fsys::temp_directory_path() / ("tellan-data-inputs-bench-" + random_uuid_v4());
    fsys::create_directories(dir / "workspace");
    fsys::create_directories(dir / "inputs");
    std::string d = dir.string();
    data_inputs::DataReadEnv env;
    env.staging = {dir / "inputs", dir / "workspace", {}};
    env.normaliser.python.python = "/usr/bin/python3";
    // Start-up: the same child on the same road (limits, interpreter, GIS imports, answer),
    // asked for a file it stops at before reading anything.
    double startup = median_seconds(5, [&] {
        auto answer = data_inputs::run_data_input_normaliser(
            env.normaliser, json::object({{"paths", json::Array{(dir / "none.txt").string()}}, {"layer", json::Value()},
                                          {"sourceCrs", json::Value()}}));
        return answer && answer->find("error");
    });
    std::vector<Row> rows;
    for (int count : {10'000, 1'000}) {
        std::string name = "grid" + std::to_string(count) + ".gpkg";
        if (!make_grid(dir, count, name)) return 1;
        const fsys::path peak_file = dir / "peer-peak.txt";
        auto peer_run = [&] {
            return std::system(("/usr/bin/time -f %M -o " + peak_file.string() + " ogr2ogr -t_srs EPSG:4326 -f GeoJSON " + d +
                                "/out.geojson " + d + "/workspace/" + name + " -overwrite >/dev/null 2>&1 && rm -f " + d +
                                "/out.geojson").c_str()) == 0;
        };
        std::string end;
        auto ours_run = [&] {
            records::InputRequest request;
            request.relativePath = name;
            auto answer = data_inputs::read_data_input(env, request);
            // The core's boundary parser takes at most 1,024 polygons: a larger layer is read,
            // reprojected and checked in full, then refused by the boundary import.
            if (answer && answer->find("boundary")) end = "boundary";
            else if (!answer && answer.error().code == "INVALID_BOUNDARY") end = answer.error().message;
            else return false;
            return true;
        };
        Row row{count, {}, {}, "", 0, 0};
        std::vector<double> ours_times, peer_times;
        for (int round = 0; round < 5; ++round) {
            if (round == 0) {
                ours_times.push_back(seconds_of(ours_run));
                row.ours_peak_kib = children_peak_kib();
                peer_times.push_back(seconds_of(peer_run));
            } else {
                peer_times.push_back(seconds_of(peer_run));
                ours_times.push_back(seconds_of(ours_run));
            }
            long peak = 0;
            std::ifstream(peak_file) >> peak;
            row.peer_peak_kib = std::max(row.peer_peak_kib, peak);
        }
        if (std::ranges::min(ours_times) < 0 || std::ranges::min(peer_times) < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        row.ours = spread(ours_times);
        row.peer = spread(peer_times);
        row.end = end;
        rows.push_back(row);
    }
    fsys::remove_all(dir);
    if (startup < 0) return 1;
    std::printf("Python + GIS packages start-up: %.3f s\n\n", startup);
    std::printf("| polygons | data_input_read s (range) | without start-up s | ogr2ogr s (range) | ratio | peak MiB ours / ogr2ogr | ends with |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows)
        std::printf("| %d | %.3f (%.3f-%.3f) | %.3f | %.3f (%.3f-%.3f) | %.2fx | %.0f / %.0f | %s |\n", r.polygons, r.ours.median,
                    r.ours.low, r.ours.high, r.ours.median - startup, r.peer.median, r.peer.low, r.peer.high,
                    (r.ours.median - startup) / r.peer.median, r.ours_peak_kib / 1024.0, r.peer_peak_kib / 1024.0,
                    r.end.c_str());
    std::printf("\ntarget: at most 3x without start-up\n");
    return 0;
}
