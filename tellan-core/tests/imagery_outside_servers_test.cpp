// Imagery jobs against real outside servers on loopback: nginx serving a gdal2tiles pyramid
// over HTTP and over HTTPS with a certificate made for the run, tinyproxy in front of it,
// and TMS, WMTS and ArcGIS exportImage endpoints answering from the same pyramid through GDAL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "helpers/loopback_socket.hpp"
#include "../../bench/support/local_nginx.hpp"
#include "gdal_tools.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tile_server_fixture.hpp"

using namespace std::chrono_literals;
namespace fixtures = tellan::core::testing;
using fixtures::run_program;
using fixtures::TempDir;
using fixtures::TileServer;
namespace stdfs = std::filesystem;

namespace tellan::core {
namespace {

// Order is west, south, east, north in degrees. On the web-mercator grid at zoom 12 this box
// touches columns 3371 to 3373 and rows 1550 to 1553 counted from the north, so 12 tiles.
constexpr std::array<double, 4> kServerArea{116.3, 39.8, 116.5, 40.0};
constexpr int kZoom = 12;

// nginx, the local endpoints and the reference raster all take the folder from this call with the
// same arguments, so served and expected pixels have one source.
stdfs::path server_pyramid() { return fixtures::gdal_tile_folder(kZoom, kZoom, kServerArea[0], kServerArea[1], kServerArea[2], kServerArea[3]); }

// Nothing holds the port once this returns, so a caller has to cope with another process binding
// it first.
int free_port() { return tellan::testing::free_loopback_port(); }

// Waits until something accepts connections on 127.0.0.1:`port`.
bool wait_accepting(int port) {
    // Up to 1000 tries with 10 ms between them: a server that never listens costs at least 10
    // seconds before the false.
    for (int i = 0; i < 1000; ++i) {
        // Each try takes a new socket, because POSIX leaves a socket's state unspecified after a
        // failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The probe connects and closes without sending a request, so it adds no GET line to the
        // proxy log that proxied_requests() counts.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Sets one environment variable for the whole process, or removes it when `value` is null, and
// puts the earlier state back on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive the change.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // An empty optional means the variable did not exist. One that was set to an empty string
        // gets that empty string back instead of being removed.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// gtest builds a new fixture for each test, so each has its own folder, certificate, ports,
// servers and cached reference. A failed ASSERT in SetUp keeps the test body from running. Tests
// take a job from run(), adjust it, execute it, and compare the GeoTIFF with
// reference_checksums().
class OutsideServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert_ = dir_.path() / "cert.pem";
        key_ = dir_.path() / "key.pem";
        // The certificate is self-signed, so the same file later serves as the CA file. Clients
        // match the host against subjectAltName, and -nodes leaves the key without a passphrase so
        // nginx can load it unattended.
        auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-keyout", key_.string(), "-out", cert_.string(), "-days", "1", "-subj",
                                 "/CN=tiles.test", "-addext", "subjectAltName=DNS:tiles.test"});
        ASSERT_EQ(made.exit_code, 0) << made.output;

        // A port taken by another test between the pick and nginx's bind fails the start: pick again.
        std::string failures;
        for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
            http_port_ = free_port();
            // The two picks are independent and may return the same number, which the plain and
            // the TLS server cannot share.
            do https_port_ = free_port();
            while (https_port_ == http_port_);
            const auto folder = dir_.path() / fmt::format("nginx-{}", attempt);
            // Doubled braces come out of fmt as the single braces of nginx blocks. A master
            // started as root hands its workers to an unprivileged account by default; "user
            // root;" keeps their right to read the temporary folders.
            nginx_ = bench::start_local_nginx(
                folder, 1,
                fmt::format("types {{ image/png png; }} server {{ listen 127.0.0.1:{0}; root {2}; }} "
                            "server {{ listen 127.0.0.1:{1} ssl; server_name tiles.test; ssl_certificate {3}; "
                            "ssl_certificate_key {4}; root {2}; }}",
                            http_port_, https_port_, server_pyramid().string(), cert_.string(), key_.string()),
                ::geteuid() == 0 ? "user root;" : "");
            // A started process has not necessarily bound its ports, so both listeners must
            // accept. Resetting nginx_ on failure is what lets the loop run again, and the logs of
            // failed attempts add up for the final assertion.
            if (nginx_ && (!wait_accepting(http_port_) || !wait_accepting(https_port_))) {
                nginx_->kill();
                nginx_.reset();
                std::ifstream log(folder / "error.log");
                failures += std::string(std::istreambuf_iterator<char>(log), {});
            }
        }
        ASSERT_TRUE(nginx_) << failures;

