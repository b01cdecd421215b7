// Hosted generations: the event-stream reader, the streamed and plain requests, and reading a
// generation back.
#include <gtest/gtest.h>

#include "ai_channels/channel_generation.hpp"
#include "ai_channels/setup.hpp"
#include "app/app_state.hpp"
#include "services/hosted_generation.hpp"
#include "services_harness.hpp"
#include "task_state_context/task_state.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::services {
namespace {

using testing::coded;
using testing::SignedIn;

// Events as compact JSON, one per line, then "=" and the result or the coded error.
std::string read_stream(std::string_view stream, std::size_t chunk) {
    // Events are written out as they arrive, so the ones delivered before a failure stay in front
    // of the "=" and the error. An expected text therefore also checks how far the reader got.
    std::string out;
    GenerationStreamReader reader([&out](json::Value event) { out += json::to_text(event) + "\n"; });
    // The chunk must be at least 1, or the loop never advances. The last piece may be shorter,
    // because substr stops at the end: 10 bytes in chunks of 4 are fed as 4, 4 and 2.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // The first failed feed ends the run without calling finish, so its error is the one
        // reported.
        if (auto fed = reader.feed(stream.substr(at, chunk)); !fed) return out + "=" + coded(fed.error());
    }
    // Only finish can tell that the stream ended without a complete generation event. Otherwise it
    // returns the data of the last one, as the "last generation wins" case shows.
    auto result = reader.finish();
    return out + "=" + (result ? json::to_text(*result) : coded(result.error()));
}

// Each stream is read once in a single piece and once cut up, and both runs must give the same
// text. That keeps the reader's result independent of where a network read happens to end, such as
// between a carriage return and its line feed.
TEST(GenerationStream, ReaderTable) {
    struct Case {
        const char* name;
        std::string stream;
        std::string expected;
    };
    // The count is (limit - 3) letters + 2 quotes + 1 line feed = limit. The case over the limit
    // adds a single letter, so the two cases pin the boundary from both sides.
    const std::string big(kStreamEventLimit - 3, 'x');  // quoted and with its line feed: the limit
    // Some results are easy to misread. The field name must be followed by a colon and a blank:
    // "event:generation" names nothing, so its data is not delivered, and "data:1" adds nothing to
    // the 3 that follows. An event needs both a name and data, and is complete only at its blank
    // line. An error event ends the reading, so the generation after "quota gone" is not seen. The
    // size limit also holds for a line whose end has not come yet.
    const Case cases[] = {
        {"delta then generation",
         "event: delta\ndata: {\"t\":1}\n\nevent: generation\ndata: {\"id\":\"g1\"}\n\n",
         "{\"data\":{\"t\":1},\"type\":\"delta\"}\n{\"data\":{\"id\":\"g1\"},\"type\":\"generation\"}\n={\"id\":\"g1\"}"},
        {"two data lines are one value", "event: generation\ndata: {\"a\":\ndata: [1,2]}\n\n",
         "{\"data\":{\"a\":[1,2]},\"type\":\"generation\"}\n={\"a\":[1,2]}"},
        {"carriage returns and trimmed name", "event:  generation \r\ndata: 7\r\n\r\n",
         "{\"data\":7,\"type\":\"generation\"}\n=7"},
        {"data without a name, a name without data", "data: 1\n\nevent: delta\n\nevent: generation\ndata: 2\n\n",
         "{\"data\":2,\"type\":\"generation\"}\n=2"},
        {"no blank after the colon", "event:generation\ndata: 1\n\n",
         "=GATEWAY_RESPONSE 模型流式响应未完成，可检查请求状态"},
        {"comments and other fields", ": hi\nid: 4\nretry: 10\ndata:1\nevent: generation\ndata: 3\n\n",
         "{\"data\":3,\"type\":\"generation\"}\n=3"},
        {"events but no generation", "event: delta\ndata: 1\n\n",
         "{\"data\":1,\"type\":\"delta\"}\n=GATEWAY_RESPONSE 模型流式响应未完成，可检查请求状态"},
        {"an unclosed event is dropped", "event: generation\ndata: 1\n", "=GATEWAY_RESPONSE 模型流式响应未完成，可检查请求状态"},
        {"the last generation wins", "event: generation\ndata: 1\n\nevent: generation\ndata: 2\n\n",
         "{\"data\":1,\"type\":\"generation\"}\n{\"data\":2,\"type\":\"generation\"}\n=2"},
        {"error with a text", "event: delta\ndata: 1\n\nevent: error\ndata: {\"error\":\"quota gone\"}\n\nevent: generation\ndata: 2\n\n",
         "{\"data\":1,\"type\":\"delta\"}\n=GATEWAY_ERROR quota gone"},
        {"error with an object", "event: error\ndata: {\"error\":{\"code\":\"X\"}}\n\n",
         "=GATEWAY_ERROR 模型流式请求失败，可检查请求状态"},
        {"data not JSON", "event: delta\ndata: {nope\n\n", "=GATEWAY_RESPONSE 模型流式事件无效"},
        {"a line that is not UTF-8", "event: delta\ndata: \"\xff\"\n\n", "=GATEWAY_RESPONSE 模型流式响应中断，可检查请求状态"},
        {"data at the limit", "event: generation\ndata: \"" + big + "\"\n\n",
         "{\"data\":\"" + big + "\",\"type\":\"generation\"}\n=\"" + big + "\""},
        {"data over the limit", "event: generation\ndata: \"" + big + "x\"\n\n", "=GATEWAY_RESPONSE 模型流式事件过大"},
        {"a long line that never ends", ": " + std::string(kStreamEventLimit + 8, 'c'), "=GATEWAY_RESPONSE 模型流式事件过大"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_stream(c.stream, c.stream.size()), c.expected);
        // The streams built around the event limit are cut into larger pieces, since feeding them
        // by single bytes would take one feed call per byte.
        if (c.stream.size() < 1000) EXPECT_EQ(read_stream(c.stream, 1), c.expected) << "byte by byte";
        else EXPECT_EQ(read_stream(c.stream, 8192), c.expected) << "in 8192-byte reads";
    }
}

