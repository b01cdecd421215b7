/*
 * Runs outside raster programs as child processes and turns their files and printed text into
 * values that tests can compare. The GDAL helpers all go through run_program and throw
 * std::runtime_error with the captured output when the exit code is not zero. A pyramid is made
 * once per set of parameters: a Python script writes a patterned raster, gdal2tiles.py cuts it,
 * and a process-wide cache keeps the tiles with their folder. gdal_tile_pyramid and
 * gdal_tile_folder read the same cache entry, so whichever is called first does the cutting for
 * both.
 */
#include "gdal_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace tellan::core::testing {

namespace fs = std::filesystem;

ProgramRun run_program(const std::vector<std::string>& argv) {
    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of spawned programs; the copies made at 1
    // and 2 below do not carry the flag and stay open in the child.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn. argv must hold at least the program
    // name, since args[0] is what gets looked up.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // GDAL writes .aux.xml side files unless told not to.
    std::vector<std::string> env_text{"GDAL_PAM_ENABLED=NO", "PATH=/usr/bin:/bin", "LC_ALL=C"};
    std::vector<char*> env;
    // This list replaces the inherited environment entirely. The pointers refer to the strings in
    // env_text, so it must stay unchanged until the spawn.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    ProgramRun run;
    // posix_spawnp returns its error number directly. No child exists in that case, so there is
    // nothing to wait for and exit_code keeps its default of -1.
    if (rc != 0) {
        ::close(pipefd[0]);
        run.output = "spawn failed";
        return run;
    }
    // Reading ends once every write end is closed, which is why the parent closed its own first.
    // Draining the pipe before waitpid also matters: a child blocked on a full pipe would never
    // exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported the way shells do it: signal 9 gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so afterwards the
    // string holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights are put back first, because a folder left read-only could not be emptied. The
    // error_code overloads keep filesystem errors from being thrown out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

namespace {

std::string pyramid_key(int min_zoom, int max_zoom, double w, double s, double e, double n) {
    return fmt::format("{}-{}-{}-{}-{}-{}", min_zoom, max_zoom, w, s, e, n);
}

struct PyramidCache {
    std::mutex mutex;
    std::map<std::string, std::pair<fs::path, std::map<TileKey, std::string>>> pyramids;
    TempDir root{"tellan-pyramids"};
};

PyramidCache& cache() {
    static PyramidCache c;
    return c;
}

// The returned reference stays valid until the cache is destroyed at exit: entries are never
// erased, and std::map does not move them on insertion.
const std::pair<fs::path, std::map<TileKey, std::string>>& pyramid(int min_zoom, int max_zoom, double w, double s,
                                                                   double e, double n) {
    auto& c = cache();
    // Held during the cutting as well, so two threads asking for the same pyramid cannot both make
    // it.
    std::lock_guard lock(c.mutex);
    auto key = pyramid_key(min_zoom, max_zoom, w, s, e, n);
    if (auto it = c.pyramids.find(key); it != c.pyramids.end()) return it->second;
    // The entry count serves as a folder name: 0, then 1, and so on. A cut that throws adds no
    // entry, so the next one reuses its folder.
    fs::path dir = c.root.path() / std::to_string(c.pyramids.size());
    fs::create_directories(dir);
    // Rows run south from the north edge, hence the negative row step. The bands differ so that
    // swapped or shifted pixels show: at x = 25, y = 5 they hold 180, 25 and 200. Setting d to
    // None closes the dataset and flushes it to disk.
    const std::string script = fmt::format(R"(
from osgeo import gdal, osr
import numpy as np
w, s, e, n = {}, {}, {}, {}
size = 1200
d = gdal.GetDriverByName('GTiff').Create('{}', size, size, 3, gdal.GDT_Byte)
d.SetGeoTransform([w, (e - w) / size, 0, n, 0, -(n - s) / size])
r = osr.SpatialReference(); r.ImportFromEPSG(4326); d.SetProjection(r.ExportToWkt())
y, x = np.mgrid[0:size, 0:size]
d.GetRasterBand(1).WriteArray((x * 7 + y) % 256)
d.GetRasterBand(2).WriteArray((y * 5) % 256)
d.GetRasterBand(3).WriteArray(((x // 20 + y // 20) % 2) * 200)
d = None
)",
                                           w, s, e, n, (dir / "src.tif").string());
    auto made = run_program({"/usr/bin/python3", "-c", script});
    if (made.exit_code != 0) throw std::runtime_error("raster: " + made.output);
    // Nearest-neighbour resampling copies source values without blending them, and --xyz numbers
    // the rows from the north.
    auto cut = run_program({"gdal2tiles.py", "--xyz", "-z", fmt::format("{}-{}", min_zoom, max_zoom), "-r", "near",
                            "--processes=1", "-w", "none", "-q", (dir / "src.tif").string(), (dir / "tiles").string()});
    if (cut.exit_code != 0) throw std::runtime_error("gdal2tiles: " + cut.output);
    std::map<TileKey, std::string> tiles;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "tiles")) {
        if (entry.path().extension() != ".png") continue;
        auto rel = fs::relative(entry.path(), dir / "tiles");
        auto it = rel.begin();
        // The relative path is the address: 5/16/10.png becomes {5, 16, 10}. The iterator must
        // advance in this order.
        int z = std::stoi(it->string());
        std::uint32_t x = static_cast<std::uint32_t>(std::stoul((++it)->string()));
        std::uint32_t y = static_cast<std::uint32_t>(std::stoul(fs::path(*++it).stem().string()));
        tiles[{z, x, y}] = read_bytes(entry.path());
    }
    return c.pyramids.emplace(key, std::make_pair(dir / "tiles", std::move(tiles))).first->second;
}

}  // namespace

const std::map<TileKey, std::string>& gdal_tile_pyramid(int min_zoom, int max_zoom, double w, double s, double e,
                                                        double n) {
    return pyramid(min_zoom, max_zoom, w, s, e, n).second;
}

fs::path gdal_tile_folder(int min_zoom, int max_zoom, double w, double s, double e, double n) {
    return pyramid(min_zoom, max_zoom, w, s, e, n).first;
}

void gdal_window_reference(const fs::path& tile_folder, int zoom, std::uint64_t x0, std::uint64_t y0, std::uint32_t x,
                           std::uint32_t y, std::uint32_t width, std::uint32_t height, const fs::path& out) {
    // The description file sits beside the output under the same stem, so out must not itself end
    // in .xml.
    auto xml = out;
    xml.replace_extension("xml");
    // Doubled braces come out of fmt as single ones, leaving ${z} for GDAL to fill in. The window
    // is the whole Web Mercator square in metres, with row 0 at the top.
    write_bytes(xml, fmt::format("<GDAL_WMS><Service name=\"TMS\"><ServerUrl>file://{}/${{z}}/${{x}}/${{y}}.png</ServerUrl>"
                                 "</Service><DataWindow><UpperLeftX>-20037508.342789244</UpperLeftX><UpperLeftY>"
                                 "20037508.342789244</UpperLeftY><LowerRightX>20037508.342789244</LowerRightX>"
                                 "<LowerRightY>-20037508.342789244</LowerRightY><TileLevel>{}</TileLevel><TileCountX>1"
                                 "</TileCountX><TileCountY>1</TileCountY><YOrigin>top</YOrigin></DataWindow>"
                                 "<Projection>EPSG:3857</Projection><BlockSizeX>256</BlockSizeX><BlockSizeY>256"
                                 "</BlockSizeY><BandsCount>4</BandsCount></GDAL_WMS>",
                                 tile_folder.string(), zoom));
    // Offsets count from the corner of the whole zoom level: tile x0 = 3 with x = 10 starts at
    // pixel 778.
    auto run = run_program({"gdal_translate", "-q", "-srcwin", std::to_string(x0 * 256 + x), std::to_string(y0 * 256 + y),
                            std::to_string(width), std::to_string(height), xml.string(), out.string()});
    if (run.exit_code != 0) throw std::runtime_error("gdal_translate: " + run.output);
}

std::vector<std::string> gdal_checksums(const fs::path& file) {
    auto run = run_program({"gdalinfo", "-checksum", file.string()});
    if (run.exit_code != 0) throw std::runtime_error("gdalinfo: " + run.output);
    std::vector<std::string> out;
    // Gives one number per checksum line, in the order gdalinfo prints them.
    const std::regex re(R"(Checksum=(\d+))");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string gdal_convert(const std::string& bytes, const std::string& driver, const std::string& extension) {
    // The folder is deleted on return, so the result is read into memory first.
    TempDir dir("tellan-convert");
    write_bytes(dir.path() / "in.png", bytes);
    auto out = dir.path() / ("out." + extension);
    std::vector<std::string> argv{"gdal_translate", "-q", "-of", driver};
    // JPEG has no alpha band.
    if (driver == "JPEG") argv.insert(argv.end(), {"-b", "1", "-b", "2", "-b", "3"});
    argv.insert(argv.end(), {(dir.path() / "in.png").string(), out.string()});
    auto run = run_program(argv);
    if (run.exit_code != 0) throw std::runtime_error("gdal_translate: " + run.output);
    return read_bytes(out);
}

}  // namespace tellan::core::testing
