// Overpass: query texts, the reading of answers into features, ring joining, holes and warnings.
#include <gtest/gtest.h>

#include "tellan/base/json/record.hpp"
#include "tellan/vector/osm.hpp"

namespace tellan::vector::osm_tests {

TEST(Overpass, QueryTexts) {
    // The box is given as west, south, east, north, but the query needs south, west, north, east,
    // so 13.3, 52.5 comes out as 52.5,13.3.
    auto one = build_overpass_query({13.3, 52.5, 13.4, 52.6}, {{"building", std::nullopt}}, std::nullopt);
    EXPECT_EQ(*one, R"([out:json][timeout:90];(nwr["building"](52.5,13.3,52.6,13.4););out body geom;)");
    // With no selector there is still one statement, filtered by the box alone. The tiny bound
    // must be written as a plain decimal, not with an exponent.
    auto none = build_overpass_query({12, -0.5, 13, 0.0000001}, {}, std::nullopt);
    EXPECT_EQ(*none, "[out:json][timeout:90];(nwr(-0.5,12,0.0000001,13););out body geom;");
    // Values are JSON string literals, so a quote cannot end the selector early; "*" means any value.
    auto quoted = build_overpass_query({0, 0, 1, 1}, {{"name", "a\"]; out;"}, {"shop", "*"}}, std::nullopt);
    EXPECT_EQ(*quoted,
              R"([out:json][timeout:90];(nwr["name"="a\"]; out;"](0,0,1,1);nwr["shop"](0,0,1,1););out body geom;)");
    // Two selectors and three polygons give six statements, selector by selector.
    core::BoundaryGeometry three{{{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}},
                                  {{{2, 2}, {3, 2}, {3, 3}, {2, 2}}},
                                  {{{4, 4}, {5, 4}, {5, 5}, {4, 4}}}}};
    // Each polygon is reduced to the bounding box of its ring, as (0,0,1,1) for the first. The box
    // passed as the first argument does not appear once a boundary is given.
    auto six = build_overpass_query({0, 0, 5, 5}, {{"a", std::nullopt}, {"b", "c"}}, three);
    EXPECT_EQ(*six, R"([out:json][timeout:90];(nwr["a"](0,0,1,1);nwr["a"](2,2,3,3);nwr["a"](4,4,5,5);)"
                    R"(nwr["b"="c"](0,0,1,1);nwr["b"="c"](2,2,3,3);nwr["b"="c"](4,4,5,5););out body geom;)");
    // The ring ends at (0, 0.5) instead of its start (0, 0), and this one gap refuses the whole
    // query.
    auto open_ring = build_overpass_query({0, 0, 1, 1}, {}, core::BoundaryGeometry{{{{{0, 0}, {1, 0}, {1, 1}, {0, 0.5}}}}});
    ASSERT_FALSE(open_ring.has_value());
    EXPECT_EQ(open_ring.error().message, "Boundary rings must be closed");
}

// Builds one way element by pasting text, so tags must be a complete JSON object and points a
// comma-separated list of position objects without brackets.
std::string way(int id, const std::string& tags, const std::string& points) {
    return R"({"type":"way","id":)" + std::to_string(id) + R"(,"tags":)" + tags + R"(,"geometry":[)" + points + "]}";
}
// A closed unit square of five positions. Read as longitude, latitude it runs (0,0), (1,0), (1,1),
// (0,1), (0,0), already counter-clockwise.
const std::string kSquare = R"({"lat":0,"lon":0},{"lat":0,"lon":1},{"lat":1,"lon":1},{"lat":1,"lon":0},{"lat":0,"lon":0})";

// The checked at() throws when the index is out of range, which GoogleTest reports as a failure of
// the test instead of reading past the end.
std::string geometry_type(const OverpassResult& r, std::size_t i) { return r.features.at(i)["geometry"]["type"].as_string(); }

