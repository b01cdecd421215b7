// Every request a test service hears, kept for the test to read: which of two hosts a request
// (and its secrets) reached.
#pragma once

#include "helpers/route_server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tellan::testing {

class HeardRequests {
public:
    // Answers every method and path on `server` with `body` (200) and keeps each request.
    void answer_all(RouteServer& server, std::string body = "{}") {
        auto handler = [this, body](const Request& request, Response& response) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            response.set_content(body, "application/json");
        };
        server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
    }
    // Keeps `request` from a handler of the test's own.
    void keep(const Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::vector<Request> all() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests that carried a header of this name, or any header whose value holds `text`.
    std::size_t carrying(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& request : requests_) {
            bool found = request.has_header(text) || request.target.find(text) != std::string::npos ||
                         request.body.find(text) != std::string::npos;
            for (const auto& [name, value] : request.headers) found = found || value.find(text) != std::string::npos;
            count += found ? 1 : 0;
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace tellan::testing
