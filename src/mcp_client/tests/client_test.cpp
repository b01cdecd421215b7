/*
 * Exercises the MCP client from its event-stream parser up to whole sessions over stdio and HTTP.
 * The parser tests feed EventStream by hand in chunks; the others build a transport, give it to
 * Client::connect for the handshake, and then make calls with a time limit. The peers are Node
 * processes or an in-process RouteServer whose routes write the JSON-RPC answers. A handler passed
 * to connect answers what the server asks during a call, and the test then reads what the handler
 * recorded. Several tests time a close against a limit chosen to lie below the delay it must not
 * wait for.
 */
#include <gtest/gtest.h>
#include "helpers/route_server.hpp"
#include "helpers/process_state.hpp"
#include <signal.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <mutex>

#include "mcp_client/client.hpp"
#include "mcp_client/event_stream.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp {
namespace {

using namespace std::chrono_literals;
using testing::everything_script;
using testing::scripted_script;
using testing::stdio_peer;

// The result must have a non-empty content array whose first item carries a text; later items are
// ignored.
std::string text_of(const json::Value& result) {
    const auto& content = result.find("content")->as_array();
    return content.at(0).find("text")->as_string();
}

TEST(EventStream, SplitsEventsWhateverTheLineEndsAndChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> events;  // type and data of each
        std::string last_event_id;
        // Stays empty unless a valid number was read: "retry: 10" gives 10ms, "retry: 1x" leaves
        // it unset.
        std::optional<std::chrono::milliseconds> retry;
    };
    // The chunks of a case are fed one after another, so a line may be cut anywhere. In the
    // keep-alive case "data:" and "no-space\r" join into one line, and the lone "\r" after it is
    // the blank line that ends the event. The comment line before it yields no event of its own.
    const Case cases[] = {
        {{"data: {\"a\":1}\n\n"}, {"message {\"a\":1}"}, "", std::nullopt},
        {{"event: message\r\nid: 7\r\ndata: x\r\n\r\n"}, {"message x"}, "7", std::nullopt},
        {{"data: one\ndata: two\n\n"}, {"message one\ntwo"}, "", std::nullopt},
        {{": keep-alive\n\n", "data:", "no-space\r", "\r"}, {"message no-space"}, "", std::nullopt},
        {{"data: a\n\ndata: b\n"}, {"message a"}, "", std::nullopt},  // an unclosed event at the end is dropped
        {{"retry: 10\n\n"}, {}, "", 10ms},
        {{"retry: 1x\n\n"}, {}, "", std::nullopt},
        // The type goes with its event only; an id stays until another replaces it, and an
        // event with no data line sets it too.
        {{"event: ping\ndata: {}\n\ndata: b\n\n"}, {"ping {}", "message b"}, "", std::nullopt},
        {{"id: 4\ndata: a\n\ndata: b\n\nid: 5\n\n"}, {"message a", "message b"}, "5", std::nullopt},
        // The SDK's priming event: an id, a reconnection time and empty data.
        {{"id: p-1\nretry: 500\ndata: \n\n"}, {"message "}, "p-1", 500ms},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Type and data are joined by one space, so an event with empty data is recorded as
        // "message " with the space at its end.
        EventStream s([&](const Event& e) { got.push_back(std::string(e.type) + " " + std::string(e.data)); },
                      kMaxMessageBytes);
        for (const auto& chunk : c.chunks) EXPECT_TRUE(s.feed(chunk));
        // Tells the parser that no more input comes; the case ending in "data: b\n" checks that
        // this does not deliver the event still open.
        s.finish();
        EXPECT_EQ(got, c.events) << c.chunks.front();
        EXPECT_EQ(s.last_event_id(), c.last_event_id) << c.chunks.front();
        EXPECT_EQ(s.retry(), c.retry) << c.chunks.front();
    }
}

