// The Gemini provider against a loopback generateContent / streamGenerateContent fixture.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "llm/provider/gemini/gemini.hpp"

namespace llm::gemini {
namespace {

using llm::testing::Drain;
using llm::testing::EventStream;
using llm::testing::Fixture;
using llm::testing::QuickOptions;

const std::string kKey = "AIzaSyTest0123456789abcdefghij";

// Goes through NewClient by provider name, with the short retry delays of QuickOptions. The model
// becomes part of the request path, so it has to match the routes a test registers on its fixture.
std::unique_ptr<Client> client_for(const std::string& url, const std::string& model = "gemini-2.0-flash") {
    Options o = QuickOptions(url, kKey);
    o.Model = model;
    auto c = NewClient("gemini", o);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
}

// Compares the whole request body as one string, so member order and omitted fields count as well
// as values. No fixture is started, because the body is built without sending it.
TEST(GeminiRequests, WireBytes) {
    auto c = client_for("https://example.com");
    ChatRequest r;
    r.SystemPrompt = "sys";
    // Results carry an id but Gemini wants a function name: "call-1" resolves through the earlier
    // call to "lookup", "gemini-tool-other#2" yields "other" from the id alone, and "plain" and
    // "x" stand as names themselves. A JSON object passes through as the response, while "[1]" is
    // wrapped as a "result" string. Failed results go under "error", with a default text when
    // empty. Empty text parts vanish, and so does the last message, which holds nothing else.
    r.Messages = {
        {RoleAssistant, {{.Type = ContentToolUse, .ToolUse = ::llm::ToolUse{"call-1", "lookup", "{\"q\":1}", "sig"}}}},
        {RoleTool,
         {{.Type = ContentToolResult, .Text = "{\"ok\":true}", .ToolUseID = "call-1"},
          {.Type = ContentToolResult, .Text = "[1]", .ToolUseID = "gemini-tool-other#2"},
          {.Type = ContentToolResult, .ToolUseID = "plain", .IsError = true},
          {.Type = ContentToolResult, .Text = "{\"code\":7}", .ToolUseID = "x", .IsError = true}}},
        {RoleUser, {{.Type = ContentText}, {.Type = ContentImage, .Image = ImageContent{"", "png", "image/png"}}}},
        {RoleUser, {{.Type = ContentText}}},
    };
    // Gemini has no mode for one specific tool, so this is expected as mode ANY with a single
    // allowed name.
    r.ToolChoice = ToolChoice{"specific", "lookup"};
    r.ResponseFormat = ResponseFormat{"json_schema", "{\"type\":\"object\"}"};
    // 0.5 is exact in binary, so its printed form cannot vary through rounding.
    r.Temperature = 0.5;
    auto body = BuildChatRequestBody(*c, r);
    ASSERT_TRUE(body) << body.error().Text();
    // maxOutputTokens is expected although the request leaves it unset: 4096 is the default filled
    // in by the builder.
    EXPECT_EQ(*body,
              R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"lookup","args":{"q":1}},"thoughtSignature":"sig"}]},)"
              R"({"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"ok":true}}},)"
              R"({"functionResponse":{"name":"other","response":{"result":"[1]"}}},)"
              R"({"functionResponse":{"name":"plain","response":{"error":"tool execution failed; no error message was provided"}}},)"
              R"({"functionResponse":{"name":"x","response":{"error":{"code":7}}}}]},)"
              R"({"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"cG5n"}}]}],)"
              R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["lookup"]}},)"
              R"("systemInstruction":{"parts":[{"text":"sys"}]},)"
              R"("generationConfig":{"maxOutputTokens":4096,"responseMimeType":"application/json","responseSchema":{"type":"object"},"temperature":0.5}})");
    struct Case {
        std::vector<Message> messages;
        std::string error;
    };
    // An empty message list and a list that becomes empty after filtering get different texts but
    // the same error kind. The system prompt set below does not count as a message in either case.
    for (const Case& k : std::vector<Case>{{{}, "gemini: no messages to send: the request carries no messages"},
                                           {{{RoleUser, {{.Type = ContentText}}}},
                                            "gemini: no messages to send: every message had empty or unrepresentable content"}}) {
        ChatRequest e;
        e.SystemPrompt = "sys";
        e.Messages = k.messages;
        auto refused = BuildChatRequestBody(*c, e);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), k.error);
        EXPECT_TRUE(Is(refused.error(), ErrInvalidRequest));
    }
}

