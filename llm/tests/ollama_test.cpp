// The Ollama provider against a loopback /api/chat (NDJSON), /api/embed, /api/tags and
// /api/show fixture, with tools emulated through the system message.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "llm/provider/ollama/ollama.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"

namespace llm::ollama {
namespace {

using llm::testing::Drain;
using llm::testing::Fixture;
using llm::testing::QuickOptions;

// Runs the Ollama client against canned HTTP replies and checks what it sends and what it makes of
// the answers. The request test compares a whole JSON body, while the networked tests register
// handlers on a fixture, start it, and only then build a client from its URL, because the address
// comes from the running fixture. Replies then flow through the client into content parts, stream
// events, embeddings or model lists. The two helpers supply a client with a fixed model and
// embedding context length, and a one-part user message.
std::unique_ptr<Client> client_for(const std::string& url, bool truncate = false) {
    Options o = QuickOptions(url);
    o.Model = "llama3";
    auto e = std::make_shared<Extension>();
    e->EmbedContextLength = 2048;
    e->EmbedTruncateOnOverflow = truncate;
    o.Extensions = {e};
    auto c = NewClient("ollama", o);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
}

Message user(const std::string& t) { return {RoleUser, {{.Type = ContentText, .Text = t}}}; }

// Tags match in either letter case, and a block that is never closed swallows the rest of the
// text.
TEST(OllamaText, ThinkTags) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Whitespace next to a removed block goes too: the space after the first closing tag and the
    // tab after the second both vanish, giving "abc", and "Answer " before an unclosed tag loses
    // its trailing space.
    for (const Case& c : std::vector<Case>{{"<THINK>plan</Think>\n\nAnswer", "Answer"},
                                           {"Answer <think>unfinished", "Answer"},
                                           {"<think>only</think>", ""},
                                           {"a<think>x</think> b<think>y</think>\tc", "abc"},
                                           {"", ""}})
        EXPECT_EQ(StripThinkTags(c.in), c.out) << c.in;
}

TEST(OllamaRequests, WireBytes) {
    auto c = client_for("http://localhost:11434");
    ChatRequest r;
    // The first tool has no short description, so the prompt falls back to the full one. The
    // second has both and the short one wins; its empty schema leaves out the "(parameters: ...)"
    // suffix.
    r.Tools = {{"search", "Search the web", "", "{\"type\":\"object\"}"}, {"calc", "Long", "Short", ""}};
    // A past tool call is replayed as assistant text in the same JSON shape the prompt asks for.
    // The tool result keeps only its text: neither the call ID nor the error flag reaches the
    // body. The image bytes "png" become base64 "cG5n", and the final message, whose only part is
    // empty text, produces no entry at all.
    r.Messages = {{RoleAssistant, {{.Type = ContentToolUse, .ToolUse = ToolUse{"c1", "search", "{\"q\":\"x\"}", ""}}}},
                  {RoleTool, {{.Type = ContentToolResult, .Text = "found", .ToolUseID = "c1", .IsError = true}}},
                  {RoleUser, {{.Type = ContentImage, .Image = ImageContent{"", "png", "image/png"}}}},
                  {RoleUser, {{.Type = ContentText}}}};
    r.StopSequences = {"END"};
    r.ResponseFormat = ResponseFormat{"json_object", ""};
    // The expected body carries no trace of this limit; its options object holds the stop list
    // alone.
    r.MaxTokens = 99;
    auto body = BuildChatRequestBody(*c, r, true);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body,
              R"({"model":"llama3","messages":[{"role":"system","content":"You have access to the following tools. When you need to call a tool, respond ONLY with a JSON object in this exact format:\n{\"tool\":\"tool_name\",\"arguments\":{...}}\n\nAvailable tools:\n- search: Search the web (parameters: {\"type\":\"object\"})\n- calc: Short\n"},)"
              R"({"role":"assistant","content":"{\"arguments\":{\"q\":\"x\"},\"tool\":\"search\"}"},{"role":"tool","content":"found"},)"
              R"({"role":"user","content":"","images":["cG5n"]}],"stream":true,"format":"json","options":{"stop":["END"]}})");
    // An image given by address fails while the body is built, so the builder returns an error
    // instead of a partial body.
    ChatRequest url{.Messages = {{RoleUser, {{.Type = ContentImage, .Image = ImageContent{"https://x/y.png", "", ""}}}}}};
    EXPECT_EQ(BuildChatRequestBody(*c, url, false).error().Text(),
              "ollama: URL image input is not supported (provide base64 data instead)");
    // Both entry points must report an unsupported part in their immediate result; the streaming
    // one may not hand back a stream that fails later.
    ChatRequest doc{.Messages = {{RoleUser, {{.Type = ContentDocument, .Document = DocumentContent{"u", "", "", ""}}}}}};
    EXPECT_TRUE(Is(c->Chat(Context::Background(), doc).error(), ErrNotSupported));
    EXPECT_TRUE(Is(c->ChatStream(Context::Background(), doc).error(), ErrNotSupported));
}

