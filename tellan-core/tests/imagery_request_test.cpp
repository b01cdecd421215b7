// The imagery endpoint's JSON form, seen through the core's own header: omissions on
// writing, refusals on reading, and the array form's lengths.
#include "tellan/core/imagery_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tellan::core {
namespace {

// The error of reading `text` as T, or "<read>".
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("<read>") : r.error();
}

// Reading then writing gives `expected`.
void expect_rewrite(std::string_view text, std::string_view expected) {
    auto r = json::from_text<HttpSource>(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(json::to_text(*r), expected) << text;
}

TEST(HttpSourceRecord, EndpointOmissionsAndRefusals) {
    constexpr std::string_view endpoint =
        R"({"id":"s","name":"S","attribution":"","license":"","urlTemplate":"https://t/{z}/{x}/{y}.png","scheme":"XYZ",)"
        R"("tileSize":256,"networkPolicy":"PublicHttps","minIntervalMs":0)";
    const std::string plain = std::string(endpoint) + "}";
    expect_rewrite(std::string(endpoint) + R"(,"subdomains":[],"coordinateSystem":null,"elevationEncoding":null,"authentication":null})",
                   plain);
    expect_rewrite(
        std::string(endpoint) +
            R"(,"authentication":{"origin":"https://t","version":"v","credentialRef":"r","parameter":"token","mode":"queryToken"},"subdomains":["a"]})",
        std::string(endpoint) +
            R"(,"subdomains":["a"],"authentication":{"mode":"queryToken","parameter":"token","credentialRef":"r","version":"v","origin":"https://t"}})");
    for (std::string_view tail : {R"(,"subdomains":null})", R"(,"token":"secret"})",
                                  R"(,"authentication":{"mode":"QueryToken","parameter":"","credentialRef":"","version":"","origin":""}})"})
        EXPECT_NE(error_of<HttpSource>(std::string(endpoint) + std::string(tail)), "<read>") << tail;
    // Each of these breaks only its own rule: the one value is replaced in place.
    struct Case {
        std::string_view from, to, error;
    };
    const Case cases[] = {
        {R"("scheme":"XYZ")", R"("scheme":"xyz")", "unknown variant `xyz`, expected `XYZ` or `TMS` at line 1 column 107"},
        {R"("networkPolicy":"PublicHttps")", R"("networkPolicy":"publicHttps")",
         "unknown variant `publicHttps`, expected `PublicHttps` or `UserTrustedHttp` at line 1 column 152"},
        {R"("tileSize":256)", R"("tileSize":70000)", "invalid value: integer `70000`, expected u16 at line 1 column 124"},
    };
    for (const auto& c : cases) {
        std::string text = plain;
        text.replace(text.find(c.from), c.from.size(), c.to);
        EXPECT_EQ(error_of<HttpSource>(text), c.error) << text;
    }
    EXPECT_EQ(error_of<SourceAuthentication>(R"({"mode":"bearerToken","parameter":"","credentialRef":"","origin":""})"),
              "missing field `version` at line 1 column 68");
}

}  // namespace
}  // namespace tellan::core