// The reply's function calls carry no ids, so the client has to make them up. Two calls to "get"
// must stay distinguishable, hence "gemini-tool-get" and "gemini-tool-get#2". The first part holds
// both text and a call, which is why two parts become three content entries.
TEST(GeminiChat, AnswerIdsAndHeaders) {
    Fixture f;
    f.Post("/v1beta/models/gemini-2.0-flash:generateContent", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"candidates":[{"content":{"parts":[{"text":"Both:","functionCall":{"name":"get","args":{"id":1}}},)"
                        R"({"functionCall":{"name":"get","args":{"id":2}},"thoughtSignature":"s2"}]},"finishReason":"STOP"}],)"
                        R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3,"totalTokenCount":8}})",
                        "application/json");
    });
    f.start();
    auto c = client_for(f.url());
    auto r = c->Chat(Context::Background(), ChatRequest{.Messages = {{RoleUser, {{.Type = ContentText, .Text = "go"}}}}});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Content.size(), 3u);
    EXPECT_EQ(r->Content[0].Text, "Both:");
    EXPECT_EQ(r->Content[1].ToolUse->ID, "gemini-tool-get");
    EXPECT_EQ(r->Content[2].ToolUse->ID, "gemini-tool-get#2");
    EXPECT_EQ(r->Content[2].ToolUse->Input, "{\"id\":2}");
    EXPECT_EQ(r->Content[2].ToolUse->Signature, "s2");
    // The server said STOP, but the presence of tool calls takes precedence over it.
    EXPECT_EQ(r->StopReason, "tool_use");
    EXPECT_EQ(r->Usage, (TokenUsage{5, 3, 8, 0, 0}));
    auto got = f.received().at(0);
    EXPECT_EQ(got.header("x-goog-api-key"), kKey);
    // An empty query shows that the key travels in the header alone and stays out of the URL.
    EXPECT_EQ(got.query, "");

    // The two ids map back to the one function when their results are sent.
    ChatRequest next{.Messages = {{RoleTool,
                                   {{.Type = ContentToolResult, .Text = "a", .ToolUseID = r->Content[1].ToolUse->ID},
                                    {.Type = ContentToolResult, .Text = "b", .ToolUseID = r->Content[2].ToolUse->ID}}}}};
    // The assistant message with the calls is left out on purpose of the input, so the name can
    // come only from the id, with "#2" stripped. Searching for both results as one substring also
    // fixes their order.
    auto body = BuildChatRequestBody(*c, next);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(R"({"functionResponse":{"name":"get","response":{"result":"a"}}},{"functionResponse":{"name":"get","response":{"result":"b"}}})"),
              std::string::npos)
        << *body;
}

// Each case serves a scripted event stream and compares what Drain reports, covering a complete
// answer and three ways a stream can fail after its first text.
TEST(GeminiStream, EventsAndFaults) {
    // Events end in CRLF here, while the malformed case below uses bare LF, so both line endings
    // get parsed.
    auto d = [](const std::string& json) { return "data: " + json + "\r\n\r\n"; };
    const std::string hi = d(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]})");
    // Makes a single event of about 300 KB, far more than one network read is likely to deliver,
    // so the client has to join pieces before decoding.
    const std::string bigArgs(300000, 'z');
    const std::string call = d(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":")" + bigArgs + R"("}}}]}}]})");
    const std::string finish = d(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":1,"totalTokenCount":3}})");
    struct Case {
        std::string name;
        std::vector<std::string> events;
        bool cut;
        std::vector<std::string> want;
    };
    // The long call yields a start line and no delta, since its arguments arrive whole. A stream
    // that closes properly without a finishReason is still an error, distinct from a dropped
    // connection, which reports a read failure, and from bad JSON, which reports a decode failure.
    // In each failing case the text received earlier is still delivered.
    for (const Case& c : std::vector<Case>{
             {"call in one long event", {hi, call, finish}, false, {"text:Hi", "start:gemini-tool-f/f", "done:2/1/3"}},
             {"ends without finish", {hi}, false, {"text:Hi", "error:stream ended before a finish reason"}},
             {"cut", {hi, "data: {\"cand"}, true, {"text:Hi", "error:read stream: "}},
             {"malformed", {hi, "data: [oops\n\n"}, false, {"text:Hi", "error:decode stream chunk: "}},
         }) {
        // A new fixture per case keeps the recorded requests separate, so received().at(0) below
        // belongs to this case.
        Fixture f;
        f.Post("/v1beta/models/gemini-2.0-flash:streamGenerateContent", EventStream(c.events, c.cut));
        f.start();
        auto cl = client_for(f.url());
        auto s = cl->ChatStream(Context::Background(), ChatRequest{.Messages = {{RoleUser, {{.Type = ContentText, .Text = "x"}}}}});
        ASSERT_TRUE(s) << s.error().Text();
        auto got = Drain(*s);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        // Only prefixes are compared, because the tail of a read or decode error depends on the
        // transport or the JSON parser. The size assertion above keeps c.want[i] in range.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.name << ": " << got[i];
        EXPECT_EQ(f.received().at(0).query, "alt=sse");
    }
}

