/*
 * Tests how output CRS text is parsed, how an export request is accepted or refused, and how WGS84
 * bounds become a tile grid. The export tests start from a fixture holding a request that passes,
 * change one part of it and compare the refusal's code, and often its message, with the expected
 * one. The check reads the fixture's current state at every call, so a change stays in force until
 * the test undoes it, and later steps often build on earlier ones. One table test also pins the
 * order of the checks, because a request with two faults has to report the earlier one.
 */
#include "tellan/core/crs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

namespace tellan::core {
namespace {

// Compared word for word in the refusal test, so any change to the parser's message must be made
// here too.
constexpr const char* kInvalidCrs = "请提供有效的 EPSG 编号；投影带号或中央经线不明确时先询问用户";

// Surrounding white space is dropped, including the ideographic and no-break spaces, the prefix
// may be in either case, and a plus sign or leading zeros disappear: "EPSG:0004326" becomes
// "EPSG:4326". 1 and 32766 are the ends of the accepted range.
TEST(ParseOutputCrs, AcceptsAndCanonicalises) {
    const std::pair<const char*, const char*> cases[] = {
        {" epsg:3857 ", "EPSG:3857"},    {"EPSG:+4326", "EPSG:4326"}, {"EPSG:0004326", "EPSG:4326"},
        {"EPSG:32766", "EPSG:32766"},    {"EPSG:1", "EPSG:1"},        {"\u3000Epsg:2154\u00a0\n", "EPSG:2154"},
    };
    for (auto [in, out] : cases) {
        auto parsed = parse_output_crs(in);
        ASSERT_TRUE(parsed.has_value()) << in;
        EXPECT_EQ(*parsed, out);
    }
}

// 0 and 32767 lie just outside the range. White space inside the text is refused although it is
// trimmed at the ends, the full-width first letter does not count as an E, and the twenty-digit
// number would not fit in 64 bits, so the parser has to refuse it without wrapping round.
TEST(ParseOutputCrs, RefusesEverythingElse) {
    const char* cases[] = {"EPSG:0",   "EPSG:32767", "EPSG:65535", "EPSG:65536", "EPSG:-1", "EPSG: 4326",
                           "EPSG:",    "EPSG:+",     "4326",       "CRS:84",     "EPSG:++1", "EPSG:43 26",
                           "EPSG:4326x", "",         "ＥPSG:4326", "EPSG:99999999999999999999"};
    for (const char* in : cases) {
        auto parsed = parse_output_crs(in);
        ASSERT_FALSE(parsed.has_value()) << in;
        EXPECT_EQ(parsed.error(), CommandError("INVALID_OUTPUT_CRS", kInvalidCrs)) << in;
    }
}

// Accepts the same loose spelling as the parser but gives the bare number, and refuses with the
// same code.
TEST(ResolveOutputCrs, GivesTheCode) {
    EXPECT_EQ(resolve_output_crs("epsg:2154"), 2154);
    EXPECT_EQ(resolve_output_crs("EPSG:32766"), 32766);
    EXPECT_EQ(resolve_output_crs("EPSG:32767").error().code, "INVALID_OUTPUT_CRS");
}

// --- export checks -------------------------------------------------------------------

class ExportChecks : public ::testing::Test {
protected:
    // Builds the request that passes. Each test gets a fresh fixture, so edits never reach another
    // test.
    ExportChecks() {
        primary.id = "base";
        primary.name = "Base";
        primary.tileSize = 256;
        request.sourceName = "Base";
        request.bounds = {116.0, 39.0, 116.5, 39.5};
        // The grids are computed from the bounds set just above, so they match them exactly; a
        // test that changes the bounds would have to compute them again.
        request.tileGrids = {*tile_range_for_bounds(request.bounds, 10, 256),
                             *tile_range_for_bounds(request.bounds, 11, 256)};
        request.wantsGeotiff = true;
        // This path must not exist, since an existing output directory is itself refused.
        request.outputDirectory = std::filesystem::temp_directory_path() / "tellan-core-export-check-absent";
        request.timeLimit = std::chrono::seconds(60);
        request.maxTiles = 1000;
        request.maxDecodedRgbaBytes = 1000 * 256 * 256 * 4;
        // Captures the fixture, not a copy of the id, so a test can switch the refused source
        // between calls by assigning refused_id.
        checks.bulk_download_check = [this](const HttpSource& s) -> Result<void> {
            if (s.id == refused_id) return fail("SOURCE_UNAUTHORIZED", "refused " + s.id);
            return {};
        };
        // Covers id and tile size, giving "rev-base-256" for the primary source; changing either
        // one makes a recorded revision stale.
        checks.fingerprint = [](const HttpSource& s) { return "rev-" + s.id + "-" + std::to_string(s.tileSize); };
    }

