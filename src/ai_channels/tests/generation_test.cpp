// Generations over a personal channel: provider errors, the transport's rules, catalogues,
// the worker driver against scripted workers, and the real worker against provider fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ai_channels/channel_commands.hpp"
#include "ai_channels/channel_generation.hpp"
#include "ai_channels/provider_error.hpp"
#include "ai_channels/provider_transport.hpp"
#include "ai_channels/provider_worker.hpp"
#include "ai_channels/routes.hpp"
#include "ai_channels/setup.hpp"
#include "ai_channels/tests/channel_fixture.hpp"
#include "ai_channels/tests/provider_streams.hpp"
#include "llm/tests/fixture.hpp"
#include "services/hosted_generation.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::ai_channels {
namespace {

using app::testing::EnvVar;
using app::testing::Rejected;
using testing::ChannelHarness;
using testing::model_json;
namespace fs = std::filesystem;

// The transport sends this key in headers and the leak tests search for it byte by byte, so it
// must stay a string that cannot turn up in scripts, records or output by chance.
const std::string kKey = "sk-test-4f1e9c2b7a";

using testing::sse;

// A status of 401, 404 or 429 decides the error whatever the code says: PROVIDER_TIMEOUT with 401
// still reads as a rejected key. With 400 the code can still matter, as CODEX_TOOL_NOT_IN_REQUEST
// shows. Other statuses give the generic HTTP error with the number in its text, and without a
// status the code alone chooses.
TEST(ProviderError, StatusFirstThenCodeThenFallbacks) {
    struct Case {
        std::string code;
        std::optional<unsigned> status;
        std::string out, message;
    };
    // The lower-case provider_timeout row pins that codes are matched with their case: it lands in
    // the same fallback as a code that has no message of its own.
    const Case cases[] = {
        {"PROVIDER_TIMEOUT", 401, "AI_KEY_REJECTED", "服务拒绝认证，请检查此渠道的 API Key 和访问权限"},
        {"PROVIDER_HTTP_ERROR", 404, "AI_ENDPOINT_NOT_FOUND", "接口不存在，请检查基础地址和接口类型"},
        {"X", 429, "AI_PROVIDER_LIMIT", "服务方限流或额度不足，请检查该渠道账户"},
        {"CODEX_TOOL_NOT_IN_REQUEST", 400, "AI_PROVIDER_FORMAT", "模型调用了本轮未提供的工具，操作未执行"},
        {"INVALID_CODEX_REQUEST", 400, "PROVIDER_HTTP_ERROR", "模型服务返回 HTTP 400，请核对配置"},
        {"PROVIDER_HTTP_ERROR", 502, "PROVIDER_HTTP_ERROR", "模型服务返回 HTTP 502，请核对配置"},
        {"PROVIDER_STREAM_INVALID", std::nullopt, "PROVIDER_UNAVAILABLE", "模型服务暂不可用，请核对连接、接口类型和模型配置"},
        {"provider_timeout", std::nullopt, "PROVIDER_UNAVAILABLE", "模型服务暂不可用，请核对连接、接口类型和模型配置"},
        {"CHANNEL_THINKING_BUDGET", std::nullopt, "AI_MODEL_INVALID", "此接口的思考模式需要输出上限大于 1024，请调整模型配置"},
        {"CHANNEL_THOUGHT_STATE_INVALID", std::nullopt, "AI_HISTORY_INVALID", "模型历史签名记录不可读，请从新会话重试"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_error(c.code, c.status), CommandError(c.out, c.message)) << c.code;
}

TEST(ProviderTransport, DestinationsKeyHeadersAndSafeHeaders) {
    // A leading "models/" is removed before the id goes into the path, so it does not appear
    // twice. Another slash belongs to the id and is percent-encoded, which keeps tunedModels/t1 a
    // single path segment.
    EXPECT_EQ(provider_request_url("https://g.test/v1beta", "gemini", "models/gemini-x"),
              "https://g.test/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
    EXPECT_EQ(provider_request_url("https://g.test/v1beta", "gemini", "tunedModels/t1"),
              "https://g.test/v1beta/models/tunedModels%2Ft1:streamGenerateContent?alt=sse");
    EXPECT_EQ(provider_request_url("https://x.test/v1", "responses", "m"), "https://x.test/v1/responses");
    EXPECT_EQ(provider_request_url("https://x.test/v1", "anthropic", "m"), "https://x.test/v1/messages");
    // A protocol without an address of its own, such as "ollama" here, falls back to the chat
    // completions path.
    EXPECT_EQ(provider_request_url("https://x.test/v1", "ollama", "m"), "https://x.test/v1/chat/completions");

    EXPECT_EQ(provider_key_headers("anthropic", "k").value(),
              (std::vector<std::string>{"x-api-key: k", "anthropic-version: 2023-06-01"}));
    EXPECT_EQ(provider_key_headers("gemini", "k").value(), std::vector<std::string>{"x-goog-api-key: k"});
    // An unknown protocol gets a bearer header. A tab inside the key is legal in a header value
    // and passes unchanged; the newline in the next case would end the header line, so that key is
    // refused before a request is built.
    EXPECT_EQ(provider_key_headers("other", "a\tb").value(), std::vector<std::string>{"Authorization: Bearer a\tb"});
    EXPECT_EQ(provider_key_headers("responses", "a\nb").error(), CommandError("AI_KEY_INVALID", "密钥格式无效"));

    // Three rules meet here: a value of 101 characters is dropped, a value starting with "sk-" is
    // dropped because it looks like a key, and an ordinary value is kept.
    EXPECT_EQ(json::to_text(safe_response_headers({{"x-request-id", std::string(101, 'a')},
                                                   {"request-id", "sk-abc"},
                                                   {"retry-after", "30"}})),
              R"({"retry-after":"30"})");
    // An empty value survives as an empty string, and the "sk-" test minds case, so "SK-abc:1.2"
    // stays. The output lists the names in sorted order, not in the order they were given.
    EXPECT_EQ(json::to_text(safe_response_headers({{"x-request-id", ""}, {"x-oneapi-request-id", "SK-abc:1.2"}})),
              R"({"x-oneapi-request-id":"SK-abc:1.2","x-request-id":""})");
}

// Serves a scripted model catalogue at /v1/models. Tests swap the reply with answer() and then
// read it either directly through list() or through the channel commands.
class Catalogues : public ::testing::Test {
protected:
    Catalogues() {
        // The route calls handler_ through this, not a copy of it, so a handler set by answer()
        // after the server has started is used from the next request on.
        fixture_.Get("/v1/models", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { handler_(req, res); });
        fixture_.start();
    }
    // Passes the key and address straight to the catalogue reader, so no saved channel is needed.
    // The protocol chooses both the key header and the shape expected in the reply.
    Result<json::Value> list(std::string_view protocol = "chatCompletions") {
        return provider_models_list(h_.channels(), fixture_.url("/v1"), protocol, kKey);
    }
    void answer(::tellan::testing::Handler h) { handler_ = std::move(h); }

    ChannelHarness h_;
    llm::testing::Fixture fixture_;
    ::tellan::testing::Handler handler_;
};

TEST_F(Catalogues, TakeUsableIdsUpToTheLimitsAndMapStatuses) {
    // The catalogue offers 1500 models and the list stops at 1000 without an error; it is still
    // reported as readable.
    answer(llm::testing::Answer(200, llm::testing::Catalogue(1500)));
    auto many = list().value();
    EXPECT_EQ(many["models"].as_array().size(), 1000u);
    EXPECT_EQ(many["catalogueReadable"], json::Value(true));
    EXPECT_EQ(fixture_.received().back().header("Authorization"), "Bearer " + kKey);

    // These two ids sit on either side of the length limit: 160 characters fit and 161 do not.
    const std::string long_id(161, 'x'), fits(160, 'y');
    answer(llm::testing::Answer(200, R"({"data":[{"id":"a"},{"id":3},{"id":"   "},{"id":"t\tb"},{"id":")" + long_id +
                                         R"("},{"id":")" + fits + R"("}]})"));
    // Of the six entries, "a" and the 160-character id remain. The numeric id, the blank one, the
    // one holding a tab and the 161-character one are skipped one by one, without spoiling the
    // rest of the list.
    EXPECT_EQ(list()->find("models")->as_array().size(), 2u);
    answer(llm::testing::Answer(200, R"({"models":[{"name":"models/gemini-x"},{"name":"embed","supportedGenerationMethods":["embedContent"]},
        {"name":"g2","supportedGenerationMethods":["streamGenerateContent"]}]})"));
    // Gemini entries are filtered by what they can do: "embed" lists methods without
    // streamGenerateContent and is dropped, while the first entry lists no methods at all and is
    // kept. The "models/" prefix is cut from the name to form the id.
    EXPECT_EQ(json::to_text(list("gemini").value()),
              R"({"catalogueReadable":true,"models":[{"id":"gemini-x"},{"id":"g2"}]})");
    EXPECT_EQ(fixture_.received().back().header("x-goog-api-key"), kKey);

    // 2 MiB exactly is read; one byte more is too large.
    std::string body = R"({"data":[]})";
    // Padding with spaces keeps the text valid JSON, so size is the one thing that differs between
    // the accepted body and the refused one.
    body.resize(2u << 20, ' ');
    answer(llm::testing::Answer(200, body));
    EXPECT_TRUE(list());
    answer(llm::testing::Answer(200, body + " "));
    EXPECT_EQ(list().error(), CommandError("PROVIDER_MODELS_INVALID", "模型目录过大"));

    struct Case {
        int status;
        std::string body, code;
    };
    // The 302 row shows that a redirect is reported as an HTTP error. The last row is readable
    // JSON, but under the default chatCompletions protocol a "models" list without "data" is not a
    // catalogue.
    const Case cases[] = {
        {401, "{}", "AI_KEY_REJECTED"},         {500, "{}", "PROVIDER_HTTP_ERROR"},
        {302, "{}", "PROVIDER_HTTP_ERROR"},     {200, "not json", "PROVIDER_MODELS_INVALID"},
        {200, R"({"models":[]})", "PROVIDER_MODELS_INVALID"},
    };
    for (const auto& c : cases) {
        // The Location header goes out with each of these answers and points at a port unrelated
        // to the fixture, so the 302 case has a target that could be followed.
        answer(llm::testing::Answer(c.status, c.body, "application/json", {{"Location", "http://127.0.0.1:1/"}}));
        EXPECT_EQ(list().error().code, c.code) << c.status;
    }
    answer(llm::testing::Answer(500, "{}"));
    EXPECT_EQ(list().error().message, "模型服务返回 HTTP 500，请核对配置");
}

