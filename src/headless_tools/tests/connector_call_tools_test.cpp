// mcp_call of a saved connector through the executor: the recorded MCP tool call of
// server-everything over stdio under the tool call's execution key.
#include <gtest/gtest.h>

#include "extensions/connector_commands.hpp"
#include "extensions_fixture.hpp"
#include "headless_fixture.hpp"
#include "mcp_peers.hpp"  // server-everything under TELLAN_MCP_PEERS

namespace tellan::headless_tools {
namespace connector_call_tools_test {

using testing::shown;

// The fixture joins the headless harness to an extension store, so that connectors saved directly
// through the extensions functions are the ones the tools see.
class ConnectorCallTools : public testing::HeadlessTest, protected extensions::testing::StoreFolder {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // This is the aliasing constructor of shared_ptr with an empty owner: the harness gets a
        // pointer to the fixture's state but no ownership, so releasing it never deletes the
        // object. The state must therefore outlive its use by the harness.
        harness_.state().manage<extensions::ExtensionState>(std::shared_ptr<extensions::ExtensionState>(
            std::shared_ptr<void>{}, &state));
        sign_in("alice");
        extensions::ConnectorDraft d{"Everything", ""};
        // The connector has no address; it is a local process, node running the server script,
        // which talks over stdio.
        d.command = "node";
        d.args = std::vector<std::string>{mcp::testing::everything_script(), "stdio"};
        auto view = extensions::mcp_add(state, as("alice"), d);
        ASSERT_TRUE(view) << view.error();
        // A newly added connector is the last one in the returned view, and its id is taken from
        // there.
        id = view->connectors.back()["id"].as_string();
        // Adding does not enable. A connector that was merely added is listed as "notEnabled", as
        // the listing test shows.
        ASSERT_TRUE(extensions::mcp_set_enabled(state, as("alice"), id, true));
    }
    // Builds the arguments of one mcp_call. It reads id when it is called, so SetUp must have
    // saved the connector first.
    json::Value echo(std::string message) {
        return json::object({{"arguments", json::object({{"message", std::move(message)}})},
                             {"connectorId", id},
                             {"toolName", "echo"}});
    }
    std::string id;
};

TEST_F(ConnectorCallTools, ASavedConnectorsToolIsCalledOnceUnderTheCallsKey) {
    auto answer = run("mcp_call", echo("hello"), {}, "ai:run-1:call_a");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ((*answer)["connectorId"], json::Value(id));
    EXPECT_EQ((*answer)["toolName"], json::Value("echo"));
    // The result is searched as text, so the test does not depend on how the server wraps the
    // echoed message.
    EXPECT_NE(json::to_text((*answer)["result"]).find("hello"), std::string::npos) << shown(answer);
    auto calls = load().mcpCalls;
    ASSERT_EQ(calls.size(), 1u);
    // The record is stored under the tool call's own key, which is what later reads and exports
    // ask for.
    EXPECT_EQ(calls[0].executionId, "ai:run-1:call_a");
    EXPECT_EQ(calls[0].conversationId, std::optional<std::string>(conversation_));

    // The same key with other arguments is the same call changed; a new key calls again.
    EXPECT_EQ(shown(run("mcp_call", echo("other"), {}, "ai:run-1:call_a")),
              "MCP_EXECUTION_CONFLICT MCP 调用编号对应的参数已改变");
    EXPECT_TRUE(run("mcp_call", echo("other"), {}, "ai:run-1:call_b"));
    // Two records remain, for call_a and call_b; the conflicting call in between added none.
    EXPECT_EQ(load().mcpCalls.size(), 2u);
    // Without arguments the call is refused by the body.
    EXPECT_EQ(shown(run("mcp_call", json::object({{"connectorId", id}, {"toolName", "echo"}}), {}, "ai:run-1:call_c")),
              "INVALID_MCP_ARGUMENTS MCP 工具参数必须是 4 KiB 以内的对象");
}

TEST_F(ConnectorCallTools, KeptResultsAreReadAndExportedInTheRunsConversation) {
    ASSERT_TRUE(run("mcp_call", echo("kept"), {}, "ai:run-1:call_k"));
    auto read = run("mcp_result_read", json::object({{"executionId", "ai:run-1:call_k"}, {"offset", 0}}));
    ASSERT_TRUE(read) << shown(read);
    EXPECT_NE(json::to_text(*read).find("kept"), std::string::npos);
    EXPECT_EQ(shown(run("mcp_result_read", json::object({{"executionId", "ai:run-1:call_k"}, {"offset", -1}}))),
              "TOOL_INPUT_INVALID 参数 offset 无效");
    // An execution id that was never recorded gets its own error, distinct from a bad argument.
    EXPECT_EQ(shown(run("mcp_result_read", json::object({{"executionId", "never"}, {"offset", 0}}))),
              "MCP_RESULT_NOT_FOUND 未找到此 MCP 调用结果");

    // A jsonPointer that is not a string is treated as absent and not refused. The answer reports
    // the empty pointer, which in JSON Pointer means the whole document.
    auto exported = run("mcp_result_export", json::object({{"executionId", "ai:run-1:call_k"}, {"jsonPointer", 5}}));
    ASSERT_TRUE(exported) << shown(exported);
    EXPECT_EQ((*exported)["jsonPointer"], json::Value(""));
    EXPECT_TRUE(std::filesystem::exists(workspace_ / (*exported)["relativePath"].as_string()));
    // Another conversation's run cannot export it.
    const std::string other = "conv-headless-other";
    // The other conversation gets full access so that the refusal comes from the ownership of the
    // result and not from a missing permission.
    set_permission(WorkspacePermission::fullAccess, other);
    EXPECT_EQ(shown(run("mcp_result_export", json::object({{"executionId", "ai:run-1:call_k"}}), other)),
              "MCP_RESULT_NOT_FOUND 未找到当前会话的 MCP 调用结果");
}

TEST_F(ConnectorCallTools, TheAgentsListingProbesEnabledConnectorsAndNarrowsByQuery) {
    extensions::ConnectorDraft quitter{"Quitter", ""};
    // The command "true" exits at once without speaking MCP, so this enabled connector fails its
    // probe and stands for a broken one.
    quitter.command = "true";
    const std::string broken = extensions::mcp_add(state, as("alice"), quitter).value().connectors.back()["id"].as_string();
    ASSERT_TRUE(extensions::mcp_set_enabled(state, as("alice"), broken, true));
    // This connector is saved but not enabled, and is expected to be listed as waiting for the
    // user's review.
    extensions::ConnectorDraft idle{"Idle Roads", "https://roads.example/mcp"};
    const std::string off = extensions::mcp_add(state, as("alice"), idle).value().connectors.back()["id"].as_string();

    // A query that is not a string does not narrow the listing and is not an error.
    auto all = run("extensions_list", json::object({{"query", 7}}));
    ASSERT_TRUE(all) << shown(all);
    const auto& entries = (*all)["connectors"].as_array();
    // The size is asserted first because entries 0 to 2 are indexed below. Saved connectors come
    // in the order they were added, ahead of the built-in ones.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0]["connectorId"], json::Value(id));
    EXPECT_EQ(entries[0]["status"], json::Value("enabled"));
    EXPECT_GT(entries[0]["tools"].as_array().size(), 5u);
    EXPECT_EQ(entries[1]["connectorId"], json::Value(broken));
    EXPECT_EQ(entries[1]["status"], json::Value("unavailable"));
    EXPECT_EQ(entries[1]["error"], json::Value("CONNECTOR_UNAVAILABLE"));
    // An unavailable connector has no tools key, as opposed to an empty list.
    EXPECT_EQ(entries[1].find("tools"), nullptr);
    EXPECT_EQ(entries[2]["connectorId"], json::Value(off));
    EXPECT_EQ(entries[2]["status"], json::Value("notEnabled"));
    EXPECT_EQ(entries[2]["requiresUserReview"], json::Value(true));
    EXPECT_EQ(entries.back()["connectorId"], json::Value("builtin-schedules"));
    // The registered list counts the three saved connectors and leaves out the built-in ones.
    EXPECT_EQ((*all)["registeredConnectors"].as_array().size(), 3u);
    EXPECT_EQ((*all)["desktopMapAvailable"], json::Value(false));

    // A query naming one connector probes only that one; the saved ones are all still listed.
    auto narrowed = run("extensions_list", json::object({{"query", "  EVERYTHING  "}}));
    ASSERT_TRUE(narrowed) << shown(narrowed);
    ASSERT_EQ((*narrowed)["connectors"].as_array().size(), 1u);
    EXPECT_EQ((*narrowed)["connectors"].as_array()[0]["connectorId"], json::Value(id));
    EXPECT_EQ((*narrowed)["registeredConnectors"].as_array().size(), 3u);
}

}  // namespace connector_call_tools_test
}  // namespace tellan::headless_tools
