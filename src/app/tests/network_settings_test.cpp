/*
 * Checks the rules beneath the network commands: cleaning up a proxy address, choosing a proxy for
 * a target, loading the stored settings and logging the choice for a download. The address and
 * selection tests are table-driven and need no real desktop or environment, because fake_env
 * supplies both sources as functions. The loading and download tests use the real settings file,
 * which their fixture removes around each test. Expected errors are compared as full texts, since
 * they tell apart an unparsable address, a forbidden one and a damaged file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/network_settings.hpp"
#include "app_fixture.hpp"

namespace tellan::app {
namespace {

using platform::SystemProxySetting;

// Automatic detection with a given desktop setting and environment, nothing else.
ProxyEnvironment fake_env(std::optional<SystemProxySetting> system, std::map<std::string, std::string> vars) {
    // Both lambdas capture copies, so the returned environment stays valid after the arguments are
    // gone. A name missing from the map yields nullopt, while a variable set to "" yields an empty
    // string; the two are different inputs.
    return ProxyEnvironment{
        [system] { return system; },
        [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        },
    };
}

const NetworkSettings kAuto{ProxyMode::Auto, std::nullopt};
// Given for addresses that parse but carry something forbidden or lack a port. Text that cannot be
// parsed at all, such as "" or port 99999 (above 65535), gets the other message.
constexpr const char* kRules = "请填写不含账号、密码和路径的 HTTP 代理地址（含端口）";

TEST(NormalizeProxyUrl, Table) {
    struct Case {
        const char* text;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"127.0.0.1:10808", "http://127.0.0.1:10808"},
        {"  HTTPS://10.0.0.5:8443/ \u3000", "https://10.0.0.5:8443"},
        {"proxy:80", "http://proxy:80"},
        {"http://[::1]:3128", "http://[::1]:3128"},
        // Hosts and paths as the URL rules serialise them.
        {"http://[0:0:0:0:0:0:0:1]:3128", "http://[::1]:3128"},
        {"http://[2001:DB8:0:0:0:0:0:7]:3128/", "http://[2001:db8::7]:3128"},
        {"http://h:1/./", "http://h:1"},
        {"Pr%6Fxy.LAN:8080", "http://proxy.lan:8080"},
        {"10.1:8080", "http://10.0.0.1:8080"},
        {"http://user:pw@h:1", std::unexpected(kRules)},
        {"http://user@h:1", std::unexpected(kRules)},
        {"http://h:1/path", std::unexpected(kRules)},
        {"http://h:1/?", std::unexpected(kRules)},
        {"http://h:1/#", std::unexpected(kRules)},
        {"socks5://h:1080", std::unexpected(kRules)},
        {"http://h", std::unexpected(kRules)},
        {"", std::unexpected("代理地址无效")},
        {"http://h:99999", std::unexpected("代理地址无效")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_proxy_url(c.text), c.expected);
    }
}

TEST(ResolveProxy, AutomaticDetectionOrder) {
    struct Case {
        const char* name;
        std::optional<SystemProxySetting> system;
        std::map<std::string, std::string> vars;
        std::optional<std::string> proxy;
        std::string_view source;
    };
    const Case cases[] = {
        {"nothing", SystemProxySetting{false, "10.0.0.9:1"}, {}, std::nullopt, proxy_source::kNone},
        {"https piece wins", SystemProxySetting{true, "http=10.0.0.1:8080;https=10.0.0.2:8443"}, {}, "http://10.0.0.2:8443",
         proxy_source::kSystem},
        {"http piece alone falls through", SystemProxySetting{true, "http=10.0.0.1:8080"}, {{"http_proxy", "10.0.0.7:1"}},
         "http://10.0.0.7:1", proxy_source::kEnvironment},
        {"bare piece", SystemProxySetting{true, "10.0.0.3:3128"}, {}, "http://10.0.0.3:3128", proxy_source::kSystem},
        {"port 80 kept", SystemProxySetting{true, "proxy.lan:80"}, {}, "http://proxy.lan:80", proxy_source::kSystem},
        {"refused https piece ends the system step",
         SystemProxySetting{true, "https=u@10.0.0.2:8443;10.0.0.3:3128"}, {{"ALL_PROXY", "10.0.0.8:2"}},
         "http://10.0.0.8:2", proxy_source::kEnvironment},
        {"empty server is one empty piece", SystemProxySetting{true, ""}, {}, std::nullopt, proxy_source::kNone},
        {"unusable variable skipped", std::nullopt, {{"HTTPS_PROXY", "not an address"}, {"HTTP_PROXY", "10.0.0.1:3128"}},
         "http://10.0.0.1:3128", proxy_source::kEnvironment},
        {"empty variable skipped", std::nullopt, {{"HTTPS_PROXY", ""}, {"https_proxy", "10.0.0.4:4"}}, "http://10.0.0.4:4",
         proxy_source::kEnvironment},
        {"invalid UTF-8 skipped", std::nullopt, {{"HTTPS_PROXY", "\xff\xfe:1"}, {"all_proxy", "10.0.0.5:5"}},
         "http://10.0.0.5:5", proxy_source::kEnvironment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_proxy(kAuto, "https://tiles.example/1/2/3.png", fake_env(c.system, c.vars));
        // Must be an ASSERT: dereferencing an expected that holds an error is undefined, so a
        // failure has to leave the test before the comparisons.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->proxy, c.proxy);
        EXPECT_EQ(r->source, c.source);
    }
}

TEST(ResolveProxy, ModesAndTargets) {
    auto env = fake_env(SystemProxySetting{true, "10.0.0.3:3128"}, {});
    // The blanks are deliberate: resolving cleans up the address itself and does not rely on it
    // having been stored in normal form.
    const NetworkSettings manual{ProxyMode::Manual, " 127.0.0.1:10808 "};
    for (const char* local : {"http://localhost:8080/x", "https://127.0.0.1/", "ws://[::1]:9/", "http://127.1/",
                              "http://0x7f000001/", "http://[0:0:0:0:0:0:0:1]/", "http://Local%68ost/"}) {
        SCOPED_TRACE(local);
        auto r = resolve_proxy(manual, local, env).value();
        EXPECT_EQ(r.proxy, std::nullopt);
        EXPECT_EQ(r.source, proxy_source::kLocal);
    }
    EXPECT_EQ(resolve_proxy(manual, "http://127.0.0.2/", env)->proxy, "http://127.0.0.1:10808");
    EXPECT_EQ(resolve_proxy(manual, "http://127.0.0.2/", env)->source, proxy_source::kManual);
    // Direct mode never looks at the address, so "junk" is no error here, although network_set
    // would refuse to store a bad one.
    EXPECT_EQ(resolve_proxy({ProxyMode::Direct, "junk"}, "https://a.example/", env)->source, proxy_source::kDirect);
    EXPECT_EQ(resolve_proxy({ProxyMode::Manual, std::nullopt}, "https://a.example/", env).error(), "请填写代理地址");
    EXPECT_EQ(resolve_proxy({ProxyMode::Manual, "socks5://h:1"}, "https://a.example/", env).error(), kRules);
    // A target without scheme and host is refused in all three modes, direct included. The proxy
    // "h:1" is valid, so the error can come from the target alone.
    for (auto mode : {ProxyMode::Auto, ProxyMode::Manual, ProxyMode::Direct})
        EXPECT_EQ(resolve_proxy({mode, "h:1"}, "/tiles/{z}/{x}/{y}.png", env).error(), "网络请求地址无效");
    // The historical-imagery alias is decided as the public globe service.
    EXPECT_EQ(resolve_proxy(kAuto, "tellan-earth-history://x", env)->source, proxy_source::kSystem);
}

class NetworkSettingsFile : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove(path_); }
    void TearDown() override { std::filesystem::remove(path_); }
    // The temporary stream truncates the old content and closes at the end of the statement, so
    // the text is on disk before the next load.
    void write(const char* text) { std::ofstream(path_) << text; }
    testing::AppHarness harness_;
    std::filesystem::path path_ = testing::test_data_dir() / "network-settings.json";
};

TEST_F(NetworkSettingsFile, LoadingRules) {
    EXPECT_EQ(load_network_settings().value(), kAuto);  // no file: defaults, nothing written
    EXPECT_FALSE(std::filesystem::exists(path_));
    struct Case {
        const char* text;
        std::expected<NetworkSettings, std::string> expected;
    };
    // Key order, outer white space and unknown keys are tolerated, and a missing manualUrl means
    // null. A missing or wrongly cased mode, a repeated key, a wrong value type or text after the
    // object makes the whole file count as damaged; no defaults are substituted.
    const Case cases[] = {
        {R"({"manualUrl":"http://h:1","mode":"manual","extra":1})", NetworkSettings{ProxyMode::Manual, "http://h:1"}},
        {R"( {"mode":"direct","manualUrl":null} )", NetworkSettings{ProxyMode::Direct, std::nullopt}},
        {R"({"mode":"direct"})", NetworkSettings{ProxyMode::Direct, std::nullopt}},
        {R"({"manualUrl":null})", std::unexpected("网络设置文件损坏")},
        {R"({"mode":"Auto"})", std::unexpected("网络设置文件损坏")},
        {R"({"mode":"auto","mode":"direct"})", std::unexpected("网络设置文件损坏")},
        {R"({"mode":"auto","manualUrl":5})", std::unexpected("网络设置文件损坏")},
        {R"({"mode":"auto"} x)", std::unexpected("网络设置文件损坏")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        EXPECT_EQ(load_network_settings(), c.expected);
    }
}

TEST_F(NetworkSettingsFile, UnreadableFileReportsSystemText) {
    // A missing file means defaults, but one that exists and cannot be read must be reported. A
    // folder forces such a failure whatever the user's permissions, and the expected ending is the
    // POSIX text for it.
    std::filesystem::create_directory(path_);  // a folder where the file should be
    auto r = load_network_settings();
    std::filesystem::remove(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "读取网络设置失败：Is a directory");
}

TEST_F(NetworkSettingsFile, DownloadLinePrintedOnSuccessOnly) {
    write(R"({"mode":"direct","manualUrl":null})");
    ::testing::internal::CaptureStderr();
    // The placeholders in the tile template do not stop the host from being read. The printed host
    // is lower case and has no port.
    auto ok = download_network_proxy("https://Tiles.Example:8443/{z}/{x}/{y}.png", "start");
    auto bad = download_network_proxy("relative/{z}", "resume");
    // The capture ends before the first ASSERT can leave the test; GoogleTest aborts if a later
    // capture starts while one is still open.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(bad);
    // Comparing the whole output also proves that the failed "resume" call printed nothing.
    EXPECT_EQ(err, "Tellan download network: phase=start, mode=Direct, source=直连, proxied=false, host=tiles.example\n");
}

}  // namespace
}  // namespace tellan::app
