// osm_basemap_tile against a loopback HTTPS tile service: coordinates, the week-long cache,
// refused answers and the cache's own failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "app/basemap_tiles.hpp"
#include "census_fixture.hpp"
#include "tellan/base/base64.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;

// The size counts the eight signature bytes, so png(100) is the signature followed by 92 fill
// bytes. A size below eight would cut the signature itself. Apart from the signature nothing here
// is real image data, and different fills let a test tell two tiles apart.
std::string png(std::size_t size, char fill = 'p') {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, fill);
    return bytes;
}

// Tiles at /{z}/{x}/{y}.png over HTTPS on 127.0.0.2, with a certificate made for this run.
class TileService {
public:
    // The steps depend on each other: the key pair must exist before the server is given its
    // paths, the port is bound before the thread starts so that port_ is already set, and the wait
    // at the end keeps a test from sending a request before the server is listening.
    TileService() {
        dir_ = testing::test_root() / "tiles";
        std::filesystem::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        // The address is put in subjectAltName as an IP entry because clients that check the host
        // compare an IP address with that entry. The -nodes option writes the key without a
        // passphrase, so the server can load it unattended.
        EXPECT_TRUE(platform::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_.string(), "-out",
                                           cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.2", "-addext",
                                           "subjectAltName=IP:127.0.0.2"}));
        server_ = std::make_unique<::tellan::testing::RouteServer>(cert_.c_str(), key_.c_str());
        server_->Get(R"(/(\d+)/(\d+)/(\d+)\.png)", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            // The handler runs on a server thread while the test thread changes the answer and
            // reads the counters. The count rises before the status is looked at, so a request
            // answered with 404 counts too.
            std::lock_guard lock(mutex_);
            ++requests_;
            agent_ = req.get_header_value("User-Agent");
            res.status = status_;
            res.set_content(body_, "image/png");
        });
        port_ = server_->bind_to_any_port("127.0.0.2");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping the server makes listen_after_bind return, which lets the join finish. Destroying a
    // thread that is still joinable would end the whole test program.
    ~TileService() {
        server_->stop();
        thread_.join();
    }
    // The status and body change under one lock, so a request sees either the old pair or the new
    // pair. The answer stays in force for later requests until the next call.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string agent() {
        std::lock_guard lock(mutex_);
        return agent_;
    }
    // The port differs from run to run, so the address is built here. The certificate is
    // self-signed and has to be handed over as an extra authority for the HTTPS connection to be
    // accepted.
    void point(BasemapTiles& tiles, const std::filesystem::path& cache) const {
        tiles.service = "https://127.0.0.2:" + std::to_string(port_);
        tiles.extra_ca_file = cert_.string();
        tiles.cache_folder = cache;
    }

private:
    std::filesystem::path dir_, cert_, key_;
    std::unique_ptr<::tellan::testing::RouteServer> server_;
    std::thread thread_;
    int port_ = 0;
    // Guards the status, the request count, the body and the last User-Agent. The port is written
    // before the server thread starts and needs no lock.
    std::mutex mutex_;
    int status_ = 200, requests_ = 0;
    std::string body_ = png(100), agent_;
};

