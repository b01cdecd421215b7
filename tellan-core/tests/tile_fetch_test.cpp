/*
 * Runs the tile fetcher against servers on the loopback interface and checks what it returns, how
 * often it asks and how long it waits. Most tests register answers on a server, build a source for
 * it and fetch one tile through a small harness that holds the client and the job's stop flags.
 * Tests of pacing, cooldown and pausing drive the fetch loop directly, because there several tiles
 * share one state. Expected waits follow from a back-off that doubles from one second and from the
 * job's time limit, so several tests take real seconds to run.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "helpers/loopback_socket.hpp"
#include "tile_server_fixture.hpp"

using namespace std::chrono_literals;
using tellan::core::testing::TestFormat;
using tellan::core::testing::TileServer;
using tellan::core::testing::test_image;

namespace tellan::core {
namespace {

// The template is filled in for completeness; the tests pass the address to fetch separately, so
// the path requested is the one given to get().
HttpSource loopback_source(const TileServer& server, std::uint16_t tile_size = 256) {
    HttpSource s;
    s.id = "fixture";
    s.name = "Fixture";
    s.urlTemplate = server.url("/{z}/{x}/{y}.img");
    s.tileSize = tile_size;
    s.networkPolicy = NetworkPolicy::user_trusted_http;
    return s;
}

// Ties the credential to the server's own origin. The secret is not part of this value; it travels
// beside the source as the token of a request.
SourceAuthentication binding(const TileServer& server, AuthenticationMode mode, std::string parameter) {
    return {mode, std::move(parameter), "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c", "v1", server.origin()};
}

// Holds what one fetch needs. The control points at the two flags in the same object; atomics
// cannot be copied, so neither can a Fetcher, and those pointers stay valid for its lifetime.
struct Fetcher {
    // Roomy: a 16 MiB answer on a loaded machine must not time out into a retry.
    http::Client client = http::Client::create({.timeout = 30s, .connect_timeout = 5s}).value();
    std::atomic<bool> cancel{false};
    std::atomic<bool> pause{false};
    // The clock starts when the Fetcher is built, not when get() is called. Tests that shorten the
    // limit afterwards still measure it from this moment.
    JobControl control{&cancel, &pause, std::chrono::steady_clock::now(), 1h};

    CoreResult<FetchedTile> get(const HttpSource& source, const std::string& url,
                                const std::optional<std::string>& token = std::nullopt) {
        // The request stores pointers to the source and the token. That works here because
        // fetch_tile returns its result before either can go away, including the temporary made
        // for a default or converted token.
        TileFetchRequest request{&source, &token, http::parse_url(url).value(), 0};
        return fetch_tile(client, request, control);
    }
};

// A raw loopback server: the first request on each connection is answered 503 and the
// connection kept open; any later request on it is met with a reset, so every retry lands
// on a dead reused connection that libcurl would silently resend on a new one.
class ResettingServer {
public:
    // The address is left with port 0, so the system picks a free port and getsockname reads it
    // back. The thread starts last, once the listener and port are set, because serve() uses the
    // listener at once.
    ResettingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag and the shutdown make the blocked accept return, and the
    // accepting thread is joined before connections_ is walked, since serve() appends to that
    // vector without a lock. A connection thread ends when its peer closes or sends a second
    // request, so the client has to be gone before this runs or the join waits for it.
    ~ResettingServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (auto& t : connections_) t.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // When each request head arrived, in order.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const {
        // Connection threads append under the same mutex; the caller gets a copy it can read
        // without holding the lock.
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Each connection has its own thread, so one that sits idle waiting for a second
            // request does not hold up new ones.
            connections_.emplace_back([this, fd] { connection(fd); });
        }
    }
    // Reads up to the end of the request head; false when the peer went away.
    static bool read_request(int fd) {
        std::string head;
        char buffer[4096];
        // The blank line that ends a request head may arrive split over several reads, so the
        // search covers everything gathered so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means that the peer closed and a negative value that the read failed; both end
            // the connection.
            if (n <= 0) return false;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void arrived() {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
    }
    void connection(int fd) {
        if (read_request(fd)) {
            // The time is taken before the answer goes out, so the gaps between arrivals include
            // none of the server's later work.
            arrived();
            // The empty body and keep-alive let the client put the connection back in its pool,
            // ready for the next try to pick up.
            const std::string answer =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (read_request(fd)) {
                arrived();
                // Lingering switched on with a time of zero makes the close below send a reset
                // instead of an orderly end.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// Every retry here lands on a dead reused connection. libcurl's own resend on a fresh one
// would go out at once; it is refused instead, so each try waits its back-off (1, 2, 4 s)
// and the job's limit ends the tile before the 8 s one.
TEST(TileFetch, EveryTryAfterAResetWaitsItsBackOff) {
    ResettingServer server;
    HttpSource source;
    source.id = "resetting";
    source.name = "Resetting";
    source.urlTemplate = server.url("/{z}/{x}/{y}.png");
    source.tileSize = 256;
    source.networkPolicy = NetworkPolicy::user_trusted_http;
    // Declared after the server, so it is destroyed first; that closes the client's connections
    // and lets the server's destructor join its threads.
    Fetcher f;
    // The tries fall at about 0, 1, 3 and 7 seconds. A fifth would come at 15 seconds, beyond this
    // limit.
    f.control.limit = 8s;
    auto tile = f.get(source, server.url("/1/0/0.png"));
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error().code, "SOURCE_NETWORK");
    const auto arrivals = server.arrivals();
    // A connection logs at most two arrivals, so four of them also show that the client went on to
    // open a new connection after a reset.
    ASSERT_EQ(arrivals.size(), 4u);
    // A little slack for the loop's wake-up; a resend without back-off would come within it.
    constexpr auto kSlack = 50ms;
    // The gap before try i + 1 must reach 2^(i - 1) seconds: 1, 2 and 4 for the three gaps, less
    // the slack.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::seconds(1LL << (i - 1)) - kSlack) << "try " << i + 1;
}

// A try that fails before anything is sent (the connection refused, as for a host that does not
// resolve) counts as one: the sixth ends the tile after 1 + 2 + 4 + 8 + 16 s of back-off, long
// before the run-time limit.
TEST(TileFetch, TriesThatSendNothingCountTowardsTheAttempts) {
    // Has to stay in scope until the fetch is over, because it is what keeps the port refusing.
    const ::tellan::testing::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    HttpSource source;
    source.id = "refusing";
    source.name = "Refusing";
    source.urlTemplate = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/{z}/{x}/{y}.png";
    source.tileSize = 256;
    source.networkPolicy = NetworkPolicy::user_trusted_http;
    Fetcher f;
    // Well above the 31 + 32 = 63 seconds at which a seventh try would start, so it is the count
    // of attempts that ends the tile and not the clock.
    f.control.limit = 100s;
    const auto start = std::chrono::steady_clock::now();
    auto tile = f.get(source, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/1/0/0.png");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error().code, "SOURCE_NETWORK");
    EXPECT_EQ(tile.error().message, "CONNECT: 无法连接图源或代理");
    EXPECT_GE(took, 31s - 100ms);
    // A seventh try would come after 32 s more.
    EXPECT_LT(took, 50s);
}

TEST(TileFetch, StatusesMediaTypesAndBodies) {
    TileServer server;
    const auto png = test_image(TestFormat::png, 256);
    // Zero bytes after the end of the picture bring the body to exactly the limit, and the image
    // still decodes. This length is accepted; the same body with one more byte is refused.
    std::string exact = png + std::string(kMaxTileBodyBytes - png.size(), '\0');
    server.answer("/png", 200, "image/png", png);
    server.answer("/jpeg", 200, "image/jpeg", test_image(TestFormat::jpeg, 256));
    server.answer("/jpg", 200, "image/jpg", test_image(TestFormat::jpeg, 256));
    server.answer("/webp", 200, "image/webp", test_image(TestFormat::webp, 256));
    // The media type is matched without regard to case, and parameters after the semicolon are
    // ignored.
    server.answer("/upper", 200, "IMAGE/PNG; charset=x", png);
    // This and the next answer carry a valid PNG under a type that is not accepted, so the
    // declared type decides and the content is not consulted.
    server.answer("/gif", 200, "image/gif", png);
    server.answer("/octet", 200, "application/octet-stream", png);
    server.answer("/html", 200, "text/html", "<html></html>");
    server.answer("/untyped", 200, "", png);
    // A sound image of the wrong size: the source says 256 pixels, the answer has 512.
    server.answer("/big-tile", 200, "image/png", test_image(TestFormat::png, 512));
    server.answer("/not-image", 200, "image/png", "definitely not an image");
    server.answer("/cut-png", 200, "image/png", png.substr(0, png.size() / 2));
    server.answer("/exact-16mib", 200, "image/png", exact);
    server.answer("/over-16mib", 200, "image/png", exact + "x");
    server.answer("/404", 404, "text/plain", "no");
    server.answer("/410", 410, "", "");
    server.answer("/418", 418, "", "");
    server.answer("/401", 401, "", "");
    server.answer("/403", 403, "", "");

    // A null message means that only the code is compared. Every row expects one request, so none
    // of these failures is tried again, in contrast to the 503 and 429 answers tested further
    // down.
    struct Case {
        const char* path;
        const char* code;  // nullptr: the tile arrives
        const char* message;
        int requests;
    };
    const Case cases[] = {
        {"/png", nullptr, nullptr, 1},
        {"/jpeg", nullptr, nullptr, 1},
        {"/jpg", nullptr, nullptr, 1},
        {"/webp", nullptr, nullptr, 1},
        {"/upper", nullptr, nullptr, 1},
        {"/exact-16mib", nullptr, nullptr, 1},
        {"/over-16mib", "INVALID_TILE", "Tile response exceeds 16 MiB", 1},
        {"/gif", "INVALID_TILE", "Tile response is not a supported image", 1},
        {"/octet", "INVALID_TILE", "Tile response is not a supported image", 1},
        {"/html", "INVALID_TILE", "Tile response is not a supported image", 1},
        {"/untyped", "INVALID_TILE", "Tile response is not a supported image", 1},
        {"/big-tile", "INVALID_TILE", "Tile dimensions do not match the source descriptor", 1},
        {"/not-image", "IO_ERROR", nullptr, 1},
        {"/cut-png", "INVALID_TILE", nullptr, 1},
        {"/404", "SOURCE_TILE_MISSING", "Tile service returned HTTP 404", 1},
        {"/410", "SOURCE_TILE_MISSING", "Tile service returned HTTP 410", 1},
        {"/418", "SOURCE_UNAVAILABLE", "Tile service returned HTTP 418", 1},
        {"/401", "SOURCE_UNAUTHORIZED", nullptr, 1},
        {"/403", "SOURCE_UNAUTHORIZED",
         "图源拒绝了下载请求（HTTP 403）。请检查图源地址、该接口的访问授权及网络出口；预览与下载的请求条件可能不同。已有任务与缓存已保留。",
         1},
    };
    const auto source = loopback_source(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetcher f;
        // Hits are compared as a difference, so a row does not depend on earlier requests for the
        // same path.
        const int before = server.hits(c.path);
        auto tile = f.get(source, server.url(c.path));
        EXPECT_EQ(server.hits(c.path) - before, c.requests);
        if (!c.code) {
            ASSERT_TRUE(tile) << tile.error();
            EXPECT_EQ(tile->image.width, 256u);
            // Four bytes a pixel: a 256 by 256 tile decodes to 262144 bytes.
            EXPECT_EQ(tile->image.pixels.size(), 256u * 256 * 4);
            // In the 16 MiB case the tile must keep the body as it was served, padding included.
            EXPECT_EQ(tile->bytes.size(), std::string(c.path) == "/exact-16mib" ? kMaxTileBodyBytes : tile->bytes.size());
            continue;
        }
        ASSERT_FALSE(tile);
        EXPECT_EQ(tile.error().code, c.code);
        if (c.message) {
            EXPECT_EQ(tile.error().message, c.message);
        }
    }
}

TEST(TileFetch, RefusedAccessCarriesTheSourceAccessDiagnostic) {
    TileServer server;
    server.answer("/401", 401, "", "");
    Fetcher f;
    auto plain = loopback_source(server);
    auto refused = f.get(plain, server.url("/401"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_UNAUTHORIZED");
    ASSERT_TRUE(refused.error().diagnostic);
    // The diagnostic is a variant; std::get throws if it holds something other than an access
    // failure.
    auto access = std::get<SourceAccessFailure>(*refused.error().diagnostic);
    EXPECT_EQ(access.httpStatus, 401);
    EXPECT_EQ(access.host, "127.0.0.1");
    EXPECT_EQ(access.sourceId, "fixture");
    EXPECT_FALSE(access.authenticationConfigured);

    // The same source with a credential attached. The identical 401 now yields a different code,
    // because a rejected key calls for another action than a source that has none.
    auto keyed = plain;
    keyed.authentication = binding(server, AuthenticationMode::bearer_token, "Authorization");
    auto rejected = f.get(keyed, server.url("/401"), std::string("secret-token-1"));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, "SOURCE_CREDENTIAL_REJECTED");
    EXPECT_TRUE(std::get<SourceAccessFailure>(*rejected.error().diagnostic).authenticationConfigured);
    // Error text can reach logs and users, so the token must not show up in it.
    EXPECT_EQ(rejected.error().message.find("secret-token-1"), std::string::npos);

    // A keyed source that gets no image is told to check its key.
    server.answer("/html", 200, "text/html", "<p>login</p>");
    auto html = f.get(keyed, server.url("/html"), std::string("secret-token-1"));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().message, "图源未返回影像，请检查 Key/Token 和服务参数。");
}

// The token contains a space, so each mode also has to deliver a character that cannot stand as it
// is in a URL.
TEST(TileFetch, CredentialsTravelAsTheModeSays) {
    TileServer server;
    server.answer("/1/2/3.img", 200, "image/png", test_image(TestFormat::png, 256));
    struct Case {
        AuthenticationMode mode;
        const char* parameter;
        const char* header;    // header expected at the server, or nullptr
        const char* value;
        const char* target;    // path and query expected at the server
    };
    const Case cases[] = {
        {AuthenticationMode::query_token, "api", nullptr, nullptr, "/1/2/3.img?api=t0k en"},
        {AuthenticationMode::bearer_token, "Authorization", "Authorization", "Bearer t0k en", "/1/2/3.img"},
        {AuthenticationMode::header_token, "X-API-Key", "X-API-Key", "t0k en", "/1/2/3.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        auto source = loopback_source(server);
        source.authentication = binding(server, c.mode, c.parameter);
        Fetcher f;
        ASSERT_TRUE(f.get(source, server.url("/1/2/3.img"), std::string("t0k en")));
        // The newest request is the one just made, as the cases run one after another.
        auto seen = server.seen().back();
        EXPECT_EQ(seen.target, c.target);
        if (c.header) {
            auto it = seen.headers.find(c.header);
            ASSERT_NE(it, seen.headers.end());
            EXPECT_EQ(it->second, c.value);
        }
    }
    // Without the secret nothing is sent.
    auto source = loopback_source(server);
    source.authentication = binding(server, AuthenticationMode::query_token, "api");
    // The missing secret has to be noticed before anything is sent, so the server's total must not
    // move.
    const int before = server.total_hits();
    Fetcher f;
    auto missing = f.get(source, server.url("/1/2/3.img"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "SOURCE_CREDENTIAL_REQUIRED");
    EXPECT_EQ(server.total_hits(), before);
}

TEST(TileFetch, RedirectsStayOnTheOriginAndStopAfterFive) {
    TileServer server;
    TileServer other;
    const auto png = test_image(TestFormat::png, 256);
    server.answer("/tile", 200, "image/png", png);
    other.answer("/tile", 200, "image/png", png);
    // Builds a chain in which /hop1 leads to /tile and every other hop to the one below it.
    // Starting at /hop5 takes five redirects, which is allowed; /hop6 needs a sixth.
    for (int i = 1; i <= 6; ++i)
        server.answer("/hop" + std::to_string(i), 302, "", "",
                      {{"Location", i == 1 ? std::string("/tile") : "/hop" + std::to_string(i - 1)}});
    // Has no leading slash, so it is resolved against the address just requested: /relative
    // becomes /tile.
    server.answer("/relative", 302, "", "", {{"Location", "tile"}});
    server.answer("/absolute", 301, "", "", {{"Location", server.url("/tile")}});
    server.answer("/other-port", 302, "", "", {{"Location", other.url("/tile")}});
    // Names the same machine and port as the server, but with another host name. Origins are
    // compared as written, not by the address they resolve to.
    server.answer("/other-host", 302, "", "", {{"Location", "http://localhost:" + std::to_string(server.port()) + "/tile"}});
    server.answer("/other-scheme", 302, "", "", {{"Location", "https://127.0.0.1:" + std::to_string(server.port()) + "/tile"}});
    // User information in the target is refused although scheme, host and port all match.
    server.answer("/user", 302, "", "", {{"Location", "http://u@127.0.0.1:" + std::to_string(server.port()) + "/tile"}});
    server.answer("/user-pass", 307, "", "", {{"Location", "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/tile"}});
    server.answer("/no-location", 302, "", "");
    // Raw bytes outside ASCII make the location count as missing, whereas the malformed address in
    // the next answer gets past that check and fails on parsing, with a message of its own.
    server.answer("/bad-location", 302, "", "", {{"Location", "/t\xc3\xa9le"}});
    server.answer("/unparsable", 302, "", "", {{"Location", "http://[zz/"}});

    struct Case {
        const char* path;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"/hop5", nullptr, nullptr},
        {"/relative", nullptr, nullptr},
        {"/absolute", nullptr, nullptr},
        {"/hop6", "SOURCE_REDIRECT_LIMIT", "Tile service redirected more than five times"},
        {"/other-port", "SOURCE_REDIRECT_DENIED", "Tile redirects must remain on the configured source origin"},
        {"/other-host", "SOURCE_REDIRECT_DENIED", "Tile redirects must remain on the configured source origin"},
        {"/other-scheme", "SOURCE_REDIRECT_DENIED", "Tile redirects must remain on the configured source origin"},
        {"/user", "SOURCE_REDIRECT_DENIED", "Tile redirects must remain on the configured source origin"},
        {"/user-pass", "SOURCE_REDIRECT_DENIED", "Tile redirects must remain on the configured source origin"},
        {"/no-location", "SOURCE_REDIRECT_INVALID", "Tile redirect has no valid location"},
        {"/bad-location", "SOURCE_REDIRECT_INVALID", "Tile redirect has no valid location"},
        {"/unparsable", "SOURCE_REDIRECT_INVALID", "Tile redirect location is invalid"},
    };
    const auto source = loopback_source(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetcher f;
        auto tile = f.get(source, server.url(c.path));
        if (!c.code) {
            EXPECT_TRUE(tile) << tile.error();
            continue;
        }
        ASSERT_FALSE(tile);
        EXPECT_EQ(tile.error().code, c.code);
        EXPECT_EQ(tile.error().message, c.message);
    }
    // The refusal comes before the target is contacted, so the second server sees no request at
    // all.
    EXPECT_EQ(other.total_hits(), 0);
}

TEST(TileFetch, RetryAfterReadsSecondsAndDates) {
    const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* value;
        std::optional<std::chrono::seconds> delay;
    };
    // Plain seconds may have a plus sign and blanks around them; a minus sign, a fraction or a
    // control character makes the value unusable. Dates are accepted in three HTTP forms and
    // measured from now: 08:49:47 minus 08:49:37 gives 10 s. A date already past gives 0 s, not an
    // absent value. The "\x01" is split from the "3" because the hex escape would otherwise take
    // in the digit.
    const Case cases[] = {
        {"3", 3s},
        {" +7 ", 7s},
        {"0", 0s},
        {"-7", std::nullopt},
        {"soon", std::nullopt},
        {"3.5", std::nullopt},
        {"\x01" "3", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
        {"Sun Nov  6 08:49:39 1994", 2s},
        {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto delay = retry_after_delay(c.value, now);
        // Has to hold before the value is read, since the line below dereferences both optionals.
        ASSERT_EQ(delay.has_value(), c.delay.has_value());
        if (delay) {
            EXPECT_EQ(*delay, *c.delay);
        }
    }
}

TEST(TileFetch, TransientAnswersAreRetriedWithinTheTimeLimit) {
    TileServer server;
    const auto png = test_image(TestFormat::png, 256);
    // Atomic because the handler runs on the server's threads.
    std::atomic<int> calls{0};
    server.on("/flaky", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        if (calls++ == 0) {
            res.status = 503;
            res.set_header("Retry-After", "0");
        } else {
            res.set_content(png, "image/png");
        }
    });
    server.answer("/down", 503, "", "");
    server.answer("/busy", 429, "", "");

    auto source = loopback_source(server);
    {
        // Retry-After 0 still waits the 1 s back-off and pushes out the job's cooldown.
        Fetcher f;
        TileFetchLoop loop(f.client, f.control, 4);
        // The loop keeps the pointer until the tile is done, so the empty token needs an address
        // that outlasts the request.
        static const std::optional<std::string> none;
        // The outer optional tells whether the callback ran at all, the inner result whether the
        // tile arrived; both are checked after the run.
        std::optional<CoreResult<FetchedTile>> result;
        const auto start = std::chrono::steady_clock::now();
        loop.add({&source, &none, http::parse_url(server.url("/flaky")).value(), 0},
                 [&](CoreResult<FetchedTile> r) { result = std::move(r); });
        ASSERT_TRUE(loop.run());
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(server.hits("/flaky"), 2);
        EXPECT_GE(loop.cooldown().until - start, 1s);
        // The slower pace reaches ten seconds beyond the one-second cooldown, hence 11 s from the
        // start.
        EXPECT_GE(loop.cooldown().pace_until - start, 11s);
    }
    {
        // With 3.5 s left the back-offs of 1 and 2 s fit, the 4 s one does not.
        Fetcher f;
        f.control.limit = 3500ms;
        auto down = f.get(source, server.url("/down"));
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().code, "SOURCE_TEMPORARY");
        EXPECT_EQ(down.error().message, "Tile service returned HTTP 503");
        // Requests go out at about 0, 1 and 3 seconds; the next would be due at 7, past the limit.
        EXPECT_EQ(server.hits("/down"), 3);
    }
    {
        Fetcher f;
        // Shorter than the first back-off of one second, so the first answer is also the last.
        f.control.limit = 900ms;
        auto busy = f.get(source, server.url("/busy"));
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().code, "SOURCE_RATE_LIMITED");
        EXPECT_EQ(server.hits("/busy"), 1);
    }
}

TEST(TileFetch, RateLimitHoldsBackTheWholeJobThenPacesIt) {
    TileServer server;
    const auto png = test_image(TestFormat::png, 256);
    // Guards the list of arrival times, since several handlers may run at once.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::atomic<int> first{0};
    server.on("/limited", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        if (first++ == 0) {
            res.status = 429;
            res.set_header("Retry-After", "1");
            return;
        }
        res.set_content(png, "image/png");
    });
    server.on("/tile", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        res.set_content(png, "image/png");
    });
    auto source = loopback_source(server);
    Fetcher f;
    TileFetchLoop loop(f.client, f.control, 8);
    static const std::optional<std::string> none;
    int ok = 0;
    const auto start = std::chrono::steady_clock::now();
    // Adds more tiles from inside a callback, while run() is active, so the loop must take new
    // work at that point and not return until it is done. It also ensures that the four tiles are
    // queued after the 429 was seen.
    loop.add({&source, &none, http::parse_url(server.url("/limited")).value(), 0}, [&](CoreResult<FetchedTile> r) {
        ok += r.has_value();
        // Once the rate limit is known, the rest of the job's tiles follow.
        for (int i = 0; i < 4; ++i)
            loop.add({&source, &none, http::parse_url(server.url("/tile")).value(), 0},
                     [&](CoreResult<FetchedTile> t) { ok += t.has_value(); });
    });
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(ok, 5);
    ASSERT_EQ(times.size(), 4u);
    // The first of the later tiles cannot arrive before the one second asked for by Retry-After
    // has passed.
    EXPECT_GE(times.front() - start, 1s);
    // Eight lanes could send the four tiles together; the gaps show that the loop spaces them out
    // after a rate limit.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 90ms);
}

TEST(TileFetch, NetworkFailuresAreClassified) {
    TileServer server;
    server.on("/slow", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        // Longer than the 500 ms that the client below allows for a whole request, so this one
        // ends in a timeout.
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "image/png");
    });
    server.on("/truncated", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        // Announces 100000 bytes but delivers 1000, so the client sees a good status and then a
        // body that breaks off.
        res.set_content_provider(100000, "image/png", [](size_t offset, size_t, ::tellan::testing::Sink& sink) {
            if (offset > 0) return false;  // closes the connection mid-body
            std::string part(1000, 'x');
            sink.write(part.data(), part.size());
            return true;
        });
    });
    // A port that refuses connections for the whole test.
    const ::tellan::testing::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const int closed_port = refusing.port();
    struct Case {
        std::string url;
        NetworkCause cause;
        const char* message;
    };
    // One address for each cause. The .invalid ending is reserved and does not resolve, which
    // gives a name failure without relying on an outside server.
    const Case cases[] = {
        {server.url("/slow"), NetworkCause::timeout, "TIMEOUT: 图源请求超时"},
        {server.url("/truncated"), NetworkCause::response_body, "BODY: 影像响应读取中断"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/1.png", NetworkCause::connect,
         "CONNECT: 无法连接图源或代理"},
        {"http://tiles.example.invalid/1.png", NetworkCause::dns, "DNS: 图源域名解析失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Fetcher f;
        // Replaces the roomy default client, with which the slow answer would arrive in time.
        f.client = http::Client::create({.timeout = 500ms, .connect_timeout = 2s}).value();
        f.control.limit = 900ms;  // no room for a retry
        HttpSource source = loopback_source(server);
        source.urlTemplate = c.url;
        auto tile = f.get(source, c.url);
        ASSERT_FALSE(tile);
        EXPECT_EQ(tile.error().code, "SOURCE_NETWORK");
        EXPECT_EQ(tile.error().message, c.message);
        ASSERT_TRUE(tile.error().diagnostic);
        EXPECT_EQ(std::get<NetworkFailure>(*tile.error().diagnostic).cause, c.cause);
    }
    // A proxy that cannot be reached is the proxy's fault, though no connection was made.
    Fetcher f;
    // The target itself is up and the request timeout exceeds its delay, so the unreachable proxy
    // is what can fail here.
    f.client = http::Client::create({.timeout = 2s, .proxy = "http://127.0.0.1:" + std::to_string(closed_port)}).value();
    f.control.limit = 900ms;
    auto via_proxy = f.get(loopback_source(server), server.url("/slow"));
    ASSERT_FALSE(via_proxy);
    EXPECT_EQ(via_proxy.error().code, "SOURCE_NETWORK");
    EXPECT_EQ(std::get<NetworkFailure>(*via_proxy.error().diagnostic).cause, NetworkCause::connect);
}

TEST(TileFetch, PauseStopsLanesWaitingOnSlowAnswers) {
    TileServer server;
    // Raised after the three-second sleep, so it stays at 0 as long as no answer has been
    // completed.
    std::atomic<int> answered{0};
    server.on("/slow", [&answered](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        std::this_thread::sleep_for(3s);
        ++answered;
        res.set_content("late", "image/png");
    });
    auto source = loopback_source(server);
    Fetcher f;
    TileFetchLoop loop(f.client, f.control, 4);
    static const std::optional<std::string> none;
    int finished = 0;
    // Six tiles for four lanes leave two in the queue, which must not be started once the pause is
    // set.
    for (int i = 0; i < 6; ++i)
        loop.add({&source, &none, http::parse_url(server.url("/slow")).value(), 0},
                 [&](CoreResult<FetchedTile>) { ++finished; });
    // Sets the flag from another thread because run() occupies this one. It waits until four
    // requests have been counted, so the pause meets every lane busy.
    std::thread pauser([&] {
        // Every lane waits on its answer when the pause comes.
        while (server.hits("/slow") < 4) std::this_thread::sleep_for(5ms);
        f.pause = true;
    });
    auto ran = loop.run();
    // Read as soon as run() returns and before the join, so that answers finished later are not
    // counted.
    const int answered_at_stop = answered.load();
    // Comes before the assertions, because a failing ASSERT leaves the function and destroying an
    // unjoined thread would end the program.
    pauser.join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, "PAUSED");
    EXPECT_EQ(ran.error().message, "Download paused before publication");
    EXPECT_EQ(answered_at_stop, 0) << "the pause does not wait for the answers the lanes hold";
    // Tiles given up by a pause do not get their callback.
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(server.hits("/slow"), 4);  // the lanes, not the whole queue
}

TEST(TileFetch, CheckpointOrder) {
    std::atomic<bool> cancel{true}, pause{true};
    // All three reasons to stop hold at once: both flags are set, and the job began two hours ago
    // with a limit of one. Clearing them one by one shows the precedence: cancel, then pause, then
    // the deadline.
    JobControl control{&cancel, &pause, std::chrono::steady_clock::now() - 2h, 1h};
    EXPECT_EQ(job_checkpoint(control).error().code, "CANCELLED");
    cancel = false;
    EXPECT_EQ(job_checkpoint(control).error().code, "PAUSED");
    pause = false;
    EXPECT_EQ(job_checkpoint(control).error().message, "Job deadline exceeded before publication");
    control.limit = 3h;
    EXPECT_TRUE(job_checkpoint(control));
    // A null pointer means that the job has no pause flag, so setting the flag afterwards has no
    // effect on it.
    control.pause = nullptr;
    pause = true;
    EXPECT_TRUE(job_checkpoint(control));
}

}  // namespace
}  // namespace tellan::core
