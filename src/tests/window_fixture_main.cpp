// Loopback HTTP services for the window scenarios, each a process of its own:
//   --tiles R,G,B  an XYZ tile server at /{z}/{x}/{y}.png, every tile one solid colour;
//   --census DIR   the county layer document over HTTPS on 127.0.0.2, with a certificate made
//                  in DIR for this run;
//   --vector DIR   Mapbox Vector Tiles at /tiles/{z}/{x}/{y}.pbf over HTTPS on 127.0.0.2, cut
//                  in DIR by GDAL from a small city (a road, a park, a stop) at zoom 14; a tile
//                  GDAL left out is answered empty.
// It prints one JSON line with its address, then answers each line read on standard input
// with one JSON line, in order:
//   tiles:  "hold", "open", "release" ({"released": bool}), "refuse <status>" (0 answers again),
//           "counts" ({"served", "requested", "waiting"});
//   census: "seen" (the requests it was sent: path, f, userAgent);
//   vector: "seen" (the tile paths it was sent, in order).
// It ends when standard input closes; held tiles are then answered.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "helpers/route_server.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/rgba_image.hpp"
#include "tellan/core/tile_image.hpp"

namespace {

namespace json = tellan::json;
using tellan::testing::Request;
using tellan::testing::Response;
using tellan::testing::RouteServer;

void say(const json::Value& value) { std::cout << json::to_text(value) << std::endl; }

int fail(const std::string& why) {
    std::cerr << "window fixture: " << why << "\n";
    return 2;
}

// Held tiles wait in their handler threads until opened or released one at a time.
struct TileGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int refused = 0;
    std::uint64_t served = 0, requested = 0, passes = 0, next_ticket = 0;
    std::deque<std::uint64_t> waiting;
    bool closing = false;
};

int serve_tiles(const std::string& colour) {
    std::smatch rgb;
    if (!std::regex_match(colour, rgb, std::regex(R"((\d{1,3}),(\d{1,3}),(\d{1,3}))"))) return fail("--tiles R,G,B");
    tellan::core::RgbaImage image{256, 256, std::vector<std::uint8_t>(256u * 256u * 4u)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        for (int c = 0; c < 3; ++c) image.pixels[i + c] = static_cast<std::uint8_t>(std::stoi(rgb[c + 1]));
        image.pixels[i + 3] = 255;
    }
    const auto png = tellan::core::encode_png(image);
    if (!png) return fail(png.error());

    TileGate gate;
    RouteServer server;
    server.set_workers(64);
    server.Get(R"(/\d+/\d+/\d+\.png)", [&](const Request&, Response& response) {
        std::unique_lock lock(gate.mutex);
        ++gate.requested;
        if (gate.refused) {
            response.status = gate.refused;
            return;
        }
        if (gate.held) {
            const std::uint64_t ticket = gate.next_ticket++;
            gate.waiting.push_back(ticket);
            gate.changed.wait(lock, [&] {
                return gate.closing || !gate.held || (gate.passes > 0 && gate.waiting.front() == ticket);
            });
            if (gate.held && !gate.closing) --gate.passes;
            std::erase(gate.waiting, ticket);
            gate.changed.notify_all();
        }
        ++gate.served;
        response.set_content(*png, "image/png");
    });
    if (server.bind_to_any_port("127.0.0.1") < 0) return fail("no loopback port");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string origin = server.url();
    say(json::object({{"origin", json::Value(origin)}, {"template", json::Value(origin + "/{z}/{x}/{y}.png")}}));

    for (std::string line; std::getline(std::cin, line);) {
        std::unique_lock lock(gate.mutex);
        if (line == "hold") {
            gate.held = true;
            say(json::object({{"held", true}}));
        } else if (line == "open") {
            gate.held = false;
            gate.passes = 0;
            gate.changed.notify_all();
            say(json::object({{"held", false}}));
        } else if (line == "release") {
            // One held tile more may go, when one waits that no earlier release covers.
            const bool released = gate.waiting.size() > gate.passes;
            if (released) ++gate.passes;
            gate.changed.notify_all();
            say(json::object({{"released", released}}));
        } else if (line.starts_with("refuse ")) {
            gate.refused = std::atoi(line.c_str() + 7);
            say(json::object({{"refused", static_cast<std::int64_t>(gate.refused)}}));
        } else if (line == "counts") {
            say(json::object({{"served", gate.served},
                              {"requested", gate.requested},
                              {"waiting", static_cast<std::uint64_t>(gate.waiting.size())}}));
        } else {
            say(json::object({{"error", json::Value("unknown verb: " + line)}}));
        }
    }
    {
        std::lock_guard lock(gate.mutex);
        gate.closing = true;
        gate.changed.notify_all();
    }
    server.stop();
    serving.join();
    return 0;
}

