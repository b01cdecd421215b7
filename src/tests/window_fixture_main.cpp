// Loopback HTTP services for the window scenarios, each a process of its own:
//   --tiles R,G,B  an XYZ tile server at /{z}/{x}/{y}.png, every tile one solid colour;
//   --census DIR   the county layer document over HTTPS on 127.0.0.2, with a certificate made
//                  in DIR for this run;
//   --vector DIR   Mapbox Vector Tiles at /tiles/{z}/{x}/{y}.pbf over HTTPS on 127.0.0.2, cut
//                  in DIR by GDAL from a small city (a road, a park, a stop) at zoom 14; a tile
//                  GDAL left out is answered empty;
//   --tiles3d DIR  over HTTPS on 127.0.0.1 for the names tiles.example, ion.example and
//                  assets.example (certificate made in DIR): a one-tile 3D Tiles tileset, a
//                  cyan square 100 m above Beijing whose buffer is a file of its own, at
//                  /city/tileset.json, its files sent gzip-compressed whatever was asked, as a
//                  host of pre-compressed tilesets sends them (the buffer as three members, as
//                  concatenated files make one); Cesium ion's
//                  endpoint of terrain asset 1 at /v1/assets/1/endpoint; and that asset's
//                  quantized-mesh terrain, level 0 only and flat at 30 m, under /terrain/;
//   --wfs          a MapServer-style WFS 1.1.0 at /cgi-bin/mapserv on 127.0.0.1 answering GML:
//                  one layer "parcels" of five square parcels east of Beijing's centre, their
//                  rings clockwise, paged by startIndex and maxFeatures, counted by
//                  resultType=hits;
//   --elicit       an MCP server over streamable HTTP at /mcp whose tools ask the user through
//                  the client (elicitation/create): "sign_in" a form with a user name and a
//                  write-only password, "open_page" a page at /page/<id> to open in the browser.
//                  A call answers once the client has replied: the action, the form's fields
//                  (the password by its length only) or whether the page was visited. Its
//                  "save_note" writes (no read-only hint) and answers at once.
// It prints one JSON line with its address, then answers each line read on standard input
// with one JSON line, in order:
//   tiles:  "hold", "open", "release" ({"released": bool}), "refuse <status>" (0 answers again),
//           "counts" ({"served", "requested", "waiting"});
//   census: "seen" (the requests it was sent: path, f, userAgent);
//   vector, tiles3d: "seen" (the paths it was sent, in order); vector also "refuse <status>"
//           (every tile answered with that status and not counted as seen; 0 serves again);
//   wfs:    "seen" (the request parameter of each request it was sent, in order);
//   elicit: "seen" ({"capabilities" the client announced, "replies" [{tool, action, content}],
//           "visits" [paths], "notes" [the texts save_note was given]}).
// It ends when standard input closes; held tiles are then answered.
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "helpers/gzip_members.hpp"
#include "helpers/route_server.hpp"
#include "tellan/base/digest.hpp"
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

// A certificate for 127.0.0.2 made for this run, also naming the host `name` when one is given.
bool make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key, const std::string& name = "") {
    return run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.2",
                     "-addext", "subjectAltName=IP:127.0.0.2" + (name.empty() ? "" : ",DNS:" + name)});
}

