// The language-model proxy: routing, request ids, authorisation, provider choice, error
// answers and their redaction, health, the model-call routes and the event-stream relay.
#include <gtest/gtest.h>

#include <mutex>

#include "fixture.hpp"
#include "llm/proxy/proxy.hpp"
#include "tellan/base/json/reader.hpp"

namespace llm::proxy {
namespace {


const std::string kKey = "sk-proxy-secret-0123456789abcdef";

// A provider whose behaviour follows its model name; stream chunks come from `scripts`.
struct Script {
    std::vector<StreamChunk> chunks;
    Error err;
};
std::mutex g_mu;
std::map<std::string, Script> g_scripts;
std::string g_lastSystemPrompt;

class FakeClient : public Client {
public:
    explicit FakeClient(Options o) : o_(std::move(o)) {}
    Result<ChatResponse> Chat(const Context&, const ChatRequest& req) override {
        {
            std::lock_guard g(g_mu);
            g_lastSystemPrompt = req.SystemPrompt;
        }
        if (o_.Model == "fail") return Fail(NewProviderError(ErrProviderError, 500, "bad key " + o_.APIKey, "fake"));
        return ChatResponse{{{.Type = ContentText, .Text = "a<b>&c"}}, StopEndTurn, {1, 2, 3, 0, 0}};
    }
    Result<Stream> ChatStream(const Context&, const ChatRequest&) override {
        if (o_.Model == "refuse") return Fail(NewProviderError(ErrRateLimitExceeded, 429, "busy", "fake"));
        Script s;
        {
            std::lock_guard g(g_mu);
            s = g_scripts[o_.Model];
        }
        return StartStream(Context::Background(), [s](const Context&, StreamWriter& w) {
            for (const auto& c : s.chunks) w.Send(c);
            if (s.err) w.Fail(s.err);
        });
    }
    Result<Embedding> Embed(const Context&, const std::string&) override { return Embedding{1}; }
    Result<std::vector<Embedding>> EmbedBatch(const Context&, const std::vector<std::string>& t) override {
        if (o_.Model == "none") return Fail(NewProviderError(ErrNotSupported, 0, "no embeddings", "fake"));
        if (o_.Model == "fail") return Fail(NewError("connection refused"));
        return std::vector<Embedding>(t.size(), Embedding{0.5, 1});
    }
    Result<std::vector<Embedding>> EmbedMultimodal(const Context&, const MultimodalEmbedRequest& r) override {
        return std::vector<Embedding>(r.Inputs.size(), Embedding{static_cast<double>(r.Inputs[0].Content[0].ImageData.size())});
    }
    Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context&, const ListModelsOptions& opts) override {
        if (o_.Model == "fail") return Fail(NewError("listing failed"));
        return FilterModelInfos({{"m1", 0, 0, 0, {"chat", "tools"}}, {"m2", 1000, 0, 0, {"chat"}}}, opts);
    }
    std::string Model() const override { return o_.Model; }
    Error Ping(const Context&) override { return o_.Model == "down" ? NewError("unreachable with key " + o_.APIKey) : Error(); }
    std::string Provider() const override { return "fake"; }
    Result<RerankResponse> Rerank(const Context&, const RerankRequest& r) override {
        if (o_.Model == "none") return Fail(NewProviderError(ErrNotSupported, 0, "no rerank", "fake"));
        return RerankResponse{{{1, 0.75, ""}, {0, 0.25, r.Documents[0]}}, {0, 0, 0, 7, 0}};
    }
    void ResetUsage() override {}
    TokenUsage Usage() const override { return {}; }

private:
    Options o_;
};

void registerFakes() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"fake", "fake2"})
            RegisterProvider(name, [](const Options& o) -> Result<std::unique_ptr<Client>> {
                if (o.Model == "unbuildable") return Fail(NewError("cannot build with " + o.APIKey));
                return std::make_unique<FakeClient>(o);
            });
    });
}

struct Recorder {
    std::vector<RequestInfo> requests;
    std::vector<ResponseInfo> responses;
    std::vector<ErrorInfo> errors;
    std::vector<std::string> responseTexts;
};

