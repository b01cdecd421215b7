// The server program in HTTP mode with the language-model proxy mounted: a
// loopback OpenAI-style provider, curl as the client (-N for streams), API
// tokens, the body limit and the trace file.
#include <fmt/format.h>
#include "helpers/route_server.hpp"
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "movrel-pg-mcp-svr/llm_mount.hpp"
#include "pg_server.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
using namespace std::chrono_literals;

// Stands in the server's configuration and in the "leaky" error. The test then looks for it in
// replies, in the trace and in the server's error output.
constexpr const char* kKey = "sk-proxytest-0123456789abcdef";

// Chat completions, whole and streamed. A streamed answer sends its first
// event, then waits until the test lets it finish. The model "leaky" fails
// with the key echoed in the error.
class Provider {
public:
    // The handler picks its answer by searching the raw request body: the leaky model first, then
    // a whole answer unless streaming is asked for. The port is bound before the thread starts, so
    // port() is valid once the constructor returns.
    Provider() {
        svr_.Post("/v1/chat/completions", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            {
                // The handler runs on a server thread while the test reads auth_ through Auth(),
                // so both sides take the lock.
                std::lock_guard lock(mu_);
                auth_ = req.get_header_value("Authorization");
            }
            if (req.body.find("\"leaky\"") != std::string::npos) {
                // The proxy is expected to turn this 400 into a 502 for its client, with the key
                // replaced by [REDACTED].
                res.status = 400;
                res.set_content(fmt::format(R"({{"error":{{"message":"bad key {}"}}}})", kKey), "application/json");
                return;
            }
            // The match is exact: a body with a space after the colon would get the whole answer
            // instead of a stream.
            if (req.body.find("\"stream\":true") == std::string::npos) {
                res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"hello there"},)"
                                R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,)"
                                R"("total_tokens":5}})",
                                "application/json");
                return;
            }
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t, ::tellan::testing::Sink& sink) {
                std::string first = R"(data: {"choices":[{"delta":{"content":"Hel"}}]})" "\n\n";
                sink.write(first.data(), first.size());
                {
                    // The predicate lets a Release() that came before the wait count, so the
                    // stream then goes on at once. The 60 second limit keeps a failed test from
                    // holding this thread for good.
                    std::unique_lock lock(mu_);
                    cv_.wait_for(lock, 60s, [this] { return released_; });
                }
                // The usage arrives after the finish reason, in a chunk with no choices, so a
                // reader that stopped at finish_reason would miss the token counts.
                std::string rest = R"(data: {"choices":[{"delta":{"content":"lo"}}]})" "\n\n"
                                   R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\n"
                                   R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"
                                   "\n\ndata: [DONE]\n\n";
                sink.write(rest.data(), rest.size());
                sink.done();
                return true;
            });
        });
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
    }
    // Release() comes first because a stream may still be waiting in the handler, and shutting
    // down would otherwise have to sit out its time limit. The thread is joined last, once the
    // server has been told to stop.
    ~Provider() {
        Release();
        svr_.stop();
        thread_.join();
    }
    // The flag is set under the lock so that a waiter cannot miss the change between testing it
    // and going to sleep.
    void Release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Returns a copy made under the lock, which stays valid if a later request replaces the
    // header.
    std::string Auth() {
        std::lock_guard lock(mu_);
        return auth_;
    }
    int port() const { return port_; }

private:
    ::tellan::testing::RouteServer svr_;
    // Joined in the destructor body, before the mutex, condition variable and strings that the
    // handler uses are destroyed.
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    // Goes from false to true once and is not reset, so streams after the first Release() are not
    // held back.
    bool released_ = false;
    std::string auth_;
};

class LLMProxyServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-llm-{}", ::getpid())).string();
        // Clears what an earlier run with the same process id may have left, so old tokens or
        // trace lines cannot affect the counts.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        port_ = FreeLoopbackPort();
        config_ = dir_ + "/config.yaml";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a program reads it. Doubled braces come out as single ones, and {0} puts the token, user
        // and trace files in the test's directory.
        std::ofstream(config_) << fmt::format(
            "http:\n  auth:\n    token_file: {0}/tokens.yaml\n    user_file: {0}/users.yaml\n"
            "trace_file: {0}/trace.jsonl\n"
            "llm:\n  enabled: true\n  provider: openai\n  model: gpt-4o\n  openai_api_key: {1}\n"
            "  openai_base_url: http://127.0.0.1:{2}/v1\n"
            "databases:\n  - {{name: main, host: 127.0.0.1, port: 1, database: none, user: nobody, sslmode: disable}}\n",
            dir_, kKey, provider_.port());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    // The status comes from curl's standard output, headers and body from two fixed files, so
    // calls must not overlap. When no connection is made curl prints 000, which gives status 0;
    // the start-up loop relies on that.
    Reply curl(const std::string& method, const std::string& path, const std::string& bearer, const std::string& body) {
        std::vector<std::string> argv = {"curl", "-s", "-D", dir_ + "/headers.txt", "-o", dir_ + "/body.txt",
                                         "-w", "%{http_code}", "-X", method};
        // An empty bearer sends no Authorization header at all, which is what the "no token" case
        // needs.
        if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
        // curl reads a value that begins with @ as a file name, and the oversized request makes
        // use of this.
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        argv.push_back(url(path));
        auto r = RunChild(argv, EnvWith({}));
        return {std::atoi(r.out.c_str()), ReadAll(dir_ + "/headers.txt"), ReadAll(dir_ + "/body.txt")};
    }

    // Runs the server program once as a command-line tool with the same configuration file the
    // server gets later, and cuts the new token out of its output.
    std::string add_token() {
        auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config_, "-add-token", "-token-note", "llm",
                           "-token-expiry", "30d"},
                          EnvWith({}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto at = r.out.find("Token: ");
        // The label "Token: " is 7 characters long and the 44 after it are taken as the token.
        // Without the label the result is empty, and the caller's length check stops the test.
        return at == std::string::npos ? std::string() : r.out.substr(at + 7, 44);
    }

    // Built with the fixture object, before SetUp runs, so its port can be written into the
    // configuration.
    Provider provider_;
    std::string dir_, config_;
    int port_ = 0;
};

