// A loopback tile server scripted per path, counting the requests it receives, and small
// test images in each tile format.
#pragma once

#include "helpers/route_server.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tellan/core/rgba_image.hpp"

namespace tellan::core::testing {

enum class TestFormat { png, jpeg, webp };

// A size × size image in the format, with a gradient so that decoders have work to do.
std::string test_image(TestFormat format, unsigned size, unsigned seed = 0);
RgbaImage test_pixels(unsigned size, unsigned seed = 0);

class TileServer {
public:
    using Handler = std::function<void(const ::tellan::testing::Request&, ::tellan::testing::Response&)>;

    explicit TileServer(const char* host = "127.0.0.1");
    ~TileServer();
    TileServer(const TileServer&) = delete;
    TileServer& operator=(const TileServer&) = delete;

    // Answers `path` (without the query) with `handler`; other paths get 404.
    void on(const std::string& path, Handler handler);
    // A fixed answer: status, content type (none when empty), body and extra headers.
    void answer(const std::string& path, int status, const std::string& type, std::string body,
                std::multimap<std::string, std::string> headers = {});

    int port() const { return port_; }
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }

    int hits(const std::string& path) const;
    int total_hits() const;
    // Every request seen, as "path?query" plus its headers.
    struct Seen {
        std::string target;
        ::tellan::testing::Headers headers;
    };
    std::vector<Seen> seen() const;
    // Whether requests are kept for `seen` (they are unless told otherwise): a long
    // benchmark counts hits only.
    void keep_requests(bool keep);

private:
    ::tellan::testing::RouteServer server_;
    std::string host_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, int> hits_;
    std::vector<Seen> seen_;
    bool keep_requests_ = true;
};

}  // namespace tellan::core::testing
