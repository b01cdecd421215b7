// sources_save and sources_readiness through the command table.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/source_registry.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;

// Saves through the command table and then reads the ledger directly, so the stored row is checked
// as well as the reply. The two refusals that follow fail at different stages: the first inside
// the command with an error code, the second while its arguments are decoded.
TEST(SourceCommands, SavesAPublicSourceAndRefusesABadToken) {
    testing::AppHarness harness;
    // Raw JSON object text, spliced unquoted into the three calls below as the `endpoint`
    // argument.
    const std::string endpoint =
        R"({"id":"cmd-src","name":"Tiles","attribution":"","license":"","urlTemplate":"https://tiles.example.com/{z}/{x}/{y}.png",)"
        R"("scheme":"XYZ","tileSize":256,"networkPolicy":"PublicHttps","minIntervalMs":0})";
    auto saved = harness.call_json("sources_save", R"({"endpoint":)" + endpoint +
                                                       R"(,"minZoom":2,"maxZoom":18,"replaceExisting":null,"credential":null})");
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_NE(saved.json.find(R"("id":"cmd-src")"), std::string::npos) << saved.json;
    // A source saved with `credential` null has no credential reference, and the reply says so
    // with an explicit null rather than by leaving the key out.
    EXPECT_NE(saved.json.find(R"("credentialRefVersion":null)"), std::string::npos) << saved.json;
    auto ledger = task_engine::ledger_open(harness.app().ledger_path);
    auto row = task_engine::ledger_source_get(*ledger, "cmd-src");
    // Two layers are tested: `row` is false when the read failed, `*row` is false when the read
    // worked but no such source exists. Both must hold before the double dereference below.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->descriptor.maxZoom, 18);

    // Inside the raw string `\n` stays a two-character JSON escape, so the text is valid JSON and
    // the token turns into a real line break only when the arguments are parsed. The call
    // therefore reaches the token check instead of failing as bad JSON.
    EXPECT_TRUE(Rejected(harness.call_json("sources_save", R"({"endpoint":)" + endpoint +
                                                               R"(,"minZoom":2,"maxZoom":18,"credential":)"
                                                               R"({"mode":"queryToken","token":"a\nb"}})"),
                         "INVALID_SOURCE_AUTH", "Token 格式无效，请检查换行或空格"));
    // A mode outside the three names stops the call before its body.
    auto basic = harness.call_json("sources_save", R"({"endpoint":)" + endpoint +
                                                       R"(,"minZoom":2,"maxZoom":18,"credential":{"mode":"basic"}})");
    EXPECT_FALSE(basic.ok);
    // The reply to undecodable arguments is a bare JSON string, not an object with a code, so the
    // outer quotes belong to the expected text.
    EXPECT_EQ(basic.json, R"("invalid args `credential` for command `sources_save`: unknown variant `basic`, )"
                          R"(expected one of `queryToken`, `bearerToken`, `headerToken`")");
}

// Saves one source without a credential and one whose credential has an empty token, then compares
// whole readiness replies, key order included.
TEST(SourceCommands, ReadinessOfRegisteredSources) {
    testing::AppHarness harness;
    // `credential` is JSON text, either `null` or an object, and is pasted in unquoted. The id
    // also goes into the URL path, which gives the two sources different templates. A failed
    // ASSERT leaves only this lambda; the test itself goes on.
    auto save = [&](const std::string& id, const std::string& credential) {
        const std::string endpoint = R"({"id":")" + id + R"(","name":"Tiles","attribution":"","license":"",)"
                                     R"("urlTemplate":"https://tiles.example.com/)" + id + R"(/{z}/{x}/{y}.png",)"
                                     R"("scheme":"XYZ","tileSize":256,"networkPolicy":"PublicHttps","minIntervalMs":0})";
        auto saved = harness.call_json("sources_save", R"({"endpoint":)" + endpoint +
                                                           R"(,"minZoom":2,"maxZoom":18,"credential":)" + credential + "}");
        ASSERT_TRUE(saved.ok) << saved.json;
    };
    save("public-src", "null");
    // An empty token is accepted on saving. The gap shows up later, when readiness reports the
    // credential as missing.
    save("keyless-src", R"({"mode":"queryToken","parameter":"key","token":""})");
    struct Case {
        const char* id;
        std::string answer;
    };
    // The revision is the SHA-256 of a short text made of a credential part and the state:
    // `public:ready` for the source without a credential, `pending:missing` for the one still
    // waiting for its token.
    const Case cases[] = {
        {"public-src", R"({"sourceId":"public-src","state":"ready","ready":true,"revision":")" + sha256_hex("public:ready") +
                           R"(","errorCode":null})"},
        {"keyless-src", R"({"sourceId":"keyless-src","state":"missing","ready":false,"revision":")" +
                            sha256_hex("pending:missing") + R"(","errorCode":"SOURCE_CREDENTIAL_REQUIRED"})"},
    };
    for (const auto& c : cases) {
        // The first piece has to be a std::string, because `+` cannot join a literal and the
        // `const char*` id.
        auto ready = harness.call_json("sources_readiness", std::string(R"({"sourceId":")") + c.id + R"("})");
        ASSERT_TRUE(ready.ok) << ready.json;
        EXPECT_EQ(ready.json, c.answer);
    }
    // An id that was never registered rejects the call. This differs from `keyless-src`, where the
    // call succeeds and carries its error code inside the answer.
    EXPECT_TRUE(Rejected(harness.call_json("sources_readiness", R"({"sourceId":"never-saved"})"), "SOURCE_UNAUTHORIZED",
                         "图源尚未登记，请选择可用图源"));
}

