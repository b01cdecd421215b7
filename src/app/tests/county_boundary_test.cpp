// us_county_boundary against the census fixture, directly and through tinyproxy.
#include <gtest/gtest.h>

#include "app/county_boundary.hpp"
#include "census_fixture.hpp"

namespace tellan::app {
namespace {

using testing::CensusFixture;
using testing::ClearedProxyVariables;
using testing::kManhattan;
using testing::Rejected;

// Points at a literal, so the data() calls in the tables below give a terminated C string.
constexpr std::string_view kNotFound = "未找到唯一的美国县级边界，请核对州编码与县名";

// Gives each test a harness whose NetworkProbe comes from the census fixture, so lookups end at
// prepared answers and the requests can be read back. Members are built in the order they are
// declared and destroyed in reverse, so cleared_ is there before census_ and harness_ and goes
// after them.
class CountyBoundaryTest : public ::testing::Test {
protected:
    // Removes the settings file first, so nothing an earlier test left there decides how this one
    // connects. The Manhattan body is the default answer until a test calls answer() again.
    void SetUp() override {
        std::filesystem::remove(settings_);
        harness_.state().emplace<NetworkProbe>(census_.probe());
        census_.answer(200, std::string(kManhattan), "application/geo+json");
    }
    void TearDown() override { std::filesystem::remove(settings_); }

    InvokeReply lookup(std::string_view state, std::string_view county) {
        return harness_.call("us_county_boundary", json::object({{"stateFips", state}, {"countyName", county}}));
    }
    // Reads the where text of the latest request. The two marker strings replace a read past the
    // end, so a lookup that sent nothing shows up as a plain mismatch.
    std::string asked_where() {
        auto queries = census_.queries();
        if (queries.empty()) return "<no request>";
        auto it = queries.back().find("where");
        return it == queries.back().end() ? "<no where>" : it->second;
    }

