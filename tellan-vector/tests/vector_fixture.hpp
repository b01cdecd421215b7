// Test support of the vector downloads: a loopback tile and Overpass server with scripted
// answers, tiles cut by GDAL's MVT driver, and the GDAL tools that read outputs back.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tellan/base/http/server.hpp"

namespace vector_testing {

struct Scripted {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body is sent in two halves with this pause between them.
    std::chrono::milliseconds pause{0};
    // The second half waits, after the pause, until the server's held answers are released.
    bool hold = false;
};

class TileServer {
public:
    TileServer();
    // HTTPS for `host`, with a certificate made for this run; clients reach it through the
    // HTTP client's connect-to and extra-CA seams.
    explicit TileServer(const std::string& tls_host);
    ~TileServer();
    std::string base() const;  // "http://127.0.0.1:<port>", or "https://<host>" with TLS
    std::uint16_t port() const;
    std::string ca_file() const { return (cert_dir_ / "cert.pem").string(); }
    std::string connect_to() const;  // "<host>:443:127.0.0.1:<port>"

    // The answer to GET of `path` (query ignored) once the scripted answers are used up.
    void put(const std::string& path, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
    // Answers given first, in order, before the standing one.
    void script(const std::string& path, Scripted answer);
    int hits(const std::string& path) const;
    int total_hits() const;
    // The targets and bodies of the requests received, in order.
    std::vector<std::pair<std::string, std::string>> requests() const;
    // Held answers waiting now, and those that have since sent their second half.
    int held() const;
    int held_done() const;
    // Lets every held answer, present and future, send the rest of its body.
    void release_held();

private:
    void handle(tellan::http::ServerRequest& request, tellan::http::Reply& reply);
    mutable std::mutex mutex_;
    std::map<std::string, Scripted> standing_;
    std::map<std::string, std::deque<Scripted>> scripted_;
    std::map<std::string, int> hits_;
    std::vector<std::pair<std::string, std::string>> requests_;
    std::condition_variable released_;
    bool released_all_ = false;
    int held_ = 0, held_done_ = 0;
    void start(tellan::http::ServerOptions options);
    std::string tls_host_;
    std::filesystem::path cert_dir_;
    std::unique_ptr<tellan::http::Server> server_;
};

// Runs a tool of the system; its standard output, or a failure naming the tool and its errors.
std::string run_tool(const std::vector<std::string>& argv, bool* ok = nullptr);

// Cuts uncompressed tiles of three layers (roads, parks with a hole, places) around
// Berlin's centre at `zoom` into `dir/{z}/{x}/{y}.pbf` from a generated GeoPackage.
void cut_city_tiles(const std::filesystem::path& dir, int zoom);

// Bounds the city layers cover: west, south, east, north.
inline constexpr std::array<double, 4> kCityBounds{13.400, 52.500, 13.420, 52.510};

std::string read_all(const std::filesystem::path& path);

// A fresh folder under the test temporary directory.
std::filesystem::path scratch(const std::string& name);

}  // namespace vector_testing
