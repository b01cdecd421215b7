// Region index, Wayback releases and catalogue, tag selectors, wire evidence, WFS field descriptions, paging filter, first extent, causes.
#include <gtest/gtest.h>

#include <map>

#include "tellan/records/online_service_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using namespace testing;

// Both list readers work straight from text, so their errors end with a line and column. The
// tables fix those positions as well as the words.
TEST(OnlineServiceRecords, RegionIndexAndReleaseLists) {
    // The first region is an object with an extra member, area, which is ignored. The second is an
    // array in the order id, parent, level, name, path, offset, length.
    auto regions = read_region_index(
        R"([{"id":"11","parent":"0","level":0,"name":"北京市","path":"北京市","offset":0,"length":24,"area":9.5},)"
        R"(["1101","11",1,"市辖区","北京市 市辖区",24,18446744073709551615]])");
    // Stops the test before the result is dereferenced, and prints the reader's own message.
    ASSERT_TRUE(regions) << regions.error();
    ASSERT_EQ(regions->size(), 2u);
    EXPECT_EQ((*regions)[0], (Region{"11", "0", 0, "北京市", "北京市", 0, 24}));
    // This is the largest 64-bit unsigned value, 2^64 - 1. A detour through a double would round
    // it, so the comparison shows that the integer is read exactly.
    EXPECT_EQ((*regions)[1].length, 18446744073709551615u);
    // Columns count from 1 and point at the last character read. For the repeated id, the opening
    // brackets take 2 columns and the first member with its comma 10, so the second key closes at
    // column 16. A missing member is noticed only at the closing brace, here column 68. Level must
    // fit in eight bits, so 256 fails on its last digit.
    const ErrorCase region_errors[] = {
        {R"({"id":"11"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"id":"11","parent":"0","level":0,"name":"n","path":"p","offset":0}])",
         "missing field `length` at line 1 column 68"},
        {R"([{"id":"11","id":"12"}])", "duplicate field `id` at line 1 column 16"},
        {R"([["11","0",256,"n","p",0,1]])", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {R"([["11","0",0,"n","p",0]])", "invalid length 6, expected struct Region with 7 elements at line 1 column 23"},
        {R"([["11","0",0,"n","p",0,1,2]])", "trailing characters at line 1 column 26"},
    };
    for (const auto& c : region_errors) {
        auto r = read_region_index(c.text);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
    }

    // The first release has its members out of order, an unknown member extra, and no catalogUrl.
    // The second has every member.
    const std::string release_text =
        R"([{"title":"W","releaseId":"R7","releaseDate":"2024-05-01","metadataUrl":"https://m/7",)"
        R"("tileUrl":"https://t/7/{z}/{y}/{x}","extra":[1]},)"
        R"({"releaseId":"R8","releaseDate":"2024-06-01","title":"W2","metadataUrl":"m","tileUrl":"t","catalogUrl":"c"}])";
    auto releases = read_release_list(release_text);
    ASSERT_TRUE(releases) << releases.error();
    EXPECT_EQ((*releases)[0].catalogUrl, std::nullopt);
    EXPECT_EQ((*releases)[1].catalogUrl, "c");
    // The time is given as seconds and nanoseconds: 1714521600 is midnight UTC on 2024-05-01, and
    // 500000000 ns adds the half second that is written as .500Z.
    WaybackCatalog catalog{UtcTime::from_unix(1714521600, 500000000), *releases};
    const std::string catalog_text = json::to_text(catalog);
    // Members are written in the record's own order, whatever order they were read in, and an
    // absent catalogUrl is written as null.
    EXPECT_EQ(catalog_text,
              R"({"fetchedAt":"2024-05-01T00:00:00.500Z","releases":[{"releaseId":"R7","releaseDate":"2024-05-01",)"
              R"("title":"W","metadataUrl":"https://m/7","tileUrl":"https://t/7/{z}/{y}/{x}","catalogUrl":null},)"
              R"({"releaseId":"R8","releaseDate":"2024-06-01","title":"W2","metadataUrl":"m","tileUrl":"t","catalogUrl":"c"}]})");
    // Reading the text back must give an equal catalogue, fraction of a second included.
    EXPECT_EQ(json::from_text<WaybackCatalog>(catalog_text).value(), catalog);
    const ErrorCase release_errors[] = {
        {R"([{"releaseId":"R","releaseDate":"d","title":"t","metadataUrl":"m"}])",
         "missing field `tileUrl` at line 1 column 66"},
        {R"([{"releaseId":"R","releaseId":"S"}])", "duplicate field `releaseId` at line 1 column 29"},
        {R"([{"releaseId":7}])", "invalid type: integer `7`, expected a string at line 1 column 15"},
    };
    for (const auto& c : release_errors) {
        auto r = read_release_list(c.text);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
    }
    // A bad time is reported at the closing quote of its value: 15 characters up to the first
    // comma, 12 for the key and colon, 11 for the quoted word, which makes 38.
    EXPECT_EQ(text_error<WaybackCatalog>(R"({"releases":[],"fetchedAt":"yesterday"})"), "input contains invalid characters at line 1 column 38");
}

// These records come from already parsed JSON values, so their errors carry no position.
TEST(OnlineServiceRecords, TagsEvidenceAndCauses) {
    auto tags = read_osm_tags(json::parse(R"([["building","yes"]])").value());
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (std::vector<OsmTag>{{"building", "yes"}}));
    // One list may mix the object and the array form.
    EXPECT_EQ(from_value_text<std::vector<OsmTag>>(R"([{"key":"highway","value":"primary"},["name","x"]])").size(), 2u);
    // A selector without a value asks for the key alone, as in a vector request.
    EXPECT_EQ(read_osm_tags(json::parse(R"([{"key":"name"}])").value()).value(), (std::vector<OsmTag>{{"name", std::nullopt}}));
    // Unlike regions and releases, a tag refuses unknown members. With just two names to offer,
    // the message joins them with "or" instead of listing them after "one of".
    EXPECT_EQ(value_error<std::vector<OsmTag>>(R"([{"key":"a","value":"b","op":"eq"}])"),
              "unknown field `op`, expected `key` or `value`");
    EXPECT_EQ(value_error<std::vector<OsmTag>>(R"({"key":"a"})"), "invalid type: map, expected a sequence");
    // The check time is signed, so a negative number is written as it stands.
    EXPECT_EQ(json::to_text(Evidence{"https://x/p", "abc", 12, -5}),
              R"({"url":"https://x/p","wireSha256":"abc","bytes":12,"checkedAt":-5})");
    EXPECT_EQ(from_value_text<NetworkCause>(R"("response_body")"), NetworkCause::response_body);
    // Variant names are matched exactly, so a capital letter is enough to make the name unknown.
    EXPECT_EQ(value_error<NetworkCause>(R"("Timeout")"),
              "unknown variant `Timeout`, expected one of `timeout`, `tls`, `dns`, `proxy`, `connect`, `response_body`, `request`");
}

TEST(OnlineServiceRecords, WfsFieldsPagingAndFirstExtent) {
    using Attributes = std::map<std::string, std::string>;
    // Wraps wfs_field_description for the checks below: a map stands in for the element's
    // attributes, and the answer becomes JSON text, or none when no description results.
    auto describe = [](const Attributes& a) {
        auto d = wfs_field_description([&](std::string_view k) -> std::optional<std::string> {
            auto it = a.find(std::string(k));
            return it == a.end() ? std::nullopt : std::optional(it->second);
        });
        return d ? json::to_text(*d) : std::string("none");
    };
    // A minOccurs of 0 makes the field nullable even though nillable says false.
    EXPECT_EQ(describe({{"name", "road"}, {"type", "xsd:string"}, {"nillable", "false"}, {"minOccurs", "0"}}),
              R"({"name":"road","nullable":true,"type":"xsd:string"})");
    // Only the lower-case spelling of true counts, so TRUE leaves the field not nullable. The
    // missing type is written as null.
    EXPECT_EQ(describe({{"name", "id"}, {"nillable", "TRUE"}}), R"({"name":"id","nullable":false,"type":null})");
    // Without a name there is no description at all.
    EXPECT_EQ(describe({{"type", "x"}}), "none");

    // The paging parameter is dropped in any letter case, but the whole name must match:
    // startIndexes and start are kept.
    for (const char* paging : {"startIndex", "STARTINDEX", "startindex"}) EXPECT_FALSE(keeps_query_parameter(paging));
    for (const char* other : {"startIndexes", "count", "start"}) EXPECT_TRUE(keeps_query_parameter(other));

    // One feature without a geometry, one with a null geometry and one with a real one, in that
    // order, so the extent can come only from the last.
    const std::vector<json::Value> features = json::parse(R"([{"attributes":{}},{"geometry":null},{"geometry":{"x":1,"y":2}}])")
                                                  .value()
                                                  .as_array();
    int looked = 0;
    // The callback gives no extent for anything but an object, which makes the search go on to the
    // next feature.
    auto extent = first_feature_extent(features, [&](const json::Value& g) -> std::optional<std::array<double, 4>> {
        ++looked;
        if (!g.is_object()) return std::nullopt;
        return std::array<double, 4>{1, 2, 1, 2};
    });
    EXPECT_EQ(extent, (std::array<double, 4>{1, 2, 1, 2}));
    // The callback runs for all three features, including the one with no geometry member, so it
    // has to cope with a value that is not an object.
    EXPECT_EQ(looked, 3);
}

}  // namespace
}  // namespace tellan::records
