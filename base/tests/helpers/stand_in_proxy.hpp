// A user's HTTP proxy stood in for on the programs' server layer: it forwards nothing,
// answers every request (a CONNECT too) alike, 502 unless told otherwise, and keeps what it
// heard, so a test can tell what, and which secrets, went its way.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tellan/base/http/server.hpp"

namespace tellan::testing {

class StandInProxy {
public:
    explicit StandInProxy(int status = 502, std::string content_type = {}, std::string body = {}) {
        http::ServerOptions options;
        options.handler = [this, status, content_type, body](http::ServerRequest& request, http::Reply& reply) {
            std::string heard = request.method + " " + request.target + "\n";
            for (const auto& [name, value] : request.headers) heard += name + ": " + value + "\n";
            heard += request.body;
            {
                std::lock_guard lock(mutex_);
                heard_.push_back(std::move(heard));
            }
            reply.response.status = status;
            if (!content_type.empty()) reply.response.headers.emplace_back("Content-Type", content_type);
            reply.response.body = body;
            reply.response.close = true;
        };
        server_ = http::Server::start(std::move(options)).value();
    }
    ~StandInProxy() { server_->stop(); }
    StandInProxy(const StandInProxy&) = delete;
    StandInProxy& operator=(const StandInProxy&) = delete;

    // The proxy as the network settings name it.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    // Each request heard: its request line, its header lines and its body.
    std::vector<std::string> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heard_;
    std::unique_ptr<http::Server> server_;
};

}  // namespace tellan::testing
