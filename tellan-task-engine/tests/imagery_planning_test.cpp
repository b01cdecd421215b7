// Imagery planning: refusals in order, normalisation, grids, limits, budgets and the
// byte-exact hashes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/imagery_planning.hpp"

namespace json = tellan::json;
using tellan::CommandError;
using tellan::parse_rfc3339;
using tellan::sha256_hex;
using tellan::UtcTime;

namespace tellan::task_engine {
namespace {

// Both helpers below plan at this fixed instant, so creation and expiry times can be compared
// exactly. The dereference assumes the text parses; a malformed literal would be read through an
// empty result during static initialisation, before a test runs.
const UtcTime kNow = *parse_rfc3339("2025-03-01T08:00:00Z");

// Returns a fresh, plannable source by value, so a test can edit its copy without touching another
// test. The id must stay equal to the sourceId in request(), and bulk download must stay allowed,
// or planning stops at the very first check.
SourceDescriptor descriptor() {
    return {.id = "osm",
            .displayName = "OpenStreetMap",
            .attribution = "© OSM",
            .license = "ODbL",
            .bulkDownloadAllowed = true,
            .scheme = TileScheme::xyz,
            .tileSize = 256,
            .minZoom = 0,
            .maxZoom = 19,
            .configRevision = std::string(64, 'c')};
}

// Baseline request that plans successfully with descriptor(); the tests break or vary one part of
// it. At zoom 10 the bounds cover 2 × 2 tiles: longitude 116.3 gives column 842.8 and 116.4 gives
// 843.1, while the latitudes fall in rows 387 and 388. The expected totals of 4 tiles and 1048576
// bytes (4 × 256 × 256 × 4) depend on this, so moving the bounds or zoom changes those messages
// too.
TaskSpec request() {
    TaskSpec s;
    s.sourceId = "osm";
    s.bounds = {116.3, 39.9, 116.4, 40.0};
    s.zoomLevels = {10};
    s.outputFormats = {OutputFormat::geotiff};
    s.outputDirectory = "/home/u/Tellan Agent/run-1";
    // Both limits sit at the largest accepted value, so a test that cares about limits has to
    // lower them, and other tests do not meet them by accident.
    s.limits = {1'000'000, kMaxPlanDecodedBytes};
    return s;
}

// Plans a request that should be refused and hands back the error for comparison. If a plan comes
// out instead, the check fails with its hash, and an empty error is returned because error() must
// not be called on a result that holds a value.
CommandError refusal(const TaskSpec& spec, const SourceDescriptor& source = descriptor()) {
    auto plan = plan_task_spec(spec, source, kNow);
    EXPECT_FALSE(plan) << "planned " << (plan ? plan->planHash : "");
    return plan ? CommandError{} : plan.error();
}

// Counterpart of refusal(): a refusal is reported with its code and message. The check is
// non-fatal, so the caller carries on with a default Plan; tests that index tileGrids therefore
// need their own ASSERT on the size first.
Plan planned(const TaskSpec& spec, const SourceDescriptor& source = descriptor()) {
    auto plan = plan_task_spec(spec, source, kNow);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().code + " " + plan.error().message);
    return plan ? *plan : Plan{};
}

// The hash input is the spec's compact text, the fingerprint and the policy text; both
// digests are pinned so that a change of any writer shows here.
TEST(ImageryPlanning, HashesAreTakenOverTheExactTexts) {
    TaskSpec spec = request();
    // The first value has nine decimals and appears below as 116.12345679, rounded to eight. The
    // integer 40 appears as 40.0. Both spellings enter the hash, so number formatting is part of
    // what is pinned.
    spec.bounds = {116.123456789, 39.9, 116.4, 40};
    auto plan = planned(spec);
    // Key order, spacing and the UTF-8 © all count here. An unset credentialRefVersion is still
    // written, as null, whereas the unset elevationEncoding leaves no key at all.
    const std::string descriptor_text =
        R"({"schemaVersion":"0.1","id":"osm","displayName":"OpenStreetMap","attribution":"© OSM","license":"ODbL",)"
        R"("bulkDownloadAllowed":true,"scheme":"XYZ","tileSize":256,"minZoom":0,"maxZoom":19,)"
        R"("configRevision":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","credentialRefVersion":null})";
    EXPECT_EQ(plan.sourceFingerprint, sha256_hex(descriptor_text));
    // Export options and boundary are unset in this request and leave no key in the text. Writing
    // them as null would change the plan hash of each request that lacks them.
    const std::string spec_text =
        R"({"schemaVersion":"0.1","kind":"imagery","sourceId":"osm","bounds":[116.12345679,39.9,116.4,40.0],)"
        R"("zoomLevels":[10],"outputFormats":["geotiff"],"outputDirectory":"/home/u/Tellan Agent/run-1",)"
        R"("limits":{"maxTiles":1000000,"maxDecodedRgbaBytes":1099511627776}})";
    EXPECT_EQ(json::to_text(plan.spec), spec_text);
    // The hashed text is a compact JSON array: the spec object as it stands, then the fingerprint
    // and the policy version as quoted strings. The descriptor thus reaches the plan hash through
    // its fingerprint.
    EXPECT_EQ(plan.planHash, sha256_hex("[" + spec_text + ",\"" + plan.sourceFingerprint + "\",\"imagery-plan-0.1\"]"));
    // The checks above compute their expected value with sha256_hex itself, so they would still
    // agree if that function changed. The literal digests do not depend on it.
    EXPECT_EQ(plan.sourceFingerprint, "523458c98173bfd9ea418d55d7b8b3bf2ab798f5371133c850918b8a51cd8262");
    EXPECT_EQ(plan.planHash, "0fce24ff03c3fc33af5b7bb99bee90b7e72a367b8326a660346180ccf0c2865c");
}

