// A scripted HTTP service on a loopback port for the online input tests: each request is
// recorded and answered by the test's handler.
#pragma once

#include "helpers/route_server.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "online_inputs/online_address.hpp"

namespace tellan::online_inputs::testing {

inline http::Url url(const std::string& text) { return parse_http_url(text).value(); }

struct SeenRequest {
    std::string path;
    std::multimap<std::string, std::string> params;  // decoded
    std::map<std::string, std::string> headers;     // names as the client sent them
    std::string param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string("<none>") : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackService {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    explicit LoopbackService(Handler handler) : handler_(std::move(handler)) {
        server_.Get(".*", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            SeenRequest seen{req.path, {req.params.begin(), req.params.end()}, {}};
            // A header sent twice keeps its last value, since the assignment overwrites.
            for (const auto& [k, v] : req.headers) seen.headers[k] = v;
            Reply reply;
            {
                // Handlers run one at a time under this lock, so they may share plain test state.
                // A handler must not call requests(), which takes the same non-recursive mutex.
                std::lock_guard lock(mutex_);
                requests_.push_back(seen);
                reply = handler_(seen);
            }
            res.status = reply.status;
            for (const auto& [k, v] : reply.headers) res.set_header(k, v);
            // A 3xx reply without a body sets no content; a 200 with an empty body still gets its
            // content type.
            if (!reply.body.empty() || reply.status < 300 || reply.status >= 400)
                res.set_content(reply.body, reply.content_type);
        });
        // The port is bound before the thread starts, so that port() and base() are valid once the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackService() {
        // stop() ends the listening so that join() can return. Both come before the members are
        // destroyed, as the route lambda uses the mutex and the request list.
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    Handler handler_;
    ::tellan::testing::RouteServer server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

}  // namespace tellan::online_inputs::testing
