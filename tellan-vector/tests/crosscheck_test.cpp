// Decoding and Overpass reading compared with the reference JavaScript readers:
// @mapbox/vector-tile on GDAL-cut and geojson-vt/vt-pbf edge tiles, osmtogeojson areas through GEOS.
#define GEOS_USE_ONLY_R_API
#include <geos_c.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/mvt.hpp"
#include "tellan/vector/osm.hpp"
#include "vector_fixture.hpp"

namespace tellan::vector::crosscheck_tests {
namespace fs = std::filesystem;

// Runs the reference script and parses what it prints. Output that is not JSON is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller then gets
// a default value.
json::Value node_json(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", TELLAN_VECTOR_CROSSCHECK};
    argv.insert(argv.end(), args.begin(), args.end());
    auto parsed = json::parse(vector_testing::run_tool(argv));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(json::Value());
}

// Flattens coordinates of any depth into one list. An array whose first element is a number is a
// position, anything else is searched further, so [[[1,2],[3,4]]] gives (1,2) and (3,4).
void positions(const json::Value& v, std::vector<std::array<double, 2>>& out) {
    if (!v.is_array() || v.as_array().empty()) return;
    const auto& a = v.as_array();
    if (a[0].is_number()) {
        out.push_back({a[0].to_f64(), a[1].to_f64()});
        return;
    }
    for (const auto& e : a) positions(e, out);
}

// Same layers, properties, geometry types and positions (ring direction aside) as the reference.
void expect_same_as_reference(const std::string& bytes, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                              const fs::path& scratch) {
    auto ours = decode_mvt_tile(bytes, z, x, y);
    ASSERT_TRUE(ours.has_value()) << vector_error_display(ours.error());
    const fs::path file = scratch / "tile.pbf";
    // The temporary stream closes at the end of this statement, so the tile is complete on disk
    // before node reads it. Truncation lets successive calls share one scratch directory.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const auto reference = node_json({"decode", file.string(), std::to_string(z), std::to_string(x), std::to_string(y)});
    // Must stop the test on a mismatch, because the loop uses the same index for both lists.
    // Features are thus expected in the same order too.
    ASSERT_EQ(ours->size(), reference.as_array().size());
    for (std::size_t i = 0; i < ours->size(); ++i) {
        const auto& a = (*ours)[i];
        const auto& b = reference.as_array()[i];
        EXPECT_EQ(a["properties"]["_sourceLayer"].as_string(), b["layer"].as_string());
        json::Object props = a["properties"].as_object();
        // Names starting with an underscore, such as _sourceLayer, are taken as the decoder's
        // additions and removed, because the reference does not give them among its properties.
        std::erase_if(props, [](const auto& kv) { return kv.first.starts_with('_'); });
        EXPECT_EQ(json::to_text(json::Value(props)), json::to_text(b["properties"]));
        EXPECT_EQ(a["geometry"]["type"].as_string(), b["geometry"]["type"].as_string());
        std::vector<std::array<double, 2>> pa, pb;
        positions(a["geometry"]["coordinates"], pa);
        positions(b["geometry"]["coordinates"], pb);
        // Sorting makes ring direction irrelevant: A, B, C, A and its reverse A, C, B, A both
        // become A, A, B, C. The count and the positions still have to agree.
        std::sort(pa.begin(), pa.end());
        std::sort(pb.begin(), pb.end());
        ASSERT_EQ(pa.size(), pb.size());
        for (std::size_t k = 0; k < pa.size(); ++k) {
            // The tolerance is in degrees and leaves room only for rounding in the two
            // calculations.
            EXPECT_NEAR(pa[k][0], pb[k][0], 1e-9);
            EXPECT_NEAR(pa[k][1], pb[k][1], 1e-9);
        }
    }
}

// Compares two sets of tiles: a whole cut at zoom 14, then three hand-picked tiles at zoom 2 whose
// geometry runs across tile edges.
TEST(ReferenceReaders, TilesDecodeAsMapboxVectorTileReadsThem) {
    const auto dir = vector_testing::scratch("reference");
    vector_testing::cut_city_tiles(dir / "tiles", 14);
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "tiles")) {
        if (entry.path().extension() != ".pbf") continue;
        // The path carries the address: the file name is the row and its directory the column.
        // Both are needed to turn tile coordinates into degrees.
        const auto y = static_cast<std::uint32_t>(std::stoul(entry.path().stem().string()));
        const auto x = static_cast<std::uint32_t>(std::stoul(entry.path().parent_path().filename().string()));
        SCOPED_TRACE(entry.path().string());
        expect_same_as_reference(vector_testing::read_all(entry.path()), 14, x, y, dir);
        ++compared;
    }
    // Without this the test would pass on an empty directory, having compared nothing.
    EXPECT_GT(compared, 0);
    // Edge tiles of geojson-vt: a line leaving the tile into its buffer, a polygon with a hole,
    // a multipoint, in tiles on both sides of the edge.
    std::ofstream(dir / "edge.geojson") << R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"k":"across","n":1.5},"geometry":{"type":"LineString","coordinates":[[-10,10],[30,-5]]}},
{"type":"Feature","properties":{"k":"holed","flag":true},"geometry":{"type":"Polygon","coordinates":[[[1,1],[20,1],[20,20],[1,20],[1,1]],[[5,5],[5,10],[10,10],[10,5],[5,5]]]}},
{"type":"Feature","properties":{"k":"pair"},"geometry":{"type":"MultiPoint","coordinates":[[2,2],[3,3]]}}]})";
    // At zoom 2 a column is 90 degrees wide, so columns 1 and 2 meet at longitude 0 and rows 1 and
    // 2 at the equator. The line from (-10,10) to (30,-5) crosses both, and so reaches all three
    // tiles.
    for (auto [x, y] : {std::pair{2u, 1u}, {1u, 1u}, {2u, 2u}}) {
        SCOPED_TRACE(std::to_string(x) + "/" + std::to_string(y));
        // The script prints the tile as base64 so that its bytes can pass through text output.
        const auto encoded = vector_testing::run_tool({"node", TELLAN_VECTOR_CROSSCHECK, "cut", (dir / "edge.geojson").string(),
                                                       "2", std::to_string(x), std::to_string(y)});
        auto bytes = base64::decode(encoded);
        ASSERT_TRUE(bytes.has_value());
        expect_same_as_reference(*bytes, 2, x, y, dir);
    }
}

