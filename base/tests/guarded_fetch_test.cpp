// The address check, the public-address rule, token-like query keys and the guarded fetch
// against an HTTPS service reached through the client's test seam.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <mutex>

#include "helpers/tls_service.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/server.hpp"

namespace tellan::http {
namespace {

// Runs the source fetch end to end and its parts one by one. The first tests call the URL check
// and the address rule directly on tables of input. The GuardedFetch fixture then starts a local
// TLS service and replaces lookup, connection and proxy choice through its options, so a
// public-looking name leads to the local listener. A fetch there passes the URL check, lookup,
// address rule and size cap, and a redirect target is tested again. The last tests cover the pin
// that ties a connection to tested addresses, directly and behind a proxy.
constexpr std::string_view kNotPublic = "图源检查仅支持不含凭证的公开 HTTPS 网址";

// Rows compare code and message together, so rewording a message breaks them too. Key matching
// works on the decoded query name and ignores case: %74oken reads as token and is refused. It
// takes whole names only, so access_token2 and x-token pass, as does the word token when it is a
// value.
TEST(SourceUrlCheck, AcceptsOnlyPublicHttpsWithoutCredentials) {
    struct Case {
        std::string text;
        std::string code;  // empty: accepted
        std::string message;
    };
    // The prefix is 20 characters, so the whole URL is exactly 2048, the longest accepted; the
    // next row adds one character and is refused for length.
    const std::string long_path = "https://example.com/" + std::string(2048 - 20, 'a');
    const std::vector<Case> cases = {
        {long_path, "", ""},
        {long_path + "a", "INVALID_SOURCE_URL", "图源网址过长"},
        {"not a url", "INVALID_SOURCE_URL", "图源网址无效"},
        {"http://example.com/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://user@example.com/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://:pw@example.com/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://example.com:8443/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://example.com:443/a", "", ""},
        {"https://localhost/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://a.localhost/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://printer.local/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://svc.internal/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://10.1.2.3/", "INVALID_SOURCE_URL", std::string(kNotPublic)},
        {"https://192.0.2.1/", "", ""},
        {"https://example.com/?Token=x", "SOURCE_TOKEN_IN_URL", "请将 Token 填入应用的图源认证设置，图源检查使用不含凭证的网址"},
        {"https://example.com/?f=json&API_KEY=x", "SOURCE_TOKEN_IN_URL",
         "请将 Token 填入应用的图源认证设置，图源检查使用不含凭证的网址"},
        {"https://example.com/?%74oken=x", "SOURCE_TOKEN_IN_URL",
         "请将 Token 填入应用的图源认证设置，图源检查使用不含凭证的网址"},
        {"https://example.com/?access_token2=x&x-token=y&q=token", "", ""},
    };
    for (const auto& c : cases) {
        auto r = validate_source_url(c.text);
        if (c.code.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on an accepted URL.
            EXPECT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error();
        } else {
            // An assert, not an expect: the next line reads error(), which needs a refused result.
            ASSERT_FALSE(r) << c.text.substr(0, 60);
            EXPECT_EQ(r.error(), CommandError(c.code, c.message)) << c.text.substr(0, 60);
        }
    }
    // Acceptance also normalizes: the host is lowercased, the default port and the fragment are
    // dropped, and the path and query keep their spelling.
    auto accepted = validate_source_url("https://Example.COM:443/a/ImageServer?f=json#part");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(url_serialize(*accepted), "https://example.com/a/ImageServer?f=json");
}

TEST(SourceUrlCheck, PublicAddressRule) {
    const std::map<std::string, bool> cases = {
        {"0.1.2.3", false},       {"10.0.0.1", false},        {"100.64.0.1", false},     {"100.128.0.1", true},
        {"127.0.0.1", false},     {"169.254.1.1", false},     {"172.16.0.1", false},     {"172.32.0.1", true},
        {"192.168.1.1", false},   {"224.0.0.1", false},       {"255.255.255.255", false}, {"192.0.2.1", true},
        {"198.18.0.1", true},     {"8.8.8.8", true},          {"::", false},             {"::1", false},
        {"fc00::1", false},       {"fd12::1", false},         {"fe80::1", false},        {"fec0::1", false},
        {"ff02::1", false},       {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},  {"2001:db8::1", true},
        {"example.com", false},
        // 198.18.0.0/15 is public: proxies in fake-IP mode answer every name from it.
        {"198.19.255.255", true}, {"::ffff:198.18.0.1", true},
        // IPv6 forms that carry an IPv4 address are judged by it.
        {"64:ff9b::7f00:1", false},  {"64:ff9b::a00:1", false},  {"64:ff9b::808:808", true},
        {"2002:7f00:1::1", false},   {"2002:c0a8:101::", false}, {"2002:808:808::1", true},
        {"::7f00:1", false},         {"::a00:1", false},         {"::808:808", true},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(is_public_address(address), expected) << address;
}

class GuardedFetch : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = service_.server();
        s.Get("/doc", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.set_header("X-Agent", req.get_header_value("User-Agent"));
            // Ten bytes, which is exactly the default cap of fetch(); changing the length shifts
            // the cap cases that use this route.
            res.set_content("0123456789", "application/json");
        });
        s.Get("/missing", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 404;
            res.set_content("nope", "text/plain");
        });
        // Counts down one redirect per request, so /hop/3 takes three to reach /hop/0. The last
        // step is relative and has a fragment: resolved against /hop/1, ../hop/0#frag becomes
        // /hop/0, which tests both the joining and the dropping of the fragment.
        s.Get(R"(/hop/(\d+))", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0) res.set_content("landed", "text/plain");
            else res.set_redirect(n == 1 ? "../hop/0#frag" : "/hop/" + std::to_string(n - 1));
        });
        s.Get("/to-http", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_redirect("http://images.example/doc"); });
        s.Get("/no-location", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.status = 302; });
        // The target is well-formed HTTPS, so the URL rule lets it through; only the lookup, which
        // gives a private address for this name, can refuse it.
        s.Get("/to-private", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_redirect("https://inner.example/doc");
        });
        s.Get("/stream", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            // Chunked: no declared length, so the cap is met while reading.
            res.set_chunked_content_provider("text/plain", [](size_t offset, ::tellan::testing::Sink& sink) {
                // One byte per call until eleven are out, one more than the default cap.
                if (offset < 11) sink.write("x", 1);
                else sink.done();
                return true;
            });
        });
        service_.start();
        // Answers from names_ alone, and an unlisted name is a lookup failure. The lambda holds
        // the fixture's pointer, so copies of options_ read the same table and must not outlive
        // the fixture.
        options_.lookup = [this](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
            auto found = names_.find(host);
            if (found == names_.end()) return std::unexpected(std::string("unknown"));
            return found->second;
        };
        // The address rule sees the public address from names_, while this entry takes the
        // connection to the local service.
        options_.connect_to = {service_.connect_to()};
        options_.extra_ca_file = service_.ca_file();
        // No value means a direct connection, so the result does not depend on proxy settings of
        // the machine running the tests.
        options_.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
            return std::nullopt;
        };
    }

    Result<FetchedSource> fetch(const std::string& path, std::size_t cap = 10) {
        return fetch_source_url(service_.url(path), cap, options_);
    }

    testing::TlsService service_{"images.example"};
    // mixed.example has one public and one private address, to show that a single private answer
    // refuses the whole name.
    std::map<std::string, std::vector<std::string>> names_ = {
        {"images.example", {testing::TlsService::kPublicAddress}},
        {"inner.example", {"10.0.0.5"}},
        {"mixed.example", {"8.8.8.8", "192.168.0.2"}},
    };
    GuardedFetchOptions options_;
};

