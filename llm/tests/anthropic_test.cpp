// The Anthropic provider against a loopback Messages API fixture.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "llm/provider/anthropic/anthropic.hpp"

namespace llm::anthropic {
namespace {

using llm::testing::Drain;
using llm::testing::EventStream;
using llm::testing::Fixture;
using llm::testing::QuickOptions;

const std::string kKey = "sk-ant-test-0123456789abcdefghij";

std::unique_ptr<Client> client_for(const std::string& url, const std::string& model = "claude-x") {
    Options o = QuickOptions(url, kKey);
    o.Model = model;
    auto c = NewClient("anthropic", o);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
}

Message user(const std::string& text) { return {RoleUser, {{.Type = ContentText, .Text = text}}}; }

TEST(AnthropicRequests, WireBytes) {
    auto c = client_for("https://api.example.com/v1");
    auto ext = [](int through, bool system) {
        auto e = std::make_shared<Extension>();
        e->CacheToolsThrough = through;
        e->CacheSystem = system;
        return e;
    };
    std::vector<Tool> tools{{"a", "A", "", "{\"type\":\"object\"}"}, {"b", "B", "", ""}, {"c", "C", "", "{}"}};
    struct Case {
        std::string name;
        ChatRequest req;
        bool stream;
        std::string want;
    };
    std::vector<Case> cases;
    {
        ChatRequest r;
        r.SystemPrompt = "be brief";
        r.Messages = {user("hi")};
        cases.push_back({"system and user", r, false,
                         R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
                         R"("max_tokens":4096,"system":[{"type":"text","text":"be brief"}]})"});
    }
    for (auto [through, marked] : std::vector<std::pair<int, int>>{{0, 0}, {3, -1}, {-1, -1}}) {
        ChatRequest r;
        r.Tools = tools;
        r.Extensions = {ext(through, false)};
        std::string want = R"({"model":"claude-x","messages":[],"max_tokens":4096,"tools":[)";
        for (int i = 0; i < 3; ++i) {
            if (i) want += ",";
            want += R"({"name":")" + tools[i].Name + R"(","description":")" + tools[i].Description +
                    R"(","input_schema":)" + (tools[i].InputSchema.empty() ? "null" : tools[i].InputSchema);
            if (i == marked) want += R"(,"cache_control":{"type":"ephemeral"})";
            want += "}";
        }
        want += "]}";
        cases.push_back({"cache tools through " + std::to_string(through), r, false, want});
    }
    {
        ChatRequest r;
        r.SystemPrompt = "sys";
        r.ResponseFormat = ResponseFormat{"json_object", ""};
        r.Extensions = {ext(-1, true)};
        cases.push_back({"cache mark on the format block", r, false,
                         R"({"model":"claude-x","messages":[],"max_tokens":4096,"system":[{"type":"text","text":"sys"},)"
                         R"({"type":"text","text":"Respond ONLY with valid JSON. No prose, no markdown fences.","cache_control":{"type":"ephemeral"}}]})"});
    }
    for (auto [mode, wire] : std::vector<std::pair<std::string, std::string>>{
             {"auto", R"({"type":"auto"})"},
             {"none", R"({"type":"none"})"},
             {"required", R"({"type":"any"})"},
             {"specific", R"({"type":"tool","name":"a"})"},
             {"odd", R"({"type":""})"}}) {
        ChatRequest r;
        r.ToolChoice = ToolChoice{mode, "a"};
        cases.push_back({"tool choice " + mode, r, false,
                         R"({"model":"claude-x","messages":[],"max_tokens":4096,"tool_choice":)" + wire + "}"});
    }
    {
        ChatRequest r;
        ContentBlock image{.Type = ContentImage, .Image = ImageContent{"https://img.example/x.png", "raw", "image/png"}};
        ContentBlock inlineImage{.Type = ContentImage, .Image = ImageContent{"", "raw", "image/png"}};
        ContentBlock doc{.Type = ContentDocument, .Document = DocumentContent{"", "%PDF", "application/pdf", "a.pdf"}};
        ContentBlock result{.Type = ContentToolResult, .Text = "42", .ToolUseID = "t1", .IsError = true};
        ContentBlock call{.Type = ContentToolUse, .ToolUse = ::llm::ToolUse{"t1", "calc", "{\"x\":1}", ""}};
        ContentBlock bare{.Type = ContentImage};
        ContentBlock cached{.Type = ContentText, .Text = "c", .CacheControl = ::llm::CacheControl{"ephemeral"}};
        r.Messages = {{RoleSystem, {image, inlineImage, doc}}, {RoleAssistant, {call}}, {RoleTool, {result, bare, cached}}};
        r.MaxTokens = 100;
        r.Temperature = 0.5;
        r.StopSequences = {"END"};
        auto thinking = std::make_shared<Extension>();
        thinking->ExtendedThinking = true;
        thinking->BudgetTokens = 2048;
        r.Extensions = {thinking};
        cases.push_back({"blocks, limits, thinking, stream", r, true,
                         R"({"model":"claude-x","messages":[)"
                         R"({"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://img.example/x.png"}},)"
                         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"cmF3"}},)"
                         R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERg=="},"title":"a.pdf"}]},)"
                         R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"calc","input":{"x":1}}]},)"
                         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"42","is_error":true},)"
                         R"({"type":"image"},{"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]}],)"
                         R"("max_tokens":100,"temperature":0.5,"stop_sequences":["END"],)"
                         R"("thinking":{"type":"enabled","budget_tokens":2048},"stream":true})"});
    }
    for (const auto& c2 : cases) EXPECT_EQ(BuildChatRequestBody(*c, c2.req, c2.stream), c2.want) << c2.name;
}

