// `search_sources` against an HTTPS stand-in for the ArcGIS Online portal: the query rules,
// the two answers given without a request, the catalogue request and its refusals, and the
// items that become candidates.
#include <gtest/gtest.h>

#include "public_stand_in.hpp"
#include "source_creator/source_presets.hpp"
#include "source_creator/source_search.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::source_creator {
namespace source_search_test {

using testing::Served;

// Folds success and failure into one string, JSON text or "code message", so a table row can name
// either outcome and a failed comparison prints what came back.
std::string shown(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : r.error().code + " " + r.error().message;
}

// Builds queries by character count. The sign used below takes three bytes in UTF-8, so the
// accepted query of 160 signs is 480 bytes long, and a limit counted in bytes would refuse it.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

class SourceSearch : public ::testing::Test {
protected:
    // Replaces the answer served on the search path, which lets a loop give each row its own
    // status and body before it searches.
    void results(const std::string& body, int status = 200) {
        portal_.serve("/sharing/rest/search", {status, "application/json", body});
    }
    Result<json::Value> search(std::string_view query) { return source_search(query, portal_.fetch); }

    // The first host is the one a catalogue search asks. The second serves as the target of the
    // redirect test, since a hop needs another public host that the fetch can reach.
    testing::PublicStandIn portal_{{"www.arcgis.com", "elsewhere.arcgis.com"}};
};

TEST_F(SourceSearch, QueriesAreMeasuredTrimmedAndRoutedBeforeAnyRequest) {
    results(R"({"results":[]})");
    const std::string refused = "INVALID_SOURCE_QUERY 请用 2–160 个字符描述图源";
    struct Row {
        std::string query;
        std::string answer;  // "refused", "history", "national" or "catalogue"
    };
    // Length is judged after trimming: the blank query has five characters and is still refused,
    // while " ab " passes with two. A history answer needs both a Google or Earth word and a word
    // for the past, in either language and any letter case, so "historic maps" and a plain Google
    // satellite query go to the catalogue. The last row fits both special answers and shows that
    // history is tested before the national map.
    const std::vector<Row> rows = {
        {"a", "refused"},
        {"   \u3000 ", "refused"},
        {"", "refused"},
        {repeat("影", 161), "refused"},
        {" ab ", "catalogue"},
        {repeat("影", 160), "catalogue"},
        {"谷歌地球历史影像", "history"},
        {"Google Earth HISTORICAL imagery", "history"},
        {"earth past", "history"},
        {"谷歌 past", "history"},
        {"谷歌卫星", "catalogue"},
        {"historic maps", "catalogue"},
        {"天地图影像", "national"},
        {"TIANDITU imagery", "national"},
        {"天地图 google history", "history"},
    };
    for (const auto& row : rows) {
        const auto answer = search(row.query);
        // Reading the list also empties it, so each count covers one row. It has to happen before
        // the refused rows leave the loop, or a stray request would be charged to the next row.
        const auto requests = portal_.requests();
        if (row.answer == "refused") {
            EXPECT_EQ(shown(answer), refused) << row.query;
            EXPECT_TRUE(requests.empty()) << row.query;
            continue;
        }
        ASSERT_TRUE(answer) << row.query << ": " << shown(answer);
        // The echoed query is trimmed but keeps its letter case, although routing ignores case.
        EXPECT_EQ(answer->find("query")->as_string(), std::string(text::trim(row.query))) << row.query;
        EXPECT_EQ(requests.size(), row.answer == "catalogue" ? 1u : 0u) << row.query;
        if (row.answer == "history") {
            // Comparing the whole text also pins that no further member appears; a history answer
            // carries neither "candidates" nor "catalog".
            EXPECT_EQ(json::to_text(*answer),
                      R"({"next":"用 google_history_dates 查询目标位置与级别的真实历史日期，再按用户时期固定原生图源；)"
                      R"(不能给普通实时 Google 瓦片模板添加日期参数。","provider":"google_earth_history","query":")" +
                          std::string(text::trim(row.query)) + R"(","tools":["google_history_dates","google_history_source"]})");
        } else if (row.answer == "national") {
            EXPECT_EQ(answer->find("catalog")->as_string(), "内置天地图 Web Mercator 预设");
            // Checks only that the preset list is passed through unchanged. Its contents are
            // pinned by the TiandituCandidates test below.
            EXPECT_EQ(*answer->find("candidates"), json::Value(tianditu_wmts_candidates()));
            EXPECT_EQ(answer->find("next")->as_string(), "用 inspect_source 获取模板并配置；用户在图源管理填写 Key，不在聊天中发送");
        } else {
            EXPECT_EQ(answer->find("catalog")->as_string(), "ArcGIS Online 公共目录") << row.query;
        }
    }
}

