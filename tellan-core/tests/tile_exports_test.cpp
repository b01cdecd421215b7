/*
 * Checks the tile containers by writing them from one small GDAL-made pyramid and reading them
 * back with other programs: the sqlite3 shell, sha256sum, a GeoPackage validator and the GDAL
 * tools. The export tests open a set of containers, put tiles into it and finish it; finishing
 * consumes the writer and returns assets whose digest and size are compared with the files on
 * disk. Further tests build a raw tile index by hand to see which faults verification refuses, and
 * compare projection and timestamp values with constants. The tests share the pyramid, while each
 * writes into its own temporary directory.
 */
#include "tellan/core/tile_exports/tile_exports.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <regex>
#include <tuple>

#include <fmt/format.h>

#include "gdal_tools.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

namespace fs = std::filesystem;
using testing::gdal_tile_pyramid;
using testing::read_bytes;
using testing::run_program;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

// West, south, east, north in degrees. At zoom 10 the west edge falls in column floor((116.3 +
// 180) / 360 * 1024) = 842 and the north edge in row 387, which is the address the hand-placed
// tiles below use.
constexpr std::array<double, 4> kBounds{116.3, 39.8, 116.5, 40.0};
constexpr const char* kValidateGpkg = "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_gpkg.py";

// The reference is passed straight on, so the map has to outlive this call; tests keep references
// into it while they write and compare.
const std::map<testing::TileKey, std::string>& pyramid() {
    return gdal_tile_pyramid(10, 11, kBounds[0], kBounds[1], kBounds[2], kBounds[3]);
}

// Gives one grid per zoom in the order listed. The zooms need not be adjacent: a test below passes
// 10 and 12.
std::vector<PlanTileGrid> grids(std::initializer_list<int> zooms) {
    std::vector<PlanTileGrid> out;
    for (int z : zooms) out.push_back(tile_range_for_bounds(kBounds, static_cast<std::uint8_t>(z), 256).value());
    return out;
}

// The grids decide which zoom levels a GeoPackage describes, whatever tiles are put later. The
// name and attribution come back as the identifier and description of its contents row.
TileExportsOptions options(const fs::path& dir, bool gpkg, bool raw, std::vector<PlanTileGrid> g = grids({10, 11})) {
    TileExportsOptions o;
    o.output_directory = dir;
    o.source_name = "Test imagery";
    o.source_attribution = "© test";
    o.tile_size = 256;
    o.bounds = kBounds;
    o.grids = std::move(g);
    o.geopackage = gpkg;
    o.raw_tiles = raw;
    return o;
}

// Keeps the decoded pixels alive beside the view handed to the writers.
struct OwnedTile {
    std::string bytes;
    RgbaImage image;
    // The view is meant to be used while this object lives. A temporary is enough for a single
    // put, since it lasts until the end of the full expression.
    ExportTile view() const { return {bytes, image.pixels, image.width, image.height}; }
};

OwnedTile owned(std::string bytes) {
    // Decoding has to come before the return statement, which moves the bytes out.
    auto image = decode_image(bytes);
    EXPECT_TRUE(image.has_value()) << image.error();
    return {std::move(bytes), std::move(*image)};
}

// Reads through the sqlite3 shell instead of the project's own database class, so a container is
// judged by a separate reader. Columns come back joined by "|" and rows by newlines; the trailing
// newlines are cut so that expectations can be written without them.
std::string query(const fs::path& db, const std::string& sql) {
    auto run = run_program({"sqlite3", "-batch", "-noheader", db.string(), sql});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    return run.output;
}

// Picks one number of a pair printed as "label = (a,b)": index 0 gives a, index 1 gives b. The
// label becomes part of the regular expression, so special characters in it would act as pattern
// syntax. Without a match the result is NAN, which equals nothing and so fails the caller's
// comparison too.
double gdal_number(const std::string& text, const std::string& label, int index) {
    std::smatch m;
    std::regex re(label + R"( = \(([-0-9.e+]+),([-0-9.e+]+)\))");
    EXPECT_TRUE(std::regex_search(text, m, re)) << label << " in " << text;
    return m.empty() ? NAN : std::stod(m[index + 1].str());
}

