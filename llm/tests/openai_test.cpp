// The OpenAI provider against a loopback fixture of Chat Completions, the Responses API,
// embeddings and the model list.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "llm/provider/openai/openai.hpp"

namespace llm::openai {
namespace {

using llm::testing::Drain;
using llm::testing::EventStream;
using llm::testing::Fixture;
using llm::testing::QuickOptions;

// Checks the OpenAI client's request bytes without a server, and its answers, streams, embeddings
// and model list against canned replies. A chat takes one of two routes: with the ResponsesAPI
// option unset, gpt-4o goes to Chat Completions while o3-mini and gpt-5-mini go to the Responses
// API, and setting it to false forces Chat Completions. Both routes must end in the same content,
// stop reasons, usage and event forms, so the tests mirror each other. This key is shared by the
// clients, the header checks and the handler that echoes it back in an error.
const std::string kKey = "sk-test-0123456789abcdefghijklmn";

// Leaving responses unset lets the client pick the route from the model name, which is different
// from passing false. A failed construction is reported with its error text before the result is
// dereferenced.
std::unique_ptr<Client> client_for(const std::string& url, const std::string& model,
                                   std::optional<bool> responses = std::nullopt, int dims = 0) {
    Options o = QuickOptions(url, kKey);
    o.Model = model;
    auto e = std::make_shared<Extension>();
    e->ResponsesAPI = responses;
    e->EmbeddingDimensions = dims;
    o.Extensions = {e};
    auto c = NewClient("openai", o);
    EXPECT_TRUE(c) << c.error().Text();
    // The result holds a unique_ptr, which can't be copied, so it has to be moved out.
    return std::move(*c);
}

// Builds a one-part text message for any role. ResponsesEvents has a local string of the same name
// that hides this function, which is why that test spells its message out.
Message text(const std::string& role, const std::string& t) { return {role, {{.Type = ContentText, .Text = t}}}; }

// Each case compares the complete body, so field order and omitted fields count as much as the
// values.
TEST(OpenAIRequests, ChatCompletionsWireBytes) {
    struct Case {
        std::string name;
        std::string model;
        ChatRequest req;
        bool stream;
        std::string want;
    };
    std::vector<Case> cases;
    {
        ChatRequest r;
        r.SystemPrompt = "sys";
        // Two text parts are joined with no separator into one plain string, "abcd". The request
        // sets no token limit, so the body shows the default of 4096.
        r.Messages = {{RoleUser, {{.Type = ContentText, .Text = "ab"}, {.Type = ContentText, .Text = "cd"}}}};
        cases.push_back({"system and joined text", "gpt-4o", r, false,
                         R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":"abcd"}],"max_tokens":4096})"});
    }
    {
        ChatRequest r;
        // The bytes "raw" become "cmF3" in a data URL, with application/octet-stream standing in
        // for the empty media type. An assistant turn with only a tool call has null content, and
        // its arguments travel as a JSON string, not an object. One tool message with two results
        // splits into two wire messages, each with its own call ID.
        r.Messages = {{RoleUser, {{.Type = ContentImage, .Image = ImageContent{"", "raw", ""}}}},
                      {RoleAssistant, {{.Type = ContentToolUse, .ToolUse = ::llm::ToolUse{"c1", "calc", "{\"x\":1}", ""}}}},
                      {RoleTool, {{.Type = ContentToolResult, .Text = "1", .ToolUseID = "c1"},
                                  {.Type = ContentToolResult, .Text = "2", .ToolUseID = "c2"}}}};
        r.Temperature = 0.2;
        r.StopSequences = {"x"};
        // This model takes its limit as max_completion_tokens where gpt-4o uses max_tokens.
        // Streaming also asks for usage, which the API otherwise leaves out of a stream.
        cases.push_back({"image, tool call, tool results, stream", "o1-mini", r, true,
                         R"({"model":"o1-mini","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:application/octet-stream;base64,cmF3"}}]},)"
                         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"calc","arguments":"{\"x\":1}"}}]},)"
                         R"({"role":"tool","content":"1","tool_call_id":"c1"},{"role":"tool","content":"2","tool_call_id":"c2"}],)"
                         R"("max_completion_tokens":4096,"temperature":0.2,"stop":["x"],"stream":true,"stream_options":{"include_usage":true}})"});
    }
    // "none" is sent as a bare string and "specific" as an object naming the tool; an unknown mode
    // drops the field instead of passing the word through.
    for (auto [mode, wire] : std::vector<std::pair<std::string, std::string>>{
             {"none", R"(,"tool_choice":"none")"},
             {"specific", R"(,"tool_choice":{"type":"function","function":{"name":"t"}})"},
             {"odd", ""}}) {
        ChatRequest r;
        // Compact descriptions are requested below, but the short one is empty, so the full text
        // is sent.
        r.Tools = {{"t", "full text", "", "{}"}};
        r.ToolChoice = ToolChoice{mode, "t"};
        // The schema is embedded as raw JSON inside a wrapper that adds the name "response" and
        // turns strict mode on.
        r.ResponseFormat = ResponseFormat{"json_schema", "{\"type\":\"object\"}"};
        r.ToolDescriptions = "compact";
        cases.push_back({"tool choice " + mode, "gpt-4o", r, false,
                         R"({"model":"gpt-4o","messages":null,"max_tokens":4096,"tools":[{"type":"function","function":{"name":"t","description":"full text","parameters":{}}}])" +
                             wire +
                             R"(,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"},"strict":true}}})"});
    }
    for (const auto& c : cases) {
        // Nothing is sent to this address; the client is needed only for the options the builder
        // reads.
        auto cl = client_for("http://127.0.0.1:1/v1", c.model, false);
        EXPECT_EQ(BuildChatRequestBody(*cl, c.req, c.stream), c.want) << c.name;
    }
}