TEST(AnthropicChat, AnswerHeadersAndUsage) {
    Fixture f;
    f.Post("/v1/messages", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"},)"
                        R"({"type":"tool_use","id":"tu1","name":"lookup","input":{"q":"x"}}],)"
                        R"("stop_reason":"pause_turn","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3}})",
                        "application/json");
    });
    f.start();
    auto c = client_for(f.url("/v1"));
    ChatRequest req;
    req.Messages = {user("hi")};
    auto r = c->Chat(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Content.size(), 2u);
    EXPECT_EQ(r->Content[0].Text, "Hello");
    EXPECT_EQ(r->Content[1].ToolUse->Name, "lookup");
    EXPECT_EQ(r->Content[1].ToolUse->Input, R"({"q":"x"})");
    EXPECT_EQ(r->StopReason, "end_turn");
    EXPECT_EQ(r->Usage, (TokenUsage{10, 5, 15, 0, 3}));
    EXPECT_EQ(c->Usage(), r->Usage);
    auto got = f.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("x-api-key"), kKey);
    EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(got[0].header("anthropic-beta"), "prompt-caching-2024-07-31,pdfs-2024-09-25");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
}

TEST(AnthropicChat, Failures) {
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        Error kind;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {401, "denied", "text/plain", ErrAuthenticationFailed, "anthropic (401): HTTP 401"},
             {529, R"({"error":{"type":"overloaded_error","message":"Overloaded"}})", "application/json", ErrProviderError,
              "anthropic (529): Overloaded"},
             {400, R"({"error":{"type":"invalid_request_error","message":"bad key )" + kKey + R"("}})",
              "application/json", ErrInvalidRequest, "anthropic (400): bad key [REDACTED]"},
             {429, R"({"error":{"message":"slow down"}})", "application/json", ErrRateLimitExceeded,
              "anthropic (429): slow down"},
             {200, "{not json", "application/json", ErrProviderError, ""},
         }) {
        Fixture f;
        f.Post("/v1/messages", [c](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.contentType);
        });
        f.start();
        auto cl = client_for(f.url("/v1"));
        auto r = cl->Chat(Context::Background(), ChatRequest{.Messages = {user("hi")}});
        ASSERT_FALSE(r) << c.status;
        EXPECT_TRUE(Is(r.error(), c.kind)) << r.error().Text();
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().Text(), c.text);
        }
        EXPECT_EQ(r.error().Text().find(kKey), std::string::npos);
        auto s = cl->ChatStream(Context::Background(), ChatRequest{.Messages = {user("hi")}});
        if (c.status != 200) {
            ASSERT_FALSE(s);
            EXPECT_TRUE(Is(s.error(), c.kind)) << s.error().Text();
        }
    }
}

