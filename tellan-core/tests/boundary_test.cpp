/*
 * Checks boundary handling from input to output: rings are counted, rounded and judged, then
 * turned into a pixel mask, 3D tile and vector areas, or read from GeoJSON. Small builders make
 * closed squares and opaque images, and the tests feed these to the library and compare exact
 * messages, exact doubles or the alpha of single pixels. Polygons are lists of rings, a ring is a
 * list of longitude and latitude pairs, and the first ring of a polygon is its exterior. Mask
 * tests go through the pixel helpers, which turn pixel coordinates back into degrees, so
 * expectations can be stated in pixels. One test uses GEOS as an independent judge of the mask.
 */
#include "tellan/core/boundary.hpp"

#include <geos_c.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tellan::core {
namespace {

// Runs counter-clockwise from the south-west corner and repeats it at the end, so a square counts
// as five positions, not four. The argument order is the same as in Extent: west, south, east,
// north.
Ring square(double west, double south, double east, double north) {
    return {{west, south}, {east, south}, {east, north}, {west, north}, {west, south}};
}

Polygons one(Ring ring) { return {Polygon{std::move(ring)}}; }

// A boundary of exactly `total` positions (at least 6): small squares, 64 rings a polygon,
// and one last ring with extra vertices along its bottom edge.
Polygons boundary_with_positions(std::size_t total) {
    // The remainder is kept between 6 and 10 so that the last ring can always be built. For 65536
    // this gives 13106 squares and a last ring of 6; for 65537 it is 13106 and 7. A total below 6
    // would wrap around, as the type is unsigned.
    std::size_t squares = (total - 6) / 5;
    std::size_t last = total - squares * 5;
    Polygons out(1);
    for (std::size_t i = 0; i < squares; ++i) {
        // Starting a new polygon at the ring limit keeps the vertex total as the one limit under
        // test: 13106 squares fill 205 polygons, far below 1024.
        if (out.back().size() == kMaxPolygonRings) out.emplace_back();
        // Squares half a degree wide on a one-degree lattice do not touch. Longitudes run from
        // -170 to 129 before the next row starts one degree further north.
        double lon = -170.0 + static_cast<double>(i % 300);
        double lat = -80.0 + static_cast<double>(i / 300 % 150);
        out.back().push_back(square(lon, lat, lon + 0.5, lat + 0.5));
    }
    Ring ring;
    // Lays last - 3 vertices along the bottom, written as an addition so nothing is subtracted
    // from an unsigned value. With last = 6 these are 0, 0.1 and 0.2; two top corners and the
    // closing copy bring the ring to 6.
    for (std::size_t i = 0; i + 3 < last; ++i) ring.push_back({static_cast<double>(i) * 0.1, 0.0});
    ring.push_back({1.0, 1.0});
    ring.push_back({0.0, 1.0});
    ring.push_back(ring.front());
    out.push_back(Polygon{ring});
    return out;
}

// Counts the closing position of a ring as well, which is how the 65536 limit is meant in these
// tests.
std::size_t position_count(const Polygons& polygons) {
    std::size_t total = 0;
    for (const auto& polygon : polygons)
        for (const auto& ring : polygon) total += ring.size();
    return total;
}

// Many small squares spread over the world, `rings` rings of five positions each.
Polygons polygons_of_squares(std::size_t polygons, std::size_t rings_each) {
    Polygons out;
    for (std::size_t p = 0; p < polygons; ++p) {
        Polygon polygon;
        for (std::size_t r = 0; r < rings_each; ++r) {
            // The running index p * rings_each + r gives each square its own cell until 300 * 150
            // = 45000 squares are used. Index 1024, for example, lands in column 124 of row 3, at
            // longitude -46 and latitude -77.
            double lon = -170.0 + static_cast<double>((p * rings_each + r) % 300);
            double lat = -80.0 + static_cast<double>((p * rings_each + r) / 300 % 150);
            polygon.push_back(square(lon, lat, lon + 0.5, lat + 0.5));
        }
        out.push_back(std::move(polygon));
    }
    return out;
}

// The polygons stay non-const because validate_boundary rounds them in place.
struct RefusalCase {
    const char* name;
    Polygons polygons;
    const char* message;
};

TEST(ValidateBoundary, RefusesWithTheFixedMessages) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Polygon too_many_rings;
    // All 65 squares lie between longitude 0 and 64.5, so the ring count is the sole thing wrong
    // with this polygon.
    for (int i = 0; i < 65; ++i) too_many_rings.push_back(square(i, 0, i + 0.5, 1));
    // Several inputs break more than one rule, so the expected message also pins the order of the
    // checks. The open triangle has three positions and is not closed either, yet the vertex
    // message must win. The latitude 85.05112879 is one unit of the eighth decimal over the limit,
    // so rounding cannot pull it back. A width of exactly 180 degrees is already refused.
    std::vector<RefusalCase> cases = {
        {"no polygons", {}, "Boundary polygon count is unsupported"},
        {"1025 polygons", polygons_of_squares(1025, 1), "Boundary polygon count is unsupported"},
        {"polygon without rings", {Polygon{}}, "Boundary ring count is unsupported"},
        {"65 rings", {too_many_rings}, "Boundary ring count is unsupported"},
        {"open triangle", one({{0, 0}, {1, 0}, {1, 1}}), "Boundary rings need at least three vertices"},
        {"65537 positions", boundary_with_positions(65537), "Boundary has too many vertices"},
        {"latitude over the limit", one(square(0, 0, 1, 85.05112879)),
         "Boundary coordinates must be WGS84 within Web Mercator latitude"},
        {"longitude over 180", one(square(179, 0, 180.5, 1)),
         "Boundary coordinates must be WGS84 within Web Mercator latitude"},
        {"NaN latitude", one({{0, 0}, {1, 0}, {1, nan}, {0, 0}}),
         "Boundary coordinates must be WGS84 within Web Mercator latitude"},
        {"infinite longitude", one({{0, 0}, {inf, 0}, {1, 1}, {0, 0}}),
         "Boundary coordinates must be WGS84 within Web Mercator latitude"},
        {"not closed", one({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), "Boundary rings must be closed"},
        {"collinear", one({{0, 0}, {1, 1}, {2, 2}, {0, 0}}), "Boundary ring has zero area"},
        {"touches both antimeridians", one(square(-180, 0, 180, 1)), "Split boundaries crossing the antimeridian"},
        {"spans exactly 180", one(square(-10, 0, 170, 1)), "Split boundaries crossing the antimeridian"},
    };
    for (auto& c : cases) {
        auto result = validate_boundary(c.polygons);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

TEST(ValidateBoundary, AcceptsTheLimits) {
    // Counterparts of the refusals, each exactly on the limit: one more polygon, ring, position or
    // unit in the eighth decimal of latitude is refused above. Touching one antimeridian is
    // allowed, from either side.
    std::vector<std::pair<const char*, Polygons>> cases = {
        {"1024 polygons", polygons_of_squares(1024, 1)},
        {"64 rings", polygons_of_squares(1, 64)},
        {"65536 positions", boundary_with_positions(65536)},
        {"latitude at the limit", one(square(0, -85.05112878, 1, 85.05112878))},
        {"longitude at -180", one(square(-180, 0, -179, 1))},
        {"longitude at 180", one(square(179, 0, 180, 1))},
    };
    // Proves that the builder really yields the two totals, since otherwise both limit tests could
    // pass for another reason. The index 2 refers to the "65536 positions" entry, so keep it in
    // step when the list changes.
    ASSERT_EQ(position_count(cases[2].second), 65536u);
    ASSERT_EQ(position_count(boundary_with_positions(65537)), 65537u);
    for (auto& [name, polygons] : cases) {
        auto result = validate_boundary(polygons);
        EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error());
    }
}

TEST(ValidateBoundary, RoundsToEightDecimalsHalvesAwayFromZero) {
    struct Case {
        double in;
        double out;
    };
    // A 5 in the ninth decimal moves away from zero on both signs, so 12.345678905 becomes
    // 12.34567891 and its negative becomes -12.34567891, while a 4 is dropped. The comparison is
    // exact, so the result must be the very double that the literal gives.
    const Case cases[] = {
        {12.345678905, 12.34567891}, {-12.345678905, -12.34567891}, {0.000000025, 0.00000003},
        {-0.000000025, -0.00000003}, {10.000000004, 10.0},          {1.123456784, 1.12345678},
    };
    for (auto [in, out] : cases) EXPECT_EQ(round_coordinate(in), out) << in;
    // Negative zero compares equal to zero, so the sign bit has to be looked at. The second value
    // becomes zero only through rounding and must lose its sign too.
    EXPECT_FALSE(std::signbit(round_coordinate(-0.0)));
    EXPECT_FALSE(std::signbit(round_coordinate(-0.000000001)));
}

TEST(ValidateBoundary, NormalisesInPlaceAndJudgesClosureAfterRounding) {
    // The first and last longitudes differ, 10.000000001 against 10.000000004, and become equal
    // only after rounding to 10.0. A closure check on the raw values would refuse this ring.
    Polygons polygons = one({{10.000000001, 20}, {11, 20}, {11, 21.123456789}, {-0.0, 21}, {10.000000004, 20}});
    auto extent = validate_boundary(polygons);
    ASSERT_TRUE(extent.has_value()) << extent.error();
    EXPECT_EQ(polygons[0][0][0][0], 10.0);
    EXPECT_EQ(polygons[0][0][2][1], 21.12345679);
    EXPECT_FALSE(std::signbit(polygons[0][0][3][0]));
    // The extent comes from the rounded coordinates: its north is 21.12345679, not the
    // 21.123456789 passed in.
    EXPECT_EQ(*extent, (Extent{0.0, 20.0, 11.0, 21.12345679}));

    // Validating an already normalised boundary must change nothing, so repeated validation cannot
    // make coordinates drift.
    Polygons again = polygons;
    auto second = validate_boundary(again);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *extent);
    EXPECT_TRUE(boundary_polygons_equal(again, polygons));
}

TEST(BoundaryPolygonsEqual, ComparesShapeAndBits) {
    Polygons a = one(square(0, 0, 1, 1));
    Polygons b = a;
    EXPECT_TRUE(boundary_polygons_equal(a, b));
    // Moves one coordinate to the next representable double, which a comparison with any tolerance
    // would miss.
    b[0][0][2][0] = std::nextafter(1.0, 2.0);
    EXPECT_FALSE(boundary_polygons_equal(a, b));
    b = a;
    b[0].push_back(square(0.2, 0.2, 0.4, 0.4));
    EXPECT_FALSE(boundary_polygons_equal(a, b));
    // NaN is unequal to itself, so even the same object must compare unequal. This rules out a
    // shortcut on the address and a bytewise comparison.
    a[0][0][1][1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(boundary_polygons_equal(a, a));
}

// --- masks ---------------------------------------------------------------------------

// A grid at zoom 0 with one tile of `size` pixels; pixel (x, y) has its centre at the
// position returned by centre().
PlanTileGrid world_grid() { return PlanTileGrid{}; }

// Here size is the width of the whole world in pixels, not of one tile. With 360, x = 10.5 gives
// -169.5 degrees.
double pixel_lon(double x, double size) { return (x / size) * 360.0 - 180.0; }
// Inverse Web Mercator, with y growing downwards: y = size / 2 is the equator and a smaller y lies
// further north. Values outside 0 to size still give a latitude, which the half-pixel test uses.
double pixel_lat(double y, double size) {
    return std::atan(std::sinh(3.141592653589793 * (1.0 - 2.0 * y / size))) * 180.0 / 3.141592653589793;
}

// Colours are 7 and alpha is 255, so a test can tell a cleared alpha from a changed colour.
// Widening to size_t before multiplying keeps the byte count out of 32-bit arithmetic.
RgbaImage opaque_image(std::uint32_t width, std::uint32_t height) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 7);
    return image;
}

