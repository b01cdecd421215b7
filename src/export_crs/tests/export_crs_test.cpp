// Export CRS checks and conversions on the real GIS runtime, with rasters and GeoPackages
// made by GDAL's own tools and read back by gdalinfo and rasterio.
#include "export_crs/export_crs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "helpers/command_output.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::export_crs {
namespace {

namespace fs = std::filesystem;

// A runtime that cannot start: proves a path never reaches it.
const runtime_components::GisRuntime kNoRuntime{"/nonexistent/python3"};

using tellan::testing::command_output;

// Binary mode gives the bytes as stored, so two reads can prove a file unchanged. A file that
// cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own temporary directory and a cancel flag that starts out false. Inputs,
// converted outputs and sidecars lie side by side in it, so tests can look for leftovers by name.
class ExportCrsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in the string it is given, hence a writable local and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "tellan-export-crs-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir); }
    // A Float32 GeoTIFF in `srs` over a part of Beijing, every pixel 7, no-data -9999.
    fs::path dem(const std::string& name, const std::string& srs = "EPSG:3857") {
        auto path = dir / name;
        // The corners are fixed numbers in metres, 10 km by 10 km, so a pixel is 156.25 m wide and
        // about 208.3 m high. Another srs changes only the label and not the numbers, which is how
        // a raster with an unplanned source CRS is made.
        command_output("gdal_create -q -of GTiff -outsize 64 48 -bands 1 -ot Float32 -a_srs " + srs +
              " -a_ullr 12950000 4860000 12960000 4850000 -a_nodata -9999 -burn 7 " + path.string());
        return path;
    }
    fs::path dir;
    std::atomic<bool> cancel{false};
};

TEST(ExportCrsValidate, AcceptsNativeTargetsWithoutTheRuntime) {
    struct Case {
        std::string target;
        bool raster;
        std::string normalised;
    };
    // The second case loses its blanks, plus sign and leading zero and gains upper case, so what
    // comes back is the normalised code and not the caller's text.
    for (const Case& c : {Case{"EPSG:3857", true, "EPSG:3857"}, Case{" epsg:+03857 ", true, "EPSG:3857"},
                          Case{"EPSG:4326", false, "EPSG:4326"}, Case{"epsg:4326", false, "EPSG:4326"}}) {
        auto r = export_crs_validate(c.target, c.raster, kNoRuntime);
        ASSERT_TRUE(r) << c.target << ": " << r.error();
        EXPECT_EQ(*r, c.normalised);
    }
    // The other native CRS needs the runtime: here there is none.
    auto missing = export_crs_validate("EPSG:4326", true, kNoRuntime);
    // This error comes from building the launch command, which shows that EPSG:4326 is not taken
    // as native for a raster.
    EXPECT_EQ(missing.error(), CommandError("INPUT_RUNTIME_MISSING", std::string(runtime_components::kRuntimeMissing)));
    EXPECT_EQ(export_crs_validate("EPSG:3857", false, kNoRuntime).error().code, "INPUT_RUNTIME_MISSING");
    // With kNoRuntime a target that got as far as the launch would fail as INPUT_RUNTIME_MISSING,
    // so this code shows that the parser refused the name first.
    EXPECT_EQ(export_crs_validate("WGS84", true, kNoRuntime).error().code, "INVALID_OUTPUT_CRS");
}

TEST(ExportCrsValidate, AsksTheRuntimeAboutOtherTargets) {
    struct Case {
        std::string target;
        bool raster;
        std::optional<std::string> message;  // none: accepted
    };
    const Case cases[] = {
        {"EPSG:4326", true, std::nullopt},
        {"EPSG:32650", true, std::nullopt},
        {"EPSG:3857", false, std::nullopt},
        {"EPSG:4979", true, "请选择二维地理或投影坐标系"},  // three axes
        {"EPSG:7415", true, "请选择二维地理或投影坐标系"},  // compound
        {"EPSG:4979", false, "请选择二维地理或投影坐标系"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // No runtime is passed, so the default one is used and has to be installed for the
        // accepted cases to pass.
        auto r = export_crs_validate(c.target, c.raster);
        if (!c.message) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.target);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CommandError("INVALID_OUTPUT_CRS", *c.message));
        }
    }
    // A code no database knows: refused with the runtime's own text.
    auto unknown = export_crs_validate("EPSG:9999", true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "INVALID_OUTPUT_CRS");
}

