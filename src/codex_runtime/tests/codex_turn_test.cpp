// Real turns: the program, Node.js running the host, Codex 0.159.2 and the gateway fixture.
#include <signal.h>

#include <fstream>
#include <thread>

#include "codex_stream/run_stream.hpp"
#include "services/account.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

#define SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE()                                                       \
    if (sandbox_hides_build_tree())                                                                         \
    GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"

bool is_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.find("type");
    return t && t->is_string() && t->as_string() == type;
}

bool is_method(const json::Value& event, std::string_view method) {
    const json::Value* m = event.find("method");
    return is_type(event, "event") && m && m->is_string() && m->as_string() == method;
}

std::string streamed_text(const std::vector<json::Value>& events) {
    std::string text;
    for (const auto& event : events)
        if (is_method(event, "item/agentMessage/delta")) text += event["params"]["delta"].as_string();
    return text;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(CodexTurn, AnswersFromTheGatewayStreamAsNumberedEventsAndReusesTheHost) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("answer");
    world.gateway.script_generation(text_answer("The fixture says hello", 4));
    auto first = world.call("codex_turn", world.turn_args(uuid(1), 1)).get();
    ASSERT_TRUE(first.ok) << first.json;
    const json::Value result = reply_value(first);
    EXPECT_EQ(result["status"].as_string(), "completed");
    EXPECT_EQ(result["text"].as_string(), "The fixture says hello");

    const auto events = world.pages.events(1);
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["sequence"].as_u64(), i + 1);
        EXPECT_EQ(events[i]["runId"].as_string(), uuid(1));
        EXPECT_EQ(events[i]["conversationId"].as_string(), kConversation);
    }
    EXPECT_TRUE(is_type(events.front(), "stage"));
    EXPECT_EQ(streamed_text(events), "The fixture says hello");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return is_type(e, "model"); }));

    // The gateway got the model request with the account's token and the live task state.
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(world.gateway.last_bearer("POST /api/agent/codex/generations/stream"),
              services::testing::ServiceFixture::token('a', 9));
    const json::Value body = json::parse(bodies[0]).value();
    EXPECT_EQ(body["conversationId"].as_string(), kConversation);
    EXPECT_NE(bodies[0].find("[Tellan live imagery task state]"), std::string::npos);

    // The stored run replays the same events and its final status.
    Pages replayed;
    auto replay = codex_stream::run_stream_replay(*world.codex->run_streams, "user-1", uuid(1), kConversation, 0,
                                                  [&](const json::Value& e) -> Result<void> {
                                                      replayed.channels[0].push_back(e);
                                                      return {};
                                                  });
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ((*replay)["status"].as_string(), "completed");
    EXPECT_EQ(replayed.channels[0].size(), events.size());

    // The next turn reuses the host and resumes the thread.
    const pid_t host = world.host_pid();
    ASSERT_TRUE(alive(host));
    world.gateway.script_generation(text_answer("Second answer", 2));
    auto second = world.call("codex_turn", world.turn_args(uuid(2), 2, "again")).get();
    ASSERT_TRUE(second.ok) << second.json;
    EXPECT_EQ(reply_value(second)["threadId"], result["threadId"]);
    EXPECT_EQ(world.host_pid(), host);
    EXPECT_EQ(world.gateway.count("GET /api/agent/capabilities"), 2);

    // A used run id is refused before anything runs.
    auto again = world.call("codex_turn", world.turn_args(uuid(1), 3)).get();
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.json.find("CODEX_RUN_CONFLICT"), std::string::npos);
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
