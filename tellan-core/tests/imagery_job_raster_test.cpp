// Rasters of an imagery job: per zoom level and format from the loopback server, their side
// files, the preview, the elevation and boundary files, and a reprojection service's results.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>
#include <set>

#include <fmt/format.h>

#include "gdal_tools.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tile_server_fixture.hpp"

using namespace std::chrono_literals;
using tellan::core::testing::read_bytes;
using tellan::core::testing::run_program;
using tellan::core::testing::TempDir;
using tellan::core::testing::TileServer;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

namespace tellan::core {
namespace {

// West, south, east and north in degrees. At zoom 12 this touches 3 columns and 4 rows of tiles.
constexpr std::array<double, 4> kArea{116.3, 39.8, 116.5, 40.0};

std::vector<std::string> raster_checksums(const stdfs::path& file) { return tellan::core::testing::gdal_checksums(file); }

// Keeps the manifest's order, so comparing with a list checks the order of the assets as well as
// their presence.
std::vector<std::string> ids(const Manifest& m) {
    std::vector<std::string> out;
    for (const auto& a : m.assets) out.push_back(a.id);
    return out;
}

// Serves a zoom-12 tile pyramid from a local server and builds runs over it. A test takes a run,
// adds the outputs it wants, executes it and compares the files with what GDAL makes of the same
// tiles.
class ImageryRasterJobTest : public ::testing::Test {
protected:
    // The key holds zoom, column and row, in the order of the URL path. Each handler owns a copy
    // of its tile, since the pyramid's loop variable is gone when requests arrive.
    void SetUp() override {
        for (const auto& [key, bytes] : tellan::core::testing::gdal_tile_pyramid(12, 12, kArea[0], kArea[1], kArea[2], kArea[3])) {
            const auto path = fmt::format("/{}/{}/{}.png", std::get<0>(key), std::get<1>(key), std::get<2>(key));
            server_.on(path, [body = bytes](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                res.set_content(body, "image/png");
            });
        }
    }

    // Asks for no output format, so each test switches on its own. `out` must differ between runs
    // of one test, as they share the temporary folder.
    ImageryRun run(const std::string& out) {
        ImageryRun r;
        r.source.id = "pyramid";
        r.source.name = "Pyramid";
        r.source.attribution = "gdal2tiles";
        r.source.urlTemplate = server_.url("/{z}/{x}/{y}.png");
        r.source.networkPolicy = NetworkPolicy::user_trusted_http;
        r.request.sourceName = r.source.name;
        r.request.tileGrids = {grid_};
        r.request.outputDirectory = dir_.path() / out;
        r.request.timeLimit = 1h;
        r.request.bounds = kArea;
        r.request.maxTiles = 1000;
        // 4 GiB of decoded pixels, far above the need: 12 tiles of 256 x 256 x 4 bytes come to 3
        // MiB.
        r.request.maxDecodedRgbaBytes = 1ull << 32;
        // The callback holds `this`, so a run must not outlive the fixture. The stage list is not
        // reset between runs, so a test has to read it before it starts another one.
        r.sink = [this](const AcquisitionEvent& e) -> CoreResult<void> {
            if (e.kind == AcquisitionEvent::Kind::stage) stages_.push_back(e.stage);
            return {};
        };
        return r;
    }
    // gdal_translate of the same tiles over the window.
    stdfs::path reference(const RasterWindow& w) {
        // The file name is fixed, so a second call in the same test writes to the same path.
        auto out = dir_.path() / "reference.tif";
        tellan::core::testing::gdal_window_reference(
            tellan::core::testing::gdal_tile_folder(12, 12, kArea[0], kArea[1], kArea[2], kArea[3]), 12, grid_.xMin,
            grid_.yMin, w.x, w.y, w.width, w.height, out);
        return out;
    }