// Two requests that differ in order, duplicates and a tiny coordinate offset must give the same
// hashes, even when planned an hour apart.
TEST(ImageryPlanning, SameRequestPlansAlikeAtAnyTime) {
    TaskSpec messy = request();
    messy.zoomLevels = {12, 10, 12};
    messy.outputFormats = {OutputFormat::png, OutputFormat::geotiff, OutputFormat::png};
    messy.bounds[0] = 116.300000001;  // beyond the eighth decimal
    TaskSpec tidy = request();
    tidy.zoomLevels = {10, 12};
    tidy.outputFormats = {OutputFormat::geotiff, OutputFormat::png};
    auto a = planned(messy);
    // Calls the planner directly because planned() fixes the time at kNow. On a refusal value()
    // throws, which fails the test.
    auto b = plan_task_spec(tidy, descriptor(), kNow.plus_seconds(3600)).value();
    // Zoom levels come back sorted and without repeats: 12, 10, 12 becomes 10, 12. The formats are
    // treated likewise, with GeoTIFF ahead of PNG.
    EXPECT_EQ(a.spec.zoomLevels, (std::vector<std::uint8_t>{10, 12}));
    EXPECT_EQ(a.spec.outputFormats, (std::vector{OutputFormat::geotiff, OutputFormat::png}));
    // Equality holds because the hash is taken after normalisation, where 116.300000001 has become
    // 116.3, and because no timestamp is part of the hashed text.
    EXPECT_EQ(a.planHash, b.planHash);
    EXPECT_EQ(a.sourceFingerprint, b.sourceFingerprint);
    EXPECT_NE(a.createdAt, b.createdAt);
    // A plan expires 1800 seconds, or 30 minutes, after the time passed to the planner.
    EXPECT_EQ(a.expiresAt, kNow.plus_seconds(1800));
    EXPECT_EQ(a.policyVersion, "imagery-plan-0.1");
    EXPECT_EQ(a.sourceName, "OpenStreetMap");
    // Any change of the descriptor changes both digests.
    auto renamed = descriptor();
    // The display name has no effect on which tiles are fetched, yet it is part of the fingerprint
    // text, so renaming a source gives the same request a new plan hash.
    renamed.displayName = "OSM";
    auto c = planned(tidy, renamed);
    EXPECT_NE(c.sourceFingerprint, b.sourceFingerprint);
    EXPECT_NE(c.planHash, b.planHash);
}