// The asset names its file and carries what sha256sum and the file system say of the file.
void expect_finished(const TileContainerAsset& asset, const fs::path& dir, const TileContainerAsset& named) {
    // Compares the three descriptive fields in one go; callers leave the digest and size of the
    // expected asset unset, because those are measured from the file below.
    EXPECT_EQ(std::tie(asset.kind, asset.file, asset.media_type), std::tie(named.kind, named.file, named.media_type));
    const auto file = dir / asset.file;
    auto sum = run_program({"sha256sum", file.string()});
    ASSERT_EQ(sum.exit_code, 0) << sum.output;
    // sha256sum prints 64 hex digits before the file name, so the prefix is the whole digest. The
    // comparison also fixes the digest as lower case.
    EXPECT_EQ(asset.sha256, sum.output.substr(0, 64));
    EXPECT_EQ(asset.bytes, fs::file_size(file));
}

TEST(TileContainers, GeoPackageAndRawDirectoryAreWhatGdalReads) {
    TempDir dir("tellan-containers");
    auto exports = tile_exports_open(options(dir.path(), true, true));
    ASSERT_TRUE(exports.has_value()) << exports.error();
    for (const auto& [key, bytes] : pyramid()) {
        auto [z, x, y] = key;
        auto tile = owned(bytes);
        ASSERT_TRUE(tile_exports_put(*exports, static_cast<std::uint8_t>(z), x, y, tile.view()));
    }
    // Finishing takes the writer by move and comes before every read of the files.
    auto assets = tile_exports_finish(std::move(*exports));
    ASSERT_TRUE(assets.has_value()) << assets.error();
    // The order matters as well as the count: the GeoPackage comes first and the raw index second.
    ASSERT_EQ(assets->size(), 2u);
    expect_finished((*assets)[0], dir.path(), {"imagery-gpkg", "imagery.gpkg", "application/geopackage+sqlite3"});
    expect_finished((*assets)[1], dir.path(),
                    {"raw-tiles-index", "tiles-index.sqlite", "application/vnd.tellan.tiles-index+sqlite3"});

    const auto gpkg = dir.path() / "imagery.gpkg";
    auto validation = run_program({"/usr/bin/python3", kValidateGpkg, gpkg.string()});
    EXPECT_EQ(validation.exit_code, 0) << validation.output;
    // Exit code 0 is not enough here: a validator that prints anything at all fails the test.
    EXPECT_EQ(validation.output, "");
    EXPECT_EQ(query(gpkg, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query(gpkg, "PRAGMA application_id; PRAGMA user_version"), "1196444487\n10300");
    // The inner ORDER BY fixes the order in which group_concat sees the rows.
    EXPECT_EQ(query(gpkg, "SELECT group_concat(srs_id) FROM (SELECT srs_id FROM gpkg_spatial_ref_sys ORDER BY srs_id)"),
              "-1,0,3857,4326");
    // The matrix spans the whole world at each zoom, not just the exported range: 2^10 = 1024 and
    // 2^11 = 2048 tiles each way.
    EXPECT_EQ(query(gpkg, "SELECT zoom_level, matrix_width, matrix_height, tile_width FROM gpkg_tile_matrix"),
              "10|1024|1024|256\n11|2048|2048|256");
    {
        auto db = sqlite::Database::open(gpkg).value();
        auto st = db.prepare("SELECT pixel_x_size, pixel_y_size FROM gpkg_tile_matrix ORDER BY zoom_level").value();
        for (double zoom_size : {1024.0, 2048.0}) {
            ASSERT_TRUE(st.step().value());
            // Exact equality of doubles works because both divisors are powers of two: dividing by
            // them changes the exponent alone, so no rounding enters and the order of the
            // divisions does not matter.
            EXPECT_EQ(st.column_double(0), 40075016.68557849 / zoom_size / 256);
            EXPECT_EQ(st.column_double(1), st.column_double(0));
        }
    }
    EXPECT_EQ(query(gpkg, "SELECT count(*) FROM tiles"), std::to_string(pyramid().size()));
    // The time of writing varies between runs, so only its shape is checked: UTC with exactly
    // three decimals.
    EXPECT_TRUE(std::regex_match(query(gpkg, "SELECT last_change FROM gpkg_contents"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(query(gpkg, "SELECT identifier, description, srs_id FROM gpkg_contents"), "Test imagery|© test|3857");

    // GDAL reads the finest zoom with its pixel size and, over the tile range of the grid,
    // the same pixels as the raw directory read through a GDAL tile service description.
    auto info = run_program({"gdalinfo", "-checksum", gpkg.string()});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    // Zoom 11 spreads the equator over 2048 tiles of 256 pixels, about 76.437 metres a pixel.
    EXPECT_DOUBLE_EQ(gdal_number(info.output, "Pixel Size", 0), 40075016.68557849 / 2048 / 256);

    const auto raw_dir = dir.path();
    ASSERT_TRUE(verify_raw_tile_index(raw_dir, raw_dir / "tiles-index.sqlite"));
    // Describes the raw directory to GDAL as a tile service with row 0 in the north. The window is
    // the full Mercator square, one tile at level 0 and 2048 across at level 11, so GDAL's z, x
    // and y match the directory names. The zero-block settings ask for tiles outside the exported
    // range to read as zeros instead of failing the read.
    write_bytes(dir.path() / "raw.xml",
                "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>file://" + (dir.path() / "tiles").string() +
                    "/${z}/${x}/${y}.png</ServerUrl></Service><DataWindow><UpperLeftX>-20037508.342789244</UpperLeftX>"
                    "<UpperLeftY>20037508.342789244</UpperLeftY><LowerRightX>20037508.342789244</LowerRightX>"
                    "<LowerRightY>-20037508.342789244</LowerRightY><TileLevel>11</TileLevel><TileCountX>1</TileCountX>"
                    "<TileCountY>1</TileCountY><YOrigin>top</YOrigin></DataWindow><Projection>EPSG:3857</Projection>"
                    "<BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY><BandsCount>4</BandsCount>"
                    "<ZeroBlockHttpCodes>404</ZeroBlockHttpCodes><ZeroBlockOnServerException>true"
                    "</ZeroBlockOnServerException></GDAL_WMS>");
    const auto grid = grids({11})[0];
    const double metres = 40075016.68557849 / 2048;
    // Turns tile edges into Mercator metres. Column 1024 of 2048 gives 0, the central meridian;
    // rows count down from the north, hence the reversed subtraction for y. Seventeen significant
    // digits carry a double through text unchanged, so the cut starts exactly on a tile edge.
    const auto x0 = fmt::format("{:.17g}", (grid.xMin / 2048.0 - 0.5) * 40075016.68557849);
    const auto y0 = fmt::format("{:.17g}", (0.5 - grid.yMin / 2048.0) * 40075016.68557849);
    const auto x1 = fmt::format("{:.17g}", (grid.xMin / 2048.0 - 0.5) * 40075016.68557849 + metres * grid.columns);
    const auto y1 = fmt::format("{:.17g}", (0.5 - grid.yMin / 2048.0) * 40075016.68557849 - metres * grid.rows);
    for (const auto& [src, out] : {std::pair{dir.path() / "raw.xml", dir.path() / "reference.tif"},
                                   std::pair{gpkg, dir.path() / "ours.tif"}}) {
        // The extent is given as west, south, east, north, so y1, the southern edge, comes before
        // y0. With the grid's own pixel size and nearest-neighbour sampling, source pixels are
        // copied rather than blended, which the exact comparison below needs.
        std::vector<std::string> argv{"gdalwarp", "-q", "-nomd", "-r", "near", "-te", x0, y1, x1, y0, "-ts",
                                      std::to_string(grid.pixelWidth), std::to_string(grid.pixelHeight)};
        // Makes the GeoPackage driver take its extent from the tiles present. The recorded bounds
        // could cut off the outer parts of the edge tiles, which the raw directory still shows.
        if (src == gpkg) argv.insert(argv.end(), {"-oo", "USE_TILE_EXTENT=YES"});
        argv.insert(argv.end(), {src.string(), out.string()});
        auto cut = run_program(argv);
        ASSERT_EQ(cut.exit_code, 0) << cut.output;
    }
    // The script's exit code is the number of differences it found, so 0 means that the two
    // rasters agree.
    auto compare = run_program({"/usr/bin/python3", "/usr/bin/gdalcompare.py", (dir.path() / "reference.tif").string(),
                                (dir.path() / "ours.tif").string()});
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
    // Two blank rasters would compare equal as well; a maximum of 255 shows that something was
    // really drawn.
    auto stats = run_program({"gdalinfo", "-stats", (dir.path() / "ours.tif").string()});
    EXPECT_THAT(stats.output, HasSubstr("Maximum=255.000")) << stats.output;
}

// Sends one picture in three encodings. The GeoPackage keeps PNG and JPEG bytes as they came and
// turns WebP into PNG, while the raw directory keeps all three unchanged and picks the file
// extension from the content.
TEST(TileContainers, StoredBytesFollowTheTileFormat) {
    const std::string png = pyramid().begin()->second;
    const auto jpeg = testing::gdal_convert(png, "JPEG", "jpg");
    const auto webp = testing::gdal_convert(png, "WEBP", "webp");
    struct Case {
        const char* name;
        std::string bytes;
        bool gpkg_as_served;
        const char* extension;
    };
    const Case cases[] = {
        {"png", png, true, "png"},
        {"jpeg", jpeg, true, "jpg"},
        {"webp", webp, false, "webp"},
    };
    TempDir dir("tellan-formats");
    auto exports = tile_exports_open(options(dir.path(), true, true));
    ASSERT_TRUE(exports);
    // The cases take columns 842, 843 and 844 in turn, so the column identifies the encoding when
    // reading back; the WebP tile ends up at tiles/10/844/387.webp.
    std::uint32_t x = 842;
    // The decoded tiles are kept past the writing because the WebP case compares its pixels with
    // them afterwards.
    std::vector<OwnedTile> tiles;
    for (const auto& c : cases) tiles.push_back(owned(c.bytes));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(tile_exports_put(*exports, 10, x + static_cast<std::uint32_t>(i), 387, tiles[i].view()));
    ASSERT_TRUE(tile_exports_finish(std::move(*exports)));

    auto db = sqlite::Database::open(dir.path() / "imagery.gpkg").value();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto st = db.prepare("SELECT tile_data FROM tiles WHERE tile_column=?1").value();
        st.bind(1, static_cast<std::int64_t>(x + i));
        ASSERT_TRUE(st.step().value()) << c.name;
        const std::string stored = st.column_blob(0);
        if (c.gpkg_as_served) {
            EXPECT_EQ(stored, c.bytes) << c.name;
        } else {
            ASSERT_TRUE(stored.starts_with("\x89PNG")) << c.name;
            // The bytes differ after re-encoding, but PNG is lossless, so the pixels must equal
            // those decoded from the WebP tile.
            EXPECT_EQ(decode_image(stored)->pixels, tiles[i].image.pixels) << c.name;
        }
        const auto file = dir.path() / fmt::format("tiles/10/{}/387.{}", x + i, c.extension);
        EXPECT_EQ(read_bytes(file), c.bytes) << c.name;
    }

    // The extension depends on the leading bytes alone. Two bytes settle a JPEG, whereas a PNG
    // needs four: "\x89PN" and empty input both fall back to "bin". The strings built with an
    // explicit length contain zero bytes, at which a plain literal would be cut short.
    const struct {
        std::string bytes;
        std::string_view extension;
    } leading[] = {
        {"\xFF\xD8", "jpg"},
        {"\xFF\xD8\xFF", "jpg"},
        {"\x89PNG", "png"},
        {"\x89PN", "bin"},
        {"", "bin"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {"GIF89a\x01\0", "gif"},
        {std::string("II*\0\x08\0\0\0", 8), "tif"},
        {std::string("MM\0*\0\0\0\x08", 8), "tif"},
    };
    for (const auto& l : leading) EXPECT_EQ(raw_tile_extension(l.bytes), l.extension) << l.bytes;
}

TEST(TileContainers, OnlyRequestedContainersExist) {
    // A raw export leaves two entries on disk, the directory and its index, but yields one asset,
    // so the file count and the asset count differ.
    const struct {
        bool gpkg, raw;
        std::vector<std::string> files;
    } cases[] = {
        {true, false, {"imagery.gpkg"}},
        {false, true, {"tiles", "tiles-index.sqlite"}},
        {false, false, {}},
    };
    const auto tile = owned(pyramid().begin()->second);
    for (const auto& c : cases) {
        TempDir dir("tellan-requested");
        // Only zoom 10 receives a tile, yet the GeoPackage must describe zoom 12 too, whose matrix
        // is 2^12 = 4096 wide.
        auto exports = tile_exports_open(options(dir.path(), c.gpkg, c.raw, grids({10, 12})));
        ASSERT_TRUE(exports);
        ASSERT_TRUE(tile_exports_put(*exports, 10, 842, 387, tile.view()));
        auto assets = tile_exports_finish(std::move(*exports));
        ASSERT_TRUE(assets);
        EXPECT_EQ(assets->size(), (c.gpkg ? 1u : 0u) + (c.raw ? 1u : 0u));
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir.path())) found.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted first. Comparing the
        // full list also catches journals or temporary files left behind.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.files);
        if (c.gpkg)
            EXPECT_EQ(query(dir.path() / "imagery.gpkg", "SELECT group_concat(matrix_width) FROM gpkg_tile_matrix"),
                      "1024,4096");
    }

    // A publication that gives up keeps the schemas and no tile row; a repeated address fails.
    TempDir dir("tellan-dropped");
    {
        // The writer leaves this scope without being finished. Its first put succeeded, yet the
        // counts after the block are 0, so rows last only once the export is finished.
        auto exports = tile_exports_open(options(dir.path(), true, true));
        ASSERT_TRUE(tile_exports_put(*exports, 10, 842, 387, tile.view()));
        auto again = tile_exports_put(*exports, 10, 842, 387, tile.view());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, "IO_ERROR");
        EXPECT_THAT(again.error().message, HasSubstr("UNIQUE"));
    }
    EXPECT_EQ(query(dir.path() / "imagery.gpkg", "SELECT count(*) FROM tiles"), "0");
    EXPECT_EQ(query(dir.path() / "tiles-index.sqlite", "SELECT count(*) FROM tiles"), "0");
}

TEST(RawTileIndex, VerificationRefusesEveryFault) {
    const std::string tile = pyramid().begin()->second;
    const std::string digest = sha256_hex(tile);
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string changed = tile;
    // Flipping one bit keeps the length the same, so the digest alone can reveal the change.
    changed[tile.size() / 2] ^= 1;
    struct Row {
        std::string path;
        std::int64_t bytes;
        std::string sha;
    };
    const std::string unsafe = "Unsafe raw tile path";
    const std::string mismatch = "Raw tile hash or length mismatch";
    const auto n = static_cast<std::int64_t>(tile.size());
    // An empty code marks a case that must pass. Backslashes, inner "." parts and doubled slashes
    // are accepted, but a leading ".", any "..", an absolute path and a drive letter are refused,
    // even where the path would lead to the right file.
    const struct {
        const char* name;
        std::vector<Row> rows;
        std::string file_content;  // written at tiles/1/0/0.png
        std::string code, message;
    } cases[] = {
        {"good", {{"tiles/1/0/0.png", n, digest}}, tile, "", ""},
        {"backslashes and dots", {{"tiles\\1\\.\\0//0.png", n, digest}}, tile, "", ""},
        {"parent", {{"tiles/../tiles/1/0/0.png", n, digest}}, tile, "ARTIFACT_INCOMPLETE", unsafe},
        {"absolute", {{"/etc/passwd", n, digest}}, tile, "ARTIFACT_INCOMPLETE", unsafe},
        {"drive", {{"C:/tiles/1/0/0.png", n, digest}}, tile, "ARTIFACT_INCOMPLETE", unsafe},
        {"leading dot", {{"./tiles/1/0/0.png", n, digest}}, tile, "ARTIFACT_INCOMPLETE", unsafe},
        {"one byte changed", {{"tiles/1/0/0.png", n, digest}}, changed, "ARTIFACT_INCOMPLETE", mismatch},
        {"length", {{"tiles/1/0/0.png", n + 1, digest}}, tile, "ARTIFACT_INCOMPLETE", mismatch},
        {"upper-case digest", {{"tiles/1/0/0.png", n, upper}}, tile, "ARTIFACT_INCOMPLETE", mismatch},
        {"link out of the bundle", {{"tiles/outside.png", n, digest}}, tile, "ARTIFACT_INCOMPLETE", mismatch},
        {"missing file", {{"tiles/1/0/1.png", n, digest}}, tile, "IO_ERROR", "No such file or directory"},
        {"empty", {}, tile, "ARTIFACT_INCOMPLETE", "Empty raw tile directory"},
    };
    TempDir outside("tellan-outside");
    // The file outside has the very bytes and digest that the index lists, so the link case is
    // refused for where it leads, not for its content.
    write_bytes(outside.path() / "tile.png", tile);
    for (const auto& c : cases) {
        TempDir dir("tellan-verify");
        fs::create_directories(dir.path() / "tiles/1/0");
        write_bytes(dir.path() / "tiles/1/0/0.png", c.file_content);
        // The link exists in every case, including the ones that pass, so a file that the index
        // does not list is no fault.
        fs::create_symlink(outside.path() / "tile.png", dir.path() / "tiles/outside.png");
        auto db = sqlite::Database::open(dir.path() / "tiles-index.sqlite").value();
        ASSERT_TRUE(db.exec("CREATE TABLE tiles(zoom INTEGER,x INTEGER,y INTEGER,path TEXT NOT NULL,"
                            "bytes INTEGER NOT NULL,sha256 TEXT NOT NULL,PRIMARY KEY(zoom,x,y))"));
        // Used as the y value to keep the primary keys of several rows apart.
        int i = 0;
        for (const auto& r : c.rows) {
            auto st = db.prepare("INSERT INTO tiles VALUES(1,0,?1,?2,?3,?4)").value();
            ASSERT_TRUE(st.bind(1, i++).bind(2, r.path).bind(3, r.bytes).bind(4, r.sha).run());
        }
        auto result = verify_raw_tile_index(dir.path(), dir.path() / "tiles-index.sqlite");
        if (c.code.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().code, c.code) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
        }
    }
}