// Answers "seen" with what `seen` holds until standard input closes, then stops the server.
// `refused`, when given, takes "refuse <status>".
int answer_seen(RouteServer& server, std::thread& serving, std::mutex& mutex, const json::Array& seen,
                int* refused = nullptr) {
    for (std::string line; std::getline(std::cin, line);) {
        std::lock_guard lock(mutex);
        if (line == "seen") say(json::Value(seen));
        else if (refused && line.starts_with("refuse ")) {
            *refused = std::atoi(line.c_str() + 7);
            say(json::object({{"refused", static_cast<std::int64_t>(*refused)}}));
        } else say(json::object({{"error", json::Value("unknown verb: " + line)}}));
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

constexpr std::string_view kVectorHost = "vector.example";

int serve_vector(const std::filesystem::path& dir) {
    const auto key = dir / "vector-key.pem";
    const auto cert = dir / "vector-cert.pem";
    if (!make_certificate(cert, key, std::string(kVectorHost))) return fail("openssl could not make the vector certificate");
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
    int refused = 0;
    RouteServer server(cert.string(), key.string());
    server.Get(R"(/tiles/\d+/\d+/\d+\.pbf)", [&](const Request& request, Response& response) {
        {
            std::lock_guard lock(mutex);
            if (refused) {
                response.status = refused;
                return;
            }
            seen.push_back(json::Value(request.path));
        }
        std::ifstream in(tiles / request.path.substr(std::string_view("/tiles/").size()), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        response.set_content(std::move(bytes), "application/vnd.mapbox-vector-tile");
    });
    const int port = server.bind_to_any_port("127.0.0.2");
    if (port < 0) return fail("no port on 127.0.0.2");
    std::thread serving([&] { server.listen_after_bind(); });
    // Also under a host name that a program's resolver entry gives a public-looking address and
    // its connection move brings here, for a download that reaches public addresses only.
    const std::string host(kVectorHost);
    say(json::object({{"template", json::Value("https://127.0.0.2:" + std::to_string(port) + "/tiles/{z}/{x}/{y}.pbf")},
                      {"publicTemplate", json::Value("https://" + host + "/tiles/{z}/{x}/{y}.pbf")},
                      {"resolve", json::Value(host + ":443:203.0.113.20")},
                      {"connectTo", json::Value(host + ":443:127.0.0.2:" + std::to_string(port))},
                      {"ca", json::Value(cert.string())}}));

    return answer_seen(server, serving, mutex, seen, &refused);
}

constexpr int kParcels = 5;

// The WFS's capabilities, schema and pages of parcels as MapServer writes them.
void answer_wfs(const Request& request, const std::string& base, Response& response) {
    const std::string verb = request.get_param_value("request");
    if (verb == "GetCapabilities")
        return response.set_content(
            R"(<wfs:WFS_Capabilities xmlns:wfs="http://www.opengis.net/wfs" xmlns:ows="http://www.opengis.net/ows" )"
            R"(xmlns:xlink="http://www.w3.org/1999/xlink" version="1.1.0"><ows:ServiceIdentification><ows:Title>Parcels service</ows:Title>)"
            R"(</ows:ServiceIdentification><ows:OperationsMetadata><ows:Operation name="GetFeature"><ows:DCP><ows:HTTP><ows:Get xlink:href=")" +
                base + R"(?"/></ows:HTTP></ows:DCP></ows:Operation></ows:OperationsMetadata><wfs:FeatureTypeList><wfs:FeatureType>)"
                       R"(<wfs:Name>parcels</wfs:Name><wfs:Title>Parcels</wfs:Title><wfs:DefaultSRS>EPSG:4326</wfs:DefaultSRS>)"
                       R"(<ows:WGS84BoundingBox><ows:LowerCorner>116.40 39.90</ows:LowerCorner><ows:UpperCorner>116.46 39.92</ows:UpperCorner>)"
                       R"(</ows:WGS84BoundingBox></wfs:FeatureType></wfs:FeatureTypeList></wfs:WFS_Capabilities>)",
            "text/xml");
    if (verb == "DescribeFeatureType")
        return response.set_content(
            R"(<schema xmlns="http://www.w3.org/2001/XMLSchema"><sequence><element name="gid" type="int"/>)"
            R"(<element name="name" type="string"/><element name="geom" type="gml:PolygonPropertyType"/></sequence></schema>)",
            "text/xml");
    if (verb != "GetFeature") {
        response.status = 400;
        return response.set_content("<ServiceExceptionReport/>", "text/xml");
    }
    const auto number = [&](const char* name, int otherwise) {
        const std::string text = request.get_param_value(name);
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 6 ? std::stoi(text)
                                                                                                             : otherwise;
    };
    const bool hits = request.get_param_value("resultType") == "hits";
    const int start = std::min(number("startIndex", 0), kParcels);
    const int end = hits ? start : std::min(kParcels, start + number("maxFeatures", kParcels));
    std::string members;
    for (int i = start + 1; i <= end; ++i) {
        const double w = 116.40 + (i - 1) * 0.012, s = 39.90;
        std::ostringstream ring;
        ring.precision(10);
        // Clockwise, as some servers write rings.
        ring << w << ',' << s << ' ' << w << ',' << s + 0.01 << ' ' << w + 0.01 << ',' << s + 0.01 << ' ' << w + 0.01 << ',' << s
             << ' ' << w << ',' << s;
        members += R"(<gml:featureMember><ms:parcels gml:id="parcels.)" + std::to_string(i) + R"("><ms:gid>)" + std::to_string(i) +
                   R"(</ms:gid><ms:name>parcel )" + std::to_string(i) +
                   R"(</ms:name><ms:geom><gml:Polygon srsName="EPSG:4326"><gml:outerBoundaryIs><gml:LinearRing><gml:coordinates>)" +
                   ring.str() + "</gml:coordinates></gml:LinearRing></gml:outerBoundaryIs></gml:Polygon></ms:geom></ms:parcels></gml:featureMember>";
    }
    response.set_content(R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" )"
                         R"(xmlns:ms="http://mapserver.gis.umn.edu/mapserver" numberOfFeatures=")" +
                             std::to_string(hits ? kParcels : end - start) + R"(">)" + members + "</wfs:FeatureCollection>",
                         "text/xml");
}

