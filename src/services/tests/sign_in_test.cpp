// The browser sign-in against the loopback identity fixture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "identity_fixture.hpp"
#include "services/sign_in.hpp"
#include "services_harness.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::services {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::Harness;
using testing::ServiceFixture;

// Gives a copy taken under the lock, because the flow changes in the background while a test looks
// at it.
SignInFlow flow_of(const ServiceState& state) {
    std::lock_guard lock(state.flow().lock);
    return state.flow().flow;
}

// Waits, without a tight limit, until the flow is no longer active.
SignInFlow settled(const ServiceState& state) {
    // 600 rounds of 50 ms give about 30 seconds. Running out records a failure but still returns
    // the flow, so the caller's own expectation shows what state it was stuck in.
    for (int i = 0; i < 600; ++i) {
        auto flow = flow_of(state);
        if (!flow.active) return flow;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the sign-in flow never settled";
    return flow_of(state);
}

// One raw request to the callback listener; gives the status line.
std::string raw_request(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // A fixed text instead of a test failure, because the restart test polls for exactly this
        // answer to learn that a listener has gone.
        return "no connection";
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // The listener may close before the whole request is sent, as with the oversized head.
        // MSG_NOSIGNAL turns that into an error return; a SIGPIPE would end the test process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send only stops the sending. The answer may already be waiting, so it is still
        // read below.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Reads until the other side closes, so this relies on the listener ending the connection
    // after each answer.
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // If there is no line end, find() gives npos and the whole text is returned, so a connection
    // closed without an answer yields an empty string.
    return answer.substr(0, answer.find("\r\n"));
}

// Goes the whole way: the opener hands the address to a Browser, which follows the redirect to the
// callback, and the code is exchanged for tokens that end up in the store. A second start then has
// to find them.
TEST(SignIn, BrowserFlowStoresTheAccountTokens) {
    ServiceFixture f;
    Harness h("sign-in");
    h.point_at(f.origin());
    Browser browser;
    h.on_open = [&browser](const std::string& url) { return browser.open(url); };

    // Lower bound for the expiry check below. The service grants 3600 seconds from a moment
    // between here and that check, so the stored time must lie between the two sums.
    const auto before = unix_now_secs();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto begun = begin_sign_in(h.state, false, kCallbackWait);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(json::to_text(*begun), R"({"state":"waiting","userId":null,"error":null})");
    ASSERT_EQ(h.opened.size(), 1u);

    auto url = http::parse_url(h.opened[0]).value();
    EXPECT_EQ(http::url_origin(url), f.origin());
    EXPECT_EQ(url.path, "/api/tellan/oauth/authorize");
    auto pairs = http::form_decode(*url.query);
    ASSERT_EQ(pairs.size(), 7u);
    const char* names[] = {"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                           "code_challenge_method", "state"};
    // The order is pinned as well as the names. Other tests pick the redirect address and the
    // state out of this list by position, as items 2 and 6.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(pairs[i].first, names[i]);
    EXPECT_EQ(pairs[1].second, "tellan-agent-desktop");
    EXPECT_TRUE(pairs[2].second.starts_with("http://127.0.0.1:") && pairs[2].second.ends_with("/oauth/callback"));
    EXPECT_EQ(pairs[4].second.size(), 43u);
    EXPECT_EQ(pairs[6].second.size(), 32u);

    // get() waits for the browser's thread, so the callback has been answered from here on.
    auto page = browser.pages[0].get();
    EXPECT_TRUE(page.starts_with("200 ")) << page;
    EXPECT_NE(page.find("Tellan 授权成功，可以返回桌面应用。"), std::string::npos);
    // The page can arrive before the flow is marked as finished, hence the wait instead of a
    // single look.
    auto flow = settled(h.state);
    EXPECT_EQ(flow.last_error, std::nullopt);
    auto stored = load_account_tokens(h.state, f.origin()).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_id, "user-1");
    EXPECT_EQ(stored->access_token, ServiceFixture::token('a', 1));
    EXPECT_GE(stored->access_expires_at, before + 3600);
    EXPECT_LE(stored->access_expires_at, unix_now_secs() + 3600);
    EXPECT_EQ(current_user_id(h.state).value(), "user-1");

    // The tokens live in the credential store only: not in any output, not in any file.
    const std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    for (const auto& secret : {stored->access_token, stored->refresh_token}) {
        EXPECT_EQ(output.find(secret), std::string::npos);
        // The harness folder also holds the state directory with the lock files, so those are
        // searched along with the services file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(h.dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Read whole and in binary, so a token is found even in a file that is not text.
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
        }
    }

    // Signed in with good tokens: connected at once, no browser.
    auto again = begin_sign_in(h.state, false, kCallbackWait);
    EXPECT_EQ(json::to_text(again.value()), R"({"state":"connected","userId":"user-1","error":null})");
    // Still one opening: the second call was answered from the stored tokens.
    EXPECT_EQ(h.opened.size(), 1u);
}

