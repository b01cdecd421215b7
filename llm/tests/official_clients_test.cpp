// Each provider's fixture answers read twice: by the library's client and by the provider's
// own npm client. Both must understand the same facts, so the fixtures keep the real format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fixture.hpp"
#include "llm/provider/openai/openai.hpp"
#include "tellan/base/base64.hpp"

namespace llm {
namespace {

using llm::testing::EventStream;
using llm::testing::Fixture;
using llm::testing::QuickOptions;

const std::string kKey = "sk-fixture-0123456789abcdefghij";

bool streaming(const ::tellan::testing::Request& req) { return req.body.find("\"stream\":true") != std::string::npos; }

std::vector<std::string> sse(const std::vector<std::string>& data, const std::vector<std::string>& names = {}) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < data.size(); ++i)
        out.push_back((names.empty() ? "" : "event: " + names[i] + "\n") + "data: " + data[i] + "\n\n");
    return out;
}

// Little-endian float32 values in Base64, as the embeddings API sends on request.
std::string floats_base64(const std::vector<float>& v) {
    std::string bytes(v.size() * 4, '\0');
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return tellan::base64::encode(bytes);
}

void serve_openai(Fixture& f) {
    f.Post("/v1/chat/completions", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o",)";
        if (streaming(req)) {
            EventStream(sse({head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})",
                             head + R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})",
                             head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}}]},"finish_reason":null}]})",
                             head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":\"x\"}"}}]},"finish_reason":null}]})",
                             head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
                             head + R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})",
                             "[DONE]"}))(req, res);
            return;
        }
        res.set_content(
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"Hello","refusal":null,"tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"logprobs":null,"finish_reason":"tool_calls"}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})",
            "application/json");
    });
    f.Post("/v1/responses", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        const std::string usage = R"("usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8})";
        const std::string output =
            R"("output":[{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi there","annotations":[]}]},)"
            R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":"{\"q\":\"x\"}","status":"completed"}])";
        const std::string done = R"({"id":"resp_1","object":"response","created_at":1700000000,"status":"completed","model":"o1",)" +
                                 output + "," + usage + "}";
        if (streaming(req)) {
            std::vector<std::string> names = {"response.created",
                                              "response.output_item.added",
                                              "response.output_text.delta",
                                              "response.output_text.delta",
                                              "response.output_item.added",
                                              "response.function_call_arguments.delta",
                                              "response.completed"};
            EventStream(sse({R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","created_at":1700000000,"status":"in_progress","model":"o1","output":[]}})",
                             R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})",
                             R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi "})",
                             R"({"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"there"})",
                             R"({"type":"response.output_item.added","sequence_number":4,"output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":"","status":"in_progress"}})",
                             R"({"type":"response.function_call_arguments.delta","sequence_number":5,"item_id":"fc_1","output_index":1,"delta":"{\"q\":\"x\"}"})",
                             R"({"type":"response.completed","sequence_number":6,"response":)" + done + "}"},
                            names))(req, res);
            return;
        }
        res.set_content(done, "application/json");
    });
    f.Post("/v1/embeddings", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        bool b64 = req.body.find("\"encoding_format\":\"base64\"") != std::string::npos;
        std::vector<std::vector<float>> vs = {{0.25f, -0.5f}, {0.125f, 2.5f}};
        std::string data;
        for (std::size_t i = 0; i < vs.size(); ++i) {
            std::string e = b64 ? "\"" + floats_base64(vs[i]) + "\"" : fmt::format("[{},{}]", vs[i][0], vs[i][1]);
            data += fmt::format(R"({}{{"object":"embedding","index":{},"embedding":{}}})", i ? "," : "", i, e);
        }
        res.set_content(R"({"object":"list","data":[)" + data +
                            R"(],"model":"text-embedding-3-small","usage":{"prompt_tokens":2,"total_tokens":2}})",
                        "application/json");
    });
    f.Get("/v1/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"object":"list","data":[{"id":"gpt-4o","object":"model","created":1700000000,"owned_by":"openai"},)"
                        R"({"id":"o1","object":"model","created":1700000000,"owned_by":"openai"}]})",
                        "application/json");
    });
}