        proxy_port_ = free_port();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before tinyproxy reads it. LogLevel Connect keeps the request lines that
        // proxied_requests() parses.
        std::ofstream(dir_.path() / "tinyproxy.conf")
            << "Port " << proxy_port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n"
            << "MaxClients 64\nLogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n";
        // With -d tinyproxy stays in the foreground, so the child held here is the server itself
        // and not a parent that exits after forking.
        auto proxy = process::Child::start(
            {.argv = {"tinyproxy", "-d", "-c", (dir_.path() / "tinyproxy.conf").string()}, .die_with_owner = true});
        ASSERT_TRUE(proxy) << proxy.error();
        proxy_.emplace(std::move(*proxy));
        ASSERT_TRUE(wait_accepting(proxy_port_));
    }

    // Builds a job that is valid for plain HTTP on loopback; callers override policy, proxy,
    // resolve or scheme before executing it. `out` names the output folder, so jobs within one
    // test need different names. The sink captures the fixture, which must outlive the run.
    ImageryRun run(const std::string& out, const std::string& url_template) {
        ImageryRun r;
        r.source.id = "pyramid";
        r.source.name = "Pyramid";
        r.source.attribution = "gdal2tiles";
        r.source.urlTemplate = url_template;
        r.source.networkPolicy = NetworkPolicy::user_trusted_http;
        r.request.sourceName = r.source.name;
        r.request.tileGrids = {grid_};
        r.request.outputDirectory = dir_.path() / "out" / out;
        r.request.timeLimit = 1h;
        r.request.bounds = kServerArea;
        r.request.maxTiles = 1000;
        // 4 GiB, far above the 12 × 256 × 256 × 4 = 3,145,728 bytes of this area's tiles. The ull
        // suffix matters, as shifting a 32-bit int by 32 is undefined.
        r.request.maxDecodedRgbaBytes = 1ull << 32;
        r.request.wantsGeotiff = true;
        r.sink = [this](const AcquisitionEvent& e) -> CoreResult<void> {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e);
            return {};
        };
        return r;
    }
    // GDAL's own reading of the pyramid over the window the job writes.
    const std::vector<std::string>& reference_checksums() {
        if (reference_.empty()) {
            const auto w = raster_window(kServerArea, grid_, 256).window;
            const auto out = dir_.path() / "reference.tif";
            fixtures::gdal_window_reference(server_pyramid(), kZoom, grid_.xMin, grid_.yMin, w.x, w.y, w.width, w.height, out);
            reference_ = fixtures::gdal_checksums(out);
        }
        return reference_;
    }
    // Reads the whole log anew on each call, so the result covers every proxied GET since SetUp,
    // not just the last job's. An unreadable log counts as no requests.
    std::vector<std::string> proxied_requests() const {
        const auto log = tellan::fs::read_file(dir_.path() / "tinyproxy.log").value_or("");
        std::vector<std::string> out;
        const std::regex request(R"(Request \(file descriptor \d+\): (GET \S+))");
        for (std::sregex_iterator it(log.begin(), log.end(), request), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }

    // Declared before nginx_ and proxy_, so it is destroyed after them; their configuration and
    // logs live in this folder.
    TempDir dir_{"tellan-outside-servers"};
    stdfs::path cert_, key_;
    int http_port_ = 0, https_port_ = 0, proxy_port_ = 0;
    std::optional<process::Child> nginx_, proxy_;
    PlanTileGrid grid_ = tile_range_for_bounds(kServerArea, kZoom, 256).value();
    std::vector<std::string> reference_;
    std::mutex events_mutex_;
    std::vector<AcquisitionEvent> events_;
};

