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

class ConnectorCallTools : public testing::HeadlessTest, protected extensions::testing::StoreFolder {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        harness_.state().manage<extensions::ExtensionState>(std::shared_ptr<extensions::ExtensionState>(
            std::shared_ptr<void>{}, &state));
        sign_in("alice");
        extensions::ConnectorDraft d{"Everything", ""};
        d.command = "node";
        d.args = std::vector<std::string>{mcp::testing::everything_script(), "stdio"};
        auto view = extensions::mcp_add(state, as("alice"), d);
        ASSERT_TRUE(view) << view.error();
        id = view->connectors.back()["id"].as_string();
        ASSERT_TRUE(extensions::mcp_set_enabled(state, as("alice"), id, true));
    }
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
    EXPECT_NE(json::to_text((*answer)["result"]).find("hello"), std::string::npos) << shown(answer);
    auto calls = load().mcpCalls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].executionId, "ai:run-1:call_a");
    EXPECT_EQ(calls[0].conversationId, std::optional<std::string>(conversation_));

    // The same key with other arguments is the same call changed; a new key calls again.
    EXPECT_EQ(shown(run("mcp_call", echo("other"), {}, "ai:run-1:call_a")),
              "MCP_EXECUTION_CONFLICT MCP 调用编号对应的参数已改变");
    EXPECT_TRUE(run("mcp_call", echo("other"), {}, "ai:run-1:call_b"));
    EXPECT_EQ(load().mcpCalls.size(), 2u);
    // Without arguments the call is refused by the body.
    EXPECT_EQ(shown(run("mcp_call", json::object({{"connectorId", id}, {"toolName", "echo"}}), {}, "ai:run-1:call_c")),
              "INVALID_MCP_ARGUMENTS MCP 工具参数必须是 4 KiB 以内的对象");
}

}  // namespace connector_call_tools_test
}  // namespace tellan::headless_tools