// Three situations are covered in turn: answers with different statuses and content types, a
// connection that breaks in the middle of the stream, and an address that cannot be reached.
TEST(GenerationStream, GatewayAnswers) {
    SignedIn s("generation-stream");
    struct Case {
        const char* name;
        int status;
        std::string type;
        std::string body;
        std::string expected;  // as read_stream writes it
        // How many requests the case adds on the plain path, which shows whether the call fell
        // back from streaming.
        int plain_requests;
    };
    // The fallback depends on the content type as well as the status. A 404 with a JSON body leads
    // to one plain request, while a 404 marked as an event stream is a failure, and the event in
    // its body is not forwarded. A 200 with a JSON body is taken as the finished result, with no
    // event delivered.
    const Case cases[] = {
        {"event stream", 200, "text/event-stream; charset=utf-8",
         "event: delta\ndata: {\"t\":1}\n\nevent: generation\ndata: {\"id\":\"g1\"}\n\n",
         "{\"data\":{\"t\":1},\"type\":\"delta\"}\n{\"data\":{\"id\":\"g1\"},\"type\":\"generation\"}\n={\"id\":\"g1\"}", 0},
        {"plain success", 200, "application/json", "{\"id\":\"g2\"}", "={\"id\":\"g2\"}", 0},
        {"no streaming endpoint", 404, "application/json", "{\"error\":\"NOT_FOUND\"}", "={\"id\":\"plain\"}", 1},
        {"refused stream", 404, "text/event-stream", "event: generation\ndata: 1\n\n",
         "=GATEWAY_ERROR 模型流式请求失败", 0},
        {"refusal body", 402, "application/json", "{\"error\":\"BILLING_INSUFFICIENT_CREDIT\"}",
         "=BILLING_INSUFFICIENT_CREDIT AI 余额已用完，请查看余额与订阅；本次未提交给模型", 0},
        {"plain body not JSON", 200, "text/plain", "<html>", "=GATEWAY_RESPONSE 模型服务响应无效", 0},
    };
    // This answer has an id of its own, "plain", so a result that came through the fallback cannot
    // be mistaken for one from the streaming path.
    s.answer("POST /api/agent/generations", 200, "{\"id\":\"plain\"}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.answer("POST /api/agent/generations/stream", c.status, c.body, c.type);
        // The fixture counts from its construction on, so each case is judged by the difference
        // and not by the total.
        const int before = s.f.count("POST /api/agent/generations");
        std::string out;
        auto result = hosted_generation_stream(s.h.state, "gen-0001", "conv-1", json::parse(R"([{"role":"user"}])").value(),
                                               [&out](json::Value event) { out += json::to_text(event) + "\n"; });
        EXPECT_EQ(out + "=" + (result ? json::to_text(*result) : coded(result.error())), c.expected);
        EXPECT_EQ(s.f.count("POST /api/agent/generations") - before, c.plain_requests);
    }
    // The expected token is 43 characters long: 42 times the letter a, then the digit 9.
    EXPECT_EQ(s.f.last_bearer("POST /api/agent/generations/stream"), testing::ServiceFixture::token('a', 9));
    EXPECT_EQ(s.f.last_body("POST /api/agent/generations/stream"),
              R"({"conversationId":"conv-1","generationId":"gen-0001","messages":[{"role":"user"}]})");
    // The last plain request came from the fallback case, so this checks that falling back sends
    // the same body again.
    EXPECT_EQ(s.f.last_body("POST /api/agent/generations"), s.f.last_body("POST /api/agent/generations/stream"));

    // The connection drops after one event: it stays forwarded, the request fails.
    s.f.on("POST /api/agent/generations/stream", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](std::size_t, ::tellan::testing::Sink& sink) {
            const std::string first = "event: delta\ndata: 1\n\n";
            sink.write(first.data(), first.size());
            // Returning false without calling done ends the response with no closing chunk, so the
            // client sees a broken transfer and not a normal end.
            return false;
        });
    });
    std::vector<std::string> seen;
    auto broken = hosted_generation_stream(s.h.state, "gen-0001", "conv-1", json::Value(),
                                           [&seen](json::Value event) { seen.push_back(json::to_text(event)); });
    EXPECT_EQ(coded(broken.error()), "GATEWAY_RESPONSE 模型流式响应中断，可检查请求状态");
    EXPECT_EQ(seen, std::vector<std::string>{R"({"data":1,"type":"delta"})"});

    testing::Harness off("generation-offline");
    off.point_at("http://127.0.0.1:1");
    // Tokens are stored for the unreachable origin, with an end time an hour ahead. Without an
    // account the call could stop at the sign-in check, and the connection failure would not be
    // tested.
    ASSERT_TRUE(store_account_tokens(off.state, Tokens{"http://127.0.0.1:1", "a", "r", "u", unix_now_secs() + 3600}));
    EXPECT_EQ(coded(hosted_generation_stream(off.state, "gen-0001", "c", json::Value(), nullptr).error()),
              "GATEWAY_UNAVAILABLE Tellan Agent 模型服务暂时不可达");
}

