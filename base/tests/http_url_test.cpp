#include <gtest/gtest.h>

#include "tellan/base/http/url.hpp"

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

TEST(UrlTest, FormEncodingRoundTrips) {
    using namespace tellan::http;
    auto pairs = form_decode("a=x%20y&b=1+2&&c&d=%zz");
    FormPairs expected{{"a", "x y"}, {"b", "1 2"}, {"c", ""}, {"d", "%zz"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(form_encode({{"k", "a b/é*~"}, {"e", ""}}), "k=a+b%2F%C3%A9*%7E&e=");
}

}  // namespace