TEST(ImageryPlanning, GridsTotalsAndBudget) {
    auto plan = planned(request());
    // Fatal on purpose of the next check: reading tileGrids[0] from an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(plan.tileGrids.size(), 1u);
    auto grid = tellan::core::tile_range_for_bounds({116.3, 39.9, 116.4, 40.0}, 10, 256).value();
    EXPECT_EQ(plan.tileGrids[0], grid);
    EXPECT_EQ(plan.totalTiles, grid.tileCount);
    // Four bytes for each RGBA pixel: 4 tiles × 256 × 256 × 4 = 1048576 bytes.
    EXPECT_EQ(plan.decodedRgbaBytes, grid.tileCount * 256 * 256 * 4);
    EXPECT_EQ(plan.requiredFreeDiskBytes, tile_disk_budget(grid.tileCount, 256, 1, false).value());

    // Weight: formats, plus 8 for a reprojection; the pyramid only with GeoTIFF.
    TaskSpec spec = request();
    spec.outputFormats = {OutputFormat::geotiff, OutputFormat::png};
    spec.exportOptions = ExportOptions{.targetCrs = "EPSG:4326", .buildPyramid = true};
    // Two formats plus 8 for leaving EPSG:3857 give the weight 10. The pyramid flag is true
    // because it was requested and GeoTIFF is among the formats.
    EXPECT_EQ(planned(spec).requiredFreeDiskBytes, tile_disk_budget(grid.tileCount, 256, 10, true).value());
}

// Besides the decoded pixels, the budget holds 32768 bytes for each tile and a fixed 16777216
// bytes. One 256-pixel tile of weight 1 comes to 1048576 + 32768 + 16777216 = 17858560 bytes.
TEST(ImageryPlanning, DiskBudgetFormula) {
    EXPECT_EQ(tile_disk_budget(1, 256, 1, false).value(), 4u * 262144 + 32768 + 16777216);
    EXPECT_EQ(tile_disk_budget(10, 512, 3, true).value(), 6u * 10 * 512 * 512 * 4 + 10 * 32768 + 16777216);
    // With no tiles and no weight the fixed part remains, so the budget does not drop to zero.
    EXPECT_EQ(tile_disk_budget(0, 256, 0, false).value(), 16777216u);
    const CommandError overflow("RESOURCE_LIMIT", "Disk budget overflow");
    // The overflow cases fail at successive steps of the arithmetic. Here the pixel count itself
    // is too large: 2^49 × 2^16 = 2^65 does not fit in 64 bits.
    EXPECT_TRUE(tile_disk_budget(std::uint64_t{1} << 49, 256, 1, false) == std::unexpected(overflow));
    EXPECT_TRUE(tile_disk_budget(std::uint64_t{1} << 44, 512, 1, false) == std::unexpected(overflow));  // 2^62 pixels
    // The decoded size, 2^43 × 2^18 × 4 = 2^63, still fits in 64 bits, so the refusal has to come
    // from the multiplication that follows it.
    EXPECT_TRUE(tile_disk_budget(std::uint64_t{1} << 43, 512, 1, false) == std::unexpected(overflow));  // e × g overflows
    // Tiny tile count, huge weight: the weight needs its own overflow check, since the pixel
    // arithmetic is harmless here.
    EXPECT_TRUE(tile_disk_budget(1, 256, std::numeric_limits<std::uint64_t>::max(), false) == std::unexpected(overflow));
}