TEST(OpenAIRequests, ResponsesWireBytes) {
    ChatRequest r;
    r.SystemPrompt = "sys";
    // The texts "a" and "b" surround a tool call, yet they are merged into one "ab" message with
    // the call placed after it. Order between text and calls within a message is therefore not
    // kept on this route.
    r.Messages = {{RoleAssistant,
                   {{.Type = ContentText, .Text = "a"},
                    {.Type = ContentToolUse, .ToolUse = ::llm::ToolUse{"c1", "calc", "{}", ""}},
                    {.Type = ContentText, .Text = "b"}}},
                  {RoleTool, {{.Type = ContentToolResult, .ToolUseID = "c1"}}},
                  text(RoleUser, "go")};
    // The Responses API wants the tool name directly beside the type, whereas Chat Completions
    // nests it under "function".
    r.ToolChoice = ToolChoice{"specific", "calc"};
    auto o1 = client_for("http://127.0.0.1:1/v1", "o1");
    // The system prompt moves to "instructions" instead of becoming an input item, and assistant
    // text is tagged output_text where user text is input_text.
    EXPECT_EQ(BuildResponsesRequestBody(*o1, r, true),
              R"({"model":"o1","input":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ab"}]},)"
              R"({"type":"function_call","call_id":"c1","name":"calc","arguments":"{}"},)"
              R"({"type":"function_call_output","call_id":"c1"},)"
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}],)"
              R"("instructions":"sys","max_output_tokens":4096,"tool_choice":{"type":"function","name":"calc"},"stream":true})");
    // An options temperature is not sent to reasoning models; the request's own is.
    Options o = QuickOptions("http://127.0.0.1:1/v1", kKey);
    o.Model = "o1";
    o.Temperature = 0.7;
    auto warm = std::move(*NewClient("openai", o));
    EXPECT_EQ(BuildResponsesRequestBody(*warm, ChatRequest{}, false).find("temperature"), std::string::npos);
    ChatRequest withTemp;
    withTemp.Temperature = 0.7;
    EXPECT_NE(BuildResponsesRequestBody(*warm, withTemp, false).find("\"temperature\":0.7"), std::string::npos);
}

