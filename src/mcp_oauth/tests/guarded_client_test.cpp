// The guarded client against a loopback fixture.
#include <gtest/gtest.h>
#include "helpers/route_server.hpp"

#include <thread>

#include "mcp_oauth/callback.hpp"
#include "mcp_oauth/guarded_client.hpp"

namespace tellan::mcp_oauth {
namespace {

// Runs a route server on its own thread and sends requests to it through client_ from the test's
// thread. The routes answer from the request alone, so the tests share no changing state with the
// server thread.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Counts down one redirect at a time: /hop/2 leads to /hop/1, then to /hop/0, which
        // answers 200. So /hop/n costs exactly n redirects, and its relative Location also has to
        // be resolved against the current address.
        server_.Get("/hop/(\\d+)", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("arrived", "text/plain");
                return;
            }
            res.status = 302;
            res.set_header("Location", "/hop/" + std::to_string(n - 1));
        });
        // The redirect status comes from the query, so one route serves both the 302 and the 307
        // case.
        server_.Post("/moved", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.status = std::stoi(req.get_param_value("status"));
            res.set_header("Location", "/echo");
        });
        // Reflects the method, body and two headers of the request that finally arrived, so a test
        // can read what survived a redirect. A header that was not sent shows as an empty value.
        auto echo = [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.set_content(req.method + " " + req.body + " ct=" + req.get_header_value("Content-Type") +
                                " auth=" + req.get_header_value("Authorization"),
                            "text/plain");
        };
        server_.Get("/echo", echo);
        server_.Post("/echo", echo);
        server_.Get("/elsewhere", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.status = 302;
            res.set_header("Location", req.get_param_value("to"));
        });
        server_.Get("/bytes/(\\d+)", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
        });
        // The Location carries the raw UTF-8 bytes of an accented letter, unescaped, which the
        // client must refuse as an invalid redirect.
        server_.Get("/badlocation", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 302;
            res.set_header("Location", "/caf\xc3\xa9");
        });
        // Sends a comment line of 14 bytes every 20 ms, up to 500 times, so about 10 seconds in
        // all. The is_writable check ends it early once the client has gone, so the handler does
        // not hold up TearDown for the rest of that time.
        server_.Get("/events", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [](size_t, ::tellan::testing::Sink& sink) {
                for (int i = 0; i < 500 && sink.is_writable(); ++i) {
                    sink.write(": keep-alive\n\n", 14);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                sink.done();
                return true;
            });
        });
        // The port must be bound before the thread listens, since url() reads port_ right after
        // SetUp.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void TearDown() override {
        // Stopping ends the listen loop that the join waits for.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // With hand_back set, a redirect is returned to the caller as the answer instead of being
    // followed.
    std::expected<OAuthResponse, std::string> get(const std::string& u, bool hand_back = false) {
        OAuthRequest r;
        r.url = u;
        r.hand_back_redirects = hand_back;
        return client_.execute(r);
    }

    ::tellan::testing::RouteServer server_;
    int port_ = 0;
    std::thread thread_;
    GuardedOAuthClient client_{GuardedOAuthClient::Options{}};
};

TEST(GuardedEndpoint, OnlyHttpsAndLoopbackHttp) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://as.example/token?x=1", true},      {"https://u@as.example/token", false},
        {"https://u:p@as.example/token", false},     {"https://as.example/token#f", false},
        {"http://localhost:8080/token", true},       {"http://127.0.0.1/token", true},
        {"http://[::1]:9000/token", true},           {"http://127.0.0.2/token", false},
        {"http://as.example/token", false},          {"ftp://as.example/token", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GuardedOAuthClient::endpoint_allowed(c.url), c.allowed) << c.url;
    GuardedOAuthClient client(GuardedOAuthClient::Options{});
    // execute applies the same rule itself, so a caller that skipped endpoint_allowed still gets
    // an error.
    EXPECT_EQ(client.execute({"GET", "http://127.0.0.2/token"}).error(), "OAuth endpoint must be HTTPS or loopback HTTP");
}