TEST_F(SourceSearch, TheCatalogueIsAskedForEightPublicImageAndMapServices) {
    results(R"({"results":[]})");
    // The outer blanks go, while the inner space and the asterisk stay part of the query.
    const auto answer = search("  北京 影像* ");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(json::to_text(*answer), R"({"candidates":[],"catalog":"ArcGIS Online 公共目录",)"
                                      R"("next":"检查候选服务参数，使用兼容结果配置图源","query":"北京 影像*"})");
    // Decoded, q is the query in parentheses, then AND (type:"Image Service" OR type:"Map
    // Service") AND access:public. The parentheses keep the query's words together as one operand
    // of AND. A space becomes "+", the asterisk stays as it is, and the Chinese text is
    // percent-encoded as UTF-8 bytes.
    EXPECT_EQ(portal_.requests(),
              std::vector<std::string>{
                  "www.arcgis.com/sharing/rest/search?f=json&num=8&q=%28%E5%8C%97%E4%BA%AC+%E5%BD%B1%E5%83%8F*%29+AND+"
                  "%28type%3A%22Image+Service%22+OR+type%3A%22Map+Service%22%29+AND+access%3Apublic"});
    // The address can be built without a request and includes the scheme, which the recorded
    // requests leave out.
    EXPECT_EQ(source_search_address("a b"),
              "https://www.arcgis.com/sharing/rest/search?f=json&num=8&q=%28a+b%29+AND+%28type%3A%22Image+Service%22+OR+"
              "type%3A%22Map+Service%22%29+AND+access%3Apublic");
}