// Both commands run once signed in, where the user message must carry a fresh state block, and
// once signed out, where no request may leave.
TEST(GenerationCommands, OwnerFirstThenTaskStateThenGateway) {
    SignedIn s("generation-commands");
    app::AppState app;
    app.ledger_path = s.h.dir / "agent-tasks.sqlite";  // none yet: the state says so
    std::vector<std::string> sent;
    // The sink turns each channel message into "window#channel text", so one string comparison
    // checks the target window, the channel number and the payload together.
    s.call.registry.emplace<app::ChannelSink>(app::ChannelSink{
        [&sent](std::string_view window, std::uint64_t, std::uint32_t channel, std::string text) {
            sent.push_back(std::string(window) + "#" + std::to_string(channel) + " " + text);
            return true;
        }});
    // An earlier block in the last user message is replaced; an earlier user message is left.
    const std::string old_block = std::string(task_state_context::kOpenMarker) + "\nold\n" +
                                  std::string(task_state_context::kCloseMarker) + "\n";
    // Each of the four command calls gets a newly built list, still holding the old block, so no
    // call depends on what an earlier one did to its messages.
    const auto messages = [&] {
        return json::Value(json::Array{json::object({{"role", "user"}, {"content", "first"}}),
                                       json::object({{"role", "assistant"}, {"content", "a"}}),
                                       json::object({{"role", "user"}, {"content", old_block + "hi"}})});
    };
    // This reads what the gateway received, not what the command returned, since the replaced
    // block is visible only in the request body.
    auto sent_messages = [&](const std::string& method_path) {
        return json::parse(s.f.last_body(method_path)).value()["messages"].as_array();
    };
    auto expect_one_fresh_block = [&](const json::Array& got) {
        // The size is asserted because the lines below index up to 2. A failed ASSERT leaves only
        // this lambda, and the test goes on after the call.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0]["content"].as_string(), "first");
        const std::string& last = got[2]["content"].as_string();
        EXPECT_TRUE(last.starts_with(task_state_context::kOpenMarker)) << last;
        // The stripped block leaves its line feed before the old text.
        EXPECT_TRUE(last.ends_with(std::string(task_state_context::kCloseMarker) + "\n\nhi")) << last;
        EXPECT_EQ(last.find("\nold\n"), std::string::npos) << last;
        // The first and the last position of the marker are equal only if it occurs once, so a
        // second block anywhere in the message would fail here.
        EXPECT_EQ(last.find(task_state_context::kOpenMarker), last.rfind(task_state_context::kOpenMarker)) << last;
        EXPECT_NE(last.find(R"("conversationId":"conv-1")"), std::string::npos) << last;
    };

    s.answer("POST /api/agent/generations", 200, R"({"id":"g"})");
    auto plain = agent_generate(s.call.ctx, s.state(), app::Managed<app::AppState>(app), "gen-0001", "conv-1", messages());
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(json::to_text(*plain), R"({"id":"g"})");
    expect_one_fresh_block(sent_messages("POST /api/agent/generations"));

    s.answer("POST /api/agent/generations/stream", 200, "event: generation\ndata: {\"id\":\"s\"}\n\n", "text/event-stream");
    auto streamed = agent_generate_stream(s.call.ctx, s.state(), app::Managed<app::AppState>(app), "gen-0002", "conv-1",
                                          messages(), app::Channel(7, "main", &s.call.registry));
    ASSERT_TRUE(streamed) << streamed.error();
    // Comparing the whole list also proves that nothing besides the one event was sent to the
    // channel.
    EXPECT_EQ(sent, std::vector<std::string>{R"(main#7 {"data":{"id":"s"},"type":"generation"})"});
    expect_one_fresh_block(sent_messages("POST /api/agent/generations/stream"));
    EXPECT_FALSE(std::filesystem::exists(app.ledger_path)) << "the state is only read";

    // From here on there is no signed-in account for the fixture's origin, so the same calls must
    // fail before they contact the gateway.
    ASSERT_TRUE(delete_account_tokens(s.h.state, s.f.origin()));
    EXPECT_EQ(agent_generate(s.call.ctx, s.state(), app::Managed<app::AppState>(app), "gen-0003", "conv-1", messages())
                  .error()
                  .code,
              "AUTH_REQUIRED");
    EXPECT_EQ(agent_generate_stream(s.call.ctx, s.state(), app::Managed<app::AppState>(app), "gen-0004", "conv-1",
                                    messages(), app::Channel(7, "main", &s.call.registry))
                  .error()
                  .code,
              "AUTH_REQUIRED");
    // The total is one plain and one streamed request, both from the signed-in part. A higher
    // number would mean that a signed-out call got through.
    EXPECT_EQ(s.f.count("POST /api/agent/generations") + s.f.count("POST /api/agent/generations/stream"), 2);
}

