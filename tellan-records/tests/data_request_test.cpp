// Download requests: the tagged request, the four specs, their written forms and the
// raster spec operations.
#include <gtest/gtest.h>

#include "tellan/records/data_request.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;
using testing::value_text;

// Holds just the three members a raster spec can't do without, so the reading and writing tests
// can see every other member take its value for absence, such as `outputs` becoming `["geotiff"]`.
// Whole-number bounds are deliberate too: they are written back as `1.0`, `2.0` and so on.
constexpr std::string_view kRasterSpec =
    R"({"sourceUrl":"https://h/arcgis/rest/services/X/ImageServer","bounds":[1,2,3,4],"rasterFunction":"None"})";
// Leaves out `startTime` and `endTime`, the two snapshot members that may be absent. Pixel size
// and bounds are decimal strings here, because the snapshot refuses JSON numbers in those places.
constexpr std::string_view kSnapshot =
    R"({"itemId":-7,"sourceCrs":"EPSG:4326","pixelType":"F32","sourceBandCount":3,"width":10,"height":20,"nativePixelSize":["0.5","0.5"],"sourceBounds":["-180","-90","180","90"],"sourceRevision":"r1"})";
// An `mvt` source without `scheme`, `layers` and `attribution`, so the written form shows their
// defaults. The text is also spliced into a whole request in `RoundTrips`, so it must remain a
// complete JSON object.
constexpr std::string_view kVectorSpec =
    R"({"source":{"type":"mvt","id":"m","name":"Roads","urlTemplate":"https://t/{z}/{x}/{y}.pbf"},"bounds":[1,2,3,4],"outputs":["pbf"]})";

// One request may be spelled in several ways, but it is written in one. Each spelling goes through
// both readers, and the result must be the same object with `kind` first.
TEST(DataRequest, TaggedForms) {
    // The spellings vary the member order, give the kind as a map from its name to null, and use
    // arrays for the outer request and for the spec. With `spec` first, the reader meets the
    // content before it knows which of the four types to read it as.
    const std::string_view same[] = {
        R"({"kind": "tiles3d", "spec": {"tilesetUrl": "x"}})",
        R"({"spec": {"tilesetUrl": "x"}, "kind": "tiles3d"})",
        R"({"kind": {"tiles3d": null}, "spec": {"tilesetUrl": "x"}})",
        R"(["tiles3d", {"tilesetUrl": "x"}])",
        R"(["tiles3d", ["x"]])",
    };
    // The stored reader takes the text itself, the other one a parsed value. They are separate
    // paths, so a spelling accepted by one must be shown to work in the other as well.
    for (std::string_view text : same) {
        auto stored = read_stored_data_request(text);
        ASSERT_TRUE(stored) << text << ": " << stored.error();
        EXPECT_EQ(std::get<Tiles3dSpec>(*stored).tilesetUrl, "x");
        EXPECT_EQ(data_request_kind(*stored), "tiles3d");
        auto value = json::parse(text);
        ASSERT_TRUE(value);
        auto read = read_data_request(*value);
        ASSERT_TRUE(read) << text << ": " << read.error();
        // `bounds` is written as null although no input names it, while the absent boundary and
        // connection members are left out. Anything that compares or hashes written requests
        // depends on this difference.
        EXPECT_EQ(json::to_text(*read), R"({"kind":"tiles3d","spec":{"tilesetUrl":"x","bounds":null}})");
    }
}

// Error texts are compared in full, so rewording a message or changing the order of the checks
// breaks these cases. A value carries no position, which is why the line and column appear just in
// the cases read from text.
TEST(DataRequest, RequestErrors) {
    // Read from a JSON value: keys arrive in ascending order, so `kind` comes before `spec`.
    const ErrorCase from_value[] = {
        {R"({})", "missing field `kind`"},
        {R"({"spec":{}})", "missing field `kind`"},
        {R"({"kind":"online"})", "missing field `spec`"},
        {R"({"kind":"online","spec":{},"title":"x"})", "invalid value: string \"title\", expected \"kind\" or \"spec\""},
        {R"({"kind":"Vector","spec":{}})", "unknown variant `Vector`, expected one of `vector`, `tiles3d`, `online`, `raster`"},
        {R"({"kind":{"vector":1},"spec":{}})", "invalid type: integer `1`, expected unit"},
        {R"({"kind":7,"spec":{}})", "invalid type: integer `7`, expected string or map"},
        {R"([])", "invalid length 0, expected adjacently tagged enum DataRequest"},
        {R"(["raster"])", "invalid length 1, expected adjacently tagged enum DataRequest"},
        {R"([1,{}])", "invalid type: integer `1`, expected variant identifier"},
        {R"(["online",{},3])", "invalid length 3, expected fewer elements in array"},
        {R"(null)", "invalid type: null, expected adjacently tagged enum DataRequest"},
        {R"({"kind":"vector","spec":[]})", "invalid type: sequence, expected struct VectorSpec"},
        {R"({"kind":"tiles3d","spec":"x"})", "invalid type: string \"x\", expected struct Tiles3dSpec"},
    };
    for (const auto& c : from_value) EXPECT_EQ(value_error<DataRequest>(c.text), c.error) << c.text;

    // Read from stored text: members in the order of the text, with the position.
    const ErrorCase from_text[] = {
        {R"({"spec":{},"spec":{}})", "duplicate field `spec` at line 1 column 17"},
        {R"({"kind":"online","kind":"online"})", "duplicate field `kind` at line 1 column 23"},
        {R"({"title":"x","kind":"online","spec":{}})", "invalid value: string \"title\", expected \"kind\" or \"spec\" at line 1 column 8"},
        {R"({"kind":"online","spec":{}} x)", "trailing characters at line 1 column 29"},
        {R"({"kind":"raster","spec":{"sourceUrl":"u"}})", "missing field `bounds` at line 1 column 41"},
    };
    // The column shows when the reader gives up. In the first case, column 17 is the closing quote
    // of the second `spec` key, so a duplicate is refused before its value is read. In the last,
    // column 41 is the brace that closes the spec, since a missing member is known only there.
    for (const auto& c : from_text) EXPECT_EQ(text_error<DataRequest>(c.text), c.error) << c.text;
}

