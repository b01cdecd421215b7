// The downloader against the loopback fixture: attempts, statuses, size limits, addresses,
// the Overpass GET or POST, the tile cache and the number of fetches in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "tellan/base/digest.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/vector/download.hpp"
#include "tellan/vector/mvt.hpp"
#include "vector_fixture.hpp"

namespace tellan::vector::download_tests {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vector_testing::Scripted;
using vector_testing::TileServer;

// Builds a client that may use plain http on loopback, whatever the given network options say,
// because the test server has no TLS. Calling value() on a refused setup throws and so fails the
// test.
VectorHttpClient client_for(std::uint8_t retries, NetworkOptions network = {}) {
    auto options = new_vector_run_options("/unused/out", "/unused/cache");
    network.allowLoopbackHttp = true;
    options.network = std::move(network);
    options.retries = retries;
    return build_vector_http_client(options).value();
}

TEST(VectorFetch, StatusesAttemptsAndRetryAfter) {
    struct Case {
        const char* name;
        std::vector<Scripted> answers;
        // Retries come on top of the first attempt, so 2 allows three attempts. The last case
        // shows the cap: 20 still ends after nine.
        std::uint8_t retries;
        int attempts;
        std::string display;  // empty: success
    };
    // A wait of 0 keeps the retries from slowing the test with the normal back-off.
    const Scripted busy0{503, {{"Retry-After", "0"}}, "", {}};
    const Scripted busy_plus0{429, {{"Retry-After", "+0"}}, "", {}};
    const Case cases[] = {
        {"404 at once", {{404, {}, "", {}}}, 3, 1, "Vector request failed: HTTP 404"},
        {"301 at once", {{301, {{"Location", "/elsewhere"}}, "", {}}}, 3, 1, "Vector request failed: HTTP 301"},
        {"503 then 200", {busy0, {200, {}, "ok", {}}}, 3, 2, ""},
        {"429 +0 until the last attempt", {busy_plus0, busy_plus0, busy_plus0}, 2, 3, "Vector request failed: HTTP 429"},
        {"retries 0: one attempt", {busy0, {200, {}, "ok", {}}}, 0, 1, "Vector request failed: HTTP 503"},
        {"retries 20: nine attempts", std::vector<Scripted>(12, busy0), 20, 9, "Vector request failed: HTTP 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts the hit count at zero and leaves no scripted answers
        // from the case before.
        TileServer server;
        for (const auto& a : c.answers) server.script("/r", a);
        // The standing answer comes after the scripted ones. Its body differs from the expected
        // "ok", so a client that asked once too often would be noticed by the body as well as by
        // the count.
        server.put("/r", "standing");
        auto body = fetch_vector_resource(client_for(c.retries), "vector-tiles", server.base() + "/r", std::nullopt, 100);
        // The twelve scripted 503 answers of the last case outnumber its nine attempts, so it is
        // the client's cap that ends the run and not a lack of answers.
        EXPECT_EQ(server.hits("/r"), c.attempts);
        if (c.display.empty()) {
            ASSERT_TRUE(body.has_value()) << vector_error_display(body.error());
            EXPECT_EQ(*body, "ok");
        } else {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(vector_error_display(body.error()), c.display);
        }
    }
}

// An HTTP date `offset` from now, in the form servers send.
std::string http_date(std::chrono::seconds offset) {
    // Whole seconds only, so the date sent can lie up to a second earlier than the offset asked
    // for.
    const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[64];
    // The day and month names follow the C locale, which is English unless the program changes it.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A Retry-After date is the server's wait as much as a number of seconds: a date past is no
// wait, one ahead is waited for, in place of the 1 s back-off either way.
TEST(VectorFetch, RetryAfterDatesAreWaitedFor) {
    struct Case {
        const char* name;
        std::chrono::seconds offset;
        // The bounds for the time the whole fetch takes, the repeat included.
        std::chrono::milliseconds at_least, below;
    };
    // A past date must finish under 700 ms, which a 1 s back-off would miss. For 3 s ahead the
    // date loses up to a second by rounding, so the real wait is between about 2 and 3 s; 1900 and
    // 3500 ms leave a margin on both sides.
    const Case cases[] = {
        {"a date past", -60s, 0ms, 700ms},
        {"a date 3 s ahead", 3s, 1900ms, 3500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileServer server;
        server.script("/r", {503, {{"Retry-After", http_date(c.offset)}}, "", {}});
        server.put("/r", "ok");
        // A steady clock, so that a change of the system time cannot distort the measured wait.
        const auto start = std::chrono::steady_clock::now();
        auto body = fetch_vector_resource(client_for(3), "vector-tiles", server.base() + "/r", std::nullopt, 100);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(body.has_value()) << vector_error_display(body.error());
        EXPECT_EQ(server.hits("/r"), 2);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

TEST(VectorFetch, SizeLimitsConnectionFailuresAndRefusedAddresses) {
    TileServer server;
    // The limit is inclusive: a body of exactly kTileByteLimit bytes is accepted and one byte more
    // is refused.
    server.put("/exact", std::string(kTileByteLimit, 'a'));
    server.put("/over", std::string(kTileByteLimit + 1, 'a'));
    auto client = client_for(0);
    auto exact = fetch_vector_resource(client, "vector-tiles", server.base() + "/exact", std::nullopt, kTileByteLimit);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), kTileByteLimit);
    auto over = fetch_vector_resource(client, "vector-tiles", server.base() + "/over", std::nullopt, kTileByteLimit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(vector_error_display(over.error()), "Invalid vector data: Vector response exceeds size limit");
    // A closed port is a connection failure after the attempts.
    auto closed = fetch_vector_resource(client_for(1), "vector-tiles", "http://127.0.0.1:1/x", std::nullopt, 10);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(vector_error_display(closed.error()), "Vector request failed: Connection failed or timed out");
    // Plain http needs the opt-in at download time too.
    auto options = new_vector_run_options("/o", "/c");
    // This client is built without client_for, so loopback http stays off. Building it succeeds,
    // and the refusal comes with the fetch.
    auto strict = build_vector_http_client(options).value();
    auto refused = fetch_vector_resource(strict, "vector-tiles", server.base() + "/exact", std::nullopt, 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "Vector sources require HTTPS; local HTTP is available only to an opted-in test host");
    // The one hit is the successful fetch above, which proves that the refused address was turned
    // away before anything was sent.
    EXPECT_EQ(server.hits("/exact"), 1);
}

TEST(VectorFetch, ClientSettingsAreChecked) {
    struct Case {
        // Each case spoils one setting: a space in a header name, a line break in a header value,
        // which would end the header early, and a proxy that is not an address.
        NetworkOptions network;
        std::string message;
    };
    const Case cases[] = {
        {{std::nullopt, {{"Bad Name", "v"}}, {}, false, {}}, "Invalid request header name"},
        {{std::nullopt, {{"X-Key", "a\nb"}}, {}, false, {}}, "Invalid request header value"},
        {{std::string("not a proxy"), {}, {}, false, {}}, "Invalid network proxy"},
    };
    for (const auto& c : cases) {
        auto options = new_vector_run_options("/o", "/c");
        options.network = c.network;
        // Bad settings are caught while the client is built, before any request, and count as
        // errors of the plan.
        auto client = build_vector_http_client(options);
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(vector_error_display(client.error()), "Invalid vector plan: " + c.message);
    }
}

TEST(VectorFetch, AddressesQueryParametersHeadersAndOverpassForms) {
    TileServer server;
    records::MvtSource source;
    source.urlTemplate = server.base() + "/t/{z}/{x}/{y}/{y}.pbf";
    // The address is zoom 3, column 5, row 1. Each {y} in the template is filled in, not just the
    // first.
    EXPECT_EQ(tile_url(source, {3, 5, 1}), server.base() + "/t/3/5/1/1.pbf");
    source.scheme = records::VectorTileScheme::tms;
    // The TMS scheme counts rows from the south, so row 1 of the 8 rows at zoom 3 becomes 8 - 1 -
    // 1 = 6.
    EXPECT_EQ(tile_url(source, {3, 5, 1}), server.base() + "/t/3/5/6/6.pbf");

    NetworkOptions network;
    // Given as b then a, but expected below as a then b, after the parameters the address already
    // has, and with the space written as a plus sign.
    network.queryParameters = {{"b", "2"}, {"a", "1 1"}};
    server.put("/q", "ok");
    ASSERT_TRUE(fetch_vector_resource(client_for(0), "vector-tiles", server.base() + "/q", std::nullopt, 10).has_value());
    ASSERT_TRUE(fetch_vector_resource(client_for(0, network), "vector-tiles", server.base() + "/q?style=x", std::nullopt, 10)
                    .has_value());
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    // A request without parameters is expected in the log as its path and a bare question mark.
    EXPECT_EQ(sent[0].first, "/q?");
    EXPECT_EQ(sent[1].first, "/q?style=x&a=1+1&b=2");

    // The query goes by GET up to 6,000 bytes of URL, by a POST form beyond.
    server.put("/api/interpreter", "{}");
    const std::string base_url = server.base() + "/api/interpreter";
    // The length of everything in the URL but the query itself. The letter q needs no escaping and
    // takes one byte, so fits makes a URL of exactly 6000 bytes and over one of 6001.
    const std::size_t fixed = (base_url + "?data=").size();
    const std::string fits(6000 - fixed, 'q');
    const std::string over(6001 - fixed, 'q');
    auto client = client_for(0);
    ASSERT_TRUE(fetch_vector_resource(client, "overpass", base_url, fits, kOverpassByteLimit).has_value());
    // The brackets and quotes at the end show that the form body is percent-encoded as a URL would
    // be.
    ASSERT_TRUE(fetch_vector_resource(client, "overpass", base_url, over + "[\"k\"]", kOverpassByteLimit).has_value());
    sent = server.requests();
    // The log goes on from the two requests above, so the GET is entry 2 and the POST entry 3.
    EXPECT_EQ(sent[2].first, "/api/interpreter?data=" + fits);
    EXPECT_EQ(sent[2].second, "");
    EXPECT_EQ(sent[3].first, "/api/interpreter?");
    EXPECT_EQ(sent[3].second, "data=" + over + "%5B%22k%22%5D");
}

// Puts a small tile together by hand. The layer is 7 + 9 + 2 = 18 bytes long, and a length under
// 128 fits in the single byte written before it; a longer layer would need more than one.
std::string point_tile() {
    std::string layer = std::string("\x0a\x05roads", 7) + std::string("\x12\x07\x18\x01\x22\x03\x09\x02\x02", 9) +
                        std::string("\x78\x02", 2);
    return std::string("\x1a", 1) + static_cast<char>(layer.size()) + layer;
}

TEST(VectorTiles, CacheAgesChecksumsAndDecodeFailures) {
    TileServer server;
    records::MvtSource source;
    source.urlTemplate = server.base() + "/t/{z}/{x}/{y}.pbf";
    const auto cache = vector_testing::scratch("cache");
    auto client = client_for(0);
    const std::string tile = point_tile();
    server.put("/t/3/5/1.pbf", tile);
    auto fresh = fetch_vector_tile(client, source, cache, {3, 5, 1});
    ASSERT_TRUE(fresh.outcome.has_value());
    EXPECT_FALSE(fresh.outcome->fromCache);
    // The checksum lies beside the tile under the same zoom-column-row name, as lower-case hex of
    // the bytes with nothing after it.
    EXPECT_EQ(vector_testing::read_all(cache / "3-5-1.sha256"), sha256_hex(tile));
    auto cached = fetch_vector_tile(client, source, cache, {3, 5, 1});
    ASSERT_TRUE(cached.outcome.has_value());
    EXPECT_TRUE(cached.outcome->fromCache);
    // Still one request after two fetches, so the second was answered from the cache alone.
    EXPECT_EQ(server.hits("/t/3/5/1.pbf"), 1);

    struct Case {
        const char* name;
        std::function<void()> change;
        bool hit;
    };
    // Moves the tile's file time back by h; a negative h puts it in the future.
    const auto age = [&](std::chrono::hours h) {
        fs::last_write_time(cache / "3-5-1.pbf", fs::file_time_type::clock::now() - h);
    };
    // The cases run in order on the same entry, each spoiling one thing. Seven days is already too
    // old, as a little time passes between setting the file time and reading it. The digest must
    // match to the letter, so upper case or a trailing newline is a miss.
    const Case cases[] = {
        {"six days", [&] { age(std::chrono::hours(24 * 6)); }, true},
        {"seven days", [&] { age(std::chrono::hours(24 * 7)); }, false},
        {"in the future", [&] { age(-std::chrono::hours(1)); }, false},
        {"upper-case digest", [&] {
             std::string d = sha256_hex(tile);
             for (auto& ch : d) ch = static_cast<char>(std::toupper(ch));
             std::ofstream(cache / "3-5-1.sha256", std::ios::trunc) << d;
         }, false},
        {"digest with newline", [&] { std::ofstream(cache / "3-5-1.sha256", std::ios::trunc) << sha256_hex(tile) << "\n"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const int before = server.hits("/t/3/5/1.pbf");
        auto d = fetch_vector_tile(client, source, cache, {3, 5, 1});
        ASSERT_TRUE(d.outcome.has_value());
        EXPECT_EQ(d.outcome->fromCache, c.hit);
        // A hit must cost no request and a miss exactly one, which also shows that a bad entry is
        // replaced by a fetch and not reported as an error.
        EXPECT_EQ(server.hits("/t/3/5/1.pbf") - before, c.hit ? 0 : 1);
    }
    // A tile that does not decode leaves nothing in the cache.
    const std::string whole = gzip::member(tile);
    // Each body has a row of its own, so the check for a leftover file cannot be confused by
    // another case.
    const struct {
        std::uint32_t y;
        std::string body;
        std::string display;
    } broken[] = {
        {2, "not a tile \xff", "Invalid vector data: Invalid MVT protobuf: Tile: bad wire type"},
        {3, whole + "XY" + whole, "gzip stream is corrupt"},
        {4, whole + "\x1e" + whole.substr(1), "gzip stream is corrupt"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.y);
        server.put("/t/3/5/" + std::to_string(b.y) + ".pbf", b.body);
        auto d = fetch_vector_tile(client, source, cache, {3, 5, b.y});
        ASSERT_FALSE(d.outcome.has_value());
        EXPECT_EQ(vector_error_display(d.outcome.error()), b.display);
        EXPECT_FALSE(fs::exists(cache / ("3-5-" + std::to_string(b.y) + ".pbf")));
    }

    // Entries past the cache age are swept; fresh ones stay.
    fs::last_write_time(cache / "3-5-1.pbf", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // Each file is judged by its own time: the tile was set eight days back and goes, while its
    // checksum file, written moments ago, stays.
    sweep_tile_cache(cache);
    EXPECT_FALSE(fs::exists(cache / "3-5-1.pbf"));
    EXPECT_TRUE(fs::exists(cache / "3-5-1.sha256"));
}

TEST(VectorTiles, AtMostSixtyFourFetchesAreInFlight) {
    TileServer server;
    records::MvtSource source;
    source.urlTemplate = server.base() + "/t/{z}/{x}/{y}.pbf";
    std::vector<TileAddress> tiles;
    // Twice the cap of 64, so the downloader has enough waiting tiles to fill every slot.
    for (std::uint32_t x = 0; x < 128; ++x) {
        tiles.push_back({7, x, 0});
        // The delay holds the answers back so that the requests pile up on the server. With
        // instant answers the peak might never reach the cap.
        server.script("/t/7/" + std::to_string(x) + "/0.pbf", {200, {}, point_tile(), std::chrono::milliseconds(150)});
    }
    const auto cache = vector_testing::scratch("wide");
    // Pairs of requested concurrency and expected peak: 0 is raised to 1 and 100 is lowered to 64.
    for (auto [concurrency, cap] : {std::pair<std::uint64_t, int>{0, 1}, {100, 64}}) {
        SCOPED_TRACE(concurrency);
        std::atomic<int> delivered{0};
        int most = 0;
        // Three tiles are enough to show one at a time, and they keep that slow round short.
        const auto subset = concurrency == 0 ? std::vector<TileAddress>(tiles.begin(), tiles.begin() + 3) : tiles;
        // In flight = requests the server has seen minus results delivered.
        const int start_hits = server.total_hits();
        auto r = vector_tile_stream(client_for(0), source, cache, subset, concurrency, [&](TileDownload d) -> VResult<void> {
            EXPECT_TRUE(d.outcome.has_value());
            // Measured before delivered goes up, so the tile being handed over still counts as in
            // flight: with one fetch at a time the first call sees 1 - 0 = 1.
            most = std::max(most, server.total_hits() - start_hits - delivered.load());
            ++delivered;
            return {};
        });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(delivered.load(), static_cast<int>(subset.size()));
        // Equality and not an upper bound: the downloader must reach the cap as well as keep to
        // it.
        EXPECT_EQ(most, cap);
        // The next round has to go to the server again, so the cached tiles are removed and the
        // delayed answers, which were used up, are scripted anew.
        fs::remove_all(cache);
        fs::create_directories(cache);
        for (const auto& t : subset)
            server.script("/t/7/" + std::to_string(t.x) + "/0.pbf", {200, {}, point_tile(), std::chrono::milliseconds(150)});
    }
}

}  // namespace tellan::vector::download_tests