    // Adds the source and its plan entry at the same index, with the revision taken from the
    // source as it is now. Changing the source afterwards makes the pair disagree.
    void add_overlay(const std::string& id) {
        HttpSource overlay;
        overlay.id = id;
        overlay.name = id;
        overlay.tileSize = 256;
        request.overlaySources.push_back(overlay);
        request.overlays.push_back({id, checks.fingerprint(overlay)});
    }

    Result<void> check() { return check_export_request(request, primary, checks); }

    HttpSource primary;
    ImageryJobRequest request;
    SourceChecks checks;
    std::string refused_id = "none";
};

TEST_F(ExportChecks, PassesAValidRequest) { EXPECT_TRUE(check().has_value()) << check().error().message; }

// The request must already hold the canonical spelling: "epsg:4326" and "EPSG:04326" are refused
// here although parse_output_crs accepts both. MBTiles, tile GeoPackage and raw tiles go only with
// EPSG:3857, while PNG passes with EPSG:4326.
TEST_F(ExportChecks, TargetCrsAndFormats) {
    struct Case {
        const char* crs;
        bool mbtiles;
        std::vector<TileFormat> formats;
        const char* code;  // nullptr: passes
    };
    const Case cases[] = {
        {"EPSG:4326", false, {TileFormat::png}, nullptr},
        {"EPSG:4326", true, {}, "OUTPUT_CRS_FORMAT_CONFLICT"},
        {"EPSG:4326", false, {TileFormat::gpkg}, "OUTPUT_CRS_FORMAT_CONFLICT"},
        {"EPSG:4326", false, {TileFormat::tiles}, "OUTPUT_CRS_FORMAT_CONFLICT"},
        {"EPSG:3857", true, {TileFormat::gpkg, TileFormat::tiles, TileFormat::jpeg}, nullptr},
        {"epsg:4326", false, {}, "INVALID_OUTPUT_CRS"},
        {" EPSG:4326", false, {}, "INVALID_OUTPUT_CRS"},
        {"EPSG:04326", false, {}, "INVALID_OUTPUT_CRS"},
        {"EPSG:0", false, {}, "INVALID_OUTPUT_CRS"},
    };
    for (const auto& c : cases) {
        request.targetCrs = c.crs;
        request.wantsMbtiles = c.mbtiles;
        request.tileFormats = c.formats;
        auto result = check();
        if (!c.code) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // read on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.crs << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value()) << c.crs;
            EXPECT_EQ(result.error().code, c.code) << c.crs;
        }
    }
    request.targetCrs = "epsg:4326";
    EXPECT_EQ(check().error().message, "坐标系需要标准 EPSG 编号");
}

TEST_F(ExportChecks, SourcesOverlaysAndElevation) {
    refused_id = "base";
    EXPECT_EQ(check().error(), CommandError("SOURCE_UNAUTHORIZED", "refused base"));
    refused_id = "none";

    // An elevation source is refused until the request asks for its encoding, and then a PNG next
    // to the GeoTIFF is refused as well.
    primary.elevationEncoding = ElevationEncoding::terrarium;
    EXPECT_EQ(check().error().message, "An elevation source must produce its declared height encoding");
    request.wantsElevationEncoding = true;
    EXPECT_TRUE(check().has_value());
    request.tileFormats = {TileFormat::png};
    EXPECT_EQ(check().error(),
              CommandError("INVALID_DEM_OUTPUT", "Elevation export requires GeoTIFF only and no annotation overlays"));
    // Puts the elevation settings back, otherwise they would refuse the overlay requests below.
    request.tileFormats.clear();
    primary.elevationEncoding.reset();
    request.wantsElevationEncoding = false;

    // Five overlays are one too many; removing one from both lists leaves four, which pass.
    for (int i = 0; i < 5; ++i) add_overlay("overlay" + std::to_string(i));
    EXPECT_EQ(check().error(), CommandError("INVALID_OVERLAY", "Overlay sources must be resolved before execution"));
    request.overlays.pop_back();
    request.overlaySources.pop_back();
    EXPECT_TRUE(check().has_value());
    // Shortens one list only, leaving three sources against four plan entries, so the refusal now
    // comes from the unequal counts. The next two edits bring both lists back to four.
    request.overlaySources.pop_back();
    EXPECT_EQ(check().error().code, "INVALID_OVERLAY");
    request.overlays.pop_back();
    add_overlay("overlay3");

    // The bulk download check is applied to overlay sources too, not just to the primary one.
    refused_id = "overlay2";
    EXPECT_EQ(check().error(), CommandError("SOURCE_UNAUTHORIZED", "refused overlay2"));
    refused_id = "none";

    const CommandError stale("PLAN_STALE", "Overlay configuration or pixel grid changed");
    // The source now gives "rev-overlay1-512" while the plan entry still says "rev-overlay1-256".
    request.overlaySources[1].tileSize = 512;
    EXPECT_EQ(check().error(), stale);
    request.overlaySources[1].tileSize = 256;
    request.overlays[2].configRevision = "old";
    EXPECT_EQ(check().error(), stale);
    request.overlays[2].configRevision = checks.fingerprint(request.overlaySources[2]);
    // The revision still matches here, so the id alone has to cause the refusal.
    request.overlays[0].sourceId = "other";
    EXPECT_EQ(check().error(), stale);
}

TEST_F(ExportChecks, RequestShape) {
    const CommandError invalid("INVALID_SPEC", "Invalid output, limits, or grid selection");
    struct Case {
        const char* name;
        std::function<void(ImageryJobRequest&)> change;
        bool passes;
    };
    // Pins both ends of the numeric ranges: JPEG quality 1 to 100 and a byte limit of at most 1
    // TiB, each end included. A name made only of an ideographic space counts as blank, and a
    // single image format is enough output without GeoTIFF.
    const std::vector<Case> cases = {
        {"blank name", [](auto& r) { r.sourceName = " \t"; }, false},
        {"ideographic space name", [](auto& r) { r.sourceName = "\u3000"; }, false},
        {"relative output", [](auto& r) { r.outputDirectory = "out/job"; }, false},
        {"parent reference", [](auto& r) { r.outputDirectory = "/tmp/a/../job"; }, false},
        {"no output", [](auto& r) { r.wantsGeotiff = false; }, false},
        {"only png", [](auto& r) { r.wantsGeotiff = false, r.tileFormats = {TileFormat::png}; }, true},
        {"no grid", [](auto& r) { r.tileGrids.clear(); }, false},
        {"tile limit 0", [](auto& r) { r.maxTiles = 0; }, false},
        {"byte limit 0", [](auto& r) { r.maxDecodedRgbaBytes = 0; }, false},
        {"byte limit 1 TiB", [](auto& r) { r.maxDecodedRgbaBytes = std::uint64_t{1} << 40; }, true},
        {"byte limit over 1 TiB", [](auto& r) { r.maxDecodedRgbaBytes = (std::uint64_t{1} << 40) + 1; }, false},
        {"no time", [](auto& r) { r.timeLimit = {}; }, false},
        {"jpeg 0", [](auto& r) { r.jpegQuality = 0; }, false},
        {"jpeg 1", [](auto& r) { r.jpegQuality = 1; }, true},
        {"jpeg 100", [](auto& r) { r.jpegQuality = 100; }, true},
        {"jpeg 101", [](auto& r) { r.jpegQuality = 101; }, false},
    };
    for (const auto& c : cases) {
        // Restoring this copy after the check keeps one case's change out of the next.
        ImageryJobRequest saved = request;
        c.change(request);
        auto result = check();
        if (c.passes) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), invalid) << c.name;
        }
        request = saved;
    }
}