// Gives the planar area in square degrees with holes taken off, or -1 when GEOS cannot read the
// geometry.
double geos_area(GEOSContextHandle_t ctx, const json::Value& geometry) {
    const std::string text = json::to_text(geometry);
    GEOSGeoJSONReader* reader = GEOSGeoJSONReader_create_r(ctx);
    GEOSGeometry* g = GEOSGeoJSONReader_readGeometry_r(ctx, reader, text.c_str());
    double area = -1;
    if (g) GEOSArea_r(ctx, g, &area);
    if (g) GEOSGeom_destroy_r(ctx, g);
    GEOSGeoJSONReader_destroy_r(ctx, reader);
    return area;
}

TEST(ReferenceReaders, OverpassAreasMatchOsmtogeojson) {
    // Way 1 is a closed building and way 2 an open road. Relation 3 has its outer ring in two ways
    // that start at the same corner, so one has to be turned round to join them, and it has a
    // hole. The outer way of relation 4 does not close.
    const std::string answer = R"({"elements":[
{"type":"way","id":1,"tags":{"building":"yes"},"nodes":[1,2,3,4,1],"geometry":[{"lat":0,"lon":0},{"lat":0,"lon":2},{"lat":2,"lon":2},{"lat":2,"lon":0},{"lat":0,"lon":0}]},
{"type":"way","id":2,"tags":{"highway":"residential"},"nodes":[5,6],"geometry":[{"lat":3,"lon":3},{"lat":4,"lon":4}]},
{"type":"relation","id":3,"tags":{"type":"multipolygon","landuse":"forest"},"members":[
 {"type":"way","ref":10,"role":"outer","geometry":[{"lat":10,"lon":10},{"lat":10,"lon":20}]},
 {"type":"way","ref":11,"role":"outer","geometry":[{"lat":10,"lon":10},{"lat":20,"lon":10},{"lat":20,"lon":20},{"lat":10,"lon":20}]},
 {"type":"way","ref":12,"role":"inner","geometry":[{"lat":12,"lon":12},{"lat":14,"lon":12},{"lat":14,"lon":14},{"lat":12,"lon":14},{"lat":12,"lon":12}]}]},
{"type":"relation","id":4,"tags":{"type":"multipolygon","natural":"water"},"members":[
 {"type":"way","ref":13,"role":"outer","geometry":[{"lat":30,"lon":30},{"lat":30,"lon":31},{"lat":31,"lon":31}]}]}]})";
    const auto dir = vector_testing::scratch("osm");
    std::ofstream(dir / "answer.json") << answer;
    const auto reference = node_json({"osm", (dir / "answer.json").string()});
    auto ours = read_overpass_response(answer);
    ASSERT_TRUE(ours.has_value()) << vector_error_display(ours.error());
    // The relation with an open ring is left out with a warning.
    EXPECT_EQ(ours->warnings,
              (std::vector<std::string>{"relation/4: Invalid vector data: Relation rings are incomplete in this response; omitted"}));
    GEOSContextHandle_t ctx = GEOS_init_r();
    int compared = 0;
    for (const auto& f : ours->features) {
        const auto& type = f["geometry"]["type"].as_string();
        // The road is a line and has no area to compare, so it is passed over.
        if (type != "Polygon" && type != "MultiPolygon") continue;
        const auto& id = f["id"].as_string();
        SCOPED_TRACE(id);
        // Features are paired by id and not by place in the list, so a different order or extra
        // features on the reference side do no harm.
        const json::Value* match = nullptr;
        for (const auto& r : reference["features"].as_array())
            if (r["id"].is_string() && r["id"].as_string() == id) match = &r;
        ASSERT_NE(match, nullptr);
        const double a = geos_area(ctx, f["geometry"]), b = geos_area(ctx, (*match)["geometry"]);
        // Needed beside the comparison below: if GEOS could read neither geometry, both areas
        // would be -1 and would agree.
        EXPECT_GT(a, 0);
        EXPECT_NEAR(a, b, 1e-9);
        ++compared;
    }
    GEOS_finish_r(ctx);
    EXPECT_EQ(compared, 2);  // the building and the forest with its hole (100 - 4)
}

}  // namespace tellan::vector::crosscheck_tests
