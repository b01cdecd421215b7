/*
 * Runs the network settings commands through an application harness and compares their JSON
 * replies, error codes and messages, and the settings file left on disk. That file is the state
 * the tests share: commands and client builders read it, so each fixture deletes it before and
 * after a test. The connection tests add a local census service with its own proxy to the harness
 * state, then pass settings in the call itself and check which route the request took. Proxy
 * variables and the desktop proxy also affect automatic mode, so the variables are cleared and two
 * tests skip when the desktop has a proxy enabled.
 */
#include <gtest/gtest.h>

#include "census_fixture.hpp"

namespace tellan::app {
namespace {

using namespace std::chrono_literals;
using testing::CensusFixture;
using testing::ClearedProxyVariables;
using testing::Rejected;
using testing::Resolved;

class NetworkCommandsTest : public ::testing::Test {
protected:
    // Removing a path that does not exist is not an error, so this works on a first run and also
    // clears a file left by an aborted one.
    void SetUp() override { std::filesystem::remove(path_); }
    void TearDown() override { std::filesystem::remove(path_); }
    std::string file() { return fs::read_file(path_).value_or("<none>"); }

    // Declared before harness_, so it is constructed first and destroyed last; the harness lives
    // entirely inside its lifetime.
    ClearedProxyVariables cleared_;
    testing::AppHarness harness_;
    std::filesystem::path path_ = testing::test_data_dir() / "network-settings.json";
};

TEST_F(NetworkCommandsTest, GetWithoutFileGivesDefaults) {
    auto reply = harness_.call("network_get");
    auto settings = platform::read_system_proxy();
    if (settings && settings->enabled) GTEST_SKIP() << "this desktop has a proxy configured";
    EXPECT_TRUE(Resolved(reply, R"({"settings":{"mode":"auto","manualUrl":null},"effectiveProxy":null,"source":"未检测到代理，直连"})"));
    // Reading the defaults must not create the file.
    EXPECT_EQ(file(), "<none>");
}

TEST_F(NetworkCommandsTest, SetStoresNormalisedSettings) {
    auto reply = harness_.call_json("network_set", R"({"settings":{"mode":"manual","manualUrl":" 127.0.0.1:10808 "}})");
    EXPECT_TRUE(Resolved(reply, R"({"settings":{"mode":"manual","manualUrl":"http://127.0.0.1:10808"},"effectiveProxy":"http://127.0.0.1:10808","source":"手动代理"})"));
    EXPECT_EQ(file(), R"({"mode":"manual","manualUrl":"http://127.0.0.1:10808"})");
    EXPECT_TRUE(Resolved(harness_.call("network_get"), reply.json));

    // Any Unicode white space counts as blank (U+3000 ideographic space, U+00A0, U+2028).
    for (const char* blank : {"  ", "\u3000", " \u00a0\u2028\\t"}) {
        SCOPED_TRACE(blank);
        // The backslash and t in the last blank reach the JSON parser as an escape and become a
        // real tab. A blank address is stored as null, which direct mode accepts.
        reply = harness_.call_json("network_set",
                                   std::string(R"({"settings":{"mode":"direct","manualUrl":")") + blank + "\"}}");
        EXPECT_TRUE(Resolved(reply, R"({"settings":{"mode":"direct","manualUrl":null},"effectiveProxy":null,"source":"直连"})"));
        EXPECT_EQ(file(), R"({"mode":"direct","manualUrl":null})");
    }
}

TEST_F(NetworkCommandsTest, SetRefusalsLeaveTheFile) {
    // The file starts with known valid content, so a refused call that wrote anything, or removed
    // the file, would show up in the comparison after each case.
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"direct","manualUrl":null})"));
    struct Case {
        const char* args;
        const char* message;
    };
    // Manual mode needs an address, whether it is blank or absent. The last case shows that an
    // address is checked even in direct mode, which would not use it.
    const Case cases[] = {
        {R"({"settings":{"mode":"manual","manualUrl":"   "}})", "请填写 HTTP 代理地址，例如 http://127.0.0.1:10808"},
        {R"({"settings":{"mode":"manual"}})", "请填写 HTTP 代理地址，例如 http://127.0.0.1:10808"},
        {R"({"settings":{"mode":"direct","manualUrl":"http://u:p@h:1"}})", "请填写不含账号、密码和路径的 HTTP 代理地址（含端口）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(Rejected(harness_.call_json("network_set", c.args), "NETWORK_SETTINGS_ERROR", c.message));
        EXPECT_EQ(file(), R"({"mode":"direct","manualUrl":null})");
    }
    // Mode names are case-sensitive. This fails while the arguments are decoded, so the reply is a
    // plain JSON string and not an object with code and message; only its beginning is compared.
    auto unreadable = harness_.call_json("network_set", R"({"settings":{"mode":"Manual"}})");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_TRUE(unreadable.json.starts_with(R"("invalid args `settings` for command `network_set`: unknown variant)"))
        << unreadable.json;
}

TEST_F(NetworkCommandsTest, DamagedOrInvalidStoredSettings) {
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"MANUAL"})"));
    EXPECT_TRUE(Rejected(harness_.call("network_get"), "NETWORK_SETTINGS_ERROR", "网络设置文件损坏"));
    // This text parses as settings, but its address has a path. The error therefore comes from
    // checking the address and differs from the damaged-file message above.
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"manual","manualUrl":"http://h:1/path"})"));
    auto client = network_http_client("https://identity.example/");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), CommandError("NETWORK_SETTINGS_ERROR", "网络代理设置无效，请在设置中检查"));
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"manual","manualUrl":"http://127.0.0.1:3128"})"));
    // The same call now succeeds because the settings file is read again for each client; no
    // restart or reload step is needed.
    auto ok = network_http_client("https://identity.example/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->options().proxy, "http://127.0.0.1:3128");
    EXPECT_FALSE(ok->options().follow_redirects);
    EXPECT_EQ(ok->options().timeout, 55s);
    EXPECT_TRUE(ok->options().user_agent.empty());
}

