// Tag selectors, wire evidence, WFS field descriptions, paging filter, first extent, causes.
#include <gtest/gtest.h>

#include <map>

#include "tellan/records/online_service_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using namespace testing;

// Pins the JSON forms and helper rules that the online-service readers share. The first test feeds
// JSON text to the record and enum readers and compares values, exact error texts and written
// output. The second drives the helpers through small callbacks that stand for an XML element's
// attributes and for an extent finder.
TEST(OnlineServiceRecords, TagsEvidenceAndCauses) {
    // A tag may also be an array holding its fields in declared order, as the second element
    // shows.
    EXPECT_EQ(from_value_text<std::vector<OsmTag>>(R"([{"key":"highway","value":"primary"},["name","x"]])").size(), 2u);
    EXPECT_EQ(value_error<std::vector<OsmTag>>(R"([{"key":"a","value":"b","op":"eq"}])"),
              "unknown field `op`, expected `key` or `value`");
    EXPECT_EQ(value_error<std::vector<OsmTag>>(R"({"key":"a"})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(json::to_text(Evidence{"https://x/p", "abc", 12, -5}),
              R"({"url":"https://x/p","wireSha256":"abc","bytes":12,"checkedAt":-5})");
    // Variant names are matched with case, so "Timeout" is refused below.
    EXPECT_EQ(from_value_text<NetworkCause>(R"("response_body")"), NetworkCause::response_body);
    EXPECT_EQ(value_error<NetworkCause>(R"("Timeout")"),
              "unknown variant `Timeout`, expected one of `timeout`, `tls`, `dns`, `proxy`, `connect`, `response_body`, `request`");
}

TEST(OnlineServiceRecords, WfsFieldsPagingAndFirstExtent) {
    using Attributes = std::map<std::string, std::string>;
    // Serves attributes from a map and returns nullopt for an absent one, so each case lists only
    // what its element declares.
    auto describe = [](const Attributes& a) {
        auto d = wfs_field_description([&](std::string_view k) -> std::optional<std::string> {
            auto it = a.find(std::string(k));
            return it == a.end() ? std::nullopt : std::optional(it->second);
        });
        return d ? json::to_text(*d) : std::string("none");
    };
    // minOccurs "0" alone makes the field nullable, even beside nillable "false".
    EXPECT_EQ(describe({{"name", "road"}, {"type", "xsd:string"}, {"nillable", "false"}, {"minOccurs", "0"}}),
              R"({"name":"road","nullable":true,"type":"xsd:string"})");
    // An upper-case "TRUE" does not count as nillable, and a missing type is written as null.
    EXPECT_EQ(describe({{"name", "id"}, {"nillable", "TRUE"}}), R"({"name":"id","nullable":false,"type":null})");
    EXPECT_EQ(describe({{"type", "x"}}), "none");

    for (const char* paging : {"startIndex", "STARTINDEX", "startindex"}) EXPECT_FALSE(keeps_query_parameter(paging));
    // The whole name must match; neither a longer nor a shorter name is filtered.
    for (const char* other : {"startIndexes", "count", "start"}) EXPECT_TRUE(keeps_query_parameter(other));

    const std::vector<json::Value> features = json::parse(R"([{"attributes":{}},{"geometry":null},{"geometry":{"x":1,"y":2}}])")
                                                  .value()
                                                  .as_array();
    // Counts callback calls: the feature without geometry and the one with null geometry each
    // still cause a call, so the third feature brings the count to three.
    int looked = 0;
    auto extent = first_feature_extent(features, [&](const json::Value& g) -> std::optional<std::array<double, 4>> {
        ++looked;
        if (!g.is_object()) return std::nullopt;
        return std::array<double, 4>{1, 2, 1, 2};
    });
    EXPECT_EQ(extent, (std::array<double, 4>{1, 2, 1, 2}));
    EXPECT_EQ(looked, 3);
}

}  // namespace
}  // namespace tellan::records
