// The census service for the desktop program's tests: an HTTPS server on 127.0.0.2 with a
// certificate made for this run, and a real tinyproxy on 127.0.0.1 in front of it.
#pragma once

#include <gtest/gtest.h>

#include "helpers/route_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/network_commands.hpp"
#include "app_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/platform/system_proxy.hpp"


namespace tellan::app::testing {

using namespace std::chrono_literals;

// A simplified outline of New York County (Manhattan), as the service answers one county.
inline constexpr std::string_view kManhattan = R"({"type":"FeatureCollection","features":[{"type":"Feature",
"properties":{"GEOID":"36061","NAME":"New York County","BASENAME":"New York","STATE":"36"},
"geometry":{"type":"Polygon","coordinates":[[[-74.0170,40.7003],[-74.0134,40.7340],[-74.0090,40.7540],
[-73.9960,40.7740],[-73.9870,40.7870],[-73.9570,40.8280],[-73.9310,40.8630],[-73.9220,40.8770],
[-73.9110,40.8780],[-73.9280,40.8010],[-73.9430,40.7800],[-73.9720,40.7460],[-73.9760,40.7120],
[-73.9980,40.7080],[-74.0170,40.7003]]]}}]})";

// No proxy variable of the test process may take part in automatic decisions.
class ClearedProxyVariables {
    // Both spellings are cleared because environment names are case-sensitive on Linux and
    // programs differ in which one they read. The object has to live as long as the code that must
    // not see a proxy.
    EnvVar a{"HTTPS_PROXY", std::nullopt}, b{"https_proxy", std::nullopt}, c{"ALL_PROXY", std::nullopt},
        d{"all_proxy", std::nullopt}, e{"HTTP_PROXY", std::nullopt}, f{"http_proxy", std::nullopt};
};

