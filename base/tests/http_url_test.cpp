#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/process/child.hpp"

using tellan::http::parse_url;

namespace {

TEST(UrlTest, SplitsAbsoluteUrls) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;  // -1: not written
        const char* path;
        bool query, fragment;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM/a/b?x=1#f", "https", "example.com", -1, "/a/b", true, true},
        {"http://127.0.0.1:10808", "http", "127.0.0.1", 10808, "/", false, false},
        {"http://proxy:80/", "http", "proxy", 80, "/", false, false},
        {"http://[::1]:8080/x", "http", "[::1]", 8080, "/x", false, false},
        {"  https://h:443/?  ", "https", "h", 443, "/", true, false},
        {"http://h:1/#", "http", "h", 1, "/", false, true},
        {"https://{s}.tile.example/{z}/{x}/{y}.png", "https", "{s}.tile.example", -1, "/%7Bz%7D/%7Bx%7D/%7By%7D.png", false,
         false},
        {"socks5://h:1080", "socks5", "h", 1080, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port ? int(*url->port) : -1, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query.has_value(), c.query);
        EXPECT_EQ(url->fragment.has_value(), c.fragment);
    }
}

TEST(UrlTest, UserInfo) {
    auto url = parse_url("http://user:pw@h:3128/").value();
    EXPECT_EQ(url.username, "user");
    EXPECT_EQ(url.password, "pw");
    EXPECT_EQ(url.host, "h");
    EXPECT_FALSE(parse_url("http://h:3128/").value().password);
}

