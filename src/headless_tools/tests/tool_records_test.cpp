// The executor's tables and the page's commands against the records of the agent's tools: each
// name is in the table its record gives it, the names only the desktop takes are refused, and a
// command of a tool's name takes the tool's recorded arguments.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/command_vocabulary.hpp"
#include "headless_tools/connector_catalogue.hpp"
#include "headless_tools/executor.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

// Where a tool runs, in its record's words: its executor table, and whether only the
// desktop takes it.
using Runs = std::pair<std::string, bool>;

TEST(ToolRecords, TheExecutorsTablesHoldEveryToolAsRecorded) {
    const auto records = json::parse(tool_records());
    ASSERT_TRUE(records) << records.error();
    std::map<std::string, Runs> declared;
    for (const auto& tool : (*records)["tools"].as_array()) {
        const json::Value* executor = tool.find("executor");
        if (executor || tool.find("desktop"))
            declared[tool["name"].as_string()] = {executor ? executor->as_string() : "", tool.find("desktop") != nullptr};
    }
    std::map<std::string, Runs> tables;
    for (const auto& entry : tool_table()) tables[std::string(entry.name)] = {"table", entry.handler == &tool_desktop_only};
    for (const auto& entry : window_tool_table()) tables[std::string(entry.name)] = {"window", false};
    EXPECT_EQ(tables, declared);
}


// The page's commands that share a tool's name take the tool's arguments as its record's schema
// gives them, beside the states and the conversation the page adds; the commands listed take
// them in another shape (a draft, a request) that their handlers unfold.
TEST(ToolRecords, ThePagesCommandsTakeTheRecordedArguments) {
    const std::set<std::string, std::less<>> reshaped = {
        "agent_memory_save", "agent_tasks_spawn", "ai_schedules_create", "data_connection_connect",
        "data_download_plan", "data_download_start", "data_input_read", "data_layer_inspect",
        "data_schedules_create", "extensions_list", "imagery_recovery_plan", "jobs_events", "jobs_start",
        "mcp_call", "online_services_discover", "schedules_create", "sql_connection_connect",
        "sql_objects_search", "tiles3d_connection_prepare"};
    const auto records = json::parse(tool_records());
    ASSERT_TRUE(records) << records.error();
    std::set<std::string, std::less<>> compared;
    for (const auto& tool : (*records)["tools"].as_array()) {
        const json::Value* schema = tool.find("parameters");
        const app::VocabularyEntry* entry = app::vocabulary_entry(tool["name"].as_string());
        if (!schema || !entry) continue;
        const auto params = app::vocabulary_params(*entry);
        if (!params) continue;
        const std::string& name = tool["name"].as_string();
        // Each argument the agent gives, and whether it must.
        std::map<std::string, bool> taken;
        for (const auto& p : *params)
            if (!p.type.starts_with("state ") && p.key != "conversationId") taken[p.key] = !p.type.ends_with(" or null");
        std::map<std::string, bool> recorded;
        if (const json::Value* properties = schema->find("properties"))
            for (const auto& [key, value] : properties->as_object()) recorded[key] = false;
        if (const json::Value* required = schema->find("required"))
            for (const auto& key : required->as_array()) recorded[key.as_string()] = true;
        if (reshaped.contains(name)) {
            EXPECT_NE(taken, recorded) << name << " takes the recorded arguments: it needs no place in the list";
            continue;
        }
        compared.insert(name);
        EXPECT_EQ(taken, recorded) << name;
    }
    EXPECT_TRUE(compared.contains("sql_query"));
    EXPECT_TRUE(compared.contains("us_county_boundary"));
}

}  // namespace
}  // namespace tellan::headless_tools