// The limit counts redirects, not requests: /hop/6 takes seven requests and succeeds, while /hop/7
// would need a seventh redirect.
TEST_F(Fixture, SixRedirectsAreFollowedAndTheSeventhEndsTheCall) {
    auto six = get(url("/hop/6"));
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->body, "arrived");
    EXPECT_EQ(get(url("/hop/7")).error(), "OAuth redirect limit");
    auto handed = get(url("/hop/3"), true);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->status, 302);
    // The first 302 comes back as it was, still pointing at /hop/2. The header is found by its
    // lower-case name although the server wrote "Location".
    EXPECT_EQ(*handed->header("location"), "/hop/2");
}

TEST_F(Fixture, RedirectsStayInTheFirstOrigin) {
    const std::string other = "http://localhost:" + std::to_string(port_) + "/echo";
    EXPECT_EQ(get(url("/elsewhere?to=" + other)).error(), "Cross-origin OAuth redirect rejected");
    EXPECT_EQ(get(url("/elsewhere?to=http://127.0.0.1:1/echo")).error(), "Cross-origin OAuth redirect rejected");
    // An absolute Location is fine as long as scheme, host and port stay the same.
    auto same = get(url("/elsewhere?to=" + url("/echo")));
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->body.starts_with("GET"));
    EXPECT_EQ(get(url("/badlocation")).error(), "Invalid OAuth redirect");
}

// A 302 turns the POST into a GET and drops the body together with its Content-Type, while a 307
// repeats all of it. Authorization survives both, which is acceptable because redirects cannot
// leave the first origin.
TEST_F(Fixture, SeeOtherTurnsAPostIntoAGetAndTemporaryRepeatsIt) {
    auto post = [&](int status) {
        OAuthRequest r;
        r.method = "POST";
        r.url = url("/moved?status=" + std::to_string(status));
        r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic abc"}};
        r.body = "a=1";
        return client_.execute(r);
    };
    auto moved = post(302);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->body, "GET  ct= auth=Basic abc");
    auto repeated = post(307);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->body, "POST a=1 ct=application/x-www-form-urlencoded auth=Basic abc");
}

TEST_F(Fixture, AProbeForTheHeadDoesNotWaitForAnEndlessStream) {
    OAuthRequest probe;
    probe.url = url("/events");
    // The call has to return once the headers are in. Waiting for the body would take about 10
    // seconds, well over the 2 allowed below.
    probe.head_only = true;
    auto t0 = std::chrono::steady_clock::now();
    auto answer = client_.execute(probe);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The limit is inclusive: a body of exactly kMaxOAuthBody bytes arrives whole, and one byte more
// fails the call rather than being cut short.
TEST_F(Fixture, AnswersAreBoundedToOneMebibyte) {
    auto exact = get(url("/bytes/" + std::to_string(kMaxOAuthBody)));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body.size(), kMaxOAuthBody);
    EXPECT_EQ(get(url("/bytes/" + std::to_string(kMaxOAuthBody + 1))).error(), "OAuth response too large");
}

// When the proxy lookup fails, the call fails too, with no fallback to a direct connection. The
// caller sees a fixed message, not the lookup's own text.
TEST(GuardedProxy, UnreadableSettingsMeanNoNetwork) {
    GuardedOAuthClient::Options o;
    o.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected("settings unreadable");
    };
    GuardedOAuthClient client(o);
    EXPECT_EQ(client.execute({"GET", "https://as.example/"}).error(), "OAuth network unavailable");
}

