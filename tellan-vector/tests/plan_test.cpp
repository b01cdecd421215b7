// Request validation: refusals, normalisation, golden plan hashes and tile lists.
#include <gtest/gtest.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/plan.hpp"
#include "tellan/vector/spatial.hpp"

namespace tellan::vector::plan_tests {
using records::VectorOutputFormat;

// A parse failure is recorded and an empty request returned, so the test goes on and reports what
// follows instead of throwing.
VectorRequest read(const std::string& text) {
    auto r = json::from_text<VectorRequest>(text);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(VectorRequest{});
}

// A request that passes validation as it stands, so each test changes only what it is about and a
// refusal can be traced to that change.
constexpr const char* kMvt =
    R"({"source":{"type":"mvt","id":"s","name":"S","urlTemplate":"https://t.example.test/{z}/{x}/{y}.pbf"},)"
    R"("bounds":[116.3,39.8,116.5,40],"zoomLevels":[12],"outputs":["geojson"]})";

// Parses the text anew on each call, so a change made for one case cannot leak into the next.
VectorRequest mvt(const std::function<void(VectorRequest&)>& change) {
    auto r = read(kMvt);
    change(r);
    return r;
}
// Works only on requests with an MVT source; std::get throws for any other kind.
records::MvtSource& source(VectorRequest& r) { return std::get<records::MvtSource>(r.source); }

// The base request has no zoom levels, since an OSM source refuses them, and asks for GeoJSON, one
// of the two formats it allows.
VectorRequest osm(const std::function<void(VectorRequest&)>& change) {
    auto r = read(R"({"source":{"type":"osm","id":"o","name":"O"},"bounds":[13.3,52.5,13.4,52.6],"outputs":["geojson"]})");
    change(r);
    return r;
}

TEST(VectorPlan, Refusals) {
    using O = VectorOutputFormat;
    // A message ending in a colon and a space is compared as a prefix; all others must match in
    // full.
    struct Case {
        const char* name;
        VectorRequest request;
        std::string message;
    };
    // Each request breaks one rule and is otherwise acceptable. The custom coordinate system works
    // only with GeoPackage as the single output, so adding GeoJSON or even naming GeoPackage twice
    // is refused.
    const Case cases[] = {
        {"crs", mvt([](auto& r) { r.targetCrs = "EPSG:99999"; }),
         "请提供有效的 EPSG 编号；投影带号或中央经线不明确时先询问用户"},
        {"crs with geojson", mvt([](auto& r) { r.targetCrs = "epsg:3857", r.outputs = {O::gpkg, O::geojson}; }),
         "自选矢量坐标系请使用 GeoPackage；GeoJSON 固定为 WGS84，PBF/MBTiles 保留源瓦片网格"},
        {"crs with gpkg twice", mvt([](auto& r) { r.targetCrs = "EPSG:3857", r.outputs = {O::gpkg, O::gpkg}; }),
         "自选矢量坐标系请使用 GeoPackage；GeoJSON 固定为 WGS84，PBF/MBTiles 保留源瓦片网格"},
        {"bounds", mvt([](auto& r) { r.bounds = {10, 0, 5, 1}; }), "invalid WGS84 bounds; antimeridian areas must be split"},
        {"no outputs", mvt([](auto& r) { r.outputs.clear(); }), "Choose at least one vector output"},
        {"empty id", mvt([](auto& r) { source(r).id.clear(); }), "Vector source ID or name is invalid"},
        {"long name", mvt([](auto& r) { source(r).name = std::string(257, 'n'); }), "Vector source ID or name is invalid"},
        {"not a url", mvt([](auto& r) { source(r).urlTemplate = "tiles/{z}/{x}/{y}"; }), "Invalid vector source URL"},
        {"user name", mvt([](auto& r) { source(r).urlTemplate = "https://me@t.example.test/{z}/{x}/{y}"; }),
         "Source URLs must not contain credentials or a fragment"},
        {"fragment", mvt([](auto& r) { source(r).urlTemplate = "https://t.example.test/{z}/{x}/{y}#f"; }),
         "Source URLs must not contain credentials or a fragment"},
        {"http elsewhere", mvt([](auto& r) { source(r).urlTemplate = "http://t.example.test/{z}/{x}/{y}"; }),
         "Vector sources require HTTPS; local HTTP is available only to an opted-in test host"},
        {"no {y}", mvt([](auto& r) { source(r).urlTemplate = "https://t.example.test/{z}/{x}"; }),
         "MVT URL needs {z}, {x}, {y}"},
        {"layer filter", mvt([](auto& r) { source(r).layers = {""}; }), "Invalid MVT layer filter"},
        {"257 layers", mvt([](auto& r) { source(r).layers.assign(257, "a"); }), "Invalid MVT layer filter"},
        {"no zooms", mvt([](auto& r) { r.zoomLevels.clear(); }), "MVT download needs zoom levels"},
        {"zoom 23", mvt([](auto& r) { r.zoomLevels = {23}; }), "unsupported zoom or tile size"},
        {"a million tiles", mvt([](auto& r) { r.bounds = {-179, -80, 179, 80}, r.zoomLevels = {10, 11}; }),
         "Vector extent exceeds one million candidate tiles; split the area or levels"},
        {"osm zooms", osm([](auto& r) { r.zoomLevels = {5}; }), "OSM feature downloads do not use zoom levels"},
        {"osm mbtiles", osm([](auto& r) { r.outputs = {O::geojson, O::mbtiles}; }),
         "OSM outputs are GeoJSON or GeoPackage; PBF here means vector tiles"},
        {"33 tags", osm([](auto& r) { std::get<records::OsmSource>(r.source).tags.assign(33, {"k", std::nullopt}); }),
         "At most 32 OSM tag selectors are supported"},
        {"long tag key", osm([](auto& r) { std::get<records::OsmSource>(r.source).tags = {{std::string(129, 'k'), std::nullopt}}; }),
         "Invalid OSM tag selector"},
        {"long tag value", osm([](auto& r) { std::get<records::OsmSource>(r.source).tags = {{"k", std::string(257, 'v')}}; }),
         "Invalid OSM tag selector"},
        {"hole outside", mvt([](auto& r) {
             // The outer ring ends at 116.4 and 39.9, while the hole starts at 116.45 and 39.95.
             // Both rings are closed, so the position of the hole is what fails.
             r.boundary = core::BoundaryGeometry{{{{{116.3, 39.8}, {116.4, 39.8}, {116.4, 39.9}, {116.3, 39.9}, {116.3, 39.8}},
                                                   {{116.45, 39.95}, {116.46, 39.95}, {116.46, 39.96}, {116.45, 39.95}}}}};
         }),
         "Invalid vector boundary: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = validate_vector_request(c.request);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().kind, VectorErrorKind::InvalidPlan);
        // The boundary message continues with a detail that the test does not pin down.
        if (c.message.ends_with(": ")) EXPECT_TRUE(plan.error().message.starts_with(c.message)) << plan.error().message;
        else EXPECT_EQ(plan.error().message, c.message);
    }
}

TEST(VectorPlan, CredentialQueryKeysAreRefusedInAnyLetterCase) {
    // The names vary in letter case and in the use of dashes and underscores. %6Bey is key with
    // its first letter percent-encoded, so names must be decoded before they are compared.
    for (const char* key : {"KEY", "tk", "Token", "apikey", "api_key", "password", "access_token", "authorization",
                            "sig", "signature", "secret", "client_secret", "accesstoken", "ak", "x-api-key", "%6Bey",
                            "X-Amz-Signature", "x-amz-security-token", "Api-Key", "pwd"}) {
        SCOPED_TRACE(key);
        auto plan = validate_vector_request(
            mvt([&](auto& r) { source(r).urlTemplate = std::string("https://t.example.test/{z}/{x}/{y}?") + key + "=v"; }));
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().message, "Pass source credentials in runtime NetworkOptions, not the persisted URL");
    }
    // key2 and keys merely begin with a refused name and must pass, so matching on a prefix would
    // be too broad.
    for (const char* query : {"key2=v", "style=x", "keys=a"})
        EXPECT_TRUE(validate_vector_request(mvt([&](auto& r) {
                        source(r).urlTemplate = std::string("https://t.example.test/{z}/{x}/{y}?") + query;
                    })).has_value())
            << query;
    // Loopback http passes planning; the download needs its own opt-in.
    auto local = mvt([](auto& r) { source(r).urlTemplate = "http://localhost:8080/{z}/{x}/{y}.pbf"; });
    EXPECT_TRUE(validate_vector_request(local).has_value());
    // The second argument is that opt-in: with false even localhost is refused over http, with
    // true the bracketed IPv6 loopback address passes.
    EXPECT_FALSE(check_source_url("http://localhost:8080/0/0/0.pbf", false).has_value());
    EXPECT_TRUE(check_source_url("http://[::1]:8080/0/0/0.pbf", true).has_value());
}

TEST(VectorPlan, NormalisationAndGoldenHashes) {
    using O = VectorOutputFormat;
    auto a = validate_vector_request(mvt([](auto& r) {
        // Repeated outputs and levels and an unsorted order are given on purpose; validation must
        // reduce them to one form.
        r.targetCrs = "EPSG:4326", r.outputs = {O::gpkg, O::pbf, O::pbf}, r.zoomLevels = {13, 12, 12};
    }));
    ASSERT_TRUE(a.has_value());
    // Outputs follow a fixed order, not the request's: gpkg was named first but comes after pbf.
    EXPECT_EQ(a->request.outputs, (std::vector<O>{O::pbf, O::gpkg}));
    EXPECT_EQ(a->request.zoomLevels, (std::vector<std::uint8_t>{12, 13}));
    auto text = write_vector_request_json(a->request);
    // The hash is taken over this exact text, so a change in key order, defaults or number form,
    // such as 40.0 for 40, would change plan hashes.
    EXPECT_EQ(*text,
              R"({"targetCrs":"EPSG:4326","source":{"type":"mvt","id":"s","name":"S","urlTemplate":"https://t.example.test/{z}/{x}/{y}.pbf",)"
              R"("scheme":"xyz","layers":[],"attribution":""},"bounds":[116.3,39.8,116.5,40.0],"zoomLevels":[12,13],)"
              R"("outputs":["pbf","gpkg"],"allowPartial":false})");
    EXPECT_EQ(a->planHash, sha256_hex(*text));
    // The same request in another spelling, with spaces and lower case in the coordinate system
    // and other repeats, must reach the same hash.
    auto b = validate_vector_request(mvt([](auto& r) {
        r.targetCrs = " epsg:4326 ", r.outputs = {O::pbf, O::gpkg}, r.zoomLevels = {12, 13, 13};
    }));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->planHash, b->planHash);
    // The size estimate is the tile count times a fixed size per tile.
    EXPECT_EQ(a->tileCount * kEstimatedTileBytes, a->estimatedBytes);

