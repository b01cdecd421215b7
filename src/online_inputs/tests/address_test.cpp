/*
 * Pins down the rules for online data addresses and for the coordinate system a GeoJSON answer
 * declares. Addresses go through parse_http_url, either directly or by way of parsed_url, and
 * results are mostly compared as serialised text, so an unwanted change elsewhere in an address or
 * document also fails the test. Loops print the failing input where one table covers several
 * cases.
 */
#include <gtest/gtest.h>

#include "online_inputs/geojson_crs.hpp"
#include "online_inputs/online_address.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::online_inputs {
namespace {

// Uses EXPECT because ASSERT macros need a function returning void. A text that does not parse is
// reported, and the test goes on with an empty Url.
http::Url parsed_url(std::string_view text) {
    auto u = parse_http_url(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(http::Url{});
}

TEST(OnlineAddress, AcceptsOnlyPlainHttpAddresses) {
    const std::string kNoUrl = "请输入有效的数据网址";
    const std::string kForm = "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址";
    struct Case {
        const char* text;
        std::string message;  // empty: accepted
    } cases[] = {{"ftp://h/x", kForm},          {"http://u@h/x", kForm}, {"http://u:p@h/x", kForm},
                 {"http://h/x#", kForm},        {"h/x", kNoUrl},         {"HTTP://EXAMPLE.com/a?b=c", ""}};
    for (const auto& c : cases) {
        auto r = parse_http_url(c.text);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(http::url_serialize(*r), "http://example.com/a?b=c");
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), CommandError("INPUT_URL_INVALID", c.message)) << c.text;
        }
    }
}

// One trailing slash of the base is absorbed, and only one: /FeatureServer/ plus 3 gives
// /FeatureServer/3, but /a// plus items gives /a//items. The query stays behind the new path. A
// slash inside a segment becomes %2F, so it cannot start another segment.
TEST(OnlineAddress, AppendsPathSegments) {
    struct Case {
        const char* base;
        std::vector<std::string> segments;
        const char* expected;
    } cases[] = {
        {"https://h/rest/services/Roads/FeatureServer/?f=json", {"3", "query"},
         "https://h/rest/services/Roads/FeatureServer/3/query?f=json"},
        {"https://h/ogc/features", {"collections", "roads", "items"}, "https://h/ogc/features/collections/roads/items"},
        {"https://h/a//", {"items"}, "https://h/a//items"},
        {"https://h", {"a/b c%"}, "https://h/a%2Fb%20c%25"},
    };
    for (const auto& c : cases) {
        auto r = url_with_path_segments(parsed_url(c.base), c.segments);
        ASSERT_TRUE(r);
        EXPECT_EQ(http::url_serialize(*r), c.expected);
    }
}

// Either a service=wfs pair or a last path segment that is exactly wfs is enough, in any letter
// case and with or without a final slash. The refused awfs and wfs3 show that part of a segment
// does not count.
TEST(OnlineAddress, RecognisesWfsEndpointsAndDefiningNames) {
    for (const char* yes : {"http://h/x?Service=Wfs", "http://h/wfs", "http://h/wfs/", "http://h/geoserver/WFS"})
        EXPECT_TRUE(is_wfs_url(parsed_url(yes))) << yes;
    for (const char* no : {"http://h/awfs", "http://h/wfs3/collections", "http://h/x?service=wms"})
        EXPECT_FALSE(is_wfs_url(parsed_url(no))) << no;
    EXPECT_TRUE(is_query_defining_name("BBOX"));
    EXPECT_TRUE(is_query_defining_name("Filter-Lang"));
    EXPECT_FALSE(is_query_defining_name("limit"));
}

TEST(OnlineAddress, RewritesQueryPairs) {
    auto u = parsed_url("http://h/q?F=html&where=a%20b");
    // Replaces F=html although the new name is f, since names are compared without case, and puts
    // the new pair last. The remaining pairs are written again in form encoding, which turns a%20b
    // into a+b.
    set_query_param(u, "f", "json");
    EXPECT_EQ(*u.query, "where=a+b&f=json");
    remove_query_param(u, "WHERE");
    remove_query_param(u, "f");
    // Removing the last pair must clear the optional: a query that is present but empty would
    // still be serialised with a question mark.
    EXPECT_FALSE(u.query.has_value());
    EXPECT_EQ(http::url_serialize(u), "http://h/q");
}