// Reads the mask back from alpha alone, row by row, so pixel (x, y) is at y * width + x.
std::vector<bool> kept(const RgbaImage& image) {
    std::vector<bool> out(std::size_t{image.width} * image.height);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = image.pixels[i * 4 + 3] != 0;
    return out;
}

TEST(BoundaryMask, CoversAllOrNothingAndKeepsColours) {
    RgbaImage all = opaque_image(16, 16);
    RgbaImage before = all;
    // A pixel is 22.5 degrees wide here, so the outermost centres lie at longitude ±168.75 and
    // inside the square. The ring is 358 degrees wide; the mask is called directly, without
    // validate_boundary and its width rule.
    boundary_mask(all, one(square(-179, -85, 179, 85)), world_grid(), 16, 0, 0);
    EXPECT_EQ(all.pixels, before.pixels);

    RgbaImage none = opaque_image(16, 16);
    // At zoom 4 this image covers longitudes -180 to -157.5, far from the square at 100. The
    // pixels dropped must lose their alpha but keep their colours.
    boundary_mask(none, one(square(100, 10, 101, 11)), PlanTileGrid{.zoom = 4, .xMin = 0, .yMin = 0}, 16, 0, 0);
    for (std::size_t i = 0; i < none.pixels.size(); ++i) {
        EXPECT_EQ(none.pixels[i], i % 4 == 3 ? 0 : 7) << i;
    }

    RgbaImage empty = opaque_image(4, 4);
    // An empty boundary hides everything; it does not mean that there is no mask.
    boundary_mask(empty, {}, world_grid(), 4, 0, 0);
    for (bool k : kept(empty)) EXPECT_FALSE(k);
}

