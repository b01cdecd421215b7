// Vector input requests, selections and filters.
#include <gtest/gtest.h>

#include "tellan/records/input_request.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::read_argument;
using testing::value_error;

// Each check feeds JSON text through from_value_text and compares the record, or its rewritten
// JSON, with what is expected. The table at the end then pins the exact error wording through
// value_error.
TEST(InputRecords, InputRequest) {
    // No member of the request is required, so an empty object must equal a default-built record.
    EXPECT_EQ(from_value_text<InputRequest>("{}"), InputRequest{});
    // The filters list mixes both accepted shapes: an object with named members, and an array
    // whose positions stand for field, op and value.
    auto r = from_value_text<InputRequest>(
        R"({"connectionId":"c","layer":"roads","limit":5,"maxFeatures":50000,"bounds":[0,1,2,3],"files":[],)"
        R"("filters":[{"field":"kind","op":"eq"},["name","in",["a",1,null]]]})");
    EXPECT_EQ(r.connectionId, "c");
    EXPECT_EQ(r.maxFeatures, 50000u);
    EXPECT_EQ(r.bounds, (Bounds{0, 1, 2, 3}));
    // A present but empty list is not the same as an absent one. The assertion must come first
    // because the next line dereferences the optional.
    ASSERT_TRUE(r.files);
    EXPECT_TRUE(r.files->empty());
    ASSERT_EQ(r.filters->size(), 2u);
    // The first filter leaves out value, which reads as JSON null and not as an error.
    EXPECT_TRUE((*r.filters)[0].value.is_null());
    // A filter value is kept as raw JSON, so a list of mixed types comes back unchanged.
    EXPECT_EQ(json::to_text((*r.filters)[1].value), R"(["a",1,null])");
    // Null counts as absent for this member, whereas Selection refuses null for its own filters.
    EXPECT_EQ(from_value_text<InputRequest>(R"({"filters":null})").filters, std::nullopt);
    EXPECT_EQ(from_value_text<InputRequest>(R"({"files":[{"name":"a.geojson","base64":"e30=","size":4}]})").files->at(0).name,
              "a.geojson");

    // A fraction and a negative number fail with different words: 2.5 is the wrong type, while -1
    // is an integer out of range. The array row gives eleven nulls for twelve members, so the
    // reported length is 11.
    const ErrorCase cases[] = {
        {R"({"maxFeatures":2.5})", "invalid type: floating point `2.5`, expected usize"},
        {R"({"maxFeatures":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"bounds":["a","b","c","d"]})", "invalid type: string \"a\", expected f64"},
        {R"({"bounds":[0,1,2]})", "invalid length 3, expected an array of length 4"},
        {R"({"bounds":[0,1,2],"filters":7})", "invalid length 3, expected an array of length 4"},
        {R"({"filters":[7]})", "invalid type: integer `7`, expected struct Filter"},
        {R"({"filters":[{"field":"a","op":"eq","x":1}]})", "unknown field `x`, expected one of `field`, `op`, `value`"},
        {R"({"files":[{"base64":""}]})", "missing field `name`"},
        {R"({"files":[3]})", "invalid type: integer `3`, expected struct InputFile"},
        {R"("x")", "invalid type: string \"x\", expected struct InputRequest"},
        {R"([null,null,null,null,null,null,null,null,null,null,null])", "invalid length 11, expected struct InputRequest with 12 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<InputRequest>(c.text), c.error) << c.text;
}

// Selection is stricter than InputRequest: it refuses unknown members and a null filters list, and
// its messages name u64 where the request names usize.
TEST(InputRecords, SelectionAndFilter) {
    EXPECT_EQ(from_value_text<Selection>("{}"), Selection{});
    auto s = from_value_text<Selection>(R"({"filters":[{"field":"a","op":"like","value":"x%"}],"maxFeatures":0})");
    EXPECT_EQ(s.filters.at(0).op, "like");
    // Zero is a real limit here and must stay distinct from an absent maxFeatures.
    EXPECT_EQ(s.maxFeatures, 0u);
    // The array form may stop before value, the last member, which then stays null.
    EXPECT_EQ(from_value_text<Filter>(R"(["a","isNull"])"), (Filter{"a", "isNull", {}}));

    // The length reported for [] is 1, not 0: filters comes first and may be left out, so reading
    // fails only at the second element. The value 10.0 is refused even though it is whole, because
    // its JSON form is floating point.
    const ErrorCase selections[] = {
        {R"({"filters":null})", "invalid type: null, expected a sequence"},
        {R"({"note":1})", "unknown field `note`, expected one of `filters`, `bounds`, `maxFeatures`"},
        {R"({"maxFeatures":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"maxFeatures":10.0})", "invalid type: floating point `10.0`, expected u64"},
        {R"({"bounds":[0,"x",1,1]})", "invalid type: string \"x\", expected f64"},
        {R"([])", "invalid length 1, expected struct Selection with 3 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct Selection"},
    };
    for (const auto& c : selections) EXPECT_EQ(value_error<Selection>(c.text), c.error) << c.text;

    // Member names are matched by letter case, and the unknown Field is reported before the
    // missing field. The array with one element fails at op, hence length 1.
    const ErrorCase filters[] = {
        {R"({"op":"eq"})", "missing field `field`"},
        {R"({"field":"a"})", "missing field `op`"},
        {R"({"Field":"a","op":"eq"})", "unknown field `Field`, expected one of `field`, `op`, `value`"},
        {R"(["a"])", "invalid length 1, expected struct Filter with 3 elements"},
    };
    for (const auto& c : filters) EXPECT_EQ(value_error<Filter>(c.text), c.error) << c.text;
}

TEST(InputRecords, CommandArguments) {
    // The unknown member note is ignored inside a request, so the argument still reads as ok.
    EXPECT_EQ(read_argument<InputRequest>("data_input_read", "request", R"({"conversationId":"c","request":{"note":1}})"),
              "ok");
    // The expected answers are JSON text of an error string, which is why they carry outer quotes
    // and escaped inner ones. The last row has no request key at all and gets its own wording,
    // unlike a request of the wrong type.
    const std::pair<std::string_view, std::string_view> requests[] = {
        {R"({"request":"roads.shp"})",
         R"("invalid args `request` for command `data_input_read`: invalid type: string \"roads.shp\", expected struct InputRequest")"},
        {R"({"request":{"url":"https://x","maxFeatures":-1}})",
         R"("invalid args `request` for command `data_input_read`: invalid value: integer `-1`, expected usize")"},
        {R"({"conversationId":"c"})",
         R"("invalid args `request` for command `data_input_read`: command data_input_read missing required key request")"},
    };
    for (auto [args, answer] : requests)
        EXPECT_EQ(read_argument<InputRequest>("data_input_read", "request", args), answer) << args;

    // An absent or null selection is none; {} is an empty one.
    auto selection = [](std::string_view text) -> std::string {
        const json::Value args = json::parse(text).value();
        // The result has two layers: the outer one fails on a malformed selection, the inner one
        // is empty when there is none. Hence one star tests for presence and two stars reach the
        // selection.
        auto r = json::Args("data_layer_inspect", args).optional<Selection>("selection");
        if (!r) return json::to_text(r.error().to_value());
        return *r ? json::to_text(**r) : "none";
    };
    EXPECT_EQ(selection(R"({"connectionId":"c","layer":"l"})"), "none");
    EXPECT_EQ(selection(R"({"selection":null})"), "none");
    // Defaults are written out in full: the filters list as empty, the two optional members as
    // null.
    EXPECT_EQ(selection(R"({"selection":{}})"), R"({"filters":[],"bounds":null,"maxFeatures":null})");
    // Bounds are stored as doubles and come back as 0.0 and so on, while the 3 inside the filter
    // value stays an integer because that value is not converted.
    EXPECT_EQ(selection(R"({"selection":{"filters":[{"field":"a","op":"in","value":[3,"x",null]}],"bounds":[0,1,2,3]}})"),
              R"({"filters":[{"field":"a","op":"in","value":[3,"x",null]}],"bounds":[0.0,1.0,2.0,3.0],"maxFeatures":null})");
    // Both members are wrong, and the error is about bounds although filters stands first in the
    // text. Members of a parsed value are visited in key order, so bounds comes before filters.
    EXPECT_EQ(selection(R"({"selection":{"filters":7,"bounds":[0,1,2,3,4]}})"),
              R"("invalid args `selection` for command `data_layer_inspect`: invalid length 5, expected fewer elements in array")");
}

}  // namespace
}  // namespace tellan::records
