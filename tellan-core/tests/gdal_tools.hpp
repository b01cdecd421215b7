// GDAL and the other outside readers as the tests run them, and tile pyramids cut by
// gdal2tiles.py.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tellan::core::testing {

struct ProgramRun {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs a program without a shell and collects what it prints.
ProgramRun run_program(const std::vector<std::string>& argv);

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// A temporary folder removed at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using TileKey = std::tuple<int, std::uint32_t, std::uint32_t>;  // zoom, x, y

// PNG tiles (XYZ rows) cut by gdal2tiles.py from a patterned WGS84 raster over `bounds`
// (west, south, east, north), keyed by address; cut once per process and cached.
const std::map<TileKey, std::string>& gdal_tile_pyramid(int min_zoom, int max_zoom, double west, double south,
                                                        double east, double north);

// The folder the pyramid above was cut into (z/x/y.png).
std::filesystem::path gdal_tile_folder(int min_zoom, int max_zoom, double west, double south, double east,
                                       double north);

// GDAL's reading of a pyramid folder's tiles at `zoom` over a pixel window of that zoom
// level's tile block (its upper-left tile `x0`, `y0`), written by gdal_translate to `out`.
void gdal_window_reference(const std::filesystem::path& tile_folder, int zoom, std::uint64_t x0, std::uint64_t y0,
                           std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                           const std::filesystem::path& out);

// The band checksums gdalinfo reports for a raster.
std::vector<std::string> gdal_checksums(const std::filesystem::path& file);

// Converts an image with gdal_translate to another GDAL driver (JPEG, WEBP, ...).
std::string gdal_convert(const std::string& bytes, const std::string& driver, const std::string& extension);

}  // namespace tellan::core::testing
