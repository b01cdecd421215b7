/*
 * Runs OnlineClient against a scripted loopback HTTP service and checks what it returns and what
 * it really sends. Several service lambdas capture a local by reference, so changing that local
 * between fetches changes the next answer. A refusal comes back as a CommandError, and the
 * service's request log shows whether anything left the client before it. Budgets add up within
 * one client, so a test that needs a fresh count builds a new client. The last tests turn on
 * `public_only`, where the address a host name resolves to decides the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "helpers/local_addresses.hpp"
#include "loopback_service.hpp"
#include "online_inputs/online_client.hpp"

namespace tellan::online_inputs {
namespace {

using testing::LoopbackService;
using testing::Reply;
using testing::SeenRequest;
using testing::url;

// The base address is the service's root, so a test may fetch any path on that origin. Query and
// headers default to empty, which keeps credentials out of the tests that don't concern them.
OnlineClient client_for(const LoopbackService& service, SensitiveQuery query = {},
                        std::map<std::string, std::string> headers = {}) {
    return OnlineClient(url(service.base() + "/"), std::move(headers), std::move(query));
}

// /r/N answers a redirect to /r/N+1 until N reaches `hops`.
Reply redirects(const SeenRequest& r, int hops) {
    // Dropping the three characters of "/r/" leaves the number: with `hops` at 5, "/r/4" redirects
    // to "/r/5", which answers 200. `std::stoi` throws on a path of another shape, so use this
    // only with /r/N addresses.
    int n = std::stoi(r.path.substr(3));
    if (n < hops) return Reply{302, "", "text/plain", {{"Location", "/r/" + std::to_string(n + 1)}}};
    return Reply{200, "done"};
}

// Five redirects take the client through /r/0 to /r/5, which makes six requests. None of the
// Location values carries the token, so finding it on each request proves that the client adds its
// query again at every hop.
TEST(OnlineClient, FollowsFiveRedirectsOnTheOriginAndNoMore) {
    int hops = 5;
    LoopbackService service([&](const SeenRequest& r) { return redirects(r, hops); });
    auto client = client_for(service, {{"token", "t1"}});
    auto ok = client.fetch(url(service.base() + "/r/0"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body, "done");
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 6u);
    for (const auto& r : seen) EXPECT_EQ(r.param("token"), "t1") << r.path;

    // The service reads `hops` by reference, so the same client now meets a sixth redirect and has
    // to give up.
    hops = 6;
    auto refused = client.fetch(url(service.base() + "/r/0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("INPUT_REDIRECT", "服务跳转次数过多"));
    // Counts calls to `fetch`, not hops: two calls were made, although the first alone caused six
    // requests.
    EXPECT_EQ(client.requests(), 2u);
}

TEST(OnlineClient, RefusesOtherOriginsAndBadRedirects) {
    std::string location;
    LoopbackService service([&](const SeenRequest&) {
        Reply reply{302, "", "text/plain"};
        // The last case leaves the header out altogether, which tests a 302 without a target, not
        // one with an empty target.
        if (!location.empty()) reply.headers.emplace_back("Location", location);
        return reply;
    });
    const std::string kOther = "服务跳转到其他地址，请为该地址另建连接";
    struct Case {
        std::string location;
        CommandError error;
    } cases[] = {
        {"http://localhost:" + std::to_string(service.port()) + "/x", {"INPUT_REDIRECT", kOther}},
        {"http://127.0.0.1:" + std::to_string(service.port() + 1) + "/x", {"INPUT_REDIRECT", kOther}},
        {"https://127.0.0.1:" + std::to_string(service.port()) + "/x", {"INPUT_REDIRECT", kOther}},
        {"ftp://127.0.0.1/x", {"INPUT_URL_INVALID", "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址"}},
        {"", {"INPUT_REDIRECT", "服务返回无效跳转"}},
    };
    for (const auto& c : cases) {
        location = c.location;
        auto client = client_for(service);
        auto r = client.fetch(url(service.base() + "/a"));
        ASSERT_FALSE(r) << c.location;
        EXPECT_EQ(r.error(), c.error) << c.location;
    }
    // A first address on another origin is refused before anything is sent.
    auto client = client_for(service);
    // The log already holds the requests of the cases above, so the check compares with this count
    // and not with zero.
    const auto before = service.requests().size();
    EXPECT_FALSE(client.fetch(url("http://localhost:" + std::to_string(service.port()) + "/a")));
    EXPECT_EQ(service.requests().size(), before);
}

// 401 and 403 ask the user for authentication, while 404 and 500 count as network failures. 304
// falls among the redirects, and without a Location it gives the same error as a 302 that has
// none.
TEST(OnlineClient, MapsStatuses) {
    int status = 0;
    LoopbackService service([&](const SeenRequest&) { return Reply{status, "x"}; });
    struct Case {
        int status;
        CommandError error;
    } cases[] = {{401, {"INPUT_AUTH_REQUIRED", "在线数据返回 HTTP 401"}},
                 {403, {"INPUT_AUTH_REQUIRED", "在线数据返回 HTTP 403"}},
                 {404, {"INPUT_NETWORK_FAILED", "在线数据返回 HTTP 404"}},
                 {500, {"INPUT_NETWORK_FAILED", "在线数据返回 HTTP 500"}},
                 {304, {"INPUT_REDIRECT", "服务返回无效跳转"}}};
    for (const auto& c : cases) {
        status = c.status;
        auto client = client_for(service);
        auto r = client.fetch(url(service.base() + "/a"));
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(OnlineClient, KeepsTheRequestAndByteBudgets) {
    // The body is exactly `n` bytes long, so each fetch spends a known part of the byte budget.
    LoopbackService service([](const SeenRequest& r) {
        return Reply{200, std::string(std::stoul(r.param("n")), 'a'), "text/plain"};
    });
    auto client = client_for(service);
    auto get = [&](std::size_t n) { return client.fetch(url(service.base() + "/b?n=" + std::to_string(n))); };
    // The two bodies add up to exactly kMaxOnlineBytes, which shows that the limit itself is still
    // allowed and that the sum runs over separate fetches. One more byte goes over it.
    ASSERT_TRUE(get(kMaxOnlineBytes - 10));
    ASSERT_TRUE(get(10));
    EXPECT_EQ(client.bytes_received(), kMaxOnlineBytes);
    auto over = get(1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), CommandError("INPUT_TOO_LARGE", "在线数据合计超过 32 MiB，请缩小范围"));

    // A new client starts with unspent budgets, and empty bodies leave the byte budget alone, so
    // only the request count can refuse. Call 201 must fail before sending, which the unchanged
    // log size proves.
    auto counted = client_for(service);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(counted.fetch(url(service.base() + "/b?n=0"))) << i;
    const auto sent = service.requests().size();
    auto refused = counted.fetch(url(service.base() + "/b?n=0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("INPUT_TOO_LARGE", "服务分页超过 200 次，请缩小范围"));
    EXPECT_EQ(service.requests().size(), sent);
}

TEST(OnlineClient, SendsSecretsOnlyWhereTheyMayTravel) {
    LoopbackService service([](const SeenRequest&) { return Reply{200, "{}"}; });
    auto client = client_for(service, {{"token", "secret"}}, {{"X-Key", "k1"}});
    // `TOKEN` differs from the client's own `token` only in case. It has to be dropped, or the
    // service would receive two competing values.
    ASSERT_TRUE(client.fetch(url(service.base() + "/q?TOKEN=other&a=1")));
    auto seen = service.requests().back();
    EXPECT_EQ(seen.params.count("TOKEN"), 0u);
    EXPECT_EQ(seen.param("token"), "secret");
    // The log keeps header names in lower case, so `X-Key` is looked up as `x-key`.
    EXPECT_EQ(seen.headers["x-key"], "k1");

    // Plain HTTP to a host that is not this machine may not carry a secret. The code tells this
    // refusal apart from a failed connection, which would be a network error.
    OnlineClient remote(url("http://data.example/q"), {}, {{"key", "k"}});
    auto refused = remote.fetch(url("http://data.example/q"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "INPUT_AUTH_INVALID");
}

TEST(OnlineClient, JsonAnswersWithAnErrorMemberFail) {
    std::string body;
    LoopbackService service([&](const SeenRequest&) { return Reply{200, body}; });
    auto client = client_for(service);
    // The status is 200 here, so the failure comes from the `error` member alone. An array has no
    // members and passes, and a body that isn't JSON gets a code of its own.
    body = R"({"error":{"code":400}})";
    auto r = client.fetch_json(url(service.base() + "/q"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError("INPUT_NETWORK_FAILED", "在线服务返回查询错误，请检查图层、条件或认证"));
    body = "[1]";
    EXPECT_TRUE(client.fetch_json(url(service.base() + "/q")));
    body = "<x/>";
    r = client.fetch_json(url(service.base() + "/q"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError("INPUT_FORMAT_UNSUPPORTED", "服务未返回 JSON 数据"));
}

// The client of every agent tool that reads an online service (the layer read, discovery):
// an address the agent chose is refused in each spelling of a local host, before anything
// reaches the service; typed by the user, the same spellings reach it.
TEST(OnlineClient, EverySpellingOfALocalHostIsRefusedToTheAgent) {
    LoopbackService service([](const SeenRequest&) { return Reply{200, "ok"}; });
    OnlineClientOptions agent;
    agent.public_only = true;
    for (const auto& spelling : tellan::testing::kLocalSpellings) {
        SCOPED_TRACE(spelling.name);
        const std::string address = tellan::testing::local_origin(spelling, "http", service.port()) + "/q";
        // Opening a local address succeeds even with `public_only`; the refusal comes from
        // `fetch`. That is why the two steps are asserted separately.
        auto chosen = open_online_address(address, agent);
        ASSERT_TRUE(chosen) << chosen.error().message;
        auto refused = chosen->fetch(chosen->address());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "SOURCE_PRIVATE_ADDRESS");
    }
    // One check covers the whole loop above. It must stay ahead of the second loop, whose requests
    // do reach the service.
    EXPECT_TRUE(service.requests().empty());
    for (const auto& spelling : tellan::testing::kLocalSpellings) {
        if (!spelling.reaches_loopback) continue;
        SCOPED_TRACE(spelling.name);
        // Without options the address counts as typed by the user, and the same spellings work.
        auto typed = open_online_address(tellan::testing::local_origin(spelling, "http", service.port()) + "/q");
        ASSERT_TRUE(typed);
        auto answer = typed->fetch(typed->address());
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body, "ok");
    }
}

TEST(OnlineClient, AgentChosenAddressesReachPublicHostsOnly) {
    LoopbackService service([](const SeenRequest& r) {
        if (r.path == "/a") return Reply{302, "", "text/plain", {{"Location", "/b"}}};
        return Reply{200, "ok"};
    });
    OnlineClientOptions direct;
    direct.public_only = true;
    auto local = open_online_address(service.base() + "/b", direct);
    ASSERT_TRUE(local);
    auto refused = local->fetch(local->address());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_PRIVATE_ADDRESS");

    // The name answers a public address first and a private one afterwards: the redirect's
    // hop is looked up again and refused.
    std::atomic<int> lookups{0};
    OnlineClientOptions guarded;
    guarded.public_only = true;
    // The post-increment gives the public address to the first lookup and the private one to each
    // later lookup, until `lookups` is reset.
    guarded.guard.lookup = [&](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{lookups++ == 0 ? "93.184.216.34" : "10.0.0.7"};
    };
    // Connections meant for data.example port 80 go to the loopback service instead. The guard
    // judges the looked-up address, while no public host is contacted.
    guarded.guard.connect_to = {"data.example:80:127.0.0.1:" + std::to_string(service.port())};
    auto remote = open_online_address("http://data.example/b", guarded);
    ASSERT_TRUE(remote);
    auto first = remote->fetch(remote->address());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->body, "ok");
    // Starting again at zero lets /a pass with the public address, so the refusal falls on its
    // redirect to /b. A final count of 2 proves that each hop is looked up and that the first
    // answer isn't reused.
    lookups = 0;
    auto rebound = remote->fetch(url("http://data.example/a"));
    ASSERT_FALSE(rebound);
    EXPECT_EQ(rebound.error().code, "SOURCE_PRIVATE_ADDRESS");
    EXPECT_EQ(lookups.load(), 2);
}

}  // namespace
}  // namespace tellan::online_inputs
