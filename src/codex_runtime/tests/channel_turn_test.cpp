// Real turns over a personal AI channel: the program, Node.js running the host, Codex 0.159.2,
// the provider worker and a Chat Completions provider on loopback.
#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "ai_channels/channel_generation.hpp"
#include "ai_channels/setup.hpp"
#include "ai_channels/tests/channel_fixture.hpp"
#include "ai_channels/tests/provider_streams.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "llm/tests/fixture.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the World it would otherwise set up for nothing.
#define SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE()                                                       \
    if (sandbox_hides_build_tree())                                                                         \
    GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"

using ai_channels::testing::sse;

constexpr const char* kChannelName = "Loopback chat";

// A chunk of a Chat Completions stream.
std::string chunk(const std::string& delta, const char* finish = nullptr) {
    // Doubled braces are fmt's escape for literal ones. `delta` is pasted in as it stands, so it
    // must already be valid JSON. With "{}" and "tool_calls" the choice reads
    // "delta":{},"finish_reason":"tool_calls"; without `finish` the field is left out altogether,
    // not sent as null.
    return fmt::format(R"({{"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{{"index":0,"delta":{}{}}}]}})",
                       delta, finish ? fmt::format(R"(,"finish_reason":"{}")", finish) : std::string());
}

// The conversation of `world` on a Chat Completions channel of the loopback provider.
struct ChatChannel {
    explicit ChatChannel(World& world) : world(world) {
        // The store is replaced before ai_channel_save below, which is handed an API key.
        world.channels->keys = std::make_shared<platform::MemoryCredentialStore>();
        ai_channels::add_ai_channel_commands(world.table);
        install_channel_routes(world.state);
        ai_channels::install_generation_records(world.state, world.channels);
        // The handler captures `this`, so the channel must stay where it was built for as long as
        // requests can arrive. Each request takes the oldest queued answer.
        provider.Post("/v1/chat/completions", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            ::tellan::testing::Handler next;
            {
                // The lock covers only the taking of the answer. Held while the answer runs, it
                // would let a stalled stream block later requests and answer().
                std::lock_guard lock(mutex);
                if (!answers.empty()) {
                    next = std::move(answers.front());
                    answers.erase(answers.begin());
                }
            }
            if (next) next(req, res);
            else llm::testing::EventStream({sse({chunk(R"({"content":"nothing more"})", "stop"), "[DONE]"})})(req, res);
        });
        provider.start();
        // The base URL ends at /v1, and the route registered above is what the program reaches
        // from it: /v1/chat/completions.
        auto saved = world.call("ai_channel_save",
                                json::parse(fmt::format(R"({{"draft":{{"name":"{}","baseUrl":"{}","protocol":"chatCompletions",)"
                                                        R"("enabled":true,"models":[{}],"apiKey":"sk-loopback"}}}})",
                                                        kChannelName, provider.url("/v1"),
                                                        ai_channels::testing::model_json("m1", 64000, 4096)))
                                    .value())
                         .get();
        // ASSERT macros return from the function and cannot be used in a constructor, so a failure
        // here is recorded and construction goes on.
        EXPECT_TRUE(saved.ok) << saved.json;
        const std::string id = reply_value(saved)["id"].as_string();
        // The choice is made for kConversation alone, under the id the save returned.
        auto selected = world.call("ai_model_select", json::object({{"conversationId", kConversation},
                                                                    {"channelId", id},
                                                                    {"modelId", "m1"}}))
                            .get();
        EXPECT_TRUE(selected.ok) << selected.json;
    }
    // Queue answers before starting the turn, in the order the model requests will come.
    void answer(::tellan::testing::Handler handler) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(handler));
    }
    // The stored generation records of the account, by their state and error code.
    std::vector<std::string> stored_outcomes() {
        auto db = ai_channels::channels_store_open(*world.channels).value();
        // IFNULL is needed because || with a NULL gives NULL: a record with no error code reads as
        // its state followed by "-".
        auto st = db.prepare("SELECT json_extract(body,'$.state')||' '||IFNULL(json_extract(body,'$.errorCode'),'-') "
                             "FROM generations WHERE owner='user-1' ORDER BY updated")
                      .value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.column_text(0));
        return out;
    }

    // Only a reference is kept, so the World must be declared before the channel and outlive it.
    World& world;
    llm::testing::Fixture provider;
    // Guards `answers`, which the test fills while the provider's handler empties it.
    std::mutex mutex;
    std::vector<::tellan::testing::Handler> answers;
};