TEST(Overpass, WaysBecomeLinesOrPolygonsByTheirTags) {
    // Closed, but it only goes out to one point and back. A ring needs at least four positions, so
    // even a building tag leaves this as a line.
    const std::string triangle3 = R"({"lat":0,"lon":0},{"lat":0,"lon":1},{"lat":0,"lon":0})";
    struct Case {
        std::string tags;
        std::string points;
        std::string type;
    };
    // A closed way becomes a polygon only when its tags describe an area: building, natural=water
    // and waterway=riverbank do, natural=coastline and waterway=river do not. area=no overrides
    // building, and area=yes cannot turn an open way into a polygon.
    const Case cases[] = {
        {R"({"building":"yes"})", triangle3, "LineString"},
        {R"({"building":"yes"})", kSquare, "Polygon"},
        {R"({"building":"yes","area":"no"})", kSquare, "LineString"},
        {R"({"area":"yes"})", R"({"lat":0,"lon":0},{"lat":0,"lon":1},{"lat":1,"lon":1})", "LineString"},
        {R"({"natural":"coastline"})", kSquare, "LineString"},
        {R"({"natural":"water"})", kSquare, "Polygon"},
        {R"({"waterway":"riverbank"})", kSquare, "Polygon"},
        {R"({"waterway":"river"})", kSquare, "LineString"},
    };
    std::string elements;
    // Ids start at 1 and differ for each case, because a repeated element is reported only once.
    // Features keep the order of the elements, so feature i belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        elements += (i ? "," : "") + way(static_cast<int>(i + 1), cases[i].tags, cases[i].points);
    auto result = read_overpass_response(R"({"elements":[)" + elements + "]}");
    ASSERT_TRUE(result.has_value()) << vector_error_display(result.error());
    ASSERT_EQ(result->features.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(geometry_type(*result, i), cases[i].type) << cases[i].tags;
    // The polygon turns counter-clockwise; properties get the three added members.
    EXPECT_EQ(json::to_text(result->features[1]["geometry"]["coordinates"]),
              "[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]]");
    EXPECT_EQ(json::to_text(result->features[1]["properties"]),
              R"({"_osmId":"2","_osmType":"way","_sourceLayer":"osm","building":"yes"})");
    EXPECT_EQ(result->features[1]["id"].as_string(), "way/2");
}

TEST(Overpass, MultipolygonsJoinRingsAndPlaceHoles) {
    // The outer ring is split over two ways, one drawn backwards; two nested outers, and a
    // hole that belongs to the smaller one.
    const std::string rel = R"({"type":"relation","id":-9,"tags":{"type":"multipolygon","landuse":"forest"},"members":[
      {"type":"way","role":"outer","geometry":[{"lat":0,"lon":0},{"lat":0,"lon":10}]},
      {"type":"way","role":"outer","geometry":[{"lat":0,"lon":0},{"lat":10,"lon":0},{"lat":10,"lon":10},{"lat":0,"lon":10}]},
      {"type":"way","role":"outer","geometry":[{"lat":2,"lon":2},{"lat":2,"lon":8},{"lat":8,"lon":8},{"lat":8,"lon":2},{"lat":2,"lon":2}]},
      {"type":"way","role":"inner","geometry":[{"lat":4,"lon":4},{"lat":6,"lon":4},{"lat":6,"lon":6},{"lat":4,"lon":6},{"lat":4,"lon":4}]},
      {"type":"node","role":"label","lat":5,"lon":5}]})";
    // The only outer way stops at (1, 1) and no other member leads back to (0, 0), so no ring can
    // be closed.
    const std::string open = R"({"type":"relation","id":10,"tags":{"type":"boundary"},"members":[
      {"type":"way","role":"outer","geometry":[{"lat":0,"lon":0},{"lat":0,"lon":1},{"lat":1,"lon":1}]}]})";
    // The outer is the unit square and the hole starts at (5, 5), outside it. The whole relation
    // is omitted, not just the hole.
    const std::string stray = R"({"type":"relation","id":11,"tags":{"type":"multipolygon"},"members":[)" +
                              std::string(R"({"type":"way","role":"outer","geometry":[)") + kSquare + R"(]},)" +
                              R"({"type":"way","role":"inner","geometry":[{"lat":5,"lon":5},{"lat":6,"lon":5},{"lat":6,"lon":6},{"lat":5,"lon":5}]}]})";
    // A route is not an area, so its member ways become lines and need no role. The member with a
    // single position causes no warning, and the type is MultiLineString all the same.
    const std::string route = R"({"type":"relation","id":12,"tags":{"type":"route"},"members":[
      {"type":"way","geometry":[{"lat":0,"lon":0},{"lat":1,"lon":1}]},{"type":"way","geometry":[{"lat":1,"lon":1}]}]})";
    // The node has only a reference and no position, so nothing can be drawn. This gives a warning
    // of its own, unlike a ring that fails to close.
    const std::string bare = R"({"type":"relation","id":13,"tags":{"type":"route"},"members":[{"type":"node","ref":1}]})";
    // The first relation is sent again at the end to show that a repeated element is dropped
    // without a warning.
    auto result = read_overpass_response(R"({"osm3s":{"timestamp_osm_base":"T"},"elements":[)" + rel + "," + open + "," +
                                         stray + "," + route + "," + bare + "," + rel + "]}");
    ASSERT_TRUE(result.has_value()) << vector_error_display(result.error());
    EXPECT_EQ(result->timestamp, "T");
    ASSERT_EQ(result->features.size(), 2u);  // the repeated relation appears once
    const auto& polygons = result->features[0]["geometry"];
    ASSERT_EQ(polygons["type"].as_string(), "MultiPolygon");
    const auto& list = polygons["coordinates"].as_array();
    ASSERT_EQ(list.size(), 2u);
    // Rings complete from the end of the list: the closed inner square first, then the joined
    // outer one. The hole went to the smaller square, turned clockwise.
    EXPECT_EQ(list[0].as_array().size(), 2u);
    EXPECT_EQ(list[1].as_array().size(), 1u);
    // In longitude, latitude order the ring goes up along longitude 4, then right along latitude
    // 6, and so runs clockwise, as a hole must.
    EXPECT_EQ(json::to_text(list[0].as_array()[1]), "[[4.0,4.0],[4.0,6.0],[6.0,6.0],[6.0,4.0],[4.0,4.0]]");
    EXPECT_EQ(result->features[0]["properties"]["_osmId"].as_string(), "-9");
    EXPECT_EQ(geometry_type(*result, 1), "MultiLineString");
    // A relation that cannot be built costs only itself: reading goes on, and a warning names it
    // by type and id. The warnings follow the order of the elements.
    EXPECT_EQ(result->warnings,
              (std::vector<std::string>{
                  "relation/10: Invalid vector data: Relation rings are incomplete in this response; omitted",
                  "relation/11: Invalid vector data: Relation hole has no containing exterior; omitted",
                  "relation/13: no supported member geometry; omitted"}));
}