int serve_wfs() {
    std::mutex mutex;
    json::Array seen;
    RouteServer server;
    std::string base;
    server.Get("/cgi-bin/mapserv", [&](const Request& request, Response& response) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(json::Value(request.get_param_value("request")));
        }
        answer_wfs(request, base, response);
    });
    if (server.bind_to_any_port("127.0.0.1") < 0) return fail("no loopback port");
    base = server.url() + "/cgi-bin/mapserv";
    std::thread serving([&] { server.listen_after_bind(); });
    say(json::object({{"url", json::Value(base + "?map=/srv/parcels.map&service=WFS")}, {"layer", json::Value("parcels")},
                      {"features", json::Value(kParcels)}}));
    return answer_seen(server, serving, mutex, seen);
}

// A certificate for the 3D fixture's host names, made for this run.
bool make_named_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    return run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=tiles.example",
                     "-addext", "subjectAltName=DNS:tiles.example,DNS:ion.example,DNS:assets.example"});
}

void append_bytes(std::string& out, const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
}
template <class T>
void append_value(std::string& out, T value) {
    append_bytes(out, &value, sizeof value);
}

// Earth-centred coordinates of a point on the WGS84 ellipsoid.
std::array<double, 3> ecef(double lon_deg, double lat_deg, double height) {
    constexpr double a = 6378137.0, e2 = 6.69437999014e-3;
    const double lon = lon_deg * M_PI / 180, lat = lat_deg * M_PI / 180;
    const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    return {(n + height) * std::cos(lat) * std::cos(lon), (n + height) * std::cos(lat) * std::sin(lon),
            (n * (1 - e2) + height) * std::sin(lat)};
}

