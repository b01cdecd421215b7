// The provider transport against loopback servers: retries and their waits, Retry-After,
// the per-attempt and whole-call limits, the hard cancel, headers, the answer cap, the
// event-stream scanner and the base-URL checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fixture.hpp"
#include "llm/internal/httpclient/httpclient.hpp"

namespace llm::httpclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using llm::testing::Fixture;
using llm::testing::SilentServer;

RetryConfig quick(int retries) {
    RetryConfig c;
    c.MaxRetries = retries;
    c.InitialBackoff = milliseconds(5);
    c.MaxBackoff = milliseconds(12);
    return c;
}

// Answers the listed statuses in turn, then 200 with "ok".
void serve_sequence(Fixture& f, std::vector<int> statuses, std::string retryAfter = "") {
    auto n = std::make_shared<std::atomic<std::size_t>>(0);
    auto handler = [n, statuses, retryAfter](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        std::size_t i = (*n)++;
        if (i < statuses.size()) {
            res.status = statuses[i];
            if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
            res.set_content("{\"error\":" + std::to_string(i) + "}", "application/json");
            return;
        }
        res.set_content("{\"ok\":true}", "application/json");
    };
    f.Post("/x", handler);
    f.Get("/x", handler);
}

TEST(Retries, StatusesAndWaits) {
    struct Case {
        std::vector<int> statuses;
        int retries;
        int wantStatus;
        std::size_t wantAttempts;
        std::vector<int> wantEventStatuses;
    };
    for (const Case& c : std::vector<Case>{
             {{500, 503, 529}, 3, 200, 4, {500, 503, 529}},
             {{502, 504}, 5, 200, 3, {502, 504}},
             {{501}, 3, 501, 1, {}},
             {{404}, 3, 404, 1, {}},
             {{400}, 3, 400, 1, {}},
             {{503, 503, 503, 503}, 3, 503, 4, {503, 503, 503}},
         }) {
        Fixture f;
        serve_sequence(f, c.statuses);
        f.start();
        std::vector<RetryEvent> events;
        RetryConfig cfg = quick(c.retries);
        cfg.OnRetry = [&](const RetryEvent& e) { events.push_back(e); };
        auto client = New(nullptr, {}, cfg, seconds(10));
        std::string body = "{\"same\":\"bytes\"}";
        auto r = DoJSON(Context::Background(), *client, "POST", f.url("/x"), {}, body, nullptr);
        EXPECT_FALSE(r.Err) << r.Err.Text();
        EXPECT_EQ(r.Status, c.wantStatus);
        EXPECT_EQ(f.count(), c.wantAttempts);
        for (const auto& got : f.received()) EXPECT_EQ(got.body, body);
        ASSERT_EQ(events.size(), c.wantEventStatuses.size());
        Duration wait = milliseconds(5);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].Attempt, static_cast<int>(i + 1));
            EXPECT_EQ(events[i].StatusCode, c.wantEventStatuses[i]);
            EXPECT_FALSE(events[i].Err);
            EXPECT_EQ(events[i].Wait, wait);
            wait = std::min<Duration>(wait * 2, milliseconds(12));
        }
        if (c.wantStatus == 503) {
            EXPECT_EQ(r.Body, "{\"error\":3}");  // the last answer reaches the caller whole
        }
    }
}

TEST(Retries, DefaultWaitsDoubleUpToTheCap) {
    struct Failing : Transport {
        Result<Response> RoundTrip(const Context&, const Request&) override { return Fail(NewError("down")); }
    };
    RetryConfig cfg;
    cfg.MaxRetries = 7;
    std::vector<Duration> waits;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cfg.OnRetry = [&](const RetryEvent& e) { waits.push_back(e.Wait); };
    // Unset waits start at 2 s; a cancel during the wait ends the call with the context's error.
    RetryTransport rt(std::make_shared<Failing>(), cfg);
    std::thread canceller([&, cancel = cancel] {
        std::this_thread::sleep_for(milliseconds(50));
        cancel();
    });
    auto r = rt.RoundTrip(ctx, Request{"GET", "http://x"});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Canceled);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], seconds(2));

    // The sequence, scaled down from 2 s and 60 s: 2, 4, 8, 16, 32, 60, 60.
    RetryConfig tiny;
    tiny.MaxRetries = 7;
    tiny.InitialBackoff = milliseconds(2);
    tiny.MaxBackoff = milliseconds(60);
    std::vector<Duration> seen;
    tiny.OnRetry = [&](const RetryEvent& e) {
        seen.push_back(e.Wait);
        EXPECT_EQ(e.StatusCode, 0);
        EXPECT_EQ(e.Err.Text(), "down");
    };
    RetryTransport rt2(std::make_shared<Failing>(), tiny);
    auto r2 = rt2.RoundTrip(Context::Background(), Request{"GET", "http://x"});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Text(), "down");
    std::vector<Duration> want;
    for (int ms : {2, 4, 8, 16, 32, 60, 60}) want.push_back(milliseconds(ms));
    EXPECT_EQ(seen, want);
}