// A vector spec is a vector request with two connection members beside it in the same JSON object.
// Reading has to split the keys between the two, and writing has to join them again.
TEST(DataRequest, VectorSpec) {
    auto spec = from_value_text<VectorSpec>(
        R"({"connectionId":"c","connectionRevision":"3","note":1,"targetCrs":"EPSG:3857","zoomLevels":[3,4],"allowPartial":true,)"
        R"("source":{"type":"osm","id":"o","name":"Parks","tags":[{"key":"leisure","value":"park"},{"key":"name"}]},"bounds":[1,2,3,4],"outputs":["geojson","gpkg"]})");
    EXPECT_EQ(spec.connectionRevision, "3");
    const auto& osm = std::get<OsmSource>(spec.request.source);
    // The source text names no endpoint, so the reader fills in the default, which is then written
    // out like a given one.
    EXPECT_EQ(osm.endpoint, kDefaultOverpassEndpoint);
    // The request's members come first and the connection's last, whatever order they were read
    // in. The unknown `note` is gone, the tag without a value gets an explicit null, and the
    // absent boundary is left out.
    EXPECT_EQ(json::to_text(spec),
              R"({"targetCrs":"EPSG:3857","source":{"type":"osm","id":"o","name":"Parks","endpoint":"https://maps.mail.ru/osm/tools/overpass/api/interpreter",)"
              R"("tags":[{"key":"leisure","value":"park"},{"key":"name","value":null}]},"bounds":[1.0,2.0,3.0,4.0],"zoomLevels":[3,4],)"
              R"("outputs":["geojson","gpkg"],"allowPartial":true,"connectionId":"c","connectionRevision":"3"})");

    // Absent `targetCrs`, boundary and connection members vanish from the text, whereas an empty
    // `zoomLevels` and a false `allowPartial` are still written.
    auto bare = from_value_text<VectorSpec>(kVectorSpec);
    EXPECT_EQ(json::to_text(bare),
              R"({"source":{"type":"mvt","id":"m","name":"Roads","urlTemplate":"https://t/{z}/{x}/{y}.pbf","scheme":"xyz","layers":[],"attribution":""},)"
              R"("bounds":[1.0,2.0,3.0,4.0],"zoomLevels":[],"outputs":["pbf"],"allowPartial":false})");

    // The first three cases fix the order in which required members are missed: `source`,
    // `bounds`, `outputs`. The fourth lacks all three but fails on the revision's type, because
    // the connection is read before the request is checked for gaps. Zoom level 256 is one past
    // the largest u8, 255.
    const ErrorCase cases[] = {
        {R"({"bounds":[1,2,3,4],"outputs":[]})", "missing field `source`"},
        {R"({"source":{"type":"osm","id":"o","name":"n"},"outputs":[]})", "missing field `bounds`"},
        {R"({"source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4]})", "missing field `outputs`"},
        {R"({"connectionRevision":3})", "invalid type: integer `3`, expected a string"},
        {R"({"source":{"type":"wms","id":"o"},"bounds":[1,2,3,4],"outputs":[]})", "unknown variant `wms`, expected `mvt` or `osm`"},
        {R"({"source":{"type":"osm","id":"o","name":"n","layers":[]},"bounds":[1,2,3,4],"outputs":[]})",
         "unknown field `layers`, expected one of `id`, `name`, `endpoint`, `tags`"},
        {R"({"source":{"type":"mvt","id":"m","name":"n","urlTemplate":"u","scheme":"XYZ"},"bounds":[1,2,3,4],"outputs":[]})",
         "unknown variant `XYZ`, expected `xyz` or `tms`"},
        {R"({"source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4],"outputs":["tif"]})",
         "unknown variant `tif`, expected one of `pbf`, `mbtiles`, `geojson`, `gpkg`"},
        {R"({"source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4],"outputs":[],"zoomLevels":[256]})",
         "invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<VectorSpec>(c.text), c.error) << c.text;

    // The connection is read as its keys come; the request's members after the last key.
    EXPECT_EQ(text_error<VectorSpec>(R"({"source":1,"connectionId":2})"),
              "invalid type: integer `2`, expected a string at line 1 column 28");
    // With no connection key at fault, the request's members are read after the object has closed,
    // so column 26 is the final brace and not the place of the bad value. Among them the order of
    // the text decides: `outputs` is reported before `source`.
    EXPECT_EQ(text_error<VectorSpec>(R"({"outputs":"x","source":1})"),
              "invalid type: string \"x\", expected a sequence at line 1 column 26");
    // Column 34 is the end of the second key, so a repeated connection member is refused without
    // looking at whether its value differs.
    EXPECT_EQ(text_error<VectorSpec>(R"({"connectionId":"a","connectionId":"b"})"),
              "duplicate field `connectionId` at line 1 column 34");
}