TEST(CallbackCheck, AcceptsOnlyThisSignInsRedirect) {
    // Port, state and expected issuer stay the same for the whole table; only the last member, the
    // issuer flag, is changed for each case.
    CallbackExpectation e{4567, "st", std::string("http://127.0.0.1:9/"), false};
    auto request = [](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
        CallbackRequest r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers = std::move(headers);
        return r;
    };
    const std::vector<std::pair<std::string, std::string>> host{{"Host", "127.0.0.1:4567"}};
    struct Case {
        const char* name;
        CallbackRequest r;
        // Whether the server promised an iss parameter. If so, a callback without one is refused;
        // if not, an iss that is given must still match, as the "foreign iss" case shows.
        bool issuer_flag;
        bool valid;
    };
    // Header names are matched without regard to case, hence the mixed spellings. Exactly one Host
    // is accepted, so a repeated one is refused even when both values are right.
    Case cases[] = {
        {"code and state", request("GET", "/callback?code=c&state=st", host), false, true},
        {"error and state", request("GET", "/callback?error=access_denied&state=st", host), false, true},
        {"state twice", request("GET", "/callback?code=c&state=st&state=st", host), false, false},
        {"wrong state", request("GET", "/callback?code=c&state=other", host), false, false},
        {"code and error", request("GET", "/callback?code=c&error=x&state=st", host), false, false},
        {"neither", request("GET", "/callback?state=st", host), false, false},
        {"site icon", request("GET", "/favicon.ico", host), false, false},
        {"POST", request("POST", "/callback?code=c&state=st", host), false, false},
        {"Origin", request("GET", "/callback?code=c&state=st", {{"host", "127.0.0.1:4567"}, {"oRiGiN", "x"}}), false, false},
        {"Host localhost", request("GET", "/callback?code=c&state=st", {{"Host", "localhost:4567"}}), false, false},
        {"no Host", request("GET", "/callback?code=c&state=st", {}), false, false},
        {"two Hosts, this one first", request("GET", "/callback?code=c&state=st", {{"Host", "127.0.0.1:4567"}, {"host", "evil:80"}}), false, false},
        {"two Hosts, this one last", request("GET", "/callback?code=c&state=st", {{"Host", "evil:80"}, {"HOST", "127.0.0.1:4567"}}), false, false},
        {"this Host twice", request("GET", "/callback?code=c&state=st", {{"Host", "127.0.0.1:4567"}, {"Host", "127.0.0.1:4567"}}), false, false},
        {"absolute target", request("GET", "http://127.0.0.1:4567/callback?code=c&state=st", host), false, false},
        {"iss expected and given", request("GET", "/callback?code=c&state=st&iss=http%3A%2F%2F127.0.0.1%3A9%2F", host), true, true},
        {"iss promised, absent", request("GET", "/callback?code=c&state=st", host), true, false},
        {"foreign iss", request("GET", "/callback?code=c&state=st&iss=https%3A%2F%2Fevil", host), false, false},
        {"iss twice", request("GET", "/callback?code=c&state=st&iss=http%3A%2F%2F127.0.0.1%3A9%2F&iss=http%3A%2F%2F127.0.0.1%3A9%2F", host), false, false},
    };
    for (auto& c : cases) {
        e.issuer_parameter = c.issuer_flag;
        EXPECT_EQ(oauth_callback_check(c.r, e).has_value(), c.valid) << c.name;
    }
    CallbackExpectation no_issuer{4567, "st", std::nullopt, false};
    // With no issuer to compare against, an iss parameter is refused rather than ignored.
    EXPECT_FALSE(oauth_callback_check(request("GET", "/callback?code=c&state=st&iss=x", host), no_issuer));
    // The last case left issuer_parameter false, so the first request passes without an iss. The
    // result is the full callback address, put together from the loopback host, the expected port
    // and the request target.
    EXPECT_EQ(*oauth_callback_check(cases[0].r, e), "http://127.0.0.1:4567/callback?code=c&state=st");
}

TEST(CallbackReply, WritesTheExactHead) {
    // Content-Length must equal the byte count of the page: "Invalid authorization callback" is 30
    // bytes.
    EXPECT_EQ(oauth_callback_reply_text(400, kInvalidCallbackPage),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 30\r\n"
              "Connection: close\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\n\r\n"
              "Invalid authorization callback");
    EXPECT_TRUE(oauth_callback_reply_text(200, kCompletedPage).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace tellan::mcp_oauth
