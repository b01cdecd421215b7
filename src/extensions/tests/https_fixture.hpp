// An HTTPS service on a loopback port for test host names, on the program's own server
// layer, with a certificate made for this run. Clients reach it through the HTTP client's
// seams: the extra CA file and "host:443:127.0.0.1:port" connection redirections.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tellan/base/http/server.hpp"

namespace tellan::extensions::testing {

// Construction makes the certificate and starts the server; ca_file() and connect_to() then supply
// the two client settings, and seen() tells what arrived.
class HttpsService {
public:
    using Handler = std::function<http::ServerResponse(const http::ServerRequest&)>;

    // Needs at least one host, since the first becomes the certificate's common name. Throws if
    // the certificate or the server cannot be made.
    HttpsService(std::vector<std::string> hosts, Handler handler) : hosts_(std::move(hosts)) {
        // Process id plus counter gives each service its own directory, even with several in one
        // test or tests running in parallel.
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("ext-https-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        std::string names;
        // Hosts a and b become "DNS:a,DNS:b", so one certificate is valid for every host.
        for (const auto& h : hosts_) names += (names.empty() ? "DNS:" : ",DNS:") + h;
        // The certificate is self-signed, so cert.pem can also serve as the CA file. With -nodes
        // the key has no passphrase and loads without a prompt.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                    (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                                    "' -days 1 -subj /CN=" + hosts_[0] + " -addext subjectAltName=" + names +
                                    " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
        http::ServerOptions options;
        const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
        options.tls = [cert, key](SSL_CTX* ctx) {
            return SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
        };
        options.handler = [this, handler = std::move(handler)](http::ServerRequest& request, http::Reply& reply) {
            {
                // The lock covers only the log, so the handler runs outside it and may call seen()
                // itself.
                std::lock_guard lock(mutex_);
                seen_.push_back(*request.header("host") + request.target);
            }
            reply.response = handler(request);
        };
        auto server = http::Server::start(std::move(options));
        if (!server) throw std::runtime_error(server.error().message);
        server_ = std::move(*server);
    }
    ~HttpsService() {
        // The handler uses mutex_ and seen_, which are destroyed before server_ because they are
        // declared after it, so the server must be stopped here first.
        server_->stop();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }

    std::string ca_file() const { return (dir_ / "cert.pem").string(); }
    std::vector<std::string> connect_to() const {
        std::vector<std::string> out;
        // The port is asked from the running server, and each host is redirected to that same one.
        for (const auto& h : hosts_) out.push_back(h + ":443:127.0.0.1:" + std::to_string(server_->port()));
        return out;
    }
    // Host and target of every request, in arrival order.
    std::vector<std::string> seen() const {
        // Returns a copy made under the lock, because requests may still be arriving.
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::vector<std::string> hosts_;
    std::filesystem::path dir_;
    std::unique_ptr<http::Server> server_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

inline http::ServerResponse json_answer(std::string body, int status = 200) {
    http::ServerResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

}  // namespace tellan::extensions::testing