// The bound is 15 bytes and applies both to a single line and to the data gathered for one event.
TEST(EventStream, ALineOrAnEventPastTheBoundEndsTheStream) {
    struct Case {
        std::vector<std::string> chunks;
        bool within;
        std::size_t delivered;
    };
    const std::string nine(9, 'x');
    // "data: " is 6 bytes, so with nine x's the line is exactly 15 and still passes. In the second
    // case the sixteenth byte comes in the next chunk, so the length has to be counted across
    // chunks. In the third each line fits, but the joined data is 9 + 1 + 9 = 19 bytes, counting
    // the newline between them.
    const Case cases[] = {
        {{"data: " + nine + "\n\n"}, true, 1},                            // a line of 15 bytes, 9 of data
        {{"data: " + nine, "x\n\n"}, false, 0},                           // a line of 16 bytes
        {{"data: " + nine + "\n", "data: " + nine + "\n\n"}, false, 0},   // data of 19 bytes in two lines
        {{"data: a\n\n", std::string(16, 'y'), "data: b\n\n"}, false, 1},  // nothing after the fault
    };
    for (const auto& c : cases) {
        std::size_t delivered = 0;
        EventStream s([&](const Event&) { ++delivered; }, 15);
        bool within = true;
        // feed stands on the left of && so that it runs for each chunk even after one has failed.
        // The other way round, "data: b" in the last case would not be fed, and the test could not
        // show that it is ignored.
        for (const auto& chunk : c.chunks) within = s.feed(chunk) && within;
        EXPECT_EQ(within, c.within) << c.chunks.front();
        EXPECT_EQ(delivered, c.delivered) << c.chunks.front();
    }
}

// Answers elicitations as a person would, recording what was asked.
class FormHandler : public Handler {
public:
    // What is advertised here decides which tools server-everything offers, as the tool list in
    // the handshake test shows.
    json::Value capabilities() const override {
        return json::object({{"elicitation", json::object({{"form", json::Object{}}, {"url", json::Object{}}})}});
    }
    std::expected<json::Value, RpcError> request(const ServerRequest& r) override {
        // Requests other than elicitation get the default handler's answer.
        if (r.method != "elicitation/create") return Handler::request(r);
        asked = r.params;
        return json::object({{"action", "accept"},
                             {"content", json::object({{"name", "Ada"}, {"check", true}, {"integer", 7}})}});
    }
    // Holds the params of the latest elicitation; the test reads it once the tool call has
    // returned.
    json::Value asked;
};

// The parameter picks the transport: false runs the server on stdio, true on loopback HTTP.
class Everything : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<Transport> transport() {
        if (!GetParam()) return stdio_peer({everything_script(), "stdio"});
        // Kept in the fixture because the server process stops when this value is destroyed, and
        // it has to outlive the transport returned here.
        peer_ = testing::HttpPeer::start();
        auto t = http_transport({peer_->url(), {}, {}});
        // Thrown rather than asserted, since gtest's ASSERT macros work only in functions that
        // return void.
        if (!t) throw std::runtime_error(t.error().message);
        return std::move(*t);
    }
    std::optional<testing::HttpPeer> peer_;
};