TEST(AnthropicStream, EventsAndFaults) {
    auto ev = [](const std::string& json) { return "event: x\ndata: " + json + "\n\n"; };
    const std::string start = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":10}}})");
    const std::string text1 = ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");
    const std::string text2 = ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})");
    const std::string tool = ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"calc"}})");
    const std::string args = ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})");
    const std::string delta = ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
    const std::string stop = ev(R"({"type":"message_stop"})");
    struct Case {
        std::string name;
        std::vector<std::string> events;
        bool cut;
        std::vector<std::string> want;
        TokenUsage usage;
    };
    for (const Case& c : std::vector<Case>{
             {"whole", {start, ": ping\n\n", text1, text2, tool, args, delta, stop}, false,
              {"text:Hel", "text:lo", "start:t1/calc", "delta:{\"x\":", "done:10/5/15"}, {10, 5, 15, 0, 0}},
             {"malformed line", {start, text1, "data: {oops\n\n", text2}, false,
              {"text:Hel", "error:decode stream event: key must be a string at line 1 column 2"}, {}},
             {"body ends early", {start, text1}, false, {"text:Hel", "error:stream ended before message_stop"}, {}},
             {"cut mid-event", {start, text1, "data: {\"type\":\"content_blo"}, true, {"text:Hel", "error:"}, {}},
             {"oversized line", {start, "data: " + std::string(9 << 20, 'x') + "\n\n", stop}, false,
              {"error:read stream: stream line longer than 8 MiB"}, {}},
         }) {
        Fixture f;
        f.Post("/v1/messages", EventStream(c.events, c.cut));
        f.start();
        auto cl = client_for(f.url("/v1"));
        auto s = cl->ChatStream(Context::Background(), ChatRequest{.Messages = {user("hi")}});
        ASSERT_TRUE(s) << s.error().Text();
        auto got = Drain(*s);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (c.want[i] == "error:") EXPECT_TRUE(got[i].starts_with("error:read stream: ")) << c.name << got[i];
            else EXPECT_EQ(got[i], c.want[i]) << c.name;
        }
        EXPECT_EQ(cl->Usage(), c.usage) << c.name;
        EXPECT_NE(f.received().at(0).body.find("\"stream\":true"), std::string::npos);
    }
}

TEST(AnthropicModels, CapabilitiesAndFilter) {
    Fixture f;
    f.Get("/v1/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"data":[{"id":"claude-3-5-sonnet-20241022","type":"model"},)"
                        R"({"id":"claude-3-5-haiku-20241022","type":"model"},{"id":"other","type":"file"},)"
                        R"({"id":"claude-sonnet-4-5","type":"model"}]})",
                        "application/json");
    });
    f.start();
    auto c = client_for(f.url("/v1"));
    auto all = c->ListModelsWithMetadata(Context::Background());
    ASSERT_TRUE(all) << all.error().Text();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].Capabilities, (std::vector<ModelCapability>{"chat", "tools", "vision", "streaming"}));
    EXPECT_EQ((*all)[1].Capabilities, (std::vector<ModelCapability>{"chat", "tools", "streaming"}));
    EXPECT_EQ((*all)[2].Capabilities, (std::vector<ModelCapability>{"chat", "streaming"}));
    auto tools = c->ListModels(Context::Background(), {WithCapabilities({"tools"})});
    ASSERT_TRUE(tools);
    EXPECT_EQ(*tools, (std::vector<std::string>{"claude-3-5-sonnet-20241022", "claude-3-5-haiku-20241022"}));
    EXPECT_FALSE(c->Ping(Context::Background()));
}

TEST(AnthropicClient, RefusalsAndBaseURLs) {
    auto c = client_for("https://api.example.com/v1");
    struct Case {
        std::string op;
        Error err;
        std::string text;
    };
    for (const Case& k : std::vector<Case>{
             {"embed", c->Embed(Context::Background(), "x").error(), "anthropic: Anthropic does not support embeddings"},
             {"batch", c->EmbedBatch(Context::Background(), {"x"}).error(), "anthropic: Anthropic does not support embeddings"},
             {"multimodal", c->EmbedMultimodal(Context::Background(), {}).error(),
              "anthropic: Anthropic does not support multimodal embeddings"},
             {"rerank", c->Rerank(Context::Background(), {}).error(), "anthropic: Anthropic does not support reranking"},
         }) {
        EXPECT_EQ(k.err.Text(), k.text) << k.op;
        EXPECT_TRUE(Is(k.err, ErrNotSupported)) << k.op;
    }
    Options bad;
    bad.BaseURL = "ftp://x";
    EXPECT_EQ(NewClient("anthropic", bad).error().Text(), "anthropic base URL must use http or https scheme, got: \"ftp\"");
    Options clear;
    clear.BaseURL = "http://models.example.com/v1";
    clear.APIKey = kKey;
    EXPECT_FALSE(NewClient("anthropic", clear));
    clear.APIKey.clear();
    EXPECT_TRUE(NewClient("anthropic", clear));
    EXPECT_EQ(c->Provider(), "anthropic");
    EXPECT_EQ(c->Model(), "claude-x");
}

}  // namespace
}  // namespace llm::anthropic
