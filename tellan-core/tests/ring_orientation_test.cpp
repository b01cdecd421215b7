// Ring orientation of GeoJSON values: what is reversed, and what is left exactly as it was.
#include "tellan/core/ring_orientation.hpp"

#include <gtest/gtest.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::core {
namespace {

// Parses, orients in place and writes back, so each case compares whole documents as text. That
// catches a changed digit, a moved member or a touched height as well as a wrong ring order. The
// expected strings must therefore be written exactly as the writer prints them, without spaces
// between tokens.
std::string oriented_geojson_text(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // EXPECT_TRUE records the failure but does not leave the function, and ASSERT_TRUE cannot be
    // used in a function that returns a value. Returning here keeps the lines below from
    // dereferencing a failed parse.
    if (!value) return {};
    orient_geojson_rings(*value);
    return json::to_text(*value);
}

// Outer rings must run counter-clockwise and holes clockwise. For example, the outer ring (0,0)
// (0,1) (1,1) (0,0) has cross products 0, -1 and 0, a sum of -1, so it is clockwise and is written
// as (0,0) (1,1) (0,1) (0,0). A closed ring keeps its first position when reversed because the
// first and last are equal, while an open one ends up starting at its old last position.
TEST(RingOrientation, GeoJsonRingsFollowTheRightHandRule) {
    const struct {
        const char* what;
        const char* given;
        const char* written;
    } cases[] = {
        {"a clockwise polygon with a counter-clockwise hole: both reversed, every digit kept",
         R"({"coordinates":[[[116.123456789012,40],[116.123456789012,40.2],[116.2,40.2],[116.2,40],[116.123456789012,40]],)"
         R"([[116.15,40.05],[116.18,40.05],[116.18,40.1],[116.15,40.1],[116.15,40.05]]],"type":"Polygon"})",
         R"({"coordinates":[[[116.123456789012,40],[116.2,40],[116.2,40.2],[116.123456789012,40.2],[116.123456789012,40]],)"
         R"([[116.15,40.05],[116.15,40.1],[116.18,40.1],[116.18,40.05],[116.15,40.05]]],"type":"Polygon"})"},
        {"a polygon already by the rule stays as it is",
         R"({"coordinates":[[[0,0],[1,0],[1,1],[0,0]],[[0.2,0.1],[0.3,0.2],[0.3,0.1],[0.2,0.1]]],"type":"Polygon"})",
         R"({"coordinates":[[[0,0],[1,0],[1,1],[0,0]],[[0.2,0.1],[0.3,0.2],[0.3,0.1],[0.2,0.1]]],"type":"Polygon"})"},
        {"a MultiPolygon mixing both: only the wrong rings turn",
         R"({"coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5],[5,6],[6,6],[5,5]],[[5.2,5.5],[5.4,5.7],[5.4,5.5],[5.2,5.5]]]],)"
         R"("type":"MultiPolygon"})",
         R"({"coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5],[6,6],[5,6],[5,5]],[[5.2,5.5],[5.4,5.7],[5.4,5.5],[5.2,5.5]]]],)"
         R"("type":"MultiPolygon"})"},
        {"heights and extra members ride along with their positions",
         R"({"bbox":[0,0,1,1],"coordinates":[[[0,0,7],[0,1,8],[1,1,9],[0,0,7]]],"type":"Polygon"})",
         R"({"bbox":[0,0,1,1],"coordinates":[[[0,0,7],[1,1,9],[0,1,8],[0,0,7]]],"type":"Polygon"})"},
        {"features, collections and geometry collections are walked; lines and points are not polygons",
         R"({"features":[{"geometry":{"geometries":[{"coordinates":[[[0,0],[0,1],[1,1],[0,0]]],"type":"Polygon"},)"
         R"({"coordinates":[[0,0],[0,1],[1,1],[0,0]],"type":"LineString"}],"type":"GeometryCollection"},"properties":{},"type":"Feature"},)"
         R"({"geometry":null,"properties":{},"type":"Feature"},{"geometry":{"coordinates":[1,2],"type":"Point"},"type":"Feature"}],)"
         R"("type":"FeatureCollection"})",
         R"({"features":[{"geometry":{"geometries":[{"coordinates":[[[0,0],[1,1],[0,1],[0,0]]],"type":"Polygon"},)"
         R"({"coordinates":[[0,0],[0,1],[1,1],[0,0]],"type":"LineString"}],"type":"GeometryCollection"},"properties":{},"type":"Feature"},)"
         R"({"geometry":null,"properties":{},"type":"Feature"},{"geometry":{"coordinates":[1,2],"type":"Point"},"type":"Feature"}],)"
         R"("type":"FeatureCollection"})"},
        {"a ring of no area and a ring with a position that is no number are left alone",
         R"({"coordinates":[[[0,0],[1,1],[2,2],[0,0]],[[0,0],[0,1],["1",1],[0,0]]],"type":"Polygon"})",
         R"({"coordinates":[[[0,0],[1,1],[2,2],[0,0]],[[0,0],[0,1],["1",1],[0,0]]],"type":"Polygon"})"},
        // Near Beijing the products of whole degrees round by more than these rings' areas.
        {"a counter-clockwise square 5e-7 degrees wide near Beijing stays as it is",
         R"({"coordinates":[[[116.4,39.907],[116.4000005,39.907],[116.4000005,39.9070005],[116.4,39.9070005],[116.4,39.907]]],"type":"Polygon"})",
         R"({"coordinates":[[[116.4,39.907],[116.4000005,39.907],[116.4000005,39.9070005],[116.4,39.9070005],[116.4,39.907]]],"type":"Polygon"})"},
        {"a clockwise square 5e-7 degrees wide near Beijing is reversed",
         R"({"coordinates":[[[116.4,39.907],[116.4,39.9070005],[116.4000005,39.9070005],[116.4000005,39.907],[116.4,39.907]]],"type":"Polygon"})",
         R"({"coordinates":[[[116.4,39.907],[116.4000005,39.907],[116.4000005,39.9070005],[116.4,39.9070005],[116.4,39.907]]],"type":"Polygon"})"},
        {"a counter-clockwise square 1e-7 degrees wide near Beijing stays as it is",
         R"({"coordinates":[[[116.4,39.907],[116.4000001,39.907],[116.4000001,39.9070001],[116.4,39.9070001],[116.4,39.907]]],"type":"Polygon"})",
         R"({"coordinates":[[[116.4,39.907],[116.4000001,39.907],[116.4000001,39.9070001],[116.4,39.9070001],[116.4,39.907]]],"type":"Polygon"})"},
        {"a clockwise square 1e-7 degrees wide near Beijing is reversed",
         R"({"coordinates":[[[116.4,39.907],[116.4,39.9070001],[116.4000001,39.9070001],[116.4000001,39.907],[116.4,39.907]]],"type":"Polygon"})",
         R"({"coordinates":[[[116.4,39.907],[116.4000001,39.907],[116.4000001,39.9070001],[116.4,39.9070001],[116.4,39.907]]],"type":"Polygon"})"},
        {"a ring left open turns by its closing edge too",
         R"({"coordinates":[[[0,0],[0,1],[1,1]]],"type":"Polygon"})",
         R"({"coordinates":[[[1,1],[0,1],[0,0]]],"type":"Polygon"})"},
    };
    // The label goes into the failure message because the loop gives every case the same source
    // line.
    for (const auto& c : cases) EXPECT_EQ(oriented_geojson_text(c.given), c.written) << c.what;
}