    ClearedProxyVariables cleared_;
    CensusFixture census_;
    testing::AppHarness harness_;
    std::filesystem::path settings_ = testing::test_data_dir() / "network-settings.json";
};

// Repeats one lookup under both network modes and expects the same answer and the same query.
// MANHATTAN in state 36 has to be asked for as New York.
TEST_F(CountyBoundaryTest, AnswersTheCountyAsABoundaryImportDirectlyAndThroughTheProxy) {
    for (const char* mode : {"direct", "proxy"}) {
        SCOPED_TRACE(mode);
        // Doubled braces are how fmt writes a single one, so the second branch produces ordinary
        // JSON with the proxy's address filled in.
        std::string settings = std::string(mode) == "direct"
                                   ? R"({"settings":{"mode":"direct"}})"
                                   : fmt::format(R"({{"settings":{{"mode":"manual","manualUrl":"{}"}}}})", census_.proxy());
        ASSERT_TRUE(harness_.call_json("network_set", settings).ok);
        auto reply = lookup("36", "MANHATTAN");
        ASSERT_TRUE(reply.ok) << reply.json;
        auto answer = json::parse(reply.json).value();
        // Compared as text because this also fixes the order of the keys, name before bounds,
        // which the parsed value would not show.
        EXPECT_TRUE(reply.json.starts_with(R"({"name":"New York, 州 FIPS 36 · 美国人口普查局 TIGERweb 2026","bounds":[)"))
            << reply.json;
        const double expected_bounds[] = {-74.017, 40.7003, -73.911, 40.878};
        ASSERT_EQ(answer["bounds"].as_array().size(), 4u);
        // The bounds are floating-point numbers read back from text, so a tolerance is used in
        // place of equality.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(answer["bounds"].as_array()[i].to_f64(), expected_bounds[i], 1e-9);
        EXPECT_EQ(answer["polygonCount"], json::Value(1));
        EXPECT_EQ(answer["geometry"]["polygons"].as_array().at(0).as_array().at(0).as_array().size(), 15u);

        // The fixture keeps the requests of both passes; the last one belongs to the current mode.
        auto query = census_.queries().back();
        EXPECT_EQ(query.find("where")->second, "STATE='36' AND (BASENAME='New York' OR NAME='New York')");
        EXPECT_EQ(query.find("outFields")->second, "GEOID,NAME,BASENAME,STATE");
        EXPECT_EQ(query.find("returnGeometry")->second, "true");
        EXPECT_EQ(query.find("outSR")->second, "4326");
        EXPECT_EQ(query.find("f")->second, "geojson");
        EXPECT_EQ(census_.user_agents().back(), "Tellan-Agent/0.1 (desktop boundary lookup; Census TIGERweb)");
    }
    // Equal answers alone would not show that the second pass used the proxy; its log has to hold
    // the CONNECT. Two queries in all means one request per lookup.
    EXPECT_NE(census_.proxy_log().find("CONNECT 127.0.0.2"), std::string::npos) << census_.proxy_log();
    EXPECT_EQ(census_.queries().size(), 2u);
}

// Refused arguments must send nothing, and accepted ones must send exactly one request with the
// expected where text.
TEST_F(CountyBoundaryTest, ArgumentsAreCheckedBeforeAnyRequest) {
    struct Case {
        const char* state;
        std::string county;
        bool passes;
        const char* asked;  // the county in the where text, for those that pass
    };
    // The state must be two digits: 6, 0a and 060 fail. A county name of 80 bytes passes and one
    // of 81 fails, as do an empty name, a dot and an apostrophe; the where text puts the name
    // between single quotes. Manhattan becomes New York in any letter case, but only for state 36:
    // under 06 it is asked for unchanged. Three blanks pass the check and are asked for as an
    // empty name.
    const Case cases[] = {
        {"6", "Los Angeles", false, ""},
        {"0a", "Los Angeles", false, ""},
        {"060", "Los Angeles", false, ""},
        {"29", "St. Louis", false, ""},
        {"24", "Prince George's", false, ""},
        {"06", "", false, ""},
        {"06", std::string(81, 'a'), false, ""},
        {"06", "Los Angeles", true, "Los Angeles"},
        {"12", "Miami-Dade", true, "Miami-Dade"},
        {"06", std::string(80, 'a'), true, nullptr},
        {"36", "mAnHaTtAn", true, "New York"},
        {"36", " MANHATTAN", true, "MANHATTAN"},  // 10 bytes: not the Manhattan rule, trimmed
        {"06", "Manhattan", true, "Manhattan"},
        {"06", "   ", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " [" + c.county + "]");
        // Counted anew for each case, as the fixture goes on collecting requests through the whole
        // loop.
        auto before = census_.queries().size();
        auto reply = lookup(c.state, c.county);
        if (!c.passes) {
            EXPECT_TRUE(Rejected(reply, "INVALID_BOUNDARY_QUERY", "请输入美国州的两位 FIPS 编码和县名"));
            EXPECT_EQ(census_.queries().size(), before);
            continue;
        }
        EXPECT_EQ(census_.queries().size(), before + 1);
        // A null asked leaves the where text unchecked, as in the 80-byte case; an empty string is
        // still compared.
        if (c.asked)
            EXPECT_EQ(asked_where(), fmt::format("STATE='{}' AND (BASENAME='{}' OR NAME='{}')", c.state, c.asked, c.asked));
    }
    // A missing key is refused while the arguments are read, so the reply is a plain JSON string
    // and not an error with a code.
    EXPECT_EQ(harness_.call_json("us_county_boundary", R"({"stateFips":"06"})").json,
              R"("invalid args `countyName` for command `us_county_boundary`: command us_county_boundary missing required key countyName")");
}

TEST_F(CountyBoundaryTest, ServiceAnswersThatGiveNoSingleCounty) {
    // The smallest closed ring, its last position repeating the first. The feature is valid alone,
    // so the case that holds it twice can fail only because there are two.
    const std::string feature = R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}})";
    struct Case {
        int status;
        std::string body;
        const char* code;
        const char* message;
    };
    // The cases follow the stages of reading an answer. A bad status or a body that is not JSON is
    // unavailable. JSON without exactly one feature is not found, which includes an error object
    // sent with status 200 and features given as an object. One feature of the wrong geometry type
    // gets past both and fails as an invalid boundary.
    const Case cases[] = {
        {503, "{}", "BOUNDARY_UNAVAILABLE", "Census TIGERweb HTTP 503 Service Unavailable"},
        {599, "{}", "BOUNDARY_UNAVAILABLE", "Census TIGERweb HTTP 599 <unknown status code>"},
        {200, "<html>maintenance</html>", "BOUNDARY_UNAVAILABLE", "Census TIGERweb 未返回 GeoJSON"},
        {200, R"({"error":{"code":400,"message":"Invalid query"}})", "BOUNDARY_NOT_FOUND", kNotFound.data()},
        {200, R"({"type":"FeatureCollection","features":[]})", "BOUNDARY_NOT_FOUND", kNotFound.data()},
        {200, R"({"type":"FeatureCollection","features":{}})", "BOUNDARY_NOT_FOUND", kNotFound.data()},
        {200, R"({"type":"FeatureCollection","features":[)" + feature + "," + feature + "]}", "BOUNDARY_NOT_FOUND",
         kNotFound.data()},
        {200, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[0,0]}}]})",
         "INVALID_BOUNDARY", "Only GeoJSON Polygon and MultiPolygon are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        census_.answer(c.status, c.body);
        EXPECT_TRUE(Rejected(lookup("06", "Los Angeles"), c.code, c.message));
    }
}

TEST_F(CountyBoundaryTest, BodiesUpToEightMebibytesAreRead) {
    constexpr std::size_t kLimit = 8 * 1024 * 1024;
    std::string body(kManhattan);
    // Blanks between JSON tokens mean nothing, so padding before the last byte changes only the
    // length, here to 8 * 1024 * 1024 = 8388608 bytes. The fixture's body must be shorter than the
    // limit, or the unsigned subtraction would wrap.
    body.insert(body.size() - 1, kLimit - body.size(), ' ');
    ASSERT_EQ(body.size(), kLimit);
    census_.answer(200, body);
    auto at_limit = lookup("36", "Manhattan");
    EXPECT_TRUE(at_limit.ok) << at_limit.json.substr(0, 200);
    // One byte more, 8388609, has to be refused, so the limit itself is the last size accepted.
    body.insert(body.size() - 1, " ");
    census_.answer(200, body);
    EXPECT_TRUE(Rejected(lookup("36", "Manhattan"), "BOUNDARY_TOO_LARGE", "行政边界超过本机 8 MiB 读取容量"));
}

// Pins the encoded text byte for byte: blanks become plus signs, while quotes, equals signs,
// commas and parentheses become percent codes. The order of the parameters is part of the
// expectation.
TEST(CountyQuery, FormEncodedInItsOrder) {
    EXPECT_EQ(county_query("06", "Los Angeles"),
              "where=STATE%3D%2706%27+AND+%28BASENAME%3D%27Los+Angeles%27+OR+NAME%3D%27Los+Angeles%27%29"
              "&outFields=GEOID%2CNAME%2CBASENAME%2CSTATE&returnGeometry=true&outSR=4326&f=geojson");
}

}  // namespace
}  // namespace tellan::app