TEST_F(ExportChecks, Boundary) {
    const CommandError mismatch(
        "INVALID_BOUNDARY", "Boundary must be normalized, match the plan extent, and include GeoTIFF, PNG or JPEG output");
    // The ring repeats its first point at the end and its extent equals the request bounds; both
    // are needed to pass.
    Ring ring = {{116.0, 39.0}, {116.5, 39.0}, {116.5, 39.5}, {116.0, 39.5}, {116.0, 39.0}};
    request.boundary = BoundaryGeometry{{Polygon{ring}}};
    EXPECT_TRUE(check().has_value());

    // The indexes are polygon, ring, point and then longitude, so this moves the south-east
    // corner.
    request.boundary->polygons[0][0][1][0] = 116.500000001;  // valid, but more than eight decimals
    EXPECT_EQ(check().error(), mismatch);
    request.boundary->polygons[0][0][1][0] = 116.5;

    // MBTiles alone does not satisfy a boundary, which needs GeoTIFF, PNG or JPEG output.
    request.wantsGeotiff = false;
    request.wantsMbtiles = true;
    EXPECT_EQ(check().error(), mismatch);
    request.wantsGeotiff = true;

    // Both eastern corners move to 116.4, so the ring stays closed but ends short of the 116.5 in
    // the bounds.
    request.boundary->polygons[0][0][2] = {116.4, 39.5};
    request.boundary->polygons[0][0][1] = {116.4, 39.0};
    EXPECT_EQ(check().error(), mismatch);  // extent no longer the bounds

    // The extent is still wrong from the step above, so this message also shows that closure is
    // checked before the extent.
    request.boundary->polygons[0][0].pop_back();
    EXPECT_EQ(check().error(), CommandError("INVALID_BOUNDARY", "Boundary rings must be closed"));
}