TEST(OpenAIChat, RoutesAnswersAndFailures) {
    Fixture f;
    f.Post("/v1/chat/completions", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        // The quotes are part of the search, so only a message whose whole text is "fail" triggers
        // the error.
        if (req.body.find("\"fail\"") != std::string::npos) {
            res.status = 401;
            // The message repeats the client's own key so the test can check that the error text
            // hides it.
            res.set_content(R"({"error":{"message":"Incorrect API key provided: )" + kKey + R"(","type":"auth"}})",
                            "application/json");
            return;
        }
        // One message carries text and a tool call together with a "length" finish, covering how
        // the three combine.
        res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"Hi","tool_calls":[)"
                        R"({"id":"c1","type":"function","function":{"name":"calc","arguments":"{\"x\":2}"}}]},"finish_reason":"length"}],)"
                        R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
                        "application/json");
    });
    f.Post("/v1/responses", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        // The reasoning item comes first and must be passed over, or it would take the place of
        // "deep" as the first content.
        res.set_content(R"({"status":"incomplete","output":[{"type":"reasoning"},{"type":"message","role":"assistant",)"
                        R"("content":[{"type":"output_text","text":"deep"}]}],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}})",
                        "application/json");
    });
    f.start();
    auto chat = client_for(f.url("/v1"), "gpt-4o");
    auto r = chat->Chat(Context::Background(), ChatRequest{.Messages = {text(RoleUser, "hi")}});
    ASSERT_TRUE(r) << r.error().Text();
    // Text comes first and the tool call second; the size is asserted because the lines below
    // index both.
    ASSERT_EQ(r->Content.size(), 2u);
    EXPECT_EQ(r->Content[0].Text, "Hi");
    EXPECT_EQ(r->Content[1].ToolUse->Input, "{\"x\":2}");
    // "length" is translated to "max_tokens", and it takes precedence over the presence of a tool
    // call.
    EXPECT_EQ(r->StopReason, "max_tokens");
    EXPECT_EQ(r->Usage, (TokenUsage{3, 4, 7, 0, 0}));
    EXPECT_EQ(f.received().back().header("Authorization"), "Bearer " + kKey);

    auto denied = chat->Chat(Context::Background(), ChatRequest{.Messages = {text(RoleUser, "fail")}});
    ASSERT_FALSE(denied);
    EXPECT_TRUE(Is(denied.error(), ErrAuthenticationFailed));
    // The key is replaced inside the server's message while the rest of the text survives.
    EXPECT_EQ(denied.error().Text(), "openai (401): Incorrect API key provided: [REDACTED]");

    // No route is given here, so the model name alone sends this chat to /v1/responses; only that
    // handler answers "deep".
    auto reasoning = client_for(f.url("/v1"), "o3-mini");
    auto deep = reasoning->Chat(Context::Background(), ChatRequest{.Messages = {text(RoleUser, "think")}});
    ASSERT_TRUE(deep) << deep.error().Text();
    EXPECT_EQ(deep->Content.at(0).Text, "deep");
    // An "incomplete" status on this route maps to the same stop reason as "length" on the other.
    EXPECT_EQ(deep->StopReason, "max_tokens");
    EXPECT_EQ(deep->Usage, (TokenUsage{1, 2, 3, 0, 0}));

    // Stop sequences are refused on the Responses route. The same request succeeds below once
    // false forces Chat Completions, so the refusal depends on the route and not on the model.
    ChatRequest stops{.Messages = {text(RoleUser, "x")}, .StopSequences = {"END"}};
    auto refused = reasoning->Chat(Context::Background(), stops);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrNotSupported));
    EXPECT_TRUE(client_for(f.url("/v1"), "o3-mini", false)->Chat(Context::Background(), stops));

    ChatRequest doc{.Messages = {{RoleUser, {{.Type = ContentDocument, .Document = DocumentContent{"u", "", "", ""}}}}}};
    auto noDocs = chat->Chat(Context::Background(), doc);
    ASSERT_FALSE(noDocs);
    EXPECT_TRUE(Is(noDocs.error(), ErrNotSupported));
    // The count is taken before the streaming call and compared afterwards, proving that a
    // document is refused without a request going out.
    std::size_t sent = f.count();
    EXPECT_FALSE(chat->ChatStream(Context::Background(), doc));
    EXPECT_EQ(f.count(), sent);
}