void serve_anthropic(Fixture& f) {
    f.Post("/v1/messages", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        if (streaming(req)) {
            EventStream(sse({R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})",
                             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
                             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
                             R"({"type":"content_block_stop","index":0})",
                             R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})",
                             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
                             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})",
                             R"({"type":"content_block_stop","index":1})",
                             R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":5}})",
                             R"({"type":"message_stop"})"},
                            {"message_start", "content_block_start", "content_block_delta", "content_block_delta",
                             "content_block_stop", "content_block_start", "content_block_delta", "content_block_delta",
                             "content_block_stop", "message_delta", "message_stop"}))(req, res);
            return;
        }
        res.set_content(
            R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello"},)"
            R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"x"}}],"stop_reason":"tool_use","stop_sequence":null,)"
            R"("usage":{"input_tokens":10,"output_tokens":5}})",
            "application/json");
    });
    f.Get("/v1/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"data":[{"type":"model","id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5","created_at":"2025-09-29T00:00:00Z"},)"
                        R"({"type":"model","id":"claude-haiku-4-5","display_name":"Claude Haiku 4.5","created_at":"2025-10-01T00:00:00Z"}],)"
                        R"("has_more":false,"first_id":"claude-sonnet-4-5","last_id":"claude-haiku-4-5"})",
                        "application/json");
    });
}

void serve_gemini(Fixture& f) {
    const std::string usage = R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":3,"totalTokenCount":7})";
    f.Post(R"(/v1beta/models/gemini-2\.0-flash:generateContent)", [usage](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"},{"functionCall":{"name":"lookup","args":{"q":"x"}}}]},)"
                        R"("finishReason":"STOP","index":0}],)" +
                            usage + R"(,"modelVersion":"gemini-2.0-flash"})",
                        "application/json");
    });
    f.Post(R"(/v1beta/models/gemini-2\.0-flash:streamGenerateContent)", [usage](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        EventStream(sse({R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]},"index":0}],"modelVersion":"gemini-2.0-flash"})",
                         R"({"candidates":[{"content":{"role":"model","parts":[{"text":"lo"}]},"index":0}],"modelVersion":"gemini-2.0-flash"})",
                         R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"lookup","args":{"q":"x"}}}]},"finishReason":"STOP","index":0}],)" +
                             usage + R"(,"modelVersion":"gemini-2.0-flash"})"}))(req, res);
    });
    f.Post(R"(/v1beta/models/text-embedding-004:batchEmbedContents)", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"embeddings":[{"values":[0.25,-0.5]},{"values":[0.125,2.5]}]})", "application/json");
    });
    f.Get("/v1beta/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"models":[{"name":"models/gemini-2.0-flash","displayName":"Gemini 2.0 Flash","inputTokenLimit":1048576,)"
                        R"("outputTokenLimit":8192,"supportedGenerationMethods":["generateContent","countTokens"]},)"
                        R"({"name":"models/text-embedding-004","displayName":"Text Embedding 004","inputTokenLimit":2048,)"
                        R"("outputTokenLimit":1,"supportedGenerationMethods":["embedContent"]}]})",
                        "application/json");
    });
}

void serve_ollama(Fixture& f) {
    f.Post("/api/chat", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        const std::string last = R"({"model":"llama3","created_at":"2025-01-01T00:00:02Z","message":{"role":"assistant","content":""},)"
                                 R"("done":true,"done_reason":"stop","total_duration":1000,"load_duration":10,"prompt_eval_count":6,)"
                                 R"("prompt_eval_duration":100,"eval_count":2,"eval_duration":200})";
        if (req.body.find("\"stream\":false") == std::string::npos) {
            EventStream({R"({"model":"llama3","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":"Hel"},"done":false})" "\n",
                         R"({"model":"llama3","created_at":"2025-01-01T00:00:01Z","message":{"role":"assistant","content":"lo"},"done":false})" "\n",
                         last + "\n"})(req, res);
            res.set_header("Content-Type", "application/x-ndjson");
            return;
        }
        std::string whole = last;
        whole.replace(whole.find("\"content\":\"\""), 12, "\"content\":\"Hello\"");
        res.set_content(whole, "application/json");
    });
    // One vector per input: "a" and "b" each have their own.
    f.Post("/api/embed", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        std::string vs;
        if (req.body.find("\"a\"") != std::string::npos) vs += "[0.25,-0.5]";
        if (req.body.find("\"b\"") != std::string::npos) vs += std::string(vs.empty() ? "" : ",") + "[0.125,2.5]";
        res.set_content(R"({"model":"nomic-embed-text","embeddings":[)" + vs + R"(],"total_duration":1,"load_duration":1,"prompt_eval_count":2})",
                        "application/json");
    });
    f.Get("/api/tags", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"models":[{"name":"llama3:latest","model":"llama3:latest","modified_at":"2025-01-01T00:00:00Z","size":4661224676,)"
                        R"("digest":"365c0bd3c000a25d28ddbf732fe1c6add414de7275464c4e4d1c3b5fcb5d8ad1","details":{"parent_model":"","format":"gguf",)"
                        R"("family":"llama","families":["llama"],"parameter_size":"8.0B","quantization_level":"Q4_0"}}]})",
                        "application/json");
    });
    f.Post("/api/show", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"modelfile":"FROM llama3","parameters":"","template":"{{ .Prompt }}","details":{"parent_model":"","format":"gguf",)"
                        R"("family":"llama","families":["llama"],"parameter_size":"8.0B","quantization_level":"Q4_0"},"model_info":{},)"
                        R"("capabilities":["completion","tools"],"modified_at":"2025-01-01T00:00:00Z"})",
                        "application/json");
    });
}