TEST(ImageryPlanning, LimitCheckNamesTheTotalAtTheCrossingZoom) {
    // 20 × 20 tiles at zoom 14 and 40 × 40 at zoom 15: a quarter tile inside the edges.
    const double n = 1 << 14;
    const double x0 = 13487, y0 = 6208;
    auto lon = [&](double x) { return x / n * 360 - 180; };
    TaskSpec spec = request();
    // Order is west, south, east, north. Rows grow southwards, so the south edge takes the larger
    // row, y0 + 19.75. Staying a quarter tile inside keeps rounding from adding a neighbouring row
    // or column. At zoom 15 the columns run from 26974.5 to 27013.5, which touches 40 of them.
    spec.bounds = {lon(x0 + 0.25), tellan::core::tile_row_latitude(y0 + 19.75, n), lon(x0 + 19.75),
                   tellan::core::tile_row_latitude(y0 + 0.25, n)};
    // Given in descending order, yet the grids are expected ascending, so tileGrids[0] belongs to
    // zoom 14.
    spec.zoomLevels = {15, 14};
    // Equal to the total of 400 + 1600, which shows that the limit is inclusive.
    spec.limits.maxTiles = 2000;
    auto plan = planned(spec);
    ASSERT_EQ(plan.tileGrids.size(), 2u);
    EXPECT_EQ(plan.tileGrids[0].tileCount, 400u);
    EXPECT_EQ(plan.tileGrids[1].tileCount, 1600u);
    spec.limits.maxTiles = 1000;
    // Zoom 14 alone, with 400 tiles, stays under 1000. Adding zoom 15 crosses the limit, and the
    // message gives the running total of 2000, not the 1600 tiles of that zoom.
    EXPECT_EQ(refusal(spec), CommandError("RESOURCE_LIMIT", "2000 tiles exceed the selected limit of 1000"));
    // The tile limit is raised again so that the byte check is reached. The byte limit is one
    // below 2000 × 262144 = 524288000.
    spec.limits = {1'000'000, 2000 * 256 * 256 * 4 - 1};
    EXPECT_EQ(refusal(spec), CommandError("RESOURCE_LIMIT", "524288000 decoded bytes exceed the selected limit"));
}