TEST(OllamaChat, ToolCallsAndText) {
    struct Case {
        std::string reply;
        bool tools;
        std::string want;  // "tool:NAME ARGS" or "text:T" or "" for no content
    };
    // The first two cases share a reply and differ only in whether the request offers tools, which
    // decides if embedded JSON is read as a call. A missing or empty tool name leaves the reply as
    // text. A reply that is nothing but a think block yields no content.
    for (const Case& c : std::vector<Case>{
             {"I will search. {\"tool\":\"search\",\"arguments\":{\"q\":\"cats\"}} done", true, "tool:search {\"q\":\"cats\"}"},
             {"I will search. {\"tool\":\"search\",\"arguments\":{\"q\":\"cats\"}} done", false,
              "text:I will search. {\"tool\":\"search\",\"arguments\":{\"q\":\"cats\"}} done"},
             {"{\"arguments\":{}}", true, "text:{\"arguments\":{}}"},
             {"{\"tool\":\"\",\"arguments\":{}}", true, "text:{\"tool\":\"\",\"arguments\":{}}"},
             {"see {\"tool\":\"s\",\"arguments\":{\"q\":\"}\"}}", true, "text:see {\"tool\":\"s\",\"arguments\":{\"q\":\"}\"}}"},
             {"<think>hidden</think>", true, ""},
         }) {
        Fixture f;
        // The case is captured by value, so the handler owns its copy of the reply.
        f.Post("/api/chat", [c](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            std::string msg;
            {
                // The reply contains quotes and braces, so it is escaped into a JSON string before
                // being spliced into the body. The inner scope ends the writer before msg is read.
                tellan::json::Writer w(msg);
                w.string(c.reply);
            }
            res.set_content(R"({"message":{"role":"assistant","content":)" + msg + R"(},"done":true,"prompt_eval_count":4,"eval_count":6})",
                            "application/json");
        });
        f.start();
        auto cl = client_for(f.url());
        ChatRequest req{.Messages = {user("hi")}};
        if (c.tools) req.Tools = {{"search", "d", "", ""}};
        auto r = cl->Chat(Context::Background(), req);
        ASSERT_TRUE(r) << r.error().Text();
        std::string got;
        // With no content, got stays empty and matches the think-only case without indexing into
        // an empty list.
        if (!r->Content.empty())
            got = r->Content[0].ToolUse ? "tool:" + r->Content[0].ToolUse->Name + " " + r->Content[0].ToolUse->Input
                                        : "text:" + r->Content[0].Text;
        EXPECT_EQ(got, c.want) << c.reply;
        // The canned reply gives no reason for stopping, so the client derives it from whether a
        // tool call was found.
        EXPECT_EQ(r->StopReason, c.want.starts_with("tool:") ? "tool_use" : "end_turn");
        if (c.want.starts_with("tool:")) {
            // The emulated protocol has no call IDs; the client numbers them itself, starting at
            // 1.
            EXPECT_EQ(r->Content[0].ToolUse->ID, "ollama-tool-1");
        }
        // The server reports only 4 and 6; the total of 10 is their sum.
        EXPECT_EQ(r->Usage, (TokenUsage{4, 6, 10, 0, 0}));
    }
}

TEST(OllamaStream, LinesAndFaults) {
    // Content is pasted in unescaped, so callers must pass text that is already valid inside a
    // JSON string. The final line also carries the counts 3 and 2, which appear as "done:3/2/5".
    auto line = [](const std::string& content, bool done) {
        return R"({"message":{"role":"assistant","content":")" + content + R"("},"done":)" + (done ? "true,\"prompt_eval_count\":3,\"eval_count\":2" : "false") + "}\n";
    };
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        bool cut;
        bool tools;
        std::vector<std::string> want;
    };
    // Without tools, pieces are forwarded as they arrive, so think tags stay in the text. With
    // tools, the two halves of the JSON are held back and joined, and no text event appears. The
    // three fault cases separate a clean end without a final line, a broken read and an
    // undecodable line; text received earlier is still delivered.
    for (const Case& c : std::vector<Case>{
             {"pieces", {line("<think>a", false), line("</think>Hi", false), line("", true)}, false, false,
              {"text:<think>a", "text:</think>Hi", "done:3/2/5"}},
             {"tool call gathered", {line("{\\\"tool\\\":\\\"s\\\",", false), line("\\\"arguments\\\":{}}", false), line("", true)}, false, true,
              {"start:ollama-tool-1/s", "done:3/2/5"}},
             {"ends before done", {line("Hi", false)}, false, false, {"text:Hi", "error:stream ended before its final line"}},
             {"cut", {line("Hi", false), "{\"message\":"}, true, false, {"text:Hi", "error:read stream: "}},
             {"malformed", {line("Hi", false), "nope\n"}, false, false, {"text:Hi", "error:decode stream chunk: "}},
         }) {
        Fixture f;
        f.Post("/api/chat", llm::testing::EventStream(c.lines, c.cut));
        f.start();
        auto cl = client_for(f.url());
        ChatRequest req{.Messages = {user("hi")}};
        if (c.tools) req.Tools = {{"s", "d", "", ""}};
        auto s = cl->ChatStream(Context::Background(), req);
        // Opening succeeds even in the fault cases, since the fault shows up as the last event.
        ASSERT_TRUE(s) << s.error().Text();
        auto got = Drain(*s);
        // Sizes must match before the loop indexes want by the position in got.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        // Only prefixes are compared because read and decode errors end in detail from lower
        // layers.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.name << ": " << got[i];
    }
}

