// Boundary records: polygons, imported and stored boundaries, their date-times.
#include <gtest/gtest.h>

#include "tellan/base/json/args.hpp"
#include "tellan/records/boundary.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;
using testing::value_text;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Covers the JSON forms of boundary records from the inside out: bare geometry, then an imported
// boundary that holds it, then a stored boundary that joins it with a summary. Each level has its
// own strictness: geometry refuses unknown keys, while the import and stored records skip them.
// Geometry and imports can also be read from arrays, but a stored boundary must be an object. The
// error tables fix the exact wording, and most go through a parsed value, so their messages carry
// no position.
TEST(BoundaryRecords, GeometryForms) {
    auto g = from_value_text<core::BoundaryGeometry>(R"({"polygons":[[[[120,30],[121.5,30],[121,31],[120,30]]]]})");
    ASSERT_EQ(g.polygons.size(), 1u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // The indexes go polygon, ring, position.
    EXPECT_EQ(g.polygons[0][0][0], (core::Position{120.0, 30.0}));
    EXPECT_EQ(json::to_text(g), R"({"polygons":[[[[120.0,30.0],[121.5,30.0],[121.0,31.0],[120.0,30.0]]]]})");
    // In array form the outer brackets stand for the record and the inner ones for its polygon
    // list, so this is a geometry without polygons.
    EXPECT_EQ(from_value_text<core::BoundaryGeometry>("[[]]"), core::BoundaryGeometry{});
    EXPECT_EQ(from_value_text<core::BoundaryGeometry>(R"({"polygons":[]})"), core::BoundaryGeometry{});

    // A position must have exactly two numbers, and the messages differ by side: one number gives
    // the expected length, three ask for fewer elements. In the fourth case the 1 stands where a
    // ring should be, hence the demand for a sequence.
    const ErrorCase cases[] = {
        {R"({"polygons":[[[[1,2,3]]]]})", "invalid length 3, expected fewer elements in array"},
        {R"({"polygons":[[[[1]]]]})", "invalid length 1, expected an array of length 2"},
        {R"({"polygons":[[[["a",1]]]]})", "invalid type: string \"a\", expected f64"},
        {R"({"polygons":[[1]]})", "invalid type: integer `1`, expected a sequence"},
        {R"({"polygons":[],"type":"MultiPolygon"})", "unknown field `type`, expected `polygons`"},
        {R"({})", "missing field `polygons`"},
        {R"(null)", "invalid type: null, expected struct BoundaryGeometry"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<core::BoundaryGeometry>(c.text), c.error) << c.text;
    // The text reader reports the same three-number position in another way. It stops after two
    // numbers, and column 21 is where the surplus 3 stands.
    EXPECT_EQ(text_error<core::BoundaryGeometry>(R"({"polygons":[[[[1,2,3]]]]})"),
              "trailing characters at line 1 column 21");
}

TEST(BoundaryRecords, ImportForms) {
    const BoundaryImport expected{"Area", {1, 2, 3, 4}, 1, {{{{{1, 2}, {3, 2}, {3, 4}, {1, 2}}}}}};
    // Both forms must give the same record. The object has two extra keys, which are skipped. In
    // the array the geometry is itself in array form, so its coordinates sit one bracket deeper
    // than in the object.
    for (std::string_view text : {
             R"({"name":"Area","bounds":[1,2,3,4],"polygonCount":1,"geometry":{"polygons":[[[[1,2],[3,2],[3,4],[1,2]]]]},"color":"red","source":{"x":[1]}})",
             R"(["Area",[1,2,3,4],1,[[[[[1,2],[3,2],[3,4],[1,2]]]]]])",
         }) {
        EXPECT_EQ(from_value_text<BoundaryImport>(text), expected) << text;
        // A failed read turns into an empty record, so it shows up as a mismatch printed with its
        // text.
        EXPECT_EQ(json::from_text<BoundaryImport>(text).value_or(BoundaryImport{}), expected) << text;
    }
    EXPECT_EQ(json::to_text(expected),
              R"({"name":"Area","bounds":[1.0,2.0,3.0,4.0],"polygonCount":1,"geometry":{"polygons":[[[[1.0,2.0],[3.0,2.0],[3.0,4.0],[1.0,2.0]]]]}})");

    // Members are reported missing in declared order: the third case lacks both name and bounds,
    // and name is the one reported. A count of 2.0 is refused although it is whole, because the
    // number's written form decides. An array with too few elements names the record, while one
    // with too many does not.
    const ErrorCase cases[] = {
        {R"("Area")", "invalid type: string \"Area\", expected struct BoundaryImport"},
        {R"({"name":"a","bounds":[0,0,1,1],"polygonCount":1,"geometry":null})",
         "invalid type: null, expected struct BoundaryGeometry"},
        {R"({"polygonCount":1,"geometry":{"polygons":[]}})", "missing field `name`"},
        {R"({"name":"a","bounds":[0,0,1,1]})", "missing field `polygonCount`"},
        {R"({"name":"a","bounds":[0,0,1,1],"polygonCount":-1,"geometry":{"polygons":[]}})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"name":"a","bounds":[0,0,1,1],"polygonCount":2.0,"geometry":{"polygons":[]}})",
         "invalid type: floating point `2.0`, expected usize"},
        {R"({"name":"a","bounds":[0,0,1],"polygonCount":1,"geometry":{"polygons":[]}})",
         "invalid length 3, expected an array of length 4"},
        {R"(["a",[0,0,1,1],1])", "invalid length 3, expected struct BoundaryImport with 4 elements"},
        {R"(["a",[0,0,1,1],1,[[]],5])", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<BoundaryImport>(c.text), c.error) << c.text;

    auto args = json::parse(R"({"conversationId":"c","boundary":"Area"})");
    ASSERT_TRUE(args);
    auto read = json::Args("boundaries_save", *args).required<BoundaryImport>("boundary");
    ASSERT_FALSE(read);
    // Reading through the command arguments puts the argument and command names in front of the
    // reader's own message, which stays unchanged at the end.
    EXPECT_EQ(json::to_text(read.error().to_value()),
              R"("invalid args `boundary` for command `boundaries_save`: invalid type: string \"Area\", expected struct BoundaryImport")");
}

// Builds a stored boundary around a given creation time. The first inner braces fill the summary,
// the second the geometry.
StoredBoundary sample_boundary(std::chrono::sys_time<std::chrono::nanoseconds> created) {
    return StoredBoundary{{"range-1", "Lake", {1, 2, 3, 4}, 1, {"in-1"}, UtcTime::from_sys(created)},
                          {{{{{1, 2}, {3, 2}, {3, 4}, {1, 2}}}}}};
}

TEST(BoundaryRecords, StoredBoundaryWriting) {
    auto stored = sample_boundary(sys_days{2026y / 1 / 5} + 8h + 30min);
    const std::string text =
        R"({"boundaryId":"range-1","name":"Lake","bounds":[1.0,2.0,3.0,4.0],"polygonCount":1,"inputIds":["in-1"],"createdAt":"2026-01-05T08:30:00Z","geometry":{"polygons":[[[[1.0,2.0],[3.0,2.0],[3.0,4.0],[1.0,2.0]]]]}})";
    // The summary has no key of its own: its members stand beside geometry at the top level. A
    // time on a whole second is written without a fraction and with Z for UTC.
    EXPECT_EQ(json::to_text(stored), text);
    EXPECT_EQ(value_text(stored),
              R"({"boundaryId":"range-1","bounds":[1.0,2.0,3.0,4.0],"createdAt":"2026-01-05T08:30:00Z","geometry":{"polygons":[[[[1.0,2.0],[3.0,2.0],[3.0,4.0],[1.0,2.0]]]]},"inputIds":["in-1"],"name":"Lake","polygonCount":1})");
    EXPECT_EQ(json::from_text<StoredBoundary>(text).value_or(StoredBoundary{}), stored);
    EXPECT_EQ(json::to_text(stored.summary),
              R"({"boundaryId":"range-1","name":"Lake","bounds":[1.0,2.0,3.0,4.0],"polygonCount":1,"inputIds":["in-1"],"createdAt":"2026-01-05T08:30:00Z"})");
    // Pretty output indents by two spaces a level and puts each array element on its own line,
    // even in short arrays such as the bounds.
    EXPECT_EQ(json::to_pretty(stored.summary),
              "{\n  \"boundaryId\": \"range-1\",\n  \"name\": \"Lake\",\n  \"bounds\": [\n    1.0,\n    2.0,\n    3.0,\n"
              "    4.0\n  ],\n  \"polygonCount\": 1,\n  \"inputIds\": [\n    \"in-1\"\n  ],\n"
              "  \"createdAt\": \"2026-01-05T08:30:00Z\"\n}");
}

TEST(BoundaryRecords, StoredBoundaryReading) {
    const std::string geometry = R"("geometry":{"polygons":[]})";
    const std::string summary =
        R"("boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygonCount":0,"inputIds":[],"createdAt":"2026-01-05T16:30:00.5+08:00")";
    auto read = from_value_text<StoredBoundary>("{" + summary + "," + geometry + R"(,"note":1})");
    // The offset is applied and the half second kept: 16:30:00.5 at +08:00 becomes 08:30:00.5 UTC.
    EXPECT_EQ(read.summary.createdAt, UtcTime::from_sys(sys_days{2026y / 1 / 5} + 8h + 30min + 500ms));

    // The second case lacks boundaryId too, yet geometry is reported: the record's own member is
    // checked before those of the summary. Once geometry is there, the next case gets as far as
    // boundaryId. A createdAt of the wrong type and one with unreadable text give different
    // messages.
    const ErrorCase cases[] = {
        {R"([])", "invalid type: sequence, expected struct StoredBoundary"},
        {R"({"name":"n"})", "missing field `geometry`"},
        {R"({"name":"n","geometry":{"polygons":[]}})", "missing field `boundaryId`"},
        {R"({"boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygonCount":0,"inputIds":[],"geometry":{"polygons":[]}})",
         "missing field `createdAt`"},
        {R"({"boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygonCount":0,"inputIds":[],"createdAt":5,"geometry":{"polygons":[]}})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {R"({"boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygonCount":0,"inputIds":[],"createdAt":"yesterday","geometry":{"polygons":[]}})",
         "input contains invalid characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<StoredBoundary>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tellan::records
