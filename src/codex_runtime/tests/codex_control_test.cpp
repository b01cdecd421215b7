// Real turns answered through the control commands: the program, Node.js running the host,
// Codex 0.159.2 and the gateway fixture.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "codex_stream/callbacks.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace codex_control_test {

#define SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE()                                                       \
    if (sandbox_hides_build_tree())                                                                         \
    GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"

bool of_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.find("type");
    return t && t->is_string() && t->as_string() == type;
}

// The tool call the page was handed, once it was; null when none came.
json::Value page_tool(World& world, std::uint32_t channel = 1) {
    json::Value tool;
    if (!world.pages.wait_for(channel, [](const json::Value& e) { return of_type(e, "tool"); })) return tool;
    for (const auto& e : world.pages.events(channel))
        if (of_type(e, "tool")) tool = e;
    return tool;
}

// A turn of the conversation whose model calls gdal_connect, then answers `after`.
std::future<app::InvokeReply> gdal_step_turn(World& world, const std::string& run, std::uint32_t channel,
                                             const std::string& after, const std::string& conversation = kConversation) {
    world.gateway.script_generation(
        {{"generation", generation_record("", R"([{"id":"call_gdal","function":{"name":"gdal_connect","arguments":"{}"}}])"), 0}});
    world.gateway.script_generation(text_answer(after));
    return world.call("codex_turn", world.turn_args(run, channel, "check the workspace", conversation));
}

std::size_t generation_requests(World& world) {
    return world.gateway.bodies("POST /api/agent/codex/generations/stream").size();
}

TEST(CodexControl, AToolCallIsAnsweredThroughCodexCommandAndABadOneNeverReachesThePage) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("tool-call");
    const std::string calls =
        R"([{"id":"call_good","function":{"name":"workspace_status","arguments":"{}"}},)"
        R"({"id":"call_bad","function":{"name":"plans_get","arguments":"{\"planId\":7}"}}])";
    world.gateway.script_generation({{"generation", generation_record("", calls), 0}});
    world.gateway.script_generation(text_answer("done"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(20), 1));
    const json::Value tool = page_tool(world);
    ASSERT_TRUE(tool.is_object());
    EXPECT_EQ(tool["tool"].as_string(), "workspace_status");
    const std::string request_id = tool["requestId"].as_string();
    // The page reloads: the replay lists the request among the pending callbacks, the new page
    // claims it, and the old page's later claim learns it was taken.
    auto reconnect = world.call("codex_run_reconnect", json::object({{"runId", uuid(20)},
                                                                     {"conversationId", kConversation},
                                                                     {"afterSequence", 0},
                                                                     {"events", "__CHANNEL__:2"}})).get();
    ASSERT_TRUE(reconnect.ok) << reconnect.json;
    const json::Value replay = reply_value(reconnect);
    ASSERT_EQ(replay["pendingCallbacks"].as_array().size(), 1u) << reconnect.json;
    EXPECT_EQ(replay["pendingCallbacks"].as_array()[0]["requestId"].as_string(), request_id);
    auto claim = world.call("codex_callback_claim", json::object({{"runId", uuid(20)}, {"conversationId", kConversation}, {"requestId", request_id}})).get();
    EXPECT_EQ(claim.json, R"({"state":"claimed"})");
    auto second = world.call("codex_callback_claim", json::object({{"runId", uuid(20)}, {"conversationId", kConversation}, {"requestId", request_id}})).get();
    EXPECT_EQ(second.json, R"({"state":"outcome-unknown"})");
    auto answered = world.call("codex_command", json::object({{"runId", uuid(20)},
                                                              {"command", json::object({{"type", "response"},
                                                                                        {"requestId", request_id},
                                                                                        {"value", json::object({{"result", json::object({{"workspace", "ready"}})}})}})}})).get();
    ASSERT_TRUE(answered.ok) << answered.json;
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "done");

    std::size_t tools = 0;
    for (const auto& e : world.pages.events(1)) tools += of_type(e, "tool");
    EXPECT_EQ(tools, 1u);
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[0].find("ready"), std::string::npos) << outputs[0];
    EXPECT_NE(outputs[1].find("TOOL_ARGUMENT_INVALID"), std::string::npos) << outputs[1];
    // The model request after the calls carried the policy's checkpoint.
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    EXPECT_NE(bodies.back().find("[Tellan execution checkpoint]"), std::string::npos);
    // A reloaded page finds the callback answered.
    auto again = world.call("codex_callback_claim", json::object({{"runId", uuid(20)}, {"conversationId", kConversation}, {"requestId", request_id}})).get();
    EXPECT_NE(again.json.find(R"("state":"replied")"), std::string::npos) << again.json;
}