TEST_P(Everything, HandshakeTakesTheServersRevisionAndToolsAnswer) {
    auto handler = std::make_shared<FormHandler>();
    auto client = Client::connect(transport(), {.handler = handler});
    ASSERT_TRUE(client) << client.error().message;
    auto& c = **client;
    EXPECT_EQ(c.protocol_version(), "2025-11-25");
    EXPECT_EQ(c.server_info().find("name")->as_string(), "mcp-servers/everything");

    auto tools = c.list_tools(10s);
    ASSERT_TRUE(tools) << tools.error().message;
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.find("name")->as_string());
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    // Tools that need elicitation exist because the handler advertised it.
    EXPECT_NE(std::find(names.begin(), names.end(), "trigger-elicitation-request"), names.end());
    // FormHandler does not advertise sampling, so the tool that needs it must be missing.
    EXPECT_EQ(std::find(names.begin(), names.end(), "trigger-sampling-request"), names.end());

    auto echo = c.call_tool("echo", json::object({{"message", "héllo"}}), 10s);
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(text_of(*echo), "Echo: héllo");

    // The server asks the user in the middle of a call; the answer reaches it unchanged.
    auto asked = c.call_tool("trigger-elicitation-request", json::Value(), 10s);
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_TRUE(handler->asked.find("requestedSchema"));
    EXPECT_NE(json::to_text(*asked).find("Ada"), std::string::npos);

    // A server may refuse an unknown tool with a result marked isError or with a JSON-RPC error,
    // and either one passes.
    auto bad = c.call_tool("no-such-tool", json::Value(), 10s);
    if (bad) EXPECT_TRUE(bad->find("isError") && bad->find("isError")->as_bool());
    else EXPECT_EQ(bad.error().kind, Failure::Kind::rpc);

    c.close();
    EXPECT_FALSE(c.open());
    // A call on a closed client has to fail as closed, not run into its one-second timeout.
    auto after = c.call_tool("echo", json::object({{"message", "x"}}), 1s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, Failure::Kind::closed);
}

INSTANTIATE_TEST_SUITE_P(StdioAndHttp, Everything, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http" : "Stdio"; });

TEST(Client, AsksForTheNewestRevisionAndRefusesAnUnknownAnswer) {
    // The scripted server answers with 2025-06-18 rather than the 2025-11-25 seen elsewhere in
    // these tests, and the client must adopt the revision it was given.
    auto client = Client::connect(stdio_peer({scripted_script(), "plain"}), {});
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->protocol_version(), "2025-06-18");

    auto old = Client::connect(stdio_peer({scripted_script(), "old-revision"}), {});
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().kind, Failure::Kind::protocol);
}

// Each tool makes the scripted server send a request of its own to the client and return the
// client's whole reply as the text of the result.
TEST(Client, DefaultHandlerAnswersPingAndRootsAndRefusesSampling) {
    auto client = Client::connect(stdio_peer({scripted_script(), "plain"}), {});
    ASSERT_TRUE(client);
    struct Case {
        const char* tool;
        const char* expected;
    };
    // Replies are compared as text, so the order of keys counts. -32601 is JSON-RPC's "method not
    // found", and the refused method's name is the message.
    const Case cases[] = {
        {"ping", R"({"id":1000,"jsonrpc":"2.0","result":{}})"},
        {"roots", R"({"id":1000,"jsonrpc":"2.0","result":{"roots":[]}})"},
        {"sample", R"({"error":{"code":-32601,"message":"sampling/createMessage"},"id":1000,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        auto r = (*client)->call_tool(c.tool, json::Value(), 5s);
        ASSERT_TRUE(r) << c.tool;
        auto got = json::parse(text_of(*r));
        ASSERT_TRUE(got);
        got->as_object()["id"] = 1000;  // the server numbers its own requests
        EXPECT_EQ(json::to_text(*got), c.expected) << c.tool;
    }
}

TEST(Client, UnansweredRequestTimesOutAndTheConnectionStaysUsable) {
    auto client = Client::connect(stdio_peer({scripted_script(), "plain"}), {});
    ASSERT_TRUE(client);
    auto hang = (*client)->call_tool("hang", json::Value(), 200ms);
    ASSERT_FALSE(hang);
    EXPECT_EQ(hang.error().kind, Failure::Kind::timeout);
    // A second call on the same client shows that the timeout ended only the one request.
    EXPECT_TRUE((*client)->call_tool("pid", json::Value(), 5s));
}

// A handler waiting for the user is told when the connection ends.
class WaitingHandler : public Handler {
public:
    std::expected<json::Value, RpcError> request(const ServerRequest& r) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        started = true;
        // The predicate is constantly false and nothing notifies cv, so the wait ends only by the
        // stop request of r.closing or after 60 s. In both cases wait_for returns false, which
        // leaves stop_requested to tell them apart.
        bool stopped = !cv.wait_for(lock, r.closing, 60s, [] { return false; });
        released = r.closing.stop_requested() && stopped;
        return json::Object{};
    }
    // Atomic because the test thread polls started while the handler runs.
    std::atomic<bool> started{false}, released{false};
};

