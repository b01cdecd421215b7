// The ledger's JSON bodies: writer output byte for byte, reading rules and error texts.
#include <gtest/gtest.h>

#include <cmath>

#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace json = tellan::json;
using tellan::UtcTime;

namespace tellan::task_engine {
namespace {

// Pins down the JSON text of the ledger's records: what the writers produce, byte for byte, and
// what the readers accept or refuse, with the exact error. The helpers read a record, return the
// error of a failed read, or read and write again to show the normal form. Reading is tested from
// text, where errors end in a line and column, and from parsed values, where they have no
// position. Since stored bodies must stay readable, a changed string in these tests means a
// changed format.
template <class T>
T read(std::string_view text) {
    auto r = json::from_text<T>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return r ? *r : T{};
}
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    // The marker stands for a successful read, so a case that should be refused but is accepted
    // shows up as a plain mismatch.
    return r ? std::string("<read>") : r.error();
}
// Reading then writing gives `expected`.
template <class T>
void expect_rewrite(std::string_view text, std::string_view expected) {
    // Goes through read, so input that does not parse is reported there with its own error before
    // the texts are compared.
    EXPECT_EQ(json::to_text(read<T>(text)), expected) << text;
}

// The smallest complete spec, without the optional fields. Its bounds are whole numbers on
// purpose: they come back as 1.0, 2.0 and so on, which shows that the writer formats them as
// floating point. The plan tests embed it too.
constexpr std::string_view kSpec =
    R"({"schemaVersion":"0.1","kind":"imagery","sourceId":"osm","bounds":[1,2,3,4],"zoomLevels":[3],)"
    R"("outputFormats":["png"],"outputDirectory":"/w/out","limits":{"maxTiles":10,"maxDecodedRgbaBytes":20}})";

TEST(TaskSpecRecord, WritesInDeclaredOrderWithOmissions) {
    auto spec = read<TaskSpec>(kSpec);
    EXPECT_EQ(json::to_text(spec),
              R"({"schemaVersion":"0.1","kind":"imagery","sourceId":"osm","bounds":[1.0,2.0,3.0,4.0],"zoomLevels":[3],)"
              R"("outputFormats":["png"],"outputDirectory":"/w/out","limits":{"maxTiles":10,"maxDecodedRgbaBytes":20}})");
    // null reads as absent and is left out on writing
    std::string with_nulls(kSpec);
    // Inserts just before the closing brace, so the two nulls become the last members of the
    // object.
    with_nulls.insert(with_nulls.size() - 1, R"(,"boundary":null,"exportOptions":null)");
    EXPECT_EQ(read<TaskSpec>(with_nulls), spec);
    // The braces nest as polygons, rings, points and coordinates; the ring repeats its first point
    // at the end to close.
    spec.boundary = BoundaryGeometry{{{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}}};
    // Options that are present but untouched still write four members, so an empty ExportOptions
    // is not the same as none.
    spec.exportOptions = ExportOptions{};
    EXPECT_EQ(json::to_text(spec),
              R"({"schemaVersion":"0.1","kind":"imagery","sourceId":"osm","bounds":[1.0,2.0,3.0,4.0],)"
              R"("boundary":{"polygons":[[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]]]},"zoomLevels":[3],)"
              R"("outputFormats":["png"],"exportOptions":{"compression":"none","buildPyramid":false,)"
              R"("generateSidecars":false,"jpegQuality":90},"outputDirectory":"/w/out",)"
              R"("limits":{"maxTiles":10,"maxDecodedRgbaBytes":20}})");
    EXPECT_EQ(read<TaskSpec>(json::to_text(spec)), spec);
}

TEST(TaskSpecRecord, RefusesBadShapes) {
    // Each error is raised as soon as the reader reaches it, which is why these fragments can
    // leave out most fields: a missing field is reported when the object closes. The column points
    // at the last character read. In the first case the value "0.2" fills columns 18 to 22, so the
    // error says 22; in the duplicate case column 24 ends the second key.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"schemaVersion":"0.2"})", "unknown variant `0.2`, expected `0.1` at line 1 column 22"},
        {R"({"kind":"vector"})", "unknown variant `vector`, expected `imagery` at line 1 column 16"},
        {R"({"outputFormats":["tif"]})",
         "unknown variant `tif`, expected one of `geotiff`, `mbtiles`, `png`, `jpeg`, `gpkg`, `tiles` at line 1 column 23"},
        {R"({"zoomLevel":[1]})",
         "unknown field `zoomLevel`, expected one of `schemaVersion`, `kind`, `sourceId`, `bounds`, `boundary`, "
         "`zoomLevels`, `outputFormats`, `exportOptions`, `outputDirectory`, `limits` at line 1 column 12"},
        {R"({"kind":"imagery","kind":"imagery"})", "duplicate field `kind` at line 1 column 24"},
        {R"({"schemaVersion":"0.1","kind":"imagery"})", "missing field `sourceId` at line 1 column 40"},
        {R"({"bounds":[1,2,3]})", "invalid length 3, expected an array of length 4 at line 1 column 17"},
        {R"({"zoomLevels":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
        {R"({"zoomLevels":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 17"},
        {R"({"limits":{"maxTiles":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
        {R"({"limits":{"maxTiles":1}})", "missing field `maxDecodedRgbaBytes` at line 1 column 24"},
        {R"({"boundary":{"polygons":[[[[1]]]]}})", "invalid length 1, expected an array of length 2 at line 1 column 30"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(error_of<TaskSpec>(text), error) << text;
}

TEST(ExportOptionsRecord, DefaultsAndOmissions) {
    // Four members are written at all times. The others disappear when they hold their default, so
    // an explicit "nearest", false or empty list is written the same as no entry. A jpegQuality of
    // 0 is kept as a real value and does not turn into the default 90. The last case also shows
    // that output order is fixed, whatever the order of the input.
    const std::pair<std::string_view, std::string_view> rewrites[] = {
        {"{}", R"({"compression":"none","buildPyramid":false,"generateSidecars":false,"jpegQuality":90})"},
        {R"({"resampling":"nearest","cacheOnly":false,"reuseVerifiedCache":false,"overlaySources":[]})",
         R"({"compression":"none","buildPyramid":false,"generateSidecars":false,"jpegQuality":90})"},
        {R"({"pixelValueMode":null,"targetCrs":null,"elevationEncoding":null})",
         R"({"compression":"none","buildPyramid":false,"generateSidecars":false,"jpegQuality":90})"},
        {R"({"elevationEncoding":"terrarium","jpegQuality":0,"resampling":"cubic","cacheOnly":true,"pixelValueMode":"native",)"
         R"("targetCrs":"EPSG:4326","reuseVerifiedCache":true,"compression":"lzw","buildPyramid":true,"generateSidecars":true,)"
         R"("overlaySources":[{"configRevision":"ab","sourceId":"x"}]})",
         R"({"pixelValueMode":"native","targetCrs":"EPSG:4326","resampling":"cubic","cacheOnly":true,"reuseVerifiedCache":true,)"
         R"("compression":"lzw","buildPyramid":true,"generateSidecars":true,"jpegQuality":0,)"
         R"("overlaySources":[{"sourceId":"x","configRevision":"ab"}],"elevationEncoding":"terrarium"})"},
    };
    for (auto [in, out] : rewrites) expect_rewrite<ExportOptions>(in, out);
    // Null is accepted for the three optional members above, but not for those that have a plain
    // default, such as resampling and cacheOnly. The rest are a number above 255, a misspelt key,
    // unknown names, and overlay references with a member missing or one too many.
    for (std::string_view refused : {R"({"resampling":null})", R"({"cacheOnly":null})", R"({"jpegQuality":256})",
                                     R"({"buildPyramids":true})", R"({"compression":"jpeg"})",
                                     R"({"resampling":"lanczos"})", R"({"elevationEncoding":"mapbox"})",
                                     R"({"overlaySources":[{"sourceId":"x"}]})",
                                     R"({"overlaySources":[{"sourceId":"x","configRevision":"a","z":1}]})"})
        EXPECT_NE(error_of<ExportOptions>(refused), "<read>") << refused;
}

TEST(ExportOptionsRecord, OverlayReferenceRule) {
    // A valid revision is 64 hex digits in either case; the variants below each break one part of
    // that.
    const std::string hex(64, 'a');
    const std::string upper(64, 'F');
    using Refs = std::vector<OverlaySourceRef>;
    // The function returns true for a bad list, so false here means that having no overlays is
    // fine.
    EXPECT_FALSE(overlay_refs_invalid("base", {}));
    // Different overlays may share a revision, since the source id is what has to be unique.
    EXPECT_FALSE(overlay_refs_invalid("base", Refs{{"a", hex}, {"b", upper}, {"c", hex}, {"d", hex}}));
    // The base source cannot also be its own overlay.
    EXPECT_TRUE(overlay_refs_invalid("base", Refs{{"base", hex}}));
    // The same id twice is refused even though the revisions differ.
    EXPECT_TRUE(overlay_refs_invalid("base", Refs{{"a", hex}, {"a", upper}}));
    EXPECT_TRUE(overlay_refs_invalid("base", Refs{{"a", std::string(63, 'a')}}));
    EXPECT_TRUE(overlay_refs_invalid("base", Refs{{"a", std::string(65, 'a')}}));
    // The length is right at 63 + 1, so the letter g alone makes it invalid.
    EXPECT_TRUE(overlay_refs_invalid("base", Refs{{"a", std::string(63, 'a') + "g"}}));
}

TEST(PlanRecord, ReadsWritesAndDefaultsDiskBudget) {
    // Leaves out requiredFreeDiskBytes, as a body without that field would, and gives the times
    // with an offset and with a short fraction to test how they are normalised.
    std::string body = R"({"schemaVersion":"0.1","spec":)" + std::string(kSpec) +
                       R"(,"sourceName":"OSM","attribution":"a","license":"l","sourceFingerprint":"f","policyVersion":"p",)"
                       R"("tileGrids":[{"zoom":3,"xMin":1,"yMin":2,"xMax":3,"yMax":4,"columns":3,"rows":3,"tileCount":9,)"
                       R"("pixelWidth":768,"pixelHeight":768,"actualBounds":[0,0,1,1]}],"totalTiles":9,)"
                       R"("decodedRgbaBytes":18446744073709551615,"createdAt":"2025-03-01T16:15:00+08:00",)"
                       R"("expiresAt":"2025-03-01T08:45:00.5Z","planHash":"h"})";
    auto plan = read<Plan>(body);
    EXPECT_EQ(plan.requiredFreeDiskBytes, 0u);
    // This is the largest unsigned 64-bit number. A double cannot hold it exactly, so the reader
    // must keep integers as integers.
    EXPECT_EQ(plan.decodedRgbaBytes, 18446744073709551615u);
    const std::string text = json::to_text(plan);
    EXPECT_NE(text.find(R"("actualBounds":[0.0,0.0,1.0,1.0]}])"), std::string::npos) << text;
    // The missing field is written out as 0 from now on. 16:15 at +08:00 becomes 08:15 in UTC, and
    // a fraction of .5 is padded to three digits.
    EXPECT_NE(text.find(R"("requiredFreeDiskBytes":0,"createdAt":"2025-03-01T08:15:00Z","expiresAt":"2025-03-01T08:45:00.500Z")"),
              std::string::npos)
        << text;
    // The rewritten text differs from the input but reads back to an equal plan, so normalising
    // loses nothing.
    EXPECT_EQ(read<Plan>(text), plan);
    // Compares the first 22 characters, which end after the field name, and leaves out the long
    // list of expected names.
    EXPECT_EQ(error_of<Plan>(R"({"note":1})").substr(0, 22), "unknown field `note`, ");
    EXPECT_EQ(error_of<Plan>(R"({"totalTiles":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 16");
    // The missing planId is noticed at the closing brace: 8 characters of opening text, the plan
    // itself and the brace make size + 9.
    EXPECT_EQ(error_of<StoredPlan>(R"({"plan":)" + text + "}"), "missing field `planId` at line 1 column " +
                                                                    std::to_string(text.size() + 9));
}

// Plans and stored plans as the tool executor, partition records and restored history
// hand them over: JSON values and lists, map and array forms, unknown keys refused.
TEST(PlanRecord, ReadingFormsFromValuesAndLists) {
    const std::string grid =
        R"({"zoom":3,"xMin":1,"yMin":2,"xMax":3,"yMax":4,"columns":3,"rows":3,"tileCount":9,"pixelWidth":768,)"
        R"("pixelHeight":768,"actualBounds":[0,0,1,1]})";
    // The first ten values of a plan in declared order, without the enclosing brackets, so that
    // each case can append its own ending.
    const std::string head = R"("0.1",)" + std::string(kSpec) + R"(,"OSM","a","l","f","p",[)" + grid + "],9,36";
    const std::string plan = R"({"schemaVersion":"0.1","spec":)" + std::string(kSpec) +
                             R"(,"sourceName":"OSM","attribution":"a","license":"l","sourceFingerprint":"f",)"
                             R"("policyVersion":"p","tileGrids":[)" + grid +
                             R"(],"totalTiles":9,"decodedRgbaBytes":36,"createdAt":"2025-03-01T08:15:00Z",)"
                             R"("expiresAt":"2025-03-01T08:45:00Z","planHash":"h"})";
    auto value = [](const std::string& text) { return json::parse(text).value(); };
    // The type is passed as an empty tag object because a lambda's template parameter is awkward
    // to name in a call.
    auto value_error = [&]<class T>(std::type_identity<T>, const std::string& text) {
        auto r = json::from_value<T>(value(text));
        return r ? std::string("<read>") : r.error();
    };
    using PlanList = std::type_identity<std::vector<StoredPlan>>;

    // One list mixes both forms: the first plan is an object, the second an array of values by
    // position.
    auto stored = json::from_value<std::vector<StoredPlan>>(
        value(R"([{"planId":"p1","plan":)" + plan + R"(},["p2",[)" + head + R"(,7,"2025-03-01T08:15:00Z","2025-03-01T08:45:00Z","h"]]])"));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 2u);
    // The object form may leave the field out and gets 0; the array form has to fill its place to
    // reach the times after it, here with 7.
    EXPECT_EQ((*stored)[0].plan.requiredFreeDiskBytes, 0u);
    EXPECT_EQ((*stored)[1].plan.requiredFreeDiskBytes, 7u);
    EXPECT_EQ((*stored)[1].plan.tileGrids, (*stored)[0].plan.tileGrids);
    EXPECT_EQ(json::from_value<std::vector<StoredPlan>>(value("[]")).value(), std::vector<StoredPlan>{});

    // The same records read from text must give the same result as from parsed values.
    auto from_text = json::from_text<std::vector<Plan>>("[" + plan + "," + plan + "]");
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(from_text->at(1), (*stored)[0].plan);
    auto grids = json::from_text<std::vector<PlanTileGrid>>("[" + grid + "]");
    ASSERT_TRUE(grids);
    EXPECT_EQ(grids->front(), (*stored)[0].plan.tileGrids.front());

    std::string no_hash = plan;
    // The 15 characters are the comma, the quoted key, the colon and the quoted value, so what
    // remains is still valid JSON.
    no_hash.replace(no_hash.find(R"(,"planHash":"h")"), 15, "");
    std::string bad_time = plan;
    // find returns the first match, which is createdAt; expiresAt holds a different time and stays
    // valid.
    bad_time.replace(bad_time.find("2025-03-01T08:15:00Z"), 20, "yesterday");
    std::string negative = plan;
    negative.replace(negative.find(R"("totalTiles":9)"), 14, R"("totalTiles":-9)");
    // The short array holds ten values, but the error says 11: the eleventh,
    // requiredFreeDiskBytes, falls back to its default, and createdAt is the first value that
    // cannot be done without. One value beyond the fourteen is refused as well. In the last case
    // "version" is reported and not "zz", because the keys of a parsed object are visited in
    // ascending order.
    const std::pair<std::string, std::string> plan_errors[] = {
        {no_hash, "missing field `planHash`"},
        {bad_time, "input contains invalid characters"},
        {negative, "invalid value: integer `-9`, expected u64"},
        {"[" + head + "]", "invalid length 11, expected struct Plan with 14 elements"},
        {"[" + head + R"(,0,"2025-03-01T08:15:00Z","2025-03-01T08:45:00Z","h",null])",
         "invalid length 15, expected fewer elements in array"},
        {R"({"zz":1,"version":2})",
         "unknown field `version`, expected one of `schemaVersion`, `spec`, `sourceName`, `attribution`, `license`, "
         "`sourceFingerprint`, `policyVersion`, `tileGrids`, `totalTiles`, `decodedRgbaBytes`, `requiredFreeDiskBytes`, "
         "`createdAt`, `expiresAt`, `planHash`"},
    };
    for (const auto& [text, error] : plan_errors) EXPECT_EQ(value_error(std::type_identity<Plan>{}, text), error) << text;

    std::string wide = grid;
    // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold.
    wide.replace(wide.find(R"("xMax":3)"), 8, R"("xMax":4294967296)");
    // Out-of-range numbers are refused and not wrapped or cut. As with the spec, a bad value is
    // reported before the fields that are missing.
    const std::pair<std::string, std::string> grid_errors[] = {
        {R"({"zoom":256})", "invalid value: integer `256`, expected u8"},
        {wide, "invalid value: integer `4294967296`, expected u32"},
        {R"({"actualBounds":[0,0,1]})", "invalid length 3, expected an array of length 4"},
        {R"({"level":1})",
         "unknown field `level`, expected one of `zoom`, `xMin`, `yMin`, `xMax`, `yMax`, `columns`, `rows`, "
         "`tileCount`, `pixelWidth`, `pixelHeight`, `actualBounds`"},
    };
    for (const auto& [text, error] : grid_errors)
        EXPECT_EQ(value_error(std::type_identity<PlanTileGrid>{}, text), error) << text;

    // The outer value must be a list, and each entry is read by the same rules as a single plan.
    // An error inside the nested plan is passed up without saying which entry it came from.
    const std::pair<std::string, std::string> list_errors[] = {
        {R"({"plans":[]})", "invalid type: map, expected a sequence"},
        {R"([{"version":1,"planId":"p"}])", "unknown field `version`, expected `planId` or `plan`"},
        // Keys are taken in ascending order, so `plan` fails before `version` is seen.
        {R"([{"version":1,"planId":"p","plan":{}}])", "missing field `schemaVersion`"},
        {R"([[7,{}]])", "invalid type: integer `7`, expected a string"},
        {R"([["p"]])", "invalid length 1, expected struct StoredPlan with 2 elements"},
        {R"([{"planId":"p"}])", "missing field `plan`"},
    };
    for (const auto& [text, error] : list_errors) EXPECT_EQ(value_error(PlanList{}, text), error) << text;
}

TEST(PlanRecord, BoundsNormalisation) {
    // Values are rounded to eight decimal places: 116.3912345649 becomes 116.39123456, and
    // 40.0000000051 goes up to 40.00000001. The third case shows halves moving away from zero in
    // both directions, and a tiny negative number becoming plain zero.
    const std::pair<std::array<double, 4>, std::array<double, 4>> cases[] = {
        {{116.3912345649, 39.9, 116.5, 40.0000000051}, {116.39123456, 39.9, 116.5, 40.00000001}},
        {{-0.0, 1, 2, 3}, {0.0, 1, 2, 3}},
        {{0.000000005, -0.000000005, -0.000000004, 116.123456789}, {0.00000001, -0.00000001, 0.0, 116.12345679}},
    };
    for (auto [in, out] : cases) {
        // Normalising changes the array in place, so it works on a copy.
        auto b = in;
        ASSERT_TRUE(normalize_plan_bounds(b));
        EXPECT_EQ(b, out);
        // -0.0 == 0.0 is true, so the comparison above would not notice a negative zero; the sign
        // bit has to be checked separately.
        for (double v : b) EXPECT_FALSE(v == 0.0 && std::signbit(v));
    }
    // One value that is not finite refuses the whole set of bounds.
    std::array<double, 4> bad{1, NAN, 2, 3};
    auto r = normalize_plan_bounds(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tellan::CommandError("INVALID_SPEC", "Bounds must be finite numbers"));
    // NaN never equals itself, so isnan is the way to see that the refused value was left in
    // place.
    EXPECT_TRUE(std::isnan(bad[1]));
}

TEST(JobEventRecord, WritesOnlyPresentKeysInOrder) {
    // The optional members are not set, and the text below shows that they are left out and not
    // written as null.
    JobEvent e{.jobId = "j", .seq = 5, .occurredAt = UtcTime::from_unix(0), .state = JobState::downloading};
    EXPECT_EQ(json::to_text(e), R"({"jobId":"j","seq":5,"occurredAt":"1970-01-01T00:00:00Z","state":"downloading"})");
    e.completedTiles = 40;
    e.totalTiles = 120;
    EXPECT_EQ(json::to_text(e),
              R"({"jobId":"j","seq":5,"occurredAt":"1970-01-01T00:00:00Z","state":"downloading","completedTiles":40,"totalTiles":120})");
    // Nulls read as absent and vanish on writing, and 08:00 at +08:00 is the same instant as
    // midnight UTC.
    expect_rewrite<JobEvent>(
        R"({"state":"cancelled","errorCode":null,"diagnostic":null,"jobId":"j","seq":1,"occurredAt":"1970-01-01T08:00:00+08:00"})",
        R"({"jobId":"j","seq":1,"occurredAt":"1970-01-01T00:00:00Z","state":"cancelled"})");
    // The diagnostic is kept as free JSON here. Its object keys come out sorted, while the order
    // inside the array is kept.
    expect_rewrite<JobEvent>(
        R"({"jobId":"j","seq":1,"occurredAt":"1970-01-01T00:00:00Z","state":"failed","diagnostic":{"z":1,"a":[1,"x"]}})",
        R"({"jobId":"j","seq":1,"occurredAt":"1970-01-01T00:00:00Z","state":"failed","diagnostic":{"a":[1,"x"],"z":1}})");
    // State names are case-sensitive, and 2.0 is not taken as an integer even though its value is
    // whole. A repeated key is refused even when both values agree. The array form must reach the
    // state, which is its fourth value, so three are too few.
    const std::pair<std::string_view, std::string_view> errors[] = {
        {R"({"jobId":"j","occurredAt":"1970-01-01T00:00:00Z","state":"queued"})", "missing field `seq` at line 1 column 66"},
        {R"({"state":"Failed"})",
         "unknown variant `Failed`, expected one of `queued`, `downloading`, `paused`, `processing`, `verifying`, "
         "`completed`, `partial`, `failed`, `cancelled` at line 1 column 17"},
        {R"({"seq":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 10"},
        {R"({"state":"queued","state":"queued"})", "duplicate field `state` at line 1 column 25"},
        {R"(["j",1,"1970-01-01T00:00:00Z"])", "invalid length 3, expected struct JobEvent with 10 elements at line 1 column 30"},
    };
    for (auto [text, error] : errors) EXPECT_EQ(error_of<JobEvent>(text), error) << text;
    // In the array form the optional values may stop anywhere after the state.
    expect_rewrite<JobEvent>(R"(["j",1,"1970-01-01T00:00:00Z","queued"])",
                             R"({"jobId":"j","seq":1,"occurredAt":"1970-01-01T00:00:00Z","state":"queued"})");
    // Without names, null is needed to hold the sixth place so that the 7 lands on totalTiles. It
    // is then dropped from the output like any absent value.
    expect_rewrite<JobEvent>(R"(["j",1,"1970-01-01T00:00:00Z","failed","E",null,7])",
                             R"({"jobId":"j","seq":1,"occurredAt":"1970-01-01T00:00:00Z","state":"failed","errorCode":"E","totalTiles":7})");
}

TEST(FailureDiagnosticRecord, TaggedFlatObject) {
    // The variant's type is carried by the "kind" member, which is written first, with the
    // variant's own members beside it and not in a nested object.
    FailureDiagnostic access = SourceAccessFailure{403, "tiles.example", "src", true};
    const std::string text = json::to_text(access);
    EXPECT_EQ(text, R"({"kind":"sourceAccess","httpStatus":403,"host":"tiles.example","sourceId":"src","authenticationConfigured":true})");
    EXPECT_EQ(read<FailureDiagnostic>(text), access);
    // The tag may come last, so the reader cannot pick the variant until it has seen the whole
    // object. Unlike the spec and the plan, this record ignores a key it does not know: "detail"
    // is dropped.
    expect_rewrite<FailureDiagnostic>(R"({"cause":"dns","detail":"x","kind":"network"})", R"({"kind":"network","cause":"dns"})");
    // An empty list of locations is valid and is written as such, and the largest 64-bit byte
    // count survives the round trip.
    expect_rewrite<FailureDiagnostic>(
        R"({"kind":"storage","report":{"volumes":[{"locations":[{"role":"temp","path":"/t","requiredBytes":18446744073709551615}],)"
        R"("requiredBytes":1,"availableBytes":0,"sufficient":false},{"locations":[],"requiredBytes":0,"availableBytes":0,"sufficient":true}]}})",
        R"({"kind":"storage","report":{"volumes":[{"locations":[{"role":"temp","path":"/t","requiredBytes":18446744073709551615}],)"
        R"("requiredBytes":1,"availableBytes":0,"sufficient":false},{"locations":[],"requiredBytes":0,"availableBytes":0,"sufficient":true}]}})");
    // Covers a missing member, a wrong capital, a status one above the 16-bit limit and an object
    // without a tag. Kinds are written in camel case but causes with underscores, so
    // "responseBody" is refused while "response_body" is read further down.
    for (std::string_view refused : {R"({"kind":"network"})", R"({"kind":"Storage","report":{"volumes":[]}})",
                                     R"({"kind":"network","cause":"responseBody"})",
                                     R"({"kind":"sourceAccess","httpStatus":403,"host":"h","sourceId":"s"})",
                                     R"({"kind":"sourceAccess","httpStatus":65536,"host":"h","sourceId":"s","authenticationConfigured":true})",
                                     R"({"cause":"dns"})"})
        EXPECT_NE(error_of<FailureDiagnostic>(refused), "<read>") << refused;
    // Tolerating unknown keys does not extend to repeated ones: a second tag is refused even if it
    // equals the first, and so is a second cause.
    EXPECT_EQ(error_of<FailureDiagnostic>(R"({"kind":"network","cause":"dns","kind":"network"})"),
              "duplicate field `kind` at line 1 column 38");
    EXPECT_EQ(error_of<FailureDiagnostic>(R"({"kind":"network","cause":"dns","cause":"tls"})"),
              "duplicate field `cause` at line 1 column 46");
    EXPECT_EQ(read<FailureDiagnostic>(R"({"kind":"network","cause":"response_body"})"),
              FailureDiagnostic(NetworkFailure{NetworkCause::response_body}));
}

TEST(SourceRecords, DescriptorAndRegisteredSource) {
    // Has no credentialRefVersion, which the reader accepts as absent.
    constexpr std::string_view descriptor =
        R"({"schemaVersion":"0.1","id":"s","displayName":"S","attribution":"a","license":"l","bulkDownloadAllowed":true,)"
        R"("scheme":"TMS","tileSize":512,"minZoom":0,"maxZoom":22,"configRevision":"r"})";
    // Here the absent value is written as an explicit null, unlike the optional members of the
    // other records, which are left out.
    const std::string written =
        R"({"schemaVersion":"0.1","id":"s","displayName":"S","attribution":"a","license":"l","bulkDownloadAllowed":true,)"
        R"("scheme":"TMS","tileSize":512,"minZoom":0,"maxZoom":22,"configRevision":"r","credentialRefVersion":null})";
    expect_rewrite<SourceDescriptor>(descriptor, written);
    const std::string endpoint =
        R"({"id":"s","name":"S","attribution":"","license":"","urlTemplate":"u","scheme":"XYZ","tileSize":256,)"
        R"("networkPolicy":"UserTrustedHttp","minIntervalMs":5})";
    // The time is given under its other accepted name, permissionConfirmedAt, and is written back
    // as configuredAt. Members given in another order return to the declared one.
    expect_rewrite<RegisteredSource>(R"({"permissionConfirmedAt":"2025-01-01T00:00:00+00:00","endpoint":)" + endpoint +
                                         R"(,"descriptor":)" + written + "}",
                                     R"({"descriptor":)" + written + R"(,"endpoint":)" + endpoint +
                                         R"(,"configuredAt":"2025-01-01T00:00:00Z"})");
    // Both names fill the same field, so using them together counts as a duplicate, reported under
    // the name that is written.
    EXPECT_EQ(error_of<RegisteredSource>(R"({"configuredAt":"2025-01-01T00:00:00Z","permissionConfirmedAt":"2025-01-01T00:00:00Z"})"),
              "duplicate field `configuredAt` at line 1 column 62");
    // The list of expected names includes both spellings of the time field, and a key outside it
    // is refused.
    EXPECT_EQ(error_of<RegisteredSource>(R"({"token":1})"),
              "unknown field `token`, expected one of `descriptor`, `endpoint`, `configuredAt`, `permissionConfirmedAt` "
              "at line 1 column 8");
}

}  // namespace
}  // namespace tellan::task_engine