TEST(RingOrientation, SmallRingsFarFromTheOriginKeepTheirTurn) {
    // Squares near Beijing a few centimetres to a metre wide, as the OSM road turns them.
    for (const double side : {5e-7, 1e-7, 1e-8}) {
        // The far corners are rounded to the nearest double. Near 116.4 doubles lie about 1.4e-14
        // apart, which is more than a millionth of the smallest side, 1e-8.
        const double x = 116.4, y = 39.907, x1 = x + side, y1 = y + side;
        const Ring counter_clockwise{{x, y}, {x1, y}, {x1, y1}, {x, y1}, {x, y}};
        const Ring clockwise{{x, y}, {x, y1}, {x1, y1}, {x1, y}, {x, y}};
        // The area comes from the rounded corners, not from side * side, whose rounding difference
        // could use up the tolerance below.
        const double area = (x1 - x) * (y1 - y);
        // The sum is twice the signed area, positive for counter-clockwise. With side 1e-8 the
        // area is about 1e-16, while a product such as 116.4 * 39.907 is near 4645, where doubles
        // lie about 9e-13 apart. Summing such raw products would lose the sign, so this check
        // fails if the sum is taken on absolute coordinates.
        EXPECT_NEAR(ring_shoelace(counter_clockwise), 2 * area, 1e-6 * area) << side;
        EXPECT_NEAR(ring_shoelace(clockwise), -2 * area, 1e-6 * area) << side;
        Ring ring = counter_clockwise;
        // The flag true asks for counter-clockwise, which this ring already is, so nothing may
        // move.
        orient_ring(ring, true);
        EXPECT_EQ(ring, counter_clockwise) << side;
        ring = clockwise;
        orient_ring(ring, true);
        EXPECT_EQ(ring, (Ring{{x, y}, {x1, y}, {x1, y1}, {x, y1}, {x, y}})) << side;
        // Asking for clockwise reverses the ring again. Exact equality with the start shows that
        // positions are only reordered and never recomputed.
        orient_ring(ring, false);
        EXPECT_EQ(ring, clockwise) << side;
    }
}

// Uses small whole numbers, where the arithmetic is exact, to tie the sign of the sum to the
// direction flag of orient_ring.
TEST(RingOrientation, RingsTurnByTheirShoelaceSum) {
    const Ring clockwise{{0, 0}, {0, 1}, {1, 1}, {0, 0}};
    // The three edges give 0, -1 and 0, so the sum is -1.
    EXPECT_LT(ring_shoelace(clockwise), 0);
    Ring ring = clockwise;
    orient_ring(ring, false);
    EXPECT_EQ(ring, clockwise);
    orient_ring(ring, true);
    // Only the two middle positions appear to swap, since the ring is closed and both ends are
    // (0,0).
    EXPECT_EQ(ring, (Ring{{0, 0}, {1, 1}, {0, 1}, {0, 0}}));
    EXPECT_GT(ring_shoelace(ring), 0);
}

}  // namespace
}  // namespace tellan::core