TEST_F(SourceSearch, CatalogueAnswersAreJudgedBeforeTheirItems) {
    struct Row {
        int status;
        std::string body;
        std::string expected;
    };
    const std::string empty = R"({"candidates":[],"catalog":"ArcGIS Online 公共目录","next":"检查候选服务参数，使用兼容结果配置图源","query":"landsat"})";
    // The status is judged first, so a 500 with a well-formed body is still unavailable, and so is
    // an empty 204. Next comes the parse, then the "error" member, whose mere presence refuses the
    // answer even when it is null or stands beside results. Absent or wrongly shaped results count
    // as an empty list, not as an error.
    const std::vector<Row> rows = {
        {500, R"({"results":[]})", "SOURCE_CATALOG_UNAVAILABLE 影像目录暂时不可用"},
        {204, "", "SOURCE_CATALOG_UNAVAILABLE 影像目录暂时不可用"},
        {200, "<html>", "SOURCE_CATALOG_INVALID 影像目录返回格式无效"},
        {200, R"({"error":null})", "SOURCE_CATALOG_UNAVAILABLE 影像目录拒绝了查询"},
        {200, R"({"error":{"code":400},"results":[{"url":"https://gis.example.com/MapServer"}]})",
         "SOURCE_CATALOG_UNAVAILABLE 影像目录拒绝了查询"},
        {200, "{}", empty},
        {200, R"({"results":5})", empty},
        {200, R"([{"url":"https://gis.example.com/MapServer"}])", empty},
    };
    for (const auto& row : rows) {
        results(row.body, row.status);
        EXPECT_EQ(shown(search("landsat")), row.expected) << row.status << " " << row.body;
    }
    // A redirect is followed by the fetch; only the final answer counts.
    portal_.serve("/sharing/rest/search", {302, "", "", "https://elsewhere.arcgis.com/moved"});
    portal_.serve("/moved", {200, "application/json", R"({"results":[]})"});
    EXPECT_EQ(shown(search("landsat")), empty);
    // The search path still redirects to /moved, so the fetch now makes two hops and the local
    // address is met on the second one.
    portal_.serve("/moved", {302, "", "", "https://127.0.0.1/inside"});
    // A hop to a local address is refused by the fetch, whose error comes back unchanged.
    EXPECT_EQ(search("landsat").error().code, http::validate_source_url("https://127.0.0.1/inside").error().code);
}

TEST_F(SourceSearch, ItemsWithAPublicHttpsAddressBecomeCandidatesInCatalogueOrder) {
    // Six items give two candidates: b2 has no address, c3 is plain http, d4 carries a token in
    // its query and e5 names the local machine. For a1 the fragment is cut from the address and
    // the snippet loses its tags and script text and has its entities decoded. The last item shows
    // loose types: a numeric id is copied to itemId but left out of catalogUrl, absent texts
    // become null, and a snippet that is no string becomes empty.
    results(R"({"total":6,"results":[
      {"id":"a1","title":"World Imagery","owner":"esri","type":"Map Service",
       "url":"https://services.example.com/arcgis/rest/services/World_Imagery/MapServer#layers",
       "snippet":"<b>Global</b>&nbsp;imagery &amp; <script>x()</script>more"},
      {"id":"b2","title":"No address","url":null},
      {"id":"c3","title":"Plain","url":"http://services.example.com/MapServer"},
      {"id":"d4","title":"Keyed","url":"https://services.example.com/ImageServer?token=abc"},
      {"id":"e5","title":"Local","url":"https://localhost/ImageServer"},
      {"id":42,"url":"https://images.example.com/ImageServer","snippet":7,"extra":true}]})");
    const auto answer = search("world imagery");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(json::to_text(*answer->find("candidates")),
              R"([{"catalogUrl":"https://www.arcgis.com/home/item.html?id=a1","description":"Global imagery & more",)"
              R"("itemId":"a1","name":"World Imagery","owner":"esri","type":"Map Service",)"
              R"("url":"https://services.example.com/arcgis/rest/services/World_Imagery/MapServer"},)"
              R"({"catalogUrl":"https://www.arcgis.com/home/item.html?id=","description":"","itemId":42,"name":null,)"
              R"("owner":null,"type":null,"url":"https://images.example.com/ImageServer"}])");
    // Item texts are taken as received, without percent-encoding, and the description is cut.
    const auto item = search_candidate_from_item(json::parse(
        R"({"id":"x y&z","url":"https://gis.example.com/MapServer","snippet":")" + std::string(701, 'd') + "\"}").value());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->find("catalogUrl")->as_string(), "https://www.arcgis.com/home/item.html?id=x y&z");
    // The snippet has 701 characters, one more than is kept.
    EXPECT_EQ(item->find("description")->as_string(), std::string(700, 'd'));
    // The same address passes as the url member of the object above; a bare string is no item and
    // yields nothing.
    EXPECT_FALSE(search_candidate_from_item(json::Value("https://gis.example.com/MapServer")));
}

TEST(TiandituCandidates, FiveKeylessWebMercatorLayersInPresetOrder) {
    // The full comparison fixes the order and shows that a candidate names the token parameter
    // "tk" without carrying a value for it, either as a member or in the address.
    EXPECT_EQ(json::to_text(json::Value(tianditu_wmts_candidates())),
              R"([{"authenticationMode":"queryToken","authenticationParameter":"tk","name":"天地图影像","type":"WMTS",)"
              R"("url":"https://t0.tianditu.gov.cn/img_w/wmts"},)"
              R"({"authenticationMode":"queryToken","authenticationParameter":"tk","name":"天地图影像注记","type":"WMTS",)"
              R"("url":"https://t0.tianditu.gov.cn/cia_w/wmts"},)"
              R"({"authenticationMode":"queryToken","authenticationParameter":"tk","name":"天地图矢量底图","type":"WMTS",)"
              R"("url":"https://t0.tianditu.gov.cn/vec_w/wmts"},)"
              R"({"authenticationMode":"queryToken","authenticationParameter":"tk","name":"天地图矢量注记","type":"WMTS",)"
              R"("url":"https://t0.tianditu.gov.cn/cva_w/wmts"},)"
              R"({"authenticationMode":"queryToken","authenticationParameter":"tk","name":"天地图地形注记","type":"WMTS",)"
              R"("url":"https://t0.tianditu.gov.cn/cta_w/wmts"}])");
}

}  // namespace source_search_test
}  // namespace tellan::source_creator