TEST(Retries, RetryAfterHints) {
    struct Case {
        std::string value;  // "date+N": an HTTP date N seconds from the time of the call
        Duration minWait;
        Duration maxWait;
    };
    auto date = [](seconds ahead) {
        std::time_t t = system_clock::to_time_t(system_clock::now() + ahead);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
        return std::string(buf);
    };
    for (const Case& c : std::vector<Case>{
             {"1", seconds(1), seconds(1)},
             {"0", milliseconds(5), milliseconds(5)},
             {"-3", milliseconds(5), milliseconds(5)},
             {"soon", milliseconds(5), milliseconds(5)},
             {"date-30", milliseconds(5), milliseconds(5)},
             {"date+2", milliseconds(500), seconds(2)},
         }) {
        Fixture f;
        std::string value = c.value;
        if (value.starts_with("date")) value = date(seconds(std::stoi(value.substr(4))));
        serve_sequence(f, {429}, value);
        f.start();
        std::vector<RetryEvent> events;
        RetryConfig cfg = quick(2);
        cfg.OnRetry = [&](const RetryEvent& e) { events.push_back(e); };
        auto client = New(nullptr, {}, cfg, seconds(10));
        auto start = steady_clock::now();
        auto r = DoJSON(Context::Background(), *client, "GET", f.url("/x"), {}, std::nullopt, nullptr);
        auto took = steady_clock::now() - start;
        EXPECT_EQ(r.Status, 200) << c.value;
        ASSERT_EQ(events.size(), 1u) << c.value;
        EXPECT_EQ(events[0].StatusCode, 429);
        EXPECT_GE(events[0].Wait, c.minWait) << c.value;
        EXPECT_LE(events[0].Wait, c.maxWait) << c.value;
        EXPECT_GE(took, events[0].Wait);
    }
}

TEST(Retries, ParseRetryAfterForms) {
    auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        std::string value;
        Duration want;
    };
    for (const Case& c : std::vector<Case>{
             {"", Duration::zero()},
             {"3", seconds(3)},
             {"+4", seconds(4)},
             {"-2", seconds(-2)},
             {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
             {"Sunday, 06-Nov-94 08:49:47 GMT", seconds(10)},
             {"Sun Nov  6 08:49:47 1994", seconds(10)},
             {"Sun, 06 Nov 1994 08:49:27 GMT", seconds(-10)},
             {"in a while", Duration::zero()},
             {"3.5", Duration::zero()},
         })
        EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(Limits, PerAttemptLimitOnHeaders) {
    SilentServer silent;
    RetryConfig cfg;
    cfg.Disabled = true;
    cfg.PerAttemptTimeout = milliseconds(150);
    auto client = New(nullptr, {}, cfg, seconds(10));
    auto start = steady_clock::now();
    auto r = DoJSON(Context::Background(), *client, "GET", silent.url("/"), {}, std::nullopt, nullptr);
    EXPECT_LT(steady_clock::now() - start, seconds(3));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Status, 0);
    EXPECT_NE(r.Err.Text().find("per-attempt timeout after 150ms: context deadline exceeded"), std::string::npos)
        << r.Err.Text();
    EXPECT_TRUE(Is(r.Err, DeadlineExceeded));
    // The abandoned attempt's connection was reset, not closed gracefully.
    EXPECT_EQ(silent.wait_end(2000), ECONNRESET);
}

TEST(Limits, PerAttemptLimitDoesNotCoverTheBody) {
    Fixture f;
    f.Get("/slow", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, ::tellan::testing::Sink& sink) {
            std::this_thread::sleep_for(milliseconds(2500));
            sink.write("late", 4);
            sink.done();
            return true;
        });
    });
    f.start();
    RetryConfig cfg;
    cfg.Disabled = true;
    cfg.PerAttemptTimeout = seconds(1);
    auto client = New(nullptr, {}, cfg, seconds(10));
    auto r = DoJSON(Context::Background(), *client, "GET", f.url("/slow"), {}, std::nullopt, nullptr);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Body, "late");
}