// The port field stays zero, which makes the kernel choose a free port at bind; getsockname then
// reads the choice back in network byte order. The socket is closed before returning because the
// process that will use the port has to bind it itself.
inline int free_port(const char* address) {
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

inline bool accepts(int port) {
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
    // Builds the chain from the far end: certificate, HTTPS server, then the proxy. When it
    // returns, the server is listening and the proxy has had time to start.
    CensusFixture() {
        dir_ = test_root() / "census";
        std::filesystem::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        auto made = platform::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_.string(), "-out",
                                           cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.2", "-addext",
                                           "subjectAltName=IP:127.0.0.2"});
        // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
        // failure is recorded and the set-up goes on.
        EXPECT_TRUE(made) << "openssl could not make the test certificate";

        server_ = std::make_unique<::tellan::testing::RouteServer>(cert_.c_str(), key_.c_str());
        server_->Get("/arcgis/rest/services/TIGERweb/State_County/MapServer/11",
                     [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
                         // This route is for the settings probe alone, so its request is checked
                         // on the spot. The query route below records what it receives and leaves
                         // the checks to the test.
                         EXPECT_EQ(req.get_param_value("f"), "json");
                         EXPECT_EQ(req.get_header_value("User-Agent"), "Tellan-Agent/0.1 (network settings test)");
                         std::lock_guard lock(mutex_);
                         res.status = status_;
                         if (!cut_) {
                             res.set_content(body_, content_type_);
                             return;
                         }
                         // A head that promises twice the body, then the connection ends.
                         res.set_content_provider(body_.size() * 2, content_type_,
                                                  [body = body_](std::size_t offset, std::size_t, ::tellan::testing::Sink& sink) {
                                                      // The first call, at offset 0, writes the whole
                                                      // body. The next comes at the body's length and
                                                      // returns false, which breaks off the reply: the
                                                      // default 27-byte body is announced as 54 bytes and
                                                      // stops at 27. The lambda has its own copy of the
                                                      // body because it runs after the handler has
                                                      // returned and released the lock.
                                                      if (offset == 0) sink.write(body.data(), body.size());
                                                      return offset == 0;
                                                  });
                     });
        server_->Get("/arcgis/rest/services/TIGERweb/State_County/MapServer/11/query",
                     [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
                         std::lock_guard lock(mutex_);
                         // Both lists grow under the same lock, so entries with the same index
                         // belong to the same request.
                         queries_.push_back(req.params);
                         user_agents_.push_back(req.get_header_value("User-Agent"));
                         res.status = status_;
                         // The cut flag is not looked at here; county queries get the complete
                         // body.
                         res.set_content(body_, content_type_);
                     });
        // Binding before the thread starts fixes the port, so the address can be built as soon as
        // the constructor is done.
        https_port_ = server_->bind_to_any_port("127.0.0.2");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);

        proxy_port_ = free_port("127.0.0.1");
        // The stream is a temporary that closes at the end of this statement, so the whole
        // configuration is on disk before tinyproxy reads it.
        std::ofstream(dir_ / "tinyproxy.conf") << "Port " << proxy_port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                                               << "Allow 127.0.0.1\nLogLevel Connect\nMaxClients 8\n"
                                               << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
        std::string conf = (dir_ / "tinyproxy.conf").string();
        // Through the child helper: a child spawned directly inherits the stop signals a test
        // blocked, and then never ends.
        auto proxy = process::Child::start(process::Launch{.argv = {"tinyproxy", "-d", "-c", conf}, .keep_env = {"PATH"}});
        EXPECT_TRUE(proxy) << (proxy ? "" : proxy.error());
        // If the start failed, the member stays empty and the destructor has no child to stop.
        if (proxy) proxy_.emplace(std::move(*proxy));
        // Polls up to 200 times with 10 ms pauses, about two seconds. The loop ends quietly when
        // that runs out, so a proxy that never came up shows in the tests that use it.
        for (int i = 0; i < 200 && !accepts(proxy_port_); ++i) std::this_thread::sleep_for(10ms);
    }
    // The proxy goes first, so it no longer forwards anything when the server behind it stops. The
    // join then waits for the server thread, which ends once the server has stopped.
    ~CensusFixture() {
        if (proxy_) proxy_->stop(std::chrono::seconds(5));
        server_->stop();
        thread_.join();
    }
    // `cut`: the layer document's answer ends before the length its head declared.
    void answer(int status, std::string body, std::string type = "application/json", bool cut = false) {
        // All four values change under one lock, so no request sees a mixture. Leaving out the
        // last two arguments restores JSON and a complete reply, even after a call that had cut
        // it.
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        content_type_ = std::move(type);
        cut_ = cut;
    }
    // The path carries f=json because the layer route checks for it. The certificate goes along
    // because it is self-signed and no system authority vouches for it.
    NetworkProbe probe() const {
        return NetworkProbe{fmt::format("https://127.0.0.2:{}/", https_port_),
                            "/arcgis/rest/services/TIGERweb/State_County/MapServer/11?f=json", cert_.string()};
    }
    // The scheme is plain http because it describes the hop to the proxy. The HTTPS connection
    // itself runs through a tunnel that the proxy opens.
    std::string proxy() const { return fmt::format("http://127.0.0.1:{}", proxy_port_); }
    // A log that cannot be read, for instance because it does not exist yet, gives an empty
    // string.
    std::string proxy_log() const { return tellan::fs::read_file(dir_ / "tinyproxy.log").value_or(""); }
    // The county queries received so far, with the User-Agent of each.
    std::vector<::tellan::testing::Params> queries() {
        // The list is returned as a copy, so the caller can go through it while the server thread
        // adds more.
        std::lock_guard lock(mutex_);
        return queries_;
    }
    std::vector<std::string> user_agents() {
        std::lock_guard lock(mutex_);
        return user_agents_;
    }

private:
    std::filesystem::path dir_, cert_, key_;
    std::unique_ptr<::tellan::testing::RouteServer> server_;
    std::thread thread_;
    int https_port_ = 0, proxy_port_ = 0;
    std::optional<process::Child> proxy_;
    // Guards the answer and the recorded requests. The ports and paths are set during construction
    // and only read afterwards.
    std::mutex mutex_;
    int status_ = 200;
    bool cut_ = false;
    std::string body_ = R"({"id":11,"name":"Counties"})", content_type_ = "application/json";
    std::vector<::tellan::testing::Params> queries_;
    std::vector<std::string> user_agents_;
};

}  // namespace tellan::app::testing