TEST_F(ExportCrsFiles, ReprojectsAGeoTiffInPlaceWithPyramidAndSidecars) {
    auto path = dem("dem.tif");
    auto options = json::parse(R"({"targetCrs":"EPSG:4326","compression":"deflate","buildPyramid":true,"generateSidecars":true})").value();
    // The file has its own georeference, so the west edge is checked against the corners from dem:
    // 12,950,000 m east is about 116.33 degrees.
    auto grid = export_crs_transform_raster(path, {116.3, 39.9, 116.4, 40.0}, options, nullptr, cancel);
    ASSERT_TRUE(grid) << grid.error();
    EXPECT_GT(grid->width, 0u);
    EXPECT_GT(grid->height, 0u);
    EXPECT_NE(grid->crsDefinition.find("WGS 84"), std::string::npos);
    // Affine coefficients a, b, c, d, e, f: the west edge in degrees, rows going south.
    EXPECT_NEAR(grid->geoTransform[2], 116.33, 0.05);
    EXPECT_LT(grid->geoTransform[4], 0.0);

    auto info = json::parse(command_output("gdalinfo -json " + path.string())).value();
    EXPECT_EQ(json::to_text(info["size"]), "[" + std::to_string(grid->width) + "," + std::to_string(grid->height) + "]");
    EXPECT_NE(json::to_text(info["coordinateSystem"]).find("4326"), std::string::npos);
    // A prefix match, so both -9999 and -9999.0 pass, however the number is printed.
    EXPECT_EQ(json::to_text(info["bands"].as_array()[0]["noDataValue"]).rfind("-9999", 0), 0u);
    EXPECT_EQ(info["bands"].as_array()[0]["type"].as_string(), "Float32");
    EXPECT_FALSE(info["bands"].as_array()[0]["overviews"].as_array().empty());
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"].as_string(), "DEFLATE");
    // Values survive: rasterio reads 7 wherever the grid has data.
    EXPECT_EQ(command_output("/usr/bin/python3 -c \"import rasterio,numpy; a=rasterio.open('" + path.string() +
                    "').read(1); print(sorted(set(numpy.unique(a).tolist()) - {-9999.0}))\""),
              "[7.0]\n");

    // The world file: a, d, b, e and the centre of the first pixel; the .prj is the target WKT.
    std::istringstream world(read_text(dir / "dem.tfw"));
    std::vector<double> lines;
    // Reads until no further number parses; a missing or extra line then shows as a difference in
    // length.
    for (double v; world >> v;) lines.push_back(v);
    const auto& t = grid->geoTransform;
    // A geotransform gives the corner of the first pixel and a world file its centre, hence the
    // half pixel added to t[2] and t[5].
    EXPECT_EQ(lines, (std::vector<double>{t[0], t[3], t[1], t[4], t[2] + t[0] / 2, t[5] + t[4] / 2}));
    EXPECT_EQ(read_text(dir / "dem.prj"), grid->crsDefinition);
    for (const char* leftover : {"dem.tif.projected.tif", "dem.tif.projected.tif.aux.xml"}) EXPECT_FALSE(fs::exists(dir / leftover));
}

TEST_F(ExportCrsFiles, PlacesAPlainPngByItsBoundsAndAlwaysWritesItsWorldFile) {
    auto path = dir / "image.png";
    // Without -a_srs or -a_ullr the PNG has no place on the ground until the bounds give it one.
    command_output("gdal_create -q -of PNG -outsize 32 32 -bands 3 -burn 100 " + path.string());
    auto options = json::parse(R"({"targetCrs":"EPSG:32650","generateSidecars":false})").value();
    auto grid = export_crs_transform_raster(path, {116.3, 39.9, 116.4, 40.0}, options, nullptr, cancel);
    ASSERT_TRUE(grid) << grid.error();
    // Sidecars were switched off, yet the .pgw and .prj must exist, since they carry the position
    // and CRS of the converted PNG.
    EXPECT_TRUE(fs::exists(dir / "image.pgw"));
    EXPECT_EQ(read_text(dir / "image.prj"), grid->crsDefinition);
    EXPECT_FALSE(fs::exists(dir / "image.png.aux.xml"));
    // UTM 50N around 116.35E: about 440 km east.
    EXPECT_NEAR(grid->geoTransform[2], 440000, 5000);
    EXPECT_NE(command_output("gdalinfo " + path.string()).find("Driver: PNG"), std::string::npos);
}