// A desktop step is the user's to do: a page reloaded while its form is open takes it again,
// and the user's answer there reaches the model.
TEST(CodexControl, ADesktopStepTakenBeforeAReloadIsOfferedAgainAndItsLaterAnswerIsTaken) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("desktop-step");
    auto turn = gdal_step_turn(world, uuid(23), 1, "connected");
    const json::Value tool = page_tool(world);
    ASSERT_TRUE(tool.is_object());
    EXPECT_EQ(tool["tool"].as_string(), "gdal_connect");
    EXPECT_EQ(json::to_text(tool["userStep"]), "true");
    const json::Value claim_args = json::object({{"runId", uuid(23)}, {"conversationId", kConversation}, {"requestId", tool["requestId"]}});
    ASSERT_EQ(world.call("codex_callback_claim", claim_args).get().json, R"({"state":"claimed"})");
    // The page reloads with the form open: its replay lists the step, which it takes again.
    auto reconnect = world.call("codex_run_reconnect", json::object({{"runId", uuid(23)},
                                                                     {"conversationId", kConversation},
                                                                     {"afterSequence", 0},
                                                                     {"events", "__CHANNEL__:2"}})).get();
    ASSERT_TRUE(reconnect.ok) << reconnect.json;
    ASSERT_EQ(reply_value(reconnect)["pendingCallbacks"].as_array().size(), 1u) << reconnect.json;
    ASSERT_EQ(world.call("codex_callback_claim", claim_args).get().json, R"({"state":"claimed"})");
    const json::Value connected = json::object({{"type", "response"},
                                            {"requestId", tool["requestId"]},
                                            {"value", json::object({{"result", json::object({{"connectorId", "gdal-1"}, {"transport", "gdalStdio"}})}})}});
    auto answered = world.call("codex_command", json::object({{"runId", uuid(23)}, {"command", connected}})).get();
    ASSERT_TRUE(answered.ok) << answered.json;
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "connected");
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NE(outputs[0].find(R"("connectorId":"gdal-1")"), std::string::npos) << outputs[0];
}

// A desktop step has the tools' deadline, which does not run while a page shows its card: a
// step no page shows times out as any request does; one shown outlasts it, and once its page
// is gone (reloaded away, closed) its deadline runs again, from its full length.
TEST(CodexControl, ADesktopStepsDeadlineWaitsWhileAPageShowsItsCardAndRunsOnceNoneDoes) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    using namespace std::chrono_literals;
    World world("step-deadline");
    world.codex->tool_deadline = 2s;
    // Each in a conversation of its own: a step timed out leaves its outcome to be checked.
    const std::string other = "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a12";
    world.bind(other);
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "shown, then its page gone" : "never shown");
        const std::uint32_t channel = shown ? 2 : 1;
        const std::string run = uuid(shown ? 25 : 24);
        const auto started = std::chrono::steady_clock::now();
        auto turn = gdal_step_turn(world, run, channel, "told", shown ? other : kConversation);
        const json::Value tool = page_tool(world, channel);
        ASSERT_TRUE(tool.is_object());
        const std::size_t asked = generation_requests(world);
        if (shown) {
            // The page holds the step's card, as its hook says.
            const json::Value holds = json::object({{"type", "userInputState"}, {"requestId", tool["requestId"]}, {"waiting", true}});
            ASSERT_TRUE(world.call("codex_command", json::object({{"runId", run}, {"command", holds}})).get().ok);
            EXPECT_EQ(turn.wait_for(5s), std::future_status::timeout) << "the step shown ended at the deadline";
            EXPECT_EQ(generation_requests(world), asked) << "the model was told of a step the user still has open";
            {
                std::lock_guard lock(world.pages.mutex);
                world.pages.closed[channel] = 0;
            }
        }
        ASSERT_EQ(turn.wait_for(60s), std::future_status::ready) << "the step's turn did not end at its deadline";
        auto ended = turn.get();
        ASSERT_TRUE(ended.ok) << ended.json;
        EXPECT_EQ(reply_value(ended)["text"].as_string(), "told");
        EXPECT_GE(std::chrono::steady_clock::now() - started, shown ? 7s : 2s);
        const auto outputs = call_outputs(world);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_NE(outputs.back().find(R"("error":"OPERATION_RESULT_UNKNOWN","message":"tool timed out")"), std::string::npos)
            << outputs.back();
    }
}