// Two loopback services under two names. The reader ends the host of the first address at its
// backslash (a local host, so the key may go over http); libcurl and RFC 3986 readers take the
// text before the "@" for a user and send to the second name.
TEST(OpenAIBaseAddress, TheKeyGoesOnlyToTheHostTheChecksRead) {
    Fixture first, second;
    auto answer = [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}]})",
                        "application/json");
    };
    // Both servers answer every POST path, so a request that reached either one would be counted
    // whatever its path.
    first.Post(".*", answer);
    second.Post(".*", answer);
    first.start();
    second.start();
    const std::string other = "localhost:" + std::to_string(second.port());
    // The C++ literal holds a single backslash, so the address reads as the first server, then
    // "\@", then the second server and "/v1".
    const std::string tricky = first.url("\\@" + other + "/v1");

    Options o = QuickOptions(tricky, kKey);
    o.Model = "gpt-4o";
    // The refusal happens at construction, before there is a client that could send anything, and
    // the error quotes the address unchanged.
    auto refused = NewClient("openai", o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "invalid openai base URL: parse \"" + tricky + "\": invalid URL");

    // The same server under its plain address is accepted, which ties the refusal above to the
    // form of the address.
    auto chat = client_for(first.url("/v1"), "gpt-4o");
    ASSERT_TRUE(chat->Chat(Context::Background(), ChatRequest{.Messages = {text(RoleUser, "hi")}}));
    // A count of exactly one also shows that the refused construction sent nothing here.
    ASSERT_EQ(first.count(), 1u);
    EXPECT_EQ(first.received()[0].path, "/v1/chat/completions");
    EXPECT_EQ(first.received()[0].header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(second.count(), 0u);
}

TEST(OpenAIStream, ChatCompletionEvents) {
    // A blank line ends a server-sent event, so every payload needs both newlines.
    auto d = [](const std::string& json) { return "data: " + json + "\n\n"; };
    // Announces the role with empty content, which must not produce a text event.
    const std::string role = d(R"({"choices":[{"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
    const std::string hi = d(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]})");
    const std::string call = d(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"calc","arguments":"{\"x\""}}]}}]})");
    // A continuation has only the index, with no ID or name. The client forwards its fragment as a
    // delta: "{\"x\"" followed by ":1}" makes up the arguments.
    const std::string more = d(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})");
    const std::string finish = d(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":null})");
    // Usage arrives after the finish chunk and with an empty choices list, so a reader can neither
    // stop at the finish reason nor assume a first choice.
    const std::string usage = d(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})");
    const std::string done = "data: [DONE]\n\n";
    struct Case {
        std::string name;
        std::vector<std::string> events;
        bool cut;
        std::vector<std::string> want;
        // What the client should have recorded once the stream has been drained.
        TokenUsage usage;
    };
    // The finish chunk yields no event of its own; "done" waits for [DONE] and so can include the
    // late 9/2/11. A stream without usage still completes, with zeros. In the third case the usage
    // chunk did arrive, but the missing [DONE] turns the ending into an error and the client's
    // usage stays at zero.
    for (const Case& c : std::vector<Case>{
             {"usage after finish", {role, hi, call, more, finish, usage, done}, false,
              {"text:Hi", "start:c1/calc", "delta:{\"x\"", "delta::1}", "done:9/2/11"}, {9, 2, 11, 0, 0}},
             {"no usage", {hi, finish, done}, false, {"text:Hi", "done:0/0/0"}, {}},
             {"ends before [DONE]", {hi, finish, usage}, false, {"text:Hi", "error:stream ended before [DONE]"}, {}},
             {"cut mid-event", {hi, "data: {\"choices\":[{\"de"}, true, {"text:Hi", "error:read stream"}, {}},
             {"malformed", {hi, "data: nope\n\n", done}, false, {"text:Hi", "error:decode stream chunk"}, {}},
         }) {
        Fixture f;
        f.Post("/v1/chat/completions", EventStream(c.events, c.cut));
        f.start();
        auto cl = client_for(f.url("/v1"), "gpt-4o");
        auto s = cl->ChatStream(Context::Background(), ChatRequest{.Messages = {text(RoleUser, "hi")}});
        ASSERT_TRUE(s) << s.error().Text();
        auto got = Drain(*s);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.name << ": " << got[i];
        // A new client is made for each case, so totals from earlier cases can't leak in.
        EXPECT_EQ(cl->Usage(), c.usage) << c.name;
    }
}

