// The source creator's boundary tools through mcp_call: refused without the dataset, and with
// a generated library the found boundary is saved in the conversation.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "headless_tools/source_creator_tools.hpp"
#include "online_boundary/boundary_library_build.hpp"
#include "online_boundary/boundary_library.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

class SourceCreatorTools : public testing::HeadlessTest {};

TEST_F(SourceCreatorTools, BoundaryLookupsAreWiredAndSaveWhatTheyFind) {
    // A build without the dataset refuses instead of inventing a region.
    if (online_boundary::embedded_boundary_pieces().index.empty())
        EXPECT_EQ(shown(run_json("mcp_call", R"({"connectorId":"builtin-source-creator","toolName":"lookup_boundary",)"
                                             R"("arguments":{"query":"北京"}})")),
                  "BOUNDARY_LIBRARY_INVALID 本地行政边界库无效");
    EXPECT_EQ(run_json("mcp_call", R"({"connectorId":"builtin-source-creator","toolName":"source_presets","arguments":{}})")
                  .error()
                  .code,
              tool_unsupported("mcp_call").code);

    auto features = json::parse(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","properties":{"id":"11","parent":"0","level":0,"name":"北京市"},
       "geometry":{"type":"Polygon","coordinates":[[[116,39.5],[116,40.5],[117,40.5],[117,39.5],[116,39.5]]]}}]})");
    auto files = online_boundary::build_boundary_library(*features, json::object({{"collectedAt", "2026-04-03"}}));
    ASSERT_TRUE(files);
    const auto library = online_boundary::load_boundary_library({files->manifest, files->index, files->blob});
    const HeadlessToolCall call{json::Object{}, harness_.state(), conversation_, "mcp_call", "ai:run-1:call_1"};
    const WorkspaceSettings settings{workspace_.string(), WorkspacePermission::fullAccess, std::nullopt};
    const ToolCall tool{call, harness_.app(), settings};
    auto found = source_creator_boundary_call(tool, "lookup_boundaries",
                                              json::object({{"queries", json::Array{"beijing", "上海"}}}), library);
    ASSERT_TRUE(found) << shown(found);
    const auto& first = found->find("items")->as_array()[0];
    EXPECT_EQ(first.find("boundary"), nullptr);
    EXPECT_EQ(first.find("attachedToDesktopPlan")->as_bool(), true);
    EXPECT_EQ(first.find("name")->as_string(), "北京市-AreaCity-20260403.geojson");
    EXPECT_EQ(found->find("foundCount")->as_u64(), 1u);
    const auto listed = run_json("boundaries_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    EXPECT_EQ((*listed)["boundaries"].as_array().size(), 1u);
}

}  // namespace
}  // namespace tellan::headless_tools