TEST(BoundaryMask, ProjectsWithGridAndOffset) {
    // Zoom 1, tile size 256, xMin 1: longitude 0 is x = 0 and latitude 0 is y = 256.
    // A square from (0, 0) into the north-east keeps exactly the columns from 0 and the rows above 256.
    PlanTileGrid grid{.zoom = 1, .xMin = 1, .yMin = 0};
    RgbaImage image = opaque_image(8, 260);
    // Ten degrees are about 14 pixels at this zoom, so the east edge lies beyond the 8 columns and
    // cannot affect column 0. The 260 rows reach just past the equator at row 256.
    boundary_mask(image, one(square(0.0, 0.0, 10.0, 80.0)), grid, 256, 0, 0);
    auto k = kept(image);
    EXPECT_TRUE(k[255 * 8 + 0]);
    EXPECT_FALSE(k[256 * 8 + 0]);
    // Offset y moves the image 200 rows down the grid: row 55 is world row 255.
    RgbaImage shifted = opaque_image(8, 60);
    boundary_mask(shifted, one(square(0.0, 0.0, 10.0, 80.0)), grid, 256, 0, 200);
    auto ks = kept(shifted);
    EXPECT_TRUE(ks[55 * 8]);
    EXPECT_FALSE(ks[56 * 8]);
}