TEST_F(OutsideServersTest, HttpsPyramidFromNginxBecomesABundleGdalAgreesWith) {
    const auto https_template = fmt::format("https://tiles.test:{}/{{z}}/{{x}}/{{y}}.png", https_port_);
    auto r = run("https", https_template);
    r.source.networkPolicy = NetworkPolicy::public_https;
    // Pins the name and port to loopback without DNS, so the URL can carry the host name the
    // certificate was made for.
    r.resolve = {fmt::format("tiles.test:{}:127.0.0.1", https_port_)};
    r.extra_ca_file = cert_.string();
    r.request.wantsMbtiles = true;
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(verify_bundle(r.request.outputDirectory));
    const auto bundle = r.request.outputDirectory;

    // GDAL reads the same pixels from our GeoTIFF as from the pyramid itself.
    const auto tif = bundle / fmt::format("imagery-z{}.tif", kZoom);
    EXPECT_EQ(fixtures::gdal_checksums(tif), reference_checksums());
    const auto w = raster_window(kServerArea, grid_, 256).window;
    const auto again = dir_.path() / "again.tif";
    fixtures::gdal_window_reference(server_pyramid(), kZoom, grid_.xMin, grid_.yMin, w.x, w.y, w.width, w.height, again);
    // The output is searched instead of checking the exit code, because gdalcompare's exit code
    // also counts the differences that are allowed here.
    auto compared = run_program({"gdalcompare.py", again.string(), tif.string()});
    // The files differ as bytes, and GDAL's origin may differ in the last binary digit; no band,
    // pixel, size or projection difference is allowed.
    for (const char* kind : {"Band", "Pixel", "Size", "Projection"})
        EXPECT_EQ(compared.output.find(kind), std::string::npos) << compared.output;

    // sqlite3 finds every plan tile in the MBTiles; sha256sum agrees with the manifest.
    auto count = run_program({"sqlite3", (bundle / "imagery.mbtiles").string(), "SELECT count(*) FROM tiles"});
    EXPECT_EQ(count.output, std::to_string(grid_.tileCount) + "\n");
    for (const auto& asset : manifest->assets) {
        auto sum = run_program({"sha256sum", (bundle / asset.path).string()});
        // sha256sum prints 64 hex digits followed by the file name; only the digits are compared.
        EXPECT_EQ(sum.output.substr(0, 64), asset.sha256) << asset.path;
    }

    // Without our certificate the server is not trusted: a coded TLS failure, no bundle.
    auto untrusted = run("untrusted", https_template);
    untrusted.source.networkPolicy = NetworkPolicy::public_https;
    // Same name mapping as the successful job but no extra_ca_file, so the failure comes from the
    // certificate and not from name lookup.
    untrusted.resolve = r.resolve;
    // The refusal is immediate; the limit only keeps a broken build from hanging here.
    untrusted.request.timeLimit = 30s;
    auto refused = execute_imagery_job(untrusted);
    // Fatal, because the lines below read the error, which exists only when the job failed.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_NETWORK");
    ASSERT_TRUE(refused.error().diagnostic);
    EXPECT_EQ(std::get<NetworkFailure>(*refused.error().diagnostic).cause, NetworkCause::tls);
    EXPECT_FALSE(stdfs::exists(untrusted.request.outputDirectory));
}

