/*
 * Runs a loopback HTTP or HTTPS server that answers tests from tables held in memory, and drives
 * command-line tools that make its certificate and the sample tiles. Each request is counted and
 * recorded, then answered from the path's queue of one-time answers, its standing answer or a 404.
 * One mutex guards these tables and the hold counters, because tests read them while requests are
 * being served. Held answers wait on a condition variable until release_held, which the destructor
 * also calls before it stops the server.
 */
#include "vector_fixture.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tellan/base/process/child.hpp"

namespace vector_testing {
namespace fs = std::filesystem;
using tellan::http::Reply;
using tellan::http::ServerRequest;

void TileServer::start(tellan::http::ServerOptions options) {
    // These three settings replace whatever the caller passed; other options, such as the TLS
    // callback, go through unchanged. The handler captures this, so the server must stop before
    // the object's members go.
    options.workers = 160;
    options.max_body = 1 << 20;
    options.handler = [this](ServerRequest& request, Reply& reply) { handle(request, reply); };
    auto server = tellan::http::Server::start(std::move(options));
    if (!server) throw std::runtime_error("tile server did not start");
    server_ = std::move(*server);
}

TileServer::TileServer() { start({}); }

TileServer::TileServer(const std::string& tls_host) : tls_host_(tls_host) {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, and the counter separates servers
    // within one process: the first directory ends in "-0", the next in "-1".
    cert_dir_ = fs::temp_directory_path() / ("tellan-vector-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(cert_dir_);
    const auto cert = cert_dir_ / "cert.pem", key = cert_dir_ / "key.pem";
    // Must finish before start, since the TLS callback loads both files. -nodes leaves the key
    // unencrypted, so loading it asks for no passphrase. The subjectAltName entry is there because
    // clients match the host name against it.
    run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=" + tls_host,
              "-addext", "subjectAltName=DNS:" + tls_host});
    tellan::http::ServerOptions options;
    options.tls = [cert, key](SSL_CTX* ctx) {
        return SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    };
    start(std::move(options));
}

TileServer::~TileServer() {
    // Wakes streams still waiting on released_ before the server is torn down; they would
    // otherwise have nothing left to wake them. The certificate directory goes last, once the
    // server no longer exists.
    release_held();
    server_.reset();
    if (!cert_dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(cert_dir_, ignored);
    }
}

std::uint16_t TileServer::port() const { return server_->port(); }
std::string TileServer::base() const {
    return tls_host_.empty() ? "http://127.0.0.1:" + std::to_string(port()) : "https://" + tls_host_;
}
std::string TileServer::connect_to() const { return tls_host_ + ":443:127.0.0.1:" + std::to_string(port()); }

void TileServer::put(const std::string& path, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mutex_);
    standing_[path] = Scripted{200, std::move(headers), std::move(body), {}};
}
void TileServer::script(const std::string& path, Scripted answer) {
    std::lock_guard lock(mutex_);
    // Queues are looked up by the path without its query, so a key containing '?' would never
    // match.
    scripted_[path].push_back(std::move(answer));
}
int TileServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}
int TileServer::total_hits() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [p, c] : hits_) n += c;
    return n;
}
std::vector<std::pair<std::string, std::string>> TileServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}
int TileServer::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}
int TileServer::held_done() const {
    std::lock_guard lock(mutex_);
    return held_done_;
}
void TileServer::release_held() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a stream between testing the flag and going to sleep cannot
        // miss the notification. Nothing sets it back to false, so one release lasts for the
        // server's lifetime.
        released_all_ = true;
    }
    released_.notify_all();
}

void TileServer::handle(ServerRequest& request, Reply& reply) {
    // "/3/1/2.pbf?key=a" becomes "/3/1/2.pbf"; without a '?', find returns npos and substr keeps
    // the whole target. requests_ still records the full target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    Scripted answer{404, {}, "missing", {}};
    {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        requests_.emplace_back(request.target, request.body);
        // A scripted answer is moved out and used once, while the standing one is copied so it can
        // serve again. An emptied queue stays in the map, hence the check before front().
        if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
            answer = std::move(it->second.front());
            it->second.pop_front();
        } else if (auto s = standing_.find(path); s != standing_.end()) {
            answer = s->second;
        }
    }
    reply.response.status = answer.status;
    reply.response.headers = answer.headers;
    if (answer.pause.count() == 0 && !answer.hold) {
        reply.response.body = std::move(answer.body);
        return;
    }
    // Integer division gives the odd byte to the second half: "abcde" is sent as "ab", then "cde".
    const auto half = answer.body.size() / 2;
    reply.response.body = answer.body.substr(0, half);
    // The remainder is captured by value because answer dies when handle returns, before the
    // stream has finished with it.
    reply.stream = [this, rest = answer.body.substr(half), pause = answer.pause,
                    hold = answer.hold](tellan::http::ResponseStream& out) {
        // Sleeps without the mutex, so other requests and the counters stay usable during the
        // pause.
        std::this_thread::sleep_for(pause);
        if (hold) {
            std::unique_lock lock(mutex_);
            ++held_;
            // The wait gives up the mutex while asleep, and the predicate lets a stream that
            // arrives after the release pass straight through.
            released_.wait(lock, [this] { return released_all_; });
            --held_;
            ++held_done_;
        }
        out.write(rest);
    };
}