TEST(BoundaryMask, EdgeAtHalfPixelKeepsLeftAndDropsRight) {
    // At zoom 0 with 360-pixel tiles longitude maps linearly: x = lon + 180.
    const double size = 360;
    RgbaImage left = opaque_image(20, 1);
    RgbaImage right = opaque_image(20, 1);
    // Rows -10 and 10 lie well to either side of the single row centre at 0.5, so just the
    // vertical edges decide. The top is north of the Web Mercator limit, which works because
    // nothing validates the ring here.
    double lat_top = pixel_lat(-10, size), lat_bottom = pixel_lat(10, size);
    // The edge at 10.5 runs through the centre of pixel 10. A centre on the left edge counts as
    // inside and one on the right edge as outside, so two areas sharing that edge claim the pixel
    // once.
    boundary_mask(left, one(square(pixel_lon(10.5, size), lat_bottom, pixel_lon(15, size), lat_top)), world_grid(),
                  360, 0, 0);
    boundary_mask(right, one(square(pixel_lon(2, size), lat_bottom, pixel_lon(10.5, size), lat_top)), world_grid(),
                  360, 0, 0);
    EXPECT_TRUE(kept(left)[10]);
    EXPECT_FALSE(kept(left)[9]);
    EXPECT_FALSE(kept(right)[10]);
    EXPECT_TRUE(kept(right)[9]);
}

TEST(BoundaryMask, HolesCutOutAndPolygonsUnite) {
    const double s = 360;
    // Image y grows downwards while latitude grows upwards, so the larger y1 becomes the south
    // edge and y0 the north edge.
    auto sq = [&](double x0, double y0, double x1, double y1) {
        return square(pixel_lon(x0, s), pixel_lat(y1, s), pixel_lon(x1, s), pixel_lat(y0, s));
    };
    // Pixel squares in image coordinates (x0, y0, x1, y1).
    Polygons with_hole = {Polygon{sq(2, 2, 18, 18), sq(6, 6, 12, 12)}};
    // The same two squares appear here as separate polygons and below as two rings of one polygon,
    // so any difference in the result comes from the grouping alone.
    Polygons overlapping_polygons = {Polygon{sq(2, 2, 12, 12)}, Polygon{sq(8, 8, 18, 18)}};
    Polygons overlapping_rings = {Polygon{sq(2, 2, 12, 12), sq(8, 8, 18, 18)}};
    struct Case {
        const char* name;
        Polygons polygons;
        int x, y;
        bool expected;
    };
    // Pixel (10, 10) has its centre at 10.5, inside both squares. Separate polygons unite and keep
    // it, while inside one polygon a second ring cuts out what it covers, even where it reaches
    // beyond the first ring.
    const Case cases[] = {
        {"in the hole", with_hole, 9, 9, false},       {"around the hole", with_hole, 3, 9, true},
        {"overlap of polygons", overlapping_polygons, 10, 10, true},
        {"overlap of rings", overlapping_rings, 10, 10, false},
        {"only first ring", overlapping_rings, 4, 4, true},
    };
    for (const auto& c : cases) {
        RgbaImage image = opaque_image(20, 20);
        boundary_mask(image, c.polygons, world_grid(), 360, 0, 0);
        EXPECT_EQ(kept(image)[c.y * 20 + c.x], c.expected) << c.name;
    }
}

