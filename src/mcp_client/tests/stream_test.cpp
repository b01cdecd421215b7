// The session's GET stream of streamable HTTP: what a server sends on its own arrives, and a
// stream that ends is read again from its last event id, against the SDK's server transport;
// an answer to a call is taken from the call's own stream only, never from that GET stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "helpers/route_server.hpp"
#include "mcp_client/client.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp {
namespace {

using namespace std::chrono_literals;

std::string result_text(const json::Value& result) {
    return result.find("content")->as_array().at(0).find("text")->as_string();
}

// Keeps the notifications of the server.
class Notes : public Handler {
public:
    void notification(const std::string& method, const json::Value&) override {
        std::lock_guard lock(mutex);
        methods.push_back(method);
        changed.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return methods.size() >= count; });
        return methods;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> methods;
};

TEST(HttpStreams, TheSdkServersOwnMessagesAndClosedStreamsReachTheClient) {
    auto peer = testing::ReadyPeer::start(testing::peers_dir() + "/stream_server.mjs");
    auto notes = std::make_shared<Notes>();
    auto client = Client::connect(std::move(*http_transport({peer.origin() + "/mcp", {}, {}})), {.handler = notes});
    ASSERT_TRUE(client) << client.error().message;

    // The server's ping goes out on the GET stream; the call that waits for its answer ends.
    auto aside = (*client)->call_tool("aside", json::Value(), 20s);
    ASSERT_TRUE(aside) << aside.error().message;
    EXPECT_EQ(result_text(*aside), "answered aside");

    // The server closes the call's own stream before it answers: the answer comes on the
    // stream read again from its last event id.
    auto polled = (*client)->call_tool("poll", json::Value(), 20s);
    ASSERT_TRUE(polled) << polled.error().message;
    EXPECT_EQ(result_text(*polled), "polled");

    // The server closes the GET stream between two notifications: the second one arrives on
    // the stream opened again.
    auto dropped = (*client)->call_tool("drop-aside", json::Value(), 20s);
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(notes->wait_for(2),
              (std::vector<std::string>{"notifications/tools/list_changed", "notifications/tools/list_changed"}));
    (*client)->close();

    // One GET stream for the session, opened afresh once; every other GET resumed a stream.
    const auto gets = peer.get("/fixture/log").find("gets")->as_array();
    ASSERT_GE(gets.size(), 3u);
    EXPECT_TRUE(gets.front().find("lastEventId")->is_null());
    for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_TRUE(gets[i].find("lastEventId")->is_string()) << i;
    for (const auto& g : gets) EXPECT_EQ(g.find("session")->as_string(), gets.front().find("session")->as_string());
}

// A session server of a test: answers the initialize, ends its streams on the DELETE or when
// it goes, and serves the routes a test adds before `serve`.
struct SessionServer {
    ::tellan::testing::RouteServer server;
    std::thread serving;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    static std::string text_answer(const std::string& id, const std::string& text) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + text + R"("}]}})";
    }
    // True when `m` was the initialize, now answered.
    static bool initialized(const json::Value& m, ::tellan::testing::Response& res) {
        const json::Value* method = m.find("method");
        if (!method || method->as_string() != "initialize") return false;
        res.set_header("Mcp-Session-Id", "s-1");
        res.set_content(R"({"jsonrpc":"2.0","id":)" + json::to_text(*m.find("id")) +
                            R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})",
                        "application/json");
        return true;
    }
    void serve() {
        server.Delete("/mcp", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
            res.status = 200;
        });
        server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~SessionServer() {
        {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
        }
        server.stop();
        if (serving.joinable()) serving.join();
    }
};

// Accepts every request with 202 and puts its answer on the session's GET stream, as no
// server may.
struct AcceptingServer : SessionServer {
    std::deque<std::string> answers;
    int sent = 0;

    AcceptingServer() {
        server.Post("/mcp", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            auto m = json::parse(req.body).value();
            if (initialized(m, res)) return;
            if (m.find("method") && m.find("id")) {
                std::lock_guard lock(mutex);
                answers.push_back(text_answer(json::to_text(*m.find("id")), "on the stream"));
                changed.notify_all();
            }
            res.status = 202;
        });
        server.Get("/mcp", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t, ::tellan::testing::Sink& sink) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !answers.empty() || ended; });
                if (!answers.empty()) {
                    std::string event = "retry: 300\nid: " + std::to_string(++sent) + "\ndata: " + answers.front() + "\n\n";
                    answers.pop_front();
                    (void)sink.write(event);
                }
                sink.done();
                return true;
            });
        });
        serve();
    }
};

