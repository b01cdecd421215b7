// The source creator through mcp_call: the skill gate, the argument limit, the time limit and
// the answer around the tool's result; refused boundary lookups without the dataset, and with
// a generated library the found boundary is saved in the conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "extensions/skill_commands.hpp"
#include "extensions_fixture.hpp"
#include "headless_fixture.hpp"
#include "headless_tools/source_creator_tools.hpp"
#include "online_boundary/boundary_library_build.hpp"
#include "online_boundary/boundary_library.hpp"
#include "public_stand_in.hpp"

namespace tellan::headless_tools {
namespace source_creator_tools_test {

using namespace std::chrono_literals;
using testing::shown;

// Exercises the source creator's tools at three entries: mcp_call through the executor, the route
// behind it with a tool body supplied by the test, and the two direct calls that answer without a
// wrapper. On the first two the skill gate comes before the argument check; then the tool runs
// under a time limit, and a boundary in its result is saved in the conversation and taken out of
// the answer. Tests check such saves through boundaries_list. Supplied bodies count or record
// their runs, which shows whether a refused call got as far as the tool.
constexpr std::string_view kCreator = "builtin-source-creator";

// Joins a headless conversation with an extension store, because the gate reads the skill's switch
// from the store while boundaries are saved in the conversation.
class SourceCreatorTools : public testing::HeadlessTest, protected extensions::testing::StoreFolder {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // A pointer without an owner: the harness can reach `state` but does not delete it.
        harness_.state().manage<extensions::ExtensionState>(std::shared_ptr<extensions::ExtensionState>(
            std::shared_ptr<void>{}, &state));
    }
    // The route called directly with a tool of the test's own.
    Result<json::Value> route(const std::string& tool_name, const json::Value& arguments, SourceCreatorTool tool,
                              std::chrono::milliseconds limit = kSourceToolLimit) {
        // The call's own arguments are empty, because the connector, tool name and tool arguments
        // are handed to the route separately, already parsed.
        const HeadlessToolCall call{json::Object{}, harness_.state(), conversation_, "mcp_call", "ai:run-1:call_1"};
        const WorkspaceSettings settings{workspace_.string(), WorkspacePermission::fullAccess, std::nullopt};
        const ToolCall tool_call{call, harness_.app(), settings};
        return source_creator_route(tool_call, std::string(kCreator), tool_name, arguments, std::move(tool), limit);
    }
};

TEST_F(SourceCreatorTools, TheGateComesFirstThenTheArgumentsThenTheToolName) {
    const std::string gate = "SKILL_NOT_ENABLED 图源 Creator 未启用";
    const std::string invalid = "INVALID_SOURCE_ARGUMENTS 图源工具参数须为 4 KiB 以内的对象";
    const std::string unknown = "SOURCE_TOOL_NOT_FOUND 图源 Creator 未提供此工具";
    // The inspection runs: its address check refuses plain HTTP before any request.
    const CommandError plain_http = http::validate_source_url("http://example.com/").error();
    struct Row {
        bool enabled;
        std::string tool;
        std::string arguments;  // the `arguments` member as written, empty for none
        std::string expected;
    };
    // The first rows show that a missing member, an array and null all fail as non-objects, and
    // that a trailing space or a capital makes a tool name unknown. The middle rows show the
    // checks inside the tools: a month without its zero, a west edge of 170 with an east edge of
    // -170, a longitude given as text. The last three combine the disabled skill with arguments or
    // names that would fail by themselves, and still get the gate's answer.
    const std::vector<Row> rows = {
        {true, "source_presets", "", invalid},
        {true, "source_presets", R"([])", invalid},
        {true, "source_presets", R"(null)", invalid},
        {true, "lookup_boundary ", R"({})", unknown},
        {true, "Lookup_boundary", R"({})", unknown},
        // A query that is no text reaches the search as the empty text, which it refuses.
        {true, "search_sources", R"({"query":42})", "INVALID_SOURCE_QUERY 请用 2–160 个字符描述图源"},
        {true, "wayback_versions", R"({"fromDate":"2024-2-9"})", "WAYBACK_ARGUMENTS 日期须为 YYYY-MM-DD"},
        {true, "wayback_changes", R"({"bounds":[170,0,-170,10],"zoom":3})",
         "WAYBACK_ARGUMENTS 区域范围无效，跨日期变更线的范围需拆分"},
        {true, "google_history_dates", R"({"longitude":"116"})", "INVALID_HISTORY_ARGUMENTS 请提供经度"},
        {true, "inspect_source", R"({"url":"http://example.com/"})", plain_http.code + " " + plain_http.message},
        {false, "source_presets", "", gate},
        {false, "lookup_boundary", R"([])", gate},
        {false, "nothing", R"({})", gate},
    };
    for (const auto& row : rows) {
        // The switch is stored, so it would carry over from the previous row unless it is set
        // again here.
        ASSERT_TRUE(extensions::skill_set_enabled(state, as("alice"), std::string(kCreator), row.enabled));
        // The JSON is put together as text so that `arguments` can be left out altogether, which a
        // null value would not show.
        std::string args = R"({"connectorId":"builtin-source-creator","toolName":")" + row.tool + "\"";
        if (!row.arguments.empty()) args += R"(,"arguments":)" + row.arguments;
        EXPECT_EQ(shown(run_json("mcp_call", args + "}")), row.expected) << args;
    }
}

TEST_F(SourceCreatorTools, ArgumentsUpToFourKibibytesReachTheToolAndItsResultIsWrapped) {
    // Atomic because a tool under a time limit runs on another thread than the test.
    std::atomic<int> runs = 0;
    SourceCreatorTool echo = [&runs](const std::string&, const json::Value& arguments) -> Result<json::Value> {
        ++runs;
        return arguments;
    };
    // {"query":"…"} is 12 bytes around the text; each 北 is three.
    std::string fits;
    // One hundred characters of three bytes each make 300 bytes, so a limit that counted
    // characters would give a different result from one that counts bytes.
    for (int i = 0; i < 100; ++i) fits += "北";
    // 4096 - 12 - 300 leaves 3784 letters, which brings the serialized object to exactly 4096
    // bytes.
    fits += std::string(4096 - 12 - 300, 'a');
    const json::Value at_limit = json::object({{"query", fits}});
    ASSERT_EQ(json::to_text(at_limit).size(), 4096u);
    auto answer = route("search_sources", at_limit, echo);
    ASSERT_TRUE(answer) << shown(answer);
    // The wrapper's keys are sorted, so toolName comes after result.
    EXPECT_EQ(json::to_text(*answer), R"({"connectorId":"builtin-source-creator","kind":"builtin","result":)" +
                                          json::to_text(at_limit) + R"(,"toolName":"search_sources"})");
    // One more letter makes 4097 bytes, the smallest size that is refused.
    EXPECT_EQ(shown(route("search_sources", json::object({{"query", fits + "a"}}), echo)),
              "INVALID_SOURCE_ARGUMENTS 图源工具参数须为 4 KiB 以内的对象");
    // Two calls but one run: the oversized arguments were turned away before the tool.
    EXPECT_EQ(runs.load(), 1);

    // The tool's own error comes back unchanged, and so does an unusable boundary in its result.
    SourceCreatorTool failing = [](const std::string&, const json::Value&) -> Result<json::Value> {
        return fail("SOURCE_UNREACHABLE", "图源不可达");
    };
    EXPECT_EQ(shown(route("inspect_source", json::object({}), failing)), "SOURCE_UNREACHABLE 图源不可达");
    SourceCreatorTool broken = [](const std::string&, const json::Value&) -> Result<json::Value> {
        // A `boundary` member is what the route tries to save, so a value that cannot be read as
        // one turns a successful tool run into an error.
        return json::object({{"boundary", "not a boundary"}});
    };
    EXPECT_EQ(route("lookup_boundary", json::object({}), broken).error().code, "INPUT_INVALID");
}

TEST_F(SourceCreatorTools, TheWebViewCallAnswersTheToolUnchangedBehindTheSameChecks) {
    std::atomic<int> runs = 0;
    // Returns both the name and the arguments it was given, so the answer shows what was passed
    // on.
    SourceCreatorTool echo = [&runs](const std::string& name, const json::Value& arguments) -> Result<json::Value> {
        ++runs;
        return json::object({{"tool", name}, {"arguments", arguments}});
    };
    // This entry takes the extension state directly and has no conversation to save into.
    auto answer = call_source_creator_tool(state, "search_sources", json::object({{"query", "北京"}}), echo, kSourceToolLimit);
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(json::to_text(*answer), R"({"arguments":{"query":"北京"},"tool":"search_sources"})") << "no wrapper";
    EXPECT_EQ(shown(call_source_creator_tool(state, "search_sources", json::Value("text"), echo, kSourceToolLimit)),
              "INVALID_SOURCE_ARGUMENTS 图源工具参数须为 4 KiB 以内的对象");
    // The skill switched off refuses before the arguments are looked at.
    ASSERT_TRUE(extensions::skill_set_enabled(state, as("alice"), std::string(kCreator), false));
    EXPECT_EQ(shown(call_source_creator_tool(state, "search_sources", json::Value("text"), echo, kSourceToolLimit)),
              "SKILL_NOT_ENABLED 图源 Creator 未启用");
    // Of the three calls, the two refused ones did not reach the tool.
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(SourceCreatorTools, ThumbnailMetadataInspectsWithTheThumbnailFlagAndNoSkillCheck) {
    // Collects the tool name and serialized arguments of each run, in call order.
    std::vector<std::string> seen;
    SourceCreatorTool record = [&seen](const std::string& name, const json::Value& arguments) -> Result<json::Value> {
        seen.push_back(name + " " + json::to_text(arguments));
        return json::object({{"kind", "ArcGIS ImageServer"}});
    };
    // Switched off on purpose: the calls below must succeed all the same, which shows that this
    // entry does not ask the gate.
    ASSERT_TRUE(extensions::skill_set_enabled(state, as("alice"), std::string(kCreator), false));
    auto answer = source_thumbnail_metadata("https://gis.example.com/ImageServer", record, kSourceToolLimit);
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(json::to_text(*answer), R"({"kind":"ArcGIS ImageServer"})") << "answered unchanged";
    // 27 bytes around the address: 4069 bytes after escaping fit, one more does not; a quote
    // is escaped into two.
    const std::string fits = "https://gis.example.com/" + std::string(4069 - 24 - 2, 'a') + "\"";
    EXPECT_TRUE(source_thumbnail_metadata(fits, record, kSourceToolLimit));
    EXPECT_EQ(shown(source_thumbnail_metadata(fits + "a", record, kSourceToolLimit)),
              "INVALID_SOURCE_ARGUMENTS 图源工具参数须为 4 KiB 以内的对象");
    // Two entries for three calls, as the address that was one byte too long left none.
    // `thumbnail` comes before `url` because keys are sorted.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(inspect_source {"thumbnail":true,"url":"https://gis.example.com/ImageServer"})",
                                              "inspect_source " + json::to_text(json::object({{"thumbnail", true}, {"url", fits}}))}));

    // The future keeps the tool waiting until the test lets it go, so the timeout does not depend
    // on how fast the machine is.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // The future is captured by value, so a run that has been given up on still holds a valid copy
    // of its own.
    SourceCreatorTool stuck = [released](const std::string&, const json::Value&) -> Result<json::Value> {
        released.wait();
        return json::object({});
    };
    EXPECT_EQ(shown(source_thumbnail_metadata("https://gis.example.com/", stuck, 1ms)),
              "SOURCE_LOOKUP_TIMEOUT 图源检查超时，可检查网络代理后重试");
    // Lets the abandoned run return instead of leaving it waiting for the rest of the test.
    release->set_value();
    // The shipped body refuses a plain HTTP address without a request.
    EXPECT_EQ(shown(run_source_creator_tool("inspect_source", json::object({{"url", "http://gis.example.com/"}, {"thumbnail", true}}),
                                            online_boundary::BoundaryLibrary{})).substr(0, 18),
              "INVALID_SOURCE_URL");
}

