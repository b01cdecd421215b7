// Folders of one test: a workspace, an account's data-inputs folder, and vector files made by
// GDAL's ogr2ogr at test time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tellan/base/digest.hpp"

namespace tellan::data_inputs::testing {

namespace fsys = std::filesystem;

class Folders {
public:
    Folders() : root_(fsys::temp_directory_path() / ("tellan-data-inputs-" + std::to_string(::getpid()) + "-" + random_uuid_v4())) {
        fsys::create_directories(workspace());
        fsys::create_directories(inputs());
        fsys::create_directories(scratch());
    }
    ~Folders() {
        std::error_code ec;
        fsys::remove_all(root_, ec);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    fsys::path root() const { return root_; }
    fsys::path workspace() const { return root_ / "workspace"; }
    fsys::path inputs() const { return root_ / "inputs"; }
    fsys::path scratch() const { return root_ / "scratch"; }

    fsys::path write(const fsys::path& path, const std::string& text) const {
        fsys::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    fsys::path root_;
};

// Runs a shell line; true on exit code 0.
inline bool sh(const std::string& line) { return std::system(("bash -c '" + line + "' >/dev/null 2>&1").c_str()) == 0; }

// A square polygon of `size` units with its corner at (x, y), as GeoJSON text.
inline std::string square_geojson(double x, double y, double size) {
    auto p = [](double a, double b) { return "[" + std::to_string(a) + "," + std::to_string(b) + "]"; };
    return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},"geometry":{"type":"Polygon","coordinates":[[)" +
           p(x, y) + "," + p(x + size, y) + "," + p(x + size, y + size) + "," + p(x, y + size) + "," + p(x, y) + "]]}}]}";
}

}  // namespace tellan::data_inputs::testing