TEST(OnlineAddress, SplitsSensitivePairs) {
    // Sensitive names are found in any letter case but kept as written, so TK and Client_Secret
    // come back with their capitals.
    auto [rest, secret] = split_sensitive_query(parsed_url("http://h/q?TK=1&layer=2&token=3&X-Amz-Signature=4&Client_Secret=5"));
    EXPECT_EQ(http::url_serialize(rest), "http://h/q?layer=2");
    EXPECT_EQ(secret, (SensitiveQuery{{"Client_Secret", "5"}, {"TK", "1"}, {"X-Amz-Signature", "4"}, {"token", "3"}}));
    for (const char* name : {"signature", "SIG", "Access_Token", "apiKey", "password", "passwd", "secret",
                             "x-amz-security-token"})
        EXPECT_TRUE(is_sensitive_query_name(name)) << name;
    // Near misses show that the whole name has to match: apiKey is sensitive, apikeys and api-key
    // are not.
    for (const char* name : {"api-key", "apikeys", "layer"}) EXPECT_FALSE(is_sensitive_query_name(name)) << name;
    EXPECT_EQ(redacted_address_text(parsed_url("https://h/q?key=k&a=1")), "https://h/q?a=1");
}

TEST(OnlineAddress, CredentialsTravelOnlyOverHttpsOrDirectlyOnThisMachine) {
    for (const char* sent : {"https://h/q", "http://127.0.0.1:8080/q", "http://127.1/q", "http://localhost/q",
                             "http://[::1]/q"})
        EXPECT_TRUE(check_credential_transport(parsed_url(sent))) << sent;
    const CommandError refused("INPUT_AUTH_INVALID", "认证信息只能通过 HTTPS 发送");
    for (const char* kept : {"http://data.example/q", "http://127.45.6.7:8080/q", "http://127.0.0.2/q",
                             "http://tiles.localhost/q", "http://tiles.localhost./q", "http://localhost./q"}) {
        auto sent = check_credential_transport(parsed_url(kept));
        // An unexpected success is turned into an empty CommandError, which differs from the
        // refusal, so the case fails cleanly instead of reading an error that is not there.
        EXPECT_EQ(sent ? CommandError{} : sent.error(), refused) << kept;
    }
}

// URN, URL and short forms all reduce to authority and code. The version part is dropped, whether
// 1.3, 0 or empty, and CRS84h folds into CRS84. EPSG:WGS84 is only trimmed, not mapped to a
// number.
TEST(GeojsonCrs, NormalisesNames) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {{"<http://www.opengis.net/def/crs/OGC/1.3/CRS84>", "OGC:CRS84"},
                 {"urn:ogc:def:crs:OGC:1.3:CRS84", "OGC:CRS84"},
                 {"CRS84h", "OGC:CRS84"},
                 {"urn:ogc:def:crs:EPSG::4326", "EPSG:4326"},
                 {"http://www.opengis.net/def/crs/EPSG/0/4326", "EPSG:4326"},
                 {"epsg:4326", "EPSG:4326"},
                 {"  EPSG:WGS84 ", "EPSG:WGS84"}};
    for (const auto& c : cases) EXPECT_EQ(normalize_crs_name(c.name), c.expected) << c.name;
}

// The check edits the document in place, so doc is compared and not the result. A header alone
// adds the member, and a plain string member is expanded to the object form. A Feature stays
// unchanged even when its member and the header differ; for a FeatureCollection that is a refusal.
// Expected texts have their keys in the serialiser's alphabetical order.
TEST(GeojsonCrs, ComparesTheMemberWithTheHeader) {
    struct Case {
        const char* document;
        std::optional<std::string> header;
        const char* expected;  // document after the check, or "" for the refusal
    } cases[] = {
        {R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:OGC:1.3:CRS84"}}})",
         "<http://www.opengis.net/def/crs/OGC/1.3/CRS84>",
         R"({"crs":{"properties":{"name":"OGC:CRS84"},"type":"name"},"type":"FeatureCollection"})"},
        {R"({"type":"FeatureCollection"})", "EPSG:3857",
         R"({"crs":{"properties":{"name":"EPSG:3857"},"type":"name"},"type":"FeatureCollection"})"},
        {R"({"type":"FeatureCollection","crs":"epsg:4326"})", std::nullopt,
         R"({"crs":{"properties":{"name":"EPSG:4326"},"type":"name"},"type":"FeatureCollection"})"},
        {R"({"type":"FeatureCollection"})", std::nullopt, R"({"type":"FeatureCollection"})"},
        {R"({"type":"Feature","crs":"x"})", "EPSG:4326", R"({"crs":"x","type":"Feature"})"},
        {R"({"type":"FeatureCollection","crs":"EPSG:WGS84"})", "EPSG:4326", ""},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.document);
        ASSERT_TRUE(doc);
        auto r = geojson_declared_crs(*doc, c.header);
        if (*c.expected == '\0') {
            ASSERT_FALSE(r) << c.document;
            EXPECT_EQ(r.error(), CommandError("INPUT_CRS_REQUIRED", "服务的坐标系声明与响应头不一致"));
        } else {
            ASSERT_TRUE(r) << c.document;
            EXPECT_EQ(json::to_text(*doc), c.expected);
        }
    }
}

}  // namespace
}  // namespace tellan::online_inputs
