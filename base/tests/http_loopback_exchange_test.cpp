// The loopback exchange against the server layer: what it sends, the answers it reads or
// refuses, and that the request is out before finish() is called.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tellan/base/http/loopback_exchange.hpp"
#include "tellan/base/http/server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tellan::http;

// Starts a server that closes each connection after one request. The handler runs on the server's
// threads, so whatever a test captures in it needs a lock or an atomic.
std::unique_ptr<Server> serve(std::function<void(ServerRequest&, Reply&)> handler) {
    ServerOptions options;
    options.address = "127.0.0.1";
    options.max_requests_per_connection = 1;
    options.handler = std::move(handler);
    auto server = Server::start(std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error();
    return std::move(*server);
}

LoopbackRequest request_to(std::uint16_t port, std::string body = "{}") {
    LoopbackRequest request;
    request.port = port;
    request.target = "/rpc";
    request.headers = {"Authorization: Bearer secret", "Content-Type: application/json"};
    request.body = std::move(body);
    // The size tests turn on this bound: a body of 64 bytes is still whole and one of 65 is over.
    request.max_body = 64;
    request.limit = 5s;
    return request;
}

TEST(LoopbackExchange, SendsOneWholeRequestOnItsOwnConnection) {
    std::mutex lock;
    std::vector<ServerRequest> seen;
    auto server = serve([&](ServerRequest& req, Reply& reply) {
        {
            std::lock_guard hold(lock);
            // Copied, because the request belongs to the server and is looked at after the handler
            // has returned.
            seen.push_back(req);
        }
        reply.response.body = "answer " + req.body;
    });
    // With "answer " in front the reply is 47 bytes, within the bound of 64.
    const std::string body(40, 'b');
    for (int i = 0; i < 2; ++i) {
        LoopbackAnswer answer = LoopbackExchange(request_to(server->port(), body)).finish();
        EXPECT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "answer " + body);
    }
    std::lock_guard hold(lock);
    ASSERT_EQ(seen.size(), 2u);
    const ServerRequest& req = seen[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/rpc");
    EXPECT_EQ(req.body, body);
    ASSERT_TRUE(req.header("Host"));
    // Host and Connection are not among the headers given in request_to, so the exchange adds them
    // itself.
    EXPECT_EQ(*req.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
    ASSERT_TRUE(req.header("Authorization"));
    EXPECT_EQ(*req.header("Authorization"), "Bearer secret");
    ASSERT_TRUE(req.header("Connection"));
    EXPECT_EQ(*req.header("Connection"), "close");
    // Each exchange came on a connection of its own.
    EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

TEST(LoopbackExchange, TheRequestIsOutBeforeFinishIsCalled) {
    std::mutex lock;
    std::condition_variable changed;
    bool handled = false;
    auto server = serve([&](ServerRequest&, Reply& reply) {
        reply.response.body = "done";
        std::lock_guard hold(lock);
        // Set under the lock and tested in the wait's predicate, so a handler that runs before the
        // test starts waiting is still noticed.
        handled = true;
        changed.notify_all();
    });
    // Constructing the exchange is enough to send the request; the wait below ends only if the
    // handler ran, and finish() has not been called by then.
    LoopbackExchange exchange(request_to(server->port()));
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return handled; })) << "the server never saw the request";
    }
    LoopbackAnswer answer = exchange.finish();
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, "done");
}

TEST(LoopbackExchange, AnswersThatAreNotWhole) {
    // A port nobody listens on: the one of a server that has stopped.
    std::uint16_t closed = 0;
    {
        auto gone = serve([](ServerRequest&, Reply&) {});
        // The server is destroyed at the end of this block, which leaves the port number without a
        // listener.
        closed = gone->port();
    }
    // Declared before the server so that it outlives the handler that keeps reading it.
    std::atomic<bool> release{false};
    auto server = serve([&](ServerRequest& req, Reply& reply) {
        if (req.body == "large") reply.response.body = std::string(65, 'x');
        if (req.body == "exact") reply.response.body = std::string(64, 'x');
        if (req.body == "slow")
            while (!release.load()) std::this_thread::sleep_for(5ms);
        if (req.body == "cut") {
            // The head declares more than the body that comes before the connection ends.
            reply.stream_length = 50;
            // Only 5 of the 50 declared bytes are written, so the answer has a whole head and a
            // broken body.
            reply.stream = [](ResponseStream& out) { out.write("short"); };
        }
    });
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string body;
        std::chrono::milliseconds limit;
        // A whole answer has the first two set. Head done without complete means that the body
        // failed, and over tells a body beyond the bound from one cut short. None set means that
        // no head came.
        bool complete, head_done, over;
    };
    const Case cases[] = {
        {"at the body limit", server->port(), "exact", 5000ms, true, true, false},
        {"over the body limit", server->port(), "large", 5000ms, false, true, true},
        {"cut after the head", server->port(), "cut", 5000ms, false, true, false},
        {"no answer within the limit", server->port(), "slow", 200ms, false, false, false},
        {"nobody listening", closed, "{}", 5000ms, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRequest request = request_to(c.port, c.body);
        request.limit = c.limit;
        LoopbackAnswer answer = LoopbackExchange(std::move(request)).finish();
        EXPECT_EQ(answer.complete, c.complete);
        EXPECT_EQ(answer.head_done, c.head_done);
        EXPECT_EQ(answer.over, c.over);
        // Without a head there is no status to judge, so it is checked only where one arrived.
        if (c.head_done) EXPECT_EQ(answer.status, 200);
        // The only case expected to be complete is the one at the bound, hence the fixed 64 bytes.
        if (c.complete) EXPECT_EQ(answer.body, std::string(64, 'x'));
    }
    // The handler of the slow case is still looping after its client gave up at 200 ms. It is let
    // go before the server is destroyed at the end of the scope.
    release = true;
}

}  // namespace