    // The code is trimmed and put in upper case. GeoPackage is the only output, as a coordinate
    // system other than EPSG:4326 requires it.
    auto projected = validate_vector_request(mvt([](auto& r) { r.targetCrs = " epsg:3857", r.outputs = {O::gpkg}; }));
    ASSERT_TRUE(projected.has_value());
    EXPECT_EQ(projected->request.targetCrs, "EPSG:3857");

    auto open = validate_vector_request(osm([](auto&) {}));
    ASSERT_TRUE(open.has_value());
    // An OSM request has no tile grid and counts as a single unit, with an estimate of 262,144
    // bytes.
    EXPECT_EQ(open->tileCount, 1u);
    EXPECT_EQ(open->estimatedBytes, 262'144u);

    // A boundary replaces the bounds with its extent before hashing.
    auto bounded = validate_vector_request(mvt([](auto& r) {
        r.boundary = core::BoundaryGeometry{{{{{116.35, 39.85}, {116.4, 39.85}, {116.4, 39.9}, {116.35, 39.85}}}}};
    }));
    ASSERT_TRUE(bounded.has_value()) << bounded.error().message;
    // The triangle spans 116.35 to 116.4 and 39.85 to 39.9, which replaces the wider bounds of the
    // base request.
    EXPECT_EQ(bounded->request.bounds, (records::Bounds{116.35, 39.85, 116.4, 39.9}));
}

TEST(VectorPlan, TileListsFollowRowsColumnsAndTheBoundary) {
    // Zoom levels stay in request order here; validation sorts them.
    auto r = mvt([](auto& q) { q.bounds = {0.1, 0.1, 60, 60}, q.zoomLevels = {2, 1}; });
    auto tiles = plan_vector_tiles(r);
    ASSERT_TRUE(tiles.has_value());
    // Addresses are z, x, y. At zoom 2 a tile is 90 degrees wide, so 0.1 to 60 east is column 2,
    // and up to 60 north is row 1. At zoom 1 the same area lies in column 1, row 0.
    EXPECT_EQ(*tiles, (std::vector<TileAddress>{{2, 2, 1}, {1, 1, 0}}));
    // A triangle along the diagonal keeps the tiles it meets; one that only shares an edge
    // with it (x 1, y 0 at zoom 1 touches at the meridian) is kept too.
    r.zoomLevels = {1};
    // The bounds cross both the equator and the zero meridian, so all four tiles of zoom 1 are
    // candidates.
    r.bounds = {-10, -10, 10, 10};
    r.boundary = core::BoundaryGeometry{{{{{-10, -10}, {0, -10}, {0, 0}, {-10, -10}}}}};
    auto touched = plan_vector_tiles(r);
    ASSERT_TRUE(touched.has_value());
    // The triangle reaches (0,0), the corner shared by all four tiles, so touching keeps each one.
    // The list runs row by row, with columns ascending within a row.
    EXPECT_EQ(*touched, (std::vector<TileAddress>{{1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}}));
    // Pulled back to -1, the triangle no longer touches either axis. The bounds still give four
    // candidates, but only the south-west tile, column 0 and row 1, remains.
    r.boundary = core::BoundaryGeometry{{{{{-10, -10}, {-1, -10}, {-1, -1}, {-10, -10}}}}};
    EXPECT_EQ(plan_vector_tiles(r).value(), (std::vector<TileAddress>{{1, 0, 1}}));
    // Exactly one million candidates pass; the limit counts all levels before the boundary test.
    auto full = mvt([](auto& q) { q.bounds = {-180, -85, 180, 85}, q.zoomLevels = {9}; });
    auto all = plan_vector_tiles(full);
    ASSERT_TRUE(all.has_value());
    // Latitudes of 85 and -85 fall in the first and last rows at zoom 9, so the full grid of
    // 262,144 tiles is listed.
    EXPECT_EQ(all->size(), 512u * 512u);
    // Zoom 10 adds 1,024 columns by over 1,000 rows, which alone is more than a million, so the
    // sum is refused.
    full.zoomLevels = {9, 10};
    EXPECT_FALSE(plan_vector_tiles(full).has_value());
}

}  // namespace tellan::vector::plan_tests

namespace tellan::vector {
// GoogleTest finds this printer through the argument's namespace, so it must stay in the namespace
// of TileAddress. The cast makes z print as a number even if its type is a character-sized
// integer.
void PrintTo(const TileAddress& t, std::ostream* os) { *os << int(t.z) << "/" << t.x << "/" << t.y; }
}  // namespace tellan::vector