TEST(UrlTest, RefusesRelativeAndInvalid) {
    for (const char* text : {"", "/tiles/{z}/{x}/{y}.png", "tiles/1.png", "127.0.0.1:8080x", "http://", "http://h:70000/",
                             "http://h:12a/", "http://a b/", "1http://h/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_url(text));
    }
    // Hosts the rules refuse where Node 20 reads them, so they stand here and not in its table:
    // a label of a right-to-left name that starts with a digit, and one that decodes to "xn--...".
    for (const char* text : {"https://1.\u05d0/", "https://\u05d0.1a/", "https://xn--xn--a-ova.test/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_url(text));
    }
}

TEST(UrlTest, DefaultPorts) {
    EXPECT_EQ(parse_url("https://h/").value().port_or_default(), 443);
    EXPECT_EQ(parse_url("http://h:81/").value().port_or_default(), 81);
    EXPECT_FALSE(parse_url("mailto:x@y").value().port_or_default());
}

}  // namespace

namespace {

TEST(UrlTest, OriginsSerialisationAndReferences) {
    using namespace tellan::http;
    struct Case {
        const char* text;
        const char* origin;
        const char* serialised;
    };
    const Case cases[] = {
        {"HTTPS://Tiles.Example.com:443/a?b#c", "https://tiles.example.com", "https://tiles.example.com/a?b#c"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://u:p@h:80/x", "http://h", "http://u:p@h/x"},
        {"tellan-earth-history://abc/1", "null", "tellan-earth-history://abc/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text).value();
        EXPECT_EQ(url_origin(url), c.origin);
        EXPECT_EQ(url_serialize(url), c.serialised);
    }
    EXPECT_EQ(resolve_reference("http://h:1/a/b?q", "c"), "http://h:1/a/c");
    EXPECT_EQ(resolve_reference("http://h:1/a/b", "/x?y=1"), "http://h:1/x?y=1");
    EXPECT_EQ(resolve_reference("http://h:1/a/b", "//other/z"), "http://other/z");
    EXPECT_FALSE(resolve_reference("http://h:1/a/b", "http://[zz/"));
}

// References resolve as the reader reads them (a backslash of a special URL is a slash), into
// the reader's form, so what a check reads is what a request fetches. The table's answers are
// those of the URL rules (Node's URL gives the same, default ports aside).
TEST(UrlTest, ReferencesResolveAsTheReaderReadsThem) {
    using tellan::http::resolve_reference;
    struct Case {
        const char* base;
        const char* reference;
        const char* resolved;  // nullptr: refused
    };
    const Case cases[] = {
        {"http://127.0.0.1:18480/tileset.json", "c/1.b3dm", "http://127.0.0.1:18480/c/1.b3dm"},
        {"https://tiles.example.com/a/b/tileset.json?key=x%2Fy&v=1", "c/d.glb", "https://tiles.example.com/a/b/c/d.glb"},
        {"http://h/a/", "b", "http://h/a/b"},
        {"http://h:08/a/b", "c", "http://h:8/a/c"},
        {"http://h:65536/a", "c", nullptr},
        {"http://h/a/b", "../c", "http://h/c"},
        {"http://h/a/./b", "c", "http://h/a/c"},
        {"http://h/a//b", "c", "http://h/a//c"},
        {"http://h/a/b", "c d", "http://h/a/c%20d"},
        {"http://h/a b/c", "d", "http://h/a%20b/d"},
        {"http://h/a/b?q#f", "c", "http://h/a/c"},
        {"http://h/a/%62/c", "d", "http://h/a/%62/d"},
        {"http://H/a", "b", "http://h/b"},
        {"http://0x7f.0.0.1/a", "b", "http://127.0.0.1/b"},
        {"http://u@h/a", "b", "http://u@h/b"},
        {"http://[::1]:8/a", "b", "http://[::1]:8/b"},
        {"http://h", "b", "http://h/b"},
        {"ftp://h/a", "b", "ftp://h/b"},
        {"http://h/a", "//o/z", "http://o/z"},
        {"http://h/a/b", "/x?y=1", "http://h/x?y=1"},
        {"http://h/a/b?x", "?q", "http://h/a/b?q"},
        {"http://h/a/b?x#f", "#g", "http://h/a/b?x#g"},
        {"http://h/a/b?x#f", "", "http://h/a/b?x"},
        {"http://h/a/b", "http://[zz/", nullptr},
        {"https://h/a/b", "https:c", "https://h/a/c"},
        // After the base's own special scheme only "//" starts an authority.
        {"https://a.test/", "https:\\b.test/x", "https://a.test/b.test/x"},
        {"https://a.test/", "https:/b.test/x", "https://a.test/b.test/x"},
        {"http://a.test/", "https:/b.test/x", "https://b.test/x"},
        {"https://h/a/b", "HTTPS://O.Example/z", "https://o.example/z"},
        // Backslashes, tabs and line breaks, as the reader reads them.
        {"https://tiles.example.com/a/tileset.json", "https://tiles.example.com\\@other.example/x",
         "https://tiles.example.com/@other.example/x"},
        {"https://h/a/b", "\\\\other.example/x", "https://other.example/x"},
        {"https://h/a/b", "/\\other.example/x", "https://other.example/x"},
        {"https://h/a/b", "c\\d", "https://h/a/c/d"},
        {"https://h/a/b", "c\td\r\n", "https://h/a/cd"},
        {"https://h/a/b", "https://u@v@w.example/z", "https://u%40v@w.example/z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        const auto resolved = resolve_reference(c.base, c.reference);
        if (c.resolved)
            EXPECT_EQ(resolved, c.resolved);
        else
            EXPECT_FALSE(resolved);
    }
}

// The text a request goes out with is the reader's, and libcurl splits it into the userinfo,
// host and port the reader read.
TEST(UrlTest, RequestsGoOutInTheReadersForm) {
    using tellan::http::request_url;
    struct Case {
        const char* text;
        const char* wire;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://tiles.example.com\\@other.example/a/tileset.json", "https://tiles.example.com/@other.example/a/tileset.json"},
        {"http://127.0.0.1:8080\\@other.example/token", "http://127.0.0.1:8080/@other.example/token"},
        {"https://a@b@c.example/x", "https://a%40b@c.example/x"},
        {"https://u:p\\q@h.example/x", nullptr},
        {"https://h.example/a b?c d#f", "https://h.example/a%20b?c%20d"},
        {"https://h.exa\tmple/a\r\n", "https://h.example/a"},
        {"HTTPS://EX%41MPLE.com:443/x", "https://example.com/x"},
        {"http://0x7f.1:80/x", "http://127.0.0.1/x"},
        {"https://[::ffff:7f00:1]/x", "https://[::ffff:7f00:1]/x"},
        {"ftp://h.example/x", nullptr},
        {"file:///etc/passwd", nullptr},
        {"mailto:a@b.example", nullptr},
        {"tiles/1.png", nullptr},
        {"https://h.example\\", "https://h.example/"},
        // A NUL decoded from a host fails it, however the rest of the host is written.
        {"https://b.test%00b\xc3\xbc" "cher/x", nullptr},
        {"https://b.test%00bucher/x", nullptr},
        // Bytes past ASCII in a path and a query, and quotes and angle brackets in a query.
        {"https://h.example/b\xc3\xbc" "cher?q=\xc3\xbc'\"<>", "https://h.example/b%C3%BCcher?q=%C3%BC%27%22%3C%3E"},
        {"https://\u2603.net/", "https://xn--n3h.net/"},
        // An empty password is not written, so libcurl sends no credentials of its own.
        {"https://u:@b.test/x", "https://u@b.test/x"},
        {"https://:@b.test/x", "https://b.test/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto wire = request_url(c.text);
        if (!c.wire) {
            EXPECT_FALSE(wire);
            continue;
        }
        ASSERT_EQ(wire, c.wire);
        const auto read = parse_url(*wire).value();
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
        ASSERT_EQ(curl_url_set(handle.get(), CURLUPART_URL, wire->c_str(), 0), CURLUE_OK);
        char* host = nullptr;
        ASSERT_EQ(curl_url_get(handle.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
        EXPECT_EQ(std::string(host), read.host);
        curl_free(host);
        char* user = nullptr;
        const bool has_user = curl_url_get(handle.get(), CURLUPART_USER, &user, 0) == CURLUE_OK;
        EXPECT_EQ(has_user ? std::string(user) : std::string(), read.username);
        if (user) curl_free(user);
        char* password = nullptr;
        const bool has_password = curl_url_get(handle.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
        EXPECT_EQ(has_password ? std::optional<std::string>(password) : std::nullopt, read.password);
        if (password) curl_free(password);
    }
}

// A URL called plain is one the parser and the serialiser give back as it is; the near
// misses are left to them.
TEST(UrlTest, PlainHttpUrlsComeBackAsWritten) {
    using tellan::http::plain_http_url;
    using tellan::http::url_serialize;
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:18480/c/1.b3dm", true},
        {"https://tiles.example-1.com/a/b_c/d~e.glb", true},
        {"http://h:65535/a", true},
        {"https://h:80/a", true},
        {"http://h:80/a", false},
        {"https://h:443/a", false},
        {"http://h:0/a", false},
        {"http://h:08/a", false},
        {"http://h:65536/a", false},
        {"http://H/a", false},
        {"HTTP://h/a", false},
        {"http://127.1/a", false},
        {"http://1.2.3.256/a", false},
        {"http://a.1/b", false},
        {"http://h/a/", false},
        {"http://h/a//b", false},
        {"http://h/./a", false},
        {"http://h/a/../b", false},
        {"http://h/a%20b", false},
        {"http://h/a?q", false},
        {"http://h/a#f", false},
        {"http://u@h/a", false},
        {"http://[::1]/a", false},
        {"http://h", false},
        {"ftp://h/a", false},
    };
    for (const auto& [text, plain] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(plain_http_url(text), plain);
        if (!plain) continue;
        const auto url = parse_url(text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url_serialize(*url), text);
    }
}

TEST(UrlTest, FormEncodingRoundTrips) {
    using namespace tellan::http;
    auto pairs = form_decode("a=x%20y&b=1+2&&c&d=%zz");
    FormPairs expected{{"a", "x y"}, {"b", "1 2"}, {"c", ""}, {"d", "%zz"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(form_encode({{"k", "a b/é*~"}, {"e", ""}}), "k=a+b%2F%C3%A9*%7E&e=");
}

}  // namespace

namespace {

// Hosts and dot segments as the URL rules read them; `host` and `path` are what Node's URL
// answers (hostname, pathname), nullptr where it refuses the address.
struct HostCase {
    const char* text;
    const char* host;
    const char* path;
};

const HostCase kHostCases[] = {
    {"http://127.1/", "127.0.0.1", "/"},
    {"http://0x7f.1/", "127.0.0.1", "/"},
    {"http://0177.0.0.1/", "127.0.0.1", "/"},
    {"http://2130706433/", "127.0.0.1", "/"},
    {"http://127.0.0.1./", "127.0.0.1", "/"},
    {"http://127.0.0.2/", "127.0.0.2", "/"},
    {"http://0x/", "0.0.0.0", "/"},
    {"http://0xffffffff/", "255.255.255.255", "/"},
    {"http://0x100000000/", nullptr, nullptr},
    {"http://4294967296/", nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://1.2.3.08/", nullptr, nullptr},
    {"http://1.2.3.09a/", "1.2.3.09a", "/"},
    {"http://a.0x1g/", "a.0x1g", "/"},
    {"http://[0:0:0:0:0:0:0:1]/", "[::1]", "/"},
    {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]", "/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "/"},
    {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", "/"},
    {"http://[::]/", "[::]", "/"},
    {"http://[1::]/", "[1::]", "/"},
    {"http://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7:0]", "/"},
    {"http://[1:2:3:4:5:6:7:8]:81/", "[1:2:3:4:5:6:7:8]", "/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[::1::]/", nullptr, nullptr},
    {"http://[:1]/", nullptr, nullptr},
    {"http://[1.2.3.4]/", nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"http://[::01.2.3.4]/", nullptr, nullptr},
    {"http://[g::1]/", nullptr, nullptr},
    {"http://local%68ost/", "localhost", "/"},
    {"http://LOCALHOST:8080/", "localhost", "/"},
    {"http://%31%32%37.1/", "127.0.0.1", "/"},
    {"http://%zz/", nullptr, nullptr},
    {"http://a%20b/", nullptr, nullptr},
    {"http://a%2Fb/", nullptr, nullptr},
    {"http://ex ample/", nullptr, nullptr},
    {"http://example.com./", "example.com.", "/"},
    {"https://{s}.tile.example/", "{s}.tile.example", "/"},
    {"http://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example", "/"},
    {"http://xn--bcher-kva.example/", "xn--bcher-kva.example", "/"},
    {"http://\xef\xbc\xa5\xef\xbc\xb8.com/", "ex.com", "/"},
    {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1/", "127.0.0.1", "/"},
    {"https://h:1/./", "h", "/"},
    {"http://h/a/../b", "h", "/b"},
    {"http://h/a/%2E%2e/b", "h", "/b"},
    {"http://h/a/.", "h", "/a/"},
    {"http://h/a/./b/", "h", "/a/b/"},
    {"http://h/..", "h", "/"},
    {"socks5://Host%41:1080", "Host%41", ""},
    {"foo://ex ample/", nullptr, nullptr},
};

TEST(UrlHosts, ReadAsTheUrlRulesDo) {
    for (const auto& c : kHostCases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.host != nullptr);
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
    }
}

// Reached on this machine with no proxy or resolver between: the three hosts as the reader
// writes them, however they were typed; no other loopback address, name or spelling.
TEST(UrlHosts, DirectLocalHostsAreTheReadersThree) {
    const struct {
        const char* text;
        bool direct;
    } cases[] = {
        {"http://localhost:8080/", true},
        {"http://LOCALHOST/", true},
        {"http://Local%68ost/", true},
        {"http://127.0.0.1/", true},
        {"http://127.1/", true},
        {"http://0x7f.0.0.1/", true},
        {"http://2130706433/", true},
        {"http://127.0.0.1./", true},
        {"http://[::1]/", true},
        {"http://[0:0::1]/", true},
        {"http://localhost./", false},
        {"http://localhost\xe3\x80\x82/", false},  // an ideographic full stop reads as a dot
        {"http://tiles.localhost/", false},
        {"http://tiles.localhost./", false},
        {"http://127.0.0.2/", false},
        {"http://127.45.6.7/", false},
        {"http://127.attacker.test/", false},
        {"http://localhost.attacker.test/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://[::2]/", false},
        {"http://0.0.0.0/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(tellan::http::is_direct_local_host(url->host), c.direct) << url->host;
    }
    // A bare "::1" is no host the reader writes.
    EXPECT_FALSE(tellan::http::is_direct_local_host("::1"));
}

// Node's URL reads by the URL rules: `script` gets the cases as a JSON array (each written by
// `write`) on its standard input and prints one JSON answer a line. `skip` says why there are
// no answers when no node can be started.
struct NodeAnswers {
    std::string skip;
    std::vector<tellan::json::Value> answers;
};

template <typename Cases, typename Write>
NodeAnswers ask_node(const char* script, const Cases& cases, Write write) {
    std::string input;
    {
        tellan::json::Writer out(input);
        out.begin_array();
        for (const auto& c : cases) write(out, c);
        out.end_array();
    }
    const char* configured = std::getenv("TELLAN_CODEX_NODE");
    tellan::process::Launch launch;
    launch.argv = {configured && *configured ? configured : "node", "-e", script};
    launch.keep_env = {"PATH", "HOME"};
    launch.in = tellan::process::Stream::Pipe;
    launch.out = tellan::process::Stream::Pipe;
    launch.err = tellan::process::Stream::Pipe;
    auto ran = tellan::process::run(launch, std::chrono::seconds(60), input);
    if (!ran) return {"node cannot be started (TELLAN_CODEX_NODE, else node on PATH): " + ran.error(), {}};
    NodeAnswers node;
    EXPECT_TRUE(ran->exit.ok()) << ran->err;
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
        auto answer = tellan::json::parse(line);
        EXPECT_TRUE(answer) << line;
        if (answer) node.answers.push_back(std::move(*answer));
    }
    return node;
}

// The same table through Node's URL: the expectations above are the reference's answers.
TEST(UrlHosts, TableAgreesWithNode) {
    const char* script = R"(
        for (const text of JSON.parse(require('fs').readFileSync(0, 'utf8'))) {
            let out = null;
            try { const u = new URL(text); out = [u.hostname, u.pathname]; } catch (e) {}
            console.log(JSON.stringify(out));
        })";
    const auto node = ask_node(script, kHostCases, [](auto& out, const HostCase& c) { out.string(c.text); });
    if (!node.skip.empty()) GTEST_SKIP() << node.skip;
    ASSERT_EQ(node.answers.size(), std::size(kHostCases));
    for (size_t i = 0; i < std::size(kHostCases); ++i) {
        const auto& c = kHostCases[i];
        const auto& answer = node.answers[i];
        SCOPED_TRACE(c.text);
        if (!c.host) {
            EXPECT_TRUE(answer.is_null());
            continue;
        }
        ASSERT_TRUE(answer.is_array());
        EXPECT_EQ(answer.as_array().at(0).as_string(), c.host);
        EXPECT_EQ(answer.as_array().at(1).as_string(), c.path);
    }
}

// Addresses read alone (no base) and references resolved against a base, each answered by
// our reader and by Node's URL, which must give the same text or both refuse it.
struct ReadCase {
    const char* base;  // nullptr: `text` is read as an absolute address
    const char* text;
};

const ReadCase kReadCases[] = {
    // One, two or no slashes (or backslashes) after a scheme, with no base.
    {nullptr, "https:b.test/x"},
    {nullptr, "https:/b.test/x"},
    {nullptr, "https:\\b.test/x"},
    {nullptr, "https:\\\\b.test/x"},
    {nullptr, "https:///b.test/x"},
    {nullptr, "https:/\\/b.test\\x"},
    {nullptr, "foo:b.test/x"},
    {nullptr, "foo:/b.test/x"},
    {nullptr, "foo://b.test/x"},
    {nullptr, "foo:\\\\b.test/x"},
    {nullptr, "foo:///x"},
    {nullptr, "foo://"},
    {nullptr, "foo:/.//p"},
    // The same against a base of the same scheme, and of another.
    {"https://a.test/d/e", "https:\\b.test/x"},
    {"https://a.test/d/e", "https:/b.test/x"},
    {"https://a.test/d/e", "HTTPS:/b.test/x"},
    {"https://a.test/d/e", "https:b.test/x"},
    {"https://a.test/d/e", "https://b.test/x"},
    {"https://a.test/d/e", "https:\\\\b.test/x"},
    {"https://a.test/d/e", "https:/\\b.test/x"},
    {"https://a.test/d/e", "https:\\/b.test/x"},
    {"https://a.test/d/e?q#f", "https:"},
    {"https://a.test/d/e?q#f", "https:?z"},
    {"https://a.test/d/e?q#f", "https:#z"},
    {"wss://a.test/d/e", "wss:/b.test/x"},
    {"http://a.test/d/e", "https:/b.test/x"},
    {"http://a.test/d/e", "https:b.test/x"},
    {"foo://a.test/d/e", "https:/b.test/x"},
    {"https://a.test/d/e", "foo:/b.test/x"},
    {"https://a.test/d/e", "foo:b.test/x"},
    {"foo://a.test/d/e", "foo:/x"},
    {"foo://a.test/d/e", "foo:x"},
    // References without a scheme, backslashes among them.
    {"https://a.test/d/e", "\\b.test/x"},
    {"https://a.test/d/e", "\\\\b.test/x"},
    {"https://a.test/d/e", "/\\b.test/x"},
    {"https://a.test/d/e", "//u@b.test:443/x"},
    {"https://a.test/d/e", "../../../x"},
    {"https://a.test/d/e", "c\td\n"},
    {"https://u:p@a.test:8443/d/e", "x"},
    {"http://[::1]/d/e", "x"},
    {"http://0x7f.1/d/e", "x"},
    {"foo://a.test/d/e", "\\x"},
    {"foo://a.test/d/e", "/\\x"},
    {"foo://a.test/d/e", "//b.test/x"},
    {"foo://a.test/d/e", "../x y"},
    {"foo://a.test", "x"},
    {"foo://a.test/d?q#f", ""},
    {"foo:/d/e", "x"},
    {"foo:/d/e", "//b.test/x"},
    {"foo:/.//d", "x"},
    {"foo:/d", "/.//x"},
    {"mailto:a@b.test?q#f", "#g"},
    {"mailto:a@b.test", "x"},
    {"mailto:a@b.test", ""},
    // A NUL and other forbidden code points in ASCII and IDNA hosts, percent-encoded or not.
    {nullptr, "https://b.test%00bücher/x"},
    {nullptr, "https://b.test%00bucher/x"},
    {nullptr, "https://bücher.test%00/x"},
    {nullptr, "https://b%01ü.test/"},
    {nullptr, "https://b%7Fü.test/"},
    {nullptr, "https://b%25ü.test/"},
    {nullptr, "https://b%20ü.test/"},
    {nullptr, "https://b%3Cü.test/"},
    {nullptr, "https://b^ü.test/"},
    {nullptr, "https://b|b.test/"},
    {nullptr, "https://b%7Cb.test/"},
    {nullptr, "https://b％b.test/"},
    {nullptr, "https://Bücher.Test/"},
    {nullptr, "https://xn--bcher-kva.test/"},
    {"https://a.test/d", "//b.test%00bücher/x"},
    {"https://a.test/d", "https://b.test%00bücher/x"},
    // Hosts beyond ASCII by UTS #46 with the rules' options: symbols and emoji, hyphens at the
    // ends or in the third and fourth places, ASCII punctuation, labels and names longer than DNS
    // allows; right-to-left labels by the Bidi rule and joiners by their context.
    {nullptr, "https://☃.net/"},
    {nullptr, "https://💩.la/"},
    {nullptr, "https://xn--ls8h.la/"},
    {nullptr, "https://-bü.test/"},
    {nullptr, "https://bü-.test/"},
    {nullptr, "https://ab--ü.test/"},
    {nullptr, "https://ab--c.bücher/"},
    {nullptr, "https://a'ü.test/"},
    {nullptr, "https://a=b_ü.test/"},
    {nullptr, "https://bü" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test/"},
    {nullptr, "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
              ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
              ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
              ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bü/"},
    {nullptr, "https://\u0627" "1\u0662.test/"},
    {nullptr, "https://a\u200cb.test/"},
    // IPv4 and IPv6 hosts.
    {nullptr, "http://0x7f.1/x"},
    {nullptr, "http://1.2.3.4.5/x"},
    {nullptr, "http://[::1]:80/x"},
    {nullptr, "http://[::ffff:1.2.3.4]/x"},
    {nullptr, "http://[1::2::3]/x"},
    {nullptr, "foo://[::1]:80/x"},
    // Opaque hosts of schemes that are not special.
    {nullptr, "foo://Host%41:1080/x"},
    {nullptr, "foo://bücher.test/x"},
    {nullptr, "foo://b%00b/x"},
    {nullptr, "foo://b b/x"},
    {nullptr, "foo://b<b/x"},
    {nullptr, "foo://:80/x"},
    {nullptr, "foo://u@/x"},
    {nullptr, "foo://h:443/x"},
    // Paths: bytes past ASCII, quotes and brackets, written escapes and dot segments.
    {nullptr, "https://h/bü/a b/\"<>`{}|^'/x"},
    {nullptr, "foo://h/bü/a b/\"<>`{}|^'/x"},
    {nullptr, "foo:/bü/\"<>`{}"},
    {nullptr, "https://h/%7b/%C3%BC/%zz/%"},
    {nullptr, "https://h/a/%2e%2E/b/%2e"},
    {nullptr, "https://h/a\x01" "b\x7f" "c"},
    {nullptr, "foo://h/a/../b/./c/.."},
    {nullptr, "foo:/a/./b/.."},
    {nullptr, "mailto:ü a\"<>`{}@b.test?x'ü#ü"},
    {nullptr, "foo:a/../b"},
    // Queries: a special scheme's encodes "'", another's does not.
    {nullptr, "https://h/?'\"<>`{}|ü %27%zz"},
    {nullptr, "http://h/?a'b"},
    {nullptr, "ws://h/?a'b"},
    {nullptr, "foo://h/?'\"<>`{}|ü %27"},
    {"https://a.test/d/e?q", "?'\"<>ü"},
    {"https://a.test/d/e", "bü/a b?'ü#ü"},
    {"foo://a.test/d/e", "?'\"<>ü"},
    // Fragments.
    {nullptr, "https://h/#'\"<>`{}ü %"},
    {nullptr, "foo:x#\"ü"},
    {"https://a.test/d/e", "#'\"<>`ü"},
    // Userinfo.
    {nullptr, "https://u ü:p'\"`{}@h/"},
    {nullptr, "https://a@b@h/"},
    {nullptr, "https://u:p:q@h/"},
    {nullptr, "https://:p@h/"},
    {nullptr, "https://@h/"},
    {nullptr, "https://u@/x"},
    {nullptr, "https://u:@b.test/x"},
    {nullptr, "https://:@b.test/x"},
    {"https://u:@a.test/d", "x"},
    {nullptr, "foo://u;=[]^|:p@h/"},
    // Around the address: spaces and controls cut, tabs and line breaks dropped.
    {nullptr, " \x01https://h/\ta\nb\r \x02"},
    {nullptr, "https://h:443/"},
    {nullptr, "https://h:0/"},
};

TEST(UrlTest, ReadsAndResolvesAsNodesUrl) {
    const char* script = R"(
        for (const [base, text] of JSON.parse(require('fs').readFileSync(0, 'utf8'))) {
            let href = null;
            try { href = (base === null ? new URL(text) : new URL(text, base)).href; } catch (e) {}
            console.log(JSON.stringify(href));
        })";
    const auto node = ask_node(script, kReadCases, [](auto& out, const ReadCase& c) {
        out.begin_array();
        if (c.base) out.string(c.base);
        else out.null();
        out.string(c.text);
        out.end_array();
    });
    if (!node.skip.empty()) GTEST_SKIP() << node.skip;
    ASSERT_EQ(node.answers.size(), std::size(kReadCases));
    for (size_t i = 0; i < std::size(kReadCases); ++i) {
        const auto& c = kReadCases[i];
        SCOPED_TRACE(std::string(c.base ? c.base : "(no base)") + " + " + c.text);
        std::optional<std::string> ours;
        if (c.base) {
            ours = tellan::http::resolve_reference(c.base, c.text);
        } else if (auto url = parse_url(c.text)) {
            ours = tellan::http::url_serialize(*url);
        }
        const auto& answer = node.answers[i];
        EXPECT_EQ(ours, answer.is_null() ? std::nullopt : std::optional<std::string>(answer.as_string()));
    }
}

}  // namespace

namespace {

// A long name reads as its labels do, wherever they fall along it: each case's first and last
// labels with runs of labels of every length between them. The Bidi rule holds across a name:
// once a label is right-to-left, every label must pass it. Node 20 checks only right-to-left
// labels themselves, and lets a label that decodes to "xn--..." pass, so its answers are
// compared only where the rules do not turn on those.
TEST(UrlHosts, LongNamesReadAsTheirLabels) {
    const std::pair<const char*, const char*> run[] = {
        {"\u00fc", "xn--tda"},  {"a", "a"},           {"\u00df", "xn--zca"},         {"", ""},
        {"\u00dc", "xn--tda"},  {"xn--tda", "xn--tda"}, {"b\u0308", "xn--b-ccb"},     {"\u00fc\u3002a", "xn--tda.a"},
        {"ab--\u00fc", "xn--ab---3ra"}, {"\uff41", "a"}, {"B\u00fccher", "xn--bcher-kva"},
    };
    struct Case {
        const char* first;  // with its dot
        const char* last;
        const char* first_ascii;  // nullptr: the name is refused
        const char* last_ascii;
        bool node;
    };
    const Case cases[] = {
        {"", "test", "", "test", true},
        // A root dot, empty labels, other dots, hyphens the rules let pass, ACE labels.
        {"", "test.", "", "test.", true},
        {"", "a..b", "", "a..b", true},
        {"", "\u00fc\u3002\u00fc\uff0e\u00fc\uff61", "", "xn--tda.xn--tda.xn--tda.", true},
        {"", "-a.b-.ab--c", "", "-a.b-.ab--c", true},
        {"", "xn--tda.xn--bcher-kva", "", "xn--tda.xn--bcher-kva", true},
        {"", "xn--zz", nullptr, nullptr, true},
        // A label that starts with a combining mark, after an ASCII dot or an ideographic one.
        {"", "\u0301a", nullptr, nullptr, true},
        {"", "a\u3002\u0301b", nullptr, nullptr, true},
        // A name whose last label is a number is an IPv4 address.
        {"x.", "1", nullptr, nullptr, true},
        // Right-to-left names: a label that fails the rule itself, a name whose labels all pass
        // it, and a right-to-left label (written or encoded) far from one that fails it.
        {"", "\u05d0b", nullptr, nullptr, true},
        {"\u05d0.", "b", "xn--4db.", "b", true},
        {"\u05d0.", "1a", nullptr, nullptr, false},
        {"1a.", "\u05d0", nullptr, nullptr, false},
        {"xn--4db.", "1a", nullptr, nullptr, false},
        {"", "xn--xn---epa", nullptr, nullptr, false},
    };
    struct Row {
        std::string text;
        std::optional<std::string> host;
        bool node;
    };
    std::vector<Row> rows;
    const auto add = [&](const Case& c, std::size_t labels) {
        std::string name = c.first, ascii = c.first_ascii ? c.first_ascii : "";
        for (std::size_t i = 0; i < labels; ++i) {
            (name += run[i % std::size(run)].first) += '.';
            (ascii += run[i % std::size(run)].second) += '.';
        }
        rows.push_back({"https://" + name + c.last + "/", c.first_ascii ? std::optional(ascii + c.last_ascii) : std::nullopt,
                        c.node});
    };
    for (const auto& c : cases) {
        for (std::size_t labels = 0; labels <= 250; ++labels) add(c, labels);
        add(c, 30'000);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 200));
        const auto url = parse_url(row.text);
        EXPECT_EQ(url ? std::optional(url->host) : std::nullopt, row.host);
    }
    std::vector<const Row*> asked;
    for (const auto& row : rows)
        if (row.node) asked.push_back(&row);
    const char* script = R"(
        for (const text of JSON.parse(require('fs').readFileSync(0, 'utf8'))) {
            let host = null;
            try { host = new URL(text).host; } catch (e) {}
            console.log(JSON.stringify(host));
        })";
    const auto node = ask_node(script, asked, [](auto& out, const Row* row) { out.string(row->text); });
    if (!node.skip.empty()) GTEST_SKIP() << node.skip;
    ASSERT_EQ(node.answers.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(asked[i]->text.substr(0, 200));
        const auto& answer = node.answers[i];
        EXPECT_EQ(answer.is_null() ? std::nullopt : std::optional(answer.as_string()), asked[i]->host);
    }
}

}  // namespace
