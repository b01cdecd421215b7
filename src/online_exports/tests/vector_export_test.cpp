// The vector export of stored snapshots: its refusals, its column plan and its outputs, each
// GeoPackage read again by ogrinfo.
#include <gtest/gtest.h>

#include <fstream>

#include "online_exports/vector_export.hpp"
#include "online_output_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;

std::string point(double x, double y, const std::string& properties) {
    return R"({"type":"Feature","properties":)" + properties + R"(,"geometry":{"type":"Point","coordinates":[)" +
           json::to_text(json::Value(x)) + "," + json::to_text(json::Value(y)) + "]}}";
}

std::string square(double x, double y, double side) {
    auto corner = [](double a, double b) { return "[" + json::to_text(json::Value(a)) + "," + json::to_text(json::Value(b)) + "]"; };
    return R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[)" + corner(x, y) + "," +
           corner(x + side, y) + "," + corner(x + side, y + side) + "," + corner(x, y + side) + "," + corner(x, y) + "]]}}";
}

std::string collection(const std::vector<std::string>& features) {
    std::string out = R"({"type":"FeatureCollection","features":[)";
    for (std::size_t i = 0; i < features.size(); ++i) out += (i ? "," : "") + features[i];
    return out + "]}";
}

class VectorExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::canonical(fs::temp_directory_path()) / ("tellan-vector-export-" + random_uuid_v4());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The export of `snapshot` stored as input.<extension>, with `changes` over the request.
    json::Value run(const std::string& snapshot, json::Object changes = {}, const std::string& extension = "geojson") {
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        const fs::path input = dir_ / ("input." + extension);
        std::ofstream(input, std::ios::binary) << snapshot;
        json::Object request{{"boundary", {}},          {"bounds", {}},
                             {"directory", dir_.string()}, {"dissolve", false},
                             {"expectedFeatures", {}},  {"inputPath", input.string()},
                             {"maxFeatures", std::uint64_t{10000}}, {"outputs", json::array({"geojson", "gpkg"})},
                             {"sourceCrs", {}},         {"storageLayer", {}},
                             {"targetCrs", {}}};
        for (auto& [key, value] : changes) request[key] = std::move(value);
        auto outcome = export_vector_snapshot(json::Value(std::move(request)), {});
        EXPECT_EQ(outcome.end, VectorExportEnd::answered);
        return outcome.result;
    }
    std::string error_of(const json::Value& result) {
        const json::Value* e = result.find("error");
        return e && e->is_string() ? e->as_string() : "";
    }
    json::Value written(const char* name) {
        std::ifstream in(dir_ / name);
        return json::parse(std::string((std::istreambuf_iterator<char>(in)), {})).value();
    }
    // The layer's schema and its features as ogrinfo prints them.
    std::string ogrinfo(const char* file) {
        const std::string path = (dir_ / file).string();
        return data_jobs::testing::run_tool({"ogrinfo", "-ro", "-al", "-so", path}) +
               data_jobs::testing::run_tool({"ogrinfo", "-ro", "-al", "-q", path});
    }

    fs::path dir_;
};

TEST_F(VectorExportTest, RefusalsAndTheirOrder) {
    const std::string two = collection({point(116, 40, R"({"n":1})"), point(117, 41, R"({"n":2})")});
    const struct {
        const char* what;
        std::string snapshot;
        json::Object changes;
        std::string message;
    } cases[] = {
        {"one feature over the plan", two, {{"maxFeatures", std::uint64_t{1}}}, "要素超过计划上限，未导出截断的数据"},
        {"a count the service did not report", two, {{"expectedFeatures", std::uint64_t{3}}},
         "实际读取的要素数量与服务结果不一致"},
        {"GeoJSON asked in a projected system, before the snapshot is read", "not JSON",
         {{"targetCrs", "EPSG:3857"}}, "GeoJSON 固定为 WGS84；其他坐标系请选择 GeoPackage"},
        {"properties that are no object", collection({R"({"type":"Feature","properties":[1],"geometry":null})"}), {},
         "要素属性不是有效对象"},
        {"names equal under case folding in a GeoPackage",
         collection({point(116, 40, R"({"Name":"a","name":"b"})")}), {},
         "GeoPackage 不支持仅大小写不同的重复字段；请选择 GeoJSON"},
        {"a self-crossing polygon",
         collection({R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,1],[1,0],[0,1],[0,0]]]}})"}),
         {}, "几何无效或转换后的坐标超出 WGS84 范围"},
        {"coordinates outside WGS84", collection({point(200, 40, "{}")}), {}, "几何无效或转换后的坐标超出 WGS84 范围"},
        {"a dissolve of points", two, {{"dissolve", true}}, "融合需要非空的有效面数据"},
        {"data no reader knows", R"({"a":1})", {{"outputs", json::array({"geojson"})}},
         "在线数据导出或核验失败，请检查字段、几何和坐标系"},
    };
    for (const auto& c : cases) {
        auto result = run(c.snapshot, c.changes);
        EXPECT_EQ(error_of(result), c.message) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "preview.geojson")) << c.what;
    }
    // The same names pass in GeoJSON, which keeps property objects untouched.
    auto geojson = run(collection({point(116, 40, R"({"Name":"a","name":"b"})")}), {{"outputs", json::array({"geojson"})}});
    EXPECT_EQ(error_of(geojson), "");
    EXPECT_EQ(written("features.geojson")["features"].as_array()[0]["properties"], json::object({{"Name", "a"}, {"name", "b"}}));
    // Exactly the plan's count exports; "epsg:4326" in lower case is WGS84.
    EXPECT_EQ(run(two, {{"maxFeatures", std::uint64_t{2}}, {"expectedFeatures", std::uint64_t{2}}, {"targetCrs", "epsg:4326"}})
                  .find("featureCount")->as_u64(),
              2u);
}