// The decided proxy replaces whatever the options held: the stale address disappears even when the
// decision is "no proxy". Unparsable text and an ftp address give the same error.
TEST(ClientBuilders, InstallExactlyTheDecidedProxy) {
    http::ClientOptions options;
    options.proxy = "http://stale:1";
    EXPECT_EQ(http_client_with_proxy(options, std::nullopt)->proxy, std::nullopt);
    EXPECT_EQ(http_client_with_proxy(options, "https://p:8443")->proxy, "https://p:8443");
    EXPECT_EQ(http_client_with_proxy(options, "not a proxy").error(), "代理地址不可用");
    EXPECT_EQ(http_client_build(options, "ftp://p:21").error(), "代理地址不可用");
}

class NetworkTestCommand : public NetworkCommandsTest {
protected:
    // The base SetUp runs first to remove the file, then the probe from census_ goes into the
    // harness state, where it must be before network_test is called.
    void SetUp() override {
        NetworkCommandsTest::SetUp();
        harness_.state().emplace<NetworkProbe>(census_.probe());
    }
    CensusFixture census_;
};

TEST_F(NetworkTestCommand, ReachesTheServiceThroughTheProxy) {
    auto reply = harness_.call_json("network_test", fmt::format(R"({{"settings":{{"mode":"manual","manualUrl":"{}"}}}})", census_.proxy()));
    ASSERT_TRUE(reply.ok) << reply.json;
    auto answer = json::parse(reply.json).value();
    // The elapsed time differs between runs, so the reply is matched up to that key and the value
    // is checked just for being an integer.
    EXPECT_TRUE(reply.json.starts_with(fmt::format(R"({{"source":"手动代理","effectiveProxy":"{}","elapsedMs":)", census_.proxy())));
    EXPECT_TRUE(answer["elapsedMs"].is_integer());
    EXPECT_NE(census_.proxy_log().find("CONNECT 127.0.0.2"), std::string::npos) << census_.proxy_log();
    EXPECT_EQ(file(), "<none>");  // tested settings are never saved
}

