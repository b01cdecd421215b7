// The HTTP server against real sockets: malformed framings, slow and oversized requests,
// the cap on connections that have not authenticated, streamed answers and TLS.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include "helpers/loopback_socket.hpp"
#include "helpers/resident_memory.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/server.hpp"

using namespace std::chrono_literals;
using tellan::http::Reply;
using tellan::http::ResponseStream;
using tellan::http::Server;
using tellan::http::ServerOptions;
using tellan::http::ServerRequest;

namespace {

using tellan::testing::read_to_end;
using tellan::testing::send_all;

int connect_to(std::uint16_t port) { return tellan::testing::connect_loopback(port); }

int status_of(std::string_view reply) {
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

std::string body_of(std::string_view reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? "" : std::string(reply.substr(end + 4));
}

// Answers with the method, target, header fields as received and the body.
void echo(ServerRequest& req, Reply& reply) {
    std::string text = req.method + " " + req.target + "\n";
    for (const auto& [k, v] : req.headers) text += k + "=[" + v + "]\n";
    text += "body=" + req.body;
    reply.response.headers = {{"Content-Type", "text/plain"}};
    reply.response.body = std::move(text);
}

std::unique_ptr<Server> serve(ServerOptions options) {
    if (!options.handler) options.handler = echo;
    auto server = Server::start(std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error();
    return std::move(*server);
}

std::string exchange(std::uint16_t port, std::string_view request) {
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

TEST(HttpServer, FramingsAndHeaderForms) {
    ServerOptions options;
    options.max_head = 4096;
    options.max_body = 100;
    auto server = serve(options);
    const std::string big(5000, 'a');
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"plain", "GET /a?b=%3D HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
        {"body by length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 200},
        {"chunked body", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
        {"length not a number", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3x\r\n\r\nabc", 400},
        {"negative length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: -3\r\n\r\nabc", 400},
        {"two different lengths", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"bad chunk size", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"length and chunked", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunked and length", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"coding not ending in chunked", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"head over the bound", "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + big + "\r\n\r\n", 431},
        {"declared body over the bound", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
        {"chunked body over the bound", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'x') + "\r\n0\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        std::string reply = exchange(server->port(), c.request);
        EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
    }

    // Header values arrive as sent: no decoding, empty values kept, names in their case.
    std::string reply = exchange(server->port(),
                                 "GET /x%2Fy HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer a%3Db\r\nOrigin:\r\n"
                                 "X-Mixed-Case:  spaced value \r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(body_of(reply),
              "GET /x%2Fy\nHost=[h]\nAuthorization=[Bearer a%3Db]\nOrigin=[]\nX-Mixed-Case=[spaced value]\n"
              "Connection=[close]\nbody=");
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersContinue) {
    auto server = serve(ServerOptions{});
    auto client = tellan::http::Client::create({});
    ASSERT_TRUE(client.has_value());
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/up";
    // Above a mebibyte libcurl asks for 100-continue first.
    ServerOptions larger;
    larger.max_body = 4 << 20;
    auto big_server = serve(larger);
    std::string body(2 << 20, 'z');
    auto big = client->request("POST", "http://127.0.0.1:" + std::to_string(big_server->port()) + "/b", &body);
    ASSERT_TRUE(big.has_value()) << big.error();
    EXPECT_EQ(big->status, 200);
    EXPECT_NE(big->body.find("Expect=[100-continue]"), std::string::npos);
    EXPECT_NE(big->body.find("body=" + body), std::string::npos);

    // Three requests pipelined on one connection are answered in order.
    int fd = connect_to(server->port());
    send_all(fd, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string replies = read_to_end(fd);
    ::close(fd);
    auto first = replies.find("GET /1"), second = replies.find("GET /2"), third = replies.find("GET /3");
    ASSERT_NE(third, std::string::npos) << replies;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// A streamed answer of declared length goes unframed; one that ends short, or would write
// past its length, breaks the connection instead of ending cleanly.
TEST(HttpServer, StreamsOfDeclaredLength) {
    struct Case {
        const char* target;
        std::size_t declared;
        std::vector<std::string> pieces;
        bool whole;
    };
    const Case cases[] = {
        {"/exact", 6, {"abc", "def"}, true},
        {"/short", 6, {"abc"}, false},
        {"/long", 4, {"abc", "def"}, false},
    };
    ServerOptions options;
    options.handler = [&](ServerRequest& req, Reply& reply) {
        for (const auto& c : cases) {
            if (req.target != c.target) continue;
            reply.stream_length = c.declared;
            reply.stream = [&c](ResponseStream& out) {
                for (const auto& piece : c.pieces)
                    if (!out.write(piece)) return;
            };
        }
    };
    auto server = serve(std::move(options));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Two requests on one connection: the second is answered only after a whole first.
        std::string reply = exchange(server->port(), std::string("GET ") + c.target +
                                                         " HTTP/1.1\r\nHost: h\r\n\r\nGET /exact HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.declared) + "\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("Transfer-Encoding"), std::string::npos) << reply;
        const std::string first = reply.substr(0, reply.find("HTTP/1.1 ", 1));
        if (c.whole) {
            EXPECT_EQ(body_of(first), "abcdef");
            EXPECT_NE(reply.find("HTTP/1.1 ", 1), std::string::npos) << "the connection stays usable";
        } else {
            EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << "the connection ends with the broken answer";
            EXPECT_LT(body_of(first).size(), c.declared);
        }
    }
}

// A server whose routes answer an oversized body themselves gets it marked and unread;
// the connection ends after the answer. HEAD is answered with the head alone.
TEST(HttpServer, OversizedBodiesReachTheHandlerWhenAskedAndHeadGetsNoBody) {
    ServerOptions options;
    options.max_body = 10;
    options.oversized_to_handler = true;
    options.handler = [](ServerRequest& req, Reply& reply) {
        reply.response.status = req.body_over_limit ? 413 : 200;
        reply.response.body = req.body_over_limit ? "route refused" : "body=" + req.body;
    };
    auto server = serve(options);
    const struct {
        const char* name;
        std::string request;
        std::string reply_end;
    } cases[] = {
        {"declared", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890", "\r\n\r\nroute refused"},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n01234567890\r\n0\r\n\r\n",
         "\r\n\r\nroute refused"},
        {"within", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "\r\n\r\nbody=abc"},
        {"head", "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "Content-Length: 5\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Every answer ends the connection, so reading to its end ends.
        std::string reply = exchange(server->port(), c.request);
        EXPECT_TRUE(reply.ends_with(c.reply_end)) << c.name << "\n" << reply;
    }
}

// Connections that dribble a head (or a body) one byte at a time cost no thread: a real
// caller is answered meanwhile, every slow connection is closed at its deadline and the
// memory stays flat.
TEST(HttpServer, SlowClientsAreClosedAtTheirDeadlineWhileRealCallsAreAnswered) {
    struct Case {
        const char* name;
        std::string start;  // sent at once; then one byte after another
    };
    const Case cases[] = {
        {"head", "GET / HTTP/1.1\r\n"},
        {"body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.head_deadline = 2s;
        options.body_deadline = 2s;
        options.workers = 2;
        options.max_unauthenticated = 4096;
        auto server = serve(options);
        auto client = tellan::http::Client::create({});
        ASSERT_TRUE(client.has_value());
        const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/real";
        ASSERT_EQ(client->get(url)->status, 200);
        std::size_t idle = tellan::testing::resident_bytes(::getpid());

        auto started = std::chrono::steady_clock::now();
        tellan::testing::Dribblers slow(server->port(), 1000, c.start, 200ms);
        ASSERT_EQ(slow.opened(), 1000u) << c.name;
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            auto r = client->get(url);
            if (r && r->status == 200) ++answered;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(answered, 20) << c.name;
        EXPECT_LT(tellan::testing::resident_bytes(::getpid()), idle + (64u << 20)) << c.name;
        // Each slow connection ends at its deadline however long the client keeps sending.
        EXPECT_EQ(slow.closed_within(6s), 1000u) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        for (int i = 0; i < 200 && server->counts().open != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server->counts().open, 0u) << c.name;
    }
}

// With a whole-request deadline, a body that follows a slow head gets only what is left of
// it; without one, the body deadline runs in full from the end of the head.
TEST(HttpServer, TheRequestDeadlineBoundsTheBodyAfterASlowHead) {
    auto server_with = [](std::optional<std::chrono::milliseconds> request_deadline) {
        ServerOptions options;
        options.head_deadline = 3s;
        options.body_deadline = 3s;
        options.request_deadline = request_deadline;
        return serve(options);
    };
    auto bounded = server_with(3s);
    auto unbounded = server_with(std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    const int fds[] = {connect_to(bounded->port()), connect_to(unbounded->port())};
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST / HTTP/1.1\r\nHost: h\r\n"));
    }
    std::this_thread::sleep_until(started + 2s);
    for (int fd : fds) ASSERT_TRUE(send_all(fd, "Content-Length: 10\r\n\r\nabc"));
    // At 4 s the bounded request has passed its 3 s; the other body has 1 s to go.
    auto closed_by = [](int fd, std::chrono::steady_clock::time_point when) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) return false;
        char buf[64];
        return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closed_by(fds[0], started + 4s));
    EXPECT_FALSE(closed_by(fds[1], started + 4s));
    EXPECT_TRUE(closed_by(fds[1], started + 7s));
    for (int fd : fds) ::close(fd);
}

// A head that never ends is refused at the bound: 431, and the server holds no more than
// the bound, however much the client sends.
TEST(HttpServer, AnEndlessHeadGets431WithFlatMemory) {
    ServerOptions options;
    options.max_head = 1 << 20;
    auto server = serve(options);
    std::size_t before = tellan::testing::resident_bytes(::getpid());
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
        std::string block;
        while (block.size() < (1 << 20)) block += line;
        if (!send_all(fd, "GET / HTTP/1.1\r\nHost: h\r\n")) return;
        while (sent < (400u << 20)) {
            if (!send_all(fd, block)) return;
            sent += block.size();
        }
    });
    std::string reply = read_to_end(fd);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(status_of(reply), 431) << reply;
    EXPECT_LT(sent.load(), 400u << 20);
    EXPECT_LT(tellan::testing::resident_bytes(::getpid()), before + (16u << 20));
}

// A head of many tiny fields is refused once it passes the field limit, whatever its size.
TEST(HttpServer, HeadsBeyondTheFieldLimitGet431) {
    ServerOptions options;
    options.max_head = 1 << 20;
    options.max_head_fields = 100;
    auto server = serve(options);
    auto head = [](int fields) {
        std::string text = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
        for (int i = 2; i < fields; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
        return text + "\r\n";
    };
    EXPECT_EQ(status_of(exchange(server->port(), head(100))), 200);
    EXPECT_EQ(status_of(exchange(server->port(), head(101))), 431);
    EXPECT_EQ(status_of(exchange(server->port(), head(20000))), 431);
}

// The check of one head that takes its time holds back neither the accepting of another
// connection nor the reading and answering of its request.
TEST(HttpServer, AHeadCheckThatWaitsHoldsBackNoOtherConnection) {
    std::promise<void> answered, reached;
    auto answered_future = answered.get_future().share();
    auto reached_future = reached.get_future();
    ServerOptions options;
    options.check_head = [answered_future, &reached](const ServerRequest& head) {
        if (head.target == "/hold") {
            reached.set_value();
            answered_future.wait_for(20s);
        }
        return tellan::http::HeadVerdict{std::nullopt, true};
    };
    auto server = serve(options);
    auto held = std::async(std::launch::async, [&] {
        return exchange(server->port(), "GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    });
    ASSERT_EQ(reached_future.wait_for(10s), std::future_status::ready);
    const auto started = std::chrono::steady_clock::now();
    std::string reply = exchange(server->port(), "GET /free HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto waited = std::chrono::steady_clock::now() - started;
    answered.set_value();
    EXPECT_EQ(status_of(reply), 200) << reply;
    EXPECT_LT(waited, 10s) << "the other request waited for the held check";
    EXPECT_EQ(status_of(held.get()), 200);
}

TEST(HttpServer, RefusesConnectionsBeyondTheUnauthenticatedCap) {
    ServerOptions options;
    options.max_unauthenticated = 10;
    options.check_head = [](const ServerRequest& head) {
        tellan::http::HeadVerdict verdict;
        const std::string* auth = head.header("Authorization");
        verdict.authenticated = auth && *auth == "yes";
        return verdict;
    };
    auto server = serve(options);
    int known = connect_to(server->port());
    send_all(known, "GET /1 HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(known, buf, sizeof buf, 0), 0);

    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(connect_to(server->port()));
    while (server->counts().unauthenticated < 10) std::this_thread::sleep_for(1ms);
    std::string refused = exchange(server->port(), "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n");
    EXPECT_EQ(status_of(refused), 503) << refused;

    // The authenticated caller goes on being served.
    send_all(known, "GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(read_to_end(known)), 200);
    ::close(known);
    for (int fd : silent) ::close(fd);
}

// A streamed answer goes out piece by piece; a client that stops reading stops its
// producer, which is told at the write deadline, and the connection is dropped.
TEST(HttpServer, StreamsWithBackPressureAndDropsAClientThatStopsReading) {
    std::atomic<int> pieces{0};
    std::atomic<bool> refused{false};
    ServerOptions options;
    options.write_deadline = 500ms;
    options.handler = [&](ServerRequest& req, Reply& reply) {
        reply.response.headers = {{"Content-Type", "text/event-stream"}};
        reply.response.body = "first\n";
        int count = req.target == "/few" ? 3 : 1 << 20;
        reply.stream = [&, count](ResponseStream& out) {
            std::string piece(1 << 16, 'p');
            for (int i = 0; i < count; ++i) {
                if (!out.write(piece)) {
                    refused = true;
                    return;
                }
                ++pieces;
            }
        };
    };
    auto server = serve(options);
    auto client = tellan::http::Client::create({});
    auto whole = client->get("http://127.0.0.1:" + std::to_string(server->port()) + "/few");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body, "first\n" + std::string(3 << 16, 'p'));

    pieces = 0;
    int fd = connect_to(server->port());
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, "GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 100 && !refused; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(refused.load());
    // Only what the socket buffers hold was produced, never the whole stream.
    EXPECT_LT(pieces.load(), 256);
    ::close(fd);
}

TEST(HttpServer, ServesHttpsAndClosesASlowHandshake) {
    auto dir = std::filesystem::temp_directory_path() / ("tellan-https-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto cert = dir / "cert.pem", key = dir / "key.pem";
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                          key.string() + "' -out '" + cert.string() +
                          "' -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ServerOptions options;
    options.head_deadline = 1s;
    options.tls = [&](SSL_CTX* ctx) {
        return SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    };
    auto server = serve(options);
    tellan::http::ClientOptions client_options;
    client_options.extra_ca_file = cert.string();
    auto client = tellan::http::Client::create(client_options);
    auto r = client->get("https://localhost:" + std::to_string(server->port()) + "/secure");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("GET /secure"), std::string::npos);

    int fd = connect_to(server->port());
    send_all(fd, "\x16\x03\x01");
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
    std::filesystem::remove_all(dir);
}

}  // namespace

// A stopped server refuses new connections and gives its port back at once, while the value
// still lives: another server can take the same port.
TEST(HttpServer, AStoppedServerGivesItsPortBack) {
    auto server = serve(ServerOptions{});
    const std::uint16_t port = server->port();
    EXPECT_EQ(status_of(exchange(port, "GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
    server->stop();
    EXPECT_LT(connect_to(port), 0);
    ServerOptions same;
    same.port = port;
    same.handler = echo;
    auto next = Server::start(std::move(same));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ((*next)->port(), port);
}