TEST_F(GuardedFetch, AnswersAnyFinalStatusWithinTheCap) {
    auto doc = fetch("/doc");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->status, 200);
    EXPECT_EQ(doc->body, "0123456789");
    EXPECT_EQ(doc->content_type, "application/json");
    EXPECT_EQ(doc->url, "https://images.example/doc");

    // An HTTP error status is still a successful fetch: the caller gets the 404 and its body, and
    // decides what it means.
    auto missing = fetch("/missing");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "nope");

    // A declared length one above the cap fails before the body; a streamed body on passing it.
    EXPECT_EQ(fetch("/doc", 9).error(),
              CommandError("SOURCE_RESPONSE_TOO_LARGE", "服务说明或样本超过响应大小限制，请缩小查询范围"));
    // The eleventh byte passes the cap in mid-read. This message lacks the hint about narrowing
    // the query that the declared-length refusal carries, so the two paths can be told apart.
    EXPECT_EQ(fetch("/stream", 10).error(), CommandError("SOURCE_RESPONSE_TOO_LARGE", "服务说明或样本超过响应大小限制"));
    // The cap is inclusive: eleven bytes fit a cap of eleven.
    auto exact = fetch("/stream", 11);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body, std::string(11, 'x'));
}

TEST_F(GuardedFetch, FollowsThreeRedirectsAndTestsEachTarget) {
    auto landed = fetch("/hop/3");
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_EQ(landed->body, "landed");
    // The reported URL is that of the last hop, not the one asked for, and has no fragment.
    EXPECT_EQ(landed->url, "https://images.example/hop/0");
    // Starting one higher needs a fourth redirect, which is refused although the chain would have
    // ended there.
    EXPECT_EQ(fetch("/hop/4").error(), CommandError("SOURCE_REDIRECT_LIMIT", "图源跳转次数过多"));
    EXPECT_EQ(fetch("/to-http").error(), CommandError("INVALID_SOURCE_URL", std::string(kNotPublic)));
    EXPECT_EQ(fetch("/no-location").error(), CommandError("SOURCE_REDIRECT_INVALID", "图源跳转地址无效"));
    EXPECT_EQ(fetch("/to-private").error(), CommandError("SOURCE_PRIVATE_ADDRESS", "图源检查不会访问本机或内网地址"));
}