// Only a desktop step's deadline waits on the page: a "userInputState" naming an ordinary tool
// call, or a request the run never made, is refused and reaches no host, and the call still
// times out at its deadline.
TEST(CodexControl, AWaitingStateNamingNoDesktopStepIsRefusedAndTheCallsDeadlineRuns) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    using namespace std::chrono_literals;
    World world("not-a-step");
    world.codex->tool_deadline = 2s;
    world.gateway.script_generation(
        {{"generation", generation_record("", R"([{"id":"call_sources","function":{"name":"sources_list","arguments":"{}"}}])"), 0}});
    world.gateway.script_generation(text_answer("no sources read"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(29), 1));
    const json::Value tool = page_tool(world);
    ASSERT_TRUE(tool.is_object());
    EXPECT_EQ(tool["tool"].as_string(), "sources_list");
    for (const json::Value& request : {tool["requestId"], json::Value("9d6c0b8e-4a51-4e0e-8f3c-2b7a1d5e6f40")}) {
        const json::Value holds = json::object({{"type", "userInputState"}, {"requestId", request}, {"waiting", true}});
        auto refused = world.call("codex_command", json::object({{"runId", uuid(29)}, {"command", holds}})).get();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.json, R"({"code":"CODEX_STEP_NOT_WAITING","message":"此请求不是等待你在桌面中完成的步骤，不能暂停它的时限"})");
    }
    if (turn.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the call's deadline waited on a page";
        const json::Value stop = json::object({{"type", "interrupt"}});
        (void)world.call("codex_command", json::object({{"runId", uuid(29)}, {"command", stop}})).get();
        (void)turn.wait_for(30s);
        return;
    }
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "no sources read");
    const auto outputs = call_outputs(world);
    ASSERT_FALSE(outputs.empty());
    EXPECT_NE(outputs.back().find("tool timed out"), std::string::npos) << outputs.back();
}

// Each turn holds its host and Codex's processes under it, also while it waits on a card: at
// the pool's size a turn of another conversation is refused, naming the conversation that
// waits, and runs once that one has its answer.
TEST(CodexControl, TurnsWaitingOnACardCountTowardThePoolAndTheNextIsRefusedNamingThem) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("turn-limit");
    world.codex->host_pool_size = 1;
    const std::string other = "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a12";
    world.bind(other);
    auto waiting = gdal_step_turn(world, uuid(26), 1, "connected");
    const json::Value tool = page_tool(world);
    ASSERT_TRUE(tool.is_object());
    auto refused = world.call("codex_turn", world.turn_args(uuid(27), 2, "hello", other)).get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, json::to_text(json::object(
                                {{"code", "CODEX_TURN_LIMIT"},
                                 {"message", std::string("同时运行的会话已达上限（1 个）。等待卡片回答的会话：") + kConversation +
                                                 "。请先回答或停止其中一个会话，再发送。"}})));
    EXPECT_EQ(world.host_pid(other), 0) << "the refused turn started a host";
    {
        std::lock_guard lock(world.codex->hosts->mutex);
        EXPECT_EQ(world.codex->hosts->hosts.size(), 1u);
    }
    const json::Value connected = json::object({{"type", "response"},
                                                {"requestId", tool["requestId"]},
                                                {"value", json::object({{"result", json::object({{"connectorId", "gdal-1"}})}})}});
    ASSERT_TRUE(world.call("codex_command", json::object({{"runId", uuid(26)}, {"command", connected}})).get().ok);
    auto answered = waiting.get();
    ASSERT_TRUE(answered.ok) << answered.json;
    world.gateway.script_generation(text_answer("hello back"));
    auto after = world.call("codex_turn", world.turn_args(uuid(28), 3, "hello", other)).get();
    ASSERT_TRUE(after.ok) << after.json;
    EXPECT_EQ(reply_value(after)["text"].as_string(), "hello back");
}