void serve_voyage(Fixture& f) {
    f.Post("/v1/embeddings", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"object":"list","data":[{"object":"embedding","embedding":[0.25,-0.5],"index":0},)"
                        R"({"object":"embedding","embedding":[0.125,2.5],"index":1}],"model":"voyage-3","usage":{"total_tokens":2}})",
                        "application/json");
    });
    f.Post("/v1/rerank", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"object":"list","data":[{"relevance_score":0.75,"index":1},{"relevance_score":0.25,"index":0}],)"
                        R"("model":"rerank-2","usage":{"total_tokens":5}})",
                        "application/json");
    });
}

// The npm client's reading, one fact per line.
std::vector<std::string> read_with_npm(const std::string& provider, const std::string& base) {
    std::string cmd = fmt::format("node {}/read_fixture.mjs {} {} {}", LLM_CLIENTS_DIR, provider, base, kKey);
    std::vector<std::string> lines;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"popen failed"};
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (rc != 0) lines.push_back(fmt::format("exit status {}", rc));
    return lines;
}

std::string joined(const std::vector<double>& v) {
    std::string s;
    for (double d : v) s += (s.empty() ? "" : ",") + fmt::format("{}", d);
    return s;
}

void add_reply(std::vector<std::string>& out, const std::string& op, const ChatResponse& r) {
    std::string text;
    for (const auto& b : r.Content)
        if (b.Type == ContentText) text += b.Text;
    out.push_back(op + " text:" + text);
    for (const auto& b : r.Content)
        if (b.Type == ContentToolUse) out.push_back(op + " tool:" + b.ToolUse->Name + ":" + b.ToolUse->Input);
    out.push_back(fmt::format("{} usage:{}/{}", op, r.Usage.PromptTokens, r.Usage.CompletionTokens));
}

void add_stream(std::vector<std::string>& out, const std::string& op, Result<Stream> s) {
    if (!s) {
        out.push_back(op + " error:" + s.error().Text());
        return;
    }
    std::string text;
    std::vector<std::pair<std::string, std::string>> tools;
    TokenUsage usage;
    while (true) {
        auto c = s->Recv();
        if (!c) {
            if (!Is(c.error(), EOF_)) out.push_back(op + " error:" + c.error().Text());
            break;
        }
        if (c->Type == ChunkText) text += c->Text;
        else if (c->Type == ChunkToolUseStart) tools.emplace_back(c->ToolUse->Name, c->ToolUse->Input);
        else if (c->Type == ChunkToolUseDelta && !tools.empty()) tools.back().second += c->Partial;
        else if (c->Type == ChunkDone && c->Usage) usage = *c->Usage;
    }
    out.push_back(op + " text:" + text);
    for (const auto& [name, args] : tools) out.push_back(op + " tool:" + name + ":" + args);
    out.push_back(fmt::format("{} usage:{}/{}", op, usage.PromptTokens, usage.CompletionTokens));
}