TEST(OpenAIStream, ResponsesEvents) {
    auto d = [](const std::string& json) { return "data: " + json + "\n\n"; };
    const std::string text = d(R"({"type":"response.output_text.delta","delta":"Hi"})");
    // The call ID and name come in this event and the arguments follow in deltas, giving the same
    // start and delta events as Chat Completions.
    const std::string added = d(R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c1","name":"calc"}})");
    const std::string args = d(R"({"type":"response.function_call_arguments.delta","delta":"{}"})");
    const std::string completed = d(R"({"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":1,"total_tokens":5}}})");
    const std::string failed = d(R"({"type":"response.failed"})");
    struct Case {
        std::string name;
        std::vector<std::string> events;
        bool cut;
        std::vector<std::string> want;
    };
    // Here [DONE] is no terminator: the first case has one in the middle and later events still
    // count. A clean end without a completed event is accepted as done with zero usage, where Chat
    // Completions would report an error. A failed event and a broken read each end in an error.
    for (const Case& c : std::vector<Case>{
             {"completed", {text, "data: [DONE]\n\n", added, args, completed}, false,
              {"text:Hi", "start:c1/calc", "delta:{}", "done:4/1/5"}},
             {"no completed event", {text}, false, {"text:Hi", "done:0/0/0"}},
             {"failed", {text, failed}, false, {"text:Hi", "error:openai: responses stream reported failure"}},
             {"cut", {text, "data: {\"ty"}, true, {"text:Hi", "error:read responses stream: "}},
         }) {
        Fixture f;
        f.Post("/v1/responses", EventStream(c.events, c.cut));
        f.start();
        // As with o3-mini, the name alone selects the Responses route; this fixture has no other
        // handler.
        auto cl = client_for(f.url("/v1"), "gpt-5-mini");
        auto s = cl->ChatStream(Context::Background(), ChatRequest{.Messages = {{RoleUser, {{.Type = ContentText, .Text = "x"}}}}});
        ASSERT_TRUE(s) << s.error().Text();
        auto got = Drain(*s);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.name << ": " << got[i];
    }
}