Config configWith(Recorder& rec, const std::string& model = "m") {
    registerFakes();
    Config c;
    Options o;
    o.APIKey = kKey;
    o.Model = model;
    c.Providers["fake"] = o;
    c.DefaultProvider = "fake";
    c.OnRequest = [&rec](Request&, const RequestInfo& i) { rec.requests.push_back(i); };
    c.OnResponse = [&rec](Request&, const ResponseInfo& i) {
        rec.responses.push_back(i);
        std::string t;
        for (const auto& b : i.Response->Content) t += b.Type + "=" + (b.ToolUse ? b.ToolUse->Name + b.ToolUse->Input : b.Text) + ";";
        rec.responseTexts.push_back(t);
    };
    c.OnError = [&rec](Request&, const ErrorInfo& i) { rec.errors.push_back(i); };
    return c;
}

Answer serve(const Proxy& p, std::string method, std::string path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.Method = std::move(method);
    auto q = path.find('?');
    if (q != std::string::npos) {
        std::string query = path.substr(q + 1);
        path = path.substr(0, q);
        for (std::size_t at = 0; at < query.size();) {
            std::size_t amp = std::min(query.find('&', at), query.size());
            std::string kv = query.substr(at, amp - at);
            auto eq = kv.find('=');
            r.Query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
            at = amp + 1;
        }
    }
    r.Path = path;
    r.Body = std::move(body);
    for (auto& [k, v] : headers) r.Header.Add(k, v);
    Answer a = p.Serve(r);
    if (a.Stream) {
        std::string events;
        a.Stream([&](std::string_view e) {
            events += e;
            return true;
        });
        a.Body = events;
    }
    return a;
}

TEST(ProxyRoutes, PrefixesMethodsAndUnknownPaths) {
    struct Case {
        std::string prefix;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{{"", "/v1/providers"}, {"/", "/v1/providers"}, {"///", "/v1/providers"},
                                           {"api/llm/", "/api/llm/providers"}, {"/a//b/", "/a//b/providers"}}) {
        Recorder rec;
        Config cfg = configWith(rec);
        cfg.PathPrefix = c.prefix;
        EXPECT_EQ(serve(Proxy(cfg), "GET", c.path).Status, 200) << c.prefix;
    }
    Recorder rec;
    Proxy p(configWith(rec));
    auto wrong = serve(p, "GET", "/v1/chat");
    EXPECT_EQ(wrong.Status, 405);
    EXPECT_EQ(wrong.Header.Value("Allow"), "POST");
    EXPECT_EQ(wrong.Header.Get("X-Request-ID"), nullptr);
    EXPECT_EQ(serve(p, "POST", "/v1/health").Header.Value("Allow"), "GET, HEAD");
    EXPECT_EQ(serve(p, "GET", "/v1/health/").Status, 404);
    EXPECT_EQ(serve(p, "GET", "/v2/health").Status, 404);
    auto head = serve(p, "HEAD", "/v1/providers");
    EXPECT_EQ(head.Status, 200);
    EXPECT_TRUE(head.Body.empty());
    EXPECT_TRUE(rec.errors.empty());
}