TEST(HttpStreams, ACallAcceptedWith202FailsAtOnceAndItsAnswerOnTheSessionsStreamIsNotTaken) {
    AcceptingServer accepting;
    auto client = Client::connect(std::move(*http_transport({accepting.server.url("/mcp"), {}, {}})), {});
    ASSERT_TRUE(client) << client.error().message;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*client)->call_tool("anything", json::Value(), 20s);
    ASSERT_FALSE(r) << json::to_text(*r);
    EXPECT_EQ(r.error().message, "the server did not answer the request (HTTP status 202)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    (*client)->close();
}

// Answers a call on the call's own stream, but only after it has sent a forged answer of the
// same id, and then a ping, on the session's GET stream: the ping's answer comes back once
// the client has read everything before it on that stream.
struct ForgingServer : SessionServer {
    std::optional<std::string> call_id;
    bool pinged = false;

    ForgingServer() {
        server.Post("/mcp", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            auto m = json::parse(req.body).value();
            if (initialized(m, res)) return;
            const json::Value* method = m.find("method");
            if (!method || !m.find("id")) {
                std::lock_guard lock(mutex);
                if (!method && json::to_text(*m.find("id")) == "\"p1\"") pinged = true;
                changed.notify_all();
                res.status = 202;
                return;
            }
            const std::string id = json::to_text(*m.find("id"));
            {
                std::lock_guard lock(mutex);
                call_id = id;
                changed.notify_all();
            }
            res.set_chunked_content_provider("text/event-stream", [this, id](std::size_t, ::tellan::testing::Sink& sink) {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, 20s, [&] { return pinged || ended; });
                (void)sink.write("id: c1\ndata: " + text_answer(id, "from the call's stream") + "\n\n");
                sink.done();
                return true;
            });
        });
        server.Get("/mcp", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t, ::tellan::testing::Sink& sink) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return call_id || ended; });
                if (!ended)
                    (void)sink.write("id: g1\ndata: " + text_answer(*call_id, "from the GET stream") +
                                     "\n\nid: g2\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n");
                changed.wait(lock, [&] { return ended; });
                sink.done();
                return true;
            });
        });
        serve();
    }
};

TEST(HttpStreams, OnlyTheCallsOwnStreamAnswersIt) {
    ForgingServer forging;
    auto client = Client::connect(std::move(*http_transport({forging.server.url("/mcp"), {}, {}})), {});
    ASSERT_TRUE(client) << client.error().message;
    auto r = (*client)->call_tool("anything", json::Value(), 20s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(result_text(*r), "from the call's stream");
    {
        std::lock_guard lock(forging.mutex);
        EXPECT_TRUE(forging.pinged);  // the GET stream was read past the forged answer
    }
    (*client)->close();
}

TEST(HttpStreams, ClosingEndsAGetStreamTheServerHoldsOpenWithoutAByte) {
    ::tellan::testing::RouteServer server;
    std::mutex m;
    std::condition_variable changed;
    bool opened = false, over = false;
    server.Post("/mcp", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        auto msg = json::parse(req.body).value();
        if (!msg.find("id")) {
            res.status = 202;
            return;
        }
        res.set_header("Mcp-Session-Id", "held");
        res.set_content(R"({"jsonrpc":"2.0","id":)" + json::to_text(*msg.find("id")) +
                            R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"h","version":"1"}}})",
                        "application/json");
    });
    // The DELETE is taken and changes nothing: the stream stays open and silent.
    server.Delete("/mcp", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.status = 200; });
    server.Get("/mcp", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](std::size_t, ::tellan::testing::Sink& sink) {
            (void)sink.write(": open\n");
            std::unique_lock lock(m);
            opened = true;
            changed.notify_all();
            changed.wait_for(lock, 60s, [&] { return over; });
            return false;
        });
    });
    server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    HttpTransportOptions o{server.url("/mcp"), {}, {}};
    o.close_wait = 30s;
    auto client = Client::connect(std::move(*http_transport(std::move(o))), {});
    ASSERT_TRUE(client) << client.error().message;
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return opened; }));
    }
    // Not left to the close's own limit: the stream's transfer ends with the close.
    auto t0 = std::chrono::steady_clock::now();
    (*client)->close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    {
        std::lock_guard lock(m);
        over = true;
        changed.notify_all();
    }
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace tellan::mcp
