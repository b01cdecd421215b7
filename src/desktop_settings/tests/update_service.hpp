// A loopback HTTPS update channel on the programs' server layer: the manifest at
// /latest.json, files at /f/<name> (with a length), /chunked/<name> (without one), and
// /stall/<name>, which sends half of the file and then nothing until the service ends,
// /huge/<name>, which announces 1,000,000,001 bytes and sends the file only,
// /endless/<name>, which sends the file over and over, without a length, until the client leaves,
// and /slow-first/<name>, which at its first request sends half of the file (its length
// announced) and then one byte every 250 ms until the client leaves, and at later requests
// the whole file at once.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tellan/base/http/server.hpp"

namespace tellan::desktop_settings::testing {

// Serves test files over TLS on localhost, with a self-signed certificate made at construction,
// and counts the requests by their target. A test stores a body with put, then gives the client a
// url whose first path part picks how the body is sent and whose rest picks the file. The handler
// only sets up the reply under mutex_; the stream callbacks take the same mutex later, so they
// must not run inside serve. The mutex also guards ending_, through which the destructor releases
// waiting streams before it stops the server.
class UpdateService {
public:
    UpdateService() {
        // The process id keeps parallel test runs apart, the counter two services in one process,
        // as when a test needs a second host.
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tellan-update-service-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        // The client checks the host name, so the certificate must name localhost, the host that
        // url() uses. -nodes leaves the key without a passphrase, so the server can load it
        // unattended.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                    (dir_ / "key.pem").string() + "' -out '" + ca_file() +
                                    "' -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
        http::ServerOptions options;
        options.tls = [this](SSL_CTX* ctx) {
            return SSL_CTX_use_certificate_chain_file(ctx, ca_file().c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) == 1;
        };
        options.handler = [this](http::ServerRequest& request, http::Reply& reply) { serve(request, reply); };
        auto server = http::Server::start(std::move(options));
        if (!server) throw std::runtime_error("the update service did not start");
        server_ = std::move(*server);
    }
    ~UpdateService() {
        {
            // The flag changes under the mutex, so a stream between its test of ending_ and its
            // wait cannot miss the wake-up. A /stall stream waits without a time limit and would
            // otherwise never return.
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        ended_.notify_all();
        server_->stop();
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void put(const std::string& name, std::string body) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(body);
    }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(server_->port()) + path; }
    std::string ca_file() const { return (dir_ / "cert.pem").string(); }
    // The path must be the whole target as the server got it, such as "/f/bundle". An unseen path
    // is entered with 0, so the method cannot be const.
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return counts_[path];
    }

private:
    void serve(const http::ServerRequest& request, http::Reply& reply) {
        std::unique_lock lock(mutex_);
        // Counting comes before the lookup, so requests answered with 404 count too, and
        // /slow-first sees 1 at its first request.
        ++counts_[request.target];
        // "/f/bundle" gives kind "/f" and name "bundle". "/latest.json" has no second slash, so
        // kind is the whole target.
        const auto slash = request.target.find('/', 1);
        const std::string kind = request.target.substr(0, slash);
        const std::string name = slash == std::string::npos ? request.target.substr(1) : request.target.substr(slash + 1);
        auto it = files_.find(kind == "/latest.json" ? "latest.json" : name);
        if (it == files_.end()) {
            reply.response.status = 404;
            return;
        }
        // The streams capture this copy, so a later put does not change a reply under way.
        const std::string body = it->second;
        if (kind == "/f" || kind == "/latest.json") {
            reply.response.body = body;
        } else if (kind == "/chunked") {
            reply.stream = [body](http::ResponseStream& out) { out.write(body); };
        } else if (kind == "/stall") {
            reply.stream = [this, body](http::ResponseStream& out) {
                out.write(body.substr(0, body.size() / 2));
                std::unique_lock wait(mutex_);
                ended_.wait(wait, [this] { return ending_; });
            };
        } else if (kind == "/huge") {
            // One byte more than the default bundle limit of 1,000,000,000, so the announced
            // length alone is enough for a refusal.
            reply.stream_length = 1'000'000'001;
            reply.stream = [body](http::ResponseStream& out) { out.write(body); };
        } else if (kind == "/slow-first") {
            reply.stream_length = body.size();
            if (counts_[request.target] > 1) {
                reply.stream = [body](http::ResponseStream& out) { out.write(body); };
            } else {
                reply.stream = [this, body](http::ResponseStream& out) {
                    // A body of 10 bytes sends 5 at once and the other 5 singly, one after each
                    // wait of 250 ms.
                    std::size_t sent = body.size() / 2;
                    if (!out.write(body.substr(0, sent))) return;
                    std::unique_lock wait(mutex_);
                    while (sent < body.size()) {
                        if (ended_.wait_for(wait, std::chrono::milliseconds(250), [this] { return ending_; })) return;
                        // The mutex is free during the write, so a slow client does not hold up
                        // other requests or the destructor.
                        wait.unlock();
                        const bool written = out.write(body.substr(sent++, 1));
                        wait.lock();
                        if (!written) return;
                    }
                };
            }
        } else if (kind == "/endless") {
            reply.stream = [this, body](http::ResponseStream& out) {
                while (out.write(body)) {
                    std::lock_guard hold(mutex_);
                    if (ending_) return;
                }
            };
        } else {
            reply.response.status = 404;
        }
    }

    std::filesystem::path dir_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool ending_ = false;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> counts_;
    // Declared last and so destroyed first, while the members its handler uses still exist.
    std::unique_ptr<http::Server> server_;
};

}  // namespace tellan::desktop_settings::testing