TEST_F(SourceCreatorTools, AToolPastItsLimitIsAbandonedAndLeavesNothing) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    SourceCreatorTool stuck = [released](const std::string&, const json::Value&) -> Result<json::Value> {
        released.wait();
        // The late result carries a `boundary` member, the part the route would handle if it still
        // took the result.
        return json::object({{"boundary", json::object({})}});
    };
    EXPECT_EQ(shown(route("lookup_boundary", json::object({{"query", "北京"}}), stuck, 1ms)),
              "SOURCE_LOOKUP_TIMEOUT 图源检查超时，可检查网络代理后重试");
    // Released before the listing, so the tool can finish while the conversation is being checked;
    // its result must still be ignored.
    release->set_value();
    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    EXPECT_TRUE((*listed)["boundaries"].as_array().empty());
}

TEST_F(SourceCreatorTools, BoundaryLookupsAreWiredAndSaveWhatTheyFind) {
    // A build without the dataset refuses instead of inventing a region.
    if (online_boundary::embedded_boundary_pieces().index.empty())
        EXPECT_EQ(shown(run_json("mcp_call", R"({"connectorId":"builtin-source-creator","toolName":"lookup_boundary",)"
                                             R"("arguments":{"query":"北京"}})")),
                  "BOUNDARY_LIBRARY_INVALID 本地行政边界库无效");

    // One top-level region, a square of one degree by one degree whose ring ends on its starting
    // point.
    auto features = json::parse(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","properties":{"id":"11","parent":"0","level":0,"name":"北京市"},
       "geometry":{"type":"Polygon","coordinates":[[[116,39.5],[116,40.5],[117,40.5],[117,39.5],[116,39.5]]]}}]})");
    // The collection date comes back in the saved boundary's name, as 20260403.
    auto files = online_boundary::build_boundary_library(*features, json::object({{"collectedAt", "2026-04-03"}}));
    ASSERT_TRUE(files);
    const auto library = online_boundary::load_boundary_library({files->manifest, files->index, files->blob});
    // Two queries against a library of one region: the Latin spelling finds 北京市, while 上海 has no
    // entry. The lookup as a whole still succeeds and reports one found.
    auto found = route("lookup_boundaries", json::object({{"queries", json::Array{"beijing", "上海"}}}),
                       [&library](const std::string& name, const json::Value& arguments) {
                           return run_source_creator_tool(name, arguments, library);
                       });
    ASSERT_TRUE(found) << shown(found);
    EXPECT_EQ(found->find("kind")->as_string(), "builtin");
    EXPECT_EQ(found->find("toolName")->as_string(), "lookup_boundaries");
    const json::Value& result = *found->find("result");
    const auto& first = result.find("items")->as_array()[0];
    // The shape itself is withheld from the answer; the item carries a flag and the name under
    // which the boundary was saved.
    EXPECT_EQ(first.find("boundary"), nullptr);
    EXPECT_EQ(first.find("attachedToDesktopPlan")->as_bool(), true);
    EXPECT_EQ(first.find("name")->as_string(), "北京市-AreaCity-20260403.geojson");
    EXPECT_EQ(result.find("foundCount")->as_u64(), 1u);
    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    // The query that found nothing saved nothing.
    EXPECT_EQ((*listed)["boundaries"].as_array().size(), 1u);
}