TEST_F(ExportChecks, TileGridsAndLimits) {
    auto grids = request.tileGrids;
    // Zoom 10 now appears twice, around zoom 11, so duplicates must be found even when they are
    // not neighbours.
    request.tileGrids.push_back(grids[0]);
    EXPECT_EQ(check().error(), CommandError("INVALID_SPEC", "Duplicate zoom grids are not allowed"));

    request.tileGrids = grids;
    request.tileGrids[1].zoom = 23;
    EXPECT_EQ(check().error(), CommandError("INVALID_SPEC", "unsupported zoom or tile size"));

    const CommandError stale("PLAN_STALE", "Tile grid does not match the approved bounds and source");
    request.tileGrids = grids;
    // A shift of a billionth of a degree is already too much, while the next representable number,
    // tried below, is tolerated as rounding.
    request.tileGrids[0].actualBounds[0] += 1e-9;
    EXPECT_EQ(check().error(), stale);
    request.tileGrids = grids;
    request.tileGrids[0].actualBounds[2] = std::nextafter(grids[0].actualBounds[2], 200.0);
    EXPECT_TRUE(check().has_value());
    // The nudged east edge is still in place but was just accepted, so NaN alone causes this
    // refusal. NaN makes every ordered comparison false, so a test of the form "difference greater
    // than tolerance" would let it through.
    request.tileGrids[0].actualBounds[3] = std::nan("");
    EXPECT_EQ(check().error(), stale);
    request.tileGrids = grids;
    request.tileGrids[1].xMax += 1;
    EXPECT_EQ(check().error(), stale);
    request.tileGrids = grids;

    // Both limits apply to the sum over the grids and are inclusive: the exact totals pass, one
    // tile or one byte less is refused. The 64-bit count keeps the byte product in 64 bits.
    std::uint64_t tiles = grids[0].tileCount + grids[1].tileCount;
    request.maxTiles = tiles;
    request.maxDecodedRgbaBytes = tiles * 256 * 256 * 4;
    EXPECT_TRUE(check().has_value());
    const CommandError exceeded("RESOURCE_LIMIT", "Approved tile or decoded byte limit exceeded");
    request.maxTiles = tiles - 1;
    EXPECT_EQ(check().error(), exceeded);
    request.maxTiles = tiles;
    request.maxDecodedRgbaBytes -= 1;
    EXPECT_EQ(check().error(), exceeded);
}