// Our scan-line mask against GEOS point-in-polygon on pixel centres, for random valid
// polygons with holes. Edges are straight in the projected image, so GEOS gets the
// polygon projected to pixels.
TEST(BoundaryMask, AgreesWithGeosOnPixelCentres) {
    GEOSContextHandle_t geos = GEOS_init_r();
    // The constant seed repeats the same shapes on a given standard library. The generator's
    // sequence is set by the standard, but the way the distribution turns it into doubles is not.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    const std::uint32_t size = 128;
    const PlanTileGrid grid{.zoom = 6, .xMin = 33, .yMin = 22};
    // Zoom 6 has 64 tiles across, each 64 pixels here, so the world is 4096 pixels wide. The image
    // of 128 pixels covers two by two tiles, from column 33 and row 22.
    const double world = 64.0 * 64.0;
    // Forward projection written independently of the library, then shifted by the grid's first
    // tile. Longitude 5.625 is world pixel 2112, which becomes x = 0 in the image.
    auto to_pixel = [&](const Position& p) {
        double x = (p[0] + 180.0) / 360.0 * world - 33 * 64.0;
        double y = (1.0 - std::asinh(std::tan(p[1] * 3.141592653589793 / 180.0)) / 3.141592653589793) * 0.5 * world -
                   22 * 64.0;
        return Position{x, y};
    };
    const double lon0 = pixel_lon(33 * 64.0, world), lon1 = pixel_lon(35 * 64.0, world);
    const double lat_mid = pixel_lat(23 * 64.0, world);
    for (int trial = 0; trial < 20; ++trial) {
        // A star-shaped outer ring with a smaller star hole around the same centre.
        double cx = lon0 + (lon1 - lon0) * (0.3 + 0.4 * (trial % 5) / 4.0);
        // Jitter keeps outer vertices at 1.4 or more from the centre and hole vertices at 0.65 or
        // less, so the hole stays inside. The largest star reaches about 30 pixels and fits the
        // image for all five centres. Near latitude 45, Mercator stretches north to south by about
        // 1.4, so the factor 0.7 keeps the star roughly round in pixels.
        auto star = [&](double radius, int points) {
            Ring ring;
            for (int i = 0; i < points; ++i) {
                double angle = 2 * 3.141592653589793 * i / points;
                double r = radius * (1 + jitter(random));
                ring.push_back({cx + r * std::cos(angle), lat_mid + r * std::sin(angle) * 0.7});
            }
            ring.push_back(ring.front());
            return ring;
        };
        // Braces evaluate their elements from left to right, so the outer ring draws its random
        // numbers before the hole. Function arguments would give no such order.
        Polygons polygons = {Polygon{star(2.0, 23), star(0.5, 11)}};
        RgbaImage image = opaque_image(size, size);
        boundary_mask(image, polygons, grid, 64, 0, 0);
        auto ours = kept(image);

        // Ownership moves upwards: the ring takes over the coordinate sequence, and the polygon
        // later takes over its rings. Neither may be destroyed separately.
        auto make_ring = [&](const Ring& ring) {
            auto* seq = GEOSCoordSeq_create_r(geos, static_cast<unsigned>(ring.size()), 2);
            for (unsigned i = 0; i < ring.size(); ++i) {
                Position p = to_pixel(ring[i]);
                GEOSCoordSeq_setXY_r(geos, seq, i, p[0], p[1]);
            }
            return GEOSGeom_createLinearRing_r(geos, seq);
        };
        GEOSGeometry* hole = make_ring(polygons[0][1]);
        // GEOS takes over the hole itself but not the array that points to it, so the address of a
        // local pointer is enough.
        GEOSGeometry* polygon = GEOSGeom_createPolygon_r(geos, make_ring(polygons[0][0]), &hole, 1);
        // Validity is a precondition for the comparison. GEOS reports an internal failure with 2,
        // so comparing with 1 rejects that as well.
        ASSERT_EQ(GEOSisValid_r(geos, polygon), 1) << "trial " << trial;
        const GEOSPreparedGeometry* prepared = GEOSPrepare_r(geos, polygon);
        int differences = 0, inside_count = 0;
        for (std::uint32_t y = 0; y < size; ++y) {
            for (std::uint32_t x = 0; x < size; ++x) {
                GEOSGeometry* point = GEOSGeom_createPointFromXY_r(geos, x + 0.5, y + 0.5);
                // GEOS does not count a point on an edge as contained, whereas the mask keeps a
                // left edge. The two agree as long as no random edge runs exactly through a pixel
                // centre.
                bool inside = GEOSPreparedContains_r(geos, prepared, point) == 1;
                GEOSGeom_destroy_r(geos, point);
                inside_count += inside;
                if (inside != ours[y * size + x]) ++differences;
            }
        }
        // Without this, a mask and a GEOS result that were both empty would agree and prove
        // nothing.
        EXPECT_GT(inside_count, 100) << "trial " << trial;
        EXPECT_EQ(differences, 0) << "trial " << trial;
        // The prepared geometry refers to the polygon, so it has to go first.
        GEOSPreparedGeom_destroy_r(geos, prepared);
        GEOSGeom_destroy_r(geos, polygon);
    }
    GEOS_finish_r(geos);
}