TEST(Overpass, BuildingsAFewCentimetresWideTurnCounterClockwise) {
    // Near Beijing the products of whole degrees round by more than these squares' areas.
    const std::string ccw5 = R"({"lat":39.907,"lon":116.4},{"lat":39.907,"lon":116.4000005},{"lat":39.9070005,"lon":116.4000005},)"
                             R"({"lat":39.9070005,"lon":116.4},{"lat":39.907,"lon":116.4})";
    // The same square as above, drawn the other way round, so both must end as identical text.
    const std::string cw5 = R"({"lat":39.907,"lon":116.4},{"lat":39.9070005,"lon":116.4},{"lat":39.9070005,"lon":116.4000005},)"
                            R"({"lat":39.907,"lon":116.4000005},{"lat":39.907,"lon":116.4})";
    // The sides are 0.0000001 degrees, giving an area of about 1e-14 square degrees. The product
    // 116.4 * 39.907 is about 4645, where neighbouring doubles lie about 9e-13 apart, so a winding
    // sign taken from such raw products cannot be relied on.
    const std::string cw1 = R"({"lat":39.907,"lon":116.4},{"lat":39.9070001,"lon":116.4},{"lat":39.9070001,"lon":116.4000001},)"
                            R"({"lat":39.907,"lon":116.4000001},{"lat":39.907,"lon":116.4})";
    // Sends the clockwise square through the relation path as well, since rings joined from
    // members must be turned like those of ways.
    const std::string relation = R"({"type":"relation","id":4,"tags":{"type":"multipolygon","building":"yes"},"members":[)"
                                 R"({"type":"way","role":"outer","geometry":[)" + cw5 + "]}]}";
    auto result = read_overpass_response(R"({"elements":[)" + way(1, R"({"building":"yes"})", ccw5) + "," +
                                         way(2, R"({"building":"yes"})", cw5) + "," + way(3, R"({"building":"yes"})", cw1) +
                                         "," + relation + "]}");
    ASSERT_TRUE(result.has_value()) << vector_error_display(result.error());
    // None of the tiny squares may be taken for a ring without area and omitted.
    EXPECT_EQ(result->warnings, std::vector<std::string>{});
    ASSERT_EQ(result->features.size(), 4u);
    // Turning a closed ring round keeps its first corner, so one expected text serves both drawing
    // directions. The coordinates must also come back with all their decimals.
    const std::string square5 = "[[116.4,39.907],[116.4000005,39.907],[116.4000005,39.9070005],[116.4,39.9070005],[116.4,39.907]]";
    const std::string square1 = "[[116.4,39.907],[116.4000001,39.907],[116.4000001,39.9070001],[116.4,39.9070001],[116.4,39.907]]";
    EXPECT_EQ(json::to_text(result->features[0]["geometry"]["coordinates"]), "[" + square5 + "]");
    EXPECT_EQ(json::to_text(result->features[1]["geometry"]["coordinates"]), "[" + square5 + "]");
    EXPECT_EQ(json::to_text(result->features[2]["geometry"]["coordinates"]), "[" + square1 + "]");
    // A relation with a single exterior gives a plain Polygon, so its coordinates nest exactly
    // like those of a way.
    EXPECT_EQ(json::to_text(result->features[3]["geometry"]["coordinates"]), "[" + square5 + "]");
}

