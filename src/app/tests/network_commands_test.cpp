#include <gtest/gtest.h>

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>

#include <fmt/format.h>
#include <thread>

#include "app/network_commands.hpp"
#include "app_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/platform/system_proxy.hpp"

extern char** environ;

namespace tellan::app {
namespace {

using namespace std::chrono_literals;
using testing::Rejected;
using testing::Resolved;

// No proxy variable of the test process may take part in automatic decisions.
class ClearedProxyVariables {
    testing::EnvVar a{"HTTPS_PROXY", std::nullopt}, b{"https_proxy", std::nullopt}, c{"ALL_PROXY", std::nullopt},
        d{"all_proxy", std::nullopt}, e{"HTTP_PROXY", std::nullopt}, f{"http_proxy", std::nullopt};
};

int free_port(const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The census service stood in for by an HTTPS server on 127.0.0.2 with a certificate made
// for this run, reached through a real tinyproxy on 127.0.0.1.
class CensusFixture {
public:
    CensusFixture() {
        dir_ = testing::test_root() / "census";
        std::filesystem::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        auto made = platform::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_.string(), "-out",
                                           cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.2", "-addext",
                                           "subjectAltName=IP:127.0.0.2"});
        EXPECT_TRUE(made) << "openssl could not make the test certificate";

        server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
        server_->Get("/arcgis/rest/services/TIGERweb/State_County/MapServer/11",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         EXPECT_EQ(req.get_param_value("f"), "json");
                         EXPECT_EQ(req.get_header_value("User-Agent"), "Tellan-Agent/0.1 (network settings test)");
                         std::lock_guard lock(mutex_);
                         res.status = status_;
                         res.set_content(body_, content_type_);
                     });
        https_port_ = server_->bind_to_any_port("127.0.0.2");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);

        proxy_port_ = free_port("127.0.0.1");
        std::ofstream(dir_ / "tinyproxy.conf") << "Port " << proxy_port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                                               << "Allow 127.0.0.1\nLogLevel Connect\nMaxClients 8\n"
                                               << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
        std::string conf = (dir_ / "tinyproxy.conf").string();
        char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"), conf.data(), nullptr};
        EXPECT_EQ(::posix_spawnp(&proxy_pid_, "tinyproxy", nullptr, nullptr, argv, environ), 0) << "tinyproxy is missing";
        for (int i = 0; i < 200 && !accepts(proxy_port_); ++i) std::this_thread::sleep_for(10ms);
    }
    ~CensusFixture() {
        if (proxy_pid_ > 0) {
            ::kill(proxy_pid_, SIGTERM);
            ::waitpid(proxy_pid_, nullptr, 0);
        }
        server_->stop();
        thread_.join();
    }
    void answer(int status, std::string body, std::string type = "application/json") {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        content_type_ = std::move(type);
    }
    NetworkProbe probe() const {
        return NetworkProbe{fmt::format("https://127.0.0.2:{}/", https_port_),
                            "/arcgis/rest/services/TIGERweb/State_County/MapServer/11?f=json", cert_.string()};
    }
    std::string proxy() const { return fmt::format("http://127.0.0.1:{}", proxy_port_); }
    std::string proxy_log() const { return fs::read_file(dir_ / "tinyproxy.log").value_or(""); }

private:
    std::filesystem::path dir_, cert_, key_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int https_port_ = 0, proxy_port_ = 0;
    pid_t proxy_pid_ = -1;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = R"({"id":11,"name":"Counties"})", content_type_ = "application/json";
};

class NetworkCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove(path_); }
    void TearDown() override { std::filesystem::remove(path_); }
    std::string file() { return fs::read_file(path_).value_or("<none>"); }

    ClearedProxyVariables cleared_;
    testing::AppHarness harness_;
    std::filesystem::path path_ = testing::test_data_dir() / "network-settings.json";
};

TEST_F(NetworkCommandsTest, GetWithoutFileGivesDefaults) {
    auto reply = harness_.call("network_get");
    auto settings = platform::read_system_proxy();
    if (settings && settings->enabled) GTEST_SKIP() << "this desktop has a proxy configured";
    EXPECT_TRUE(Resolved(reply, R"({"settings":{"mode":"auto","manualUrl":null},"effectiveProxy":null,"source":"未检测到代理，直连"})"));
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
        reply = harness_.call_json("network_set",
                                   std::string(R"({"settings":{"mode":"direct","manualUrl":")") + blank + "\"}}");
        EXPECT_TRUE(Resolved(reply, R"({"settings":{"mode":"direct","manualUrl":null},"effectiveProxy":null,"source":"直连"})"));
        EXPECT_EQ(file(), R"({"mode":"direct","manualUrl":null})");
    }
}