TEST(GenerationCommands, ReadBackByIdLocalRecordFirst) {
    SignedIn s("generation-get");
    s.f.on("GET /api/agent/generations/gen-0001", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"id":"gen-0001","state":"done"})", "application/json");
    });
    // Eighty characters is the longest id accepted, and the cases below also try 81.
    const std::string eighty(80, 'a');
    s.f.on("GET /api/agent/generations/" + eighty, [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content("{}", "application/json");
    });
    struct Case {
        std::string id;
        std::string expected;
    };
    // The accepted ids here have 8 to 80 characters made of letters, digits, "-" and "_".
    // "gen-001" has 7 and is refused, as are the ids with a dot or a slash. "Ab_-0129" is well
    // formed but has no handler, so the fixture's 404 becomes GENERATION_NOT_FOUND.
    const Case cases[] = {
        {"gen-0001", R"(={"id":"gen-0001","state":"done"})"},
        {"Ab_-0129", "=GENERATION_NOT_FOUND 模型请求尚未到达服务端，可用原请求编号重试"},
        {eighty, "={}"},
        {"gen-001", "=INVALID_GENERATION 模型请求编号无效"},
        {"gen.0001", "=INVALID_GENERATION 模型请求编号无效"},
        {eighty + "a", "=INVALID_GENERATION 模型请求编号无效"},
        {"gen/0001", "=INVALID_GENERATION 模型请求编号无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto got = agent_generation_get(s.call.ctx, s.state(), c.id);
        EXPECT_EQ("=" + (got ? json::to_text(*got) : coded(got.error())), c.expected);
    }
    // The id is checked before any request is made, so the short one must not show up in the
    // fixture's counts.
    EXPECT_EQ(s.f.count("GET /api/agent/generations/gen-001"), 0);

    // A generation over the user's own channels is answered from the AI channel store, not the gateway.
    auto channels = std::make_shared<ai_channels::AiChannels>();
    channels->folder = s.h.dir / "ai-channels";
    // The registry shares the store through the pointer, and the records below are saved after
    // this call, yet the command must find them.
    ai_channels::install_generation_records(s.call.registry, channels);
    ASSERT_TRUE(ai_channels::generation_record_save(*channels, "user-1",
                                                    json::object({{"generationId", "local-01"}, {"state", "failed"}})));
    EXPECT_EQ(json::to_text(agent_generation_get(s.call.ctx, s.state(), "local-01").value()),
              R"({"generationId":"local-01","state":"failed"})");
    // No handler exists for this id, and the zero count shows that the local record was enough.
    EXPECT_EQ(s.f.count("GET /api/agent/generations/local-01"), 0);
    // Another account's record is not this account's: the gateway is asked.
    ASSERT_TRUE(ai_channels::generation_record_save(*channels, "user-2",
                                                    json::object({{"generationId", "gen-0001"}, {"state", "failed"}})));
    // Both sources now know gen-0001, with different states. Getting "done" and not "failed" shows
    // that the record of user-2 was passed over.
    EXPECT_EQ(json::to_text(agent_generation_get(s.call.ctx, s.state(), "gen-0001").value()), R"({"id":"gen-0001","state":"done"})");

    // The gateway still has a record for this id, so the error can only come from the missing
    // account.
    ASSERT_TRUE(delete_account_tokens(s.h.state, s.f.origin()));
    EXPECT_EQ(agent_generation_get(s.call.ctx, s.state(), "gen-0001").error().code, "AUTH_REQUIRED");
}

}  // namespace
}  // namespace tellan::services