// One quantized-mesh tile of the geographic scheme's level 0 (x 0 west, 1 east): its four
// corners at one height, two triangles, each edge's two corners.
std::string flat_terrain_tile(int x, double height) {
    std::string out;
    const double centre_lon = x == 0 ? -90.0 : 90.0;
    const auto centre = ecef(centre_lon, 0, height);
    for (double c : centre) append_value(out, c);
    append_value(out, static_cast<float>(height - 1));
    append_value(out, static_cast<float>(height));
    // The bounding sphere holds the whole half of the globe.
    for (double c : {0.0, 0.0, 0.0, 6400000.0}) append_value(out, c);
    // Far out over the tile's centre (in radii), where the globe hides it from no camera above it.
    for (double c : {std::cos(centre_lon * M_PI / 180) * 10, std::sin(centre_lon * M_PI / 180) * 10, 0.0}) append_value(out, c);
    append_value(out, std::uint32_t{4});
    // Zig-zag deltas of u (0, max, 0, max), v (0, 0, max, max) and the height (all max).
    for (std::uint16_t u : {0, 65534, 65533, 65534}) append_value(out, u);
    for (std::uint16_t v : {0, 0, 65534, 0}) append_value(out, v);
    for (std::uint16_t h : {65534, 0, 0, 0}) append_value(out, h);
    append_value(out, std::uint32_t{2});
    // Triangles (0 1 2) and (1 3 2), high-water-mark coded.
    for (std::uint16_t i : {0, 0, 0, 2, 0, 2}) append_value(out, i);
    for (auto edge : {std::array<std::uint16_t, 2>{0, 2}, {0, 1}, {1, 3}, {2, 3}}) {
        append_value(out, std::uint32_t{2});
        for (auto i : edge) append_value(out, i);
    }
    return out;
}

// The buffer of the square below: its corners, then the indices of its two triangles.
std::string square_buffer(float half) {
    std::string bin;
    for (float v : {-half, 0.f, -half, half, 0.f, -half, -half, 0.f, half, half, 0.f, half}) append_value(bin, v);
    for (std::uint16_t i : {0, 2, 1, 1, 2, 3}) append_value(bin, i);
    return bin;
}

// A GLB of one unlit cyan square, `half` metres from its centre, in the model's XZ plane; its
// buffer is the file square.bin beside it.
std::string cyan_square(float half) {
    const std::string h = std::to_string(half);
    std::string json = R"({"asset":{"version":"2.0"},"extensionsUsed":["KHR_materials_unlit"],"scene":0,"scenes":[{"nodes":[0]}],)"
                       R"("nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"material":0}]}],)"
                       R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[0,1,1,1],"metallicFactor":0,)"
                       R"("roughnessFactor":1},"doubleSided":true,"extensions":{"KHR_materials_unlit":{}}}],)"
                       R"("buffers":[{"byteLength":60,"uri":"square.bin"}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48,"target":34962},)"
                       R"({"buffer":0,"byteOffset":48,"byteLength":12,"target":34963}],)"
                       R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[-)" + h + ",0,-" + h +
                       "],\"max\":[" + h + ",0," + h + R"(]},{"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"}]})";
    while (json.size() % 4) json += ' ';
    std::string out = "glTF";
    append_value(out, std::uint32_t{2});
    append_value(out, static_cast<std::uint32_t>(12 + 8 + json.size()));
    append_value(out, static_cast<std::uint32_t>(json.size()));
    out += "JSON" + json;
    return out;
}

// The column-major transform of east-north-up axes at a point into earth-centred ones.
std::string enu_transform(double lon_deg, double lat_deg, double height) {
    const double lon = lon_deg * M_PI / 180, lat = lat_deg * M_PI / 180;
    const auto o = ecef(lon_deg, lat_deg, height);
    const double m[16] = {-std::sin(lon), std::cos(lon), 0, 0,
                          -std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat), 0,
                          std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat), 0,
                          o[0], o[1], o[2], 1};
    std::ostringstream out;
    out.precision(17);
    for (int i = 0; i < 16; ++i) out << (i ? "," : "") << m[i];
    return out.str();
}