TEST_F(GuardedFetch, RefusesPrivateNamesBadProxiesAndUnreachableServices) {
    const CommandError private_address("SOURCE_PRIVATE_ADDRESS", "图源检查不会访问本机或内网地址");
    EXPECT_EQ(fetch_source_url("https://inner.example/doc", 100, options_).error(), private_address);
    EXPECT_EQ(fetch_source_url("https://mixed.example/doc", 100, options_).error(), private_address);
    EXPECT_EQ(fetch_source_url("https://nowhere.example/doc", 100, options_).error(),
              CommandError("SOURCE_DNS_FAILED", "图源域名无法解析"));

    // Changes go into a copy, because the last fetch of this test needs options_ with its working
    // proxy choice.
    auto broken = options_;
    broken.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string("网络设置文件损坏"));
    };
    // The caller gets a fixed message; the reason returned by proxy_for does not appear in it. A
    // proxy address with an unsupported scheme, below, ends in the same error.
    EXPECT_EQ(fetch_source_url(service_.url("/doc"), 100, broken).error(), CommandError("NETWORK_PROXY_INVALID", "代理设置不可用"));
    broken.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::string("ftp://proxy.example");
    };
    EXPECT_EQ(fetch_source_url(service_.url("/doc"), 100, broken).error(), CommandError("NETWORK_PROXY_INVALID", "代理设置不可用"));

    // The real resolver: the loopback name never passes the rule.
    auto system = options_;
    system.lookup = nullptr;
    // Takes a parsed URL and so goes around the text check, which would refuse localhost as
    // INVALID_SOURCE_URL. The expected code shows that the address rule refuses it by itself.
    auto local = fetch_source_guarded(*parse_url("https://localhost/doc"), 100, system);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), private_address);

    // Must stay last, since nothing can be fetched from the service afterwards. The name still
    // resolves to a public address, so what fails is the connection.
    service_.stop();
    EXPECT_EQ(fetch("/doc").error(), CommandError("SOURCE_NETWORK_FAILED", "无法读取图源；请检查网络或代理设置"));
}

// Names of this machine are refused as their addresses are, in any case and with the trailing
// dot of a fully qualified name, even where the resolver answers nothing (or a public address)
// for them: clients connect them to loopback without asking it.
TEST(AddressPin, NamesOfThisMachineAreNeverPublic) {
    using Lookup = decltype(GuardedFetchOptions::lookup);
    // Naming the field's type gives both lambdas one common type; the braced list in the loop
    // below could not be formed from two different closure types.
    const Lookup answering = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{"8.8.8.8"};
    };
    const Lookup silent = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected(std::string("unknown"));
    };
    const CommandError refused("SOURCE_PRIVATE_ADDRESS", "图源检查不会访问本机或内网地址");
    for (const auto& lookup : {answering, silent}) {
        GuardedFetchOptions options;
        options.lookup = lookup;
        // The pin is asked directly because the source check would already refuse these hosts, and
        // port 8443 as well. The last row has tile placeholders in its path, which must not
        // disturb the parsing of the host.
        for (const char* address : {"https://localhost/a", "https://localhost./a", "https://LocalHost./a", "https://tiles.localhost/a",
                                    "https://tiles.LOCALHOST./a", "https://localhost.:8443/{z}/{x}/{y}.pbf"}) {
            auto url = parse_url(address);
            ASSERT_TRUE(url) << address;
            EXPECT_EQ(public_address_pin(*url, options), std::unexpected(refused)) << address;
        }
    }
    for (const char* host : {"localhost", "localhost.", "LOCALHOST.", "a.b.localhost", "x.Localhost."})
        EXPECT_TRUE(is_localhost_name(host)) << host;
    // Near misses: the name must be the last label, whole, with at most one trailing dot. Hence
    // localhost.. fails, and so does notlocalhost, where no dot comes before the suffix.
    for (const char* host : {"localhost.example.com", "notlocalhost", "localhost..", "example.com.", ""})
        EXPECT_FALSE(is_localhost_name(host)) << host;
    // Where libcurl answers a name itself, so does the lookup; the resolver is not asked.
    const std::vector<std::string> loopback{"127.0.0.1", "::1"};
    for (const char* host : {"localhost", "tiles.localhost", "A.LocalHost"}) {
        EXPECT_EQ(lookup_host_addresses(host), loopback) << host;
        // The entry given is for another host, so it must not change the loopback answer.
        EXPECT_EQ(lookup_with_entries({"other.example:443:203.0.113.10"})(host), loopback) << host;
    }
    GuardedFetchOptions options;
    options.lookup = answering;
    auto elsewhere = parse_url("https://localhost.example.com/a");
    ASSERT_TRUE(elsewhere);
    // The pin reads host, port, address. The port is written out as 443 although the URL leaves it
    // to the scheme.
    EXPECT_EQ(public_address_pin(*elsewhere, options), "localhost.example.com:443:8.8.8.8");
}