// Read on its own (the vector child's argument), a vector request refuses a key it does not
// know, also one that differs only in letter case; inside a spec the spec's own keys pass.
TEST(DataRequest, AVectorRequestOnItsOwnRefusesOtherKeys) {
    // The tail shared by the messages below. It lists the request's own members in declared order,
    // without the two connection members, which belong to the spec around it.
    constexpr std::string_view kSeven =
        "expected one of `targetCrs`, `source`, `bounds`, `boundary`, `zoomLevels`, `outputs`, `allowPartial`";
    // Everything required is present and valid, so the lower-case `zoomlevels` is the sole reason
    // for refusal.
    const std::string lower = R"({"source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4],"outputs":[],"zoomlevels":[3]})";
    EXPECT_EQ(value_error<VectorRequest>(lower), "unknown field `zoomlevels`, " + std::string(kSeven));
    // Column 89 is the closing quote of `zoomlevels`: the key is refused before its value `[3]` is
    // read.
    EXPECT_EQ(text_error<VectorRequest>(lower), "unknown field `zoomlevels`, " + std::string(kSeven) + " at line 1 column 89");
    // The same text is refused here and accepted just below as a `VectorSpec`, which shows that
    // strictness depends on the type being read and not on the content.
    EXPECT_EQ(value_error<VectorRequest>(R"({"connectionId":"c","source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4],"outputs":[]})"),
              "unknown field `connectionId`, " + std::string(kSeven));
    EXPECT_EQ(from_value_text<VectorSpec>(R"({"connectionId":"c","source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4],"outputs":[]})")
                  .connectionId,
              "c");
}

// A vector spec passes over keys it does not know, as a stored request or schedule written by
// another version may carry them: the stored task stays readable, and the request read is the
// one the other keys leave (a misspelt `zoomlevels` plans no zoom levels; the vector check
// decides what that means). Only the vector request read on its own refuses them.
TEST(DataRequest, AVectorSpecPassesOverKeysItDoesNotKnowAlsoWhenStored) {
    // One unknown key holds an array, the other an object with an array inside, so passing over a
    // key has to skip a whole nested value.
    const std::string spec =
        R"({"source":{"type":"osm","id":"o","name":"n"},"bounds":[1,2,3,4],"outputs":["geojson"],"zoomlevels":[3],"note":{"a":[1]}})";
    const std::string text = R"({"kind":"vector","spec":)" + spec + "}";
    auto stored = read_stored_data_request(text);
    ASSERT_TRUE(stored) << stored.error();
    auto argument = read_data_request(json::parse(text).value());
    ASSERT_TRUE(argument) << argument.error();
    // The stored text and the parsed value must give equal requests; otherwise a task could change
    // its meaning between being submitted and being loaded again.
    EXPECT_EQ(*argument, *stored);
    const auto& read = std::get<VectorSpec>(*stored);
    EXPECT_TRUE(read.request.zoomLevels.empty());
    // Unknown keys are dropped on reading and not carried along, so writing a stored request again
    // loses them for good.
    EXPECT_EQ(json::to_text(*stored).find("zoomlevels"), std::string::npos);
    EXPECT_EQ(json::to_text(*stored).find("note"), std::string::npos);
    // `zoomlevels` stands before `note` in the text, but a parsed value hands over its keys in
    // ascending order, so `note` is the first one refused.
    EXPECT_TRUE(value_error<VectorRequest>(spec).starts_with("unknown field `note`")) << value_error<VectorRequest>(spec);
}