TEST_F(SourceCreatorTools, TheWaybackChangeRegionIsSavedAsABoundaryOfTheConversation) {
    // Gives the tool canned responses in place of the public imagery services, through the fetch
    // function passed in below.
    source_creator::testing::PublicStandIn stand_in{{"s3-us-west-2.amazonaws.com", "metadata.maptiles.arcgis.com"}};
    // Writes one release as a member of the configuration object. The raw strings need the
    // delimiter x because the text contains a closing parenthesis followed by a quote, which would
    // end a plain raw string early.
    auto entry = [](const std::string& id, const std::string& date) {
        return "\"" + id + R"x(":{"itemTitle":"World Imagery (Wayback )x" + date +
               R"x()","itemURL":"https://wayback.maptiles.arcgis.com/tile/)x" + id +
               R"x(/{level}/{row}/{col}","metadataLayerUrl":"https://metadata.maptiles.arcgis.com/M)x" + id + R"x(/MapServer"})x";
    };
    stand_in.serve("/config.maptiles.arcgis.com/waybackconfig.json",
                   {200, "application/json", "{" + entry("1", "2023-01-05") + "," + entry("2", "2024-05-01") + "}"});
    const std::string dated = R"({"SRC_DATE2":1672531200000,"NICE_NAME":"Maxar","SRC_RES":0.3})";
    // One footprint over the west half in the older release, none in the newer one.
    stand_in.serve("/M1/MapServer/4/query",
                   {200, "application/json",
                    R"({"features":[{"attributes":)" + dated + R"(,"geometry":{"rings":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]}}]})"});
    // An empty feature list is a successful answer with no metadata, not a failed request.
    stand_in.serve("/M2/MapServer/4/query", {200, "application/json", R"({"features":[]})"});
    const auto folder = workspace_ / "wayback";
    // The region is 2 wide and 1 high, so the footprint from 0 to 1 covers its west half in
    // release 1 and nothing covers it in release 2.
    auto answer = route("wayback_changes",
                        json::parse(R"({"fromReleaseId":"1","toReleaseId":"2","bounds":[0,0,2,1],"zoom":17})").value(),
                        [&](const std::string& name, const json::Value& arguments) {
                            return run_source_creator_tool(name, arguments, online_boundary::BoundaryLibrary{},
                                                           stand_in.fetch, folder);
                        });
    ASSERT_TRUE(answer) << shown(answer);
    const json::Value& result = *answer->find("result");
    EXPECT_EQ(result.find("found")->as_bool(), true);
    // The fraction is the whole region, not half: metadata in one release is not enough for a
    // comparison, and the newer release has none anywhere.
    EXPECT_EQ(result.find("unknownMetadataFraction")->to_f64(), 1);
    // Asserted, not merely expected, because the saved boundary is what the remaining checks are
    // about. The answer holds its id in place of the geometry.
    ASSERT_NE(result.find("boundaryId"), nullptr) << json::to_text(result);
    EXPECT_EQ(result.find("geometry"), nullptr);
    // The name is made from the dates of the two releases, older first, as read from their titles.
    EXPECT_EQ(result.find("name")->as_string(), "Wayback-2023-01-05-至-2024-05-01-更新范围.geojson");
    // The folder handed to the tool is where it keeps the release catalog.
    EXPECT_TRUE(std::filesystem::exists(folder / "catalog.json"));
    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    ASSERT_EQ((*listed)["boundaries"].as_array().size(), 1u);
    // The saved boundary spans the full requested region, in line with the unknown fraction of 1,
    // not just the half with a footprint.
    EXPECT_EQ(json::to_text((*listed)["boundaries"].as_array()[0]["bounds"]), "[0.0,0.0,2.0,1.0]");
}

}  // namespace source_creator_tools_test
}  // namespace tellan::headless_tools
