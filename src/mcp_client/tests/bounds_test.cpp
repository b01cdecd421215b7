// What a hostile server sends is bounded: message size, tool listing pages, its own requests in
// flight. Each fault ends the call it concerns at once with its own kind of failure.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "helpers/route_server.hpp"
#include "mcp_client/client.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp {
namespace {

using namespace std::chrono_literals;
using testing::scripted_script;
using testing::stdio_peer;

constexpr std::size_t kMiB = 1u << 20;
// What reading one hostile answer may add to this process at its peak (a 200 MiB answer read
// whole costs some 600 MiB).
constexpr std::size_t kPeakBound = 128 * kMiB;

std::string hostile_script() { return testing::peers_dir() + "/../fixtures/hostile_server.mjs"; }

// The peak resident size of this process since the last reset.
std::size_t peak_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
// Resets the peak to the present size, which it answers.
std::size_t reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak_bytes();
}
// How far the peak rose above `before`. The kernel's resident count is approximate, so a peak
// read after the reset may come out a few pages below it: that is no growth.
std::size_t peak_growth(std::size_t before) {
    const std::size_t after = peak_bytes();
    return after > before ? after - before : 0;
}

std::string answer_text(const json::Value& result) {
    return result.find("content")->as_array().at(0).find("text")->as_string();
}

TEST(StdioBounds, EachFaultOfAnAnswerEndsItsCallAtOnceAndTheConnectionGoesOn) {
    struct Case {
        const char* tool;
        json::Value arguments;
        std::optional<Failure::Kind> failure;  // none: answered
    };
    const Case cases[] = {
        {"huge", json::object({{"mib", 200}}), Failure::Kind::too_large},
        {"huge", json::object({{"mib", 1}}), std::nullopt},
        {"broken", json::Value(), Failure::Kind::protocol},
        {"old-revision", json::Value(), Failure::Kind::protocol},
        {"chatty", json::Value(), std::nullopt},  // log lines on standard output are skipped
    };
    auto client = Client::connect(stdio_peer({hostile_script()}), {});
    ASSERT_TRUE(client) << client.error().message;
    for (const auto& c : cases) {
        const std::string name = std::string(c.tool) + json::to_text(c.arguments);
        const std::size_t before = reset_peak();
        auto r = (*client)->call_tool(c.tool, c.arguments, 60s);
        // A 200 MiB line is never held whole: what is kept stays near the bound.
        EXPECT_LT(peak_growth(before), kPeakBound) << name;
        if (c.failure) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().kind, *c.failure) << name << ": " << r.error().message;
        } else {
            EXPECT_TRUE(r) << name << ": " << r.error().message;
        }
        EXPECT_TRUE((*client)->open()) << name;
    }
}

