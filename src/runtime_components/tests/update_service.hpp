// A loopback HTTPS update service for the component update tests: serves named files and a
// few scripted faults, through base's TLS test service.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "helpers/tls_service.hpp"

namespace tellan::runtime_components::testing {

class UpdateService {
public:
    UpdateService() : tls_("localhost") {
        auto& server = tls_.server();
        // A file as named.
        server.Get(R"(/f/(.+))", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            ++requests;
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // The same file after a redirect.
        server.Get(R"(/moved/(.+))", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.set_redirect(url("/f/" + std::string(req.matches[1])), 302);
        });
        // A redirect to the same file on a plain http port.
        server.Get(R"(/to-http/(\d+)/(.+))", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.set_redirect("http://localhost:" + std::string(req.matches[1]) + "/f/" + std::string(req.matches[2]), 302);
        });
        // An error page streamed without a length.
        server.Get("/error", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 500;
            res.set_chunked_content_provider("text/html", [](size_t, ::tellan::testing::Sink& sink) {
                sink.write("<html>error</html>", 18);
                sink.done();
                return true;
            });
        });
        // A body that never ends; `flooded` counts what was handed to the connection.
        server.Get("/flood", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, ::tellan::testing::Sink& sink) {
                static const std::string block(64 * 1024, 'x');
                if (!sink.write(block.data(), block.size())) return false;
                flooded += block.size();
                return flooded < (1ull << 31);
            });
        });
        // Headers, then nothing.
        server.Get("/stall", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, ::tellan::testing::Sink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return sink.is_writable();
            });
        });
        tls_.start();
    }

    void put(const std::string& name, std::string body) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(body);
    }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(tls_.port()) + path; }
    std::string ca_file() const { return tls_.ca_file(); }

    std::atomic<int> requests{0};
    std::atomic<std::uint64_t> flooded{0};

private:
    tellan::testing::TlsService tls_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
};

}  // namespace tellan::runtime_components::testing