int serve_tiles3d(const std::filesystem::path& dir) {
    const auto key = dir / "tiles3d-key.pem";
    const auto cert = dir / "tiles3d-cert.pem";
    if (!make_named_certificate(cert, key)) return fail("openssl could not make the 3D certificate");
    constexpr double lon = 116.39, lat = 39.91;
    const double r = M_PI / 180;
    std::ostringstream region;
    region.precision(17);
    region << (lon - 0.01) * r << "," << (lat - 0.01) * r << "," << (lon + 0.01) * r << "," << (lat + 0.01) * r << ",90,110";
    const std::string tileset = R"({"asset":{"version":"1.1"},"geometricError":500,"root":{"boundingVolume":{"region":[)" +
                                region.str() + R"(]},"geometricError":0,"refine":"ADD","transform":[)" +
                                enu_transform(lon, lat, 100) + R"(],"content":{"uri":"square.glb"}}})";
    std::map<std::string, std::pair<std::string, std::string>> answers = {
        {"/city/tileset.json", {tileset, "application/json"}},
        {"/city/square.glb", {cyan_square(400), "model/gltf-binary"}},
        {"/city/square.bin", {square_buffer(400), "application/octet-stream"}},
        {"/v1/assets/1/endpoint",
         {R"({"type":"TERRAIN","url":"https://assets.example/terrain/","accessToken":"asset-token","attributions":[]})",
          "application/json"}},
        {"/terrain/layer.json",
         {R"({"tilejson":"2.1.0","format":"quantized-mesh-1.0","version":"1.0.0","scheme":"tms","projection":"EPSG:4326",)"
          R"("bounds":[-180,-90,180,90],"tiles":["{z}/{x}/{y}.terrain?v={version}"],"maxzoom":0,)"
          R"("available":[[{"startX":0,"startY":0,"endX":1,"endY":0}]]})",
          "application/json"}},
        {"/terrain/0/0/0.terrain", {flat_terrain_tile(0, 30), "application/vnd.quantized-mesh"}},
        {"/terrain/0/1/0.terrain", {flat_terrain_tile(1, 30), "application/vnd.quantized-mesh"}},
    };

    std::mutex mutex;
    json::Array seen;
    RouteServer server(cert.string(), key.string());
    server.Get(".*", [&](const Request& request, Response& response) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(json::Value(request.path));
        }
        auto it = answers.find(request.path);
        if (it == answers.end()) {
            response.status = 404;
            return;
        }
        if (request.path.starts_with("/city/")) {
            const std::size_t members = request.path.ends_with(".bin") ? 3 : 1;
            response.set_content(tellan::testing::gzip_members(it->second.first, members), it->second.second);
            response.set_header("Content-Encoding", "gzip");
            return;
        }
        response.set_content(it->second.first, it->second.second);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return fail("no loopback port");
    std::thread serving([&] { server.listen_after_bind(); });
    std::string connect_to;
    for (const char* host : {"tiles.example", "ion.example", "assets.example"})
        connect_to += std::string(connect_to.empty() ? "" : " ") + host + ":443:127.0.0.1:" + std::to_string(port);
    say(json::object({{"tilesetUrl", json::Value("https://tiles.example/city/tileset.json")},
                      {"ionOrigin", json::Value("https://ion.example")},
                      {"connectTo", json::Value(connect_to)},
                      {"ca", json::Value(cert.string())},
                      {"bufferSha256", json::Value(tellan::sha256_hex(answers.at("/city/square.bin").first))}}));

    return answer_seen(server, serving, mutex, seen);
}

}  // namespace

// The eliciting MCP server's state: replies by the id of the request that asked for them.
struct Elicitations {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, json::Value> replies;
    json::Value capabilities;
    json::Array seen;
    json::Array visits;
    json::Array notes;
    int asked = 0;
    bool closing = false;
};

std::string rpc_text(const json::Value& id, json::Value result) {
    return json::to_text(json::object({{"jsonrpc", json::Value("2.0")}, {"id", id}, {"result", std::move(result)}}));
}

json::Value tool_list() {
    const auto tool = [](const char* name, const char* description, bool read_only) {
        return json::object({{"name", json::Value(name)},
                             {"description", json::Value(description)},
                             {"inputSchema", json::object({{"type", json::Value("object")}})},
                             {"annotations", json::object({{"readOnlyHint", json::Value(read_only)}})}});
    };
    return json::object({{"tools", json::Value(json::Array{
        tool("sign_in", "Asks the user to sign in to the survey archive", true),
        tool("open_page", "Asks the user to confirm the survey terms on a web page", true),
        tool("save_note", "Saves a note in the survey archive", false),
    })}});
}

