/*
 * Runs the HTTP client against real servers on loopback: what a request returns, how a stream
 * ends, which connections are admitted and which host an ambiguous address reaches. The two
 * fixtures bind a port the system picks, listen on a thread of their own and wait until the server
 * runs before a test sends anything; teardown stops the server before joining that thread. The
 * connection tests bring their own server or listener and watch through the admission callback,
 * which sees both ends before a request goes out. Results reach the tests through captured locals
 * and recorded requests, so most checks compare what the client reported with what the servers
 * heard.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "helpers/foreign_listener.hpp"
#include "helpers/heard_requests.hpp"
#include "helpers/route_server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "tellan/base/http/client.hpp"
#include "tellan/base/http/socket_owner.hpp"

using namespace std::chrono_literals;
using tellan::http::Client;
using tellan::http::ClientOptions;

namespace {

// One server whose routes each stand for a way an answer can go: whole, redirected, late, in
// chunks, broken off or silent. Tests pick the behaviour by path alone.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/doc", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            // Sends the agent back as a response header, so one request shows both that the option
            // went out and that response headers come in.
            res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
            res.set_content(R"({"id":11})", "application/json");
        });
        server_.Get("/moved", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_redirect("/doc"); });
        server_.Get("/slow", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            // Far longer than the 300 ms limit of the test that uses this route, so the limit must
            // be what ends that request.
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        server_.Get("/chunks", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, ::tellan::testing::Sink& sink) {
                // The offset is the number of bytes already sent: 0, 10000 and 20000 give pieces
                // of 'a', 'b' and 'c', and at 30000 the stream is ended. Distinct letters make a
                // lost, repeated or swapped piece show in the body.
                if (offset < 30000) {
                    std::string piece(10000, static_cast<char>('a' + offset / 10000));
                    sink.write(piece.data(), piece.size());
                } else {
                    sink.done();
                }
                return true;
            });
        });
        server_.Get("/cut", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            // Promises more than it sends: the body breaks after the head arrived.
            res.set_content_provider(100, "text/plain", [](size_t, size_t, ::tellan::testing::Sink& sink) {
                sink.write("partial", 7);
                // Only 7 of the 100 promised bytes are out when the provider gives up, so the
                // client holds a valid head and an incomplete body.
                return false;
            });
        });
        server_.Get("/silent", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            // A head, then nothing until the client has gone or the test ends.
            res.set_chunked_content_provider("text/event-stream", [this](size_t, ::tellan::testing::Sink& sink) {
                sink.write(": open\n", 7);
                std::unique_lock lock(silent_mutex_);
                // The lock is let go while waiting. The predicate covers an end that was signalled
                // before the wait began, and the 30 s bound keeps a lost signal from holding the
                // server for good.
                silent_end_.wait_for(lock, 30s, [&] { return silent_over_; });
                return false;
            });
        });
        // Binding comes before the thread starts, so port_ is written before anything else can
        // read it and url() is right from the first test line.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The flag is set under the lock, so a /silent provider cannot miss the signal between testing
    // the flag and going to sleep. The provider is released first, so that stopping and joining
    // need not sit out its 30 s.
    void TearDown() override {
        {
            std::lock_guard lock(silent_mutex_);
            silent_over_ = true;
        }
        silent_end_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    ::tellan::testing::RouteServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex silent_mutex_;
    std::condition_variable silent_end_;
    // Guarded by silent_mutex_: teardown writes it while a provider on a server thread may be
    // reading it.
    bool silent_over_ = false;
};

TEST_F(HttpClientTest, GetsStatusHeadersAndBody) {
    auto client = Client::create({.user_agent = "Tellan-Test/1"}).value();
    auto res = client.get(url("/doc")).value();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"id":11})");
    ASSERT_NE(res.header("x-seen-agent"), nullptr);
    // The two lookups spell the name differently and must find the same field, so header lookup
    // ignores case. The ASSERT above keeps this line from dereferencing null.
    EXPECT_EQ(*res.header("X-Seen-Agent"), "Tellan-Test/1");
}

TEST_F(HttpClientTest, RedirectsAreHandedBackUnlessFollowed) {
    auto plain = Client::create({}).value();
    // By default the 302 itself is the answer and no second request is made; only a client created
    // with follow_redirects goes on to /doc and its 200.
    EXPECT_EQ(plain.get(url("/moved")).value().status, 302);
    auto following = Client::create({.follow_redirects = true}).value();
    EXPECT_EQ(following.get(url("/moved")).value().status, 200);
}

TEST_F(HttpClientTest, ProxyVariablesAreNeverReadByTheLibrary) {
    // A proxy variable pointing nowhere must not divert a client whose decided proxy is none.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    auto client = Client::create({}).value();
    // The result is kept and judged only after both variables are unset: a failing ASSERT returns
    // from the test at once and would leave them set for later tests in the same process.
    auto res = client.get(url("/doc"));
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
}

TEST_F(HttpClientTest, ExplicitProxyIsUsedAndFailuresCarryLibraryText) {
    auto client = Client::create({.connect_timeout = 2000ms, .proxy = "http://127.0.0.1:9"}).value();
    // The target itself is up and answers /doc, so a failure here can only come from going by way
    // of the proxy address.
    auto res = client.get(url("/doc"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("127.0.0.1"), std::string::npos) << res.error();
}

TEST_F(HttpClientTest, TimeLimitEndsTheRequest) {
    auto client = Client::create({.timeout = 300ms}).value();
    auto res = client.get(url("/slow"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
}

TEST_F(HttpClientTest, StreamHandsOverHeadThenBodyAndStopsWhenAsked) {
    auto client = Client::create({}).value();
    long seen_status = 0;
    std::string type, body;
    tellan::http::StreamReceiver all{
        [&](long status, const tellan::http::StreamReceiver::Headers& headers) {
            seen_status = status;
            // The comparison is with a lower-case name, so this also requires that the receiver
            // gets header names in lower case.
            for (const auto& [k, v] : headers)
                if (k == "content-type") type = v;
            // True only while no body byte has come. Were a body piece handed over before the
            // head, this would refuse the head and the checks below would find the stream stopped.
            return body.empty();
        },
        [&](std::string_view bytes) {
            body.append(bytes);
            return true;
        }};
    auto end = client.stream("GET", url("/chunks"), nullptr, all);
    EXPECT_FALSE(end.error);
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(type, "text/plain");
    EXPECT_EQ(body, std::string(10000, 'a') + std::string(10000, 'b') + std::string(10000, 'c'));

    // A receiver that refuses the head gets no body and the end says it stopped.
    body.clear();
    tellan::http::StreamReceiver head_only{[](long, const auto&) { return false; },
                                           [&](std::string_view bytes) {
                                               body.append(bytes);
                                               return true;
                                           }};
    auto stopped = client.stream("GET", url("/chunks"), nullptr, head_only);
    // A refusal by the receiver is reported as stopped and not as an error, so a caller can tell
    // its own decision from a failed transfer.
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.error);
    EXPECT_TRUE(body.empty());
}

// A receiver told of each pass over the connection hears of it after the bytes the pass
// brought: the last body bytes are followed by a pass before the transfer ends.
TEST_F(HttpClientTest, StreamTellsOfEachPassAfterItsBytes) {
    auto client = Client::create({}).value();
    std::string body, order;
    tellan::http::StreamReceiver passes{nullptr,
                                        [&](std::string_view bytes) {
                                            body.append(bytes);
                                            order += 'b';
                                            return true;
                                        },
                                        [&] {
                                            // Passes in a row are folded into one 'p', since the
                                            // number of passes that bring nothing depends on
                                            // timing. Two pieces with a pass after each give
                                            // "bpbp", however many idle passes lie between.
                                            if (order.empty() || order.back() != 'p') order += 'p';
                                        }};
    auto end = client.stream("GET", url("/chunks"), nullptr, passes);
    EXPECT_FALSE(end.error);
    EXPECT_EQ(body, std::string(10000, 'a') + std::string(10000, 'b') + std::string(10000, 'c'));
    // Without a 'b' the last check would hold for a stream that brought nothing, and back() on an
    // empty string is undefined, so this has to be an ASSERT.
    ASSERT_NE(order.find('b'), std::string::npos);
    EXPECT_EQ(order.back(), 'p') << order;
}

// A transfer that no byte moves on is ended from outside once the receiver says so.
TEST_F(HttpClientTest, StreamEndsWhenCancelledWhileNothingArrives) {
    auto client = Client::create({}).value();
    std::atomic<bool> cancel{false};
    tellan::http::StreamReceiver waiting{nullptr,
                                         [&](std::string_view) {
                                             cancel = true;  // from the first bytes on, nothing more comes
                                             return true;
                                         },
                                         nullptr,
                                         [&] { return cancel.load(); }};
    auto t0 = std::chrono::steady_clock::now();
    auto end = client.stream("GET", url("/silent"), nullptr, waiting);
    // The route stays silent for up to 30 s, so an end within 10 s must come from the cancel
    // callback and not from the server finishing.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(end.stopped);
    EXPECT_FALSE(end.error);
    // The head had arrived before the cancel, and its status is kept in the result.
    EXPECT_EQ(end.status, 200);
}

TEST_F(HttpClientTest, StreamTellsABrokenBodyFromNoAnswer) {
    auto client = Client::create({.connect_timeout = 2000ms}).value();
    // With neither a head nor a body callback the stream runs to its end, so only the returned
    // result tells the two failures apart.
    tellan::http::StreamReceiver ignore{nullptr, nullptr};
    auto cut = client.stream("GET", url("/cut"), nullptr, ignore);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.status, 200) << "the head arrived before the body broke";
    auto none = client.stream("GET", "http://127.0.0.1:9/doc", nullptr, ignore);
    ASSERT_TRUE(none.error);
    // Status 0 means that no head arrived; the cut stream above fails as well but keeps its 200.
    EXPECT_EQ(none.status, 0);
    // libcurl's code beside its text, so that a caller names the cause.
    EXPECT_EQ(none.curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_NE(cut.curl_code, CURLE_OK);
}

TEST(HttpClientOptions, UnusableProxyAddressIsRefused) {
    // The address is judged when the client is created, before any request: a scheme the client
    // does not take and text that is no URL both give no client.
    EXPECT_FALSE(Client::create({.proxy = "socks5://h:1"}));
    EXPECT_FALSE(Client::create({.proxy = "not a url"}));
    EXPECT_TRUE(Client::create({.proxy = "http://h:1"}));
}

TEST(HttpReason, KnownAndUnknownStatus) {
    EXPECT_EQ(tellan::http::reason_phrase(503), "Service Unavailable");
    // A status without a known phrase gives an empty optional, not an empty or made-up text.
    EXPECT_FALSE(tellan::http::reason_phrase(299));
}

}  // namespace

namespace {

using tellan::http::ConnectionEnds;

TEST(HttpClientConnections, EachIsAdmittedBeforeItsRequestGoesOutWithItsFarEndsOwnerKnown) {
    ::tellan::testing::RouteServer own;
    // Counted on the server's thread and read on the test's, hence atomic.
    std::atomic<int> served{0};
    own.Get("/doc", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        ++served;
        res.set_content("ok", "text/plain");
    });
    const int port = own.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { own.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/doc";

    // The owner of the far end, looked up while the connection stands.
    std::optional<uid_t> owner;
    ConnectionEnds seen;
    // Captured by reference, so changing it later changes the verdict of the client already
    // created.
    bool admit = true;
    ClientOptions options;
    options.admit_connection = [&](const ConnectionEnds& ends) {
        seen = ends;
        // The first address and port name the socket whose owner is asked for, the second pair its
        // counterpart. The far end's own address is the client's peer, so the peer goes first;
        // swapped, the lookup would ask about the client's socket.
        owner = tellan::http::tcp_socket_owner(ends.peer_address, ends.peer_port, ends.local_address, ends.local_port);
        return admit;
    };
    auto client = Client::create(options).value();
    ASSERT_TRUE(client.get(url));
    EXPECT_EQ(seen.peer_address, "127.0.0.1");
    EXPECT_EQ(seen.peer_port, port);
    EXPECT_NE(seen.local_port, 0);
    // Server and client live in this process, so the far end belongs to the test's own user. An
    // empty optional equals no uid, so this also fails when the lookup finds nothing.
    EXPECT_EQ(owner, ::geteuid());
    EXPECT_EQ(tellan::http::tcp_listener_owner("127.0.0.1", static_cast<std::uint16_t>(port)), ::geteuid());

    // Refused, the request is not sent.
    admit = false;
    // The callback has to be consulted for this request too, although the same client was admitted
    // a moment ago. The count staying at 1 shows that the refusal came before the request was
    // sent.
    EXPECT_FALSE(client.get(url));
    EXPECT_EQ(served.load(), 1);
    own.stop();
    serving.join();
}

TEST(HttpClientConnections, AListenerOfAnotherUserIsKnownAsTheirsAndHearsNothingRefused) {
    ::tellan::testing::ForeignListener nobody(65534);
    if (!nobody.started()) GTEST_SKIP() << "a listener of another user needs root";
    EXPECT_EQ(tellan::http::tcp_listener_owner("127.0.0.1", nobody.port()), 65534u);
    // The port alone does not identify a listener: the same port on another loopback address has
    // no owner to report.
    EXPECT_EQ(tellan::http::tcp_listener_owner("127.0.0.2", nobody.port()), std::nullopt);
    std::optional<uid_t> owner;
    ClientOptions options;
    options.timeout = 10s;
    options.admit_connection = [&](const ConnectionEnds& ends) {
        owner = tellan::http::tcp_socket_owner(ends.peer_address, ends.peer_port, ends.local_address, ends.local_port);
        return false;
    };
    auto client = Client::create(options).value();
    EXPECT_FALSE(client.request("GET", nobody.origin() + "/", nullptr));
    // The owner starts empty and is set only in the callback, so this also proves that the
    // callback ran; the failed request alone would not.
    EXPECT_EQ(owner, 65534u);
    EXPECT_EQ(nobody.received(), "");
}

TEST(HttpClientConnections, LoopbackAddresses) {
    for (const char* address : {"127.0.0.1", "127.8.9.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(tellan::http::is_loopback_address(address)) << address;
    // Only complete address literals qualify: a name is not resolved, so "localhost" fails, and so
    // does "127.0.0" with its three parts.
    for (const char* address : {"128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "localhost", "", "127.0.0"})
        EXPECT_FALSE(tellan::http::is_loopback_address(address)) << address;
}

}  // namespace

namespace {

// Two loopback services under two names: a request is meant for the first only.
class TwoNamedHosts : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            heard_[i].answer_all(servers_[i]);
            ports_[i] = servers_[i].bind_to_any_port("127.0.0.1");
            // The index is captured by value, because the loop variable changes while the thread
            // goes on using it.
            threads_[i] = std::thread([this, i] { servers_[i].listen_after_bind(); });
            while (!servers_[i].is_running()) std::this_thread::sleep_for(1ms);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            servers_[i].stop();
            threads_[i].join();
        }
    }
    ClientOptions options() const {
        ClientOptions options;
        options.timeout = 10s;
        // Sent with each request of the client, so a request that reached the wrong host would be
        // seen carrying it.
        options.headers = {"X-Api-Key: saved-secret"};
        // Each entry is name:port:address and holds for that port only. The made-up names reach
        // the loopback servers without any DNS query.
        options.resolve = {"tiles.example.com:" + std::to_string(ports_[0]) + ":127.0.0.1",
                           "other.example:" + std::to_string(ports_[1]) + ":127.0.0.1"};
        return options;
    }
    std::string first() const { return "http://tiles.example.com:" + std::to_string(ports_[0]); }
    // Without a scheme, unlike first(), because it is placed inside an address after the "@".
    std::string second() const { return "other.example:" + std::to_string(ports_[1]); }

    ::tellan::testing::RouteServer servers_[2];
    ::tellan::testing::HeardRequests heard_[2];
    int ports_[2] = {};
    std::thread threads_[2];
};

// libcurl reads a backslash as part of the userinfo where the reader ends the host at it: each
// road hands libcurl the reader's form, so the second name hears nothing.
TEST_F(TwoNamedHosts, AnAddressGoesToTheHostTheReaderReads) {
    const std::string tricky = first() + "\\@" + second() + "/a/tileset.json";
    auto client = Client::create(options()).value();
    auto answer = client.get(tricky);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);

    // The tab is dropped from the address, so the recorded path is the same as without it.
    const auto streamed = client.stream("GET", first() + "\t\\@" + second() + "/b", nullptr, {});
    EXPECT_FALSE(streamed.error) << *streamed.error;

    // A caller's own handle set through the same door.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    client.configure_handle(easy.get());
    tellan::http::set_request_url(easy.get(), first() + "\\@" + second() + "/c");
    // Returning the full size tells libcurl that all bytes were taken; any other count would fail
    // the transfer. The named pointer type is needed because curl_easy_setopt is variadic and
    // would not convert a lambda.
    curl_write_callback discard = [](char*, size_t size, size_t count, void*) { return size * count; };
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);

    const auto heard = heard_[0].all();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].path, "/@" + second() + "/a/tileset.json");
    EXPECT_EQ(heard[1].path, "/@" + second() + "/b");
    // All three roads carried the saved header, the bare handle included, so configure_handle
    // applies the client's headers as well.
    EXPECT_EQ(heard_[0].carrying("saved-secret"), 3u);
    // The text before the "@" was not taken for a name and password.
    EXPECT_FALSE(heard[0].has_header("Authorization"));
    EXPECT_TRUE(heard_[1].all().empty());
}

// The rules keep no empty password, so ":@" is no userinfo and "u:@" is the name alone.
TEST_F(TwoNamedHosts, AnEmptyPasswordGoesOutAsTheReaderWritesIt) {
    auto client = Client::create(options()).value();
    ASSERT_TRUE(client.get("http://:@tiles.example.com:" + std::to_string(ports_[0]) + "/a"));
    ASSERT_TRUE(client.get("http://u:@tiles.example.com:" + std::to_string(ports_[0]) + "/b"));
    const auto heard = heard_[0].all();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(heard[0].has_header("Authorization")) << heard[0].get_header_value("Authorization");
    // Basic credentials join name and password with a colon even when the password is empty, so
    // "u" alone is encoded as "u:".
    EXPECT_EQ(heard[1].get_header_value("Authorization"), "Basic dTo=");  // "u:"
}

TEST_F(TwoNamedHosts, AnAddressTheReaderRefusesSendsNothing) {
    auto client = Client::create(options()).value();
    // An unclosed bracket, two schemes other than HTTP and an address without a scheme. Both roads
    // must report failure themselves, since silence at the two servers would not show that a file
    // address was refused.
    for (const std::string text : {"http://[zz/x", "ftp://tiles.example.com/x", "file:///etc/passwd", "tiles/x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(client.get(text));
        EXPECT_TRUE(client.stream("GET", text, nullptr, {}).error);
    }
    EXPECT_TRUE(heard_[0].all().empty());
    EXPECT_TRUE(heard_[1].all().empty());
}

}  // namespace