// An endpoint of the given template and network policy, as the page sends it.
std::string endpoint_of(const std::string& id, const std::string& template_url, const char* policy) {
    // The values are pasted in without JSON escaping, so ids and templates must contain no quotes
    // or backslashes.
    return R"({"id":")" + id + R"(","name":"Tiles","attribution":"","license":"","urlTemplate":")" + template_url +
           R"(","scheme":"XYZ","tileSize":256,"networkPolicy":")" + policy + R"(","minIntervalMs":0})";
}
std::string save_args(const std::string& endpoint) {
    return R"({"endpoint":)" + endpoint + R"(,"minZoom":0,"maxZoom":6,"replaceExisting":false,"credential":null})";
}

TEST(SourceCommands, AnHttpTemplateWithoutAllowHttpIsRefusedHereWithoutContactingItsServer) {
    testing::AppHarness harness;
    core::testing::TileServer tiles;
    // The server has a good tile ready for 0/0/0, so a probe during saving would succeed and be
    // counted. The zero hits at the end then show that nobody asked, not that asking failed.
    tiles.answer("/0/0/0.png", 200, "image/png", "not asked");
    // A loopback server and a host of the network: both plain HTTP under the public policy.
    for (const auto& [id, address] : {std::pair{"loopback-http", tiles.url("/{z}/{x}/{y}.png")},
                                      std::pair{"remote-http", std::string("http://tiles.example.com/{z}/{x}/{y}.png")}}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(Rejected(harness.call_json("sources_save", save_args(endpoint_of(id, address, "PublicHttps"))),
                             "SOURCE_UNAUTHORIZED", "Public sources require a public HTTPS endpoint"));
        // A refused save must leave no row behind: looking up the id succeeds and answers JSON
        // null.
        auto kept = harness.call_json("sources_get", std::string(R"({"sourceId":")") + id + R"("})");
        ASSERT_TRUE(kept.ok) << kept.json;
        EXPECT_EQ(kept.json, "null");
    }
    // Allowed over HTTP, the same address is saved, and saving asks the server nothing either.
    ASSERT_TRUE(harness.call_json("sources_save",
                                  save_args(endpoint_of("loopback-http", tiles.url("/{z}/{x}/{y}.png"), "UserTrustedHttp")))
                    .ok);
    // The count covers the refused saves and the accepted one, since one server serves the whole
    // test.
    EXPECT_EQ(tiles.total_hits(), 0);
}

TEST(SourceCommands, ReadinessAnswersFromThisComputerWithoutAskingTheServer) {
    testing::AppHarness harness;
    core::testing::TileServer tiles;  // answers 404 for every tile
    // Both sources would fail if readiness tried the network: names under `.invalid` are reserved
    // and never resolve, and the second server has no tile to give. Each must still be reported
    // ready.
    const std::pair<const char*, std::string> sources[] = {
        {"unresolvable", endpoint_of("unresolvable", "https://tiles.nowhere.invalid/{z}/{x}/{y}.png", "PublicHttps")},
        {"all-missing", endpoint_of("all-missing", tiles.url("/{z}/{x}/{y}.png"), "UserTrustedHttp")},
    };
    for (const auto& [id, endpoint] : sources) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(harness.call_json("sources_save", save_args(endpoint)).ok);
        auto ready = harness.call_json("sources_readiness", std::string(R"({"sourceId":")") + id + R"("})");
        ASSERT_TRUE(ready.ok) << ready.json;
        // Ready is what this computer holds: the registration and a key it does not need.
        EXPECT_EQ(ready.json, std::string(R"({"sourceId":")") + id + R"(","state":"ready","ready":true,"revision":")" +
                                  sha256_hex("public:ready") + R"(","errorCode":null})");
    }
    // Covers saving and readiness together for the source whose address is this server.
    EXPECT_EQ(tiles.total_hits(), 0);
}

}  // namespace
}  // namespace tellan::app
