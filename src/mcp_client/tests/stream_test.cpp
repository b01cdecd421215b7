// The session's GET stream of streamable HTTP: what a server sends on its own arrives, and a
// stream that ends is read again from its last event id: against the SDK's server transport,
// and against a server that accepts a call with 202 and answers it on that stream.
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

std::string text_of(const json::Value& result) {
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
    EXPECT_EQ(text_of(*aside), "answered aside");

    // The server closes the call's own stream before it answers: the answer comes on the
    // stream read again from its last event id.
    auto polled = (*client)->call_tool("poll", json::Value(), 20s);
    ASSERT_TRUE(polled) << polled.error().message;
    EXPECT_EQ(text_of(*polled), "polled");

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

// Accepts every request with 202 and answers it on the session's GET stream, which it ends
// after each answer.
struct AcceptingServer {
    ::tellan::testing::RouteServer server;
    std::thread serving;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> answers;
    std::vector<std::string> resumed_from;  // the Last-Event-ID of each GET
    int open = 0, most_open = 0, sent = 0;
    bool ended = false;

    AcceptingServer() {
        server.Post("/mcp", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            auto m = json::parse(req.body).value();
            if (m.find("method") && m.find("method")->as_string() == "initialize") {
                res.set_header("Mcp-Session-Id", "s-1");
                res.set_content(R"({"jsonrpc":"2.0","id":)" + json::to_text(*m.find("id")) +
                                    R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"a","version":"1"}}})",
                                "application/json");
                return;
            }
            if (m.find("method") && m.find("id")) {
                std::lock_guard lock(mutex);
                answers.push_back(R"({"jsonrpc":"2.0","id":)" + json::to_text(*m.find("id")) +
                                  R"(,"result":{"content":[{"type":"text","text":"on the stream"}]}})");
                changed.notify_all();
            }
            res.status = 202;
        });
        server.Get("/mcp", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            {
                std::lock_guard lock(mutex);
                resumed_from.push_back(req.get_header_value("Last-Event-ID"));
                most_open = std::max(most_open, ++open);
            }
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t, ::tellan::testing::Sink& sink) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !answers.empty() || ended; });
                if (!answers.empty()) {
                    std::string event = "retry: 300\nid: " + std::to_string(++sent) + "\ndata: " + answers.front() + "\n\n";
                    answers.pop_front();
                    (void)sink.write(event);
                }
                --open;
                sink.done();
                return true;
            });
        });
        server.Delete("/mcp", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
            res.status = 200;
        });
        server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~AcceptingServer() {
        {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
        }
        server.stop();
        serving.join();
    }
};

TEST(HttpStreams, ACallAcceptedWith202IsAnsweredOnTheSessionsStream) {
    AcceptingServer accepting;
    auto client = Client::connect(std::move(*http_transport({accepting.server.url("/mcp"), {}, {}})), {});
    ASSERT_TRUE(client) << client.error().message;
    for (int i = 0; i < 2; ++i) {
        auto r = (*client)->call_tool("anything", json::Value(), 20s);
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        EXPECT_EQ(text_of(*r), "on the stream");
    }
    (*client)->close();
    std::lock_guard lock(accepting.mutex);
    // Each stream was opened after the one before had ended, from the last event it gave.
    ASSERT_GE(accepting.resumed_from.size(), 2u);
    EXPECT_EQ(accepting.resumed_from[0], "");
    EXPECT_EQ(accepting.resumed_from[1], "1");
    EXPECT_EQ(accepting.most_open, 1);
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