TEST_F(LLMProxyServer, ChatStreamAuthLimitsAndTrace) {
    // The token is made before the server starts, so it is already there when the server first
    // reads its tokens.
    auto token = add_token();
    ASSERT_EQ(token.size(), 44u);
    ServerProcess server({PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port_), "-config", config_},
                         dir_ + "/server.err");
    ASSERT_TRUE(server.WaitFor("LLM Proxy: ENABLED (provider: openai, model: gpt-4o)\n")) << server.Err();
    ASSERT_TRUE(server.WaitFor("Knowledgebase:")) << server.Err();
    // The banner comes before the listener: wait until the port answers.
    for (int i = 0; i < 100 && curl("GET", "/health", "", "").status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Two messages, which the trace must later report as a message_count of 2.
    const std::string chat = R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
                             R"({"role":"user","content":[{"type":"text","text":"again"}]}]})";
    // body_part is looked up in headers and body together, so the redirect case can match its
    // Location header. An empty body_part matches any reply and leaves just the status to check.
    struct Case {
        const char* what;
        std::string method, path, bearer, body;
        int status;
        std::string body_part;
    } cases[] = {
        {"no token", "POST", "/api/llm/v1/chat", "", chat, 401, "Missing Authorization header"},
        {"unknown token", "POST", "/api/llm/v1/chat", "not-a-live-token", chat, 401, "Invalid"},
        {"mount without slash", "GET", "/api/llm", token, "", 301, "/api/llm/"},
        {"provider list", "GET", "/api/llm/v1/providers", token, "", 200, "\"openai\""},
        {"unknown route", "GET", "/api/llm/v1/nothing", token, "", 404, ""},
        {"wrong method", "GET", "/api/llm/v1/chat", token, "", 405, ""},
        {"whole chat", "POST", "/api/llm/v1/chat", token, chat, 200, "hello there"},
        {"provider error", "POST", "/api/llm/v1/chat", token,
         R"({"model":"leaky","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", 502, "[REDACTED]"},
    };
    // Of these cases two reach the provider, the whole chat and then the leaky model. The trace
    // checks below depend on that order.
    for (const auto& c : cases) {
        auto r = curl(c.method, c.path, c.bearer, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers << r.body;
        EXPECT_NE((r.headers + r.body).find(c.body_part), std::string::npos) << c.what << "\n" << r.headers << r.body;
        EXPECT_EQ((r.headers + r.body).find(kKey), std::string::npos) << c.what;
    }
    // The provider must see the configured key, not the token the client sent to the server.
    EXPECT_EQ(provider_.Auth(), std::string("Bearer ") + kKey);

    // A body over the server's limit is refused before it reaches the proxy.
    std::string big = R"({"messages":[{"role":"user","content":[{"type":"text","text":")" + std::string(11u << 20, 'x') + "\"}]}]}";
    // The text is 11 << 20, or 11534336, characters long, too much for one command-line argument,
    // so curl reads it from a file.
    std::ofstream(dir_ + "/big.json") << big;
    auto refused = curl("POST", "/api/llm/v1/chat", token, "@" + dir_ + "/big.json");
    // The refused request must also leave no prompt in the trace, where three are counted below.
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_NE(refused.body.find("Request body too large"), std::string::npos) << refused.body;

    // The first event reaches curl while the provider still holds the rest back.
    ServerProcess stream({"curl", "-s", "-N", "-D", dir_ + "/stream.headers", "-H", "Authorization: Bearer " + token,
                          "-H", "Content-Type: application/json", "--data-binary", chat, url("/api/llm/v1/chat/stream")},
                         dir_ + "/stream.err");
    // The 30 second limit is shorter than the provider's 60 second hold, so text that arrives in
    // time cannot be due to the hold running out.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (stream.Out().find(R"("text":"Hel")") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(stream.Out().find(R"("text":"Hel")"), std::string::npos) << stream.Out();
    // The end event must still be absent here; if it were present, the proxy would have finished
    // without waiting for the provider.
    EXPECT_EQ(stream.Out().find("event: done"), std::string::npos);
    provider_.Release();
    // The second wait gets a fresh limit, as the first may have used up part of its own.
    until = std::chrono::steady_clock::now() + 30s;
    while (stream.Out().find("event: done") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    // The provider's chunks come out as the proxy's events, usage with the end.
    EXPECT_EQ(stream.Out(), "data: {\"type\":\"text\",\"text\":\"Hel\"}\n\n"
                            "data: {\"type\":\"text\",\"text\":\"lo\"}\n\n"
                            "event: done\ndata: {\"type\":\"done\",\"usage\":"
                            "{\"prompt_tokens\":4,\"completion_tokens\":2,\"total_tokens\":6}}\n\n");
    auto headers = ReadAll(dir_ + "/stream.headers");
    EXPECT_NE(headers.find("text/event-stream"), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Request-ID: "), std::string::npos) << headers;

    // Prompt and answer share a request id; the failure is an error entry; no key anywhere.
    ASSERT_EQ(server.Stop(SIGTERM), 0) << server.Err();
    // Read after the server has exited, so no entry can still be on its way to the file.
    auto trace = ReadAll(dir_ + "/trace.jsonl");
    EXPECT_EQ(trace.find(kKey), std::string::npos);
    EXPECT_EQ(server.Err().find(kKey), std::string::npos);
    std::map<std::string, std::vector<std::string>> by_request;  // request id -> entry types
    std::vector<json::Value> prompts, answers, errors;
    // Walks the trace line by line, one JSON value to a line. On a last line without a newline,
    // end is npos: substr stops at the end of the text, and start is set to the size, which ends
    // the loop.
    std::size_t start = 0;
    while (start < trace.size()) {
        auto end = trace.find('\n', start);
        auto line = trace.substr(start, end - start);
        start = end == std::string::npos ? trace.size() : end + 1;
        auto v = json::parse(line);
        ASSERT_TRUE(v.has_value()) << line;
        auto type = (*v)["type"].as_string();
        // Entries of other types may stand in the trace and are passed over, so the counts below
        // cover just these three.
        if (type != "user_prompt" && type != "llm_response" && type != "error") continue;
        // Proxy requests have no session of their own here; the entry carries the token's hash as
        // its session id.
        EXPECT_EQ((*v)["session_id"].as_string(), (*v)["token_hash"].as_string()) << line;
        ASSERT_NE(v->find("request_id"), nullptr) << line;
        // Types are added in file order, so the lists also show that a prompt is written before
        // its outcome.
        by_request[(*v)["request_id"].as_string()].push_back(type);
        (type == "user_prompt" ? prompts : type == "llm_response" ? answers : errors).push_back(*v);
    }
    // The three prompts are the whole chat, the leaky model and the stream. Requests turned away
    // by the token check, the routes or the size limit leave none.
    ASSERT_EQ(prompts.size(), 3u) << trace;
    EXPECT_EQ(prompts[0]["parameters"]["message_count"].as_u64(), 2u);
    EXPECT_FALSE(prompts[0]["parameters"]["stream"].as_bool());
    // Index 2 is the streamed request, since it was sent last.
    EXPECT_TRUE(prompts[2]["parameters"]["stream"].as_bool());
    // The leaky request ends in an error entry, so three prompts give two answers.
    ASSERT_EQ(answers.size(), 2u) << trace;
    EXPECT_EQ(answers[0]["result"]["status_code"].as_u64(), 200u);
    // The stream's closing usage chunk says 4 + 2 = 6, while the whole answer says 5, so this
    // value shows that the streamed usage was recorded.
    EXPECT_EQ(answers[1]["result"]["usage"]["total_tokens"].as_u64(), 6u) << trace;
    ASSERT_EQ(errors.size(), 1u) << trace;
    EXPECT_EQ(errors[0]["name"].as_string(), "llm_chat");
    EXPECT_NE(errors[0]["error"].as_string().find("[REDACTED]"), std::string::npos) << trace;
    // Request ids are not known beforehand and set the map's order, so the ids are dropped and the
    // lists sorted. "error" sorts before "llm_response", which puts the leaky request first.
    std::vector<std::vector<std::string>> shapes;
    for (const auto& [id, types] : by_request) shapes.push_back(types);
    std::sort(shapes.begin(), shapes.end());
    EXPECT_EQ(shapes, (std::vector<std::vector<std::string>>{{"user_prompt", "error"},
                                                              {"user_prompt", "llm_response"},
                                                              {"user_prompt", "llm_response"}}));
}

// The provider entries of the llm section; none at all stops the set-up.
TEST(LLMProxyMount, ProviderOptions) {
    // An address alone is enough for ollama, while the other providers appear here once their key
    // is set.
    config::LLMConfig c;
    c.model = "m1";
    c.max_tokens = 77;
    c.per_attempt_timeout = 9;
    c.ollama_url = "http://127.0.0.1:11434";
    auto only_ollama = cmd::LLMProviderOptions(c);
    ASSERT_EQ(only_ollama.size(), 1u);
    const auto& o = only_ollama.at("ollama");
    EXPECT_EQ(o.BaseURL, "http://127.0.0.1:11434");
    EXPECT_TRUE(o.APIKey.empty());
    EXPECT_EQ(o.Model, "m1");
    EXPECT_EQ(o.MaxTokens, 77);
    // The plain number 9 in the configuration is read as seconds.
    EXPECT_EQ(o.PerAttemptTimeout, std::chrono::seconds(9));

    c.anthropic_api_key = "ak-1";
    c.gemini_api_key = "gk-1";
    c.gemini_base_url = "https://g.example";
    // The ollama address is still set, so two new keys make three entries.
    auto three = cmd::LLMProviderOptions(c);
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three.at("gemini").APIKey, "gk-1");
    EXPECT_EQ(three.at("gemini").BaseURL, "https://g.example");
    EXPECT_EQ(three.at("anthropic").APIKey, "ak-1");

    config::LLMConfig none;
    // Cleared explicitly so that a default address cannot count as a configured provider.
    none.ollama_url.clear();
    auto proxy = cmd::NewLLMProxy(none);
    // With no provider the set-up returns an error value in place of a proxy, and its message
    // names the settings that would help.
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message,
              "LLM is enabled but no provider is configured; set at least one of anthropic_api_key, "
              "openai_api_key, gemini_api_key, or ollama_url");
}

}  // namespace
}  // namespace movrel::testing