// on_open is left empty here, so nobody follows the opened address. The flow stays waiting while
// the test sends the callback requests itself.
TEST(SignIn, CallbackRefusesForeignRequestsAndKeepsWaiting) {
    ServiceFixture f;
    Harness h("callback");
    h.point_at(f.origin());
    ASSERT_TRUE(begin_sign_in(h.state, false, kCallbackWait));
    auto pairs = http::form_decode(*http::parse_url(h.opened.at(0))->query);
    const std::string redirect = pairs[2].second, state = pairs[6].second;
    const int port = http::parse_url(redirect)->port.value();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Carries the right state and a code, so a row that uses it can be refused only for the one
    // thing that row changes.
    const std::string good_target = "/oauth/callback?code=" + ServiceFixture::token('z', 1) + "&state=" + state;

    struct Case {
        const char* name;
        std::string request;
    };
    // The first three rows have a wrong path or state. The others use the good target and spoil
    // the Host, the method, the version, the head's size or the Origin. Even "localhost" with the
    // right port is refused, as the Host must match the literal address in the redirect.
    const Case cases[] = {
        {"favicon", "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
        {"wrong state", "GET /oauth/callback?code=x&state=other HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
        {"no state", "GET /oauth/callback?code=x HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
        {"localhost host", "GET " + good_target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"},
        {"no host", "GET " + good_target + " HTTP/1.1\r\nAccept: */*\r\n\r\n"},
        {"post", "POST " + good_target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.0", "GET " + good_target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n"},
        {"head over 8192 bytes",
         "GET " + good_target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(8200, 'p') + "\r\n\r\n"},
        {"a page's script", "GET " + good_target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://evil.example\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_request(port, c.request), "HTTP/1.1 400 Bad Request");
        // A refused request must not end the flow, or any local program could cancel a sign-in
        // with one stray request.
        EXPECT_TRUE(flow_of(h.state).active) << "the flow keeps waiting";
    }
    EXPECT_EQ(f.count("POST /api/tellan/oauth/token"), 0);

    // The right state with an error and no code ends the flow.
    EXPECT_EQ(raw_request(port, "GET /oauth/callback?error=access_denied&state=" + state + " HTTP/1.1\r\nHost: " +
                                    host + "\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
    // The status line was the same 400 as for the refused requests. What differs is the flow,
    // which has now ended with a message.
    EXPECT_EQ(settled(h.state).last_error, "授权码无效");
    EXPECT_EQ(f.count("POST /api/tellan/oauth/token"), 0);
}

TEST(SignIn, ProbeDecidesWhetherTheServiceIsLive) {
    struct Case {
        int status;
        std::string body;
        const char* message;
    };
    // The first and third rows each get one half right: the expected code with status 404, then
    // status 400 with another code. A 503 is reported as unreachable even though its body has the
    // expected code, so there the status decides before the body is looked at.
    const Case cases[] = {
        {404, R"({"error":{"code":"INVALID_OAUTH_REQUEST"}})", "Tellan 账号授权接口尚未上线"},
        {200, R"({})", "Tellan 账号授权接口尚未上线"},
        {400, R"({"error":{"code":"OTHER"}})", "Tellan 账号授权接口尚未上线"},
        {400, "<html>", "Tellan 账号授权接口尚未上线"},
        {503, R"({"error":{"code":"INVALID_OAUTH_REQUEST"}})", "Tellan 账号授权服务暂时不可达"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ServiceFixture f;
        // `c` is captured by reference, which holds because the fixture ends with each round while
        // the table lives on.
        f.on("GET /api/tellan/oauth/authorize", [&c](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        Harness h("probe");
        h.point_at(f.origin());
        auto begun = begin_sign_in(h.state, false, kCallbackWait);
        EXPECT_EQ(begun.error(), CommandError("IDENTITY_UNAVAILABLE", c.message));
        // The message is both returned and kept in the flow, so a later look at the state shows
        // the same reason as the call did.
        EXPECT_EQ(flow_of(h.state).last_error, c.message);
        EXPECT_FALSE(flow_of(h.state).active);
        EXPECT_TRUE(h.opened.empty());
    }
    Harness off("probe-offline");
    // Nothing is expected to listen on this port. A failed connection gives the same message as
    // the 503 above.
    off.point_at("http://127.0.0.1:1");
    EXPECT_EQ(begin_sign_in(off.state, false, kCallbackWait).error().message, "Tellan 账号授权服务暂时不可达");
    Harness broken("probe-unconfigured");
    // Valid JSON, but not an object. The caller gets the configuration error, while the flow keeps
    // a general text, so here the two differ.
    testing::write_file(broken.dir / "agent-services.json", "[]");
    EXPECT_EQ(begin_sign_in(broken.state, false, kCallbackWait).error().code, "SERVICE_NOT_CONFIGURED");
    EXPECT_EQ(flow_of(broken.state).last_error, "登录准备失败，请重试");
}

TEST(SignIn, SecondStartWaitsRestartSupersedesAndTimeOutEnds) {
    ServiceFixture f;
    Harness h("restart");
    h.point_at(f.origin());
    ASSERT_TRUE(begin_sign_in(h.state, false, kCallbackWait));
    EXPECT_EQ(begin_sign_in(h.state, false, kCallbackWait).error(),
              CommandError("AUTH_IN_PROGRESS", "Tellan 登录流程已在进行"));

    // The short wait belongs to the new flow only, so the time-out expected below comes from this
    // start and not from the first one.
    ASSERT_TRUE(begin_sign_in(h.state, true, 300ms));
    ASSERT_EQ(h.opened.size(), 2u);
    // First start and restart make two. The refused start in between used up no number.
    EXPECT_EQ(flow_of(h.state).generation, 2u);
    // The first listener leaves once it sees the newer flow; its page meets a closed port.
    const int old_port = http::parse_url(http::form_decode(*http::parse_url(h.opened[0])->query)[2].second)->port.value();
    // Allows about 5 seconds for the old listener to leave. The request has neither the callback
    // path nor a state, so it cannot complete a flow if it still gets an answer.
    for (int i = 0; i < 100 && raw_request(old_port, "GET / HTTP/1.1\r\n\r\n") != "no connection"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(raw_request(old_port, "GET / HTTP/1.1\r\n\r\n"), "no connection");

    EXPECT_EQ(settled(h.state).last_error, "登录等待已超时，请点击登录重新发起授权，无需重启软件");

    h.on_open = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("none"); };
    // Accepted without the restart flag, because the flow that timed out is no longer active.
    EXPECT_EQ(begin_sign_in(h.state, false, kCallbackWait).error(), CommandError("BROWSER_UNAVAILABLE", "无法打开系统浏览器"));
    EXPECT_EQ(flow_of(h.state).last_error, "无法打开系统浏览器");
    // A browser that fails to open ends the flow at once. Left active, it would make the next
    // plain start fail with AUTH_IN_PROGRESS.
    EXPECT_FALSE(flow_of(h.state).active);
}

TEST(SignIn, FailedExchangesEndTheFlowWithTheirMessage) {
    struct Case {
        int status;
        std::string body;
        const char* message;
    };
    // The three ways an exchange fails: a refusing status, a body that is not JSON, and a readable
    // answer with unacceptable content. In the last row the access token has 44 characters, where
    // the refresh token has 43.
    const Case cases[] = {
        {400, "{}", "Tellan 授权码验证失败"},
        {200, "not json", "身份服务响应无效"},
        {200,
         R"({"access_token":")" + std::string(44, 'a') + R"(","refresh_token":")" + std::string(43, 'r') +
             R"(","user_id":"u","expires_in":5})",
         "身份服务返回了无效授权"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ServiceFixture f;
        f.on("POST /api/tellan/oauth/token", [&c](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        Harness h("exchange");
        h.point_at(f.origin());
        Browser browser;
        h.on_open = [&browser](const std::string& url) { return browser.open(url); };
        ASSERT_TRUE(begin_sign_in(h.state, false, kCallbackWait));
        // The browser itself sees the 400, so the callback is answered only after the exchange has
        // been tried and its result is known.
        EXPECT_TRUE(browser.pages.at(0).get().starts_with("400 "));
        EXPECT_EQ(settled(h.state).last_error, c.message);
        // A failed exchange must leave no tokens behind, or the next start would report the
        // account as connected.
        EXPECT_EQ(load_account_tokens(h.state, f.origin()).value(), std::nullopt);
    }
}

}  // namespace
}  // namespace tellan::services