std::string run_tool(const std::vector<std::string>& argv, bool* ok) {
    tellan::process::Launch launch;
    launch.argv = argv;
    launch.keep_env = {"PATH", "HOME", "LANG"};
    launch.out = tellan::process::Stream::Pipe;
    launch.err = tellan::process::Stream::Pipe;
    auto outcome = tellan::process::run(launch, std::chrono::seconds(120));
    const bool good = outcome && outcome->exit.ok();
    // A caller that passes ok judges the result itself and no test failure is recorded. Otherwise
    // the failure is non-fatal: the test carries on with whatever output is returned.
    if (ok) *ok = good;
    else if (!good) ADD_FAILURE() << argv[0] << " failed: " << (outcome ? outcome->err : outcome.error());
    return outcome ? outcome->out : std::string();
}

std::string read_all(const fs::path& path) {
    // Binary mode keeps tile bytes unchanged. A file that cannot be opened yields an empty string,
    // not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path scratch(const std::string& name) {
    // Null outside a running test, so scratch may only be called from within one. Asking for the
    // same name twice in a test wipes the first folder's contents.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() / "tellan-vector-tests" /
                   (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void cut_city_tiles(const fs::path& dir, int zoom) {
    // Sources sit beside the tiles, "tiles-source" next to "tiles", so that dir ends up with only
    // what the tile driver writes.
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-source");
    fs::create_directories(work);
    // Three layers: streets crossing the area, parks (one with a hole), named places.
    const std::string roads = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"Unter den Linden","lanes":4},"geometry":{"type":"LineString","coordinates":[[13.401,52.501],[13.419,52.509]]}},
{"type":"Feature","properties":{"name":"Friedrichstrasse","lanes":2},"geometry":{"type":"LineString","coordinates":[[13.405,52.500],[13.405,52.510]]}}]})";
    // The second ring of Lustgarten is its hole: the point 13.411, 52.505 lies within the outer
    // ring but not in the park.
    const std::string parks = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"Lustgarten","open":true},"geometry":{"type":"Polygon","coordinates":[[[13.408,52.503],[13.414,52.503],[13.414,52.507],[13.408,52.507],[13.408,52.503]],[[13.410,52.504],[13.410,52.506],[13.412,52.506],[13.412,52.504],[13.410,52.504]]]}},
{"type":"Feature","properties":{"name":"Monbijou","open":false},"geometry":{"type":"Polygon","coordinates":[[[13.402,52.5075],[13.404,52.5075],[13.404,52.509],[13.402,52.509],[13.402,52.5075]]]}}]})";
    const std::string places = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"Museum"},"geometry":{"type":"Point","coordinates":[13.4095,52.5085]}},
{"type":"Feature","properties":{"name":"Station"},"geometry":{"type":"Point","coordinates":[13.4185,52.5015]}}]})";
    const fs::path gpkg = work / "city.gpkg";
    // A GeoPackage left from an earlier call would already hold these layers, so the first pass
    // has to start from no file.
    fs::remove(gpkg);
    bool first = true;
    for (const auto& [name, text] : {std::pair{"roads", roads}, {"parks", parks}, {"places", places}}) {
        const fs::path file = work / (std::string(name) + ".geojson");
        std::ofstream(file) << text;
        std::vector<std::string> argv{"ogr2ogr", "-f", "GPKG"};
        // The first run creates the GeoPackage; the later two must open it with -update to add
        // their layers to it.
        if (!first) argv.push_back("-update");
        for (std::string a : {"-nln", name}) argv.push_back(a);
        argv.push_back(gpkg.string());
        argv.push_back(file.string());
        run_tool(argv);
        first = false;
    }
    fs::remove_all(dir);
    // Equal MINZOOM and MAXZOOM limit the output to one zoom level, and COMPRESS=NO leaves the
    // .pbf files as plain protobuf instead of gzip.
    run_tool({"ogr2ogr", "-f", "MVT", dir.string(), gpkg.string(), "-dsco", "MINZOOM=" + std::to_string(zoom), "-dsco",
              "MAXZOOM=" + std::to_string(zoom), "-dsco", "COMPRESS=NO"});
}

}  // namespace vector_testing
