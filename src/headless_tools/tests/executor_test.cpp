// The executor's entry: the order of its checks, the fixed refusals, the name table against
// the agent's tool catalogue, and mcp_call's routes including deep nesting.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>

#include "headless_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

class ExecutorEntry : public testing::HeadlessTest {};

TEST_F(ExecutorEntry, ChecksRunInOrderAndRefusalsAreFixed) {
    struct Case {
        const char* tool;
        const char* args;
        const char* user;
        std::string expected;
    };
    const std::string not_object = "TOOL_INPUT_INVALID 工具参数需要对象";
    const Case cases[] = {
        {"boundaries_list", "null", "alice", not_object},
        {"no_such_tool", "[]", "alice", not_object},
        {"ask_user", R"("text")", "alice", not_object},
        {"ask_user", "null", "", not_object},
        {"no_such_tool", "{}", "", "AUTH_REQUIRED 请先登录 Tellan"},
        {"cache_verify", "{}", "alice", "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 cache_verify"},
        {"Boundaries_list", "{}", "alice", "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 Boundaries_list"},
        {"boundaries_list ", "{}", "alice", "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 boundaries_list "},
        {"", "{}", "alice", "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 "},
        {"ask_user", R"({"question":"which year?"})", "alice",
         "USER_INPUT_REQUIRED 此任务需要用户补充需求。后台不会代填答案，请回到会话明确要求后重试。"},
        {"source_configure", R"({"sourceId":"osm","name":"x"})", "alice",
         "USER_INPUT_REQUIRED 此操作需要桌面中的连接、授权或预览操作"},
        {"data_download_load", "{}", "alice", "USER_INPUT_REQUIRED 此操作需要桌面中的连接、授权或预览操作"},
    };
    for (const auto& c : cases) {
        sign_in(c.user);
        EXPECT_EQ(shown(run_json(c.tool, c.args)), c.expected) << c.tool << " " << c.args;
    }
    // A conversation id the workspace settings refuse fails before the name is looked up.
    sign_in("alice");
    EXPECT_EQ(run_json("no_such_tool", "{}", "bad id").error().code, "WORKSPACE_INVALID");
}

// The scans find what they look for: a secret or a private folder in an answer, a secret in
// a stored file the test did not give, and one the process or a child writes to its error
// stream.
TEST_F(ExecutorEntry, TheLeakScansFindASecretWhereverItGoes) {
    const std::string secret_text = "scan-me-7f3e", child_secret = "child-scan-me-41d0";
    secret(secret_text);
    secret(child_secret);
    const auto failures_of = [](const std::function<void()>& check) {
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(&failures);
            check();
        }
        return failures.size();
    };
    EXPECT_EQ(failures_of([&] { expect_no_leak(json::Value(json::Object{{"note", "a " + secret_text}})); }), 1u);
    EXPECT_EQ(failures_of([&] { expect_no_leak(std::unexpected(CommandError{"X", "at " + data_dir().string()})); }), 1u);
    EXPECT_EQ(failures_of([&] { expect_no_leak(json::Value(json::Object{{"note", "clean"}})); }), 0u);

    const auto kept = workspace_ / "notes" / "kept.txt";
    std::filesystem::create_directories(kept.parent_path());
    ASSERT_TRUE(fs::atomic_write(kept, "key=" + secret_text + "\n"));
    EXPECT_EQ(failures_of([&] { expect_no_secret_in_files(workspace_); }), 1u);
    given(kept);
    EXPECT_EQ(failures_of([&] { expect_no_secret_in_files(workspace_); }), 0u);

    EXPECT_EQ(failures_of([&] { expect_no_secret_logged(); }), 0u);
    process::Launch child;
    child.argv = {"/bin/sh", "-c", "echo " + child_secret + " >&2"};
    child.err = process::Stream::Inherit;
    auto ran = process::run(child, std::chrono::seconds(30));
    ASSERT_TRUE(ran && ran->exit.ok());
    EXPECT_EQ(failures_of([&] { expect_no_secret_logged(); }), 1u);
    std::fprintf(stderr, "logged %s\n", secret_text.c_str());
    EXPECT_EQ(failures_of([&] { expect_no_secret_logged(); }), 2u);
    clear_secrets();
}

