// The JSON forms of the core's records that tool results carry: the bundle manifest, the
// cache inventory, the failure diagnostic and the export option enumerations, as text
// (declared order) and as tool values (key order).
#include <gtest/gtest.h>

#include <limits>

#include "headless_tools/tool_args.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/failure_diagnostic.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::headless_tools {
namespace {

// Builds records by hand, writes them as JSON and compares the result with exact literals, so a
// renamed, reordered or newly omitted member fails here. Two forms are held side by side:
// json::to_text on a record writes members in declared order, while tool_result turns the record
// into a json::Value whose members come out in key order. The enumerations run the other way, from
// a json::Value through json::from_value, where a near miss must be refused. The tests share no
// state and need no fixture, so their order does not matter.
TEST(CarriedRecords, ManifestPiecesWriteTheirMembersInOrderAndSkipWhatIsAbsent) {
    // The bounds are given as integers but held as floating point, so 1 is written as 1.0 in the
    // expected text below.
    core::Asset asset{.id = "a1", .kind = "raster", .role = "data", .path = "tiles.mbtiles",
                      .mimeType = "application/vnd.sqlite3", .bytes = 42, .sha256 = "ab", .crs = "EPSG:3857",
                      .bounds = {1, 2, 3, 4}};
    EXPECT_EQ(json::to_text(asset),
              R"({"id":"a1","kind":"raster","role":"data","path":"tiles.mbtiles","mimeType":"application/vnd.sqlite3",)"
              R"("bytes":42,"sha256":"ab","crs":"EPSG:3857","bounds":[1.0,2.0,3.0,4.0]})");
    // The two absences differ: an empty `missing` list is left out, while an empty `warnings` list
    // and a zero count are still written.
    EXPECT_EQ(json::to_text(core::Quality{.status = "complete"}), R"({"status":"complete","missingTiles":0,"warnings":[]})");
    EXPECT_EQ(json::to_text(core::Quality{.status = "partial", .missingTiles = 1, .missing = {{3, 4, 5}}}),
              R"({"status":"partial","missingTiles":1,"missing":[{"zoom":3,"x":4,"y":5}],"warnings":[]})");

    // Designated initializers must follow declaration order, so createdAt is declared before
    // bounds and bounds before assets; key order reverses these three.
    core::Manifest manifest{.schemaVersion = "0.1", .kind = "imagery", .id = "b1", .name = "n",
                            .createdAt = "2025-03-01T00:00:00Z", .bounds = {1, 2, 3, 4}, .assets = {asset}};
    // The tool value holds the same members as the text form, in key order.
    const auto value = tool_result(manifest).value();
    // Parsing the text form back gives a value to compare with, so a member present in one form
    // but not in the other fails here.
    EXPECT_EQ(value, json::parse(json::to_text(manifest)).value());
    const std::string text = json::to_text(value);
    EXPECT_LT(text.find("\"assets\""), text.find("\"bounds\""));
    EXPECT_LT(text.find("\"bounds\""), text.find("\"createdAt\""));
}

TEST(CarriedRecords, CacheEntriesAndFailureDiagnostics) {
    // An unset sourceRevision is written as null instead of being dropped, unlike the empty
    // `missing` list of core::Quality.
    EXPECT_EQ(json::to_text(core::JobCacheEntry{.jobId = "j", .tileCount = 2, .bytes = 9}),
              R"({"jobId":"j","tileCount":2,"bytes":9,"sourceRevision":null,"bindingPresent":false})");
    EXPECT_EQ(json::to_text(core::SharedCacheEntry{.revision = "r", .tileCount = 1, .bytes = 2, .expiredTiles = 3}),
              R"({"revision":"r","tileCount":1,"bytes":2,"expiredTiles":3})");
    // The diagnostic holds one of several failure types; the type held decides the `kind` tag, and
    // its own members follow the tag at the same level.
    EXPECT_EQ(json::to_text(core::FailureDiagnostic{core::NetworkFailure{core::NetworkCause::response_body}}),
              R"({"kind":"network","cause":"response_body"})");
    EXPECT_EQ(json::to_text(core::FailureDiagnostic{core::SourceAccessFailure{403, "tiles.example", "osm", true}}),
              R"({"kind":"sourceAccess","httpStatus":403,"host":"tiles.example","sourceId":"osm","authenticationConfigured":true})");
}

TEST(CarriedRecords, ExportEnumerationsReadExactNames) {
    struct Case {
        const char* json;
        bool ok;
    };
    // A name is accepted as a plain string or as an object with that one key and a null payload.
    // Other casing, a number, a payload that is not null, or a second key is refused.
    for (const Case& c : {Case{R"("lzw")", true}, Case{R"({"lzw":null})", true}, Case{R"("LZW")", false},
                          Case{"1", false}, Case{R"({"lzw":1})", false}, Case{R"({"lzw":null,"none":null})", false}}) {
        // Each input is well-formed JSON, so parse succeeds and a refusal can come only from the
        // conversion to the enumeration.
        auto read = json::from_value<task_engine::TiffCompression>(json::parse(c.json).value());
        EXPECT_EQ(read.has_value(), c.ok) << c.json;
        if (c.ok) EXPECT_EQ(*read, task_engine::TiffCompression::lzw);
    }
    EXPECT_TRUE(json::from_value<task_engine::RasterResampling>(json::Value("cubic")));
    EXPECT_FALSE(json::from_value<task_engine::RasterResampling>(json::Value("Cubic")));
}

TEST(CarriedRecords, PlanRecordsWriteDeclaredOrderAsTextAndKeyOrderAsValues) {
    // The numbers agree with each other: x runs from 1 to 4 inclusive, which is 4 columns, y from
    // 2 to 5 gives 4 rows, and 4 × 4 is 16 tiles. JSON has no NaN, so the first bound must come
    // out as null and keep its place in the array.
    core::PlanTileGrid grid{.zoom = 3, .xMin = 1, .yMin = 2, .xMax = 4, .yMax = 5, .columns = 4, .rows = 4,
                            .tileCount = 16, .pixelWidth = 1024, .pixelHeight = 1024,
                            .actualBounds = {std::numeric_limits<double>::quiet_NaN(), 2, 3, 4}};
    EXPECT_EQ(json::to_text(grid),
              R"({"zoom":3,"xMin":1,"yMin":2,"xMax":4,"yMax":5,"columns":4,"rows":4,"tileCount":16,)"
              R"("pixelWidth":1024,"pixelHeight":1024,"actualBounds":[null,2.0,3.0,4.0]})");
    // The same grid as a tool value: the keys are sorted, so actualBounds moves from last to first
    // and zoom from first to last.
    EXPECT_EQ(json::to_text(tool_result(grid).value()),
              R"({"actualBounds":[null,2.0,3.0,4.0],"columns":4,"pixelHeight":1024,"pixelWidth":1024,"rows":4,)"
              R"("tileCount":16,"xMax":4,"xMin":1,"yMax":5,"yMin":2,"zoom":3})");
    // The second limit is 2^40, too large for 32 bits; it must be written as plain digits, without
    // truncation or an exponent.
    EXPECT_EQ(json::to_text(task_engine::ResourceLimits{1000000, 1099511627776}),
              R"({"maxTiles":1000000,"maxDecodedRgbaBytes":1099511627776})");

    for (const char* name : {"geotiff", "mbtiles", "png", "jpeg", "gpkg", "tiles"})
        EXPECT_TRUE(json::from_value<task_engine::OutputFormat>(json::Value(name))) << name;
    // Matching neither folds case, trims spaces nor knows abbreviations: "tif" is no substitute
    // for "geotiff".
    for (const char* name : {"GeoTIFF", " png", "tif"})
        EXPECT_FALSE(json::from_value<task_engine::OutputFormat>(json::Value(name))) << name;
    EXPECT_TRUE(json::from_value<task_engine::SchemaVersion>(json::Value("0.1")));
    // The version is compared as text, not as a number: "0.10" is refused although it equals 0.1
    // numerically, and so is the JSON number 0.1.
    for (json::Value bad : {json::Value("0.10"), json::Value("0.1 "), json::Value("1"), json::Value(0.1)})
        EXPECT_FALSE(json::from_value<task_engine::SchemaVersion>(bad)) << json::to_text(bad);
}

}  // namespace
}  // namespace tellan::headless_tools