// Runs a tool to its end; false when it could not start or failed.
bool run_tool(std::vector<std::string> argv) {
    tellan::process::Launch launch;
    launch.argv = std::move(argv);
    launch.keep_env = {"PATH", "HOME", "LANG"};
    auto outcome = tellan::process::run(launch, std::chrono::minutes(2));
    return outcome && outcome->exit.ok();
}

// A certificate for 127.0.0.2 made for this run.
bool make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    return run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.2",
                     "-addext", "subjectAltName=IP:127.0.0.2"});
}

// Answers "seen" with what `seen` holds until standard input closes, then stops the server.
int answer_seen(RouteServer& server, std::thread& serving, std::mutex& mutex, const json::Array& seen) {
    for (std::string line; std::getline(std::cin, line);) {
        std::lock_guard lock(mutex);
        if (line == "seen") say(json::Value(seen));
        else say(json::object({{"error", json::Value("unknown verb: " + line)}}));
    }
    server.stop();
    serving.join();
    return 0;
}

int serve_census(const std::filesystem::path& dir) {
    const auto key = dir / "census-key.pem";
    const auto cert = dir / "census-cert.pem";
    if (!make_certificate(cert, key)) return fail("openssl could not make the census certificate");

    std::mutex mutex;
    json::Array seen;
    RouteServer server(cert.string(), key.string());
    server.Get(".*", [&](const Request& request, Response& response) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(json::object(
                {{"path", json::Value(request.path)},
                 {"f", request.has_param("f") ? json::Value(request.get_param_value("f")) : json::Value()},
                 {"userAgent", request.has_header("User-Agent") ? json::Value(request.get_header_value("User-Agent"))
                                                                : json::Value()}}));
        }
        if (request.path != "/arcgis/rest/services/TIGERweb/State_County/MapServer/11") {
            response.status = 404;
            return;
        }
        response.set_content(R"({"id":11,"name":"Counties"})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.2");
    if (port < 0) return fail("no port on 127.0.0.2");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string host_port = "127.0.0.2:" + std::to_string(port);
    say(json::object({{"root", json::Value("https://" + host_port + "/")},
                      {"hostPort", json::Value(host_port)},
                      {"ca", json::Value(cert.string())}}));

    return answer_seen(server, serving, mutex, seen);
}

int serve_vector(const std::filesystem::path& dir) {
    const auto key = dir / "vector-key.pem";
    const auto cert = dir / "vector-cert.pem";
    if (!make_certificate(cert, key)) return fail("openssl could not make the vector certificate");
    const auto city = dir / "city.geojson";
    std::ofstream(city) << R"({"type":"FeatureCollection","features":[)"
                        << R"({"type":"Feature","properties":{"kind":"road","name":"Unter den Linden"},)"
                        << R"("geometry":{"type":"LineString","coordinates":[[13.402,52.505],[13.418,52.506]]}},)"
                        << R"({"type":"Feature","properties":{"kind":"park","name":"Lustgarten"},)"
                        << R"("geometry":{"type":"Polygon","coordinates":[[[13.404,52.501],[13.409,52.501],)"
                        << R"([13.409,52.504],[13.404,52.504],[13.404,52.501]]]}},)"
                        << R"({"type":"Feature","properties":{"kind":"stop","name":"Museumsinsel"},)"
                        << R"("geometry":{"type":"Point","coordinates":[13.412,52.508]}}]})";
    const auto tiles = dir / "tiles";
    if (!run_tool({"ogr2ogr", "-f", "MVT", tiles.string(), city.string(), "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14",
                   "-dsco", "COMPRESS=NO"}))
        return fail("ogr2ogr could not cut the vector tiles");

    std::mutex mutex;
    json::Array seen;
    RouteServer server(cert.string(), key.string());
    server.Get(R"(/tiles/\d+/\d+/\d+\.pbf)", [&](const Request& request, Response& response) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(json::Value(request.path));
        }
        std::ifstream in(tiles / request.path.substr(std::string_view("/tiles/").size()), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        response.set_content(std::move(bytes), "application/vnd.mapbox-vector-tile");
    });
    const int port = server.bind_to_any_port("127.0.0.2");
    if (port < 0) return fail("no port on 127.0.0.2");
    std::thread serving([&] { server.listen_after_bind(); });
    say(json::object({{"template", json::Value("https://127.0.0.2:" + std::to_string(port) + "/tiles/{z}/{x}/{y}.pbf")},
                      {"ca", json::Value(cert.string())}}));

    return answer_seen(server, serving, mutex, seen);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "--tiles") return serve_tiles(argv[2]);
    if (mode == "--census") return serve_census(argv[2]);
    if (mode == "--vector") return serve_vector(argv[2]);
    return fail("usage: --tiles R,G,B | --census DIR | --vector DIR");
}
