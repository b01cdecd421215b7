/*
 * Asks a loopback service for its landing, collection and layer documents and compares the
 * resulting description as JSON text. Discovery starts at the client's address, recognizes an OGC
 * or ArcGIS answer by its content and, for OGC, follows the link to the collections. The second
 * test covers the step before that, where a client is opened from either a typed address or a
 * saved connection, and where a failing proxy lookup stops it.
 */
#include <gtest/gtest.h>

#include "loopback_service.hpp"
#include "online_inputs/discovery.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::online_inputs {
namespace {

using testing::LoopbackService;
using testing::Reply;
using testing::SeenRequest;

TEST(OnlineDiscovery, DescribesOgcAndArcgisServices) {
    // "roads" offers an HTML link before the GeoJSON one, so taking the first `items` link would
    // be wrong. "lakes" has no links or title: its query address is built from the id, and the id
    // serves as title. The ArcGIS entry without an id can't be queried and is left out of the
    // result.
    const std::map<std::string, std::string> documents = {
        {"/ogc", R"({"links":[{"rel":"self","href":"/ogc"},{"rel":"data","href":"/ogc/collections"}]})"},
        {"/ogc/collections",
         R"({"collections":[{"id":"roads","title":"Roads","crs":["EPSG:4326"],"links":[)"
         R"({"rel":"items","type":"text/html","href":"/html"},{"rel":"items","type":"application/geo+json","href":"/ogc/collections/roads/items"}]},)"
         R"({"id":"lakes"}]})"},
        {"/bare", R"({"links":[{"rel":"self","href":"/bare"}]})"},
        {"/rest/services/Roads/FeatureServer",
         R"({"layers":[{"id":3,"name":"Roads","geometryType":"esriGeometryPolyline"},{"name":"no id"}],"fields":[]})"},
        {"/rest/services/Roads/FeatureServer/3", R"({"name":"Roads","fields":[{"name":"OBJECTID"}]})"},
        {"/rest/services", R"({"folders":["Base"],"services":[]})"},
    };
    LoopbackService service([&](const SeenRequest& r) {
        // Looks up the path alone, so added parameters such as `f` or `token` don't change which
        // document is served.
        auto it = documents.find(r.path);
        return it == documents.end() ? Reply{404, ""} : Reply{200, it->second};
    });
    const std::string base = service.base();
    // Expected addresses include `base` because the service's port is known only at run time. The
    // case with a token expects a query address without it.
    struct Case {
        std::string path;
        std::string expected;  // the description, or the error as "CODE: message"
    } cases[] = {
        {"/ogc",
         R"({"kind":"ogc-features","layers":[)"
         R"({"crs":["EPSG:4326"],"geometryType":"FeatureCollection","name":"roads","queryUrl":")" + base +
             R"(/ogc/collections/roads/items","title":"Roads"},)"
             R"({"crs":null,"geometryType":"FeatureCollection","name":"lakes","queryUrl":")" + base +
             R"(/ogc/collections/lakes/items","title":"lakes"}]})"},
        {"/bare", "INPUT_FORMAT_UNSUPPORTED: 未发现可查询的要素图层，请提供 ArcGIS 服务、OGC 集合或要素网址"},
        {"/rest/services/Roads/FeatureServer?token=s3cret",
         R"({"kind":"arcgis-service","layers":[{"geometryType":"esriGeometryPolyline","name":"3","queryUrl":")" + base +
             R"(/rest/services/Roads/FeatureServer/3/query?f=json","title":"Roads"}]})"},
        {"/rest/services/Roads/FeatureServer/3",
         R"({"fields":[{"name":"OBJECTID"}],"geometryType":null,"kind":"arcgis-layer","name":"Roads","queryUrl":")" + base +
             R"(/rest/services/Roads/FeatureServer/3/query?f=json"})"},
        {"/rest/services", R"({"folders":["Base"],"kind":"arcgis-directory","services":[]})"},
        {"/gone", "INPUT_NETWORK_FAILED: 在线数据返回 HTTP 404"},
    };
    for (const auto& c : cases) {
        auto client = open_online_address(base + c.path);
        ASSERT_TRUE(client);
        auto r = discover_online_service(*client);
        // Puts success and failure into one string, so a single comparison covers both kinds of
        // case.
        std::string got = r ? json::to_text(*r) : r.error().code + ": " + r.error().message;
        EXPECT_EQ(got, c.expected) << c.path;
    }
    auto seen = service.requests();
    // The data hop is taken once and without `f`; the secret travels but is never shown.
    ASSERT_GE(seen.size(), 2u);
    // The log spans all cases in order, and the first two entries belong to "/ogc". The check on
    // the size protects these indexes.
    EXPECT_EQ(seen[0].param("f"), "json");
    EXPECT_EQ(seen[1].path, "/ogc/collections");
    EXPECT_EQ(seen[1].params.count("f"), 0u);
    bool secret_sent = false;
    for (const auto& r : seen) secret_sent |= r.param("token") == "s3cret";
    EXPECT_TRUE(secret_sent);
}

TEST(OnlineDiscovery, TakesExactlyOneSourceAndItsProxy) {
    ConnectionStore store;
    // Both sources at once, then neither. The error concerns the choice, not the unknown
    // connection "c", so an empty store is enough.
    for (auto [url, id] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"https://h/", "c"},
                           {std::nullopt, std::nullopt}}) {
        auto r = open_online_client(store, "alice", url, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CommandError("INPUT_INVALID", "请选择数据网址或已保存的在线连接"));
    }
    std::string asked;
    // Records the address it was asked about and then fails. The caller sees a fixed message, and
    // the text "bad proxy" doesn't reach the user.
    ProxyFor broken = [&](std::string_view target) -> std::expected<std::optional<std::string>, std::string> {
        asked = target;
        return std::unexpected("bad proxy");
    };
    auto r = open_online_client(store, "alice", "https://h/q?key=k", std::nullopt, {}, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError("INPUT_NETWORK_FAILED", "在线数据网络配置无效"));
    // The proxy lookup receives the address without `key`, so the secret isn't handed to it.
    EXPECT_EQ(asked, "https://h/q");
}

}  // namespace
}  // namespace tellan::online_inputs
