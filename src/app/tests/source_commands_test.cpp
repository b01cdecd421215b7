// sources_save through the command table.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;

TEST(SourceCommands, SavesAPublicSourceAndRefusesABadToken) {
    testing::AppHarness harness;
    const std::string endpoint =
        R"({"id":"cmd-src","name":"Tiles","attribution":"","license":"","urlTemplate":"https://tiles.example.com/{z}/{x}/{y}.png",)"
        R"("scheme":"XYZ","tileSize":256,"networkPolicy":"PublicHttps","minIntervalMs":0})";
    auto saved = harness.call_json("sources_save", R"({"endpoint":)" + endpoint +
                                                       R"(,"minZoom":2,"maxZoom":18,"replaceExisting":null,"credential":null})");
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_NE(saved.json.find(R"("id":"cmd-src")"), std::string::npos) << saved.json;
    EXPECT_NE(saved.json.find(R"("credentialRefVersion":null)"), std::string::npos) << saved.json;
    auto ledger = task_engine::ledger_open(harness.app().ledger_path);
    auto row = task_engine::ledger_source_get(*ledger, "cmd-src");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->descriptor.maxZoom, 18);

    EXPECT_TRUE(Rejected(harness.call_json("sources_save", R"({"endpoint":)" + endpoint +
                                                               R"(,"minZoom":2,"maxZoom":18,"credential":)"
                                                               R"({"mode":"queryToken","token":"a\nb"}})"),
                         "INVALID_SOURCE_AUTH", "Token 格式无效，请检查换行或空格"));
}

}  // namespace
}  // namespace tellan::app
