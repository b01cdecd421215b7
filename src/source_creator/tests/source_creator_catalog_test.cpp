// The connector catalogue and its enabling check.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "source_creator/source_creator_catalog.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace {

namespace stdfs = std::filesystem;

TEST(SourceCreatorCatalog, ElevenToolsInOrderWithClosedSchemas) {
    const json::Value catalog = source_creator_catalog();
    EXPECT_EQ(json::to_text(catalog), json::to_text(source_creator_catalog()));
    const std::string text = json::to_text(catalog);
    EXPECT_TRUE(text.starts_with(R"({"connectorId":"builtin-source-creator","kind":"builtin","name":"图源接入工具","tools":[)"));
    std::vector<std::string> names;
    for (const auto& tool : catalog["tools"].as_array()) {
        names.push_back(tool["name"].as_string());
        const auto& schema = tool["inputSchema"];
        EXPECT_EQ(schema["type"], json::Value("object"));
        EXPECT_EQ(schema["additionalProperties"], json::Value(false));
        EXPECT_TRUE(schema["properties"].is_object());
        // "required" is left out when nothing is required, and names only listed parameters.
        if (const auto* required = schema.find("required")) {
            ASSERT_FALSE(required->as_array().empty());
            for (const auto& name : required->as_array())
                EXPECT_TRUE(schema["properties"].find(name.as_string())) << tool["name"].as_string();
        }
        EXPECT_FALSE(tool["description"].as_string().empty());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"source_presets", "search_sources", "inspect_source", "lookup_boundary",
                                               "lookup_boundaries", "lookup_neighbors", "wayback_versions",
                                               "wayback_metadata", "wayback_changes", "google_history_dates",
                                               "google_history_source"}));
    // Latitude bounds are decimals, every other bound an integer.
    EXPECT_NE(text.find(R"("latitude":{"maximum":85.05112878,"minimum":-85.05112878,"type":"number"})"), std::string::npos);
    EXPECT_NE(text.find(R"("longitude":{"maximum":180,"minimum":-180,"type":"number"})"), std::string::npos);
    EXPECT_NE(text.find(R"("required":["fromReleaseId","toReleaseId","bounds","zoom"])"), std::string::npos);
}

struct StoreFolder {
    stdfs::path dir = stdfs::temp_directory_path() / ("source-creator-" + std::to_string(std::random_device{}()));
    mcp_credentials::ExtensionState state;
    StoreFolder() {
        stdfs::create_directories(dir);
        state.file = dir / "agent-extensions.json";
    }
    ~StoreFolder() { stdfs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(state.file) << text; }
};

TEST(SourceCreatorCatalog, EnablingFollowsTheStoresSkill) {
    auto skill = [](bool enabled) {
        return std::string(R"({"id":"builtin-source-creator","name":"s","description":"d","content":"c","enabled":)") +
               (enabled ? "true" : "false") + "}";
    };
    struct Case {
        const char* name;
        std::string store;  // empty: no file
        std::string error;  // empty: enabled
    } cases[] = {
        {"no store yet", "", ""},
        {"enabled", R"({"skills":[)" + skill(true) + R"(],"connectors":[]})", ""},
        {"switched off", R"({"skills":[)" + skill(false) + R"(],"connectors":[]})", "SKILL_NOT_ENABLED 图源 Creator 未启用"},
        {"one entry of two on", R"({"skills":[)" + skill(false) + "," + skill(true) + R"(],"connectors":[]})", ""},
    };
    for (const auto& c : cases) {
        StoreFolder folder;
        if (!c.store.empty()) folder.write(c.store);
        auto tools = source_creator_tools(folder.state);
        if (c.error.empty()) {
            ASSERT_TRUE(tools) << c.name << ": " << tools.error().message;
            EXPECT_EQ(*tools, source_creator_catalog());
        } else {
            ASSERT_FALSE(tools) << c.name;
            EXPECT_EQ(tools.error().code + " " + tools.error().message, c.error) << c.name;
        }
    }
    StoreFolder damaged;
    damaged.write("{not json");
    auto tools = source_creator_tools(damaged.state);
    ASSERT_FALSE(tools);
    EXPECT_NE(tools.error().code, "SKILL_NOT_ENABLED");
}

TEST(SourceCreatorCatalog, CommandFollowsItsRow) {
    app::CommandTable table;
    add_source_creator_commands(table);
    const auto* row = app::vocabulary_entry("source_creator_tools");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(app::testing::MatchesRow(table.find("source_creator_tools")->params, *app::vocabulary_params(*row)));
}

}  // namespace
}  // namespace tellan::source_creator