TEST(ProxyPrologue, RequestIDsAndAuthorize) {
    struct Case {
        std::string headerName;
        std::vector<std::pair<std::string, std::string>> sent;
        std::string answerHeader;
        std::string want;  // "hex" for a fresh id, "" for none
    };
    for (const Case& c : std::vector<Case>{
             {"", {{"X-Request-ID", "abc"}}, "X-Request-ID", "abc"},
             {"", {{"x-request-id", "abc"}}, "X-Request-ID", "abc"},
             {"", {}, "X-Request-ID", "hex"},
             {"X-Trace", {{"X-Trace", "t1"}, {"X-Request-ID", "abc"}}, "X-Trace", "t1"},
             {"-", {{"X-Request-ID", "abc"}}, "X-Request-ID", ""},
         }) {
        Recorder rec;
        Config cfg = configWith(rec);
        cfg.RequestIDHeader = c.headerName;
        Proxy p(cfg);
        auto a = serve(p, "POST", "/v1/chat", R"({"messages":[]})", c.sent);
        ASSERT_EQ(a.Status, 200) << a.Body;
        std::string got = a.Header.Value(c.answerHeader);
        if (c.want == "hex") {
            EXPECT_EQ(got.size(), 32u);
            EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
        ASSERT_EQ(rec.requests.size(), 1u);
        EXPECT_EQ(rec.requests[0].RequestID, got);
        EXPECT_EQ(rec.responses.at(0).RequestID, got);
    }

    for (auto [err, status] : std::vector<std::pair<Error, int>>{{NewStatusError(403, "forbidden"), 403},
                                                                  {NewError("no token " + kKey), 401}}) {
        for (const char* path : {"/v1/chat", "/v1/chat/stream", "/v1/health"}) {
            Recorder rec;
            Config cfg = configWith(rec);
            cfg.Authorize = [err](Request&) { return err; };
            auto a = serve(Proxy(cfg), std::string(path) == "/v1/health" ? "GET" : "POST", path, "{}");
            EXPECT_EQ(a.Status, status) << path;
            EXPECT_EQ(a.Body.find(kKey), std::string::npos);
            EXPECT_NE(a.Body.find("\"error\""), std::string::npos);
            ASSERT_EQ(rec.errors.size(), 1u);
            EXPECT_EQ(rec.errors[0].StatusCode, status);
            EXPECT_TRUE(rec.errors[0].Provider.empty());
            EXPECT_FALSE(rec.errors[0].Stream);
            EXPECT_TRUE(rec.requests.empty());
        }
    }
}

TEST(ProxyInformation, ProvidersHealthModels) {
    Recorder rec;
    Config cfg = configWith(rec);
    Options down;
    down.Model = "down";
    down.APIKey = kKey;
    cfg.Providers["fake2"] = down;
    cfg.Providers["zeta-unknown"] = Options{};
    Proxy p(cfg);
    auto providers = serve(p, "GET", "/v1/providers");
    EXPECT_EQ(providers.Body,
              R"({"providers":[{"name":"fake","display_name":"fake","model":"m","default":true},{"name":"fake2","display_name":"fake2","model":"down"},)"
              R"({"name":"zeta-unknown","display_name":"zeta-unknown"}],"default_provider":"fake"})"
              "\n");
    auto health = serve(p, "GET", "/v1/health");
    EXPECT_EQ(health.Status, 503);
    EXPECT_EQ(health.Body,
              R"({"status":"degraded","providers":{"fake":{"status":"ok"},"fake2":{"status":"down","error":"unreachable with key [REDACTED]"},)"
              R"("zeta-unknown":{"status":"down","error":"zeta-unknown: unknown provider: zeta-unknown"}}})"
              "\n");
    EXPECT_TRUE(rec.errors.empty());

    Config none;
    auto empty = serve(Proxy(none), "GET", "/v1/providers");
    EXPECT_EQ(empty.Body, "{\"providers\":[]}\n");
    EXPECT_EQ(serve(Proxy(none), "GET", "/v1/health").Body, "{\"status\":\"ok\",\"providers\":{}}\n");

    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"", 400, R"({"error":"missing required query parameter 'provider'"})"},
             {"?provider=nope", 400, R"({"error":"provider \"nope\" is not configured"})"},
             {"?provider=fake", 200, R"({"models":["m1","m2"]})"},
             {"?provider=fake&capability=chat&capability=tools", 200, R"({"models":["m1"]})"},
             {"?provider=fake&capability=chat,tools", 200, R"({"models":[]})"},
             {"?provider=fake&metadata=TRUE", 200, R"({"models":["m1","m2"]})"},
             {"?provider=fake&metadata=true&capability=chat", 200,
              R"({"models":[{"id":"m1","capabilities":["chat","tools"]},{"id":"m2","context_window":1000,"capabilities":["chat"]}]})"},
         }) {
        auto a = serve(p, "GET", "/v1/models" + c.query);
        EXPECT_EQ(a.Status, c.status) << c.query;
        EXPECT_EQ(a.Body, c.body + "\n") << c.query;
    }
}