TEST(ImageryPlanning, RefusalsInTheirOrder) {
    const CommandError unauthorized("SOURCE_UNAUTHORIZED", "Select a registered source that permits bulk downloads");
    const CommandError bad_source("INVALID_SOURCE", "Source metadata is incomplete or unsupported");
    const CommandError bad_dir("INVALID_SPEC", "Output directory must be an absolute path without parent traversal");
    const CommandError empty("INVALID_SPEC", "Choose at least one zoom level and output format");
    const CommandError limits("INVALID_SPEC", "Resource limits exceed supported bounds");
    const CommandError zoom_range("INVALID_SPEC", "Requested zoom is outside the source range");
    // The edit is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* name;
        void (*edit)(TaskSpec&, SourceDescriptor&);
        CommandError expected;
    };
    // Rows follow the order of the planner's checks, and each row's edit starts from a request
    // that plans. For the empty source id both sides are cleared, so the ids match and the
    // emptiness itself must cause the refusal.
    const Case cases[] = {
        {"source id differs in case", [](TaskSpec& s, SourceDescriptor&) { s.sourceId = "OSM"; }, unauthorized},
        {"empty source id", [](TaskSpec& s, SourceDescriptor& d) { s.sourceId = d.id = ""; }, unauthorized},
        {"no bulk download", [](TaskSpec&, SourceDescriptor& d) { d.bulkDownloadAllowed = false; }, unauthorized},
        {"blank name", [](TaskSpec&, SourceDescriptor& d) { d.displayName = " \u3000"; }, bad_source},
        {"blank revision", [](TaskSpec&, SourceDescriptor& d) { d.configRevision = "\t"; }, bad_source},
        {"tile size 384", [](TaskSpec&, SourceDescriptor& d) { d.tileSize = 384; }, bad_source},
        {"max zoom 23", [](TaskSpec&, SourceDescriptor& d) { d.maxZoom = 23; }, bad_source},
        {"min above max", [](TaskSpec&, SourceDescriptor& d) { d.minZoom = 12, d.maxZoom = 11; }, bad_source},
        {"parent traversal", [](TaskSpec& s, SourceDescriptor&) { s.outputDirectory = "/a/../b"; }, bad_dir},
        {"relative", [](TaskSpec& s, SourceDescriptor&) { s.outputDirectory = "a/b"; }, bad_dir},
        {"too long", [](TaskSpec& s, SourceDescriptor&) { s.outputDirectory = "/" + std::string(4096, 'a'); }, bad_dir},
        {"no zoom", [](TaskSpec& s, SourceDescriptor&) { s.zoomLevels.clear(); }, empty},
        {"no format", [](TaskSpec& s, SourceDescriptor&) { s.outputFormats.clear(); }, empty},
        {"max tiles 0", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxTiles = 0; }, limits},
        {"max tiles 1000001", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxTiles = 1'000'001; }, limits},
        {"decoded 2^40+1", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxDecodedRgbaBytes = kMaxPlanDecodedBytes + 1; }, limits},
        {"decoded 0", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxDecodedRgbaBytes = 0; }, limits},
        {"infinite bound", [](TaskSpec& s, SourceDescriptor&) { s.bounds[2] = INFINITY; },
         {"INVALID_SPEC", "Bounds must be finite numbers"}},
        {"jpeg quality 0", [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.jpegQuality = 0}; },
         {"INVALID_SPEC", "JPEG quality must be between 1 and 100"}},
        {"jpeg quality 101", [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.jpegQuality = 101}; },
         {"INVALID_SPEC", "JPEG quality must be between 1 and 100"}},
        {"native pixels", [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.pixelValueMode = PixelValueMode::native}; },
         {"RASTER_ANALYSIS_UNSUPPORTED", "This imagery pipeline exports rendered RGB/RGBA pixels and cannot preserve original scientific bands or radiance values. Use a raw scientific raster acquisition workflow, or explicitly choose visualization output; a GeoTIFF filename does not make rendered imagery analytical data."}},
        {"4326 with mbtiles",
         [](TaskSpec& s, SourceDescriptor&) {
             // GeoTIFF next to MBTiles does not help: one tile container in the list is enough for
             // the conflict. The padded lower-case code is recognised as EPSG:4326 before that
             // check.
             s.outputFormats = {OutputFormat::geotiff, OutputFormat::mbtiles};
             s.exportOptions = ExportOptions{.targetCrs = " epsg:4326 "};
         },
         {"OUTPUT_CRS_FORMAT_CONFLICT", "瓦片容器固定为 EPSG:3857；请使用 GeoTIFF、PNG 或 JPEG，或重新确认坐标系"}},
        {"five overlays",
         [](TaskSpec& s, SourceDescriptor&) {
             s.exportOptions = ExportOptions{};
             // Ids a to e are distinct and each revision has 64 characters, so the count of five
             // is the sole fault; four are accepted in AcceptedEdges.
             for (char c : std::string("abcde")) s.exportOptions->overlaySources.push_back({std::string(1, c), std::string(64, 'a')});
         },
         {"INVALID_OVERLAY", "Invalid or repeated annotation source references"}},
        {"self overlay",
         [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.overlaySources = {{"osm", std::string(64, 'a')}}}; },
         {"INVALID_OVERLAY", "Invalid or repeated annotation source references"}},
        {"short revision",
         [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.overlaySources = {{"x", std::string(63, 'a')}}}; },
         {"INVALID_OVERLAY", "Invalid or repeated annotation source references"}},
        {"clipping without raster",
         [](TaskSpec& s, SourceDescriptor&) {
             s.outputFormats = {OutputFormat::mbtiles};
             // The ring ends on its first point, so it passes the ring check and the refusal comes
             // from the missing raster format.
             s.boundary = BoundaryGeometry{{{{{116.3, 39.9}, {116.4, 39.9}, {116.4, 40.0}, {116.3, 39.9}}}}};
         },
         {"INVALID_BOUNDARY", "Polygon clipping requires GeoTIFF, PNG or JPEG output; tile containers preserve complete source tiles"}},
        {"open ring",
         [](TaskSpec& s, SourceDescriptor&) {
             // Four points, like the valid ring, but the last one differs from the first.
             s.boundary = BoundaryGeometry{{{{{116.3, 39.9}, {116.4, 39.9}, {116.4, 40.0}, {116.35, 39.95}}}}};
         },
         {"INVALID_BOUNDARY", "Boundary rings must be closed"}},
        {"zoom above source", [](TaskSpec& s, SourceDescriptor&) { s.zoomLevels = {20}; }, zoom_range},
        {"zoom below source", [](TaskSpec&, SourceDescriptor& d) { d.minZoom = 11; }, zoom_range},
        {"antimeridian", [](TaskSpec& s, SourceDescriptor&) { s.bounds = {170, 0, -170, 10}; },
         {"INVALID_SPEC", "invalid WGS84 bounds; antimeridian areas must be split"}},
        {"tile limit", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxTiles = 1; },
         {"RESOURCE_LIMIT", "4 tiles exceed the selected limit of 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so an edit cannot leak into the next case.
        TaskSpec spec = request();
        SourceDescriptor source = descriptor();
        c.edit(spec, source);
        EXPECT_EQ(refusal(spec, source), c.expected);
    }
}

