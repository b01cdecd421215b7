// The executor's tables against the records of the agent's tools: each name is in the table its
// record gives it, and the names only the desktop takes are refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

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

}  // namespace
}  // namespace tellan::headless_tools