TEST(Limits, WholeCallLimitEndsAStreamedBody) {
    Fixture f;
    f.Get("/stream", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](size_t, ::tellan::testing::Sink& sink) {
            sink.write("data: one\n\n", 11);
            std::this_thread::sleep_for(milliseconds(100));
            return sink.is_writable();
        });
    });
    f.start();
    auto client = New(nullptr, {}, RetryConfig{.Disabled = true}, milliseconds(1500));
    auto r = DoSSERequest(Context::Background(), *client, "GET", f.url("/stream"), {}, std::nullopt);
    ASSERT_TRUE(r) << r.error().Text();
    SSEScanner sc(*r->Body);
    int items = 0;
    while (sc.Scan()) ++items;
    EXPECT_GE(items, 1);
    ASSERT_TRUE(sc.Err());
    EXPECT_TRUE(Is(sc.Err(), DeadlineExceeded)) << sc.Err().Text();
}

TEST(Cancel, MidCallResetsTheConnection) {
    SilentServer silent;
    auto client = New(nullptr, {}, RetryConfig{.Disabled = true}, seconds(30));
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(milliseconds(100));
        cancel();
    });
    auto start = steady_clock::now();
    auto r = DoJSON(ctx, *client, "POST", silent.url("/"), {}, std::string("{}"), nullptr);
    t.join();
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(Is(r.Err, Canceled)) << r.Err.Text();
    EXPECT_EQ(silent.wait_end(2000), ECONNRESET);
}

TEST(Connections, KeptAliveBetweenCalls) {
    Fixture f;
    f.keep_alive(true);
    f.Get("/x", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_content("{}", "application/json"); });
    f.start();
    auto client = New(nullptr, {}, RetryConfig{.Disabled = true}, seconds(10));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DoJSON(Context::Background(), *client, "GET", f.url("/x"), {}, std::nullopt, nullptr).Status, 200);
    auto got = f.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].remote_port, got[2].remote_port);
}

TEST(Headers, CustomHeadersNeverReplaceTheProvidersOwn) {
    Fixture f;
    f.Get("/x", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_content("{}", "application/json"); });
    f.start();
    auto client = New(nullptr, {{"x-api-key", "custom"}, {"x-extra", "1"}}, quick(1), seconds(10));
    Headers h;
    h.Set("x-api-key", "provider");
    DoJSON(Context::Background(), *client, "GET", f.url("/x"), h, std::nullopt, nullptr);
    auto got = f.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("X-Api-Key"), "provider");
    EXPECT_EQ(got[0].header("X-Extra"), "1");
}

TEST(Answers, DoJSONStatusesBodiesAndCap) {
    Fixture f;
    f.Get("/missing", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    f.Get("/html", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_content("<html>", "text/html"); });
    f.Get("/json", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content("{\"a\":[1,2]}", "application/json");
    });
    f.Get("/huge", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(std::string(MaxAnswerBytes + 1, ' '), "application/json");
    });
    f.start();
    auto client = New(nullptr, {}, RetryConfig{.Disabled = true}, seconds(30));
    tellan::json::Value v;
    auto missing = DoJSON(Context::Background(), *client, "GET", f.url("/missing"), {}, std::nullopt, &v);
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Body, "not here");
    EXPECT_FALSE(missing.Err);
    auto html = DoJSON(Context::Background(), *client, "GET", f.url("/html"), {}, std::nullopt, &v);
    EXPECT_EQ(html.Status, 200);
    EXPECT_EQ(html.Body, "<html>");
    ASSERT_TRUE(html.Err);
    EXPECT_TRUE(html.Err.Text().starts_with("decode response: ")) << html.Err.Text();
    auto ok = DoJSON(Context::Background(), *client, "GET", f.url("/json"), {}, std::nullopt, &v);
    EXPECT_FALSE(ok.Err);
    EXPECT_EQ(v["a"].as_array().size(), 2u);
    auto huge = DoJSON(Context::Background(), *client, "GET", f.url("/huge"), {}, std::nullopt, &v);
    EXPECT_EQ(huge.Status, 200);
    ASSERT_TRUE(huge.Err);
    EXPECT_TRUE(huge.Err.Text().starts_with("read response: ")) << huge.Err.Text();
    auto refused = DoJSON(Context::Background(), *client, "GET", "http://127.0.0.1:1/", {}, std::nullopt, &v);
    EXPECT_EQ(refused.Status, 0);
    ASSERT_TRUE(refused.Err);
    EXPECT_TRUE(refused.Err.Text().starts_with("send request: ")) << refused.Err.Text();
}