// Each request breaks two neighbouring rules at once: the earlier rule's refusal wins, so
// swapping any two checks shows here.
TEST(ImageryPlanning, EarlierRuleWinsWhenTwoAreBroken) {
    // Creates the options only when absent. Two rules that both edit them can then be combined
    // without the second wiping out what the first has set.
    auto options = [](TaskSpec& s) -> ExportOptions& {
        if (!s.exportOptions) s.exportOptions = ExportOptions{};
        return *s.exportOptions;
    };
    const auto open_ring = [] {
        return BoundaryGeometry{{{{{116.3, 39.9}, {116.4, 39.9}, {116.4, 40.0}, {116.35, 39.95}}}}};
    };
    const auto closed_ring = [] {
        return BoundaryGeometry{{{{{116.3, 39.9}, {116.4, 39.9}, {116.4, 40.0}, {116.3, 39.9}}}}};
    };
    // Unlike the table above, these edits need std::function because some lambdas capture the
    // helpers by reference. The helpers must therefore be declared before the rules and outlive
    // them.
    struct Rule {
        const char* name;
        std::function<void(TaskSpec&, SourceDescriptor&)> edit;
        CommandError expected;
    };
    // The position in this list is the expected precedence. A new check in the planner needs its
    // rule inserted at the matching place, since only neighbours are paired; the chain of
    // neighbours then fixes the whole order.
    const std::vector<Rule> rules = {
        {"source permission", [](TaskSpec& s, SourceDescriptor&) { s.sourceId = "other"; },
         {"SOURCE_UNAUTHORIZED", "Select a registered source that permits bulk downloads"}},
        {"source metadata", [](TaskSpec&, SourceDescriptor& d) { d.tileSize = 384; },
         {"INVALID_SOURCE", "Source metadata is incomplete or unsupported"}},
        {"output folder", [](TaskSpec& s, SourceDescriptor&) { s.outputDirectory = "relative/run"; },
         {"INVALID_SPEC", "Output directory must be an absolute path without parent traversal"}},
        {"zooms and formats", [](TaskSpec& s, SourceDescriptor&) { s.outputFormats.clear(); },
         {"INVALID_SPEC", "Choose at least one zoom level and output format"}},
        {"limits", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxTiles = 0; },
         {"INVALID_SPEC", "Resource limits exceed supported bounds"}},
        {"boundary", [&](TaskSpec& s, SourceDescriptor&) { s.boundary = open_ring(); },
         {"INVALID_BOUNDARY", "Boundary rings must be closed"}},
        {"finite bounds", [](TaskSpec& s, SourceDescriptor&) { s.bounds[0] = NAN; },
         {"INVALID_SPEC", "Bounds must be finite numbers"}},
        {"jpeg quality", [&](TaskSpec& s, SourceDescriptor&) { options(s).jpegQuality = 0; },
         {"INVALID_SPEC", "JPEG quality must be between 1 and 100"}},
        {"native pixels", [&](TaskSpec& s, SourceDescriptor&) { options(s).pixelValueMode = PixelValueMode::native; },
         {"RASTER_ANALYSIS_UNSUPPORTED", "This imagery pipeline exports rendered RGB/RGBA pixels and cannot preserve original scientific bands or radiance values. Use a raw scientific raster acquisition workflow, or explicitly choose visualization output; a GeoTIFF filename does not make rendered imagery analytical data."}},
        {"crs text", [&](TaskSpec& s, SourceDescriptor&) { options(s).targetCrs = "CRS:84"; },
         {"INVALID_OUTPUT_CRS", "请提供有效的 EPSG 编号；投影带号或中央经线不明确时先询问用户"}},
        {"crs and containers",
         [&](TaskSpec& s, SourceDescriptor&) {
             options(s).targetCrs = "EPSG:4326";
             // Appended to the baseline GeoTIFF rather than replacing it, so format edits from a
             // neighbouring rule survive.
             s.outputFormats.push_back(OutputFormat::mbtiles);
         },
         {"OUTPUT_CRS_FORMAT_CONFLICT", "瓦片容器固定为 EPSG:3857；请使用 GeoTIFF、PNG 或 JPEG，或重新确认坐标系"}},
        {"elevation output",
         [&](TaskSpec& s, SourceDescriptor&) {
             options(s).elevationEncoding = ElevationEncoding::terrarium;
             // The extra PNG is what breaks the rule; elevation with GeoTIFF alone would plan.
             s.outputFormats.push_back(OutputFormat::png);
         },
         {"INVALID_DEM_OUTPUT", "Elevation requires GeoTIFF only, without annotation overlays"}},
        {"overlays",
         [&](TaskSpec& s, SourceDescriptor&) { options(s).overlaySources.push_back({"osm", std::string(64, 'a')}); },
         {"INVALID_OVERLAY", "Invalid or repeated annotation source references"}},
        {"clipping",
         [&](TaskSpec& s, SourceDescriptor&) {
             if (!s.boundary) s.boundary = closed_ring();
             // Replaces the whole list, because a single remaining raster format would make
             // clipping acceptable.
             s.outputFormats = {OutputFormat::mbtiles};
         },
         {"INVALID_BOUNDARY", "Polygon clipping requires GeoTIFF, PNG or JPEG output; tile containers preserve complete source tiles"}},
        {"zoom range", [](TaskSpec& s, SourceDescriptor&) { s.zoomLevels = {20}; },
         {"INVALID_SPEC", "Requested zoom is outside the source range"}},
        {"tile grid", [](TaskSpec& s, SourceDescriptor&) { s.bounds = {170, 0, -170, 10}; },
         {"INVALID_SPEC", "invalid WGS84 bounds; antimeridian areas must be split"}},
        {"tile limit", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxTiles = 1; },
         {"RESOURCE_LIMIT", "4 tiles exceed the selected limit of 1"}},
        {"decoded limit", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxDecodedRgbaBytes = 1; },
         {"RESOURCE_LIMIT", "1048576 decoded bytes exceed the selected limit"}},
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i].name);
        TaskSpec spec = request();
        SourceDescriptor source = descriptor();
        rules[i].edit(spec, source);
        // First the rule by itself, which proves that its edit really triggers the expected
        // refusal before the pair is tried.
        EXPECT_EQ(refusal(spec, source), rules[i].expected) << "alone";
        // The last rule has no successor to be paired with.
        if (i + 1 == rules.size()) break;
        spec = request();
        source = descriptor();
        rules[i + 1].edit(spec, source);
        // The earlier rule is applied last so that its edit stands when both write the same field.
        // For "crs text" and "crs and containers" the target first becomes EPSG:4326 and then
        // CRS:84; the other way round the bad text would be overwritten and the wrong refusal
        // would appear.
        rules[i].edit(spec, source);
        EXPECT_EQ(refusal(spec, source), rules[i].expected) << "with " << rules[i + 1].name;
    }
}