TEST(AddressPin, BindsDirectAndProxiedConnections) {
    struct Case {
        std::optional<std::string> proxy;
        std::string pin;
        std::vector<std::string> resolve, connect_to;
        bool tunnel;
    };
    const std::vector<Case> cases{
        {std::nullopt, "", {}, {}, false},
        {"http://proxy.example:3128", "", {}, {}, false},  // an address written in the URL
        {std::nullopt, "a.example:443:8.8.8.8,1.1.1.1", {"a.example:443:8.8.8.8,1.1.1.1"}, {"seam"}, false},
        {"", "a.example:443:8.8.8.8", {"a.example:443:8.8.8.8"}, {"seam"}, false},
        {"http://proxy.example:3128", "a.example:443:8.8.8.8,1.1.1.1", {"a.example:443:8.8.8.8,1.1.1.1"},
         {"seam", "a.example:443:8.8.8.8:443"}, true},
        {"http://proxy.example:3128", "a.example:80:[2001:4860::8888]", {"a.example:80:[2001:4860::8888]"},
         {"seam", "a.example:80:[2001:4860::8888]:80"}, true},
    };
    for (const auto& c : cases) {
        ClientOptions options;
        options.proxy = c.proxy;
        // An entry already present shows that pinning appends to connect_to and does not replace
        // it.
        if (!c.pin.empty()) options.connect_to = {"seam"};
        pin_client_addresses(options, c.pin);
        EXPECT_EQ(options.resolve, c.resolve) << c.pin;
        EXPECT_EQ(options.connect_to, c.connect_to) << c.pin;
        EXPECT_EQ(options.proxy_tunnel, c.tunnel) << c.pin;
    }
}

// Behind a proxy the tunnel is asked for the address that was tested, never for the name,
// so the proxy cannot resolve it to somewhere else. A proxy in fake-IP mode answers every name
// from 198.18.0.0/15, which is public, so its answers are asked for too.
TEST(AddressPin, AProxyIsAskedForTheTestedAddress) {
    for (const std::string address : {std::string(testing::TlsService::kPublicAddress), std::string("198.18.0.5")}) {
        SCOPED_TRACE(address);
        // The handler may run on a server thread while the test owns the list, so both sides lock.
        // The mutex and the list are declared before the proxy and are therefore destroyed after
        // it, which keeps the handler's references valid.
        std::mutex mutex;
        std::vector<std::string> asked;
        ServerOptions server_options;
        server_options.handler = [&](ServerRequest& request, Reply& reply) {
            std::lock_guard lock(mutex);
            asked.push_back(request.method + " " + request.target);
            // Refusing the CONNECT is enough: the request line is already recorded, and no TLS
            // service has to stand behind the proxy.
            reply.response.status = 403;
            reply.response.close = true;
        };
        auto proxy = Server::start(std::move(server_options));
        ASSERT_TRUE(proxy) << proxy.error().message;
        GuardedFetchOptions options;
        options.lookup = [&](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{address};
        };
        const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*proxy)->port());
        options.proxy_for = [&](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
            return proxy_url;
        };
        auto fetched = fetch_source_url("https://images.example/doc", 100, options);
        ASSERT_FALSE(fetched);
        // A tunnel refused by the proxy is reported like any other failed connection.
        EXPECT_EQ(fetched.error(), CommandError("SOURCE_NETWORK_FAILED", "无法读取图源；请检查网络或代理设置"));
        (*proxy)->stop();
        std::lock_guard lock(mutex);
        // Comparing the whole list also proves that there was exactly one request: no retry, and
        // no second attempt by name.
        EXPECT_EQ(asked, (std::vector<std::string>{"CONNECT " + address + ":443"}));
    }
}

}  // namespace
}  // namespace tellan::http