// --- derived forms -------------------------------------------------------------------

TEST(BoundaryForTiles3d, ChecksTheRectangle) {
    const char* refused = "Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian";
    struct Case {
        Extent bounds;
        bool accepted;
    };
    // West greater than east is accepted as a crossing of the antimeridian, but south above north
    // is refused, as latitude does not wrap. Equal sides on either axis make an empty rectangle.
    // Latitudes may reach 90 here, unlike polygon coordinates, which stop at 85.05112878.
    const Case cases[] = {
        {{170, -10, -170, 10}, true},  {{-10, -90, 10, 90}, true},  {{10, 0, 10, 5}, false},
        {{0, 5, 10, 5}, false},        {{0, 6, 10, 5}, false},      {{-181, 0, 10, 5}, false},
        {{0, -91, 10, 5}, false},      {{0, 0, std::nan(""), 5}, false},
    };
    for (const auto& c : cases) {
        auto result = boundary_for_tiles3d(c.bounds, std::nullopt);
        EXPECT_EQ(result.has_value(), c.accepted) << c.bounds.west << "," << c.bounds.south;
        if (!result) {
            EXPECT_EQ(result.error(), refused);
        }
        if (result) {
            EXPECT_EQ(result->bounds, c.bounds);
            EXPECT_TRUE(result->polygons.empty());
        }
    }
}

TEST(BoundaryDerivedForms, PrepareValidatedCopies) {
    Polygons boundary = {Polygon{square(10.000000001, 20, 12, 22), square(10.5, 20.5, 11, 21)}};
    Polygons original = boundary;
    // With no rectangle given, the area comes from the polygons alone. The first ring becomes the
    // exterior and the other one a hole, both after rounding.
    auto area = boundary_for_tiles3d(std::nullopt, boundary);
    ASSERT_TRUE(area.has_value()) << area.error();
    ASSERT_EQ(area->polygons.size(), 1u);
    EXPECT_EQ(area->polygons[0].exterior[0][0], 10.0);
    EXPECT_EQ(area->polygons[0].holes.size(), 1u);
    EXPECT_EQ(area->polygons[0].bbox, (Extent{10, 20, 12, 22}));
    // The caller's 10.000000001 must survive, so validation has to work on a copy here, although
    // validate_boundary itself changes its argument.
    EXPECT_TRUE(boundary_polygons_equal(boundary, original));

    auto vector = boundary_for_vector(boundary);
    ASSERT_TRUE(vector.has_value()) << vector.error();
    EXPECT_EQ(vector->size(), 1u);

    // Longitudes jump from 170 to -170, which reads as a ring 340 degrees wide. A rectangle that
    // itself crosses the antimeridian does not excuse the polygon below.
    Polygons crossing = one({{170, 0}, {-170, 0}, {-170, 1}, {170, 1}, {170, 0}});
    EXPECT_EQ(boundary_for_vector(crossing).error(), "Split boundaries crossing the antimeridian");
    EXPECT_EQ(boundary_for_tiles3d(Extent{170, -1, -170, 1}, crossing).error(),
              "Split boundaries crossing the antimeridian");
}