TEST(Client, CloseReleasesHandlersThatWait) {
    auto handler = std::make_shared<WaitingHandler>();
    auto client = Client::connect(stdio_peer({scripted_script(), "plain"}), {.handler = handler});
    ASSERT_TRUE(client);
    // The call needs a thread of its own: the server's ping is held by the handler, so the call
    // would block the test until the close.
    std::thread caller([&] { (void)(*client)->call_tool("ping", json::Value(), 60s); });
    while (!handler->started) std::this_thread::yield();
    // Timing begins once the handler has started, so the close meets a request in progress.
    auto t0 = std::chrono::steady_clock::now();
    (*client)->close();
    caller.join();
    EXPECT_TRUE(handler->released);
    // The time includes the join, so both the close and the pending call must finish far sooner
    // than the 60 s either could wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

bool alive(pid_t pid) { return tellan::testing::process_running(pid); }

TEST(StdioTransport, ServerIgnoringEndOfInputIsKilledAfterTheGrace) {
    // The 500ms is the grace between the end of input and the kill.
    auto client = Client::connect(stdio_peer({scripted_script(), "ignore-eof"}, 500ms), {});
    ASSERT_TRUE(client);
    auto r = (*client)->call_tool("pid", json::Value(), 5s);
    ASSERT_TRUE(r);
    pid_t pid = static_cast<pid_t>(
        json::parse(text_of(*r))->find("result")->find("pid")->as_u64());
    auto t0 = std::chrono::steady_clock::now();
    (*client)->close();
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower limit sits 50ms under the grace to allow for timer slack; it shows that the server
    // was given its time before the kill.
    EXPECT_GE(took, 450ms);
    // Checked without polling, so the process must be gone when close returns.
    EXPECT_FALSE(alive(pid));
}

TEST(StdioTransport, ServerEndingOnEndOfInputIsNotWaitedForAndItsGroupIsGone) {
    auto client = Client::connect(stdio_peer({scripted_script(), "grandchild"}), {});
    ASSERT_TRUE(client);
    auto r = (*client)->call_tool("pid", json::Value(), 5s);
    ASSERT_TRUE(r);
    auto v = json::parse(text_of(*r));
    pid_t grandchild = static_cast<pid_t>(v->find("result")->find("grandchild")->as_u64());
    // Without this check a grandchild that had not run at all would pass the last expectation.
    ASSERT_TRUE(alive(grandchild));
    auto t0 = std::chrono::steady_clock::now();
    (*client)->close();
    // stdio_peer's default grace is 2 s, so a close that sat it out would exceed this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // SIGKILL is delivered asynchronously; the kill itself is already sent.
    for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives the grandchild up to 100 polls of 10ms, about one second, to disappear.
    EXPECT_FALSE(alive(grandchild));
}

TEST(HttpTransport, CloseLeavesBehindAnAnswerTheServerHoldsOpen) {
    ::tellan::testing::RouteServer server;
    server.Post("/mcp", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        auto m = json::parse(req.body).value();
        if (!m.find("id")) {
            res.status = 202;
            return;
        }
        // The id is put back as JSON text, so a number stays a number and a string keeps its
        // quotes.
        std::string id = json::to_text(*m.find("id"));
        if (m.find("method")->as_string() == "initialize") {
            res.set_content(R"({"jsonrpc":"2.0","id":)" + id +
                                R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"silent","version":"1"}}})",
                            "application/json");
            return;
        }
        // Any other request: an event stream that stays silent for a while.
        res.set_chunked_content_provider("text/event-stream", [](size_t, ::tellan::testing::Sink& sink) {
            std::this_thread::sleep_for(1500ms);
            sink.done();
            return true;
        });
    });
    // Bound before the serving thread starts, because the client's URL needs the port number.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    {
        HttpTransportOptions o{"http://127.0.0.1:" + std::to_string(port) + "/mcp", {}, {}};
        o.close_wait = 200ms;
        auto client = Client::connect(std::move(*http_transport(o)), {});
        ASSERT_TRUE(client) << client.error().message;
        auto r = (*client)->call_tool("anything", json::Value(), 300ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Failure::Kind::timeout);
        auto t0 = std::chrono::steady_clock::now();
        (*client)->close();
        // The call gives up after 300ms of the stream's 1500ms, leaving about 1200ms. A close that
        // waited for the stream to end would therefore miss this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    }
    server.stop();
    serving.join();
}