TEST(GeminiEmbeddingsAndModels, Answers) {
    Fixture f;
    f.Post("/v1beta/models/text-embedding-004:embedContent", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"embedding":{"values":[0.5,0.25]},"usageMetadata":{"promptTokenCount":2}})", "application/json");
    });
    // Answers with one vector whatever was asked, so a batch of two inputs must be refused rather
    // than returned short.
    f.Post("/v1beta/models/text-embedding-004:batchEmbedContents", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"embeddings":[{"values":[1]}]})", "application/json");
    });
    f.Get("/v1beta/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"models":[{"name":"models/gemini-2.0-flash","supportedGenerationMethods":["generateContent"]},)"
                        R"({"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]},)"
                        R"({"name":"models/gemini-2.5-flash-preview-tts","supportedGenerationMethods":["generateContent"]},)"
                        R"({"name":"models/Lyria-3","supportedGenerationMethods":["generateContent"]},)"
                        R"({"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent","generateContent"]}]})",
                        "application/json");
    });
    f.start();
    auto c = client_for(f.url(), "text-embedding-004");
    auto one = c->Embed(Context::Background(), "x");
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(*one, (Embedding{0.5, 0.25}));
    // The reply gives only a prompt count of 2, so the total of 2 is derived by the client.
    EXPECT_EQ(c->Usage(), (TokenUsage{2, 0, 2, 0, 0}));
    auto batch = c->EmbedBatch(Context::Background(), {"a", "b"});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().Text(), "gemini: batch embed returned 1 embeddings for 2 inputs");
    // Taken before the empty batch, so the equal count afterwards proves that it is answered
    // without a request.
    std::size_t sent = f.count();
    EXPECT_TRUE(c->EmbedBatch(Context::Background(), {})->empty());
    EXPECT_EQ(f.count(), sent);

    auto ids = [&](ListModelsOptions o) { return *c->ListModels(Context::Background(), o); };
    // All five entries advertise generateContent, yet only two are listed by default: the speech,
    // Lyria and embedding models are left out, so the declared methods alone do not decide.
    EXPECT_EQ(ids({}), (std::vector<std::string>{"gemini-2.0-flash", "gemini-2.5-pro"}));
    EXPECT_EQ(ids({WithCapabilities({"embeddings"})}), (std::vector<std::string>{"text-embedding-004"}));
    // Requested capabilities must all hold. The embedding model declares generateContent too, but
    // is not counted as a chat model, so nothing matches.
    EXPECT_EQ(ids({WithCapabilities({"embeddings", "chat"})}), (std::vector<std::string>{}));
    auto meta = c->ListModelsWithMetadata(Context::Background());
    EXPECT_EQ(meta->at(1).Capabilities, (std::vector<ModelCapability>{"chat", "streaming"}));
    EXPECT_TRUE(Is(c->Rerank(Context::Background(), {}).error(), ErrNotSupported));

    Fixture down;
    down.Get("/v1beta/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.status = 503; });
    down.start();
    Options o = QuickOptions(down.url(), kKey);
    // With retries off, the first 503 comes straight back. The response has no body, so the error
    // text falls back to "HTTP 503".
    o.Retry.Disabled = true;
    EXPECT_EQ((*NewClient("gemini", o))->Ping(Context::Background()).Text(), "gemini (503): HTTP 503");
}

}  // namespace
}  // namespace llm::gemini