// Codex's apply_patch is a free-form tool: on a Chat Completions channel the model calls it as
// a function whose one argument is the patch, and Codex applies that patch.
TEST(ChannelTurn, APatchTheModelSendsOverChatCompletionsIsApplied) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("chat-patch");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    ChatChannel channel(world);
    const std::string patch = "*** Begin Patch\n*** Add File: patched.txt\n+written by the model\n*** End Patch\n";
    // Encoded twice, because a function call carries its arguments as a string holding JSON. The
    // inner to_text gives {"input":"..."}; the outer one quotes and escapes that text, so it can
    // be pasted into the chunk as a string literal.
    const std::string arguments = json::to_text(json::Value(json::to_text(json::object({{"input", patch}}))));
    channel.answer(llm::testing::EventStream({sse(
        {chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_patch","type":"function","function":{"name":"apply_patch","arguments":)" +
               arguments + "}}]}"),
         chunk("{}", "tool_calls"), "[DONE]"})}));
    // Served to the second request, which Codex makes once the patch call has an outcome.
    channel.answer(llm::testing::EventStream({sse({chunk(R"({"content":"patched"})", "stop"), "[DONE]"})}));

    auto reply = world.call("codex_turn", world.turn_args(uuid(300), 1, "add the file")).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply_value(reply)["text"].as_string(), "patched");
    std::ifstream written(world.workspace / "patched.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written by the model\n");
    // The model saw the patch's outcome as the call's answer.
    const auto received = channel.provider.received();
    // Stops the test here if no second request came, since received[1] is read below.
    ASSERT_GE(received.size(), 2u);
    const json::Value second = json::parse(received[1].body).value();
    bool answered = false;
    for (const auto& message : second["messages"].as_array())
        if (message["role"].as_string() == "tool" && message["tool_call_id"].as_string() == "call_patch") answered = true;
    EXPECT_TRUE(answered) << received[1].body;
}

// A channel that stops sending ends the generation at the program's own limit: the turn names
// the channel, and the stored generation says it timed out.
TEST(ChannelTurn, AStalledChannelTimesOutNamingTheChannel) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("chat-stall");
    auto limits = std::make_shared<ai_channels::TransportLimits>();
    // The limit must be in place before the turn starts; it cuts the stalled stream off after 1.5
    // seconds.
    limits->total = std::chrono::milliseconds(1500);
    world.channels->limits = limits;
    ChatChannel channel(world);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // One piece of text arrives, then neither a finish reason nor [DONE].
    channel.answer(llm::testing::StalledStream({sse({chunk(R"({"role":"assistant","content":"thinking"})")})}, release));

    auto reply = world.call("codex_turn", world.turn_args(uuid(301), 1)).get();
    // Released before the first ASSERT, which could return early and leave the stalled handler
    // waiting while the provider shuts down.
    release->store(true);
    ASSERT_FALSE(reply.ok);
    const json::Value error = reply_value(reply);
    EXPECT_EQ(error["code"].as_string(), "PROVIDER_TIMEOUT");
    EXPECT_NE(error["message"].as_string().find(kChannelName), std::string::npos) << reply.json;
    // Comparing the whole list also shows that the turn left exactly one record, with no second
    // attempt stored beside it.
    EXPECT_EQ(channel.stored_outcomes(), std::vector<std::string>{"failed PROVIDER_TIMEOUT"});
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