TEST(ProxyChat, AnswersErrorsAndHooks) {
    struct Case {
        std::string name;
        std::string model;
        std::int64_t limit;
        std::string body;
        int status;
        std::string answer;
        std::string errorProvider;
    };
    for (const Case& c : std::vector<Case>{
             {"ok", "m", 0, R"({"Messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", 200,
              R"({"content":[{"type":"text","text":"a\u003cb\u003e\u0026c"}],"stop_reason":"end_turn","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
              ""},
             {"trailing text ignored", "m", 0, R"({"messages":[]} trailing)", 200, "", ""},
             {"truncated", "m", 0, R"({"messages":[)", 400, "invalid request body: ", ""},
             {"empty body", "m", 0, "", 400, R"({"error":"invalid request body: EOF"})", ""},
             {"wrong type", "m", 0, R"({"max_tokens":1.5})", 400, "invalid request body: ", ""},
             {"too large", "m", 10, R"({"messages":[]})", 400,
              R"({"error":"invalid request body: http: request body too large"})", ""},
             {"unknown provider", "m", 0, R"({"provider":"nope\n"})", 400,
              R"({"error":"provider \"nope\\n\" is not configured"})", ""},
             {"unbuildable", "unbuildable", 0, "{}", 500, R"({"error":"cannot build with [REDACTED]"})", "fake"},
             {"provider failure", "fail", 0, "{}", 502, R"({"error":"fake (500): bad key [REDACTED]"})", "fake"},
         }) {
        Recorder rec;
        Config cfg = configWith(rec, c.model);
        cfg.MaxBodyBytes = c.limit;
        auto a = serve(Proxy(cfg), "POST", "/v1/chat", c.body);
        EXPECT_EQ(a.Status, c.status) << c.name << ": " << a.Body;
        if (!c.answer.empty()) {
            std::string want = c.answer.back() == '}' ? c.answer + "\n" : "{\"error\":\"" + c.answer;
            EXPECT_TRUE(a.Body.starts_with(want)) << c.name << ": " << a.Body;
        }
        EXPECT_EQ(a.Body.find(kKey), std::string::npos) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(rec.responses.size(), 1u) << c.name;
            EXPECT_TRUE(rec.errors.empty()) << c.name;
        } else {
            ASSERT_EQ(rec.errors.size(), 1u) << c.name;
            EXPECT_EQ(rec.errors[0].StatusCode, c.status);
            EXPECT_EQ(rec.errors[0].Provider, c.errorProvider) << c.name;
            EXPECT_NE(rec.errors[0].Err.Text().find(c.status >= 500 ? kKey : ""), std::string::npos) << c.name;
            EXPECT_TRUE(rec.responses.empty());
        }
    }

    Recorder none;
    Config cfg = configWith(none);
    cfg.DefaultProvider.clear();
    auto noDefault = serve(Proxy(cfg), "POST", "/v1/chat", "{}");
    EXPECT_EQ(noDefault.Body, "{\"error\":\"no provider specified and no default configured\"}\n");
    EXPECT_EQ(serve(Proxy(cfg), "POST", "/v1/embed", R"({"input":["x"]})").Body,
              "{\"error\":\"provider \\\"\\\" is not configured\"}\n");

    // A transform changes what is sent and what OnRequest sees; a refusal keeps its status.
    Recorder rec;
    Config t = configWith(rec);
    t.TransformRequest = [](Request&, ChatRequest& r) {
        if (r.SystemPrompt == "refuse") return NewStatusError(403, "not allowed");
        r.SystemPrompt = "changed";
        return Error();
    };
    Proxy tp(t);
    ASSERT_EQ(serve(tp, "POST", "/v1/chat", R"({"system_prompt":"orig","model":"chosen"})").Status, 200);
    EXPECT_EQ(g_lastSystemPrompt, "changed");
    EXPECT_EQ(rec.requests.at(0).Request->SystemPrompt, "changed");
    EXPECT_EQ(rec.requests.at(0).Model, "chosen");
    EXPECT_EQ(rec.responses.at(0).Model, "chosen");
    auto refused = serve(tp, "POST", "/v1/chat/stream", R"({"system_prompt":"refuse"})");
    EXPECT_EQ(refused.Status, 403);
    EXPECT_TRUE(rec.errors.back().Stream);
    EXPECT_EQ(rec.errors.back().Provider, "fake");
}