TEST(MbtilesWriter, RowsFromTheSouthPngTilesAndFourMetadataRows) {
    const auto& tiles = pyramid();
    const std::string png = tiles.begin()->second;
    const auto jpeg = owned(testing::gdal_convert(png, "JPEG", "jpg"));
    TempDir dir("tellan-mbtiles");
    auto writer = MbtilesWriter::create(dir.path(), "Test imagery", "© test");
    ASSERT_TRUE(writer) << writer.error();
    for (const auto& [key, bytes] : tiles) {
        auto [z, x, y] = key;
        // Every tile is given with rows counted from the north; the writer flips them.
        ASSERT_TRUE(writer->put_tile(static_cast<std::uint8_t>(z), x, y, owned(bytes).view()));
    }
    ASSERT_TRUE(writer->put_tile(3, 0, 0, jpeg.view()));
    ASSERT_TRUE(writer->put_tile(3, 0, 7, owned(png).view()));
    // The refused repeat leaves the writer usable: finishing still succeeds, and the count below
    // includes just two tiles beyond the pyramid.
    auto again = writer->put_tile(3, 0, 7, owned(png).view());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "IO_ERROR");
    auto asset = std::move(*writer).finish();
    ASSERT_TRUE(asset) << asset.error();
    expect_finished(*asset, dir.path(), {"imagery-mbtiles", "imagery.mbtiles", "application/vnd.mbtiles"});

    const auto file = dir.path() / "imagery.mbtiles";
    EXPECT_EQ(query(file, "PRAGMA integrity_check"), "ok");
    // Row id order makes this a check of the order of insertion as well as of the values.
    EXPECT_EQ(query(file, "SELECT name || '=' || value FROM metadata ORDER BY rowid"),
              "name=Test imagery\nformat=png\ntype=baselayer\nattribution=© test");
    EXPECT_EQ(query(file, "SELECT count(*) FROM tiles"), std::to_string(tiles.size() + 2));
    auto db = sqlite::Database::open(file).value();
    auto row = [&](int z, int x, int row) {
        auto st = db.prepare("SELECT tile_data FROM tiles WHERE zoom_level=?1 AND tile_column=?2 AND tile_row=?3").value();
        st.bind(1, z).bind(2, x).bind(3, row);
        EXPECT_TRUE(st.step().value()) << z << "/" << x << "/" << row;
        return st.column_blob(0);
    };
    // Put as y = 0 at zoom 3, stored in row 8 - 1 - 0 = 7. Unlike the GeoPackage, this container
    // re-encodes JPEG as PNG, with the pixels unchanged.
    const std::string from_jpeg = row(3, 0, 7);
    ASSERT_TRUE(from_jpeg.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(decode_image(from_jpeg)->pixels, jpeg.image.pixels);
    EXPECT_EQ(row(3, 0, 0), png);
    for (const auto& [key, bytes] : tiles) {
        auto [z, x, y] = key;
        // Rows count from the south here: at zoom 10, y = 387 is stored as 1023 - 387 = 636.
        EXPECT_EQ(row(z, static_cast<int>(x), (1 << z) - 1 - static_cast<int>(y)), bytes);
    }

    // GDAL opens it at the finest zoom of its rows.
    auto info = run_program({"gdalinfo", "-checksum", file.string()});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr("Driver: MBTiles"));
}

TEST(GeoPackageValues, ContentsBoundsAndTimestamps) {
    EXPECT_DOUBLE_EQ(mercator_x(180), 20037508.342789244);
    EXPECT_DOUBLE_EQ(mercator_x(-90), -10018754.171394622);
    EXPECT_EQ(mercator_y(0), 0.0);
    // At this latitude the projection reaches the same distance as at longitude 180, which makes
    // the world square. The latitude is rounded, hence the tolerance of a centimetre.
    EXPECT_NEAR(mercator_y(85.05112878), 20037508.34, 0.01);
    EXPECT_NEAR(mercator_y(-45), -5621521.486192066, 1e-6);
    EXPECT_EQ(geopackage_timestamp(0), "1970-01-01T00:00:00.000Z");
    // The input counts milliseconds, so the last three digits, 250, become the fraction.
    EXPECT_EQ(geopackage_timestamp(1714552212250), "2024-05-01T08:30:12.250Z");
}

}  // namespace
}  // namespace tellan::core
