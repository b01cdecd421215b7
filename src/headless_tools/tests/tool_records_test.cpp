// The executor's tables and the page's commands against the records of the agent's tools: each
// name is in the table its record gives it, the names only the desktop takes are refused, and a
// command of a tool's name takes the tool's recorded arguments, in the vocabulary and in the
// command table that registers it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_vocabulary.hpp"
#include "headless_tools/connector_catalogue.hpp"
#include "headless_tools/executor.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "sql_connections/sql_commands.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

// Where a tool runs, in its record's words: its executor table, and whether only the
// desktop takes it (a desktop step, in the table).
using Runs = std::pair<std::string, bool>;

TEST(ToolRecords, TheExecutorsTablesHoldEveryToolAsRecorded) {
    const auto records = json::parse(tool_records());
    ASSERT_TRUE(records) << records.error();
    std::map<std::string, Runs> declared;
    for (const auto& tool : (*records)["tools"].as_array()) {
        const bool desktop = tool["kind"].as_string() == "desktop";
        if (const json::Value* executor = tool.find("executor"); executor || desktop)
            declared[tool["name"].as_string()] = {desktop ? "table" : executor->as_string(), desktop};
    }
    std::map<std::string, Runs> tables;
    for (const auto& entry : tool_table()) tables[std::string(entry.name)] = {"table", entry.handler == &tool_desktop_only};
    for (const auto& entry : window_tool_table()) tables[std::string(entry.name)] = {"window", false};
    EXPECT_EQ(tables, declared);
}


// Each argument the agent gives, and whether it must, of a command's parameters: the states,
// the conversation and the status a card's decline expects are the page's.
std::map<std::string, bool> taken_by(const std::vector<app::CommandParam>& params) {
    std::map<std::string, bool> taken;
    for (const auto& p : params)
        if (!p.type.starts_with("state ") && p.key != "conversationId" && p.key != "expectedStatus")
            taken[p.key] = !p.type.ends_with(" or null");
    return taken;
}

// The page's commands that share a tool's name take the tool's arguments as its record's schema
// gives them, beside the states and the conversation the page adds, both as the vocabulary
// names them and as the command tables that keep their own lists register them; the commands
// listed take them in another shape (a draft, a request) that their handlers unfold.
TEST(ToolRecords, ThePagesCommandsTakeTheRecordedArguments) {
    const std::set<std::string, std::less<>> reshaped = {
        "agent_memory_save", "agent_tasks_spawn", "ai_schedules_create", "data_connection_connect",
        "data_download_plan", "data_download_start", "data_input_read", "data_layer_inspect",
        "data_schedules_create", "extensions_list", "imagery_recovery_plan", "jobs_events", "jobs_start",
        "mcp_call", "online_services_discover", "schedules_create", "sql_connection_connect",
        "sql_objects_search", "tiles3d_connection_prepare"};
    app::CommandTable registered;
    sql_connections::add_sql_connection_commands(registered);
    const auto records = json::parse(tool_records());
    ASSERT_TRUE(records) << records.error();
    std::set<std::string, std::less<>> compared, compared_registered;
    for (const auto& tool : (*records)["tools"].as_array()) {
        const json::Value* schema = tool.find("parameters");
        if (!schema) continue;
        const std::string& name = tool["name"].as_string();
        std::map<std::string, bool> recorded;
        if (const json::Value* properties = schema->find("properties"))
            for (const auto& [key, value] : properties->as_object()) recorded[key] = false;
        if (const json::Value* required = schema->find("required"))
            for (const auto& key : required->as_array()) recorded[key.as_string()] = true;
        const auto check = [&](const std::vector<app::CommandParam>& params, std::string_view where,
                               std::set<std::string, std::less<>>& done) {
            const auto taken = taken_by(params);
            if (reshaped.contains(name)) {
                EXPECT_NE(taken, recorded) << name << " " << where << " takes the recorded arguments: it needs no place in the list";
                return;
            }
            done.insert(name);
            EXPECT_EQ(taken, recorded) << name << " " << where;
        };
        if (const app::VocabularyEntry* entry = app::vocabulary_entry(name))
            if (const auto params = app::vocabulary_params(*entry)) check(*params, "in the vocabulary", compared);
        if (const app::CommandEntry* entry = registered.find(name)) check(entry->params, "as registered", compared_registered);
    }
    EXPECT_TRUE(compared.contains("sql_query"));
    EXPECT_TRUE(compared.contains("us_county_boundary"));
    EXPECT_EQ(compared_registered, (std::set<std::string, std::less<>>{"sql_connections_list", "sql_query"}));
}

}  // namespace
}  // namespace tellan::headless_tools