TEST_F(NetworkCommandsTest, SetRefusalsLeaveTheFile) {
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"direct","manualUrl":null})"));
    struct Case {
        const char* args;
        const char* message;
    };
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
    auto unreadable = harness_.call_json("network_set", R"({"settings":{"mode":"Manual"}})");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_TRUE(unreadable.json.starts_with(R"("invalid args `settings` for command `network_set`: unknown variant)"))
        << unreadable.json;
}

TEST_F(NetworkCommandsTest, DamagedOrInvalidStoredSettings) {
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"MANUAL"})"));
    EXPECT_TRUE(Rejected(harness_.call("network_get"), "NETWORK_SETTINGS_ERROR", "网络设置文件损坏"));
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"manual","manualUrl":"http://h:1/path"})"));
    auto client = network_http_client("https://identity.example/");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), CommandError("NETWORK_SETTINGS_ERROR", "网络代理设置无效，请在设置中检查"));
    ASSERT_TRUE(fs::atomic_write(path_, R"({"mode":"manual","manualUrl":"http://127.0.0.1:3128"})"));
    auto ok = network_http_client("https://identity.example/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->options().proxy, "http://127.0.0.1:3128");
    EXPECT_FALSE(ok->options().follow_redirects);
    EXPECT_EQ(ok->options().timeout, 55s);
    EXPECT_TRUE(ok->options().user_agent.empty());
}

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
    EXPECT_TRUE(reply.json.starts_with(fmt::format(R"({{"source":"手动代理","effectiveProxy":"{}","elapsedMs":)", census_.proxy())));
    EXPECT_TRUE(answer["elapsedMs"].is_integer());
    EXPECT_NE(census_.proxy_log().find("CONNECT 127.0.0.2"), std::string::npos) << census_.proxy_log();
    EXPECT_EQ(file(), "<none>");  // tested settings are never saved
}

TEST_F(NetworkTestCommand, AutomaticModeUsesTheProxyVariables) {
    if (auto system = platform::read_system_proxy(); system && system->enabled) GTEST_SKIP() << "desktop proxy configured";
    testing::EnvVar proxy("HTTPS_PROXY", census_.proxy());
    auto reply = harness_.call_json("network_test", R"({"settings":{"mode":"auto"}})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_TRUE(reply.json.starts_with(fmt::format(R"({{"source":"环境变量代理","effectiveProxy":"{}",)", census_.proxy())));
}

TEST_F(NetworkTestCommand, DirectModeGoesWithoutProxy) {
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
    };
    const Case cases[] = {
        {503, "{}", "application/json", "边界服务返回 HTTP 503 Service Unavailable"},
        {200, "<html>portal</html>", "text/html", "边界服务未返回有效 JSON"},
        {200, R"({"id":12})", "application/json", "边界服务返回内容不符合预期"},
        {200, R"({"id":11.0})", "application/json", "边界服务返回内容不符合预期"},
        {200, R"({"id":"11"})", "application/json", "边界服务返回内容不符合预期"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        census_.answer(c.status, c.body, c.type);
        auto reply = harness_.call_json("network_test", fmt::format(R"({{"settings":{{"mode":"manual","manualUrl":"{}"}}}})", census_.proxy()));
        EXPECT_TRUE(Rejected(reply, "NETWORK_TEST_FAILED", c.message));
    }
}

TEST_F(NetworkTestCommand, SettingsAndTransportFailures) {
    EXPECT_TRUE(Rejected(harness_.call_json("network_test", R"({"settings":{"mode":"manual","manualUrl":null}})"),
                         "NETWORK_SETTINGS_ERROR", "请填写代理地址"));
    auto unreachable = harness_.call_json("network_test", R"({"settings":{"mode":"manual","manualUrl":"127.0.0.1:9"}})");
    EXPECT_FALSE(unreachable.ok);
    auto error = json::parse(unreachable.json).value();
    EXPECT_EQ(error["code"].as_string(), "NETWORK_TEST_FAILED");
    EXPECT_NE(error["message"].as_string().find("127.0.0.1"), std::string::npos) << unreachable.json;
}

}  // namespace
}  // namespace tellan::app
