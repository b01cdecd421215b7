/*
 * Reads whole layers from a loopback service and checks that a result is called complete only when
 * the answers bear that out. Feature collections are followed page by page through their `next`
 * links, while ArcGIS layers are read by first asking for the ids and then for features in batches
 * of ids. Other answers pass through unchanged under a file name chosen for them. In each reading
 * test the service is scripted to give a good or a faulty sequence, and the `info` record is
 * compared as text.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "loopback_service.hpp"
#include "online_inputs/layer_read.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::online_inputs {
namespace {

using testing::LoopbackService;
using testing::Reply;
using testing::SeenRequest;

// Opens the address as if typed by the user and reads from the client's own cleaned form of it. An
// address that can't be opened returns its error in the same way as a failed read.
Result<OnlineLayerData> read(const LoopbackService& service, const std::string& path,
                             const std::optional<std::string>& layer, OnlineLayerPaging paging = {}) {
    auto client = open_online_address(service.base() + path);
    if (!client) return std::unexpected(client.error());
    return read_online_layer(*client, client->address(), layer, paging);
}

// The id is inserted as raw JSON, so the caller decides its type: `1` makes a number and `"1"` in
// quotes makes a string.
std::string feature(const std::string& id) { return R"({"type":"Feature","id":)" + id + R"(,"properties":{}})"; }

// Pages of an OGC API Features collection: the first without `page`, then ?page=N.
struct PagedCase {
    const char* name;
    // The index is the page number, so the second entry answers ?page=1.
    std::vector<std::string> pages;
    // Empty when the read must succeed.
    std::optional<CommandError> error;
};

TEST(OnlineLayerRead, ProvesFeaturePagesComplete) {
    // The link is relative and leaves out the box, so the client has to resolve it against the
    // current page and keep the query range itself.
    const std::string next1 = R"("links":[{"rel":"self","href":"x"},{"rel":"next","href":"?page=1"}])";
    const std::string next2 = R"("links":[{"rel":"next","href":"?page=2"}])";
    auto fc = [](std::string members) { return R"({"type":"FeatureCollection",)" + members + "}"; };
    // Shared by the two cases where the pages end but the result isn't whole: one is flagged as
    // cut, the other holds 1 feature of a stated 5.
    const CommandError paged_end{"INPUT_PAGED_RESULT", "未获得完整要素集合，请使用可分页的服务或缩小范围"};
    // In "two pages" the counts 3 and "+3" agree, and the ids 1 and "1" are different features.
    // The second page of "loop" names its successor in a plain `next` member, which is followed
    // like a link. In "unreadable counts", 12.0 and "1.5" aren't taken as counts, so one feature
    // still passes as complete. A stated count of 10001 is refused although the page itself is
    // empty.
    std::vector<PagedCase> cases = {
        {"two pages", {fc(next1 + R"(,"numberMatched":3,"features":[)" + feature("1") + "," + feature("2") + "]"),
                       fc(R"("numberMatched":"+3","features":[)" + feature("\"1\"") + "]")}, std::nullopt},
        {"loop", {fc(next1 + R"(,"features":[)" + feature("1") + "]"), fc(R"("next":"?page=1","features":[)" + feature("2") + "]")},
         CommandError{"INPUT_PAGED_RESULT", "服务分页形成循环，未导入不完整范围"}},
        {"count changes", {fc(next1 + R"(,"numberMatched":3,"features":[)" + feature("1") + "]"),
                           fc(R"("numberMatched":4,"features":[)" + feature("2") + "]")},
         CommandError{"INPUT_PAGED_RESULT", "查询期间要素数量变化，请重新读取"}},
        {"repeated id", {fc(next1 + R"(,"features":[)" + feature("1") + "]"), fc(R"("features":[)" + feature("1") + "]")},
         CommandError{"INPUT_PAGED_RESULT", "服务分页返回重复要素，请重新读取"}},
        {"changed box", {fc(R"("links":[{"rel":"next","href":"?page=1&BBOX=0,0,1,1"}],"features":[)" + feature("1") + "]"),
                         fc(R"("features":[)" + feature("2") + "]")},
         CommandError{"INPUT_PAGED_RESULT", "服务下一页改变了查询范围或条件"}},
        {"changed crs", {fc(next1 + R"(,"crs":"EPSG:4326","features":[)" + feature("1") + "]"),
                         fc(R"("crs":"EPSG:3857","features":[)" + feature("2") + "]")},
         CommandError{"INPUT_CRS_REQUIRED", "服务分页的坐标系不一致"}},
        {"transfer limit", {fc(R"("exceededTransferLimit":true,"numberMatched":1,"features":[)" + feature("1") + "]")},
         paged_end},
        {"short of the count", {fc(R"("numberMatched":5,"features":[)" + feature("1") + "]")}, paged_end},
        {"unreadable counts", {fc(R"("numberMatched":12.0,"totalFeatures":"1.5","features":[)" + feature("1") + "]")},
         std::nullopt},
        {"over the limit", {fc(R"("numberMatched":10001,"features":[])")},
         CommandError{"INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围"}},
        {"empty page goes on", {fc(next1 + R"(,"features":[])")}, CommandError{"INPUT_PAGED_RESULT", "服务空页仍有后续结果"}},
        {"next is no collection", {fc(next1 + R"(,"features":[)" + feature("1") + "]"), feature("2")},
         CommandError{"INPUT_PAGED_RESULT", "下一页不是有效的要素集合"}},
        {"three pages", {fc(next1 + R"(,"features":[)" + feature("1") + "]"), fc(next2 + R"(,"features":[)" + feature("2") + "]"),
                         fc(R"("features":[)" + feature("3") + "]")}, std::nullopt},
    };
    for (const auto& c : cases) {
        LoopbackService service([&](const SeenRequest& r) {
            // A request without `page` is the first page. Asking past the scripted pages gives
            // 404, so following a link too many would show as a network error.
            std::size_t page = r.params.count("page") ? std::stoul(r.param("page")) : 0;
            return page < c.pages.size() ? Reply{200, c.pages[page]} : Reply{404, ""};
        });
        OnlineLayerPaging paging;
        // The numbers must arrive in their short decimal form, 116 and not 116.0, as the expected
        // `bbox` below shows.
        paging.bounds = std::array<double, 4>{116, 39.5, 117, 40.25};
        auto r = read(service, "/ogc/collections/", "roads", paging);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto seen = service.requests();
        // The path ends in a slash and the layer is given by name; together they must form the
        // items address without a doubled slash.
        EXPECT_EQ(seen.front().path, "/ogc/collections/roads/items") << c.name;
        EXPECT_EQ(seen.front().param("f"), "json");
        EXPECT_EQ(seen.front().param("limit"), "500");
        // The box has to be on every page. Losing it on a later one would mix in features from
        // outside the range.
        for (const auto& req : seen) EXPECT_EQ(req.param("bbox"), "116,39.5,117,40.25") << c.name;
        auto data = json::parse(r->data);
        ASSERT_TRUE(data);
        EXPECT_EQ(r->fileName, "online.geojson");
        const std::size_t count = data->find("features")->as_array().size();
        // The successful cases hold three features, except the one whose counts can't be read,
        // which holds one.
        EXPECT_EQ(count, std::string(c.name) == "unreadable counts" ? 1u : 3u) << c.name;
        // `requests` has to equal what the service heard, so a silent extra request would fail
        // here.
        EXPECT_EQ(json::to_text(r->info),
                  R"({"complete":true,"featureCount":)" + std::to_string(count) +
                      R"(,"protocol":"ogc-features","remoteLayer":true,"requests":)" + std::to_string(seen.size()) +
                      R"(,"sourceLayer":"roads","sourceName":null,"version":null})")
            << c.name;
    }
}

// An ArcGIS layer of `count` features with ids 1..count, scripted per test.
struct ArcgisLayer {
    int count = 0;
    std::size_t transfer_limit = 1000;      // batches above this are cut short
    // Gives `objectIds` as null and not as an empty array, which the reader must take as no
    // matching features.
    bool null_ids = false;
    std::optional<int> swap_for;            // the first batch answers this id instead of its last
    std::vector<std::size_t> batch_sizes;   // ids asked per batch request

    // Plays both halves of the exchange: a request with `returnIdsOnly` gets the id list, and any
    // other is taken as a batch whose `objectIds` are answered with features.
    Reply answer(const SeenRequest& r) {
        if (r.param("returnIdsOnly") == "true") {
            std::string ids;
            for (int i = 1; i <= count; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
            return Reply{200, R"({"objectIdFieldName":"OBJECTID","objectIds":)" + (null_ids ? "null" : "[" + ids + "]") + "}"};
        }
        std::vector<std::string> asked;
        std::stringstream in(r.param("objectIds"));
        for (std::string id; std::getline(in, id, ',');) asked.push_back(id);
        // Recorded before the list is shortened, so `batch_sizes` shows what the client asked for
        // and not what it got.
        batch_sizes.push_back(asked.size());
        if (asked.size() > transfer_limit) asked.resize(transfer_limit);
        // Works only for the first batch, whose size has just been recorded. With ids 1 to 5 and
        // `swap_for` 1, the answer holds 1, 2, 3, 4, 1: the number of features is right, but 5 is
        // missing. `back()` needs at least one id in the list.
        if (swap_for && batch_sizes.size() == 1) asked.back() = std::to_string(*swap_for);
        std::string features;
        for (const auto& id : asked)
            features += std::string(features.empty() ? "" : ",") + R"({"attributes":{"OBJECTID":)" + id +
                        R"(},"geometry":{"x":116,"y":40}})";
        // True when the limit dropped ids. A swapped id keeps the length and so isn't announced,
        // which leaves the client to notice it.
        bool cut = asked.size() < batch_sizes.back();
        return Reply{200, R"({"geometryType":"esriGeometryPoint","features":[)" + features + "]" +
                              (cut ? R"(,"exceededTransferLimit":true)" : "") + "}"};
    }
};

TEST(OnlineLayerRead, ReadsArcgisLayersByIdBatches) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> layer;
        // The size asked for, which the reader caps: 500 over 150 ids gives batches of 100 and 50.
        std::uint64_t page_size;
        ArcgisLayer layer_script;
        // In "halved", 120 ids meet a limit of 60. The batch of 100 comes back cut, so it is asked
        // again as 50 and 50, and the remaining 20 follow. With a limit of 0, the batch of 2
        // shrinks to 1, which can't be halved again, so the read fails.
        std::vector<std::size_t> batches;
        // The last three cases fail without asking for a batch. "too many ids" does get the id
        // list, and its 30 ids exceed the limit of 20 before any feature is requested.
        std::optional<CommandError> error;
    } cases[] = {
        {"pages of 7", "/rest/services/Roads/FeatureServer/3", std::nullopt, 7, {.count = 20}, {7, 7, 6}, std::nullopt},
        {"at most 100", "/rest/services/Roads/FeatureServer", "3", 500, {.count = 150}, {100, 50}, std::nullopt},
        {"halved", "/rest/services/Roads/MapServer/3/query", std::nullopt, 500, {.count = 120, .transfer_limit = 60},
         {100, 50, 50, 20}, std::nullopt},
        {"no match", "/rest/services/Roads/FeatureServer/3", std::nullopt, 500, {.count = 0, .null_ids = true}, {},
         std::nullopt},
        {"swapped feature", "/rest/services/Roads/FeatureServer/3", std::nullopt, 5, {.count = 10, .swap_for = 1}, {5},
         CommandError{"INPUT_PAGED_RESULT", "查询期间要素缺失或变化，请重新读取"}},
        {"one id still too many", "/rest/services/Roads/FeatureServer/3", std::nullopt, 2,
         {.count = 2, .transfer_limit = 0}, {2, 1}, CommandError{"INPUT_PAGED_RESULT", "查询期间要素缺失或变化，请重新读取"}},
        {"trailing slash", "/rest/services/Roads/FeatureServer/3/", std::nullopt, 5, {.count = 1}, {},
         CommandError{"INPUT_LAYER_REQUIRED", "请先发现图层，再指定 ArcGIS 图层 ID"}},
        {"named layer", "/rest/services/Roads/FeatureServer", "roads", 5, {.count = 1}, {},
         CommandError{"INPUT_INVALID", "ArcGIS 图层需要实际数字 ID"}},
        {"too many ids", "/rest/services/Roads/FeatureServer/3", std::nullopt, 5, {.count = 30}, {},
         CommandError{"INPUT_TOO_LARGE", "查询含 30 个要素，超过当前 20 个上限，请缩小范围"}},
    };
    // Not const, because answering a request records its batch size in the case itself.
    for (auto& c : cases) {
        LoopbackService service([&](const SeenRequest& r) { return c.layer_script.answer(r); });
        const bool limited = std::string(c.name) == "too many ids";
        // The feature limit is set for one case only; the others run with the default.
        OnlineLayerPaging paging{std::nullopt, limited ? std::optional<std::uint64_t>(20) : std::nullopt, c.page_size};
        auto r = read(service, c.path + "?where=POP%3E1", c.layer, paging);
        // Checked before the error branch, so a failing read must also have stopped after the
        // expected batches.
        EXPECT_EQ(c.layer_script.batch_sizes, c.batches) << c.name;
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto seen = service.requests();
        // The layer may come from the path, from the separate argument or from a path already
        // ending in `/query`; the request has to go to the same address each time.
        EXPECT_EQ(seen.front().path, "/rest/services/Roads/" + std::string(c.path.find("MapServer") != std::string::npos ? "MapServer" : "FeatureServer") + "/3/query");
        // The `%3E` of the typed address must reach the service as one `>`, so the condition was
        // neither lost nor encoded twice.
        EXPECT_EQ(seen.front().param("where"), "POP>1");
        auto data = json::parse(r->data);
        ASSERT_TRUE(data);
        // A set drops repeated ids, so a feature sent twice can't hide one that is missing.
        std::set<std::uint64_t> ids;
        for (const auto& f : data->find("features")->as_array()) ids.insert(f["attributes"]["OBJECTID"].as_u64());
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.layer_script.count)) << c.name;
        EXPECT_EQ(r->fileName, "online.json");
        // The geometry type comes with a feature batch. With no ids there is no batch, and the
        // value stays null.
        EXPECT_EQ((*data)["geometryType"], c.layer_script.count ? json::Value("esriGeometryPoint") : json::Value());
        EXPECT_EQ(json::to_text(r->info), R"({"complete":true,"featureCount":)" + std::to_string(c.layer_script.count) +
                                              R"(,"protocol":"arcgis","remoteLayer":true,"requests":)" +
                                              std::to_string(seen.size()) + R"(,"sourceLayer":"3","strategy":"objectIds"})")
            << c.name;
    }
}

TEST(OnlineLayerRead, PassesOtherAnswersThrough) {
    // Four signature bytes and the four letters of "rest" give the length 8.
    const std::string zip("PK\x03\x04rest", 8);
    // The explicit length keeps the zero byte at the end of the SQLite header text; without it the
    // string would stop there.
    std::string gpkg("SQLite format 3\0", 16);
    // Pads the header so that "GPKG" starts at byte 68, where SQLite keeps the application id that
    // marks a GeoPackage.
    gpkg.resize(68, '\0');
    gpkg += "GPKG";
    // Content decides the name when the path has no file name: /export becomes online.zip despite
    // its generic type, while roads.zip keeps its own. A single feature or geometry is complete in
    // itself. For files, lists and other JSON this can't be known, so `complete` is null and not
    // false.
    struct Case {
        const char* path;
        std::string body;
        const char* content_type;
        const char* file_name;
        const char* info;
    } cases[] = {
        {"/export", zip, "application/octet-stream", "online.zip", R"({"complete":null,"requests":1})"},
        {"/files/roads.zip", zip, "application/zip", "roads.zip", R"({"complete":null,"requests":1})"},
        {"/download", gpkg, "application/octet-stream", "online.gpkg", R"({"complete":null,"requests":1})"},
        {"/plain", "a,b\n1,2\n", "text/csv", "online.geojson", R"({"complete":null,"requests":1})"},
        {"/gml", "<a/>", "text/xml", "online.gml", R"({"complete":null,"requests":1})"},
        {"/feature", feature("1"), "application/geo+json", "online.geojson", R"({"complete":true,"requests":1})"},
        {"/point", R"({"type":"Point","coordinates":[1,2]})", "application/json", "online.geojson",
         R"({"complete":true,"requests":1})"},
        {"/list", "[1,2]", "application/json", "online.geojson", R"({"complete":null,"requests":1})"},
        {"/landing", R"({"title":"x","links":[]})", "application/json", "online.geojson", R"({"complete":null,"requests":1})"},
    };
    for (const auto& c : cases) {
        LoopbackService service([&](const SeenRequest&) { return Reply{200, c.body, c.content_type}; });
        auto r = read(service, c.path, std::nullopt);
        ASSERT_TRUE(r) << c.path << ": " << r.error();
        EXPECT_EQ(r->fileName, c.file_name) << c.path;
        // The body must come back byte for byte, including the zero bytes in the GeoPackage
        // sample.
        EXPECT_EQ(r->data, c.body) << c.path;
        EXPECT_EQ(json::to_text(r->info), c.info) << c.path;
    }
}

TEST(OnlineLayerRead, RefusesBeforeSendingWhatCannotBeRead) {
    // The status is 200, so it is the `error` member that makes the read fail.
    LoopbackService service([](const SeenRequest&) { return Reply{200, R"({"error":{"code":400}})"}; });
    auto r = read(service, "/data", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError("INPUT_NETWORK_FAILED", "服务返回查询错误"));
    OnlineLayerPaging bad;
    // A page size of zero could never make progress. The log still holds one request afterwards,
    // the one from the first read, so this call was refused before sending.
    bad.pageSize = 0;
    r = read(service, "/data", std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "INPUT_INVALID");
    EXPECT_EQ(service.requests().size(), 1u);
    // Numbers are written in plain digits without an exponent: -0.000001 doesn't become -1e-06,
    // 1e21 is spelled out in full, and a whole number gets no decimal point.
    EXPECT_EQ(decimal_text(116), "116");
    EXPECT_EQ(decimal_text(-0.000001), "-0.000001");
    EXPECT_EQ(decimal_text(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace tellan::online_inputs