class BasemapTileTest : public ::testing::Test {
protected:
    // Settings and tiles left by an earlier test would change the outcome, so both are removed.
    // The cache folder does not exist after this, which the coordinate test relies on.
    void SetUp() override {
        std::filesystem::remove(testing::test_data_dir() / "network-settings.json");
        std::filesystem::remove_all(cache_);
        service_.point(harness_.state().get<BasemapTiles>(), cache_);
    }
    InvokeReply tile(unsigned z, unsigned x, unsigned y) {
        return harness_.call("osm_basemap_tile", json::object({{"z", z}, {"x", x}, {"y", y}}));
    }
    // Mirrors the cache layout so that tests can plant and inspect files: zoom 3, x 1, y 2 gives
    // osm-basemap/3/1/2.png under the cache folder.
    std::filesystem::path cached(unsigned z, unsigned x, unsigned y) {
        return cache_ / "osm-basemap" / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");
    }
    // Moves only the modification time; the access time, first in the array, stays at now. A
    // negative number of seconds puts the file in the future, so -3600 means one hour ahead.
    void age(const std::filesystem::path& file, long seconds) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        timespec times[2] = {now, {now.tv_sec - seconds, now.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // Base64 text holds no character that JSON must escape, so plain quotes are enough to form the
    // expected JSON string.
    static std::string answer_of(const std::string& bytes) { return "\"" + base64::encode(bytes) + "\""; }

    // Members are built in this order and destroyed in reverse. The proxy variables are therefore
    // cleared before the harness exists, and the service outlives the harness that sends requests
    // to it.
    testing::ClearedProxyVariables cleared_;
    TileService service_;
    testing::AppHarness harness_;
    std::filesystem::path cache_ = testing::test_root() / "basemap-cache";
};

TEST_F(BasemapTileTest, ChecksCoordinatesBeforeTheCacheOrTheNetwork) {
    const char* outside = "Map tile coordinate is outside the supported range";
    // A zoom level z has 2^z tiles per axis, numbered from 0. Zoom 15 ends at 32767, zoom 3 at 7
    // and zoom 0 at 0, so three cases are one past the end. Zoom 16 is refused even for tile 0, 0.
    for (auto [z, x, y] : {std::tuple{16u, 0u, 0u}, std::tuple{15u, 32768u, 0u}, std::tuple{3u, 0u, 8u}, std::tuple{0u, 1u, 0u}})
        EXPECT_TRUE(Rejected(tile(z, x, y), "MAP_TILE_INVALID", outside));
    EXPECT_EQ(service_.requests(), 0);
    EXPECT_FALSE(std::filesystem::exists(cache_));
    EXPECT_TRUE(testing::Resolved(tile(15, 32767, 32767), answer_of(png(100))));
    EXPECT_EQ(service_.agent(), "Tellan-Agent/0.1 (desktop interactive basemap)");
    EXPECT_EQ(tellan::fs::read_file(cached(15, 32767, 32767)).value_or(""), png(100));
}

TEST_F(BasemapTileTest, ServesFreshCacheAndDownloadsStaleOrBrokenTilesAgain) {
    // Fills the empty cache. The service then switches to a longer tile with another fill, so the
    // bytes of each later reply show whether they came from the cache or from a download.
    ASSERT_TRUE(testing::Resolved(tile(3, 1, 2), answer_of(png(100))));
    service_.answer(200, png(200, 'n'));
    struct Case {
        std::string stored;
        long age;
        bool downloaded;
    };
    // A week is 7 * 86,400 = 604,800 seconds. The fresh case stays a few seconds below that so
    // that the time the test itself takes cannot push the file over the limit.
    const Case cases[] = {
        {png(100), 604'799 - 5, false},  // a little under a week old
        {png(100), 604'800, true},       // a week is stale
        {png(100), -3600, true},         // in the future
        {"<html>busy</html>", 0, true},  // fresh but not a tile
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        ASSERT_TRUE(tellan::fs::atomic_write(cached(3, 1, 2), c.stored));
        // Must come after the write, because writing the file sets its modification time to now.
        age(cached(3, 1, 2), c.age);
        // The service's counter runs through the whole test, so each case compares the difference.
        int before = service_.requests();
        EXPECT_TRUE(testing::Resolved(tile(3, 1, 2), answer_of(c.downloaded ? png(200, 'n') : c.stored)));
        EXPECT_EQ(service_.requests() - before, c.downloaded ? 1 : 0);
        EXPECT_EQ(tellan::fs::read_file(cached(3, 1, 2)).value_or(""), c.downloaded ? png(200, 'n') : c.stored);
    }
    for (const auto& entry : std::filesystem::directory_iterator(cached(3, 1, 2).parent_path()))
        EXPECT_EQ(entry.path().extension(), ".png") << "no temporary file is left";
}

TEST_F(BasemapTileTest, RefusedAnswersLeaveTheCacheAlone) {
    struct Case {
        int status;
        std::string body;
        std::string code, message;
    };
    const Case cases[] = {
        {404, png(100), "MAP_TILE_NETWORK", "OpenStreetMap returned HTTP 404 Not Found"},
        {599, png(100), "MAP_TILE_NETWORK", "OpenStreetMap returned HTTP 599 <unknown status code>"},
        {200, png(1'048'577), "MAP_TILE_INVALID", "OpenStreetMap response is not a valid PNG tile"},
        {200, "GIF89a..", "MAP_TILE_INVALID", "OpenStreetMap response is not a valid PNG tile"},
    };
    std::filesystem::create_directories(cached(2, 1, 1).parent_path());
    // The planted text is not a PNG, so it cannot be served from the cache and each case has to
    // ask the service. Finding it unchanged afterwards shows that a refused answer was not stored.
    ASSERT_TRUE(tellan::fs::atomic_write(cached(2, 1, 1), "old"));
    for (const auto& c : cases) {
        service_.answer(c.status, c.body);
        EXPECT_TRUE(Rejected(tile(2, 1, 1), c.code, c.message)) << c.status;
        EXPECT_EQ(tellan::fs::read_file(cached(2, 1, 1)).value_or(""), "old");
    }
    // 1,048,576 bytes is exactly 1 MiB and still accepted; the refused case above is one byte
    // longer.
    service_.answer(200, png(1'048'576));
    EXPECT_TRUE(testing::Resolved(tile(2, 1, 1), answer_of(png(1'048'576))));
}

TEST_F(BasemapTileTest, ACacheThatCannotBeWrittenFailsTheRequest) {
    std::filesystem::create_directories(cache_);
    // A plain file under the folder's name makes it impossible to create the zoom and x folders
    // beneath it. Unlike permission bits, this also holds when the tests run as root.
    ASSERT_TRUE(tellan::fs::atomic_write(cache_ / "osm-basemap", "a file where the folder goes"));
    auto reply = tile(4, 2, 3);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("\"code\":\"MAP_CACHE_ERROR\""), std::string::npos) << reply.json;
    // The one request shows that the tile was downloaded before storing it failed, and that the
    // caller gets the error instead of the tile.
    EXPECT_EQ(service_.requests(), 1);
}

}  // namespace
}  // namespace tellan::app