// The probe command takes an address, an optional channel id and an optional key. The saved key
// may stand in for a missing one when the address is that of the saved channel.
TEST_F(Catalogues, AProbeSendsAStoredKeyOnlyToTheChannelsOwnAddress) {
    answer(llm::testing::Answer(200, llm::testing::Catalogue(2)));
    auto saved = h_.save("Mine", kKey, "", fixture_.url("/v1"));
    const std::string id = saved["id"].as_string();
    // The doubled braces are fmt's escapes for literal JSON braces. The base and key are inserted
    // without JSON escaping, so callers must pass text that needs none.
    auto probe = [&](std::string base, std::string key) {
        return h_.call("ai_channel_probe", fmt::format(R"({{"probe":{{"baseUrl":"{}","channelId":"{}","apiKey":"{}"}}}})",
                                                       base, id, key));
    };
    // The address matches the saved one despite outer spaces and a trailing slash, and a key made
    // of blanks counts as not typed. Both must hold for the stored key to be used here.
    ASSERT_TRUE(probe(" " + fixture_.url("/v1/") + " ", "  ").ok);
    EXPECT_EQ(fixture_.received().back().header("Authorization"), "Bearer " + kKey);
    // Taken before the refused probes so that the later comparison shows that none of them reached
    // the fixture.
    const auto sent = fixture_.count();
    // Another address typed with the channel's id: the stored key is not sent there.
    EXPECT_TRUE(Rejected(probe("http://localhost:1/v1", ""), "AI_KEY_REQUIRED", "先填写此渠道的 API Key，即可读取模型目录"));
    EXPECT_TRUE(Rejected(h_.call("ai_channel_probe", R"({"probe":{"baseUrl":"http://localhost:1/v1"}})"), "AI_KEY_REQUIRED",
                         "先填写此渠道的 API Key，即可读取模型目录"));
    EXPECT_TRUE(Rejected(h_.call("ai_channel_probe", R"({"probe":{"baseUrl":"http://localhost:1/v1","apiKey":"a\nb"}})"),
                         "AI_KEY_INVALID", "密钥格式无效"));
    EXPECT_EQ(fixture_.count(), sent);
    // A typed key is used as typed.
    ASSERT_TRUE(h_.call("ai_channel_probe", fmt::format(R"({{"probe":{{"baseUrl":"{}","apiKey":" typed\tkey","protocol":null}}}})",
                                                       fixture_.url("/v1"))).ok);
    // There are two spaces after "Bearer": one belongs to the header and the other is the leading
    // space of the typed key. The tab is kept too, and the null protocol was accepted.
    EXPECT_EQ(fixture_.received().back().header("Authorization"), "Bearer  typed\tkey");
    // The models command takes just a channel id, and a saved channel supplies the address and
    // key. An unknown id gives an error, not an empty list.
    EXPECT_TRUE(h_.call("ai_channel_models", fmt::format(R"({{"channelId":"{}"}})", id)).ok);
    EXPECT_TRUE(Rejected(h_.call("ai_channel_models", R"({"channelId":"other"})"), "AI_CHANNEL_MISSING",
                         "渠道已被删除，请选择可用模型"));
}

// A worker driven by a script of our own, against a route whose channel is a fixture.
class Driver : public ::testing::Test {
protected:
    // The route is put together by hand and not saved, because the driver is handed the route and
    // the key directly. The default reply is a complete stream: one chunk that finishes with
    // "stop", then the end marker.
    Driver() {
        dir_ = h_.folder() / "workers";
        fs::create_directories(dir_);
        fixture_.Post("/v1/chat/completions", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { chat_(req, res); });
        fixture_.start();
        chat_ = llm::testing::EventStream({sse({R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"})});
        records::ChannelModel model{"m1", "M", 32000, 4096, {"text"}, std::nullopt};
        route_ = records::RouteSnapshot{"user-1", "personal",
                                        records::Channel{"c1", "C", fixture_.url("/v1"), "chatCompletions", true, {model}, "ref", "rev"},
                                        model, std::nullopt};
    }
    // Writes a Node module with a shared opening: out() prints one JSON message per line, and
    // lines yields the messages arriving on stdin. The temporary stream is destroyed at the end of
    // the statement, so the file is flushed and closed before a run starts it.
    fs::path script(const std::string& name, const std::string& body) {
        auto path = dir_ / (name + ".mjs");
        std::ofstream(path) << "import { createInterface } from 'node:readline';\n"
                               "const out = (o) => process.stdout.write(JSON.stringify(o) + '\\n');\n"
                               "const lines = createInterface({ input: process.stdin });\n"
                            << body;
        return path;
    }
    // Runs one worker to its end and returns the generation or the error. Events are kept as "name
    // json" strings in order of arrival, which lets tests compare them as text; a test with
    // several runs must clear events_ itself.
    Result<json::Value> run(const fs::path& worker, std::chrono::milliseconds limit = std::chrono::seconds(180)) {
        WorkerRun run{"node", worker, KeyText(kKey), route_, json::Object{}, "g1", &stop_, [this](std::string_view e, const json::Value& p) {
                          // The lock keeps the list whole whichever thread the callback is called
                          // on.
                          std::lock_guard lock(events_lock_);
                          events_.push_back(std::string(e) + " " + json::to_text(p));
                      }};
        run.limit = limit;
        return provider_worker_run(h_.channels(), std::move(run), pending_);
    }
    // Gives the JavaScript statement with which a worker asks for its HTTP exchange. The defaults
    // agree with route_ (m1, 4096, streaming), so a test changes one argument to produce exactly
    // one mismatch.
    static std::string http_line(const std::string& model = "m1", unsigned limit = 4096, bool stream = true) {
        return fmt::format(R"(out({{ type: 'http', body: {{ model: '{}', stream: {}, max_tokens: {}, messages: [] }} }});)", model,
                           stream ? "true" : "false", limit);
    }

    ChannelHarness h_;
    fs::path dir_;
    llm::testing::Fixture fixture_;
    ::tellan::testing::Handler chat_;
    records::RouteSnapshot route_;
    // Runs hold a pointer to this flag. It stays set once raised, so it must be lowered before
    // another run.
    std::atomic<bool> stop_{false};
    // Passed to the driver, which puts the upstream diagnostic here. Runs within one test share
    // it, so an entry left by an earlier run would still be visible.
    json::Value pending_ = json::Object{};
    std::mutex events_lock_;
    std::vector<std::string> events_;
};

// Each script breaks one rule of the line protocol between driver and worker, and the run must end
// with the error that belongs to that rule.
TEST_F(Driver, EndsOnEveryFaultOfTheWorkerWithItsError) {
    struct Case {
        std::string name, body;
        CommandError error;
    };
    const std::string mismatch = "接口适配请求与所选模型不一致";
    // Scripts that write a bad line first then idle for 5 seconds, so the line itself and not an
    // early exit is what the driver meets. Those that send http wait for the first input line. The
    // code 7 in the failed rows is not text: the status 401 decides when present, and otherwise
    // the error is PROVIDER_UNAVAILABLE.
    const Case cases[] = {
        {"exits", "process.exit(0);\n", provider_error("PROVIDER_STREAM_INCOMPLETE")},
        {"not_json", "process.stdout.write('nope\\n'); setTimeout(() => {}, 5000);\n", provider_error("PROVIDER_STREAM_INCOMPLETE")},
        {"bad_type", "out({ type: 'hello' }); setTimeout(() => {}, 5000);\n",
         CommandError("PROVIDER_STREAM_INVALID", "接口适配返回无效事件")},
        {"other_model", "lines.once('line', () => {" + http_line("m2") + "});\n", CommandError("PROVIDER_STREAM_INVALID", mismatch)},
        {"no_stream", "lines.once('line', () => {" + http_line("m1", 4096, false) + "});\n", CommandError("PROVIDER_STREAM_INVALID", mismatch)},
        {"other_limit", "lines.once('line', () => {" + http_line("m1", 4097) + "});\n", CommandError("PROVIDER_STREAM_INVALID", mismatch)},
        {"second_http", "lines.once('line', () => {" + http_line() + http_line() + "});\n",
         CommandError("PROVIDER_STREAM_INVALID", "接口适配请求重复")},
        {"huge_line", "process.stdout.write('x'.repeat(48 * 1024 * 1024 + 1)); setTimeout(() => {}, 5000);\n",
         CommandError("PROVIDER_STREAM_INVALID", "接口适配响应过大")},
        {"failed_401", "out({ type: 'failed', code: 7, status: 401, diagnostic: null });\n", provider_error("X", 401)},
        {"failed_bare", "out({ type: 'failed', code: 7 });\n", provider_error("PROVIDER_UNAVAILABLE")},
        // A result is its generation object; without one the run has no answer.
        {"result_bare", "out({ type: 'result' });\n", CommandError("PROVIDER_STREAM_INVALID", "接口适配返回无效事件")},
        {"result_text", "out({ type: 'result', generation: 'done' });\n",
         CommandError("PROVIDER_STREAM_INVALID", "接口适配返回无效事件")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run(script(c.name, c.body));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
    }
    // Neither a null diagnostic nor an absent one may leave an entry behind. Since pending_ is
    // shared by all the cases, one look at the end covers them.
    EXPECT_EQ(pending_.find("upstreamDiagnostic"), nullptr);
    // The mismatched bodies never reached the provider.
    for (const auto& r : fixture_.received()) EXPECT_EQ(r.body.find("m2"), std::string::npos);
}

// The script plays a whole exchange: it sends events and the request on start, acknowledges each
// chunk, and reports a failure with a diagnostic once the stream has ended.
TEST_F(Driver, ForwardsEventsAcknowledgesChunksAndKeepsTheDiagnostic) {
    auto worker = script("relay", R"(
lines.on('line', (text) => {
  const line = JSON.parse(text);
  if (line.type === 'start') {
    out({ type: 'delta', part: 'reasoning', text: 'think' });
    out({ type: 'wire', event: 'response.created', data: { type: 'response.created' } });
)" + http_line() + R"(
  } else if (line.type === 'chunk') out({ type: 'ack' });
  else if (line.type === 'end') out({ type: 'failed', code: 'PROVIDER_HTTP_ERROR', status: 502, diagnostic: { version: 1 } });
});
)");
    auto outcome = run(worker);
    EXPECT_EQ(outcome.error(), provider_error("PROVIDER_HTTP_ERROR", 502));
    // The diagnostic is kept even though the run fails; it travels beside the error through
    // pending_, not inside it.
    EXPECT_EQ(pending_["upstreamDiagnostic"], json::Value(json::Object{{"version", 1}}));
    // Just the delta and the wire message become events. The http, ack and failed messages steer
    // the driver and are not passed on.
    ASSERT_EQ(events_.size(), 2u);
    // The part name becomes the event name, "reasoning" giving "reasoning_delta", and the payload
    // is reduced to its text. A wire message, by contrast, is passed on whole, with its type.
    EXPECT_EQ(events_[0], R"(reasoning_delta {"text":"think"})");
    EXPECT_EQ(events_[1], R"(wire {"data":{"type":"response.created"},"event":"response.created","type":"wire"})");
    // The script never had the key in its request body; the header is added on the driver's side
    // of the exchange.
    EXPECT_EQ(fixture_.received().back().header("Authorization"), "Bearer " + kKey);
}

// Covers replies other than success, which are handled apart from streams: the body is cleaned and
// limited in size before the worker sees it.
TEST_F(Driver, AnUnsuccessfulAnswerReachesTheWorkerRedactedBoundedAndUnfollowed) {
    // The worker hands back what it received as events.
    auto worker = script("echo", R"(
lines.on('line', (text) => {
  const line = JSON.parse(text);
  if (line.type === 'start') { )" + http_line() + R"( }
  else if (line.type === 'headers') out({ type: 'wire', event: 'headers', data: line });
  else if (line.type === 'chunk') out({ type: 'wire', event: 'chunk', data: { text: Buffer.from(line.data, 'base64').toString('utf8') } });
  else if (line.type === 'end') out({ type: 'failed', code: 'PROVIDER_HTTP_ERROR', status: 400, diagnostic: null });
});
)");
    struct Case {
        int status;
        std::string body, seen;
    };
    // The limit for such a body is 16384 bytes. These two are one byte apart, so they show on
    // which side the limit itself falls.
    const std::string big(16385, 'b'), exact(16384, 'e');
    // Both copies of the key are replaced, not just the first, and the stray byte 0xff becomes the
    // three bytes of U+FFFD, so the worker receives valid UTF-8. A body of 16385 bytes arrives as
    // empty text and is not cut to the first 16384.
    const Case cases[] = {
        {401, "bad key " + kKey + " / " + kKey + " \xff", "bad key [redacted] / [redacted] \xef\xbf\xbd"},
        {400, exact, exact},
        {400, big, ""},
        {307, "moved", "moved"},
    };
    for (const auto& c : cases) {
        // The checks below use fixed positions, so events from the previous case must go first:
        // index 0 is the headers message and index 1 the single chunk.
        events_.clear();
        chat_ = llm::testing::Answer(c.status, c.body, "text/plain", {{"Location", fixture_.url("/elsewhere")}});
        ASSERT_FALSE(run(worker));
        ASSERT_EQ(events_.size(), 2u);
        // Skips the five characters of "wire " to reach the JSON. The line the worker received
        // sits under "data" because the script wrapped it there.
        auto headers = json::parse(events_[0].substr(5)).value()["data"];
        EXPECT_EQ(headers["status"], json::Value(c.status));
        EXPECT_EQ(json::to_text(headers["contentType"]), R"("text/plain")");
        EXPECT_EQ(json::parse(events_[1].substr(5)).value()["data"]["text"].as_string(), c.seen);
    }
    // Four cases make four requests, so the 307 was handed to the worker as an answer and its
    // Location was not requested.
    EXPECT_EQ(fixture_.count(), 4u);
}

// The provider sends one chunk without a finish reason and then stalls, so neither run can end by
// itself: the first is ended by the stop flag, the second by its time limit.
TEST_F(Driver, StopsWithinATickAndEndsAtTheTimeLimit) {
    // Shared with the fixture's handler, which holds the stream open until the flag is set. Shared
    // ownership keeps the flag alive for a handler that outlasts this function.
    auto release = std::make_shared<std::atomic<bool>>(false);
    chat_ = llm::testing::StalledStream({sse({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"})}, release);
    auto worker = script("slow", R"(
lines.on('line', (text) => {
  const line = JSON.parse(text);
  if (line.type === 'start') { )" + http_line() + R"( }
  else if (line.type === 'chunk') out({ type: 'ack' });
});
)");
    // The delay gives node time to start and the exchange time to reach the stalled stream, so the
    // stop comes during a live run.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        stop_ = true;
    });
    auto outcome = run(worker);
    // Joining before stop_ is lowered matters: a late write from this thread would cancel the
    // second run, and a thread still joinable at its destruction would terminate the process.
    stopper.join();
    EXPECT_EQ(outcome.error(), provider_error("PROVIDER_CANCELLED"));

    // Left raised, the flag would cancel the next run, and the time limit would not be what is
    // tested.
    stop_ = false;
    const auto started = std::chrono::steady_clock::now();
    outcome = run(worker, std::chrono::milliseconds(600));
    EXPECT_EQ(outcome.error(), provider_error("PROVIDER_TIMEOUT"));
    // Measured around the whole run, so starting node and ending the worker must fit as well: 600
    // ms of limit within 3 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Lets handlers still held in the stalled stream finish before the fixture is taken down.
    release->store(true);
}

// The real worker scripts and node, over each protocol's fixture.
class Generation : public ::testing::Test {
protected:
    // The three fixed paths and the Gemini pattern share provider_, so a test sets one handler
    // whatever the protocol. Gemini needs a pattern because its address contains the model name.
    Generation() : codex_exe_("TELLAN_CODEX_EXE", std::string(TELLAN_TEST_CODEX_EXE)) {
        for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages"})
            fixture_.Post(path, [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { provider_(req, res); });
        fixture_.Post(R"(/v1beta/models/(.+))", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { provider_(req, res); });
        fixture_.start();
    }
    // Saves a channel of `protocol` and gives its route.
    records::RouteSnapshot route(std::string protocol, std::string model_extra = "", std::string base = "/v1") {
        // model_extra is spliced into the model's JSON, so it must begin with a comma, as in
        // ,"thinking":"enabled".
        auto saved = h_.save("P", kKey, model_json("m1", 32000, 4096, model_extra), fixture_.url(base), protocol);
        auto db = h_.db();
        // Validating against the database gives a route with the stored channel's real revision,
        // which the records are later compared with.
        return route_validate(db, "user-1", saved["id"].as_string(), "m1").value();
    }
    // Runs the full path, from route and request to stored record. An id used twice in one test
    // would name the same record, so tests with several generations pass their own.
    Result<json::Value> generate(const records::RouteSnapshot& r, std::string request, std::string id = "gen-000001") {
        ChannelGenerationRequest req{r, id, "conv-1", json::parse(request).value(), &stop_,
                                     [this](std::string_view e, const json::Value& p) {
                                         std::lock_guard lock(events_lock_);
                                         events_.push_back(std::string(e) + " " + json::to_text(p));
                                     }};
        return channel_generation_start(h_.state(), std::move(req));
    }
    // Gives a null value when no record exists, so comparisons on it fail cleanly; an error from
    // the read itself is not hidden.
    json::Value stored(const std::string& id = "gen-000001") {
        return agent_generation_read(h_.channels(), "user-1", id).value().value_or(json::Value());
    }

    // Declared first so that it is constructed before the harness and destroyed after it: the
    // setting spans the harness's whole life.
    EnvVar codex_exe_;
    ChannelHarness h_;
    llm::testing::Fixture fixture_;
    ::tellan::testing::Handler provider_;
    std::atomic<bool> stop_{false};
    std::mutex events_lock_;
    std::vector<std::string> events_;
};

// One request in the Responses form serves all protocols. The tests then check what the worker
// made of it for the provider at hand.
const std::string kToolRequest =
    R"({"instructions":"Be brief.","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
    R"("tools":[{"type":"function","name":"lookup","description":"Look up","parameters":{"type":"object","properties":{"q":{"type":"integer"}}}}]})";

// Follows a successful generation from end to end: the record returned, the events sent on the
// way, the request the provider got, and the record as read back.
TEST_F(Generation, ChatCompletionsSettleWithToolCallsByIndexAndAreReadBackLocally) {
    provider_ = llm::testing::EventStream({testing::chat_stream()});
    auto r = route("chatCompletions");
    auto record = generate(r, kToolRequest);
    ASSERT_TRUE(record) << record.error();
    const auto& result = (*record)["result"];
    EXPECT_EQ(result["content"], json::Value("Hello"));
    EXPECT_EQ(result["role"], json::Value("assistant"));
    // The stream yields two calls, which must come out in index order. Their arguments stay JSON
    // text, "{\"q\":1}", and are not parsed into an object.
    ASSERT_EQ(result["toolCalls"].as_array().size(), 2u);
    EXPECT_EQ(result["toolCalls"].as_array()[0]["id"], json::Value("call_a"));
    EXPECT_EQ(result["toolCalls"].as_array()[0]["function"]["arguments"], json::Value("{\"q\":1}"));
    EXPECT_EQ((*record)["state"], json::Value("settled"));
    EXPECT_TRUE((*record)["errorCode"].is_null());
    EXPECT_EQ((*record)["inputTokens"], json::Value(11));
    EXPECT_EQ((*record)["cachedInputTokens"], json::Value(2));
    EXPECT_EQ((*record)["usageKnown"], json::Value(true));
    EXPECT_EQ((*record)["conversationId"], json::Value("conv-1"));
    EXPECT_EQ((*record)["channelRevision"], json::Value(r.channel->revision));
    // The two pieces add up to the stored "Hello". Comparing the whole list also shows that tool
    // calls and usage cause no events of their own.
    EXPECT_EQ(events_, (std::vector<std::string>{R"(content_delta {"text":"Hel"})", R"(content_delta {"text":"lo"})"}));

    // What the provider received: the route's model and limit, the tools in chat form, the key.
    const auto sent = fixture_.received().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + kKey);
    auto body = json::parse(sent.body).value();
    EXPECT_EQ(body["model"], json::Value("m1"));
    EXPECT_EQ(body["max_tokens"], json::Value(4096));
    // The instructions have no field of their own in chat form, so they become a system message
    // ahead of the user's.
    EXPECT_EQ(body["messages"].as_array()[0], json::parse(R"({"content":"Be brief.","role":"system"})").value());
    // The field must be absent, not null: find gives a null pointer only when the key is not
    // there.
    EXPECT_EQ(body["messages"].as_array()[1].find("reasoning_content"), nullptr);
    EXPECT_EQ(body["tools"].as_array()[0]["function"]["name"], json::Value("lookup"));

    EXPECT_EQ(stored(), *record);
    // The command reads it locally through the installed reader.
    install_generation_records(h_.state(), h_.shared_channels());
    const auto* reader = h_.state().try_get<services::GenerationRecords>();
    // The reader looks up by account as well as id. The same id asked for by user-2 gives an empty
    // answer, not an error.
    EXPECT_EQ(reader->read("user-1", "gen-000001").value(), *record);
    EXPECT_FALSE(reader->read("user-2", "gen-000001").value());
}

// The same request goes through the three other protocols. Each run has its own id, so the records
// do not replace one another.
TEST_F(Generation, ResponsesAnthropicAndGeminiStreamsSettle) {
    provider_ = llm::testing::EventStream({testing::responses_stream()});
    auto responses = generate(route("responses"), kToolRequest, "gen-resp-1");
    ASSERT_TRUE(responses) << responses.error();
    EXPECT_EQ((*responses)["result"]["content"], json::Value("Hi"));
    EXPECT_EQ(json::parse(fixture_.received().back().body).value()["max_output_tokens"], json::Value(4096));
    // Checked before the later runs, because events_ is not cleared in this test and keeps
    // growing.
    EXPECT_EQ(events_.size(), 3u);

    provider_ = llm::testing::EventStream({testing::anthropic_stream()});
    auto claude = generate(route("anthropic", R"(,"thinking":"enabled")"), kToolRequest, "gen-claude-1");
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ((*claude)["inputTokens"], json::Value(7));
    EXPECT_EQ((*claude)["result"]["toolCalls"].as_array()[0]["function"]["arguments"], json::Value("{\"q\":3}"));
    EXPECT_EQ((*claude)["result"]["reasoning"], json::Value("hmm"));
    const auto claude_sent = fixture_.received().back();
    EXPECT_EQ(claude_sent.header("x-api-key"), kKey);
    EXPECT_EQ(claude_sent.header("anthropic-version"), "2023-06-01");
    // Thinking switched on in the saved model reaches the request as a budget of 2048, below the
    // model's output limit of 4096.
    EXPECT_EQ(json::parse(claude_sent.body).value()["thinking"], json::parse(R"({"budget_tokens":2048,"type":"enabled"})").value());

    provider_ = llm::testing::EventStream({testing::gemini_stream()});
    auto gemini = generate(route("gemini", "", "/v1beta"), kToolRequest, "gen-gemini-1");
    ASSERT_TRUE(gemini) << gemini.error();
    EXPECT_EQ((*gemini)["outputTokens"], json::Value(6));
    EXPECT_EQ((*gemini)["result"]["content"], json::Value("Yo"));
    const auto gemini_sent = fixture_.received().back();
    // The model name travels in the path for Gemini, not in the body, and the query asks for the
    // reply as an event stream.
    EXPECT_EQ(gemini_sent.path, "/v1beta/models/m1:streamGenerateContent");
    EXPECT_EQ(gemini_sent.query, "alt=sse");
    EXPECT_EQ(gemini_sent.header("x-goog-api-key"), kKey);
}

TEST_F(Generation, ARejectedKeyNeverLeavesTheProcessAndTheFailureIsStored) {
    // The provider repeats the key twice in its error text, so the key could come back in through
    // the reply as well as leak out from the request.
    const std::string echoed = R"({"error":{"message":"Incorrect API key provided: )" + kKey + " and again " + kKey +
                               R"(","type":"invalid_request_error","code":"invalid_api_key"}})";
    // The worker waits for this answer, so it is still running while its /proc entry is read.
    auto read = std::make_shared<std::atomic<bool>>(false);
    provider_ = [read, answer = llm::testing::Answer(401, echoed, "application/json", {{"x-request-id", "req_123"}})](
                    const ::tellan::testing::Request& request, ::tellan::testing::Response& response) {
        // Waits at most 1000 times 10 ms, about 10 seconds, so a worker that is never inspected
        // cannot hang the test. The flag stays set, and the second generation is answered at once.
        for (int i = 0; i < 1000 && !*read; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer(request, response);
    };
    auto r = route("chatCompletions");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Filled by the started callback during the first run and searched after both runs have ended.
    std::string environ_text, cmdline_text;
    // Read the worker's environment and arguments while it runs.
    WorkerRun peek{"node", provider_worker_scripts_write(h_.channels()).value(), route_channel_key(h_.channels(), "user-1", r).value(),
                   r, json::parse(kToolRequest).value(), "gen-key-1", &stop_, nullptr};
    // Called with the worker's process id. The /proc files exist while the process does, hence the
    // held answer; both are read in full, as their entries are separated by NUL bytes and not by
    // lines.
    peek.started = [&](int pid) {
        std::ifstream env("/proc/" + std::to_string(pid) + "/environ"), cmd("/proc/" + std::to_string(pid) + "/cmdline");
        environ_text.assign(std::istreambuf_iterator<char>(env), {});
        cmdline_text.assign(std::istreambuf_iterator<char>(cmd), {});
        *read = true;
    };
    json::Value pending = json::Object{};
    // This run goes straight to the driver, because that is where the started hook can be set. The
    // next one takes the normal path, which also stores the failure.
    auto direct = provider_worker_run(h_.channels(), std::move(peek), pending);
    auto record = generate(r, kToolRequest, "gen-key-2");
    // Capture covers both runs, so output printed by either would be found in the search below.
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(direct.error(), CommandError("AI_KEY_REJECTED", "服务拒绝认证，请检查此渠道的 API Key 和访问权限"));
    EXPECT_EQ(record.error().code, "AI_KEY_REJECTED");
    const auto failed = stored("gen-key-2");
    EXPECT_EQ(failed["state"], json::Value("failed"));
    EXPECT_EQ(failed["errorCode"], json::Value("AI_KEY_REJECTED"));
    // The diagnostic keeps what helps to explain the refusal: a reason, the provider's own code
    // and the request id from the headers. The echoed message text must not carry the key along.
    EXPECT_EQ(failed["upstreamDiagnostic"]["reason"], json::Value("authentication"));
    EXPECT_EQ(failed["upstreamDiagnostic"]["providerCode"], json::Value("invalid_api_key"));
    EXPECT_EQ(failed["upstreamDiagnostic"]["requestId"], json::Value("req_123"));

    // If both reads had come back empty, the search for the key in them would pass without proving
    // anything.
    EXPECT_FALSE(environ_text.empty() && cmdline_text.empty());
    for (const auto& text : {environ_text, cmdline_text, out, json::to_text(pending), json::to_text(failed)})
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    // Looks through the files the harness, the save and both runs left behind, in binary mode so
    // that database files are searched byte for byte.
    for (const auto& entry : fs::recursive_directory_iterator(h_.folder())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find(kKey), std::string::npos) << entry.path();
    }
}

TEST_F(Generation, TerminalAnswersLimitsAndFailuresAreStoredAsSuch) {
    auto r = route("chatCompletions");
    // A finish reason of "length" means the answer was cut off by the output limit. That is not a
    // failure: the caller still gets the record, marked incomplete, with the reason beside the
    // result.
    provider_ = llm::testing::EventStream({sse({R"({"choices":[{"index":0,"delta":{"content":"cut"},"finish_reason":"length"}]})", "[DONE]"})});
    auto limited = generate(r, kToolRequest, "gen-term-1");
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ((*limited)["state"], json::Value("incomplete"));
    EXPECT_EQ((*limited)["errorCode"], json::Value("UPSTREAM_OUTPUT_LIMIT"));
    EXPECT_EQ((*limited)["result"]["providerTerminal"]["reason"], json::Value("max_output_tokens"));

    // A body over the stream limit ends the exchange: the worker reports the provider unavailable.
    auto limits = std::make_shared<TransportLimits>();
    // Lowered to 1 MiB, 1048576 bytes, so the limit can be reached with a small stream. It stays
    // in force for the rest of this test.
    limits->stream_body = 1 << 20;
    h_.channels().limits = limits;
    provider_ = llm::testing::BulkStream((1 << 20) + 1);
    EXPECT_EQ(generate(r, kToolRequest, "gen-big-1").error().code, "PROVIDER_UNAVAILABLE");
    // A stream of exactly the limit passes the size check and fails for another reason, as an
    // incomplete stream. The different code shows that the limit itself is still allowed.
    provider_ = llm::testing::BulkStream(1 << 20);
    EXPECT_EQ(generate(r, kToolRequest, "gen-big-2").error().code, "PROVIDER_STREAM_INCOMPLETE");

    // A wrong route: another account's.
    auto other = r;
    // Only the owner is changed, so the channel, model and key would otherwise do.
    other.ownerId = "user-2";
    EXPECT_EQ(generate(other, kToolRequest, "gen-owner-1").error().code, "AI_CHANNEL_OWNER");
    // The refusal is recorded as well, and it is found under user-1, the account that stored()
    // reads, not under the owner named in the route.
    EXPECT_EQ(stored("gen-owner-1")["errorCode"], json::Value("AI_CHANNEL_OWNER"));
    // Without a generation id the record is kept under the empty id.
    provider_ = llm::testing::EventStream({sse({R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})"})});
    // This stream has a finish reason but no [DONE] marker, and the generation still succeeds.
    ASSERT_TRUE(generate(r, kToolRequest, ""));
    EXPECT_EQ(h_.column("SELECT COUNT(*) FROM generations WHERE id=''"), std::vector<std::string>{"1"});
}

// Checks the fixtures themselves: the streams used above are read by the providers' client
// libraries. Should a stream be malformed, the worker tests would be proving the wrong thing.
TEST(ProviderFixtures, TheOfficialClientsReadEachStreamOnce) {
    llm::testing::Fixture fixture;
    fixture.Post("/v1/chat/completions", llm::testing::EventStream({testing::chat_stream()}));
    fixture.Post("/v1/responses", llm::testing::EventStream({testing::responses_stream()}));
    fixture.Post("/v1/messages", llm::testing::EventStream({testing::anthropic_stream()}));
    fixture.Post(R"(/v1beta/models/m1:streamGenerateContent)", llm::testing::EventStream({testing::gemini_stream()}));
    fixture.Get("/v1/models", llm::testing::Answer(200, R"({"object":"list","data":[{"id":"m1","object":"model","created":1,"owned_by":"x"}]})"));
    fixture.start();
    process::Launch launch;
    launch.argv = {"node", TELLAN_TEST_READ_STREAMS, TELLAN_TEST_CLIENTS_DIR, fixture.url()};
    // Passes on just these variables, so provider settings in the developer's own environment
    // cannot change what the clients do.
    launch.keep_env = {"PATH", "HOME", "TMPDIR"};
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Pipe;
    auto read = process::run(launch, std::chrono::seconds(60));
    // Tells apart a script that ran and failed, whose stderr is shown, from one that could not be
    // run, whose launch error is shown.
    ASSERT_TRUE(read && read->exit.ok()) << (read ? read->err : read.error());
    // The whole output is compared, so a piece that is missing, repeated or out of order fails the
    // test.
    EXPECT_EQ(read->out, "chat text:Hello\n"
                         "chat tool:call_a:lookup:{\"q\":1}\n"
                         "chat tool:call_b:lookup:{\"q\":2}\n"
                         "models:m1\n"
                         "responses text:Hi\n"
                         "claude thinking:hmm\n"
                         "claude tool:lookup:{\"q\":3}\n"
                         "gemini text:Yo\n"
                         "gemini tool:lookup:{\"q\":4}\n");
}

// A save answers as the store holds it: refused, nothing is stored; stored, it succeeded.
TEST(GenerationRecords, ASaveThatFailsStoresNothing) {
    ChannelHarness h;
    const json::Value record = json::Object{{"generationId", "g-1"}, {"state", "settled"}, {"billingScope", "personal"}};
    // The first save goes through before the trigger exists, so the refusal later on can be put
    // down to the trigger and not to the shape of the record.
    ASSERT_TRUE(generation_record_save(h.channels(), "user-1", record));
    EXPECT_EQ(h.column("SELECT json_extract(body,'$.state') FROM generations WHERE id='g-1'"),
              std::vector<std::string>{"settled"});
    // Makes the insert into writer_starts fail while the generations table stays writable. A save
    // touches both tables, so this would expose a row written without its partner.
    h.exec("CREATE TRIGGER refuse_starts BEFORE INSERT ON writer_starts BEGIN SELECT RAISE(ABORT, 'full'); END");
    json::Value next = record;
    next["generationId"] = "g-2";
    EXPECT_EQ(generation_record_save(h.channels(), "user-1", next).error(),
              CommandError("AI_CHANNEL_STORAGE", "模型配置记录不可用"));
    // The generation row must be gone together with the refused one; a caller told of an error
    // finds no half-saved record.
    EXPECT_TRUE(h.column("SELECT id FROM generations WHERE id='g-2'").empty());
}

// A record still marked streaming is believed while its writer lives, is the same process that
// began it, and has written recently. The cases break these conditions one at a time.
TEST(GenerationRecords, AStreamingRecordOfAGoneOrSilentWriterIsInterrupted) {
    ChannelHarness h;
    process::Launch launch;
    // A real process that does nothing stands in for the writer, so its id is alive until the test
    // kills it.
    launch.argv = {"sleep", "30"};
    auto writer = process::Child::start(launch).value();
    // The start time tells this process from a later one given the same id, since the system
    // reuses process ids.
    const auto start = process_start_ticks(writer.pid());
    const std::int64_t now = UtcTime::now().seconds;
    // Writes a streaming record as if another process had made it: the row first, then its writer
    // entry, whose process id and start time are replaced with the ones given. The key joins
    // account and id with a newline and must match in both places.
    auto put = [&](const std::string& id, std::int64_t pid, std::int64_t updated, std::uint64_t ticks) {
        auto db = h.db();
        auto st = db.prepare("INSERT OR REPLACE INTO generations VALUES('user-1',?,?,?,?)").value();
        ASSERT_TRUE(st.bind(1, id).bind(2, R"({"generationId":")" + id + R"(","state":"streaming","billingScope":"personal"})")
                        .bind(3, pid).bind(4, updated).run());
        ASSERT_TRUE(writer_start_record(db, "generation", "user-1\n" + id));
        auto side = db.prepare("UPDATE writer_starts SET pid=?, start=? WHERE key=?").value();
        ASSERT_TRUE(side.bind(1, pid).bind(2, static_cast<std::int64_t>(ticks)).bind(3, "user-1\n" + id).run());
    };
    struct Case {
        std::string id;
        std::int64_t age;
        std::uint64_t ticks;
        std::string state;
    };
    // The silence limit lies between the ages used, 238 and 242 seconds; keeping off the limit
    // itself leaves room for a second to pass before the read. In the last case the process is
    // alive and the record 5 seconds old, so the start time, off by 7, is the sole reason to fail
    // it.
    for (const auto& c : {Case{"live-240", 238, start, "streaming"}, Case{"silent-241", 242, start, "failed"},
                          Case{"reused-pid", 5, start + 7, "failed"}}) {
        put(c.id, writer.pid(), now - c.age, c.ticks);
        auto record = agent_generation_read(h.channels(), "user-1", c.id).value().value();
        EXPECT_EQ(record["state"], json::Value(c.state)) << c.id;
        if (c.state == "failed") {
            EXPECT_EQ(record["errorCode"], json::Value("PROVIDER_INTERRUPTED"));
        }
    }
    // Fresh and with the right start time, so the killed process is all that can make this record
    // fail.
    put("gone", writer.pid(), now, start);
    writer.kill();
    EXPECT_EQ(agent_generation_read(h.channels(), "user-1", "gone").value()->find("errorCode")->as_string(), "PROVIDER_INTERRUPTED");
    // The read also writes its verdict back: the stored row now says failed, not just the value
    // returned.
    EXPECT_EQ(h.column("SELECT json_extract(body,'$.state') FROM generations WHERE id='gone'"), std::vector<std::string>{"failed"});
    // An unknown id is a successful read with nothing in it, which callers can tell apart from the
    // storage error below.
    EXPECT_FALSE(agent_generation_read(h.channels(), "user-1", "none").value());
    // The body is a lone brace, which is not valid JSON. The row exists, so the read must report
    // it as unreadable and not as missing.
    h.exec("INSERT INTO generations VALUES('user-1','bad','{',1,1)");
    EXPECT_EQ(agent_generation_read(h.channels(), "user-1", "bad").error(), CommandError("AI_CHANNEL_STORAGE", "模型请求记录不可读"));
}

}  // namespace
}  // namespace tellan::ai_channels