// Holds every request of the server until released, counting them.
class HoldingHandler : public Handler {
public:
    std::expected<json::Value, RpcError> request(const ServerRequest& r) override {
        if (r.method != "test/hold") return Handler::request(r);
        std::unique_lock lock(mutex);
        ++held;
        most = std::max(most, held);
        ++total;
        changed.notify_all();
        changed.wait(lock, r.closing, [&] { return released; });
        --held;
        return json::Object{};
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable_any changed;
    int held = 0, most = 0, total = 0;
    bool released = false;
};

TEST(StdioBounds, RequestsOfTheServerPastTheCapAreRefusedWithoutAThread) {
    auto handler = std::make_shared<HoldingHandler>();
    auto client = Client::connect(stdio_peer({hostile_script()}), {.handler = handler});
    ASSERT_TRUE(client);
    // 40 at once: as many as the cap are served, as many again refused, the rest dropped.
    const int cap = static_cast<int>(kMaxServerRequests);
    auto r = (*client)->call_tool("flood", json::object({{"count", 40}, {"refusals", cap}}), 30s);
    ASSERT_TRUE(r) << r.error().message;
    auto errors = json::parse(answer_text(*r)).value().as_array();
    ASSERT_EQ(errors.size(), kMaxServerRequests);
    for (const auto& e : errors)
        EXPECT_EQ(json::to_text(e), R"({"code":-32000,"message":"too many requests in flight"})");
    {
        // The threads that were started reach the handler in their own time.
        std::unique_lock lock(handler->mutex);
        handler->changed.wait_for(lock, 10s, [&] { return handler->held == cap; });
        EXPECT_EQ(handler->most, cap);
        EXPECT_EQ(handler->total, cap);
    }
    handler->release();
    EXPECT_TRUE((*client)->call_tool("chatty", json::Value(), 10s));
    std::lock_guard lock(handler->mutex);
    EXPECT_EQ(handler->total, cap);
}

TEST(StdioBounds, AServerThatStopsReadingBlocksNoWriterPastTheClose) {
    auto connected = Client::connect(stdio_peer({hostile_script(), "deaf"}, 200ms), {});
    ASSERT_TRUE(connected) << connected.error().message;
    // Shared with the threads, which may outlive a failed test.
    std::shared_ptr<Client> client(std::move(*connected));
    // Far more than the pipe holds: the write waits for a reader that never comes.
    auto big = json::object({{"text", std::string(4 * kMiB, 'x')}});
    auto sent = std::make_shared<std::promise<Failure::Kind>>();
    auto sending = sent->get_future();
    std::thread([c = client, big, sent] {
        auto r = c->call_tool("chatty", big, 60s);
        sent->set_value(r ? Failure::Kind::rpc : r.error().kind);
    }).detach();
    ASSERT_EQ(sending.wait_for(300ms), std::future_status::timeout);  // still writing
    auto closed = std::make_shared<std::promise<void>>();
    auto closing = closed->get_future();
    std::thread([c = client, closed] {
        c->close();
        closed->set_value();
    }).detach();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sending.get(), Failure::Kind::transport);
}

TEST(ToolListing, PagesAndToolsAreBounded) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::size_t> tools;  // none: too large
    };
    const Case cases[] = {
        {{scripted_script(), "tools-1000"}, 1000},
        {{scripted_script(), "tools-1001"}, std::nullopt},
        {{hostile_script(), "endless-cursor"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto client = Client::connect(stdio_peer(c.args), {});
        ASSERT_TRUE(client) << c.args.back();
        auto tools = (*client)->list_tools(60s);
        if (c.tools) {
            ASSERT_TRUE(tools) << c.args.back() << ": " << tools.error().message;
            EXPECT_EQ(tools->size(), *c.tools);
        } else {
            ASSERT_FALSE(tools) << c.args.back();
            EXPECT_EQ(tools.error().kind, Failure::Kind::too_large) << tools.error().message;
        }
    }
    // A cursor that never ends costs as many requests as the page bound, no more.
    auto client = Client::connect(stdio_peer({hostile_script(), "endless-cursor"}), {});
    ASSERT_TRUE(client);
    ASSERT_FALSE((*client)->list_tools(60s));
    auto count = (*client)->call_tool("listings", json::Value(), 10s);
    ASSERT_TRUE(count);
    EXPECT_EQ(answer_text(*count), std::to_string(kMaxToolPages));
}

const char* const kInitialized =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"h","version":"1"}}})";

// A streamable HTTP server whose answers to tools/call the case writes.
struct HostileHttp {
    using Writer = std::function<bool(const std::string& id, ::tellan::testing::Sink& sink)>;
    ::tellan::testing::RouteServer server;
    std::thread serving;
    std::mutex mutex;
    std::vector<std::string> sessions;  // the session header of each request after the first
    std::string content_type;
    Writer writer;