TEST(ProxyCalls, EmbedMultimodalRerank) {
    struct Case {
        std::string path;
        std::string model;
        std::string body;
        int status;
        std::string answer;
    };
    std::string tooBig(13981016, 'A');
    std::string fits(13981012, 'A');
    for (const Case& c : std::vector<Case>{
             {"/v1/embed", "m", R"({"input":["a","b"]})", 200, R"({"embeddings":[[0.5,1.0],[0.5,1.0]]})"},
             {"/v1/embed", "m", R"({"input":[]})", 400, R"({"error":"input must contain at least one string"})"},
             {"/v1/embed", "m", R"({"input":[)", 400, R"({"error":"EOF while parsing a list at line 1 column 10"})"},
             {"/v1/embed", "none", R"({"input":["a"]})", 501, R"({"error":"fake: no embeddings"})"},
             {"/v1/embed", "fail", R"({"input":["a"]})", 502, R"({"error":"connection refused"})"},
             {"/v1/embed/multimodal", "m", R"({"inputs":[{"content":[{"type":"image_base64","image_base64":"cG5n"}]}]})", 200,
              R"({"embeddings":[[3.0]]})"},
             {"/v1/embed/multimodal", "m", R"({"inputs":[]})", 400, R"({"error":"inputs must contain at least one item"})"},
             {"/v1/embed/multimodal", "m", R"({"inputs":[{"content":[{"type":"image_base64","image_base64":"!!!!"}]}]})", 400,
              R"({"error":"illegal base64 data in image_base64"})"},
             {"/v1/embed/multimodal", "m", R"({"inputs":[{"content":[{"image_base64":")" + tooBig + R"("}]}]})", 400,
              R"({"error":"image_base64 exceeds max decoded size"})"},
             {"/v1/embed/multimodal", "m", R"({"inputs":[{"content":[{"image_base64":")" + fits + R"("}]}]})", 200,
              R"({"embeddings":[[10485759.0]]})"},
             {"/v1/rerank", "m", R"({"query":"q","documents":["d0","d1"]})", 200,
              R"({"results":[{"index":1,"relevance_score":0.75},{"index":0,"relevance_score":0.25,"document":"d0"}],"usage":{"total_tokens":0}})"},
             {"/v1/rerank", "m", R"({"query":"","documents":["d0"]})", 400, R"({"error":"query and documents are required"})"},
             {"/v1/rerank", "none", R"({"query":"q","documents":["d0"]})", 501, R"({"error":"fake: no rerank"})"},
         }) {
        Recorder rec;
        Config cfg = configWith(rec, c.model);
        cfg.MaxBodyBytes = 1000;  // the multimodal route keeps its own 16 MiB limit
        auto a = serve(Proxy(cfg), "POST", c.path, c.body);
        EXPECT_EQ(a.Status, c.status) << c.path << " " << c.model;
        EXPECT_EQ(a.Body, c.answer + "\n") << c.path << " " << c.model;
        EXPECT_TRUE(rec.requests.empty());
        EXPECT_EQ(rec.errors.size(), c.status == 200 ? 0u : 1u);
    }
    Recorder rec;
    Config big = configWith(rec);
    big.MaxBodyBytes = 64 << 20;
    std::string huge = R"({"inputs":[{"content":[{"text":")" + std::string(20 << 20, 'x') + R"("}]}]})";
    EXPECT_EQ(serve(Proxy(big), "POST", "/v1/embed/multimodal", huge).Body, "{\"error\":\"http: request body too large\"}\n");
}