TEST_F(ExportCrsFiles, RefusesAndLeavesTheOutputAsItWas) {
    // Same numbers as the other rasters but labelled EPSG:32650, so the script meets a source CRS
    // other than the one planned.
    auto wrong = dem("wrong.tif", "EPSG:32650");
    auto before = read_text(wrong);
    struct Case {
        fs::path path;
        std::string options;
        CommandError error;
    };
    const Case cases[] = {
        {wrong, R"({"targetCrs":"EPSG:4326"})", {"CRS_TRANSFORM_FAILED", "下载成果的源坐标系与计划不一致"}},
        {dem("flat.tif"), R"({"targetCrs":"EPSG:7415"})", {"CRS_TRANSFORM_FAILED", "请选择二维地理或投影坐标系"}},
    };
    for (const auto& c : cases) {
        auto r = export_crs_transform_raster(c.path, {116.3, 39.9, 116.4, 40.0}, json::parse(c.options).value(), nullptr, cancel);
        ASSERT_FALSE(r) << c.options;
        EXPECT_EQ(r.error(), c.error);
    }
    // No target: the script's own error text.
    auto none = export_crs_transform_raster(dem("none.tif"), {116.3, 39.9, 116.4, 40.0}, json::Value(json::Object{}), nullptr, cancel);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "CRS_TRANSFORM_FAILED");
    EXPECT_EQ(read_text(wrong), before);
    EXPECT_FALSE(fs::exists(dir / "wrong.tif.projected.tif"));

    // The runtime is looked up before the script could object to the empty options, so its absence
    // is what gets reported.
    auto missing = export_crs_transform_raster(wrong, {0, 0, 1, 1}, json::Value(json::Object{}), nullptr, cancel, kNoRuntime);
    EXPECT_EQ(missing.error().code, "INPUT_RUNTIME_MISSING");
}

TEST_F(ExportCrsFiles, StopsForCancelBeforePause) {
    auto path = dem("dem.tif");
    auto before = read_text(path);
    // Set before the call, so the watch loop stops on its first pass, and the file must still have
    // its old bytes afterwards.
    std::atomic<bool> pause{true};
    auto paused = export_crs_transform_raster(path, {0, 0, 1, 1}, json::parse(R"({"targetCrs":"EPSG:4326"})").value(), &pause, cancel);
    EXPECT_EQ(paused.error(), CommandError("PAUSED", std::string(kStoppedMessage)));
    cancel = true;
    // pause is still set here, so CANCELLED shows which flag wins.
    auto both = export_crs_transform_raster(path, {0, 0, 1, 1}, json::parse(R"({"targetCrs":"EPSG:4326"})").value(), &pause, cancel);
    EXPECT_EQ(both.error(), CommandError("CANCELLED", std::string(kStoppedMessage)));
    EXPECT_EQ(read_text(path), before);
}

TEST_F(ExportCrsFiles, ReprojectsAGeoPackageLayerAndChecksItRoundTrip) {
    auto src = dir / "points.geojson";
    std::ofstream(src) << R"({"type":"FeatureCollection","features":[)"
                          R"({"type":"Feature","properties":{"name":"a","n":1},"geometry":{"type":"Point","coordinates":[116.35,39.95]}},)"
                          R"({"type":"Feature","properties":{"name":"b","n":2},"geometry":{"type":"LineString","coordinates":[[116.3,39.9],[116.4,40.0]]}},)"
                          R"({"type":"Feature","properties":{"name":"c","n":3},"geometry":null}]})";
    auto gpkg = dir / "out.gpkg";
    // The layer must be called features, the name the conversion works on. -nlt GEOMETRY lets the
    // point, the line and the feature without geometry share one layer.
    command_output("ogr2ogr -q -f GPKG -nln features -nlt GEOMETRY -a_srs EPSG:4326 " + gpkg.string() + " " + src.string());
    ASSERT_TRUE(fs::exists(gpkg));
    auto done = export_crs_transform_vector(gpkg, "EPSG:3857", cancel);
    ASSERT_TRUE(done) << done.error();
    auto info = command_output("ogrinfo -so " + gpkg.string() + " features");
    // Three includes the feature with null geometry, which must survive the conversion.
    EXPECT_NE(info.find("Feature Count: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Pseudo-Mercator"), std::string::npos) << info;
    EXPECT_FALSE(fs::exists(dir / "out.gpkg.projected.gpkg"));

    // Now in EPSG:3857, the layer no longer matches the plan's source CRS.
    auto again = export_crs_transform_vector(gpkg, "EPSG:32650", cancel);
    EXPECT_EQ(again.error(), "矢量源坐标系与下载计划不一致");
}

}  // namespace
}  // namespace tellan::export_crs