    TempDir dir_{"tellan-raster-job"};
    TileServer server_;
    PlanTileGrid grid_ = tile_range_for_bounds(kArea, 12, 256).value();
    std::vector<std::uint8_t> stages_;
};

TEST_F(ImageryRasterJobTest, RastersSideFilesAndPreviewMatchGdal) {
    auto r = run("rasters");
    r.request.wantsGeotiff = true;
    r.request.tileFormats = {TileFormat::jpeg, TileFormat::png};  // written in their fixed order
    r.request.generateSidecars = true;
    r.request.compression = TiffCompression::deflate;
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    // One .prj serves the GeoTIFF, PNG and JPEG, because the three share the stem imagery-z12; the
    // world files differ by extension, so each raster brings its own. PNG comes before JPEG
    // although the request names them the other way round.
    EXPECT_EQ(ids(*manifest),
              (std::vector<std::string>{"imagery-z12", "sidecar-imagery-z12.tfw", "sidecar-imagery-z12.prj",
                                        "imagery-preview", "imagery-z12-png", "sidecar-imagery-z12.pgw",
                                        "imagery-z12-jpg", "sidecar-imagery-z12.jgw"}));
    auto verified = verify_bundle(r.request.outputDirectory);
    ASSERT_TRUE(verified) << verified.error();

    // The window of the plan bounds inside the tile block, and the files placed on it.
    const ZoomRasterWindow zw = raster_window(kArea, grid_, 256);
    // The window lies inside the tile block yet reaches at least to the requested west and north
    // edges, so it is widened to whole pixels and never cuts into the area.
    EXPECT_GE(zw.bounds[0], grid_.actualBounds[0]);
    EXPECT_LE(zw.bounds[0], kArea[0]);
    EXPECT_GE(zw.bounds[3], kArea[3]);
    const Asset& tif = manifest->assets[0];
    EXPECT_EQ(tif.crs, "EPSG:3857");
    EXPECT_EQ(tif.width, zw.window.width);
    EXPECT_EQ(tif.height, zw.window.height);
    EXPECT_EQ(tif.bounds, zw.bounds);
    // Side files have no pixel size, so the field stays empty.
    EXPECT_FALSE(manifest->assets[1].width);
    EXPECT_EQ(manifest->assets[3].width.value_or(0), zw.window.width);  // under 1024 pixels: full size

    const auto bundle = r.request.outputDirectory;
    // The GeoTIFF and PNG must match GDAL's bands exactly. JPEG is lossy, so its pixels are not
    // compared and only its placement is checked below.
    const auto expected = raster_checksums(reference(zw.window));
    // One checksum for each band of RGBA. The count also prevents two empty lists from passing as
    // equal.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(raster_checksums(bundle / "imagery-z12.tif"), expected);
    EXPECT_EQ(raster_checksums(bundle / "imagery-z12.png"), expected);
    // GDAL places the PNG and JPEG by their world files where the GeoTIFF's tags put it.
    auto corners = [&](const char* name) {
        const auto info = run_program({"gdalinfo", (bundle / name).string()}).output;
        std::string out;
        // The match ends at the first closing parenthesis, which keeps the projected coordinates
        // and drops the degrees gdalinfo prints after them.
        const std::regex corner(R"((Upper Left|Lower Right) +\(([^)]*)\))");
        for (std::sregex_iterator it(info.begin(), info.end(), corner), end; it != end; ++it)
            out += (*it)[1].str() + " " + (*it)[2].str() + "; ";
        return out;
    };
    const auto tif_corners = corners("imagery-z12.tif");
    // A zoom-12 pixel is about 38.2 metres wide. Longitude 116.3 lies near 12946456.8, and the
    // corner sits about 11.6 metres west of it, on the edge of the pixel containing it.
    EXPECT_THAT(tif_corners, HasSubstr("Upper Left 12946445.229, 4865943.002; Lower Right "));
    EXPECT_EQ(corners("imagery-z12.png"), tif_corners);
    EXPECT_EQ(corners("imagery-z12.jpg"), tif_corners);

    // The spool is gone; the bundle holds its listed files and the manifest only.
    std::set<std::string> files;
    for (const auto& e : stdfs::directory_iterator(bundle)) files.insert(e.path().filename().string());
    // The manifest does not list itself, so its name is added before the two sets are compared.
    std::set<std::string> listed{"manifest.json"};
    for (const auto& a : manifest->assets) listed.insert(a.path);
    EXPECT_EQ(files, listed);
    EXPECT_EQ(stages_, (std::vector<std::uint8_t>{0, 1, 1, 1, 1}));
}

TEST_F(ImageryRasterJobTest, ElevationAndBoundaryFilesComeFirst) {
    auto r = run("elevation");
    r.request.wantsGeotiff = true;
    r.request.wantsElevationEncoding = true;
    // The plan bounds are the boundary's extent.
    const Polygon triangle{{{116.3, 39.8}, {116.5, 39.8}, {116.4, 40.0}, {116.3, 39.8}}};
    // The ring repeats its first point at the end, and its corners touch all four sides of kArea.
    r.request.boundary = BoundaryGeometry{{triangle}};
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(ids(*manifest),
              (std::vector<std::string>{"elevation-info", "boundary", "imagery-z12", "imagery-preview"}));
    // This is the manifest's entry for the description file; the JSON text inside, checked below,
    // names EPSG:3857.
    EXPECT_EQ(manifest->assets[0].crs, "EPSG:4326");
    EXPECT_EQ(manifest->assets[1].kind, "vector");
    EXPECT_EQ(manifest->assets[1].role, "input");
    EXPECT_TRUE(manifest->quality.warnings.empty());
    ASSERT_TRUE(verify_bundle(r.request.outputDirectory)) << verify_bundle(r.request.outputDirectory).error();

    const auto bundle = r.request.outputDirectory;
    // Compared byte for byte, so indentation, alphabetical keys and the lack of a final newline
    // are part of the expectation.
    EXPECT_EQ(read_bytes(bundle / "elevation-info.json"),
              "{\n  \"bands\": 1,\n  \"crs\": \"EPSG:3857\",\n  \"encoding\": \"terrarium\",\n  \"noData\": -9999,\n"
              "  \"outputType\": \"Float32\",\n  \"preview\": \"grayscale elevation from -1000 to 5000 metres\",\n"
              "  \"sourceCrs\": \"EPSG:3857\",\n  \"units\": \"metre\"\n}");
    // Parsed and written again before comparing, so the file's whitespace does not matter but its
    // numbers and ring order do.
    auto shape = json::parse(read_bytes(bundle / "boundary.geojson"));
    ASSERT_TRUE(shape);
    EXPECT_EQ(json::to_text(*shape),
              R"({"coordinates":[[[[116.3,39.8],[116.5,39.8],[116.4,40.0],[116.3,39.8]]]],"type":"MultiPolygon"})");
    const auto info = run_program({"gdalinfo", (bundle / "imagery-z12.tif").string()}).output;
    // The pixel type and the no-data value must agree with what elevation-info.json declares.
    EXPECT_THAT(info, HasSubstr("Type=Float32"));
    EXPECT_THAT(info, HasSubstr("NoData Value=-9999"));

    // Tile containers keep whole tiles: the bundle says the mask is not theirs.
    auto boxed = run("boxed");
    // The same boundary with a PNG and an MBTiles file but no GeoTIFF. The earlier run had no
    // container and no warning, so the one expected here comes from the MBTiles.
    boxed.request.tileFormats = {TileFormat::png};
    boxed.request.wantsMbtiles = true;
    boxed.request.boundary = r.request.boundary;
    auto with_containers = execute_imagery_job(boxed);
    ASSERT_TRUE(with_containers) << with_containers.error();
    EXPECT_EQ(with_containers->quality.warnings,
              std::vector<std::string>{"Tile containers preserve complete source tiles; the boundary mask applies to "
                                       "GeoTIFF, PNG, JPEG and preview"});
    // Without a GeoTIFF the preview follows the PNG, and the container comes last.
    EXPECT_EQ(ids(*with_containers), (std::vector<std::string>{"boundary", "imagery-z12-png", "imagery-preview",
                                                                "imagery-mbtiles"}));
}

// Outer rings must be written counter-clockwise and holes clockwise. The square goes north first
// as drawn and east first as written, with the same start point; its hole is clockwise already and
// keeps its order. In the second case the first hole and the second polygon are turned while the
// first outer ring stays.
TEST_F(ImageryRasterJobTest, BoundaryFileFollowsTheRightHandRule) {
    // Both cases span the plan bounds, which the bundle's check compares with the file.
    const struct {
        const char* what;
        Polygons drawn;
        const char* written;
    } cases[] = {
        {"a square drawn clockwise with a hole drawn clockwise too",
         {{{{116.3, 39.8}, {116.3, 40.0}, {116.5, 40.0}, {116.5, 39.8}, {116.3, 39.8}},
           {{116.35, 39.85}, {116.35, 39.9}, {116.4, 39.9}, {116.4, 39.85}, {116.35, 39.85}}}},
         R"({"coordinates":[[[[116.3,39.8],[116.5,39.8],[116.5,40.0],[116.3,40.0],[116.3,39.8]],)"
         R"([[116.35,39.85],[116.35,39.9],[116.4,39.9],[116.4,39.85],[116.35,39.85]]]],"type":"MultiPolygon"})"},
        {"two polygons, one counter-clockwise with a counter-clockwise hole, one clockwise",
         {{{{116.3, 39.8}, {116.38, 39.8}, {116.38, 40.0}, {116.3, 40.0}, {116.3, 39.8}},
           {{116.32, 39.85}, {116.36, 39.85}, {116.36, 39.9}, {116.32, 39.9}, {116.32, 39.85}}},
          {{{116.42, 39.8}, {116.42, 40.0}, {116.5, 40.0}, {116.5, 39.8}, {116.42, 39.8}}}},
         R"({"coordinates":[[[[116.3,39.8],[116.38,39.8],[116.38,40.0],[116.3,40.0],[116.3,39.8]],)"
         R"([[116.32,39.85],[116.32,39.9],[116.36,39.9],[116.36,39.85],[116.32,39.85]]],)"
         R"([[[116.42,39.8],[116.5,39.8],[116.5,40.0],[116.42,40.0],[116.42,39.8]]]],"type":"MultiPolygon"})"},
    };
    // Numbers the output folders, because a job does not publish into a folder that exists.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run("turned-" + std::to_string(n++));
        r.request.wantsGeotiff = true;
        r.request.boundary = BoundaryGeometry{c.drawn};
        auto manifest = execute_imagery_job(r);
        ASSERT_TRUE(manifest) << manifest.error();
        ASSERT_TRUE(verify_bundle(r.request.outputDirectory)) << verify_bundle(r.request.outputDirectory).error();
        auto shape = json::parse(read_bytes(r.request.outputDirectory / "boundary.geojson"));
        ASSERT_TRUE(shape);
        EXPECT_EQ(json::to_text(*shape), c.written);
        // The request keeps the rings as they were drawn.
        EXPECT_EQ(r.request.boundary->polygons, c.drawn);
    }
}

TEST_F(ImageryRasterJobTest, ReprojectedRastersTakeTheServicesGeometry) {
    auto r = run("reprojected");
    r.request.wantsGeotiff = true;
    r.request.tileFormats = {TileFormat::png};
    r.request.targetCrs = "EPSG:4326";
    // The availability flag and the callback are both set here; the last part of the test shows
    // that the flag alone is not enough.
    r.reprojection_available = true;
    std::vector<std::string> asked;
    // Stands in for the GIS runtime: leaves the raster and writes what it would beside it.
    r.reproject = [&](const stdfs::path& path, const std::array<double, 4>& bounds, const std::string& crs,
                      const std::atomic<bool>*, const std::atomic<bool>*) -> CoreResult<ReprojectedRaster> {
        asked.push_back(path.filename().string() + " " + crs);
        // The callback receives the bounds of the pixel window, not the plan bounds they were
        // derived from.
        EXPECT_EQ(bounds, raster_window(kArea, grid_, 256).bounds);
        auto prj = path;
        // replace_extension changes the path in place, so a copy is used and `path` keeps its own
        // extension for the world file below. Both rasters write the same .prj name.
        tellan::core::testing::write_bytes(prj.replace_extension("prj"), "GEOGCS[\"WGS 84\"]");
        auto world = path;
        tellan::core::testing::write_bytes(world.replace_extension(path.extension() == ".png" ? "pgw" : "tfw"), "1\n0\n0\n-1\n0\n0\n");
        // The order is GDAL's: left edge, pixel width, rotation, top edge, rotation, negative
        // pixel height. With 200 pixels a side it ends at 116.3 + 0.2 = 116.5 and 40.0 - 0.2 =
        // 39.8, which is kArea again.
        return ReprojectedRaster{{116.3, 0.001, 0, 40.0, 0, -0.001}, "GEOGCS[\"WGS 84\"]", 200, 200};
    };
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    // The service is asked once for the GeoTIFF and once for the PNG; the preview is not sent to
    // it.
    EXPECT_EQ(asked, (std::vector<std::string>{"imagery-z12.tif EPSG:4326", "imagery-z12.png EPSG:4326"}));
    // Without side files asked for, the GeoTIFF lists none; a reprojected PNG always does.
    EXPECT_EQ(ids(*manifest), (std::vector<std::string>{"imagery-z12", "imagery-preview", "imagery-z12-png",
                                                         "sidecar-imagery-z12.prj", "sidecar-imagery-z12.pgw"}));
    const Asset& tif = manifest->assets[0];
    EXPECT_EQ(tif.crs, "EPSG:4326");
    EXPECT_EQ(tif.crsDefinition, "GEOGCS[\"WGS 84\"]");
    // The size comes from the service's answer and replaces that of the source window.
    EXPECT_EQ(tif.width, 200u);
    EXPECT_EQ(manifest->assets[3].crs, "EPSG:4326");
    // Stage 2 occurs twice, as often as the service was asked, and is absent from the run without
    // reprojection.
    EXPECT_EQ(stages_, (std::vector<std::uint8_t>{0, 1, 2, 1, 2, 1}));

    // No service: refused before anything is fetched.
    auto without = run("no-service");
    without.request.wantsGeotiff = true;
    without.request.targetCrs = "EPSG:4326";
    // The flag claims a service but the callback is empty, and the job must refuse by its code
    // instead of calling it.
    without.reprojection_available = true;
    auto refused = execute_imagery_job(without);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "GIS_SKILL_NOT_INSTALLED");
}

}  // namespace
}  // namespace tellan::core