TEST(OpenAIEmbeddings, SlotsAndDimensions) {
    Fixture f;
    f.Post("/v1/embeddings", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        if (req.body.find("\"gap\"") != std::string::npos) {
            // For three inputs the reply has indexes 0, 2, -1 and 3. The last two are out of range
            // and must be ignored, not written, which leaves slot 1 empty.
            res.set_content(R"({"data":[{"embedding":[1],"index":0},{"embedding":[3],"index":2},{"embedding":[9],"index":-1},)"
                            R"({"embedding":[9],"index":3}],"usage":{"prompt_tokens":1,"total_tokens":1}})",
                            "application/json");
            return;
        }
        // The vectors are deliberately out of order, so a batch has to place them by index and not
        // by arrival.
        res.set_content(R"({"data":[{"embedding":[0.5,1.5],"index":1},{"embedding":[0.25,2],"index":0}],)"
                        R"("usage":{"prompt_tokens":6,"total_tokens":6}})",
                        "application/json");
    });
    f.start();
    // The 256 is only passed on in the request; the two-number vectors in the reply are accepted,
    // so lengths are not checked against it.
    auto cl = client_for(f.url("/v1"), "text-embedding-3-small", std::nullopt, 256);
    auto batch = cl->EmbedBatch(Context::Background(), {"a", "b"});
    ASSERT_TRUE(batch) << batch.error().Text();
    EXPECT_EQ(*batch, (std::vector<Embedding>{{0.25, 2}, {0.5, 1.5}}));
    EXPECT_EQ(f.received().back().body, R"({"model":"text-embedding-3-small","input":["a","b"],"dimensions":256})");
    auto one = cl->Embed(Context::Background(), "a");
    ASSERT_TRUE(one);
    // A single embedding takes the first entry of the data list, even though that entry is marked
    // index 1.
    EXPECT_EQ(*one, (Embedding{0.5, 1.5}));
    // A single text is sent as a plain string, while the batch above sends an array.
    EXPECT_EQ(f.received().back().body, R"({"model":"text-embedding-3-small","input":"a","dimensions":256})");
    // Usage adds up across calls on one client: 6 for the batch and 6 for the single text make 12.
    EXPECT_EQ(cl->Usage(), (TokenUsage{12, 0, 12, 0, 0}));
    auto gap = cl->EmbedBatch(Context::Background(), {"gap", "b", "c"});
    ASSERT_FALSE(gap);
    // An unfilled slot fails the whole batch and names the first missing position; no partial
    // result is returned.
    EXPECT_EQ(gap.error().Text(), "openai: missing embedding at index 1");
    EXPECT_TRUE(Is(gap.error(), ErrProviderError));
}

TEST(OpenAIModels, ListingAndFilters) {
    Fixture f;
    f.Get("/v1/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"data":[{"id":"gpt-4o-mini"},{"id":"text-embedding-3-small"},{"id":"whisper-1"},)"
                        R"({"id":"TTS-1"},{"id":"o1-preview"},{"id":"my-local-model"},{"id":"text-embedding-new"}]})",
                        "application/json");
    });
    f.start();
    auto cl = client_for(f.url("/v1"), "gpt-4o");
    auto all = cl->ListModelsWithMetadata(Context::Background());
    ASSERT_TRUE(all) << all.error().Text();
    std::vector<std::string> ids;
    for (const auto& m : *all) ids.push_back(m.ID);
    // Without a filter, embedding and audio models are left out. "TTS-1" is dropped despite its
    // capitals, while a name the client doesn't recognise is kept.
    EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o-mini", "o1-preview", "my-local-model"}));
    EXPECT_EQ((*all)[0].Capabilities.size(), 5u);
    // An unrecognised model is given the basic chat capabilities.
    EXPECT_EQ((*all)[2].Capabilities, (std::vector<ModelCapability>{"chat", "streaming"}));
    // Asking for embeddings brings back the models that the default listing hides.
    auto emb = cl->ListModelsWithMetadata(Context::Background(), {WithCapabilities({"embeddings"})});
    ASSERT_TRUE(emb);
    ASSERT_EQ(emb->size(), 2u);
    EXPECT_EQ((*emb)[0].Dimensions, 1536);
    // An embedding model is recognised by its name even when its size isn't known, and the size is
    // then reported as 0.
    EXPECT_EQ((*emb)[1].Dimensions, 0);
    EXPECT_FALSE(cl->Ping(Context::Background()));
    // Operations this provider lacks return ErrNotSupported, even for empty input.
    EXPECT_TRUE(Is(cl->Rerank(Context::Background(), {}).error(), ErrNotSupported));
    EXPECT_TRUE(Is(cl->EmbedMultimodal(Context::Background(), {}).error(), ErrNotSupported));
}

}  // namespace
}  // namespace llm::openai