// The library's reading of the same fixture, in the same lines.
std::vector<std::string> read_with_library(const std::string& provider, const std::string& base) {
    std::vector<std::string> out;
    auto make = [&](const std::string& model, std::shared_ptr<ProviderExtension> ext = nullptr) {
        Options o = QuickOptions(base, provider == "ollama" ? "" : kKey);
        o.Model = model;
        if (ext) o.Extensions = {ext};
        auto c = NewClient(provider, o);
        EXPECT_TRUE(c) << c.error().Text();
        return std::move(*c);
    };
    const auto ctx = Context::Background();
    ChatRequest hi{.Messages = {{RoleUser, {{.Type = ContentText, .Text = "hi"}}}}};
    auto chat_and_stream = [&](Client& c, const std::string& chat_op, const std::string& stream_op) {
        if (auto r = c.Chat(ctx, hi)) add_reply(out, chat_op, *r);
        else out.push_back(chat_op + " error:" + r.error().Text());
        add_stream(out, stream_op, c.ChatStream(ctx, hi));
    };
    auto embed = [&](Client& c) {
        auto e = c.EmbedBatch(ctx, {"a", "b"});
        if (!e) return out.push_back("embed error:" + e.error().Text());
        for (const auto& v : *e) out.push_back("embed:" + joined(v));
    };
    auto models = [&](Client& c) {
        auto m = c.ListModels(ctx);
        if (!m) return out.push_back("models error:" + m.error().Text());
        std::string s;
        for (const auto& id : *m) s += (s.empty() ? "" : ",") + id;
        out.push_back("models:" + s);
    };
    if (provider == "openai") {
        auto chat = std::make_shared<openai::Extension>();
        chat->ResponsesAPI = false;
        auto responses = std::make_shared<openai::Extension>();
        responses->ResponsesAPI = true;
        chat_and_stream(*make("gpt-4o", chat), "chat", "stream");
        chat_and_stream(*make("o1", responses), "responses", "responses-stream");
        auto c = make("text-embedding-3-small");
        embed(*c);
        models(*c);
    } else if (provider == "anthropic") {
        auto c = make("claude-sonnet-4-5");
        chat_and_stream(*c, "chat", "stream");
        models(*c);
    } else if (provider == "gemini") {
        chat_and_stream(*make("gemini-2.0-flash"), "chat", "stream");
        auto c = make("text-embedding-004");
        embed(*c);
        // Embedding models are listed only when asked for.
        auto chat = c->ListModels(ctx);
        auto emb = c->ListModels(ctx, {WithCapabilities({"embeddings"})});
        if (!chat || !emb) out.push_back("models error");
        else out.push_back("models:" + fmt::format("{},{}", fmt::join(*chat, ","), fmt::join(*emb, ",")));
    } else if (provider == "ollama") {
        chat_and_stream(*make("llama3"), "chat", "stream");
        auto c = make("nomic-embed-text");
        embed(*c);
        models(*c);
        if (auto m = c->ListModelsWithMetadata(ctx); m && !m->empty()) {
            std::string s;
            for (const auto& cap : m->front().Capabilities) s += (s.empty() ? "" : ",") + cap;
            out.push_back("caps:" + s);
        }
    } else if (provider == "voyage") {
        auto c = make("voyage-3");
        embed(*c);
        auto r = c->Rerank(ctx, RerankRequest{.Query = "q", .Documents = {"x", "y"}});
        if (!r) out.push_back("rerank error:" + r.error().Text());
        else {
            std::string s;
            for (const auto& x : r->Results) s += fmt::format("{}{}/{}", s.empty() ? "" : ",", x.Index, x.RelevanceScore);
            out.push_back("rerank:" + s);
        }
    }
    return out;
}

struct Case {
    std::string provider;
    void (*serve)(Fixture&);
    std::string npm_base;      // the npm client's base URL, relative to the fixture
    std::string library_base;  // the library's
    std::vector<std::string> npm_only;  // the same fact in each client's own terms
    std::vector<std::string> library_only;
};

class OfficialClients : public ::testing::TestWithParam<Case> {};

TEST_P(OfficialClients, ReadTheFixtureAsTheLibraryDoes) {
    const Case& c = GetParam();
    Fixture f;
    c.serve(f);
    f.start();
    auto npm = read_with_npm(c.provider, f.url(c.npm_base));
    auto lib = read_with_library(c.provider, f.url(c.library_base));
    for (auto [lines, extras] : {std::pair{&npm, &c.npm_only}, std::pair{&lib, &c.library_only}})
        for (const auto& extra : *extras) {
            auto it = std::find(lines->begin(), lines->end(), extra);
            ASSERT_NE(it, lines->end()) << extra;
            lines->erase(it);
        }
    EXPECT_EQ(npm, lib);
    EXPECT_GE(lib.size(), 3u);
    // Keys travel in headers only.
    for (const auto& r : f.received()) EXPECT_EQ(r.path.find(kKey), std::string::npos) << r.path;
}

INSTANTIATE_TEST_SUITE_P(
    Providers, OfficialClients,
    ::testing::Values(Case{"openai", serve_openai, "/v1", "/v1", {}, {}},
                      Case{"anthropic", serve_anthropic, "", "/v1", {}, {}},
                      Case{"gemini", serve_gemini, "", "", {}, {}},
                      Case{"ollama", serve_ollama, "", "", {"show:completion,tools"}, {"caps:chat,streaming,tools"}},
                      Case{"voyage", serve_voyage, "/v1", "/v1", {}, {}}),
    [](const auto& info) { return info.param.provider; });

}  // namespace
}  // namespace llm