TEST_F(OutsideServersTest, TheJobsProxyCarriesEveryRequestAndNothingElseChoosesOne) {
    const auto http_template = fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", http_port_);
    // Proxies named by the environment are never used: the job's choice is set on every handle.
    const std::string dead = fmt::format("http://127.0.0.1:{}", free_port());
    ScopedEnv env[] = {{"http_proxy", dead.c_str()}, {"HTTP_PROXY", dead.c_str()}, {"ALL_PROXY", dead.c_str()},
                       {"all_proxy", dead.c_str()},  {"no_proxy", nullptr},        {"NO_PROXY", nullptr}};

    auto proxied = run("proxied", http_template);
    proxied.proxy = fmt::format("http://127.0.0.1:{}", proxy_port_);
    auto manifest = execute_imagery_job(proxied);
    ASSERT_TRUE(manifest) << manifest.error();
    auto requests = proxied_requests();
    // The total and the distinct count together mean one request per tile: 12 lines with one tile
    // fetched twice would pass here but give 11 distinct URLs below.
    ASSERT_EQ(requests.size(), grid_.tileCount);
    std::set<std::string> distinct(requests.begin(), requests.end());
    EXPECT_EQ(distinct.size(), grid_.tileCount);
    for (const auto& line : requests)
        EXPECT_TRUE(line.starts_with(fmt::format("GET http://127.0.0.1:{}/{}/", http_port_, kZoom))) << line;
    EXPECT_EQ(fixtures::gdal_checksums(proxied.request.outputDirectory / fmt::format("imagery-z{}.tif", kZoom)),
              reference_checksums());

    auto direct = run("direct", http_template);
    auto direct_manifest = execute_imagery_job(direct);
    ASSERT_TRUE(direct_manifest) << direct_manifest.error();
    // The log keeps growing over the test, so an unchanged count shows that the job without a
    // proxy went straight to nginx; otherwise it would have doubled.
    EXPECT_EQ(proxied_requests().size(), grid_.tileCount);
}