// A body over a fixed text, handed out in small reads.
class TextBody : public Body {
public:
    explicit TextBody(std::string text, std::size_t step = 7) : text_(std::move(text)), step_(step) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, step_, text_.size() - pos_});
        std::memcpy(buf, text_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    void Close() override {}

private:
    std::string text_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

TEST(EventStreams, ScannerLines) {
    struct Case {
        std::string body;
        std::vector<std::string> items;
        bool fails;
    };
    std::string big(SSEScanner::MaxLine - 7, 'x');  // "data: " + big + "\n" is exactly 8 MiB
    for (const Case& c : std::vector<Case>{
             {"data: [DONE]\n", {"[DONE]"}, false},
             {"data:[DONE]\n", {}, false},
             {"event: x\r\ndata: a\r\n\r\n: note\nid: 1\ndata: b\n\ndata: c", {"a", "b", "c"}, false},
             {"data: {\"a\":1}\ndata: {\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}, false},
             {"data: " + big + "\ndata: after\n", {big, "after"}, false},
             {"data: " + big + "x\ndata: after\n", {}, true},
         }) {
        TextBody body(c.body, 100000);
        SSEScanner sc(body);
        std::vector<std::string> items;
        while (sc.Scan()) items.push_back(sc.Data());
        EXPECT_EQ(items, c.items) << c.body.substr(0, 40);
        EXPECT_EQ(static_cast<bool>(sc.Err()), c.fails) << c.body.substr(0, 40);
    }
}

TEST(BaseURLs, Validate) {
    struct Case {
        std::string raw;
        std::string want;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"  https://api.example.com/v1/ ", "https://api.example.com/v1", ""},
             {"https://api.example.com//", "https://api.example.com/", ""},
             {"HTTP://localhost:8080", "HTTP://localhost:8080", ""},
             {"ftp://files.example.com", "", "anthropic base URL must use http or https scheme, got: \"ftp\""},
             {"api.example.com", "", "anthropic base URL must use http or https scheme, got: \"\""},
             {"https://", "", "anthropic base URL must include a host"},
             {"http://:80/x", "", "anthropic base URL must include a host"},
             {"https://exa mple.com", "", "invalid anthropic base URL: parse \"https://exa mple.com\": invalid URL"},
             // A backslash in the authority: the reader's host is not the one other readers see.
             {"http://127.0.0.1:8080\\@api.example.com/v1", "",
              "invalid anthropic base URL: parse \"http://127.0.0.1:8080\\@api.example.com/v1\": invalid URL"},
             {"https://api.example.com\\v1", "", "invalid anthropic base URL: parse \"https://api.example.com\\v1\": invalid URL"},
             {"https://api.example.com/v1\\x", "https://api.example.com/v1\\x", ""},
             // The reader finds a host where the text has none.
             {"http:///api.example.com", "", "anthropic base URL must include a host"},
             {"https:api.example.com", "", "anthropic base URL must include a host"},
         }) {
        auto r = ValidateBaseURL(c.raw, "anthropic");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.raw << ": " << r.error().Text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.raw;
            EXPECT_EQ(r.error().Text(), c.error);
        }
    }
}

TEST(BaseURLs, LocalHostsAndKeysInClear) {
    struct Case {
        std::string url;
        bool local;
        bool keyRefused;
    };
    for (const Case& c : std::vector<Case>{
             {"http://LOCALHOST:11434", true, false},
             {"http://printer.local/api", true, false},
             {"http://127.0.0.2:8080", true, false},
             {"http://[::1]:8080", true, false},
             {"http://192.168.1.5:11434", false, true},
             {"http://localhost.example.com", false, true},
             {"https://api.example.com", false, false},
             {"not a url", false, false},
             // Scheme and host as the reader reads them: a local host before a backslash.
             {"HTTP://127.0.0.1:8080\\@api.example.com", true, false},
             {"http://api.example.com\\@127.0.0.1:8080", false, true},
         }) {
        EXPECT_EQ(IsLocalBaseURL(c.url), c.local) << c.url;
        EXPECT_EQ(static_cast<bool>(CheckKeyTransport(c.url, "openai", "sk-key")), c.keyRefused) << c.url;
        EXPECT_FALSE(CheckKeyTransport(c.url, "openai", "")) << c.url;
    }
}

}  // namespace
}  // namespace llm::httpclient