// Each member of this spec may be absent, but unlike the vector spec it refuses keys it does not
// know.
TEST(DataRequest, Tiles3dSpec) {
    auto empty = from_value_text<Tiles3dSpec>("{}");
    EXPECT_EQ(empty, Tiles3dSpec{});
    // The empty array is accepted for the same reason as the empty object: no member in the array
    // form is required, so there is no length too short.
    EXPECT_EQ(from_value_text<Tiles3dSpec>("[]"), Tiles3dSpec{});
    // `[[]]` is the array form of the boundary: the outer array holds its single member, and the
    // inner one is the empty `polygons` list. It is therefore written as `{"polygons":[]}`, which
    // is different from having no boundary.
    auto full = from_value_text<Tiles3dSpec>(
        R"({"tilesetUrl":"u","bounds":[1,2,3,4],"boundary":[[]],"connectionId":"c","connectionRevision":"3"})");
    EXPECT_EQ(json::to_text(full),
              R"({"tilesetUrl":"u","bounds":[1.0,2.0,3.0,4.0],"boundary":{"polygons":[]},"connectionId":"c","connectionRevision":"3"})");
    // In the array form position replaces the key, so a boundary that is absent needs a null to
    // keep its place before the two connection members.
    EXPECT_EQ(from_value_text<Tiles3dSpec>(R"(["u",[1,2,3,4],null,"c","3"])").connectionRevision, "3");
    EXPECT_EQ(from_value_text<Tiles3dSpec>(R"({"bounds":null})").bounds, std::nullopt);

    // Null counts as absence for `bounds` but not for `tilesetUrl`, which may be left out yet must
    // be a string when given. Arrays are held to their length in both directions: a bounds array
    // of 3 or 5 fails, and so does a spec array of 6 for five members.
    const ErrorCase cases[] = {
        {R"({"tilesetUrl":null})", "invalid type: null, expected a string"},
        {R"([null])", "invalid type: null, expected a string"},
        {R"({"note":1})",
         "unknown field `note`, expected one of `tilesetUrl`, `bounds`, `boundary`, `connectionId`, `connectionRevision`"},
        {R"({"connectionRevision":3})", "invalid type: integer `3`, expected a string"},
        {R"({"bounds":[1,2,3]})", "invalid length 3, expected an array of length 4"},
        {R"({"bounds":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array"},
        {R"({"boundary":{"polygons":[],"type":"x"}})", "unknown field `type`, expected `polygons`"},
        {R"(["u",null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Tiles3dSpec>(c.text), c.error) << c.text;
    // The first `bounds` is null and still counts as seen. A reader that judged duplicates by
    // whether the stored member has a value would let this text through.
    EXPECT_EQ(text_error<Tiles3dSpec>(R"({"bounds":null,"bounds":null})"), "duplicate field `bounds` at line 1 column 23");
}

// The online spec has two kinds of absence, written as null or left out altogether, and the same
// division decides which members the array form can do without.
TEST(DataRequest, OnlineSpec) {
    OnlineSpec defaults = from_value_text<OnlineSpec>("{}");
    // The defaults used in reading and those of the C++ type must agree, since code that builds a
    // spec directly and code that reads `{}` are expected to get the same one.
    EXPECT_EQ(defaults, OnlineSpec{});
    EXPECT_EQ(defaults.maxFeatures, 10000u);
    EXPECT_EQ(defaults.pageSize, 500u);
    EXPECT_EQ(defaults.outputs, (std::vector<std::string>{"geojson", "gpkg"}));
    // Four members are missing from this text: `sourceBoundaryId`, `sourceBoundary`, `dissolve`
    // and `targetCrs`. The others are written even when null. The order is the declared one.
    EXPECT_EQ(json::to_text(defaults),
              R"({"sourceUrl":null,"onlineConnectionId":null,"connectionRevision":null,"layer":null,"sourceCrs":null,)"
              R"("bounds":null,"boundary":null,"maxFeatures":10000,"pageSize":500,"outputs":["geojson","gpkg"]})");
    // The same members as in the text above, but in ascending key order, because they pass through
    // a JSON value first.
    EXPECT_EQ(value_text(defaults),
              R"({"boundary":null,"bounds":null,"connectionRevision":null,"layer":null,"maxFeatures":10000,)"
              R"("onlineConnectionId":null,"outputs":["geojson","gpkg"],"pageSize":500,"sourceCrs":null,"sourceUrl":null})");
    // A zero that is given is kept and not taken as a request for the default of 10000.
    EXPECT_EQ(from_value_text<OnlineSpec>(R"({"maxFeatures":0})").maxFeatures, 0u);

    auto full = from_value_text<OnlineSpec>(
        R"({"sourceBoundaryId":"b","sourceBoundary":{"boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygonCount":0,"inputIds":[],)"
        R"("createdAt":"2026-01-05T08:30:00.250Z","geometry":{"polygons":[]}},"dissolve":true,"sourceUrl":"u","targetCrs":"EPSG:4490",)"
        R"("bounds":[0,0,1,1],"maxFeatures":5,"pageSize":6,"outputs":["gpkg"]})");
    EXPECT_EQ(json::to_text(full),
              R"({"sourceBoundaryId":"b","sourceBoundary":{"boundaryId":"b","name":"n","bounds":[0.0,0.0,1.0,1.0],"polygonCount":0,)"
              R"("inputIds":[],"createdAt":"2026-01-05T08:30:00.250Z","geometry":{"polygons":[]}},"dissolve":true,"sourceUrl":"u",)"
              R"("onlineConnectionId":null,"connectionRevision":null,"layer":null,"sourceCrs":null,"targetCrs":"EPSG:4490",)"
              R"("bounds":[0.0,0.0,1.0,1.0],"boundary":null,"maxFeatures":5,"pageSize":6,"outputs":["gpkg"]})");
    // A failed read falls back to a default spec, which differs from `full`, so the comparison
    // fails instead of hiding the error.
    EXPECT_EQ(json::from_text<OnlineSpec>(json::to_text(full)).value_or(OnlineSpec{}), full);

    // The array form: members with a value for absence may be left off at the end.
    auto eleven = from_value_text<OnlineSpec>(R"([null,null,false,"u",null,null,null,null,null,null,null])");
    EXPECT_EQ(eleven.sourceUrl, "u");
    EXPECT_EQ(eleven.outputs, (std::vector<std::string>{"geojson", "gpkg"}));
    // Pairs of the array's length and the length reported. The number reported is the index of the
    // first missing member that has no value for absence. With 0 elements the first three members
    // can be filled in, so `sourceUrl` at index 3 fails. With 8, `targetCrs` is filled in and
    // `bounds` at index 9 fails.
    const std::pair<int, int> short_arrays[] = {{0, 3}, {3, 3}, {4, 4}, {7, 7}, {8, 9}, {9, 9}, {10, 10}};
    for (auto [count, position] : short_arrays) {
        json::Array a(static_cast<std::size_t>(count));
        // Index 2 is `dissolve`, which takes a boolean and refuses null. Without a valid value
        // there, the longer arrays would not get as far as the length error.
        if (count > 2) a[2] = false;
        auto r = json::from_value<OnlineSpec>(json::Value(a));
        // A read that succeeds yields an empty string here, so an array accepted by mistake shows
        // up as a mismatch together with its length.
        EXPECT_EQ(r ? "" : r.error(), "invalid length " + std::to_string(position) + ", expected struct OnlineSpec with 14 elements")
            << count;
    }

    // A default covers a missing key, not a null: `maxFeatures`, `pageSize`, `dissolve` and
    // `outputs` all refuse null. `100.0` is refused as well, although it is a whole number,
    // because its written form makes it floating point.
    const ErrorCase cases[] = {
        {R"({"maxFeatures":100.0})", "invalid type: floating point `100.0`, expected usize"},
        {R"({"maxFeatures":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"maxFeatures":null})", "invalid type: null, expected usize"},
        {R"({"pageSize":null})", "invalid type: null, expected usize"},
        {R"({"dissolve":null})", "invalid type: null, expected a boolean"},
        {R"({"outputs":null})", "invalid type: null, expected a sequence"},
        {R"({"outputs":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"sourceBoundary":[]})", "invalid type: sequence, expected struct StoredBoundary"},
        {R"({"sourceBoundary":"b"})", "invalid type: string \"b\", expected struct StoredBoundary"},
        {R"({"connectionRevision":3})", "invalid type: integer `3`, expected a string"},
        {R"({"note":1})",
         "unknown field `note`, expected one of `sourceBoundaryId`, `sourceBoundary`, `dissolve`, `sourceUrl`, `onlineConnectionId`, "
         "`connectionRevision`, `layer`, `sourceCrs`, `targetCrs`, `bounds`, `boundary`, `maxFeatures`, `pageSize`, `outputs`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<OnlineSpec>(c.text), c.error) << c.text;
    // Null is accepted for the stored boundary and means absence, while the array and string in
    // the cases above are refused as the wrong type.
    EXPECT_EQ(from_value_text<OnlineSpec>(R"({"sourceBoundary":null})").sourceBoundary, std::nullopt);
}

// The written value leaves out what is absent or false only where the record says so; the
// fingerprint hashes the compact text in declared order (digests taken with sha256sum of the
// texts in the test above).
TEST(DataRequest, OnlineSpecValueAndFingerprint) {
    OnlineSpec spec = from_value_text<OnlineSpec>(R"({"dissolve":false,"sourceUrl":"u"})");
    // The spec was read from a text that says `"dissolve":false`. The value must nevertheless omit
    // it, so what is written depends on the member's state and not on how it was read.
    const json::Value value = write_online_spec_value(spec);
    for (std::string_view absent : {"dissolve", "targetCrs", "sourceBoundaryId", "sourceBoundary"})
        EXPECT_EQ(value.find(absent), nullptr) << absent;
    // The pointer is tested before it is used: a key that is missing altogether must fail the
    // check here, not be dereferenced.
    for (std::string_view null : {"sourceCrs", "bounds", "boundary", "layer", "onlineConnectionId", "connectionRevision"})
        EXPECT_TRUE(value.find(null) && value.find(null)->is_null()) << null;
    EXPECT_EQ(value.find("outputs")->as_array().size(), 2u);
    EXPECT_EQ(from_value_text<OnlineSpec>(json::to_text(value)), spec);

    // The digest covers the compact text of the default spec. Changing a default, the order of the
    // members or the choice between null and leaving out changes the fingerprint, and fingerprints
    // computed earlier no longer match.
    EXPECT_EQ(online_spec_fingerprint(OnlineSpec{}), "c75682161c40c179cc54f7cd81c9a1c2323bc5021dbec5d039a00b7c0dfb8315");
    auto full = from_value_text<OnlineSpec>(
        R"({"sourceBoundaryId":"b","sourceBoundary":{"boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygonCount":0,"inputIds":[],)"
        R"("createdAt":"2026-01-05T08:30:00.250Z","geometry":{"polygons":[]}},"dissolve":true,"sourceUrl":"u","targetCrs":"EPSG:4490",)"
        R"("bounds":[0,0,1,1],"maxFeatures":5,"pageSize":6,"outputs":["gpkg"]})");
    EXPECT_EQ(online_spec_fingerprint(full), "a51616c3ddbd32b9b705034ff406fd7eaa17a2cfdc230c7940687d46bcaa0d0d");
    // One changed member, the page size from 6 to 7, is enough to give another fingerprint.
    full.pageSize = 7;
    EXPECT_NE(online_spec_fingerprint(full), "a51616c3ddbd32b9b705034ff406fd7eaa17a2cfdc230c7940687d46bcaa0d0d");
}

// Covers the raster spec together with the snapshot stored in its `prepared` member, which has
// required members and error texts of its own.
TEST(DataRequest, RasterSpecReading) {
    RasterSpec spec = from_value_text<RasterSpec>(kRasterSpec);
    EXPECT_EQ(spec.outputs, (std::vector<std::string>{"geotiff"}));
    EXPECT_TRUE(spec.bandIds.empty());
    // An empty list that is given is kept; only a missing `outputs` turns into `["geotiff"]`.
    EXPECT_EQ(from_value_text<RasterSpec>(R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","outputs":[]})").outputs,
              std::vector<std::string>{});
    // Band ids are a sequence, not a set: the repeated 1 and the order survive reading.
    EXPECT_EQ(from_value_text<RasterSpec>(R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","bandIds":[1,1,2]})").bandIds,
              (std::vector<std::uint16_t>{1, 1, 2}));
    // Five elements are the shortest array accepted, since `rasterFunction` in fifth place is
    // required. The four members after it have values for absence.
    auto five = from_value_text<RasterSpec>(R"(["u",[1,2,3,4],null,"EPSG:4326","f"])");
    EXPECT_EQ(five.targetCrs, "EPSG:4326");
    EXPECT_EQ(five.outputs, (std::vector<std::string>{"geotiff"}));
    auto snapshot = from_value_text<RasterSnapshot>(kSnapshot);
    EXPECT_EQ(snapshot.itemId, -7);
    EXPECT_EQ(snapshot.startTime, std::nullopt);

    // Where two members are wrong, the ascending key order of a value decides: `bounds` is
    // reported before `sourceUrl`, and `bandIds` before both. Short arrays report the index of the
    // first member that can't be filled in: `["u",[1,2,3,4]]` has two elements but gives 3,
    // because `boundary` may be absent and `targetCrs` may not. Band 70000 is beyond the u16 limit
    // of 65535.
    const ErrorCase spec_cases[] = {
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","outputs":null})", "invalid type: null, expected a sequence"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","bandIds":[70000]})", "invalid value: integer `70000`, expected u16"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","bandIds":[1.0]})", "invalid type: floating point `1.0`, expected u16"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","timeRange":["2024-01-01"]})", "invalid length 1, expected an array of length 2"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","timeRange":[1,2]})", "invalid type: integer `1`, expected a string"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","format":"tif"})",
         "unknown field `format`, expected one of `sourceUrl`, `bounds`, `boundary`, `targetCrs`, `rasterFunction`, `timeRange`, `bandIds`, `outputs`, `prepared`"},
        {R"({"sourceUrl":null,"bounds":[1,2,3,4],"rasterFunction":"f"})", "invalid type: null, expected a string"},
        {R"({"bounds":[1,2,3,4]})", "missing field `sourceUrl`"},
        {R"({"sourceUrl":"u","rasterFunction":"f"})", "missing field `bounds`"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4]})", "missing field `rasterFunction`"},
        {R"({"sourceUrl":1,"bounds":"x"})", "invalid type: string \"x\", expected an array of length 4"},
        {R"({"sourceUrl":1,"bounds":"x","bandIds":null})", "invalid type: null, expected a sequence"},
        {R"({"sourceUrl":"u","bounds":[1,2,3,4],"rasterFunction":"f","prepared":{"x":1}})",
         "unknown field `x`, expected one of `itemId`, `sourceCrs`, `pixelType`, `sourceBandCount`, `width`, `height`, `nativePixelSize`, `sourceBounds`, `startTime`, `endTime`, `sourceRevision`"},
        {R"(["u",[1,2,3,4]])", "invalid length 3, expected struct RasterSpec with 9 elements"},
        {R"([])", "invalid length 0, expected struct RasterSpec with 9 elements"},
        {R"(["u"])", "invalid length 1, expected struct RasterSpec with 9 elements"},
        {R"(["u",[1,2,3,4],null])", "invalid length 3, expected struct RasterSpec with 9 elements"},
        {R"(["u",[1,2,3,4],null,null])", "invalid length 4, expected struct RasterSpec with 9 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct RasterSpec"},
    };
    for (const auto& c : spec_cases) EXPECT_EQ(value_error<RasterSpec>(c.text), c.error) << c.text;

    // The integer in the fourth case is one above the largest i64. The ten-element array ends just
    // before `sourceRevision`, the last member and a required one, while the object before it may
    // lack both times and fails on the revision alone.
    const ErrorCase snapshot_cases[] = {
        {R"({"nativePixelSize":[0.5,0.5]})", "invalid type: floating point `0.5`, expected a string"},
        {R"({"sourceBounds":["1","2","3"]})", "invalid length 3, expected an array of length 4"},
        {R"({"itemId":12.0})", "invalid type: floating point `12.0`, expected i64"},
        {R"({"itemId":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"itemId":1,"sourceCrs":"c","pixelType":"p","sourceBandCount":1,"width":1,"height":1,"nativePixelSize":["1","1"],"sourceBounds":["1","2","3","4"]})",
         "missing field `sourceRevision`"},
        {R"({"itemId":null})", "invalid type: null, expected i64"},
        {R"([1,"c","p",1,1,1,["1","1"],["1","2","3","4"],null,null])", "invalid length 10, expected struct RasterSnapshot with 11 elements"},
    };
    for (const auto& c : snapshot_cases) EXPECT_EQ(value_error<RasterSnapshot>(c.text), c.error) << c.text;
}

// Writes the spec once with its optional members absent and once with them set, then takes the
// second text through the stored reader and back.
TEST(DataRequest, RasterSpecWriting) {
    RasterSpec spec = from_value_text<RasterSpec>(kRasterSpec);
    // An absent `targetCrs` is written as null, but the absent `boundary`, `timeRange` and
    // `prepared` are left out. The array form follows the same division, which is why it needs an
    // element for `targetCrs`.
    EXPECT_EQ(json::to_text(spec),
              R"({"sourceUrl":"https://h/arcgis/rest/services/X/ImageServer","bounds":[1.0,2.0,3.0,4.0],"targetCrs":null,)"
              R"("rasterFunction":"None","bandIds":[],"outputs":["geotiff"]})");
    spec.prepared = from_value_text<RasterSnapshot>(kSnapshot);
    spec.timeRange = {"2024-01-01", "2024-12-31"};
    // A boundary without polygons is still a boundary: it appears as `{"polygons":[]}` and is not
    // treated as absent.
    spec.boundary = core::BoundaryGeometry{};
    spec.targetCrs = "EPSG:4326";
    const std::string text =
        R"({"sourceUrl":"https://h/arcgis/rest/services/X/ImageServer","bounds":[1.0,2.0,3.0,4.0],"boundary":{"polygons":[]},)"
        R"("targetCrs":"EPSG:4326","rasterFunction":"None","timeRange":["2024-01-01","2024-12-31"],"bandIds":[],"outputs":["geotiff"],)"
        R"("prepared":{"itemId":-7,"sourceCrs":"EPSG:4326","pixelType":"F32","sourceBandCount":3,"width":10,"height":20,)"
        R"("nativePixelSize":["0.5","0.5"],"sourceBounds":["-180","-90","180","90"],"startTime":null,"endTime":null,"sourceRevision":"r1"}})";
    EXPECT_EQ(json::to_text(spec), text);
    auto back = read_stored_data_request(R"({"kind":"raster","spec":)" + text + "}");
    ASSERT_TRUE(back) << back.error();
    // The specs are compared as well as the texts, because two specs could write alike while
    // differing in a member that is not written.
    EXPECT_TRUE(download_spec_equals(std::get<RasterSpec>(*back), spec));
    EXPECT_EQ(json::to_text(*back), R"({"kind":"raster","spec":)" + text + "}");
    // Fifty characters are enough to show the ascending order inside the spec: `bandIds` and
    // `boundary` now come before `sourceUrl`, which is first in the declared order.
    EXPECT_EQ(value_text(DataRequest(spec)).substr(0, 50), R"({"kind":"raster","spec":{"bandIds":[],"boundary":{)");

    EXPECT_EQ(raster_spec_fingerprint(spec).size(), 64u);
    // A pinned digest for a spec with just the required members. If it changes, the fingerprint of
    // an unchanged request has changed too.
    EXPECT_EQ(raster_spec_fingerprint(from_value_text<RasterSpec>(R"({"sourceUrl":"u","bounds":[0,0,1,1],"rasterFunction":"f"})")),
              "ca281839efd92843ac2f744a1382f0ae352c73baf208300f503cab19766f1695");
}

// Equality is judged on the values read, not on the text, and it is strict about order, repetition
// and the difference between absent and empty.
TEST(DataRequest, RasterSpecEquality) {
    const RasterSpec base = from_value_text<RasterSpec>(R"({"sourceUrl":"u","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[1,2]})");
    // `0.10000000000000001` reads as the same double as `0.1`, and `-0.0` compares equal to `0`,
    // so these bounds are equal although they are written differently.
    EXPECT_TRUE(download_spec_equals(base, from_value_text<RasterSpec>(
                                               R"({"sourceUrl":"u","bounds":[0.10000000000000001,-0.0,1,1],"rasterFunction":"f","bandIds":[1,2]})")));
    // Each text departs from `base` in one point. The subtle ones are `targetCrs` as an empty
    // string and a boundary without polygons, both of which differ from absence, and the same
    // output listed twice.
    const std::string_view differ[] = {
        R"({"sourceUrl":"u","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[2,1]})",
        R"({"sourceUrl":"u","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[1,2],"targetCrs":""})",
        R"({"sourceUrl":"u ","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[1,2]})",
        R"({"sourceUrl":"u","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[1,2],"boundary":{"polygons":[]}})",
        R"({"sourceUrl":"u","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[1,2],"outputs":["geotiff","geotiff"]})",
        R"({"sourceUrl":"u","bounds":[0.1,0,1,1],"rasterFunction":"f","bandIds":[1,2],"timeRange":["a","b"]})",
    };
    for (std::string_view text : differ) EXPECT_FALSE(download_spec_equals(base, from_value_text<RasterSpec>(text))) << text;

    // NaN is unequal to itself, so a spec holding one does not even equal the same object. A
    // shortcut that compared addresses first would break this.
    RasterSpec nan = base;
    nan.bounds[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(download_spec_equals(nan, nan));
    RasterSpec a = base, b = base;
    // Snapshots are compared by content, including the optional times: an `endTime` of 5 against
    // none makes the specs differ.
    a.prepared = b.prepared = from_value_text<RasterSnapshot>(kSnapshot);
    EXPECT_TRUE(download_spec_equals(a, b));
    b.prepared->endTime = 5;
    EXPECT_FALSE(download_spec_equals(a, b));
}