TEST_F(ExecutorEntry, NameTableMatchesTheCatalogueSplit) {
    std::set<std::string> table;
    for (const auto& entry : tool_table()) table.emplace(entry.name);
    ASSERT_EQ(table.size(), 75u) << "names are unique";

    auto text = fs::read_file(TELLAN_CODEX_TOOLS_JSON);
    ASSERT_TRUE(text) << text.error();
    std::set<std::string> catalogue;
    const auto tools = json::parse(*text).value();
    for (const auto& tool : tools.as_array()) catalogue.insert(tool["function"]["name"].as_string());
    ASSERT_EQ(catalogue.size(), 76u);

    std::set<std::string> only_catalogue, only_table;
    std::ranges::set_difference(catalogue, table, std::inserter(only_catalogue, only_catalogue.end()));
    std::ranges::set_difference(table, catalogue, std::inserter(only_table, only_table.end()));
    EXPECT_EQ(only_catalogue,
              (std::set<std::string>{"cache_verify", "cache_maintenance_status", "cache_maintenance_cancel",
                                     "imagery_recovery_plan", "tiles3d_connections_list", "tiles3d_connection_test",
                                     "data_schedules_create", "data_schedules_list", "data_schedules_set_enabled",
                                     "data_schedules_cancel_run", "schedules_set_enabled", "schedules_cancel_run",
                                     "runtime_task_state", "runtime_task_update", "us_county_boundary",
                                     "skill_catalog_search", "skill_source_inspect", "mcp_registry_search"}));
    EXPECT_EQ(only_table,
              (std::set<std::string>{"agent_memory_list", "agent_memory_save", "agent_memory_remove",
                                     "ai_schedules_list", "ai_schedules_create", "ai_schedules_set_enabled",
                                     "ai_schedules_cancel_run", "ai_schedules_retry_run", "ai_schedules_run_events",
                                     "background_command_prepare", "background_command_start",
                                     "background_command_get", "background_command_list", "background_command_stop",
                                     "background_command_write", "online_connections_list",
                                     "online_services_discover"}));
    // Every catalogue name outside the table answers as unsupported.
    for (const auto& name : only_catalogue)
        EXPECT_EQ(run_json(name, "{}").error().code, "BACKGROUND_TOOL_UNSUPPORTED") << name;
    // A window turn serves all of them but the host's own two.
    std::set<std::string> window;
    for (const auto& entry : window_tool_table()) window.emplace(entry.name);
    only_catalogue.erase("runtime_task_state");
    only_catalogue.erase("runtime_task_update");
    EXPECT_EQ(window, only_catalogue);
}

TEST_F(ExecutorEntry, SourcesListAnswersTheSourceCatalogue) {
    sign_in("alice");
    auto catalog = run_json("sources_list", "{}");
    ASSERT_TRUE(catalog) << shown(catalog);
    EXPECT_TRUE((*catalog)["sources"].as_array().empty());
    EXPECT_EQ((*catalog)["availablePresets"].as_array().size(), 18u);
    EXPECT_EQ((*catalog)["catalogScope"].as_string(), "registered_sources_and_map_tile_presets");
}

TEST_F(ExecutorEntry, McpCallRoutesByConnector) {
    struct Case {
        const char* args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"connectorId":"builtin-cesium-mcp","toolName":"fly_to"})",
         "VIEW_REQUIRED 地图操作需要打开桌面窗口；后台没有地图视图"},
        {R"({"connectorId":"builtin-openlayers-mcp","toolName":"zoom","arguments":{}})",
         "VIEW_REQUIRED 地图操作需要打开桌面窗口；后台没有地图视图"},
        {R"({"connectorId":"builtin-cesium-mcp"})", "TOOL_INPUT_INVALID 参数 toolName 无效"},
        {R"({"connectorId":7,"toolName":3})", "TOOL_INPUT_INVALID 参数 connectorId 无效"},
        {R"({"connectorId":"builtin-agent-memory","toolName":"agent_memory_list"})",
         "TOOL_INPUT_INVALID 工具参数需要对象"},
        {R"({"connectorId":"builtin-cache","toolName":"ask_user","arguments":{}})",
         "USER_INPUT_REQUIRED 此任务需要用户补充需求。后台不会代填答案，请回到会话明确要求后重试。"},
        {R"({"connectorId":"builtin-data-schedules","toolName":"data_schedules_list","arguments":{}})",
         "BACKGROUND_TOOL_UNSUPPORTED 后台尚未接入工具 data_schedules_list"},
        {R"({"connectorId":"builtin-cache","toolName":"workspace_status","arguments":5})",
         "TOOL_INPUT_INVALID 工具参数需要对象"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(run_json("mcp_call", c.args)), c.expected) << c.args;

    // Any of the nine ids runs any table name, with exactly the direct call's result.
    const auto direct = run_json("boundaries_list", "{}");
    ASSERT_TRUE(direct) << shown(direct);
    const auto nested = run_json(
        "mcp_call", R"({"connectorId":"builtin-agent-memory","toolName":"boundaries_list","arguments":{}})");
    EXPECT_EQ(shown(nested), shown(direct));
}

TEST_F(ExecutorEntry, DeepestReadableMcpCallNestingRuns) {
    // Each mcp_call level is one object level of the arguments; 127 is the reader's limit.
    std::string text = R"({"connectorId":"builtin-cache","toolName":"boundaries_list","arguments":{}})";
    auto wrap = [](const std::string& inner) {
        return R"({"connectorId":"builtin-cache","toolName":"mcp_call","arguments":)" + inner + "}";
    };
    for (int level = 2; level < 127; ++level) text = wrap(text);
    auto args = json::parse(text);
    ASSERT_TRUE(args) << args.error();
    ASSERT_FALSE(json::parse(wrap(text))) << "one level more is refused by the reader";

    const auto answer = run("mcp_call", *args);
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(shown(answer), shown(run_json("boundaries_list", "{}")));
}

}  // namespace
}  // namespace tellan::headless_tools
