// The workspace and boundary tools: the workspace status without a path, boundary files of
// the workspace and a census county saved as boundaries, and boundary views without geometry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "census_fixture.hpp"
#include "headless_fixture.hpp"
#include "headless_tools/workspace_tools.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

// Each case compares the whole JSON text, so member order, explicit nulls and the time format are
// all pinned. A trailing slash does not change the name (both Maps paths give "Maps"), while the
// root folder has no last component and gives null.
TEST(WorkspaceStatus, NamesTheFolderAndWritesTheTimeInUtc) {
    struct Case {
        const char* directory;
        WorkspacePermission permission;
        std::optional<std::string> crs;
        UtcTime now;
        const char* expected;
    };
    // 1740787200 is midnight UTC on 2025-03-01. The second case adds 12 seconds and 500000000
    // nanoseconds, which is written as 00:00:12.500Z, while whole seconds carry no fraction.
    // Starting without plan confirmation is true for fullAccess and false for confirmEach.
    const Case cases[] = {
        {"/home/u/Maps", WorkspacePermission::fullAccess, "EPSG:4326", UtcTime::from_unix(1740787200),
         R"({"background":true,"canStartWithoutPlanConfirmation":true,"currentTime":"2025-03-01T00:00:00Z",)"
         R"("name":"Maps","outputCrs":"EPSG:4326","permission":"fullAccess"})"},
        {"/home/u/Maps/", WorkspacePermission::confirmEach, std::nullopt, UtcTime::from_unix(1740787212, 500000000),
         R"({"background":true,"canStartWithoutPlanConfirmation":false,"currentTime":"2025-03-01T00:00:12.500Z",)"
         R"("name":"Maps","outputCrs":null,"permission":"confirmEach"})"},
        {"/", WorkspacePermission::confirmEach, std::nullopt, UtcTime::from_unix(0),
         R"({"background":true,"canStartWithoutPlanConfirmation":false,"currentTime":"1970-01-01T00:00:00Z",)"
         R"("name":null,"outputCrs":null,"permission":"confirmEach"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::to_text(workspace_status_view(WorkspaceSettings{c.directory, c.permission, c.crs}, c.now)),
                  c.expected)
            << c.directory;
}

class WorkspaceTools : public testing::HeadlessTest {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is therefore complete before the next tool call reads it.
    void write_file(const std::string& name, std::string_view text) {
        std::ofstream(workspace_ / name) << text;
    }
};

// The steps share one conversation and build on each other: the list starts empty, a file is used,
// and the saved id is then listed and combined. Moving a step changes what the later counts see.
TEST_F(WorkspaceTools, BoundaryFilesBecomeBoundariesShownWithoutGeometry) {
    EXPECT_EQ(shown(run_json("boundaries_list", "{}")), R"({"boundaries":[]})");
    const auto status = run_json("workspace_status", "{}");
    ASSERT_TRUE(status) << shown(status);
    EXPECT_EQ((*status)["name"], json::Value(workspace_.filename().string()));
    // The status may name the folder but must not carry its full path anywhere in the text.
    EXPECT_EQ(json::to_text(*status).find(workspace_.string()), std::string::npos);

    // The ring is a square of 0.1 degree whose last position repeats the first, as GeoJSON
    // requires. It is a single polygon, hence the polygonCount of 1 below.
    write_file("area.geojson",
               R"({"type":"Feature","properties":{"name":"Area"},"geometry":{"type":"Polygon",)"
               R"("coordinates":[[[116,39],[116.1,39],[116.1,39.1],[116,39.1],[116,39]]]}})");
    // This file exists so that the listing has something to leave out. It is also refused below,
    // although it does lie in the workspace.
    write_file("notes.txt", "x");
    EXPECT_EQ(shown(run_json("workspace_boundaries_list", "{}")), R"({"files":["area.geojson"]})");

    const auto used = run_json("workspace_boundary_use", R"({"relativePath":"area.geojson"})");
    ASSERT_TRUE(used) << shown(used);
    // The exact member count catches anything added to the view, such as a geometry.
    EXPECT_EQ(used->as_object().size(), 5u) << shown(used);
    EXPECT_EQ((*used)["attachedToDesktopPlan"], json::Value(true));
    EXPECT_EQ((*used)["polygonCount"], json::Value(1));
    // Using the same file again must give the same id, which is why the list further down still
    // holds one boundary.
    EXPECT_EQ(run_json("workspace_boundary_use", R"({"relativePath":"area.geojson"})").value()["boundaryId"],
              (*used)["boundaryId"]);
    // The path climbs out of the workspace, so it is denied even though a file of that name exists
    // inside.
    EXPECT_EQ(run_json("workspace_boundary_use", R"({"relativePath":"../area.geojson"})").error().code,
              "WORKSPACE_DENIED");
    EXPECT_EQ(run_json("workspace_boundary_use", R"({"relativePath":"notes.txt"})").error().code, "WORKSPACE_DENIED");
    EXPECT_EQ(shown(run_json("workspace_boundary_use", "{}")), "TOOL_INPUT_INVALID 参数 relativePath 无效");

    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    ASSERT_EQ((*listed)["boundaries"].as_array().size(), 1u);
    EXPECT_EQ((*listed)["boundaries"].as_array()[0].find("geometry"), nullptr);

    const std::string id = (*used)["boundaryId"].as_string();
    // Doubled braces are literal braces to fmt, and {0} appears twice, so the same id is sent two
    // times. A repeated id is accepted.
    const auto combined = run_json("boundaries_combine", fmt::format(R"({{"boundaryIds":["{0}","{0}"],"name":"Both"}})", id));
    ASSERT_TRUE(combined) << shown(combined);
    EXPECT_EQ((*combined)["name"], json::Value("Both"));
    EXPECT_EQ(combined->find("geometry"), nullptr);
    // An empty array is still a well-formed argument, so the refusal comes from the selection
    // rule. A missing list, in the next check, gets the argument error instead.
    EXPECT_EQ(run_json("boundaries_combine", R"({"boundaryIds":[]})").error().code, "INVALID_BOUNDARY_SELECTION");
    EXPECT_EQ(shown(run_json("boundaries_combine", R"({"name":"x"})")), "TOOL_INPUT_INVALID 参数 boundaryIds 无效");
    // A name may be left out, but one of the wrong type is an error and is not ignored.
    EXPECT_EQ(shown(run_json("boundaries_combine", fmt::format(R"({{"boundaryIds":["{}"],"name":3}})", id))),
              "TOOL_INPUT_INVALID 参数 name 无效");
}

TEST_F(WorkspaceTools, CarriedBoundariesAreSavedAndReplacedByTheirViews) {
    // The bounds are the smallest x and y followed by the largest x and y of the ring. The
    // geometry nests polygons, then rings, then positions.
    const std::string boundary =
        R"({"name":"Lake","bounds":[116,39,116.1,39.1],"polygonCount":1,)"
        R"("geometry":{"polygons":[[[[116,39],[116.1,39],[116.1,39.1],[116,39.1],[116,39]]]]}})";
    // The import functions are called directly here, so the call, the settings and the tool
    // context are put together by hand on the harness state and conversation.
    const HeadlessToolCall call{json::Object{}, harness_.state(), conversation_, "data_input_read", "ai:run-1:call_1"};
    const WorkspaceSettings settings{workspace_.string(), WorkspacePermission::fullAccess, std::nullopt};
    const ToolCall tool{call, harness_.app(), settings};
    auto parsed_of = [](std::string_view text) { return json::parse(text).value(); };

    // A null boundary means there is nothing to save: the answer comes back unchanged.
    EXPECT_EQ(shown(tool_boundary_import_member(tool, parsed_of(R"({"boundary":null,"rows":3})"))),
              R"({"boundary":null,"rows":3})");
    // Only the boundary member is swapped for its five-member view; its neighbour rows stays.
    const auto member = tool_boundary_import_member(tool, parsed_of(R"({"rows":3,"boundary":)" + boundary + "}"));
    ASSERT_TRUE(member) << shown(member);
    EXPECT_EQ((*member)["rows"], json::Value(3));
    EXPECT_EQ((*member)["boundary"].as_object().size(), 5u) << shown(member);
    EXPECT_EQ(shown(tool_boundary_import_member(tool, parsed_of(R"({"boundary":{"name":"x"}})"))),
              "INPUT_INVALID 读取范围无效");

    // For this tool the view is merged into the answer itself: the boundary member disappears, the
    // view's name "Lake" replaces "old", and source survives because the view does not override
    // it.
    const auto merged = tool_boundary_import(harness_.state(), conversation_, "lookup_boundary",
                                             parsed_of(R"({"name":"old","source":"census","boundary":)" + boundary + "}"));
    ASSERT_TRUE(merged) << shown(merged);
    EXPECT_EQ(merged->find("boundary"), nullptr);
    EXPECT_EQ((*merged)["name"], json::Value("Lake"));
    EXPECT_EQ((*merged)["source"], json::Value("census"));
    EXPECT_EQ((*merged)["attachedToDesktopPlan"], json::Value(true));
    // The same unusable boundary passes through untouched under another tool name, so the name
    // decides whether an answer is imported at all.
    EXPECT_EQ(shown(tool_boundary_import(harness_.state(), conversation_, "sources_list",
                                         parsed_of(R"({"boundary":{"name":"x"}})"))),
              R"({"boundary":{"name":"x"}})");

    // The first element's boundary stays saved when the second one is unusable.
    const std::string second = R"({"name":"Hill","bounds":[117,40,117.1,40.1],"polygonCount":1,)"
                               R"("geometry":{"polygons":[[[[117,40],[117.1,40],[117.1,40.1],[117,40.1],[117,40]]]]}})";
    EXPECT_EQ(shown(tool_boundary_import(harness_.state(), conversation_, "lookup_boundaries",
                                         parsed_of(R"({"items":[{"boundary":)" + second + R"(},{"boundary":5}]})"))),
              "INPUT_INVALID 范围结果无效");
    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    std::set<std::string> names;
    // Lake was imported twice above. A set checks which names were saved without fixing how many
    // entries share one.
    for (const auto& b : (*listed)["boundaries"].as_array()) names.insert(b["name"].as_string());
    EXPECT_EQ(names, (std::set<std::string>{"Lake", "Hill"}));
}

}  // namespace
}  // namespace tellan::headless_tools