TEST(ProxyStream, EventsAndGathering) {
    auto usage = TokenUsage{4, 2, 6, 0, 0};
    StreamChunk start{.Type = ChunkToolUseStart, .ToolUse = ToolUse{"t1", "calc", "", ""}};
    struct Case {
        std::string name;
        Script script;
        std::string events;
        std::string gathered;
        int hookStatus;
    };
    for (const Case& c : std::vector<Case>{
             {"text then done",
              {{{ChunkText, "Hel"}, {ChunkText, "lo"}, {.Type = ChunkDone, .Usage = usage}}, {}},
              "data: {\"type\":\"text\",\"text\":\"Hel\"}\n\ndata: {\"type\":\"text\",\"text\":\"lo\"}\n\n"
              "event: done\ndata: {\"type\":\"done\",\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2,\"total_tokens\":6}}\n\n",
              "text=Hello;", 200},
             {"no done chunk", {{{ChunkText, "x"}}, {}},
              "data: {\"type\":\"text\",\"text\":\"x\"}\n\nevent: done\ndata: {\"type\":\"done\"}\n\n", "text=x;", 200},
             {"tool then text",
              {{{ChunkText, "a"}, start, {.Type = ChunkToolUseDelta, .Partial = "{\"x\":"}, {.Type = ChunkToolUseDelta, .Partial = "1}"},
                {ChunkText, "b"}, {.Type = ChunkDone}},
               {}},
              "", "text=a;tool_use=calc{\"x\":1};text=b;", 200},
             {"delta without a call", {{{ChunkText, "a"}, {.Type = ChunkToolUseDelta, .Partial = "lost"}, start, {.Type = "other"}}, {}},
              "", "text=a;tool_use=calc;", 200},
             {"error with key", {{{ChunkText, "a"}}, NewError("upstream said " + kKey)},
              "data: {\"type\":\"text\",\"text\":\"a\"}\n\nevent: error\ndata: {\"error\":\"upstream said [REDACTED]\"}\n\n", "text=a;",
              502},
         }) {
        {
            std::lock_guard g(g_mu);
            g_scripts["s-" + c.name] = c.script;
        }
        Recorder rec;
        Proxy p(configWith(rec, "s-" + c.name));
        auto a = serve(p, "POST", "/v1/chat/stream", R"({"messages":[]})");
        EXPECT_EQ(a.Status, 200) << c.name;
        EXPECT_EQ(a.Header.Value("Content-Type"), "text/event-stream");
        EXPECT_EQ(a.Header.Value("X-Accel-Buffering"), "no");
        if (!c.events.empty()) {
            EXPECT_EQ(a.Body, c.events) << c.name;
        }
        ASSERT_EQ(rec.responses.size(), 1u) << c.name;
        EXPECT_EQ(rec.responseTexts[0], c.gathered) << c.name;
        EXPECT_EQ(rec.responses[0].StatusCode, c.hookStatus) << c.name;
        EXPECT_TRUE(rec.responses[0].Stream);
        EXPECT_EQ(rec.errors.size(), c.hookStatus == 200 ? 0u : 1u) << c.name;
        if (c.hookStatus != 200) {
            EXPECT_NE(rec.errors[0].Err.Text().find(kKey), std::string::npos);
            EXPECT_EQ(rec.errors[0].StatusCode, 502);
        }
        if (c.name == "text then done") {
            EXPECT_EQ(rec.responses[0].Usage, usage);
        }
    }
    Recorder rec;
    auto refused = serve(Proxy(configWith(rec, "refuse")), "POST", "/v1/chat/stream", "{}");
    EXPECT_EQ(refused.Status, 502);
    EXPECT_EQ(refused.Header.Value("Content-Type"), "application/json");
    EXPECT_EQ(refused.Body, "{\"error\":\"fake (429): busy\"}\n");
    EXPECT_TRUE(rec.errors.at(0).Stream);
}

}  // namespace
}  // namespace llm::proxy
