// tellan-boundary-library-convert <regions.geojson> <manifest-base.json> <out-folder>:
// writes manifest.json, regions.json and geometry.bin for TELLAN_BOUNDARY_LIBRARY_DIR.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "online_boundary/boundary_library_build.hpp"
#include "tellan/base/json/reader.hpp"

namespace {

// Turns a GeoJSON of regions and a base manifest into the three files of a boundary library. Both
// inputs are read whole and parsed before the build, and the output folder is created only after
// the build has succeeded, so bad input leaves the disk untouched. The exit status is 2 for a
// wrong argument count and 1 when reading, parsing, building or writing fails.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the state is tested brings a full disk to light here instead of losing it in
    // the destructor. A failed open ends as false here too.
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tellan;
    if (argc != 4) {
        std::cerr << "usage: tellan-boundary-library-convert <regions.geojson> <manifest-base.json> <out-folder>\n";
        return 2;
    }
    auto regions_text = read_file(argv[1]);
    auto manifest_text = read_file(argv[2]);
    if (!regions_text || !manifest_text) {
        std::cerr << "cannot read the input files\n";
        return 1;
    }
    auto regions = json::parse(*regions_text, 512);
    auto manifest = json::parse(*manifest_text);
    if (!regions || !manifest) {
        // If both inputs are malformed, only the error of the regions file is printed.
        std::cerr << "input is not JSON: " << (regions ? manifest.error() : regions.error()) << "\n";
        return 1;
    }
    auto files = online_boundary::build_boundary_library(*regions, *manifest);
    if (!files) {
        std::cerr << files.error().code << ": " << files.error().message << "\n";
        return 1;
    }
    const std::filesystem::path out = argv[3];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (!write_file(out / "manifest.json", files->manifest) || !write_file(out / "regions.json", files->index) ||
        !write_file(out / "geometry.bin", files->blob)) {
        std::cerr << "cannot write " << out << "\n";
        return 1;
    }
    return 0;
}