// Two neighbouring checks broken at once: the earlier one's refusal wins.
TEST_F(ExportChecks, EarlierCheckWinsWhenTwoAreBroken) {
    // The check below holds a reference to this local set, so rules refuse a source by inserting
    // its id and the reset lifts that by clearing the set.
    std::set<std::string> refused;
    checks.bulk_download_check = [&refused](const HttpSource& s) -> Result<void> {
        if (refused.contains(s.id)) return fail("SOURCE_UNAUTHORIZED", "refused " + s.id);
        return {};
    };
    const auto grids = request.tileGrids;
    using Fixture = std::remove_reference_t<decltype(*this)>;
    struct Rule {
        const char* name;
        // Takes the test's own class because the members are protected: code in a derived class
        // may reach them only through an object of that derived class, not through a plain
        // ExportChecks reference.
        std::function<void(Fixture&)> edit;
        CommandError expected;
    };
    // The rows stand in the order in which the checks must refuse, so a new check needs its row at
    // the matching place. Each edit must also work together with the edit of the row before and
    // after it.
    const std::vector<Rule> rules = {
        {"primary source", [&](Fixture&) { refused.insert("base"); }, {"SOURCE_UNAUTHORIZED", "refused base"}},
        {"crs not canonical", [](Fixture& f) { f.request.targetCrs = "epsg:4326"; },
         {"INVALID_OUTPUT_CRS", "坐标系需要标准 EPSG 编号"}},
        {"crs and containers",
         [](Fixture& f) {
             f.request.targetCrs = "EPSG:4326";
             f.request.wantsMbtiles = true;
         },
         {"OUTPUT_CRS_FORMAT_CONFLICT", "MBTiles、瓦片 GeoPackage 和原始瓦片固定使用 EPSG:3857；请另选 GeoTIFF、PNG 或 JPEG"}},
        {"declared elevation", [](Fixture& f) { f.primary.elevationEncoding = ElevationEncoding::terrarium; },
         {"INVALID_DEM_OUTPUT", "An elevation source must produce its declared height encoding"}},
        {"overlay count",
         [](Fixture& f) {
             // One more than the four overlays allowed, with sources and plan entries still equal
             // in number.
             for (int i = 0; i < 5; ++i) f.add_overlay("count" + std::to_string(i));
         },
         {"INVALID_OVERLAY", "Overlay sources must be resolved before execution"}},
        {"overlay pixel grid",
         [](Fixture& f) {
             f.add_overlay("grid");
             // Changed after add_overlay has recorded "rev-grid-256", so the source no longer fits
             // its entry.
             f.request.overlaySources.back().tileSize = 512;
         },
         {"PLAN_STALE", "Overlay configuration or pixel grid changed"}},
        {"elevation output",
         [](Fixture& f) {
             // The primary source declares no elevation encoding here, so the refusal comes from
             // the PNG output and not from the earlier rule on declared elevation.
             f.request.wantsElevationEncoding = true;
             f.request.tileFormats.push_back(TileFormat::png);
         },
         {"INVALID_DEM_OUTPUT", "Elevation export requires GeoTIFF only and no annotation overlays"}},
        {"request shape", [](Fixture& f) { f.request.timeLimit = {}; },
         {"INVALID_SPEC", "Invalid output, limits, or grid selection"}},
        {"boundary",
         [](Fixture& f) {
             // Four points without the first repeated at the end, so the ring is open.
             f.request.boundary = BoundaryGeometry{{Polygon{{{116.0, 39.0}, {116.5, 39.0}, {116.5, 39.5}, {116.0, 39.5}}}}};
         },
         {"INVALID_BOUNDARY", "Boundary rings must be closed"}},
        {"duplicate zoom", [&](Fixture& f) { f.request.tileGrids.insert(f.request.tileGrids.begin(), grids[0]); },
         {"INVALID_SPEC", "Duplicate zoom grids are not allowed"}},
        {"grid zoom", [](Fixture& f) { f.request.tileGrids.back().zoom = 23; },
         {"INVALID_SPEC", "unsupported zoom or tile size"}},
        {"stale grid", [](Fixture& f) { f.request.tileGrids.back().xMax += 1; },
         {"PLAN_STALE", "Tile grid does not match the approved bounds and source"}},
        {"limits", [](Fixture& f) { f.request.maxTiles = 1; },
         {"RESOURCE_LIMIT", "Approved tile or decoded byte limit exceeded"}},
        {"output exists", [](Fixture& f) { f.request.outputDirectory = std::filesystem::temp_directory_path(); },
         {"OUTPUT_CONFLICT", "Output directory already exists"}},
    };
    // Edits touch only the request, the primary source and the refused set, which is why the reset
    // restores just these three. An edit that changed anything else would leak into the next row.
    const ImageryJobRequest base_request = request;
    const HttpSource base_primary = primary;
    auto reset = [&] {
        request = base_request;
        primary = base_primary;
        refused.clear();
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i].name);
        reset();
        rules[i].edit(*this);
        // Shows that the fault is refused by itself, so the result with two faults can be put down
        // to order.
        EXPECT_EQ(check().error(), rules[i].expected) << "alone";
        // The last row has no later neighbour to be paired with.
        if (i + 1 == rules.size()) break;
        reset();
        // The later rule is applied first so that the earlier one has the last word where both
        // write the same field. The two CRS rules both set targetCrs: the other way round,
        // "EPSG:4326" would replace "epsg:4326" and remove the earlier fault.
        rules[i + 1].edit(*this);
        rules[i].edit(*this);
        EXPECT_EQ(check().error(), rules[i].expected) << "with " << rules[i + 1].name;
    }
}