namespace tellan::headless_tools {
namespace county_tools_test {

using testing::shown;

// us_county_boundary in a window turn: the county from the census fixture is saved in the
// conversation and answered by its view, as every boundary a tool brings.
class CountyTool : public testing::HeadlessTest {
protected:
    // The probe has to be in the state and the reply queued before the test body runs the tool, so
    // that the lookup is answered by the fixture.
    void SetUp() override {
        HeadlessTest::SetUp();
        harness_.state().emplace<app::NetworkProbe>(census_.probe());
        census_.answer(200, std::string(app::testing::kManhattan), "application/geo+json");
    }
    // Members are constructed in declaration order and destroyed in reverse, so this one is in
    // place before census_ and outlives it.
    app::testing::ClearedProxyVariables cleared_;
    app::testing::CensusFixture census_;
};

// The query says Manhattan but the saved name starts with New York, so the name is not an echo of
// the argument.
TEST_F(CountyTool, TheCountyIsSavedAndAnsweredWithoutItsGeometry) {
    const auto view = run_json_in_window("us_county_boundary", R"({"stateFips":"36","countyName":"Manhattan"})");
    ASSERT_TRUE(view) << shown(view);
    EXPECT_EQ((*view)["name"], json::Value("New York, 州 FIPS 36 · 美国人口普查局 TIGERweb 2026"));
    EXPECT_EQ((*view)["polygonCount"], json::Value(1));
    EXPECT_EQ((*view)["attachedToDesktopPlan"], json::Value(true));
    EXPECT_EQ(view->find("geometry"), nullptr) << shown(view);
    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    ASSERT_EQ((*listed)["boundaries"].as_array().size(), 1u);
    // Equal ids show that the window call and the plain call work on the same conversation.
    EXPECT_EQ((*listed)["boundaries"].as_array()[0]["boundaryId"], (*view)["boundaryId"]);
    // The lookup's own refusal comes back as it is.
    EXPECT_EQ(run_json_in_window("us_county_boundary", R"({"stateFips":"3","countyName":"Kings"})").error().code,
              "INVALID_BOUNDARY_QUERY");
}

}  // namespace county_tools_test
}  // namespace tellan::headless_tools
