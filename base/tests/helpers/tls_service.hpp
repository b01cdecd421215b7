// An HTTPS service on a loopback port that answers for a public-looking host name, with a
// certificate made for this run. Clients reach it through the HTTP client's test seam: the
// name resolves to a documentation address and the connection is moved to the loopback port.
#pragma once

#include "helpers/route_server.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tellan::testing {

class TlsService {
public:
    // A documentation address (TEST-NET-3) that the public-address rule accepts.
    static constexpr const char* kPublicAddress = "203.0.113.10";

    // `also` names further hosts the certificate is good for.
    explicit TlsService(std::string host, std::vector<std::string> also = {}) : host_(std::move(host)) {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tellan-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        std::string names = "DNS:" + host_;
        for (const auto& name : also) names += ",DNS:" + name;
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                    key_.string() + "' -out '" + cert_.string() + "' -days 1 -subj /CN=" + host_ +
                                    " -addext subjectAltName=" + names + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
        server_ = std::make_unique<::tellan::testing::RouteServer>(cert_.c_str(), key_.c_str());
    }
    ~TlsService() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ::tellan::testing::RouteServer& server() { return *server_; }
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    const std::string& host() const { return host_; }
    std::string url(const std::string& path) const { return "https://" + host_ + path; }
    std::string ca_file() const { return cert_.string(); }
    // The client seam entry that sends host:443 (this service's host by default) here.
    std::string connect_to(const std::string& host = "") const {
        return (host.empty() ? host_ : host) + ":443:127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

private:
    std::string host_;
    std::filesystem::path dir_, cert_, key_;
    std::unique_ptr<::tellan::testing::RouteServer> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tellan::testing
