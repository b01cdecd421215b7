// Wall time of data_input_read on a 10,000-polygon GeoPackage in EPSG:3857 (staging, the
// normaliser's read, reprojection and validation, the boundary import) beside
// `ogr2ogr -t_srs EPSG:4326 -f GeoJSON` of the same file. The start-up of Python with its GIS
// packages is measured apart and taken off. Median of five runs each.
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "data_inputs/data_read.hpp"
#include "tellan/base/digest.hpp"

namespace {

namespace fsys = std::filesystem;
using BenchClock = std::chrono::steady_clock;

template <class F>
double median_seconds(int runs, F run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = BenchClock::now();
        if (!run()) return -1;
        times.push_back(std::chrono::duration<double>(BenchClock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main() {
    using namespace tellan;
    fsys::path dir = fsys::temp_directory_path() / ("tellan-data-inputs-bench-" + random_uuid_v4());
    fsys::create_directories(dir / "workspace");
    fsys::create_directories(dir / "inputs");
    {
        // A 100 x 100 grid of squares in web Mercator around (116E, 39N).
        std::ofstream out(dir / "grid.geojson");
        out << R"({"type":"FeatureCollection","features":[)";
        for (int i = 0; i < 10'000; ++i) {
            double x = 12'900'000 + (i % 100) * 1'000.0, y = 4'700'000 + (i / 100) * 1'000.0;
            out << (i ? "," : "") << R"({"type":"Feature","properties":{"id":)" << i
                << R"(},"geometry":{"type":"Polygon","coordinates":[[)" << "[" << x << "," << y << "],[" << x + 900 << ","
                << y << "],[" << x + 900 << "," << y + 900 << "],[" << x << "," << y + 900 << "],[" << x << "," << y
                << "]]]}}";
        }
        out << "]}";
    }
    std::string d = dir.string();
    if (std::system(("ogr2ogr -a_srs EPSG:3857 -f GPKG " + d + "/workspace/grid.gpkg " + d + "/grid.geojson -nln grid").c_str()) != 0)
        return 1;

    double peer = median_seconds(5, [&] {
        return std::system(("ogr2ogr -t_srs EPSG:4326 -f GeoJSON " + d + "/out.geojson " + d +
                            "/workspace/grid.gpkg -overwrite >/dev/null 2>&1 && rm -f " + d + "/out.geojson").c_str()) == 0;
    });
    double startup = median_seconds(5, [] {
        return std::system("/usr/bin/python3 -X utf8 -I -c 'import geopandas, fiona, shapely, pyproj' >/dev/null 2>&1") == 0;
    });
    data_inputs::DataReadEnv env;
    env.staging = {dir / "inputs", dir / "workspace", {}};
    env.normaliser.python.python = "/usr/bin/python3";
    std::size_t polygons = 0;
    double ours = median_seconds(5, [&] {
        records::InputRequest request;
        request.relativePath = "grid.gpkg";
        auto answer = data_inputs::read_data_input(env, request);
        if (!answer || !answer->find("boundary")) return false;
        polygons = (*answer)["boundary"]["polygonCount"].as_u64();
        return true;
    });
    fsys::remove_all(dir);
    if (ours < 0 || peer < 0 || startup < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("| run | wall s |\n|---|---|\n");
    std::printf("| data_input_read (%zu polygons) | %.3f |\n", polygons, ours);
    std::printf("| Python + GIS packages start-up | %.3f |\n", startup);
    std::printf("| data_input_read without start-up | %.3f |\n", ours - startup);
    std::printf("| ogr2ogr -t_srs EPSG:4326 -f GeoJSON | %.3f |\n", peer);
    std::printf("| ratio (without start-up) | %.2fx (target at most 3x) |\n", (ours - startup) / peer);
    return 0;
}