    HostileHttp() {
        server.Post("/mcp", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            auto m = json::parse(req.body).value();
            const std::string method = m.find("method") ? m.find("method")->as_string() : "";
            {
                std::lock_guard lock(mutex);
                if (method != "initialize") sessions.push_back(req.get_header_value("Mcp-Session-Id"));
            }
            if (!m.find("id") || !m.find("method")) {
                res.status = 202;
                return;
            }
            const std::string id = json::to_text(*m.find("id"));
            if (method == "initialize") {
                res.set_header("Mcp-Session-Id", "first");
                res.set_content(kInitialized, "application/json");
            } else if (method == "tools/list") {
                // A later answer naming another session.
                res.set_header("Mcp-Session-Id", "second");
                res.set_content(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[]}})", "application/json");
            } else {
                res.set_chunked_content_provider(content_type, [this, id](std::size_t, ::tellan::testing::Sink& sink) {
                    if (!writer(id, sink)) return false;
                    sink.done();
                    return true;
                });
            }
        });
        server.Delete("/mcp", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.status = 200; });
        server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~HostileHttp() {
        server.stop();
        serving.join();
    }
    std::string url() const { return server.url("/mcp"); }
};

// Writes `total` bytes of filler between `head` and `tail`, a MiB at a time, while the client reads.
bool filler(::tellan::testing::Sink& sink, const std::string& head, std::size_t total, const std::string& tail) {
    static const std::string chunk(kMiB, 'x');
    if (!sink.write(head)) return false;
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
        if (!sink.write(chunk)) return false;
    return sink.write(tail);
}

TEST(HttpBounds, EachFaultOfAnAnswerEndsItsCallAtOnce) {
    struct Case {
        const char* name;
        const char* content_type;
        HostileHttp::Writer writer;
        std::optional<Failure::Kind> failure;  // none: answered with the text "right"
    };
    auto answer = [](const std::string& id, std::string_view text, std::string_view version = "2.0") {
        return R"({"jsonrpc":")" + std::string(version) + R"(","id":)" + id +
               R"(,"result":{"content":[{"type":"text","text":")" + std::string(text) + R"("}]}})";
    };
    auto hold_open = [](::tellan::testing::Sink& sink) {
        for (int i = 0; i < 300 && sink.write(": still here\n"); ++i) std::this_thread::sleep_for(100ms);
        return false;
    };
    const Case cases[] = {
        {"a JSON answer of 200 MiB", "application/json",
         [](const std::string& id, auto& sink) {
             return filler(sink, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"text":")", 200 * kMiB, "\"}}");
         },
         Failure::Kind::too_large},
        {"an event of 200 MiB", "text/event-stream",
         [](const std::string&, auto& sink) { return filler(sink, "data: ", 200 * kMiB, "\n\n"); },
         Failure::Kind::too_large},
        {"an event that is not JSON, on a stream held open", "text/event-stream",
         [&](const std::string& id, auto& sink) {
             return sink.write(R"(data: {"jsonrpc":"2.0","id":)" + id + ",\n\n") && hold_open(sink);
         },
         Failure::Kind::protocol},
        {"an answer of JSON-RPC 1.0", "application/json",
         [&](const std::string& id, auto& sink) { return sink.write(answer(id, "old", "1.0")); },
         Failure::Kind::protocol},
        {"events of another type are not messages", "text/event-stream",
         [&](const std::string& id, auto& sink) {
             return sink.write("event: ping\ndata: " + answer(id, "wrong") + "\n\n") &&
                    sink.write("event: message\ndata: " + answer(id, "right") + "\n\n");
         },
         std::nullopt},
    };
    HostileHttp http;
    auto client = Client::connect(std::move(*http_transport({http.url(), {}, {}})), {});
    ASSERT_TRUE(client) << client.error().message;
    for (const auto& c : cases) {
        http.content_type = c.content_type;
        http.writer = c.writer;
        const std::size_t before = reset_peak();
        auto r = (*client)->call_tool("anything", json::Value(), 20s);
        EXPECT_LT(peak_growth(before), kPeakBound) << c.name;
        if (c.failure) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, *c.failure) << c.name << ": " << r.error().message;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(answer_text(*r), "right");
        }
    }
    // The session is the one the initialize answer named, whatever a later answer says.
    ASSERT_TRUE((*client)->list_tools(10s));
    ASSERT_TRUE((*client)->list_tools(10s));
    (*client)->close();
    std::lock_guard lock(http.mutex);
    ASSERT_FALSE(http.sessions.empty());
    for (const auto& s : http.sessions) EXPECT_EQ(s, "first");
}

}  // namespace
}  // namespace tellan::mcp