TEST_F(NetworkTestCommand, AutomaticModeUsesTheProxyVariables) {
    // An enabled desktop proxy could answer automatic detection before the variable set below is
    // looked at.
    if (auto system = platform::read_system_proxy(); system && system->enabled) GTEST_SKIP() << "desktop proxy configured";
    testing::EnvVar proxy("HTTPS_PROXY", census_.proxy());
    auto reply = harness_.call_json("network_test", R"({"settings":{"mode":"auto"}})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_TRUE(reply.json.starts_with(fmt::format(R"({{"source":"环境变量代理","effectiveProxy":"{}",)", census_.proxy())));
}

TEST_F(NetworkTestCommand, DirectModeGoesWithoutProxy) {
    // If this value were picked up, the request would go to a port where no proxy is expected, and
    // the success check below would fail.
    testing::EnvVar decoy("https_proxy", "http://127.0.0.1:9");  // must not be read by the library
    auto reply = harness_.call_json("network_test", R"({"settings":{"mode":"direct"}})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_TRUE(reply.json.starts_with(R"({"source":"直连","effectiveProxy":null,"elapsedMs":)")) << reply.json;
}

TEST_F(NetworkTestCommand, AnswersThatAreNotTheCountyLayerFail) {
    struct Case {
        int status;
        const char* body;
        const char* type;
        const char* message;
        bool cut = false;
    };
    // The HTML page is not JSON, while 12, 11.0 and the string "11" are valid JSON with the wrong
    // id, so the two groups get different messages. The number type matters: 11.0 is not taken as
    // the integer 11.
    const Case cases[] = {
        {503, "{}", "application/json", "边界服务返回 HTTP 503 Service Unavailable"},
        {200, "<html>portal</html>", "text/html", "边界服务未返回有效 JSON"},
        {200, R"({"id":12})", "application/json", "边界服务返回内容不符合预期"},
        {200, R"({"id":11.0})", "application/json", "边界服务返回内容不符合预期"},
        {200, R"({"id":"11"})", "application/json", "边界服务返回内容不符合预期"},
        // The body breaks off after a good head: a read failure, not a failed request.
        {200, R"({"id":11,"name":"Counties"})", "application/json", "边界服务未返回有效 JSON", true},
        // A refused status is told before any body is read.
        {502, R"({"id":11})", "application/json", "边界服务返回 HTTP 502 Bad Gateway", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        census_.answer(c.status, c.body, c.type, c.cut);
        auto reply = harness_.call_json("network_test", fmt::format(R"({{"settings":{{"mode":"manual","manualUrl":"{}"}}}})", census_.proxy()));
        EXPECT_TRUE(Rejected(reply, "NETWORK_TEST_FAILED", c.message));
    }
}

TEST_F(NetworkTestCommand, SettingsAndTransportFailures) {
    // A missing address is a settings error raised before any connection, with a shorter text than
    // network_set gives for the same mistake.
    EXPECT_TRUE(Rejected(harness_.call_json("network_test", R"({"settings":{"mode":"manual","manualUrl":null}})"),
                         "NETWORK_SETTINGS_ERROR", "请填写代理地址"));
    auto unreachable = harness_.call_json("network_test", R"({"settings":{"mode":"manual","manualUrl":"127.0.0.1:9"}})");
    EXPECT_FALSE(unreachable.ok);
    auto error = json::parse(unreachable.json).value();
    EXPECT_EQ(error["code"].as_string(), "NETWORK_TEST_FAILED");
    // The rest of the message depends on the system, so the test looks just for the proxy host in
    // it.
    EXPECT_NE(error["message"].as_string().find("127.0.0.1"), std::string::npos) << unreachable.json;
}

}  // namespace
}  // namespace tellan::app