TEST_F(ExportChecks, ExistingOutputDirectoryIsTheLastCheck) {
    // The temporary directory exists, so the otherwise valid request is refused only for its
    // output path.
    request.outputDirectory = std::filesystem::temp_directory_path();
    EXPECT_EQ(check().error(), CommandError("OUTPUT_CONFLICT", "Output directory already exists"));
    // The directory still exists, yet the bad limit is what gets reported.
    request.maxTiles = 0;
    EXPECT_EQ(check().error().code, "INVALID_SPEC");
}

TEST(TileRangeForBounds, ComputesTheGrid) {
    // Zoom 1 has two columns and two rows, so the whole world is 4 tiles and 2 * 512 = 1024 pixels
    // wide. Column and row ranges include both ends, and longitude 180 has to fall in column 1,
    // not in a column 2 that does not exist.
    auto grid = tile_range_for_bounds({-180.0, -85.05112878, 180.0, 85.05112878}, 1, 512);
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->xMin, 0u);
    EXPECT_EQ(grid->xMax, 1u);
    EXPECT_EQ(grid->yMin, 0u);
    EXPECT_EQ(grid->yMax, 1u);
    EXPECT_EQ(grid->tileCount, 4u);
    EXPECT_EQ(grid->pixelWidth, 1024u);
    EXPECT_EQ(grid->actualBounds[0], -180.0);
    EXPECT_EQ(grid->actualBounds[2], 180.0);
    // The bounds run west, south, east, north, so index 3 is the northern edge; it is compared
    // with a tolerance because it comes from the Mercator formula.
    EXPECT_NEAR(grid->actualBounds[3], 85.0511287798, 1e-9);

    // West 10 lies beyond east 5, which is refused and not read as an area crossing the
    // antimeridian.
    EXPECT_EQ(tile_range_for_bounds({10, 0, 5, 1}, 3, 256).error(),
              "invalid WGS84 bounds; antimeridian areas must be split");
    // Latitude 86 is valid in WGS84 but lies beyond the Web Mercator limit near 85.05.
    EXPECT_EQ(tile_range_for_bounds({0, 0, 1, 86}, 3, 256).error(),
              "invalid WGS84 bounds; antimeridian areas must be split");
    EXPECT_EQ(tile_range_for_bounds({0, 0, 1, 1}, 3, 300).error(), "unsupported zoom or tile size");
}

}  // namespace
}  // namespace tellan::core