// A desktop step no page shows ends at its deadline and waits on the user no more: while its
// turn goes on, a turn refused at the bound names no conversation waiting on a card.
TEST(CodexControl, AStepThatTimedOutLeavesTheWaitsOnTheUserAtOnce) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    using namespace std::chrono_literals;
    World world("step-timed-out");
    world.codex->host_pool_size = 1;
    world.codex->tool_deadline = 2s;
    const std::string other = "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a12";
    world.bind(other);
    world.gateway.script_generation(
        {{"generation", generation_record("", R"([{"id":"call_gdal","function":{"name":"gdal_connect","arguments":"{}"}}])"), 0}});
    // The answer after the step runs for 10 s: the turn still runs when the next is sent.
    world.gateway.script_generation(text_answer(std::string(400, 'z'), 400, 25));
    auto turn = world.call("codex_turn", world.turn_args(uuid(30), 1, "check the workspace"));
    ASSERT_TRUE(page_tool(world).is_object());
    // The step timed out once the model is asked again.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (generation_requests(world) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(generation_requests(world), 2u);
    auto refused = world.call("codex_turn", world.turn_args(uuid(31), 2, "hello", other)).get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, json::to_text(json::object(
                                {{"code", "CODEX_TURN_LIMIT"},
                                 {"message", "同时运行的会话已达上限（1 个）。请等其中一个会话结束或停止它，再发送。"}})));
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    const auto outputs = call_outputs(world);
    ASSERT_FALSE(outputs.empty());
    EXPECT_NE(outputs.back().find("tool timed out"), std::string::npos) << outputs.back();
}

TEST(CodexControl, ARefusalThePageAnswersReachesTheModelWithItsCodeAndStaysStoredWithIt) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("refusal");
    world.gateway.script_generation(
        {{"generation", generation_record("", R"([{"id":"call_start","function":{"name":"jobs_start","arguments":"{\"planId\":\"plan-1\"}"}}])"), 0}});
    world.gateway.script_generation(text_answer("waiting for approval"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(22), 1));
    const json::Value tool = page_tool(world);
    ASSERT_TRUE(tool.is_object());
    const json::Value claim_args = json::object({{"runId", uuid(22)}, {"conversationId", kConversation}, {"requestId", tool["requestId"]}});
    ASSERT_EQ(world.call("codex_callback_claim", claim_args).get().json, R"({"state":"claimed"})");
    const json::Value refusal = json::object({{"type", "response"},
                                              {"requestId", tool["requestId"]},
                                              {"error", "当前工作区要求确认下载计划"},
                                              {"errorCode", "APPROVAL_REQUIRED"}});
    auto answered = world.call("codex_command", json::object({{"runId", uuid(22)}, {"command", refusal}})).get();
    ASSERT_TRUE(answered.ok) << answered.json;
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NE(outputs[0].find("APPROVAL_REQUIRED"), std::string::npos) << outputs[0];
    EXPECT_EQ(outputs[0].find("OPERATION_RESULT_UNKNOWN"), std::string::npos) << outputs[0];
    // A reloaded page finds the refusal as it was sent, code and all.
    const json::Value again = reply_value(world.call("codex_callback_claim", claim_args).get());
    EXPECT_EQ(again["state"].as_string(), "replied");
    EXPECT_EQ(json::to_text(again["response"]), json::to_text(refusal));
}

TEST(CodexControl, AFollowUpSteersTheRunningTurnOnce) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("steer");
    world.gateway.script_generation(text_answer(std::string(200, 'z'), 200, 25));
    world.gateway.script_generation(text_answer("steered answer"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(21), 1));
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) {
        const json::Value* m = e.find("method");
        return m && m->is_string() && m->as_string() == "item/agentMessage/delta";
    }));
    json::Value args = json::object({{"runId", uuid(21)},
                                     {"conversationId", kConversation},
                                     {"clientRequestId", "follow-1"},
                                     {"text", "also the river"},
                                     {"displayText", "also the river"},
                                     {"imageIds", json::Value(json::Array{})},
                                     {"documentIds", json::Value(json::Array{})}});
    auto sent = world.call("codex_followup_send", args).get();
    ASSERT_TRUE(sent.ok) << sent.json;
    auto repeated = world.call("codex_followup_send", args).get();
    ASSERT_TRUE(repeated.ok) << repeated.json;
    ASSERT_TRUE(world.pages.wait_for(1, [](const json::Value& e) { return of_type(e, "steered"); }));
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    std::size_t steered = 0;
    for (const auto& e : world.pages.events(1)) steered += of_type(e, "steered");
    EXPECT_EQ(steered, 1u);
    auto status = world.call("codex_followup_status", json::object({{"conversationId", kConversation}, {"clientRequestId", "follow-1"}})).get();
    EXPECT_EQ(reply_value(status)["state"].as_string(), "accepted") << status.json;
    // The model saw the follow-up in a later request of the same turn.
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_NE(bodies.back().find("also the river"), std::string::npos);
}

}  // namespace codex_control_test
}  // namespace tellan::codex_runtime::testing