TEST_F(VectorExportTest, ColumnsFollowTheValuesAndTheNamesStayUnique) {
    const std::string big = "18446744073709551615";
    auto result = run(collection({
        R"({"type":"Feature","id":"a","properties":{"count":1,"big":)" + big +
            R"(,"ratio":1,"flag":true,"tags":[1,2],"mixed":"x","__tellan_geometry":"g"},"geometry":{"type":"Point","coordinates":[116,40]}})",
        R"({"type":"Feature","properties":{"count":2,"big":2,"ratio":0.5,"flag":false,"tags":null,"mixed":3,"__tellan_geometry":null},"geometry":null})",
    }));
    ASSERT_EQ(error_of(result), "") << json::to_text(result);
    EXPECT_EQ(result["fieldEncodings"], json::object({{"__tellan_source_id", "geojson-feature-id-json"},
                                                      {"big", "decimal-text"},
                                                      {"mixed", "json-text"},
                                                      {"tags", "json-text"}}));
    EXPECT_EQ(result["sourceIdField"], json::Value("__tellan_source_id"));
    EXPECT_EQ(result["warnings"].as_array().size(), 1u);
    const std::string info = ogrinfo("features.gpkg");
    for (const char* expected : {"Geometry Column = __tellan_geometry_", "FID Column = __tellan_fid", "count: Integer64",
                                 "big: String", "ratio: Real", "flag: Integer(Boolean)", "tags: String", "mixed: String",
                                 "flag (Integer(Boolean)) = 1", "ratio (Real) = 0.5",
                                 "big (String) = 18446744073709551615", "tags (String) = [1,2]", "mixed (String) = \"x\"",
                                 "mixed (String) = 3", "__tellan_source_id (String) = \"a\"", "__tellan_geometry (String) = g"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    // A real among the integers makes the column real.
    auto real = run(collection({point(116, 40, R"({"v":1})"), point(116, 40, R"({"v":1.5})")}));
    EXPECT_EQ(real["fieldEncodings"], json::Value(json::Object{}));
    EXPECT_NE(ogrinfo("features.gpkg").find("v: Real"), std::string::npos);
}

TEST_F(VectorExportTest, MaskDissolveAndPreview) {
    // Squares inside, touching and outside the mask, and one without geometry.
    const std::string squares = collection({square(0, 0, 1), square(1, 1, 1), square(5, 5, 1),
                                            R"({"type":"Feature","properties":{},"geometry":null})"});
    auto clipped = run(squares, {{"bounds", json::array({0.5, 0.5, 1, 1})}});
    ASSERT_EQ(error_of(clipped), "");
    EXPECT_EQ(clipped["featureCount"].as_u64(), 2u);
    EXPECT_EQ(clipped["sourceFeatureCount"].as_u64(), 4u);
    // Features are kept whole, not cut.
    EXPECT_EQ(clipped["bounds"], json::array({0.0, 0.0, 2.0, 2.0}));

    auto dissolved = run(collection({square(0, 0, 1), square(1, 0, 1), square(5, 5, 1)}), {{"dissolve", true}});
    ASSERT_EQ(error_of(dissolved), "");
    EXPECT_EQ(dissolved["featureCount"].as_u64(), 1u);
    EXPECT_EQ(dissolved["attributePolicy"].as_string(), "union-source-count");
    EXPECT_EQ(dissolved["geometryTypes"], json::array({"MultiPolygon"}));
    EXPECT_EQ(written("features.geojson")["features"].as_array()[0]["properties"],
              json::object({{"sourceFeatureCount", std::uint64_t{3}}}));

    // The preview holds the first 1000 features whichever of the two files is asked for.
    for (const char* output : {"geojson", "gpkg"})
        for (std::size_t n : {1000u, 1001u}) {
            SCOPED_TRACE(std::string(output) + " " + std::to_string(n));
            std::vector<std::string> points;
            for (std::size_t i = 0; i < n; ++i) points.push_back(point(116 + i * 1e-4, 40, R"({"i":)" + std::to_string(i) + "}"));
            auto result = run(collection(points), {{"outputs", json::array({output})}});
            ASSERT_EQ(error_of(result), "");
            EXPECT_EQ(result["featureCount"].as_u64(), n);
            EXPECT_EQ(result["previewFeatureCount"].as_u64(), 1000u);
            EXPECT_EQ(result["previewTruncated"].as_bool(), n > 1000);
            const auto preview = written("preview.geojson")["features"].as_array();
            ASSERT_EQ(preview.size(), 1000u);
            EXPECT_EQ(preview.back()["properties"], json::object({{"i", std::uint64_t{999}}}));
            if (std::string_view(output) == "geojson")
                EXPECT_EQ(written("features.geojson")["features"].as_array().size(), n);
            else
                EXPECT_NE(ogrinfo("features.gpkg").find("Feature Count: " + std::to_string(n) + "\n"), std::string::npos);
            const auto& assets = result["assets"].as_array();
            ASSERT_EQ(assets.size(), 2u);
            EXPECT_EQ(assets[1]["sha256"].as_string(), data_jobs::testing::sha256sum(dir_ / "preview.geojson"));
        }
}

TEST_F(VectorExportTest, SourcesThroughGdalAndReprojection) {
    // GML that names its system in GML's address form, read from memory without its schema.
    const std::string gml =
        R"(<?xml version="1.0"?><wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" )"
        R"(xmlns:ms="http://example.com/ms" xsi:schemaLocation="http://example.com/ms http://127.0.0.1:9/schema.xsd" )"
        R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
        R"(<gml:featureMember><ms:roads><ms:geom><gml:Point srsName = 'http://www.opengis.net/gml/srs/epsg.xml#3857'>)"
        R"(<gml:coordinates>12913060.93,4865942.28</gml:coordinates></gml:Point></ms:geom><ms:name>a</ms:name></ms:roads></gml:featureMember>)"
        R"(</wfs:FeatureCollection>)";
    auto read = run(gml, {{"outputs", json::array({"geojson"})}}, "gml");
    ASSERT_EQ(error_of(read), "") << json::to_text(read);
    const json::Value document = written("features.geojson");
    const auto& position = document["features"].as_array()[0]["geometry"]["coordinates"].as_array();
    EXPECT_NEAR(position[0].to_f64(), 116, 1e-6);
    EXPECT_NEAR(position[1].to_f64(), 40, 1e-6);

    // An ArcGIS answer without features takes its system from the spatial reference.
    auto arcgis = run(R"({"features":[],"spatialReference":{"wkid":3857},"fields":[]})", {}, "json");
    EXPECT_EQ(arcgis["sourceCrs"].as_string(), "EPSG:3857");
    EXPECT_EQ(arcgis["featureCount"].as_u64(), 0u);

    // A GeoPackage in Web Mercator holds the projected coordinates; the result's bounds stay WGS84.
    auto projected = run(collection({point(116, 40, "{}")}), {{"targetCrs", "EPSG:3857"}, {"outputs", json::array({"gpkg"})}});
    ASSERT_EQ(error_of(projected), "");
    EXPECT_EQ(projected["outputCrs"].as_string(), "EPSG:3857");
    EXPECT_EQ(projected["bounds"], json::array({116.0, 40.0, 116.0, 40.0}));
    EXPECT_NE(ogrinfo("features.gpkg").find("POINT (12913060.93"), std::string::npos) << ogrinfo("features.gpkg");
}

// A ring round the box from its south-west corner, counter-clockwise or clockwise.
std::string box_ring(double west, double south, double east, double north, bool counter_clockwise) {
    auto at = [](double x, double y) { return "[" + json::to_text(json::Value(x)) + "," + json::to_text(json::Value(y)) + "]"; };
    return "[" + at(west, south) + "," + (counter_clockwise ? at(east, south) : at(west, north)) + "," + at(east, north) + "," +
           (counter_clockwise ? at(west, north) : at(east, south)) + "," + at(west, south) + "]";
}

TEST_F(VectorExportTest, GeoJsonFilesFollowTheRightHandRule) {
    // Two squares, each with a hole, drawn either way.
    auto west = [](bool counter_clockwise) { return box_ring(116.1, 40.1, 116.2, 40.2, counter_clockwise); };
    auto west_hole = [](bool counter_clockwise) { return box_ring(116.12, 40.12, 116.18, 40.18, counter_clockwise); };
    auto east = [](bool counter_clockwise) { return box_ring(116.3, 40.1, 116.4, 40.2, counter_clockwise); };
    auto east_hole = [](bool counter_clockwise) { return box_ring(116.32, 40.12, 116.38, 40.18, counter_clockwise); };
    const struct {
        const char* what;
        std::string snapshot;
        std::string extension;
        std::string geometry;  // as features.geojson and preview.geojson hold it
    } cases[] = {
        {"an ArcGIS answer, its outer ring clockwise and its hole counter-clockwise",
         R"({"objectIdFieldName":"OBJECTID","geometryType":"esriGeometryPolygon","spatialReference":{"wkid":4326},)"
         R"("fields":[{"name":"OBJECTID","type":"esriFieldTypeOID"}],"features":[{"attributes":{"OBJECTID":1},)"
         R"("geometry":{"rings":[)" + west(false) + "," + west_hole(true) + "]}}]}",
         "json", R"({"coordinates":[)" + west(true) + "," + west_hole(false) + R"(],"type":"Polygon"})"},
        {"a WFS answer in GML, the polygon clockwise",
         R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" )"
         R"(xmlns:ms="http://mapserver.gis.umn.edu/mapserver"><gml:featureMember><ms:parcels gml:id="parcels.1"><ms:gid>1</ms:gid>)"
         R"(<ms:geom><gml:Polygon srsName="EPSG:4326"><gml:outerBoundaryIs><gml:LinearRing><gml:coordinates>)"
         "116.1,40.1 116.1,40.2 116.2,40.2 116.2,40.1 116.1,40.1"
         R"(</gml:coordinates></gml:LinearRing></gml:outerBoundaryIs></gml:Polygon></ms:geom></ms:parcels></gml:featureMember>)"
         R"(</wfs:FeatureCollection>)",
         "gml", R"({"coordinates":[)" + west(true) + R"(],"type":"Polygon"})"},
        {"an OGC API Features page, the polygon clockwise",
         R"({"type":"FeatureCollection","numberReturned":1,"links":[],"features":[{"type":"Feature","properties":{},)"
         R"("geometry":{"type":"Polygon","coordinates":[)" + west(false) + "]}}]}",
         "geojson", R"({"coordinates":[)" + west(true) + R"(],"type":"Polygon"})"},
        {"a MultiPolygon mixing both: a polygon by the rule, and a clockwise one with a counter-clockwise hole",
         collection({R"({"type":"Feature","properties":{},"geometry":{"type":"MultiPolygon","coordinates":[[)" + west(true) + "," +
                     west_hole(false) + "],[" + east(false) + "," + east_hole(true) + "]]}}"}),
         "geojson", R"({"coordinates":[[)" + west(true) + "," + west_hole(false) + "],[" + east(true) + "," + east_hole(false) +
                        R"(]],"type":"MultiPolygon"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = run(c.snapshot, {}, c.extension);
        ASSERT_EQ(error_of(result), "") << json::to_text(result);
        for (const char* file : {"features.geojson", "preview.geojson"}) {
            const auto features = written(file)["features"].as_array();
            ASSERT_EQ(features.size(), 1u) << file;
            EXPECT_EQ(json::to_text(features[0]["geometry"]), c.geometry) << file;
        }
    }
    // The GeoPackage keeps the rings as the source wrote them.
    run(cases[0].snapshot, {}, "json");
    const std::string info = ogrinfo("features.gpkg");
    EXPECT_NE(info.find("POLYGON ((116.1 40.1,116.1 40.2,116.2 40.2,116.2 40.1,116.1 40.1),"
                        "(116.12 40.12,116.18 40.12,116.18 40.18,116.12 40.18,116.12 40.12))"),
              std::string::npos)
        << info;
}

TEST_F(VectorExportTest, CancelAndDeadlineEndTheExport) {
    const fs::path input = dir_ / "input.geojson";
    std::ofstream(input) << collection({point(116, 40, "{}")});
    const json::Value request = json::object({{"directory", dir_.string()}, {"inputPath", input.string()},
                                              {"maxFeatures", std::uint64_t{10}}, {"outputs", json::array({"geojson"})}});
    std::atomic<bool> cancel{true};
    EXPECT_EQ(export_vector_snapshot(request, {&cancel}).end, VectorExportEnd::cancelled);
    EXPECT_EQ(export_vector_snapshot(request, {nullptr, std::chrono::steady_clock::now()}).end, VectorExportEnd::timed_out);
    EXPECT_FALSE(fs::exists(dir_ / "preview.geojson"));
}

}  // namespace
}  // namespace tellan::online_exports