TEST(OllamaEmbeddings, TruncationOnOverflow) {
    Fixture f;
    std::vector<std::string> inputs;
    // The handler appends while the test thread is inside Embed, hence the lock.
    std::mutex mu;
    f.Post("/api/embed", [&](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        auto v = tellan::json::parse(req.body);
        std::string input = (*v)["input"].as_string();
        {
            std::lock_guard g(mu);
            inputs.push_back(input);
        }
        // Of the three inputs, 22 and 16 bytes are refused and 10 bytes fit. The cut at 11 lands
        // just past a space, and the text sent ends at the whole word.
        if (input.size() > 12) {
            res.status = 400;  // a 500 would first be retried by the transport
            res.set_content(R"({"error":"the input length exceeds the context length"})", "application/json");
            return;
        }
        res.set_content(R"({"embeddings":[[0.5]],"prompt_eval_count":2})", "application/json");
    });
    f.start();
    const std::string text = "alpha beta gamma delta";  // 22 bytes
    // With truncation off, the overflow is returned to the caller with the server's status and
    // message.
    auto plain = client_for(f.url(), false)->Embed(Context::Background(), text);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Text(), "ollama (400): the input length exceeds the context length");
    // Drops what the first client sent, so the list below holds only the truncating client's
    // attempts.
    inputs.clear();
    auto cut = client_for(f.url(), true)->Embed(Context::Background(), text);
    ASSERT_TRUE(cut) << cut.error().Text();
    EXPECT_EQ(*cut, (Embedding{0.5}));
    // 16 -> "alpha beta gamma" (over 12), 11 -> "alpha beta" (fits).
    EXPECT_EQ(inputs, (std::vector<std::string>{text, "alpha beta gamma", "alpha beta"}));
    // Entry 0 is the first client's request, as the fixture's own record was not cleared. The
    // context length is therefore sent even when truncation is off.
    EXPECT_NE(f.received().at(0).body.find("\"options\":{\"num_ctx\":2048}"), std::string::npos);
    // An empty batch is a success with an empty result, not an error.
    EXPECT_TRUE(client_for(f.url())->EmbedBatch(Context::Background(), {})->empty());
}

TEST(OllamaModels, ShowCapabilitiesAndErrors) {
    Fixture f;
    f.Get("/api/tags", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"models":[{"name":"llama3"},{"name":"nomic-embed"},{"name":"broken"}]})", "application/json");
    });
    f.Post("/api/show", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        // The handler tells models apart by a substring of the request body; "broken" matches
        // neither and gets a 404.
        if (req.body.find("llama3") != std::string::npos)
            res.set_content(R"({"capabilities":["completion","tools"]})", "application/json");
        else if (req.body.find("nomic") != std::string::npos)
            res.set_content(R"({"capabilities":["embedding"]})", "application/json");
        else
            res.status = 404;
    });
    f.Post("/api/chat", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.status = 404;
        res.set_content(R"({"error":"model 'llama3' not found"})", "application/json");
    });
    f.start();
    auto c = client_for(f.url());
    auto all = c->ListModelsWithMetadata(Context::Background());
    ASSERT_TRUE(all) << all.error().Text();
    // The server's "completion" turns into both "chat" and "streaming", and "embedding" into
    // "embeddings". A model whose details can't be fetched is kept with the chat defaults, so one
    // failure does not sink the listing.
    EXPECT_EQ(all->at(0).Capabilities, (std::vector<ModelCapability>{"chat", "streaming", "tools"}));
    EXPECT_EQ(all->at(1).Capabilities, (std::vector<ModelCapability>{"embeddings"}));
    EXPECT_EQ(all->at(2).Capabilities, (std::vector<ModelCapability>{"chat", "streaming"}));
    // "broken" passes the chat filter because of those defaults.
    EXPECT_EQ(*c->ListModels(Context::Background(), {WithCapabilities({"chat"})}), (std::vector<std::string>{"llama3", "broken"}));
    auto r = c->Chat(Context::Background(), ChatRequest{.Messages = {user("x")}});
    ASSERT_FALSE(r);
    // The text combines the provider name, the status and the message from the JSON body.
    EXPECT_EQ(r.error().Text(), "ollama (404): model 'llama3' not found");
    EXPECT_TRUE(Is(r.error(), ErrProviderError));
    // A key is never sent, so a remote plain-http server is allowed.
    Options remote;
    remote.BaseURL = "http://gpu-box.example:11434";
    remote.APIKey = "sk-unused-0123456789";
    EXPECT_TRUE(NewClient("ollama", remote));
}

}  // namespace
}  // namespace llm::ollama
