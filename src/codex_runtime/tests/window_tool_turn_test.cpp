// A real turn whose catalogue tool the page hands to the program's native tool executor, as
// the window does, and answers with the executor's result.
#include "headless_tools/window_tools.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace window_tool_turn_test {

// An event with no `type`, or with one that is not a string, is no match, so the wait below can
// run this over whatever the channel holds.
bool of_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.find("type");
    return t && t->is_string() && t->as_string() == type;
}

TEST(WindowToolTurn, TheModelReceivesTheNativeExecutorsAnswerToAToolThePageHandsOver) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("window-tool");
    headless_tools::add_window_tool_commands(world.table);
    // The turn needs two model answers: this one calls the tool, and the plain "done" after it is
    // what the turn ends with once the tool's output has gone back.
    world.gateway.script_generation(
        {{"generation",
          generation_record("", R"([{"id":"call_status","function":{"name":"workspace_status","arguments":"{}"}}])"), 0}});
    world.gateway.script_generation(text_answer("done"));
    // The future is kept and not waited on here: the turn cannot finish until the tool is answered
    // further down, so `get()` at this point would block the test.
    auto turn = world.call("codex_turn", world.turn_args(uuid(30), 1));
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) { return of_type(e, "tool"); }));
    json::Value tool;
    for (const auto& e : world.pages.events(1))
        if (of_type(e, "tool")) tool = e;
    // Run and conversation are the turn's own. The tool event carries two ids with separate uses:
    // `operationId` names this execution, `requestId` addresses the response sent back to the turn
    // below.
    auto ran = world.call("native_tool_call", json::object({{"runId", uuid(30)},
                                                            {"conversationId", kConversation},
                                                            {"tool", tool["tool"]},
                                                            {"arguments", tool["arguments"]},
                                                            {"executionId", tool["operationId"]}})).get();
    ASSERT_TRUE(ran.ok) << ran.json;
    // `reply_value` parses the executor's reply text first, so the turn receives a JSON value and
    // not a string holding JSON.
    auto answered = world.call("codex_command",
                               json::object({{"runId", uuid(30)},
                                             {"command", json::object({{"type", "response"},
                                                                       {"requestId", tool["requestId"]},
                                                                       {"value", reply_value(ran)}})}})).get();
    ASSERT_TRUE(answered.ok) << answered.json;
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "done");

    // The model's next request carries the executor's view of the conversation's workspace.
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    // One request asked for the tool and a later one carries its output. The check must stop the
    // test, since `back()` on an empty list is undefined.
    ASSERT_GE(bodies.size(), 2u);
    const json::Value request = json::parse(bodies.back()).value()["request"];
    std::string output;
    for (const auto& item : request["input"].as_array())
        if (const json::Value* type = item.find("type"); type && type->is_string() && type->as_string() == "function_call_output")
            output = item["output"].is_string() ? item["output"].as_string() : json::to_text(item["output"]);
    // Both values come from `World`: `bind` saves `confirmEach` by default, and the bound folder
    // is `root / "workspace"`.
    EXPECT_NE(output.find(R"("permission":"confirmEach")"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("name":"workspace")"), std::string::npos) << output;
    // The run is over: the road is closed with it.
    auto late = world.call("native_tool_call", json::object({{"runId", uuid(30)},
                                                             {"conversationId", kConversation},
                                                             {"tool", "workspace_status"},
                                                             {"arguments", json::Value(json::Object{})},
                                                             {"executionId", "late"}})).get();
    EXPECT_FALSE(late.ok);
    // The same run, conversation and tool were accepted above, so checking the code ties this
    // refusal to the ended run and not to bad arguments.
    EXPECT_NE(late.json.find("CODEX_RUN_NOT_FOUND"), std::string::npos) << late.json;
}

}  // namespace window_tool_turn_test
}  // namespace tellan::codex_runtime::testing