// Three URL styles lead to the same tiles, so each job must produce the reference raster. Handlers
// refer to locals of this test, which are declared before the server and so outlive it.
TEST_F(OutsideServersTest, TmsWmtsAndExportImageEndpointsGiveTheSameRaster) {
    const auto folder = server_pyramid();
    // Counts export requests and numbers their crop files; atomic so that handlers on different
    // threads can share it.
    std::atomic<int> exports{0};
    auto tile_file = [&](const std::string& z, const std::string& x, const std::string& y) {
        return folder / z / x / (y + ".png");
    };
    auto send_file = [](::tellan::testing::Response& res, const stdfs::path& file) {
        auto bytes = tellan::fs::read_file(file);
        if (!bytes) {
            res.status = 404;
            return;
        }
        res.set_content(*bytes, "image/png");
    };
    // The map service crops its raster (GDAL's view of the pyramid) to the asked box with GDAL.
    const auto service_raster = dir_.path() / "service.xml";
    // The data window is the whole web-mercator square with one tile at level 0, so level 12 has
    // 4096 tiles a side and about 38.22 m per pixel. In the format string `${{z}}` becomes `${z}`,
    // which GDAL fills in. YOrigin top matches the row numbers in the file names.
    fixtures::write_bytes(service_raster,
                         fmt::format("<GDAL_WMS><Service name=\"TMS\"><ServerUrl>file://{}/${{z}}/${{x}}/${{y}}.png"
                                     "</ServerUrl></Service><DataWindow><UpperLeftX>-20037508.342789244</UpperLeftX>"
                                     "<UpperLeftY>20037508.342789244</UpperLeftY><LowerRightX>20037508.342789244"
                                     "</LowerRightX><LowerRightY>-20037508.342789244</LowerRightY><TileLevel>{}"
                                     "</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY><YOrigin>top"
                                     "</YOrigin></DataWindow><Projection>EPSG:3857</Projection><BlockSizeX>256"
                                     "</BlockSizeX><BlockSizeY>256</BlockSizeY><BandsCount>4</BandsCount></GDAL_WMS>",
                                     folder.string(), kZoom));
    TileServer server;
    for (auto x = grid_.xMin; x <= grid_.xMax; ++x)
        for (auto y = grid_.yMin; y <= grid_.yMax; ++y) {
            // TMS counts rows from the south: at zoom 12, file row 1550 is asked for as 4095 -
            // 1550 = 2545.
            const auto flipped = (1u << kZoom) - 1 - y;
            // Captured by value because the handler runs after x and y have moved on.
            server.on(fmt::format("/tms/{}/{}/{}.png", kZoom, x, flipped), [=](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                send_file(res, tile_file(std::to_string(kZoom), std::to_string(x), std::to_string(y)));
            });
        }
    server.on("/wmts", [&](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        if (req.get_param_value("SERVICE") != "WMTS" || req.get_param_value("REQUEST") != "GetTile") {
            res.status = 400;
            return;
        }
        send_file(res, tile_file(req.get_param_value("TILEMATRIX"), req.get_param_value("TILECOL"),
                                 req.get_param_value("TILEROW")));
    });
    server.on("/arcgis/rest/services/Pyramid/ImageServer/exportImage",
              [&](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
                  // The template for this case supplies only format=png, so the job itself must
                  // add f, bboxSR, imageSR, size and bbox; anything else gets a 400.
                  double minx = 0, miny = 0, maxx = 0, maxy = 0;
                  if (req.get_param_value("f") != "image" || req.get_param_value("bboxSR") != "3857" ||
                      req.get_param_value("imageSR") != "3857" || req.get_param_value("size") != "256,256" ||
                      std::sscanf(req.get_param_value("bbox").c_str(), "%lf,%lf,%lf,%lf", &minx, &miny, &maxx,
                                  &maxy) != 4) {
                      res.status = 400;
                      return;
                  }
                  // A new number per request keeps simultaneous exports from writing over each
                  // other's file.
                  const auto crop = dir_.path() / fmt::format("crop-{}.png", ++exports);
                  // bbox arrives as minx, miny, maxx, maxy, but -projwin wants upper left then
                  // lower right, hence minx, maxy, maxx, miny. Seventeen significant digits carry
                  // a double through text unchanged, so the crop stays on tile edges.
                  auto cut = run_program({"gdal_translate", "-q", "-of", "PNG", "-projwin", fmt::format("{:.17g}", minx),
                                          fmt::format("{:.17g}", maxy), fmt::format("{:.17g}", maxx),
                                          fmt::format("{:.17g}", miny), "-outsize", "256", "256",
                                          service_raster.string(), crop.string()});
                  if (cut.exit_code != 0) {
                      res.status = 500;
                      res.set_content(cut.output, "text/plain");
                      return;
                  }
                  send_file(res, crop);
              });

    struct Case {
        const char* name;
        std::string url_template;
        TileScheme scheme;
    };
    const Case cases[] = {
        {"TMS rows", server.url("/tms/{z}/{x}/{y}.png"), TileScheme::tms},
        {"WMTS key-value request",
         server.url("/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=pyramid&STYLE=default&"
                    "TILEMATRIXSET=GoogleMapsCompatible&TILEMATRIX={z}&TILEROW={y}&TILECOL={x}&FORMAT=image%2Fpng"),
         TileScheme::xyz},
        {"ArcGIS exportImage", server.url("/arcgis/rest/services/Pyramid/ImageServer/exportImage?format=png"),
         TileScheme::xyz},
    };
    // Only the TMS case numbers rows from the south; the others use xyz. The case name is also the
    // output folder, so names must differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.name, c.url_template);
        r.source.scheme = c.scheme;
        auto manifest = execute_imagery_job(r);
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->quality.missingTiles, 0u);
        ASSERT_TRUE(verify_bundle(r.request.outputDirectory));
        EXPECT_EQ(fixtures::gdal_checksums(r.request.outputDirectory / fmt::format("imagery-z{}.tif", kZoom)),
                  reference_checksums());
    }
    // Only the exportImage case raises this counter, and a repeated request would raise it too, so
    // equality means exactly one export per tile.
    EXPECT_EQ(exports.load(), static_cast<int>(grid_.tileCount));
}

}  // namespace
}  // namespace tellan::core
