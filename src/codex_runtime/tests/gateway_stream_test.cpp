// The gateway's generation stream for the agent host: the event forms, the relay of deltas
// and wire events, and the refusals.
#include <fcntl.h>
#include <unistd.h>

#include "codex_runtime/turn.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {


// Runs one generation against the fixture answering `events` (or `plain` with `status`);
// gives its outcome and the host lines relayed meanwhile.
std::pair<Result<json::Value>, std::string> generate(World& world, std::vector<StreamEvent> events,
                                                     std::optional<std::pair<int, std::string>> plain = std::nullopt) {
    // A `plain` answer takes the place of the script, and `events` is then left unused. The
    // handler holds its own copy of `plain`, since it stays registered after this call returns.
    if (plain)
        world.gateway.on("POST /api/agent/codex/generations/stream", [plain](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = plain->first;
            res.set_content(plain->second, "application/json");
        });
    else world.gateway.script_generation(std::move(events));
    // Nothing reads the pipe until the generation has returned, so what a case relays has to fit
    // in the pipe's buffer; a longer relay would need a reading thread.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto writer = std::make_shared<HostWriter>(fds[1]);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcome = gateway_generation_stream(world.state, "gen-1", kConversation, json::object({{"input", "x"}}),
                                             RelayContext{stop, writer, json::Value("req-7")});
    // The read loop below ends at end of file, which comes once the write end is closed; with the
    // writer still open it would wait forever.
    writer->close();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return {std::move(outcome), text};
}

TEST(GatewayStream, EventFormsAndTheirOutcomes) {
    World world("gateway-stream");
    const std::string settled = generation_record("hi");
    struct Case {
        std::vector<StreamEvent> events;
        std::string outcome;  // the result's content, or "CODE message"
        std::string relayed;
    };
    // A change of part starts a new `deltas` line, and a wire event keeps its `event` and `data`
    // but loses `x`. Of two records the later one counts (`hi`, not `first`), and an error after a
    // record still fails the generation. An error without an `error` text gets the general
    // message. Deltas without a record are relayed and then refused as unfinished. Names are
    // matched by case, so `Content_Delta` is passed over, yet an unknown name's data must still be
    // JSON.
    const Case cases[] = {
        {{{"content_delta", R"({"text":"h"})"}, {"reasoning_delta", R"({"text":"r"})"},
          {"wire", R"({"event":"response.created","data":{"a":1},"x":2})"}, {"generation", settled}},
         "hi",
         "{\"type\":\"deltas\",\"requestId\":\"req-7\",\"part\":\"content\",\"texts\":[\"h\"]}\n"
         "{\"type\":\"deltas\",\"requestId\":\"req-7\",\"part\":\"reasoning\",\"texts\":[\"r\"]}\n"
         "{\"event\":\"response.created\",\"requestId\":\"req-7\",\"type\":\"wire\",\"value\":{\"a\":1}}\n"},
        {{{"generation", generation_record("first")}, {"generation", settled}}, "hi", ""},
        {{{"generation", settled}, {"error", R"({"error":"额度不足"})"}}, "GATEWAY_ERROR 额度不足", ""},
        {{{"error", R"({"code":1})"}}, "GATEWAY_ERROR 模型流式请求失败，可检查请求状态", ""},
        {{{"content_delta", R"({"text":"h"})"}}, "GATEWAY_RESPONSE 模型流式响应未完成，可检查请求状态",
         "{\"type\":\"deltas\",\"requestId\":\"req-7\",\"part\":\"content\",\"texts\":[\"h\"]}\n"},
        {{{"unknown_name", "not json"}}, "GATEWAY_RESPONSE 模型流式事件无效", ""},
        {{{"Content_Delta", R"({"text":"h"})"}, {"generation", settled}}, "hi", ""},
    };
    for (const auto& c : cases) {
        auto [outcome, relayed] = generate(world, c.events);
        // Success and failure are brought to one string, so one column of the table covers both.
        const std::string got = outcome ? (*outcome)["result"]["content"].as_string()
                                        : outcome.error().code + " " + outcome.error().message;
        EXPECT_EQ(got, c.outcome) << c.events.front().name;
        EXPECT_EQ(relayed, c.relayed) << c.events.front().name;
    }
    // The cases all send the same request, so the last body stands for them. Parsing and rewriting
    // leaves spacing out of the comparison.
    const auto body = json::parse(world.gateway.last_body("POST /api/agent/codex/generations/stream")).value();
    EXPECT_EQ(json::to_text(body), R"({"conversationId":")" + std::string(kConversation) +
                                       R"(","generationId":"gen-1","request":{"input":"x"}})");
}

TEST(GatewayStream, APlainAnswerIsTheRecordOrTheGatewaysRefusalWithoutAnotherPath) {
    World world("gateway-plain");
    auto [ok, none] = generate(world, {}, std::make_pair(200, generation_record("plain")));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["result"]["content"].as_string(), "plain");
    auto [missing, nothing] = generate(world, {}, std::make_pair(404, R"({"error":"NOT_FOUND"})"));
    ASSERT_FALSE(missing);
    // A 404 from the stream path must not lead to a second request at the non-streaming path.
    EXPECT_EQ(world.gateway.count("POST /api/agent/generations"), 0);
    // Status 200 alone is not success: a body that does not parse becomes an error of its own.
    auto [broken, empty] = generate(world, {}, std::make_pair(200, "{not json"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), CommandError("GATEWAY_RESPONSE", "模型服务响应无效"));
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
