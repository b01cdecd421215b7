#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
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
        {"https://{s}.tile.example/{z}/{x}/{y}.png", "https", "{s}.tile.example", -1, "/{z}/{x}/{y}.png", false, false},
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

// The same table through Node's URL: the expectations above are the reference's answers.
TEST(UrlHosts, TableAgreesWithNode) {
    const char* script = R"(
        const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(l => l.length);
        for (const l of lines) {
            let out = null;
            try { const u = new URL(decodeURIComponent(l)); out = [u.hostname, u.pathname]; } catch (e) {}
            console.log(JSON.stringify(out));
        })";
    std::string input;
    for (const auto& c : kHostCases) {
        for (unsigned char ch : std::string_view(c.text)) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            input += '%';
            input += kHex[ch >> 4];
            input += kHex[ch & 15];
        }
        input += '\n';
    }
    tellan::process::Launch launch;
    launch.argv = {"node", "-e", script};
    launch.keep_env = {"PATH", "HOME"};
    launch.in = tellan::process::Stream::Pipe;
    launch.out = tellan::process::Stream::Pipe;
    launch.err = tellan::process::Stream::Pipe;
    auto ran = tellan::process::run(launch, std::chrono::seconds(60), input);
    if (!ran) GTEST_SKIP() << "node is not available: " << ran.error();
    ASSERT_TRUE(ran->exit.ok()) << ran->err;

    std::istringstream lines(ran->out);
    std::string line;
    for (const auto& c : kHostCases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(std::getline(lines, line));
        auto answer = tellan::json::parse(line).value();
        if (!c.host) {
            EXPECT_TRUE(answer.is_null()) << line;
            continue;
        }
        ASSERT_TRUE(answer.is_array()) << line;
        EXPECT_EQ(answer.as_array().at(0).as_string(), c.host);
        EXPECT_EQ(answer.as_array().at(1).as_string(), c.path);
    }
}

}  // namespace