TEST(Overpass, AnswersThatEndTheReading) {
    struct Case {
        std::string body;
        VectorErrorKind kind;
        std::string message;
    };
    // These faults end the reading with an error instead of a warning. A remark does so even
    // though a valid elements array follows it; an id must be a whole number, so 1.5 counts as
    // none; and latitude 91 is past the pole.
    const Case cases[] = {
        {"not json", VectorErrorKind::Json, ""},
        {R"({"remark":"runtime error: out of memory","elements":[]})", VectorErrorKind::InvalidData,
         "Overpass returned an incomplete response: runtime error: out of memory"},
        {R"({"elements":{}})", VectorErrorKind::InvalidData, "Overpass response has no elements array"},
        {R"({"elements":[{"type":"node","id":1.5,"lat":0,"lon":0}]})", VectorErrorKind::InvalidData, "OSM element has no ID"},
        {R"({"elements":[{"type":"node","id":1,"lat":91,"lon":0}]})", VectorErrorKind::InvalidData,
         "OSM element contains a missing or invalid position"},
        {R"({"elements":[{"type":"way","id":1}]})", VectorErrorKind::InvalidData, "OSM geometry is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = read_overpass_response(c.body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        // An empty message means that only the kind is compared, because the text for malformed
        // JSON comes from the parser.
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    std::string long_remark(500, 'r');
    auto cut = read_overpass_response(R"({"remark":")" + long_remark + R"("})");
    // The remark is cut to 400 of its 500 characters. The body has no elements array either, so
    // the remark is reported ahead of that fault.
    EXPECT_EQ(cut.error().message, "Overpass returned an incomplete response: " + std::string(400, 'r'));
    // A way whose geometry is present but has one position is only omitted with a warning, and the
    // answer still succeeds. A way with no geometry member at all, as in the cases above, fails
    // the whole answer.
    auto empty = read_overpass_response(R"({"elements":[{"type":"way","id":5,"geometry":[{"lat":0,"lon":0}]}]})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->features.empty());
    EXPECT_EQ(empty->warnings, (std::vector<std::string>{"way/5: fewer than two positions; omitted"}));
}

}  // namespace tellan::vector::osm_tests
