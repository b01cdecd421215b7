// The provider road over HTTPS: a certificate made for this run trusted through the client's
// CA seam, the name pinned through its resolve seam, and the same provider through a real
// tinyproxy named by the network settings.
#include <gtest/gtest.h>
#include "helpers/loopback_socket.hpp"
#include "helpers/route_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "ai_channels/channel_generation.hpp"
#include "ai_channels/provider_transport.hpp"
#include "ai_channels/routes.hpp"
#include "ai_channels/tests/channel_fixture.hpp"
#include "tellan/base/process/child.hpp"

// POSIX leaves the declaration of environ to the program. start_proxy passes it on so that
// tinyproxy inherits the test's whole environment.
extern char** environ;

namespace tellan::ai_channels {
namespace {

using app::testing::EnvVar;
using testing::ChannelHarness;
using testing::model_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int free_port() { return tellan::testing::free_loopback_port(); }

// Each test gets its own certificate, TLS server and harness. The constructor must finish in
// order: certificate, server, port, then the transport limits, which need both the certificate
// path and the port. The proxy is started only by a test that asks for it.
class HttpsRoad : public ::testing::Test {
protected:
    // codex_exe_ is declared before h_, so the variable is already set when the harness is built
    // and is restored only after the harness is gone.
    HttpsRoad() : codex_exe_("TELLAN_CODEX_EXE", std::string(TELLAN_TEST_CODEX_EXE)) {
        dir_ = h_.folder() / "tls";
        fs::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        process::Launch openssl;
        openssl.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", (dir_ / "key.pem").string(), "-out", cert_.string(), "-days", "1", "-subj",
                        "/CN=provider.test", "-addext", "subjectAltName=DNS:provider.test,IP:127.0.0.2"};
        openssl.keep_env = {"PATH"};
        auto made = process::run(openssl, 30s);
        EXPECT_TRUE(made && made->exit.ok()) << "openssl could not make the test certificate";
        server_ = std::make_unique<::tellan::testing::RouteServer>(cert_.c_str(), (dir_ / "key.pem").c_str());
        server_->Get("/v1/models", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(R"({"data":[{"id":"tls-model"}]})", "application/json");
        });
        server_->Post("/v1/chat/completions", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"secure\"},\"finish_reason\":\"stop\"}]}\n\n"
                            "data: [DONE]\n\n",
                            "text/event-stream");
        });
        // Binding comes before the thread starts, so the port is known here without waiting. The
        // loop below then holds the constructor until the server is really listening.
        port_ = server_->bind_to_any_port("127.0.0.2");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
        auto limits = std::make_shared<TransportLimits>();
        limits->extra_ca_file = cert_.string();
        limits->resolve = {"provider.test:" + std::to_string(port_) + ":127.0.0.2"};
        h_.channels().limits = limits;
    }
    // The settings file lies outside dir_ in the shared test data folder, so it is removed here to
    // keep the proxy choice from reaching other tests. The error_code overload keeps the removal
    // from throwing out of a destructor.
    ~HttpsRoad() override {
        std::error_code ec;
        fs::remove(settings_file(), ec);
        // The guard matters: with the initial -1, kill would signal every process this user may
        // signal. waitpid then reaps the proxy so that no zombie is left.
        if (proxy_pid_ > 0) {
            ::kill(proxy_pid_, SIGTERM);
            ::waitpid(proxy_pid_, nullptr, 0);
        }
        // listen_after_bind blocks its thread until stop is called, so joining first would hang.
        server_->stop();
        thread_.join();
    }
    static fs::path settings_file() { return app::testing::test_data_dir() / "network-settings.json"; }
    std::string start_proxy() {
        const int port = free_port();
        // The temporary stream closes at the end of this statement, so the configuration is fully
        // on disk before tinyproxy is spawned.
        std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                               << "LogLevel Connect\nMaxClients 8\nLogFile \""
                                               << (dir_ / "tinyproxy.log").string() << "\"\n";
        std::string conf = (dir_ / "tinyproxy.conf").string();
        // The -d flag keeps tinyproxy in the foreground, so proxy_pid_ is the proxy itself and the
        // destructor's SIGTERM reaches it.
        char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"), conf.data(), nullptr};
        EXPECT_EQ(::posix_spawnp(&proxy_pid_, "tinyproxy", nullptr, nullptr, argv, environ), 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        // A successful spawn does not mean the port is open yet, so this polls up to 200 times, 10
        // ms apart, roughly two seconds plus connection time.
        for (int i = 0; i < 200; ++i) {
            if (int fd = ::tellan::testing::connect_loopback(static_cast<std::uint16_t>(port)); fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return url;
    }
    std::string proxy_log() {
        // A log that cannot be opened reads as an empty string, which makes the caller's search
        // fail instead of throwing.
        std::ifstream in(dir_ / "tinyproxy.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Saves a channel with the given base address, resolves its route and runs one generation over
    // it. The base alone decides which host the request names; proxying comes from the settings
    // file.
    Result<json::Value> generate(const std::string& base) {
        auto saved = h_.save("TLS", "tls-key", model_json("m1"), base);
        auto db = h_.db();
        auto route = route_validate(db, "user-1", saved["id"].as_string(), "m1").value();
        std::atomic<bool> stop{false};
        return channel_generation_start(h_.state(), ChannelGenerationRequest{route, "gen-tls-0001", "conv",
            json::parse(R"({"input":[{"type":"message","role":"user","content":"hi"}]})").value(), &stop, nullptr});
    }

    EnvVar codex_exe_;
    ChannelHarness h_;
    fs::path dir_, cert_;
    std::unique_ptr<::tellan::testing::RouteServer> server_;
    std::thread thread_;
    int port_ = 0;
    pid_t proxy_pid_ = -1;
};

TEST_F(HttpsRoad, ReachesTheProviderByNameThroughTheSeamsAndThroughTinyproxy) {
    const std::string named = "https://provider.test:" + std::to_string(port_) + "/v1";
    EXPECT_EQ(json::to_text(provider_models_list(h_.channels(), named, "chatCompletions", "k").value()),
              R"({"catalogueReadable":true,"models":[{"id":"tls-model"}]})");
    auto direct = generate(named);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ((*direct)["result"]["content"], json::Value("secure"));

    // Without the test CA the certificate is refused.
    AiChannels untrusting = h_.channels();
    // The limits are copied because the harness holds them by shared pointer. The copy keeps the
    // name pin and loses only the CA, so the refusal below comes from the certificate and not from
    // a failed lookup.
    auto no_ca = std::make_shared<TransportLimits>(*h_.channels().limits);
    no_ca->extra_ca_file.clear();
    untrusting.limits = no_ca;
    EXPECT_EQ(provider_models_list(untrusting, named, "chatCompletions", "k").error().code, "PROVIDER_UNAVAILABLE");

    const std::string proxy = start_proxy();
    std::ofstream(settings_file()) << R"({"mode":"manual","manualUrl":")" << proxy << R"("})";
    // The address replaces the name here because the pin lives in the client, while a proxy
    // resolves the host of a CONNECT by itself. The certificate's IP entry still lets verification
    // pass.
    const std::string by_address = "https://127.0.0.2:" + std::to_string(port_) + "/v1";
    auto listed = provider_models_list(h_.channels(), by_address, "chatCompletions", "k");
    EXPECT_TRUE(listed) << listed.error();
    auto proxied = generate(by_address);
    ASSERT_TRUE(proxied) << proxied.error();
    EXPECT_NE(proxy_log().find("CONNECT 127.0.0.2:" + std::to_string(port_)), std::string::npos) << proxy_log();

    // Opening the stream truncates the file, so the valid settings are gone. The server is still
    // reachable directly, so the error shows that unreadable settings stop the request instead of
    // falling back to no proxy.
    std::ofstream(settings_file()) << "{not json";
    EXPECT_EQ(provider_models_list(h_.channels(), by_address, "chatCompletions", "k").error(),
              CommandError("NETWORK_SETTINGS_ERROR", "请检查网络与代理设置"));
}

}  // namespace
}  // namespace tellan::ai_channels