// What the user answered, as the tool gives it to the model: write-only fields by their length.
json::Value reply_summary(const json::Value& reply, const std::string& tool, bool visited) {
    const json::Value* action = reply.find("action");
    json::Object out{{"action", action ? *action : json::Value()}};
    if (tool == "open_page") out["visited"] = json::Value(visited);
    if (const json::Value* content = reply.find("content"); content && content->is_object())
        for (const auto& [key, value] : content->as_object()) {
            if (key == "password")
                out["passwordLength"] = json::Value(static_cast<std::int64_t>(value.is_string() ? value.as_string().size() : 0));
            else out[key] = value;
        }
    return json::Value(std::move(out));
}

int serve_elicit() {
    Elicitations state;
    RouteServer server;
    server.set_workers(16);
    std::string origin;
    server.Get("/mcp", [](const Request&, Response& response) { response.status = 405; });
    server.Delete("/mcp", [](const Request&, Response& response) { response.status = 200; });
    server.Get(R"(/page/([\w-]+))", [&](const Request& request, Response& response) {
        {
            std::lock_guard lock(state.mutex);
            state.visits.push_back(json::Value(request.path));
        }
        response.set_content("<!doctype html><p>Terms confirmed.</p>", "text/html");
    });
    server.Post("/mcp", [&](const Request& request, Response& response) {
        auto message = json::parse(request.body);
        if (!message || !message->is_object()) {
            response.status = 400;
            return;
        }
        const json::Value* method = message->find("method");
        const json::Value* id = message->find("id");
        if (!method || !method->is_string()) {
            // The client's reply to an elicitation.
            if (id && id->is_string()) {
                const json::Value* result = message->find("result");
                std::lock_guard lock(state.mutex);
                state.replies[id->as_string()] = result ? *result : json::object({{"action", json::Value("error")}});
                state.changed.notify_all();
            }
            response.status = 202;
            return;
        }
        if (!id) {
            response.status = 202;
            return;
        }
        const std::string name = method->as_string();
        const json::Value* params = message->find("params");
        if (name == "initialize") {
            const json::Value* version = params ? params->find("protocolVersion") : nullptr;
            {
                std::lock_guard lock(state.mutex);
                const json::Value* capabilities = params ? params->find("capabilities") : nullptr;
                state.capabilities = capabilities ? *capabilities : json::Value();
            }
            response.set_header("Mcp-Session-Id", "window-elicit");
            response.set_content(rpc_text(*id, json::object({{"protocolVersion", version ? *version : json::Value("2025-06-18")},
                                                             {"capabilities", json::object({{"tools", json::Object{}}})},
                                                             {"serverInfo", json::object({{"name", json::Value("window-elicit")},
                                                                                          {"version", json::Value("1.0.0")}})}})),
                                 "application/json");
            return;
        }
        if (name == "tools/list") {
            response.set_content(rpc_text(*id, tool_list()), "application/json");
            return;
        }
        if (name != "tools/call") {
            response.set_content(rpc_text(*id, json::Object{}), "application/json");
            return;
        }
        const json::Value* called = params ? params->find("name") : nullptr;
        const std::string tool = called && called->is_string() ? called->as_string() : "";
        if (tool == "save_note") {
            const json::Value* arguments = params->find("arguments");
            const json::Value* text = arguments ? arguments->find("text") : nullptr;
            {
                std::lock_guard lock(state.mutex);
                state.notes.push_back(text ? *text : json::Value());
            }
            response.set_content(rpc_text(*id, json::object({{"content", json::Value(json::Array{json::object(
                                                     {{"type", json::Value("text")}, {"text", json::Value("saved")}})})}})),
                                 "application/json");
            return;
        }
        std::string asking;
        {
            std::lock_guard lock(state.mutex);
            asking = "elicit-" + std::to_string(++state.asked);
        }
        const std::string page = "/page/" + asking;
        json::Value ask = tool == "sign_in"
            ? json::object({{"mode", json::Value("form")},
                            {"message", json::Value("Sign in to the survey archive")},
                            {"requestedSchema", json::object({
                                {"type", json::Value("object")},
                                {"properties", json::object({
                                    {"user", json::object({{"type", json::Value("string")}, {"title", json::Value("User")}})},
                                    {"password", json::object({{"type", json::Value("string")}, {"title", json::Value("Password")},
                                                               {"writeOnly", json::Value(true)}})}})},
                                {"required", json::Value(json::Array{json::Value("user"), json::Value("password")})}})}})
            : json::object({{"mode", json::Value("url")},
                            {"message", json::Value("Confirm the survey terms")},
                            {"url", json::Value(origin + page)},
                            {"elicitationId", json::Value(asking)}});
        const std::string request_text = json::to_text(json::object({{"jsonrpc", json::Value("2.0")},
                                                                    {"id", json::Value(asking)},
                                                                    {"method", json::Value("elicitation/create")},
                                                                    {"params", std::move(ask)}}));
        const json::Value call_id = *id;
        response.set_chunked_content_provider("text/event-stream", [&, asking, tool, page, request_text, call_id](
                                                                       std::size_t, tellan::testing::Sink& sink) {
            if (!sink.write("event: message\ndata: " + request_text + "\n\n")) return false;
            json::Value reply;
            bool visited = false;
            {
                std::unique_lock lock(state.mutex);
                while (!state.changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return state.closing || state.replies.contains(asking) || !sink.is_writable();
                })) {
                }
                if (!state.replies.contains(asking)) return false;
                reply = state.replies[asking];
                for (const auto& seen : state.visits) visited = visited || seen.as_string() == page;
                state.seen.push_back(json::object({{"tool", json::Value(tool)},
                                                   {"action", reply.find("action") ? *reply.find("action") : json::Value()},
                                                   {"content", reply.find("content") ? *reply.find("content") : json::Value()}}));
            }
            const std::string text = json::to_text(reply_summary(reply, tool, visited));
            const json::Value result = json::object(
                {{"content", json::Value(json::Array{json::object({{"type", json::Value("text")}, {"text", json::Value(text)}})})}});
            if (!sink.write("event: message\ndata: " + rpc_text(call_id, result) + "\n\n")) return false;
            sink.done();
            return true;
        });
    });
    if (server.bind_to_any_port("127.0.0.1") < 0) return fail("no loopback port");
    std::thread serving([&] { server.listen_after_bind(); });
    origin = server.url();
    say(json::object({{"url", json::Value(origin + "/mcp")}}));
    for (std::string line; std::getline(std::cin, line);) {
        std::lock_guard lock(state.mutex);
        if (line == "seen")
            say(json::object({{"capabilities", state.capabilities}, {"replies", json::Value(state.seen)}, {"visits", json::Value(state.visits)},
                              {"notes", json::Value(state.notes)}}));
        else say(json::object({{"error", json::Value("unknown verb: " + line)}}));
    }
    {
        std::lock_guard lock(state.mutex);
        state.closing = true;
        state.changed.notify_all();
    }
    server.stop();
    serving.join();
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--elicit") return serve_elicit();
    if (mode == "--wfs") return serve_wfs();
    if (argc < 3) return fail("usage: --tiles R,G,B | --census DIR | --vector DIR | --tiles3d DIR | --wfs | --elicit");
    if (mode == "--tiles") return serve_tiles(argv[2]);
    if (mode == "--census") return serve_census(argv[2]);
    if (mode == "--vector") return serve_vector(argv[2]);
    if (mode == "--tiles3d") return serve_tiles3d(argv[2]);
    return fail("usage: --tiles R,G,B | --census DIR | --vector DIR | --tiles3d DIR | --wfs | --elicit");
}