TEST(BoundaryDerivedForms, ReportGeosValidityProblems) {
    // A bow tie passes validation (non-zero shoelace sum) but is not a valid polygon.
    Polygons bow_tie = one({{0, 0}, {2, 2}, {2, 0}, {0, 1}, {0, 0}});
    // The cross products are 0, -4, 2 and 0, a sum of -2. A symmetric bow tie, with (0, 2) in
    // place of (0, 1), would sum to zero and be refused for its area before reaching the validity
    // check.
    ASSERT_TRUE(validate_boundary(bow_tie).has_value());
    auto vector = boundary_for_vector(bow_tie);
    ASSERT_FALSE(vector.has_value());
    EXPECT_TRUE(vector.error().starts_with("Invalid vector boundary: Self-intersection")) << vector.error();
    auto area = boundary_for_tiles3d(std::nullopt, bow_tie);
    ASSERT_FALSE(area.has_value());
    EXPECT_TRUE(area.error().starts_with("Invalid 3D area polygon: ")) << area.error();

    // Called directly, these get a polygon with one ring that has no positions, which is different
    // from a polygon without rings.
    EXPECT_EQ(prepare_tiles3d_area({Polygon{Ring{}}}).error(), "Empty 3D area polygon");
    EXPECT_EQ(prepare_vector_boundary({Polygon{Ring{}}}).error(), "Empty boundary");
}

// --- GeoJSON -------------------------------------------------------------------------

const std::string kSquare = "[[[10,20],[11,20],[11,21],[10,21],[10,20]]]";

// The geometry text is pasted in unchanged, so callers can also pass one that must be refused. A
// count of 0 gives an empty but well-formed list.
std::string features(std::size_t count, const std::string& geometry) {
    std::string out = R"({"type":"FeatureCollection","features":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ",";
        out += R"({"type":"Feature","properties":{"i":)" + std::to_string(i) + R"(},"geometry":)" + geometry + "}";
    }
    return out + "]}";
}

TEST(BoundaryFromGeoJson, RefusesWithTheFixedMessages) {
    const std::string polygon = R"({"type":"Polygon","coordinates":)" + kSquare + "}";
    // Presence alone makes a crs member an error, even when it is null or sits on a nested
    // geometry. Type names are case-sensitive, and a position must have exactly two numbers. An
    // absent geometry and a null one get different messages. The last case parses well and
    // receives the closure message of validate_boundary.
    const std::pair<std::string, const char*> cases[] = {
        {"", "GeoJSON must be 1 MiB or smaller"},
        {std::string(kMaxGeoJsonBytes + 1, ' '), "GeoJSON must be 1 MiB or smaller"},
        {"{", "Invalid GeoJSON"},
        {R"({"type":"Polygon","crs":null,"coordinates":)" + kSquare + "}", "GeoJSON must use WGS84 without a custom CRS"},
        {features(1, R"({"type":"Polygon","crs":{},"coordinates":)" + kSquare + "}"),
         "GeoJSON must use WGS84 without a custom CRS"},
        {R"({"type":"polygon","coordinates":)" + kSquare + "}", "Only GeoJSON Polygon and MultiPolygon are supported"},
        {R"({"type":"Point","coordinates":[1,2]})", "Only GeoJSON Polygon and MultiPolygon are supported"},
        {R"({"type":7})", "Only GeoJSON Polygon and MultiPolygon are supported"},
        {"[1]", "Only GeoJSON Polygon and MultiPolygon are supported"},
        {R"({"type":"FeatureCollection"})", "FeatureCollection features are missing"},
        {R"({"type":"FeatureCollection","features":[]})", "Boundary polygon count is unsupported"},
        {features(1025, polygon), "Too many GeoJSON features"},
        {R"({"type":"Feature","properties":{}})", "Feature geometry is missing"},
        {R"({"type":"Feature","geometry":null})", "Only GeoJSON Polygon and MultiPolygon are supported"},
        {R"({"type":"Polygon"})", "GeoJSON coordinates are missing"},
        {R"({"type":"Polygon","coordinates":null})", "Invalid Polygon coordinates"},
        {R"({"type":"Polygon","coordinates":[[[10,20,5],[11,20],[11,21],[10,20]]]})", "Invalid Polygon coordinates"},
        {R"({"type":"Polygon","coordinates":[[[10],[11,20],[11,21],[10,20]]]})", "Invalid Polygon coordinates"},
        {R"({"type":"Polygon","coordinates":[[[10,"20"],[11,20],[11,21],[10,20]]]})", "Invalid Polygon coordinates"},
        {R"({"type":"MultiPolygon","coordinates":[[[[10,20,5],[11,20],[11,21],[10,20]]]]})",
         "Invalid MultiPolygon coordinates"},
        {R"({"type":"MultiPolygon","coordinates":)" + kSquare + "}", "Invalid MultiPolygon coordinates"},
        {R"({"type":"Polygon","coordinates":[[[10,20],[11,20],[11,21],[10,21]]]})", "Boundary rings must be closed"},
    };
    for (const auto& [text, message] : cases) {
        auto result = boundary_from_geojson(text);
        // Cutting the text to 120 characters keeps a failing case from printing more than a
        // mebibyte.
        ASSERT_FALSE(result.has_value()) << text.substr(0, 120);
        EXPECT_EQ(result.error(), message) << text.substr(0, 120);
    }
    // 1,025 polygons over fewer features stop at the polygon limit.
    std::string multi = R"({"type":"MultiPolygon","coordinates":[)";
    // Two features with 513 polygons each make 1026, over the limit of 1024, while the feature
    // count stays tiny.
    for (int i = 0; i < 513; ++i) multi += (i ? "," : "") + kSquare;
    multi += "]}";
    EXPECT_EQ(boundary_from_geojson(features(2, multi)).error(), "Boundary polygon count is unsupported");
}

