// An HTTPS stand-in for the public services the source creator reads: answers by decoded path
// for the given host names, with every request recorded as host + target.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helpers/tls_service.hpp"
#include "tellan/base/http/guarded_fetch.hpp"

namespace tellan::source_creator::testing {

struct Served {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::string location;  // a redirect when set
};

class PublicStandIn {
public:
    explicit PublicStandIn(std::vector<std::string> hosts)
        : service_(hosts.front(), std::vector<std::string>(hosts.begin() + 1, hosts.end())) {
        service_.server().Get(".*", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back(req.get_header_value("Host") + req.target);
            const auto it = served_.find(req.path);
            if (it == served_.end()) {
                res.status = 404;
                res.set_content("<h1>Not found</h1>", "text/html");
                return;
            }
            if (!it->second.location.empty()) return res.set_redirect(it->second.location, it->second.status);
            res.status = it->second.status;
            res.set_content(it->second.body, it->second.type);
        });
        service_.start();
        fetch.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{::tellan::testing::TlsService::kPublicAddress};
        };
        for (const auto& host : hosts) fetch.connect_to.push_back(service_.connect_to(host));
        fetch.extra_ca_file = service_.ca_file();
    }

    void serve(const std::string& path, Served answer) {
        std::lock_guard lock(mutex_);
        served_[path] = std::move(answer);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }

    http::GuardedFetchOptions fetch;

private:
    std::mutex mutex_;
    std::map<std::string, Served> served_;
    std::vector<std::string> requests_;
    // Last, so that it stops before the members its handler reads go.
    ::tellan::testing::TlsService service_;
};

}  // namespace tellan::source_creator::testing