TEST(HttpTransport, ATokenRefusedWith401IsReplacedOnceAndTheRequestSentAgain) {
    struct Case {
        const char* accepted;  // the one bearer token the server takes
        bool connects;
        std::vector<std::string> initialize_tokens;
    };
    // When "t2" is accepted, t1 gets a 401, bearer is asked again with t1 refused, and the
    // initialize goes out a second time with t2. With "none" the second 401 is final: no third
    // token is tried and connect fails.
    const Case cases[] = {
        {"t1", true, {"Bearer t1"}},
        {"t2", true, {"Bearer t1", "Bearer t2"}},
        {"none", false, {"Bearer t1", "Bearer t2"}},
    };
    for (const auto& c : cases) {
        ::tellan::testing::RouteServer server;
        // Guards both the recorded tokens, written by the server's route, and the current token
        // number used by bearer.
        std::mutex m;
        std::vector<std::string> initialize_tokens;
        server.Post("/mcp", [&](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            auto msg = json::parse(req.body).value();
            bool initialize = msg.find("method") && msg.find("method")->as_string() == "initialize";
            if (initialize) {
                std::lock_guard lock(m);
                // Recorded before the token is judged, so refused attempts are in the list too.
                initialize_tokens.push_back(req.get_header_value("Authorization"));
            }
            if (req.get_header_value("Authorization") != std::string("Bearer ") + c.accepted) {
                res.status = 401;
            } else if (initialize) {
                res.set_content(R"({"jsonrpc":"2.0","id":)" + json::to_text(*msg.find("id")) +
                                    R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"b","version":"1"}}})",
                                "application/json");
            } else {
                res.status = 202;
            }
        });
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        {
            // As the sign-in's tokens are: one at a time, a new one only for the one refused.
            int current = 1;
            HttpTransportOptions o{"http://127.0.0.1:" + std::to_string(port) + "/mcp", {}, {}};
            o.bearer = [&](const std::optional<std::string>& refused) -> std::expected<std::string, std::string> {
                std::lock_guard lock(m);
                // An empty refused equals no string, so a plain request for a token returns the
                // current one. A refusal of an older token does not advance the number either:
                // with current at 2, refusing t1 still gives t2.
                if (refused == "t" + std::to_string(current)) ++current;
                return "t" + std::to_string(current);
            };
            // bearer holds references to current and m, so the client must end before them; it
            // does, being declared last in this block.
            auto client = Client::connect(std::move(*http_transport(std::move(o))), {.startup_timeout = 5s});
            EXPECT_EQ(client.has_value(), c.connects) << c.accepted;
        }
        server.stop();
        serving.join();
        EXPECT_EQ(initialize_tokens, c.initialize_tokens) << c.accepted;
    }
}

TEST(HttpTransport, RefusedConnectionFailsTheHandshake) {
    // Building the transport succeeds although nothing is expected to listen on that port; the
    // failure shows up only at the handshake.
    auto t = http_transport({"http://127.0.0.1:" + std::to_string(testing::free_port()) + "/mcp", {}, {}});
    ASSERT_TRUE(t);
    auto client = Client::connect(std::move(*t), {.startup_timeout = 5s});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, Failure::Kind::transport);
}

}  // namespace
}  // namespace tellan::mcp