TEST(BoundaryFromGeoJson, ReadsEveryForm) {
    const std::string polygon = R"({"type":"Polygon","bbox":[0,0,1,1],"coordinates":)" + kSquare + "}";
    const std::string multi = R"({"type":"MultiPolygon","coordinates":[)" + kSquare + "," + kSquare + "]}";
    // The bbox does not match the coordinates and must be ignored. Repeated squares are counted,
    // not merged. A collection may hold a bare geometry beside features: one polygon plus two
    // features of two gives 5.
    const std::pair<std::string, std::size_t> cases[] = {
        {polygon, 1},
        {multi, 2},
        {R"({"type":"Feature","id":3,"geometry":)" + multi + "}", 2},
        {features(3, polygon), 3},
        {R"({"type":"FeatureCollection","features":[)" + polygon + "," + features(2, multi) + "]}", 5},
        {features(1024, polygon), 1024},
    };
    for (const auto& [text, count] : cases) {
        auto result = boundary_from_geojson(text);
        ASSERT_TRUE(result.has_value()) << text.substr(0, 120) << ": " << result.error();
        EXPECT_EQ(result->size(), count);
    }
    // Closes only after rounding, as 10.000000004 meets 10, so the reader must return the
    // normalised coordinates and not those it parsed.
    auto normalised = boundary_from_geojson(R"({"type":"Polygon","coordinates":[[[10.000000004,20],[11,20],)"
                                            R"([11,21.123456789],[10,21],[10,20]]]})");
    ASSERT_TRUE(normalised.has_value());
    EXPECT_EQ((*normalised)[0][0][0][0], 10.0);
    EXPECT_EQ((*normalised)[0][0][2][1], 21.12345679);
}

TEST(BoundaryGeometryJson, ReadsAndWritesThePolygonsMember) {
    auto read = json::from_text<BoundaryGeometry>(R"({"polygons":[)" + kSquare + "]}");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->polygons[0][0][1], (Position{11, 20}));
    // Whole numbers are read without a fraction but written with ".0". The comparison covers the
    // full text, so spacing counts too.
    EXPECT_EQ(json::to_text(*read), R"({"polygons":[[[[10.0,20.0],[11.0,20.0],[11.0,21.0],[10.0,21.0],[10.0,20.0]]]]})");
    // Unknown, repeated and absent members are all errors, and so is a position with three numbers
    // or one.
    const std::string refused[] = {
        R"({"polygons":[],"extra":1})",
        R"({"polygons":[],"polygons":[]})",
        R"({})",
        R"({"polygons":[[[[10,20,1]]]]})",
        R"({"polygons":[[[[10]]]]})",
    };
    for (const auto& text : refused) EXPECT_FALSE(json::from_text<BoundaryGeometry>(text).has_value()) << text;
}

}  // namespace
}  // namespace tellan::core