// The accepting side of the limits refused above: maximum zoom 22 against 23, a million tiles
// against one more, JPEG quality 1 and 100 against 0 and 101.
TEST(ImageryPlanning, AcceptedEdges) {
    struct Case {
        const char* name;
        void (*edit)(TaskSpec&, SourceDescriptor&);
    };
    const Case cases[] = {
        {"max zoom 22", [](TaskSpec&, SourceDescriptor& d) { d.maxZoom = 22; }},
        {"max tiles 1000000", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxTiles = 1'000'000; }},
        {"decoded 2^40", [](TaskSpec& s, SourceDescriptor&) { s.limits.maxDecodedRgbaBytes = kMaxPlanDecodedBytes; }},
        {"jpeg quality 1", [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.jpegQuality = 1}; }},
        {"jpeg quality 100", [](TaskSpec& s, SourceDescriptor&) { s.exportOptions = ExportOptions{.jpegQuality = 100}; }},
        {"3857 with mbtiles",
         [](TaskSpec& s, SourceDescriptor&) {
             // A container is compatible with an explicit target CRS as long as it is EPSG:3857.
             s.outputFormats = {OutputFormat::mbtiles};
             s.exportOptions = ExportOptions{.targetCrs = "EPSG:3857"};
         }},
        {"four overlays",
         [](TaskSpec& s, SourceDescriptor&) {
             // The revisions cover upper-case and lower-case letters and digits, each 64
             // characters long.
             s.exportOptions = ExportOptions{.overlaySources = {{"a", std::string(64, 'A')},
                                                                {"b", std::string(64, 'f')},
                                                                {"c", std::string(64, '0')},
                                                                {"d", std::string(64, '9')}}};
         }},
        {"boundary with jpeg",
         [](TaskSpec& s, SourceDescriptor&) {
             // One raster format beside the container is enough to permit clipping.
             s.outputFormats = {OutputFormat::mbtiles, OutputFormat::jpeg};
             s.boundary = BoundaryGeometry{{{{{116.3, 39.9}, {116.4, 39.9}, {116.4, 40.0}, {116.3, 39.9}}}}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskSpec spec = request();
        SourceDescriptor source = descriptor();
        c.edit(spec, source);
        // The result is dropped because planned() does the checking itself.
        planned(spec, source);
    }
}

TEST(ImageryPlanning, NormalisesCrsBoundaryAndElevation) {
    TaskSpec spec = request();
    spec.exportOptions = ExportOptions{.targetCrs = " epsg:4326 "};
    EXPECT_EQ(planned(spec).spec.exportOptions->targetCrs, "EPSG:4326");

    spec = request();
    spec.outputFormats = {OutputFormat::jpeg};
    spec.boundary = BoundaryGeometry{{{{{116.35, 39.91}, {116.38, 39.91}, {116.38, 39.95}, {116.35, 39.91}}}}};
    // These bounds have nothing to do with the ring. The plan is expected to replace them with the
    // ring's bounding box: least longitude and latitude, then greatest, which gives 116.35, 39.91,
    // 116.38, 39.95.
    spec.bounds = {0, 0, 1, 1};
    EXPECT_EQ(planned(spec).spec.bounds, (std::array<double, 4>{116.35, 39.91, 116.38, 39.95}));

    auto terrain = descriptor();
    // The encoding is set on the source while the request carries no export options. The planner
    // must create them and copy the encoding in, leaving the other options at their defaults.
    terrain.elevationEncoding = ElevationEncoding::terrarium;
    auto plan = planned(request(), terrain);
    // Fatal, because the following lines dereference the optional.
    ASSERT_TRUE(plan.spec.exportOptions);
    EXPECT_EQ(*plan.spec.exportOptions, ExportOptions{.elevationEncoding = ElevationEncoding::terrarium});
    EXPECT_EQ(plan.spec.exportOptions->jpegQuality, 90);
    TaskSpec png = request();
    png.outputFormats = {OutputFormat::geotiff, OutputFormat::png};
    // The request does not mention elevation, yet PNG is refused: the encoding taken from the
    // source counts in the output check as if it had been requested.
    EXPECT_EQ(refusal(png, terrain),
              CommandError("INVALID_DEM_OUTPUT", "Elevation requires GeoTIFF only, without annotation overlays"));
}

}  // namespace
}  // namespace tellan::task_engine
