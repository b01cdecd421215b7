/*
 * Exports map tiles as GeoTIFF, PNG, JPEG and elevation GeoTIFF, then reads the results back,
 * largely with GDAL, tiffdump, listgeo, pngcheck and Python, so a mistake shared by writer and
 * reader does not pass unseen. Tiles go into a TileSpool; a SpoolRaster joins the spool's tile
 * list to a grid, a pixel window and a tile size; a writer turns that into a file plus a small
 * preview image. Some tests use real tiles cut by GDAL, the others solid colours or no tiles, so
 * that expected pixels, strip sizes and offsets can be worked out by hand. The outside programs
 * must be installed, with python3 and gdalcompare.py in /usr/bin.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <zlib.h>

#include "gdal_tools.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/core/raster_export/raster_outputs.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::run_program;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

// West, south, east, north in degrees. At zoom 12 this spans tile columns 3371 to 3373, since
// (116.3 + 180) / 360 x 4096 = 3371.2; sizes expected further down, such as 747 x 999, depend on
// these values.
constexpr std::array<double, 4> kBounds{116.3, 39.8, 116.5, 40.0};
constexpr double kEquator = 40075016.68557849;

// One directory of `tiffdump`: tag number -> values as printed.
struct TiffDirectory {
    // File positions of this directory and of the one after it; a `next` of 0 ends the chain.
    std::uint64_t offset = 0, next = 0;
    std::map<int, std::pair<std::string, std::vector<std::string>>> tags;  // type, values
};

// Parses the text tiffdump prints. A directory line opens a new entry and the tag lines after it
// belong to that entry, so the result keeps the order of the chain in the file. Lines that match
// neither pattern, such as the file heading, are skipped.
std::vector<TiffDirectory> tiffdump(const fs::path& file) {
    auto run = run_program({"tiffdump", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<TiffDirectory> dirs;
    std::istringstream in(run.output);
    std::string line;
    const std::regex dir_re(R"(Directory \d+: offset (\d+) .*next (\d+) )");
    // Known tags print as "Name (number)", others as "number (0xhex)".
    const std::regex tag_re(R"(^(\S+) \((\d+|0x[0-9a-f]+)\) (\S+) \(\d+\) (\d+)<(.*)>)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, dir_re)) {
            dirs.push_back({std::stoull(m[1]), std::stoull(m[2]), {}});
        } else if (!dirs.empty() && std::regex_search(line, m, tag_re)) {
            // The text between the angle brackets is split at blanks and kept as strings, so
            // expectations are written as tiffdump prints them.
            std::vector<std::string> values;
            std::istringstream v(m[5].str());
            for (std::string s; v >> s;) values.push_back(s);
            // The decimal number can stand on either side. "ImageWidth (256)" gives 256 from the
            // brackets, while "33550 (0x830e)" has hexadecimal there, so the leading word is taken
            // instead.
            const std::string number = m[2].str().starts_with("0x") ? m[1].str() : m[2].str();
            dirs.back().tags[std::stoi(number)] = {m[3].str(), values};
        }
    }
    return dirs;
}

// The map sorts its keys, so the list is ascending whatever the order in the file. Comparing it
// shows which tags are present, not the order they were written in.
std::vector<int> tag_numbers(const TiffDirectory& d) {
    std::vector<int> out;
    for (const auto& [tag, _] : d.tags) out.push_back(tag);
    return out;
}

// The z12 tiles cut by gdal2tiles over the test area (3 x 4 tiles), spooled.
struct SpoolFixture {
    // Declared before the spool, so it is destroyed after it: the spool's folder lies inside this
    // directory and is removed by the spool's own destructor.
    TempDir dir{"tellan-raster"};
    TileSpool spool = TileSpool::create(dir.path()).value();
    PlanTileGrid grid = tile_range_for_bounds(kBounds, 12, 256).value();
    // Fills the spool from a pyramid holding zoom 12 alone. The key is a tuple whose second and
    // third parts are the tile's x and y. EXPECT is used because gtest's ASSERT macros return from
    // the function, which a constructor does not allow.
    SpoolFixture() {
        for (const auto& [key, bytes] : testing::gdal_tile_pyramid(12, 12, kBounds[0], kBounds[1], kBounds[2], kBounds[3]))
            EXPECT_TRUE(spool.put(std::get<1>(key), std::get<2>(key), bytes));
    }
    // The window is in pixels counted from the grid's top left corner, not in map coordinates, and
    // may start or end inside a tile.
    SpoolRaster raster(RasterWindow w, const Polygons* boundary = nullptr) const {
        return {spool.tiles(), grid, w, 256, boundary};
    }
    // gdal_translate of the same tiles over the window, in the grid's pixel space.
    fs::path reference(const RasterWindow& w) const {
        // The window is part of the name, so references for different windows can stand side by
        // side in one directory.
        auto out = dir.path() / fmt::format("reference-{}-{}-{}-{}.tif", w.x, w.y, w.width, w.height);
        // Zoom and bounds must stay the same as in the constructor, or the reference would be
        // built from other tiles than the spool holds.
        testing::gdal_window_reference(testing::gdal_tile_folder(12, 12, kBounds[0], kBounds[1], kBounds[2], kBounds[3]),
                                       12, grid.xMin, grid.yMin, w.x, w.y, w.width, w.height, out);
        return out;
    }
};

// A stop flag that no test here sets. JobControl keeps pointers to its flags, so they need storage
// that outlives the job.
std::atomic<bool> never{false};
// The clock starts when this is called, so each write gets its own hour; the deadline is far
// enough off not to disturb tests that are not about stopping.
JobControl running_job() { return {&never, &never, std::chrono::steady_clock::now(), std::chrono::hours(1)}; }

std::vector<std::string> checksums(const fs::path& file) { return testing::gdal_checksums(file); }

// A failed assert in the script makes Python exit with a non-zero code, which fails the test here
// and shows the traceback. Callers also compare the whole output with "ok\n", so a script that
// ends early without an error is noticed too.
std::string python(const std::string& script) {
    auto run = run_program({"/usr/bin/python3", "-c", script});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

// Covers the arithmetic that needs no tiles: world files, the window's map position, the preview's
// size, and the row picking that fills a preview strip by strip.
TEST(RasterGeometry, WorldFilesGeoreferenceAndPreviewSizes) {
    TempDir dir("tellan-world");
    PlanTileGrid grid;
    grid.zoom = 12;
    grid.xMin = 3371;
    grid.yMin = 1550;
    const RasterWindow window{10, 20, 100, 100};
    auto files = write_world_files(dir.path() / "out.jpg", grid, window, 256);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->first, dir.path() / "out.jgw");
    // The pixel size is the equator's length over the pixels around it: 40075016.68557849 / (256 x
    // 4096) = 38.2185. The last two lines give the centre of the top left pixel, half a pixel in
    // from the corner: 12944534.3031 + 19.1093 = 12944553.4123 across, and 4871637.5607 - 19.1093
    // = 4871618.4515 down.
    EXPECT_EQ(read_bytes(files->first),
              "38.218514142588127\n0\n0\n-38.218514142588127\n12944553.412323385477066\n4871618.451470351777971\n");
    const auto prj = read_bytes(files->second);
    // The exact length, together with the start and the end checked next, leaves no room for a
    // trailing newline.
    EXPECT_EQ(prj.size(), 353u);
    EXPECT_TRUE(prj.starts_with("PROJCS[\"WGS 84 / Pseudo-Mercator\"") && prj.ends_with("AUTHORITY[\"EPSG\",\"3857\"]]"));
    // The match on the extension is exact and minds case: "png" and "jpg" have their own world
    // file endings, while "JPG", "jpeg" and a name without an extension fall back to ".tfw".
    const struct {
        const char* raster;
        const char* world;
    } names[] = {{"a.png", "a.pgw"}, {"a.jpg", "a.jgw"}, {"a.JPG", "a.tfw"}, {"a.tif", "a.tfw"},
                 {"a.jpeg", "a.tfw"}, {"a", "a.tfw"}};
    for (const auto& n : names) {
        auto written = write_world_files(dir.path() / n.raster, grid, window, 256);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->first.filename(), n.world) << n.raster;
        EXPECT_EQ(written->second.filename().extension(), ".prj");
    }

    // These are the outer corner of the window's first pixel, not its centre as in the world file.
    // Across: (3371 x 256 + 10) pixels x 38.2185, less half the equator, is 12944534.303.
    const auto geo = window_georeference(grid, window, 256);
    EXPECT_DOUBLE_EQ(geo.pixel_size, 38.21851414258813);
    EXPECT_DOUBLE_EQ(geo.left, 12944534.303066313);
    EXPECT_DOUBLE_EQ(geo.top, 4871637.560727423);

    // The longer side is capped at 1024 and the other follows in proportion: 4000 x 1000 becomes
    // 1024 x 256. Smaller windows are not enlarged, and a side does not fall below one pixel, as
    // 2049 x 1 shows, where scaling alone would give about half a pixel.
    const struct {
        std::uint32_t w, h, pw, ph;
    } previews[] = {{4000, 1000, 1024, 256}, {800, 600, 800, 600}, {100000, 1, 1024, 1}, {1, 100000, 1, 1024},
                    {1024, 1024, 1024, 1024}, {3000, 1500, 1024, 512}, {2049, 1, 1024, 1}};
    for (const auto& p : previews) {
        auto canvas = preview_canvas({0, 0, p.w, p.h});
        EXPECT_EQ(canvas.width, p.pw) << p.w << "x" << p.h;
        EXPECT_EQ(canvas.height, p.ph) << p.w << "x" << p.h;
        EXPECT_EQ(canvas.pixels.size(), std::size_t(p.pw) * p.ph * 4);
    }

    // Nearest rows and columns, filled as strips arrive: a 4 x 6 source into 2 x 3.
    RgbaImage preview{2, 3, std::vector<std::uint8_t>(2 * 3 * 4, 0)};
    // The next preview row to fill. It is carried from one call to the next, so strips have to be
    // handed over from top to bottom.
    std::uint32_t cursor = 0;
    for (std::uint32_t first = 0; first < 6; first += 4) {
        // The first strip holds 4 rows and the second the remaining 2.
        const std::uint32_t rows = std::min(4u, 6 - first);
        RgbaImage strip{4, rows, {}};
        // Red holds the source row and green the source column, so each preview pixel tells which
        // source pixel it was taken from.
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t c = 0; c < 4; ++c)
                strip.pixels.insert(strip.pixels.end(), {std::uint8_t(first + r), std::uint8_t(c), 0, 255});
        downscale_strip_rows(strip, first, 4, 6, preview, cursor);
        // Preview row p takes source row p x 6 / 3, that is 0, 2 and 4. The first strip covers
        // source rows 0 to 3 and so fills two preview rows; the second brings the last.
        EXPECT_EQ(cursor, first == 0 ? 2u : 3u);
    }
    std::vector<std::uint8_t> rows_cols;
    for (std::size_t i = 0; i < preview.pixels.size(); i += 4) {
        rows_cols.push_back(preview.pixels[i]);
        rows_cols.push_back(preview.pixels[i + 1]);
    }
    // Pairs of source row and column: rows 0, 2 and 4, each with columns 0 and 2. Pixels are
    // picked, not averaged.
    EXPECT_EQ(rows_cols, (std::vector<std::uint8_t>{0, 0, 0, 2, 2, 0, 2, 2, 4, 0, 4, 2}));
}

// A window inside the grid, away from its corner, with odd sides.
RasterWindow inner_window(const PlanTileGrid& grid) {
    // The zoom 12 grid is 768 x 1024 pixels, so this gives 747 x 999. It leaves 10 pixels at the
    // left, 11 at the right, 20 above and 5 below, so all four edges cut through tiles, and odd
    // sides force the overview sizes to round.
    return {10, 20, static_cast<std::uint32_t>(grid.pixelWidth - 21), static_cast<std::uint32_t>(grid.pixelHeight - 25)};
}

// Writes one window three times, differing in compression alone, and holds the files against a
// reference made by GDAL, against one another, and against the directory layout that tiffdump
// reports.
TEST(GeoTiffOutput, EveryCompressionReadsBackInGdalWithItsOverviews) {
    SpoolFixture fx;
    const RasterWindow window = inner_window(fx.grid);
    // The overview sizes and strip byte counts below are worked out from these two sides, so the
    // test stops here if the grid changes.
    ASSERT_EQ(window.width, 747u);
    ASSERT_EQ(window.height, 999u);
    const auto reference = fx.reference(window);
    const struct {
        TiffCompression compression;
        const char* name;
        const char* code;
    } cases[] = {{TiffCompression::none, "none", "1"}, {TiffCompression::lzw, "lzw", "5"},
                 {TiffCompression::deflate, "deflate", "8"}};
    // Band checksums of the first file written. The other compressions have to match them, since
    // all three are lossless.
    std::vector<std::string> first_sums;
    for (const auto& c : cases) {
        const auto path = fx.dir.path() / fmt::format("{}.tif", c.name);
        auto preview = write_geotiff_from_spool(path, fx.raster(window), {c.compression, true}, running_job());
        ASSERT_TRUE(preview) << preview.error();
        EXPECT_EQ(preview->width, 747u);
        EXPECT_EQ(preview->height, 999u);

        // Pixels and geotransform equal GDAL's own reading of the same tiles (the full
        // resolution image only: GDAL's reference has no overviews).
        const auto plain = fx.dir.path() / fmt::format("{}-plain.tif", c.name);
        ASSERT_EQ(run_program({"gdal_translate", "-q", path.string(), plain.string()}).exit_code, 0);
        auto compare = run_program({"/usr/bin/python3", "/usr/bin/gdalcompare.py", reference.string(), plain.string()});
        EXPECT_EQ(compare.exit_code, 0) << c.name << "\n" << compare.output;
        auto sums = checksums(path);
        // One checksum per band: red, green, blue and alpha.
        ASSERT_EQ(sums.size(), 4u) << c.name;
        if (first_sums.empty()) first_sums = sums;
        EXPECT_EQ(sums, first_sums) << c.name;
        // Halves and quarters are rounded up: 747 / 2 gives 374 and 999 / 2 gives 500; 747 / 4
        // gives 187 and 999 / 4 gives 250.
        EXPECT_THAT(run_program({"gdalinfo", path.string()}).output, HasSubstr("Overviews: 374x500, 187x250"));

        auto dirs = tiffdump(path);
        ASSERT_EQ(dirs.size(), 3u);
        // The tag sets are compared before the lookups below, because `tags[...]` inserts an empty
        // entry for a tag that is absent. The GeoTIFF tags 33550, 33922 and 34735 stand in the
        // full-size directory and not in the overview's, which has 254 instead.
        EXPECT_EQ(tag_numbers(dirs[0]), (std::vector<int>{256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 338, 33550,
                                                          33922, 34735}));
        EXPECT_EQ(tag_numbers(dirs[1]), (std::vector<int>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 338}));
        EXPECT_EQ(dirs[0].tags[259].second, std::vector<std::string>{c.code});
        EXPECT_EQ(dirs[0].tags[278].second, std::vector<std::string>{"256"});
        // Pixel data starts straight after the 16-byte BigTIFF header, so the directory, whose
        // size depends on the number of strips, comes after the strips. Offsets are 8 bytes wide,
        // which lets a file pass 4 GiB.
        EXPECT_EQ(dirs[0].tags[273].second.front(), "16");
        EXPECT_EQ(dirs[0].tags[273].first, "LONG8");
        // The overviews hang on the main chain of directories, larger one first, and the last one
        // ends it with 0.
        EXPECT_EQ(dirs[0].next, dirs[1].offset);
        EXPECT_EQ(dirs[1].next, dirs[2].offset);
        EXPECT_EQ(dirs[2].next, 0u);
        EXPECT_EQ(dirs[1].tags[256].second, std::vector<std::string>{"374"});
        EXPECT_EQ(dirs[1].tags[257].second, std::vector<std::string>{"500"});
        EXPECT_EQ(dirs[2].tags[256].second, std::vector<std::string>{"187"});
        EXPECT_EQ(dirs[2].tags[257].second, std::vector<std::string>{"250"});
        EXPECT_EQ(dirs[1].tags[278].second, std::vector<std::string>{"256"});
        if (c.compression == TiffCompression::none) {
            // 999 rows: strips of 256, 256, 256 and 231 rows of 747 RGBA pixels.
            EXPECT_EQ(dirs[0].tags[279].second, (std::vector<std::string>{"764928", "764928", "764928", "690228"}));
        }
    }

    // Overview pixel (i, j) is the full-resolution pixel (i*f, j*f).
    EXPECT_EQ(python(fmt::format(R"(
from osgeo import gdal
import numpy as np
d = gdal.Open('{}')
full = d.ReadAsArray()
b = d.GetRasterBand(1)
for k, f in enumerate((2, 4)):
    o = np.stack([d.GetRasterBand(i + 1).GetOverview(k).ReadAsArray() for i in range(4)])
    assert (o == full[:, ::f, ::f]).all(), f
print('ok')
)",
                                 (fx.dir.path() / "lzw.tif").string())),
              "ok\n");

    auto geo = run_program({"listgeo", (fx.dir.path() / "deflate.tif").string()});
    EXPECT_THAT(geo.output, HasSubstr("GTModelTypeGeoKey (Short,1): ModelTypeProjected"));
    EXPECT_THAT(geo.output, HasSubstr("GTRasterTypeGeoKey (Short,1): RasterPixelIsArea"));
    EXPECT_THAT(geo.output, HasSubstr("ProjectedCSTypeGeoKey (Short,1): Code-3857"));
    const auto tie = window_georeference(fx.grid, window, 256);
    // The tie point is the window's corner, not a pixel centre, in keeping with RasterPixelIsArea.
    // Three decimals are enough, because the match also accepts a number printed with more digits.
    EXPECT_THAT(geo.output, HasSubstr(fmt::format("{:.3f}", tie.left)));
}

// Tiles handed over in any order, some never, give the file the spool writer writes from
// the same tiles, with its digest and preview.
TEST(GeoTiffAssembly, TilesInAnyOrderGiveTheSpoolWritersBytes) {
    SpoolFixture fx;
    // Grid limits include both ends, hence the + 1: 3 columns and 4 rows.
    const std::uint32_t columns = fx.grid.xMax - fx.grid.xMin + 1, rows = fx.grid.yMax - fx.grid.yMin + 1;
    const RasterWindow whole{0, 0, static_cast<std::uint32_t>(fx.grid.pixelWidth),
                             static_cast<std::uint32_t>(fx.grid.pixelHeight)};
    // `absent` counts from the grid's corner, unlike spool keys, which are full tile numbers. The
    // window inside one tile touches column 1 and row 2 (300 / 256 and 530 / 256), yet all twelve
    // tiles are still handed over, so eleven of them must leave no trace in the file. The last
    // case withholds all twelve.
    const struct {
        const char* name;
        RasterWindow window;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> absent;  // grid column, row
        bool pyramid;
        unsigned seed;
    } cases[] = {
        {"whole", whole, {}, false, 1},
        {"inner, two absent, overviews", inner_window(fx.grid), {{1, 0}, {2, 3}}, true, 2},
        {"a window inside one tile", {300, 530, 17, 9}, {}, false, 3},
        {"no tiles", {5, 5, 700, 900}, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2},
                                         {0, 3}, {1, 3}, {2, 3}}, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second spool with the absent tiles left out. It records the fixture's files by path,
        // so the tile bytes passed to put stay empty.
        TileSpool present = TileSpool::create(fx.dir.path()).value();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
        for (const auto& [key, file] : fx.spool.tiles()) {
            const std::pair cell(key.first - fx.grid.xMin, key.second - fx.grid.yMin);
            if (std::find(c.absent.begin(), c.absent.end(), cell) != c.absent.end()) continue;
            ASSERT_TRUE(present.put(key.first, key.second, {}, file));
            order.push_back(key);
        }
        // A fixed seed per case, so a failure comes back with the same order of tiles.
        std::mt19937 shuffle(c.seed);
        std::shuffle(order.begin(), order.end(), shuffle);
        const SpoolRaster raster{present.tiles(), fx.grid, c.window, 256, nullptr};
        // The spool writer's file is the yardstick. It is written uncompressed because the
        // assembly is given no compression to use.
        const auto expected_path = fx.dir.path() / "from-spool.tif";
        auto expected_preview =
            write_geotiff_from_spool(expected_path, raster, {TiffCompression::none, c.pyramid}, running_job());
        ASSERT_TRUE(expected_preview) << expected_preview.error();

        const auto path = fx.dir.path() / "assembled.tif";
        auto assembly = GeotiffAssembly::start(path, fx.grid, c.window, 256);
        ASSERT_TRUE(assembly) << assembly.error();
        // Rows settle as the job would tell them: every tile of the row put or known absent.
        std::vector<std::uint32_t> row_count(rows, 0);
        // Absent tiles count as dealt with from the start; otherwise their rows would not fill up
        // and nothing below them could settle.
        for (const auto& [x, y] : c.absent) ++row_count[y];
        std::uint32_t settled = 0;
        // Passes on how many rows from the top are complete without a gap. If row 2 fills before
        // row 1, the number waits until row 1 is complete and then moves past both.
        auto settle = [&] {
            while (settled < rows && row_count[settled] == columns) ++settled;
            (*assembly)->settle(settled);
        };
        // Needed before the loop for rows that have no tile to wait for: with no tiles at all, the
        // four rows settle here and the loop does not run.
        settle();
        for (const auto& [x, y] : order) {
            auto pixels = read_spool_tile(present.tiles().at({x, y}));
            ASSERT_TRUE(pixels) << pixels.error();
            // The row's count goes up after the tile is put, so a row is not reported settled
            // while one of its tiles is still on the way.
            ASSERT_TRUE((*assembly)->put(x, y, std::move(*pixels)));
            ++row_count[y - fx.grid.yMin];
            settle();
        }
        // The raster is passed when overviews are wanted, as their source; null leaves them out.
        auto finished = (*assembly)->finish(c.pyramid ? &raster : nullptr, running_job());
        ASSERT_TRUE(finished) << finished.error();
        const auto bytes = read_bytes(path);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not some megabytes of
        // binary data.
        EXPECT_TRUE(bytes == read_bytes(expected_path)) << bytes.size() << " bytes";
        EXPECT_EQ(finished->bytes, bytes.size());
        // The digest handed back has to be that of the finished file in file order, although the
        // tiles arrived shuffled.
        EXPECT_EQ(finished->sha256, sha256_hex(bytes));
        EXPECT_EQ(finished->preview.width, expected_preview->width);
        EXPECT_EQ(finished->preview.height, expected_preview->height);
        EXPECT_TRUE(finished->preview.pixels == expected_preview->pixels);
    }

    // A tile of another size is refused; a tile outside the grid is passed over.
    auto assembly = GeotiffAssembly::start(fx.dir.path() / "refused.tif", fx.grid, whole, 256);
    ASSERT_TRUE(assembly);
    // The assembly is given full tile numbers here, not positions within the grid.
    auto small = (*assembly)->put(fx.grid.xMin, fx.grid.yMin, RgbaImage{128, 128, std::vector<std::uint8_t>(128 * 128 * 4)});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().code, "INVALID_TILE");
    EXPECT_TRUE((*assembly)->put(fx.grid.xMax + 1, fx.grid.yMin, RgbaImage{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)}));
}

// Works with an empty spool, so that strip sizes, size limits and stop conditions depend on the
// window's size alone and not on any tile.
TEST(GeoTiffOutput, StripGeometryLimitsAndStops) {
    TempDir dir("tellan-strips");
    SpoolTiles none;
    PlanTileGrid grid = tile_range_for_bounds(kBounds, 11, 256).value();
    // A strip is one tile row high unless that would pass 32 MiB. For 1000 x 600 a row takes 4000
    // bytes, so 256 rows give 1024000 bytes and the last 88 rows 352000. At 100000 pixels a row
    // takes 400000 bytes; 83 rows make 33200000, while 84 would exceed 33554432, leaving 7 rows or
    // 2800000 bytes for the second strip.
    const struct {
        std::uint32_t width, height;
        std::uint16_t tile_size;
        std::vector<std::string> rows_per_strip, counts;
    } geometry[] = {
        {1000, 600, 256, {"256"}, {"1024000", "1024000", "352000"}},
        {1000, 600, 512, {"512"}, {"2048000", "352000"}},
        {100000, 90, 256, {"83"}, {"33200000", "2800000"}},
    };
    for (const auto& g : geometry) {
        const auto path = dir.path() / "strips.tif";
        auto preview = write_geotiff_from_spool(path, {none, grid, {0, 0, g.width, g.height}, g.tile_size, nullptr},
                                                {TiffCompression::none, false}, running_job());
        ASSERT_TRUE(preview) << preview.error();
        auto dirs = tiffdump(path);
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_EQ(dirs[0].next, 0u);
        EXPECT_EQ(dirs[0].tags[278].second, g.rows_per_strip) << g.width;
        EXPECT_EQ(dirs[0].tags[279].second, g.counts) << g.width;
        EXPECT_EQ(dirs[0].tags[273].second.front(), "16");
        // Missing tiles are transparent: every byte of file and preview is zero.
        const auto bytes = read_bytes(path);
        // The first non-zero byte has to come right after the pixel data. The sum is the header
        // plus the strips counted as full, less what the last one falls short: 16 + 3 x 1024000 -
        // (1024000 - 352000) = 2400016 for the first case.
        EXPECT_EQ(bytes.find_first_not_of('\0', 16), 16 + std::stoull(g.counts[0]) * g.counts.size() -
                                                         (std::stoull(g.counts[0]) - std::stoull(g.counts.back())))
            << g.width;
        EXPECT_EQ(std::count(preview->pixels.begin(), preview->pixels.end(), 0), std::ptrdiff_t(preview->pixels.size()));
    }

    // One pixel more than fits in 32 MiB. For GeoTIFF and PNG a single RGBA row counts: 8388608 x
    // 4 bytes is exactly the limit. For JPEG a whole tile row does: 32768 x 256 x 4 reaches it,
    // and with 512-pixel tiles 16384 across does.
    const struct {
        const char* name;
        CoreResult<RgbaImage> result;
        const char* message;
    } refused[] = {
        {"geotiff", write_geotiff_from_spool(dir.path() / "wide.tif", {none, grid, {0, 0, 8388609, 1}, 256, nullptr},
                                             {}, running_job()),
         "Raster is too wide for a bounded export strip; split the region"},
        {"png", write_png_from_spool(dir.path() / "wide.png", {none, grid, {0, 0, 8388609, 1}, 256, nullptr},
                                     running_job()),
         "Raster row exceeds the export buffer"},
        {"jpeg", write_jpeg_from_spool(dir.path() / "wide.jpg", {none, grid, {0, 0, 32769, 1}, 256, nullptr}, 90,
                                       running_job()),
         "JPEG tile row exceeds the export buffer; split the region"},
        {"jpeg 512", write_jpeg_from_spool(dir.path() / "wide.jpg", {none, grid, {0, 0, 16385, 1}, 512, nullptr}, 90,
                                           running_job()),
         "JPEG tile row exceeds the export buffer; split the region"},
    };
    for (const auto& r : refused) {
        ASSERT_FALSE(r.result) << r.name;
        EXPECT_EQ(r.result.error().code, "RESOURCE_LIMIT") << r.name;
        EXPECT_EQ(r.result.error().message, r.message) << r.name;
    }
    // The size is checked before the output is created, so a refusal leaves no file to clear away.
    EXPECT_FALSE(fs::exists(dir.path() / "wide.tif"));
    EXPECT_FALSE(fs::exists(dir.path() / "wide.png"));
    EXPECT_FALSE(fs::exists(dir.path() / "wide.jpg"));
    // Exactly at the limit is still accepted, here and for the GeoTIFF below, where a strip is
    // down to a single row.
    auto widest_jpeg =
        write_jpeg_from_spool(dir.path() / "w.jpg", {none, grid, {0, 0, 32768, 1}, 256, nullptr}, 90, running_job());
    ASSERT_TRUE(widest_jpeg) << widest_jpeg.error();
    EXPECT_EQ(widest_jpeg->width, 1024u);
    auto widest_tiff = write_geotiff_from_spool(dir.path() / "w.tif", {none, grid, {0, 0, 8388608, 1}, 256, nullptr},
                                                {TiffCompression::deflate, false}, running_job());
    ASSERT_TRUE(widest_tiff) << widest_tiff.error();
    EXPECT_EQ(tiffdump(dir.path() / "w.tif")[0].tags[278].second, std::vector<std::string>{"1"});

    // Each stop flag ends the writers at their next strip.
    std::atomic<bool> set{true};
    // The third job began 91 seconds ago with 90 allowed, so it is already late without any
    // waiting. It also has no pause flag, which a job may leave null.
    const struct {
        JobControl job;
        const char* code;
        const char* message;
    } stops[] = {
        {{&set, &never, std::chrono::steady_clock::now(), std::chrono::hours(1)}, "CANCELLED",
         "Download cancelled before publication"},
        {{&never, &set, std::chrono::steady_clock::now(), std::chrono::hours(1)}, "PAUSED",
         "Download paused before publication"},
        {{&never, nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(91), std::chrono::seconds(90)},
         "TIMEOUT", "Job deadline exceeded before publication"},
    };
    const SpoolRaster small{none, grid, {0, 0, 300, 200}, 256, nullptr};
    for (const auto& s : stops) {
        // The four writers have run before the first result is looked at. They must agree on code
        // and message, so a caller can treat a stop the same way for each format.
        for (auto result : {write_geotiff_from_spool(dir.path() / "s.tif", small, {}, s.job),
                            write_elevation_geotiff_from_spool(dir.path() / "s-dem.tif", small, {}, s.job),
                            write_png_from_spool(dir.path() / "s.png", small, s.job),
                            write_jpeg_from_spool(dir.path() / "s.jpg", small, 90, s.job)}) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, s.code);
            EXPECT_EQ(result.error().message, s.message);
        }
    }
    // Stopped before the first strip: only the header reached the file.
    EXPECT_EQ(fs::file_size(dir.path() / "s.tif"), 16u);
}

// Neither format is given a map position of its own, so GDAL finds it through the world file next
// to the picture; that file has to be written before gdalinfo runs.
TEST(PngAndJpegOutput, GdalPlacesThemWithTheirWorldFiles) {
    SpoolFixture fx;
    const RasterWindow window = inner_window(fx.grid);
    const auto reference = fx.reference(window);
    const auto png = fx.dir.path() / "out.png";
    auto preview = write_png_from_spool(png, fx.raster(window), running_job());
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(write_world_files(png, fx.grid, window, 256));
    auto check = run_program({"pngcheck", "-v", png.string()});
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr("747 x 999 image, 32-bit RGB+alpha, non-interlaced"));
    const auto bytes = read_bytes(png);
    // Eight signature bytes, then the IHDR chunk's length, type and 13 bytes of data make 29. The
    // sides are big-endian: 0x02eb is 747 and 0x03e7 is 999. The explicit length keeps the string
    // from ending at its first zero byte.
    EXPECT_EQ(bytes.substr(0, 29), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\xeb\0\0\x03\xe7\x08\x06\0\0\0", 29));
    // pngcheck gives the position of the chunk type. IHDR ends at byte 33 and the next chunk's
    // length takes 4 more, so 0x25, or 37, means that pixel data follows at once.
    EXPECT_THAT(check.output, HasSubstr("chunk IDAT at offset 0x00025, length 4096"));
    // PNG is lossless, so its checksums can be held against the reference. JPEG is not, which is
    // why the checks below stay with size, origin and opacity.
    EXPECT_EQ(checksums(png), checksums(reference));
    auto info = run_program({"gdalinfo", png.string()});
    const auto geo = window_georeference(fx.grid, window, 256);
    EXPECT_THAT(info.output, HasSubstr(fmt::format("Origin = ({:.15f},{:.15f})", geo.left, geo.top)));

    const auto jpg = fx.dir.path() / "out.jpg";
    auto jpeg_preview = write_jpeg_from_spool(jpg, fx.raster(window), 90, running_job());
    ASSERT_TRUE(jpeg_preview) << jpeg_preview.error();
    ASSERT_TRUE(write_world_files(jpg, fx.grid, window, 256));
    // Statistics make GDAL decode the pixels, so damaged image data is noticed and not just a bad
    // header.
    auto jinfo = run_program({"gdalinfo", "-stats", jpg.string()});
    EXPECT_EQ(jinfo.exit_code, 0) << jinfo.output;
    EXPECT_THAT(jinfo.output, HasSubstr("Size is 747, 999"));
    EXPECT_THAT(jinfo.output, HasSubstr(fmt::format("Origin = ({:.15f},{:.15f})", geo.left, geo.top)));
    EXPECT_EQ(jpeg_preview->width, 747u);
    // JPEG carries no alpha, and its preview is opaque to match.
    EXPECT_EQ(jpeg_preview->pixels[3], 255);
}

// Spool tiles drawn in the test: solid colours, sizes chosen per case.
std::string solid_png(std::uint32_t size, std::array<std::uint8_t, 4> rgba) {
    RgbaImage image{size, size, {}};
    for (std::uint32_t i = 0; i < size * size; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
    return encode_png(image).value();
}

// A deflate strip is one zlib stream at level 6: empty, tiny and several-MiB strips read back
// whole, and data that repeats far apart is found again.
TEST(StripCompression, DeflateStripsAreOneZlibStream) {
    // 1 MiB, the size around which the inputs are chosen: one byte below, exact, one above, and
    // three and a half times as much.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::string block(20000, '\0');
    std::uint32_t seed = 7;
    // A repeatable stream of noise that hardly compresses by itself; unsigned arithmetic wraps by
    // definition. The block is 20000 bytes long, within deflate's 32 KiB reach, so its next copy
    // can be coded as a reference back to the last.
    for (auto& c : block) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + kChunk / 2}) {
        SCOPED_TRACE(size);
        std::string input;
        while (input.size() < size) input += block;
        input.resize(size);
        auto stored = compress_strip(input, TiffCompression::deflate);
        ASSERT_TRUE(stored) << stored.error();
        // Even an empty strip has the 2-byte zlib header and the 4-byte checksum.
        ASSERT_GE(stored->size(), 6u);
        EXPECT_EQ(stored->substr(0, 2), "\x78\x9c");
        // One byte of spare room gives the empty case a real buffer and lets output that is a byte
        // too long show up in the length.
        std::string back(size + 1, '\0');
        uLongf back_size = back.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size,
                             reinterpret_cast<const Bytef*>(stored->data()), stored->size()),
                  Z_OK);
        back.resize(back_size);
        EXPECT_TRUE(back == input);
        // A repeating block stays a few bytes per repeat.
        if (size > kChunk) {
            // Allows the noise block once plus 400 bytes for each 20000-byte repeat, which holds
            // only if earlier copies are found again.
            EXPECT_LT(stored->size(), block.size() + size / 50);
        }
    }
}

TEST(TileSpoolReading, MissingHalfTransparentAndWrongSizedTiles) {
    TempDir dir("tellan-spool");
    auto spool = TileSpool::create(dir.path());
    ASSERT_TRUE(spool);
    EXPECT_TRUE(spool->directory().filename().string().starts_with(".raster-tiles-"));
    // The prefix has 14 characters, which leaves 6 for the part that tells spools in one directory
    // apart.
    EXPECT_EQ(spool->directory().filename().string().size(), 20u);
    PlanTileGrid grid;
    grid.zoom = 3;
    grid.xMin = 2;
    grid.yMin = 2;
    ASSERT_TRUE(spool->put(2, 2, solid_png(256, {255, 0, 0, 128})));
    ASSERT_TRUE(spool->put(3, 2, solid_png(128, {0, 255, 0, 255})));  // decodes smaller than the tile size
    ASSERT_TRUE(spool->put(2, 3, solid_png(256, {0, 0, 255, 255})));
    const fs::path kept = dir.path() / "kept.png";
    write_bytes(kept, solid_png(256, {1, 2, 3, 255}));
    // With a path given, the bytes are not used and the path takes the place of the tile recorded
    // before.
    ASSERT_TRUE(spool->put(2, 3, "ignored", kept));
    EXPECT_EQ(spool->tiles().at({2, 3}), kept);
    EXPECT_TRUE(fs::exists(spool->directory() / "2-2.tile"));

    // With the grid starting at tile (2, 2), x 256 to 511 falls in the 128-pixel tile (3, 2): x
    // 300 is its column 44, while x 400 would be column 144, which it does not have.
    // Half-transparent red over white keeps 255 x (1 - 128 / 255) = 127 of green and blue.
    SpoolSampler sampler({spool->tiles(), grid, {0, 0, 768, 768}, 256, nullptr});
    const struct {
        std::uint32_t x, y;
        std::array<std::uint8_t, 3> rgb;
    } samples[] = {
        {0, 0, {255, 127, 127}},    // half-transparent red over white
        {300, 10, {0, 255, 0}},     // inside the small tile
        {400, 10, {255, 255, 255}}, // beyond the small tile's pixels
        {600, 10, {255, 255, 255}}, // no tile
        {10, 300, {1, 2, 3}},       // the file recorded by path
    };
    for (const auto& s : samples) EXPECT_EQ(sampler.sample(s.x, s.y), s.rgb) << s.x << "," << s.y;
    // Missing and undersized tiles are not errors for the sampler; they show as white.
    EXPECT_FALSE(sampler.take_error());

    // The strip reader leaves a missing tile transparent, where the sampler gives white.
    auto transparent = tile_spool_strip({spool->tiles(), grid, {512, 0, 256, 256}, 256, nullptr}, 0, 256);
    ASSERT_TRUE(transparent);
    EXPECT_EQ(std::count(transparent->pixels.begin(), transparent->pixels.end(), 0),
              std::ptrdiff_t(transparent->pixels.size()));
    // Unlike the sampler, the strip reader refuses a tile whose size differs from the raster's,
    // even when just ten rows are asked for.
    auto changed = tile_spool_strip({spool->tiles(), grid, {0, 0, 768, 256}, 256, nullptr}, 0, 10);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "INVALID_TILE");
    EXPECT_EQ(changed.error().message, "Spool tile dimensions changed");

    // Overviews read only the pixels the small tile has; the elevation writer refuses it.
    const auto tif = dir.path() / "small.tif";
    // Overviews are appended to a writer that already has a finished directory, so a dummy image
    // with one 4-byte strip stands in for the full-size picture.
    GeoTiffWriter writer = GeoTiffWriter::create(tif).value();
    ASSERT_TRUE(writer.begin_image());
    ASSERT_TRUE(writer.append_strip(std::string(4, '\0')));
    ASSERT_TRUE(writer.finish_directory({}));
    ASSERT_TRUE(append_geotiff_overviews(writer, {spool->tiles(), grid, {0, 0, 768, 512}, 256, nullptr},
                                         TiffCompression::none, running_job()));
    auto dem = write_elevation_geotiff_from_spool(dir.path() / "dem.tif",
                                                  {spool->tiles(), grid, {0, 0, 768, 512}, 256, nullptr}, {},
                                                  running_job());
    ASSERT_FALSE(dem);
    EXPECT_EQ(dem.error().code, "INVALID_TILE");
    EXPECT_EQ(dem.error().message, "Elevation tile dimensions changed");

    // A tile that cannot be decoded: white in the sampled JPEG and its error returned.
    ASSERT_TRUE(spool->put(4, 2, "not an image"));
    auto jpeg = write_jpeg_from_spool(dir.path() / "bad.jpg", {spool->tiles(), grid, {512, 0, 256, 16}, 256, nullptr},
                                      90, running_job());
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().code, "IO_ERROR");
    // The file stays on disk after the error, so its presence alone does not mean the export
    // succeeded.
    EXPECT_TRUE(fs::exists(dir.path() / "bad.jpg"));
    // Tiles of a strip are decoded together; the first failure in tile order is reported.
    auto both = tile_spool_strip({spool->tiles(), grid, {0, 0, 768 + 256, 256}, 256, nullptr}, 0, 10);
    // The row runs over columns 2 to 5. The undersized tile in column 3 comes before the
    // undecodable one in column 4, so its error is the one reported, whichever decode finishes
    // first.
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code, "INVALID_TILE");
    auto undecodable = tile_spool_strip({spool->tiles(), grid, {512, 0, 256, 256}, 256, nullptr}, 0, 10);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().code, "IO_ERROR");

    // The path is kept before the move, because the folder disappears when the new owner goes out
    // of scope.
    const fs::path folder = spool->directory();
    { auto released = std::move(*spool); }
    EXPECT_FALSE(fs::exists(folder));
}

// Decoding into buffers handed back keeps nothing of what they held, whatever their size.
TEST(TileSpoolReading, RecycledPixelBuffersAreOverwrittenWhole) {
    // Buffers of two sizes filled with 0xab, a value that the decoded colour does not contain, so
    // a leftover byte is recognised.
    for (int i = 0; i < 20; ++i) recycle_pixels(std::vector<std::uint8_t>(i % 2 ? 64 * 64 * 4 : 256 * 256 * 4, 0xab));
    // The 128-pixel image matches neither recycled size: it needs 65536 bytes, against 16384 and
    // 262144 on offer.
    for (const std::uint32_t size : {256u, 64u, 256u, 128u, 256u}) {
        const auto image = decode_image(solid_png(size, {255, 0, 0, 128})).value();
        ASSERT_EQ(image.pixels.size(), std::size_t(size) * size * 4);
        for (std::size_t i = 0; i < image.pixels.size(); i += 4)
            ASSERT_EQ((std::array<int, 4>{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]}),
                      (std::array<int, 4>{255, 0, 0, 128}))
                << size << " at " << i;
    }
}

// Pixels the download hands over are used instead of the files, within the budget, and let
// go once no later strip needs their tile row.
TEST(TileSpoolReading, HandedPixelsServeStripsUntilTheirRowsArePast) {
    TempDir dir("tellan-spool");
    auto spool = TileSpool::create(dir.path()).value();
    PlanTileGrid grid;
    grid.zoom = 3;
    grid.xMin = 2;
    grid.yMin = 2;
    constexpr std::uint64_t kTile = 256 * 256 * 4;
    // The budget is in bytes and holds three of the four tiles offered. The files are red and the
    // handed pixels green, so a pixel's colour tells where it was read from.
    DecodedTiles handed(3 * kTile);
    for (std::uint32_t y : {2u, 3u})
        for (std::uint32_t x : {2u, 3u}) {
            ASSERT_TRUE(spool.put(x, y, solid_png(256, {255, 0, 0, 255})));
            handed.offer(x, y, decode_image(solid_png(256, {0, 255, 0, 255})).value());
        }
    EXPECT_EQ(handed.held(), 3 * kTile);  // the fourth did not fit
    // The window starts half a tile down, so strip row 0 is grid row 128 and the 384 rows end with
    // the second tile row.
    const SpoolRaster raster{spool.tiles(), grid, {0, 128, 512, 384}, 256, nullptr, nullptr, &handed};
    const auto green = [](const RgbaImage& strip, std::uint32_t x, std::uint32_t y) {
        return strip.pixels[(std::size_t(y) * strip.width + x) * 4 + 1] == 255;
    };
    RgbaImage strip;
    // Spans both tile rows: strip row 199 is grid row 327. The next strip starts at 328, past the
    // first tile row, so its two tiles are let go and one tile of the second row stays held.
    ASSERT_TRUE(tile_spool_strip_into(raster, 0, 200, strip));  // grid rows 128..327
    EXPECT_TRUE(green(strip, 10, 0));
    EXPECT_TRUE(green(strip, 300, 0));
    EXPECT_TRUE(green(strip, 10, 199));
    EXPECT_FALSE(green(strip, 300, 199));  // read from its file
    EXPECT_EQ(handed.held(), kTile);        // the first tile row is past
    ASSERT_TRUE(tile_spool_strip_into(raster, 200, 184, strip));
    EXPECT_TRUE(green(strip, 10, 183));
    // The raster's last row has been read, so nothing is kept for later.
    EXPECT_EQ(handed.held(), 0u);
    // A buffer filled whole before is cleared where the next strip has no tile.
    spool.put(4, 2, solid_png(256, {255, 0, 0, 255}));
    // Fills the 768 x 200 buffer completely. The second call has the same size but starts one tile
    // further right, so its last 256 columns have no tile and would still show old red pixels if
    // the buffer were not cleared.
    ASSERT_TRUE(tile_spool_strip_into({spool.tiles(), grid, {0, 0, 768, 200}, 256, nullptr}, 0, 200, strip));
    ASSERT_TRUE(tile_spool_strip_into({spool.tiles(), grid, {256, 0, 768, 200}, 256, nullptr}, 0, 200, strip));
    EXPECT_EQ(strip.pixels[(199 * 768 + 700) * 4 + 3], 0);
    EXPECT_EQ(strip.pixels[(199 * 768 + 10) * 4 + 3], 255);
}

// Follows heights from tile colours to the Float32 file, its overviews and the grey preview, with
// transparent and missing tiles both turned into the no-data value.
TEST(ElevationOutput, TerrariumHeightsNoDataAndGreyPreview) {
    // Height is red x 256 + green + blue / 256 - 32768: for (1, 2, 128) that is 256 + 2 + 0.5 -
    // 32768 = -32509.5. Results are multiples of 1/256 that a float holds exactly, so they can be
    // compared for equality. The last colour decodes to the very number used for no data.
    const struct {
        std::uint8_t r, g, b;
        float height;
    } decoded[] = {{128, 0, 0, 0.0f}, {0, 0, 0, -32768.0f}, {255, 255, 255, 32767.99609375f}, {1, 2, 128, -32509.5f},
                   {88, 241, 0, -9999.0f}};
    for (const auto& d : decoded) EXPECT_EQ(terrarium_height(d.r, d.g, d.b), d.height);

    TempDir dir("tellan-dem");
    auto spool = TileSpool::create(dir.path()).value();
    PlanTileGrid grid;
    grid.zoom = 4;
    grid.xMin = 8;
    grid.yMin = 5;
    // 2000 m: 2000 + 32768 = 135 x 256 + 208; a transparent tile; one tile missing.
    ASSERT_TRUE(spool.put(8, 5, solid_png(256, {135, 208, 0, 255})));
    ASSERT_TRUE(spool.put(9, 5, solid_png(256, {135, 208, 0, 0})));
    ASSERT_TRUE(spool.put(8, 6, solid_png(256, {255, 255, 255, 255})));
    const auto path = dir.path() / "dem.tif";
    const RasterWindow window{0, 0, 600, 400};
    auto preview = write_elevation_geotiff_from_spool(path, {spool.tiles(), grid, window, 256, nullptr},
                                                      {TiffCompression::lzw, true}, running_job());
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->width, 600u);
    // Window coordinates can be used directly, as 600 x 400 is below the preview's cap and is not
    // scaled down.
    const auto px = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = preview->pixels.data() + (std::size_t(y) * 600 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // The four points fall in the 2000 m tile, the transparent one, the highest one and the
    // missing one. Where there is no height the preview is fully transparent, not black.
    EXPECT_EQ(px(0, 0), (std::array<int, 4>{127, 127, 127, 255}));
    EXPECT_EQ(px(300, 0), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(px(0, 300), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(300, 300), (std::array<int, 4>{0, 0, 0, 0}));

    auto info = run_program({"gdalinfo", "-stats", path.string()});
    EXPECT_EQ(info.exit_code, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr("Type=Float32"));
    EXPECT_THAT(info.output, HasSubstr("NoData Value=-9999"));
    EXPECT_THAT(info.output, HasSubstr("Overviews: 300x200, 150x100"));
    // The minimum is 2000, so GDAL leaves the -9999 pixels out of its statistics.
    EXPECT_THAT(info.output, HasSubstr("Minimum=2000.000, Maximum=32767.996"));
    auto dirs = tiffdump(path);
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[2].next, 0u);
    // Tag 42113, which GDAL uses for the no-data value, is repeated in the overview's directory,
    // while the tags for the map position are not.
    EXPECT_EQ(tag_numbers(dirs[0]), (std::vector<int>{256, 257, 258, 259, 262, 273, 277, 278, 279, 339, 33550, 33922,
                                                      34735, 42113}));
    EXPECT_EQ(tag_numbers(dirs[1]), (std::vector<int>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 339, 42113}));
    EXPECT_EQ(dirs[0].tags[278].second, std::vector<std::string>{"256"});
    EXPECT_EQ(dirs[0].tags[42113].first, "ASCII");
    // Array indices are row, then column, so a[0, 300] lies in the transparent tile and a[300, 0]
    // in the highest one. Overview heights are picked from the full image; averaging across a
    // no-data edge would produce heights found in neither tile.
    EXPECT_EQ(python(fmt::format(R"(
from osgeo import gdal
d = gdal.Open('{}')
a = d.GetRasterBand(1).ReadAsArray()
o = d.GetRasterBand(1).GetOverview(0).ReadAsArray()
assert a[0, 0] == 2000 and a[0, 300] == -9999 and a[300, 0] == 32767.99609375 and a[300, 300] == -9999
assert (o == a[::2, ::2]).all()
print('ok')
)",
                                 path.string())),
              "ok\n");
}

}  // namespace
}  // namespace tellan::core