// The inputs cover all four kinds and include shapes that are not written back as they came, such
// as the spec given as an array and whole-number bounds.
TEST(DataRequest, RoundTrips) {
    const std::string requests[] = {
        R"({"kind":"vector","spec":)" + std::string(kVectorSpec) + "}",
        R"({"kind":"vector","spec":{"connectionId":"c","source":{"type":"osm","id":"o","name":"n","endpoint":"https://o/api"},"bounds":[1.5,2,3,4e-7],"boundary":[[[[[1,2],[3,4],[1,2]]]]],"outputs":["gpkg"]}})",
        R"({"kind":"tiles3d","spec":["u",[1,2,3,4],{"polygons":[]},"c","3"]})",
        R"({"kind":"online","spec":{"sourceUrl":"https://o/wfs","layer":"roads","sourceCrs":"EPSG:4490","dissolve":true,"outputs":[]}})",
        R"({"kind":"raster","spec":{"sourceUrl":"u","bounds":[-180,-85.5,180,85.5],"rasterFunction":"f","timeRange":["a","b"],"bandIds":[3],"prepared":)" +
            std::string(kSnapshot) + "}}",
    };
    for (const std::string& text : requests) {
        auto first = read_stored_data_request(text);
        ASSERT_TRUE(first) << text << ": " << first.error();
        const std::string written = json::to_text(*first);
        auto again = read_stored_data_request(written);
        ASSERT_TRUE(again) << written << ": " << again.error();
        // The second writing is compared with the first, not with the input, since the input may
        // use another spelling. What must hold is that written text stays the same when it is read
        // and written again.
        EXPECT_EQ(json::to_text(*again), written);
        // The detour through a JSON value sorts the keys, yet the text must come out as before,
        // because the order of writing comes from the types and not from the order of reading.
        auto through_value = read_data_request(json::to_value(*first));
        ASSERT_TRUE(through_value) << written << ": " << through_value.error();
        EXPECT_EQ(json::to_text(*through_value), written);
        EXPECT_EQ(json::to_pretty(*through_value), json::to_pretty(*first));
    }
}

}  // namespace
}  // namespace tellan::records
