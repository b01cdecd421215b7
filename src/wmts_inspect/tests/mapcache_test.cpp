// WMTS inspection against a real MapCache (Debian's mapcache-cgi under lighttpd on a free
// loopback port) serving a GeoTIFF made here: the capabilities in KVP and REST form, the
// matrix sets it writes (GoogleMapsCompatible, WGS84, a 512-pixel grid), a layer with a TIME
// dimension, and tiles fetched through the inspected templates against MapCache's GetTile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers/loopback_socket.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/digest.hpp"
#include "wmts_inspect/wmts_inspect.hpp"

namespace tellan::wmts_inspect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Waits for the tool to finish, for at most 60 seconds. A tool that can't be run and one that
// exits badly both record a non-fatal failure and give false, so the caller has to stop by itself.
bool run_tool(const std::vector<std::string>& argv) {
    process::Launch launch;
    launch.argv = argv;
    launch.keep_env = {"PATH", "HOME"};
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Pipe;
    auto outcome = process::run(launch, std::chrono::seconds(60));
    // A result that exists is reported with the tool's stderr, and one that doesn't with the
    // launch error, since only one of the two can be read.
    EXPECT_TRUE(outcome && outcome->exit.ok()) << argv[0] << ": " << (outcome ? outcome->err : outcome.error());
    return outcome && outcome->exit.ok();
}

// MapCache lists its tilesets in hash order, which changes from one answer to the next.
const json::Value& layer_of(const json::Value& record, std::string_view id) {
    // Static, so that the reference handed back for an unknown id still points at something after
    // the return. A found layer is a reference into record, which therefore has to outlive it.
    static const json::Value none;
    for (const json::Value& layer : record.find("layers")->as_array())
        if (layer.find("id")->as_string() == id) return layer;
    ADD_FAILURE() << "no layer " << id;
    return none;
}

// Replaces the first occurrence of each placeholder: "{z}/{y}/{x}" with z=2, x=2, y=1 becomes
// "2/1/2". A template lacking one of the three makes replace throw std::out_of_range, which fails
// the test.
std::string filled(std::string templ, int z, int x, int y) {
    for (auto [from, to] : {std::pair{"{z}", z}, {"{x}", x}, {"{y}", y}})
        templ.replace(templ.find(from), std::string_view(from).size(), std::to_string(to));
    return templ;
}

// One server and one directory serve the whole suite. A null server_ is the only sign that setup
// did not succeed, and SetUp turns it into a skip for each test.
class MapCacheTest : public ::testing::Test {
protected:
    // Builds the raster, then the two configurations that name it and the port, then starts the
    // server. Every early return leaves server_ null.
    static void SetUpTestSuite() {
        // Checked before dir_ is set, so on a machine without these programs the teardown finds an
        // empty path and removes nothing.
        if (!fs::exists("/usr/lib/cgi-bin/mapcache") || !fs::exists("/usr/sbin/lighttpd")) return;
        dir_ = fs::canonical(fs::temp_directory_path()) / ("tellan-mapcache-" + random_uuid_v4());
        fs::create_directories(dir_ / "tiles");
        // Chosen before anything is written, because the same number goes into base_ and into
        // lighttpd.conf.
        port_ = tellan::testing::free_loopback_port();
        base_ = "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/mapcache";
        // North-east of the origin only, so a tile with its row and column swapped is empty.
        if (!run_tool({"gdal_create", "-of", "GTiff", "-outsize", "64", "64", "-bands", "3", "-ot", "Byte", "-burn", "200",
                       "-burn", "40", "-burn", "60", "-a_srs", "EPSG:3857", "-a_ullr", "1000000", "6000000", "5000000",
                       "2000000", (dir_ / "relief.tif").string()}))
            return;
        // relief has three grids and no dimension, while dated has one grid and two TIME values.
        // The first mercator512 resolution times 512 pixels, 78271.517 * 512, is 40075016.69, the
        // full width of the extent, so its four resolutions are the quadtree levels 0 to 3.
        write_text(dir_ / "mapcache.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<mapcache>
  <source name="relief" type="gdal"><data>)" + (dir_ / "relief.tif").string() + R"(</data></source>
  <cache name="disk" type="disk"><base>)" + (dir_ / "tiles").string() + R"(</base></cache>
  <format name="PNG" type="PNG"><compression>fast</compression></format>
  <format name="JPEG" type="JPEG"><quality>80</quality></format>
  <grid name="mercator512">
    <srs>EPSG:3857</srs>
    <size>512 512</size>
    <extent>-20037508.3427892 -20037508.3427892 20037508.3427892 20037508.3427892</extent>
    <resolutions>78271.51696402048 39135.75848201024 19567.87924100512 9783.93962050256</resolutions>
  </grid>
  <tileset name="relief">
    <metadata><title>Relief test</title><abstract>A small relief</abstract></metadata>
    <source>relief</source><cache>disk</cache>
    <grid>GoogleMapsCompatible</grid><grid>WGS84</grid><grid>mercator512</grid>
    <format>PNG</format><metatile>1 1</metatile>
  </tileset>
  <tileset name="dated">
    <metadata><title>Dated relief</title></metadata>
    <source>relief</source><cache>disk</cache>
    <grid>GoogleMapsCompatible</grid>
    <format>JPEG</format><metatile>1 1</metatile>
    <dimensions>
      <dimension type="values" name="TIME" default="2021-01-01"><value>2020-06-15</value><value>2021-01-01</value></dimension>
    </dimensions>
  </tileset>
  <service type="wmts" enabled="true"/>
  <log_level>warn</log_level>
</mapcache>
)");
        // The empty cgi.assign entry makes lighttpd execute the files under the alias directly,
        // without an interpreter. MapCache finds its configuration through the
        // MAPCACHE_CONFIG_FILE variable, which mod_setenv passes to it.
        write_text(dir_ / "lighttpd.conf",
                   "server.document-root = \"" + dir_.string() + "\"\nserver.port = " + std::to_string(port_) +
                       "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
                       "alias.url = (\"/cgi-bin/\" => \"/usr/lib/cgi-bin/\")\ncgi.assign = (\"\" => \"\")\n"
                       "setenv.add-environment = (\"MAPCACHE_CONFIG_FILE\" => \"" + (dir_ / "mapcache.xml").string() + "\")\n");
        process::Launch launch;
        // With -D lighttpd stays in the foreground, so the child held in server_ is the server
        // itself and not a parent that exits after forking.
        launch.argv = {"/usr/sbin/lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()};
        launch.keep_env = {"PATH"};
        launch.die_with_owner = true;
        auto started = process::Child::start(launch);
        if (!started) return;
        server_ = std::make_unique<process::Child>(std::move(*started));
        // Waits for lighttpd to listen.
        for (int i = 0; i < 100; ++i) {
            // Asking for the capabilities tests more than an open port: a 200 needs lighttpd, the
            // CGI and the MapCache configuration to work together. A hundred tries with 50 ms
            // pauses give it about five seconds, plus the time of the requests.
            auto answer = get(base_ + "/wmts/1.0.0/WMTSCapabilities.xml");
            if (answer && answer->status == 200) return;
            std::this_thread::sleep_for(50ms);
        }
        // The server never answered with 200. Dropping it makes the tests skip instead of failing
        // one by one.
        server_.reset();
    }
    static void TearDownTestSuite() {
        // The server goes first, because its configuration and tile cache lie in the directory
        // removed next.
        server_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "MapCache under lighttpd is not available";
    }

    static std::expected<http::Response, std::string> get(const std::string& url) {
        // Created on the first call and kept, so the polling loop and the tests use the same
        // client.
        static auto client = http::Client::create({});
        return client->get(url);
    }
    // A wrong status records a failure but still returns the body, and a failed request returns an
    // empty string. The test goes on in both cases.
    static std::string body_of(const std::string& url) {
        auto answer = get(url);
        EXPECT_TRUE(answer && answer->status == 200) << url << ": " << (answer ? answer->body : answer.error());
        return answer ? answer->body : std::string();
    }
    // Hands the inspection exactly the bytes MapCache served. A refusal is recorded as a failure
    // and gives a null value.
    static json::Value inspected(const std::string& url, json::Value arguments) {
        auto record = inspect_wmts_capabilities(body_of(url), arguments);
        EXPECT_TRUE(record) << url << ": " << (record ? "" : record.error().message);
        return record ? *record : json::Value();
    }
    // The row is y and the column is x, the reverse of the order of the parameters here. extra is
    // appended as it stands, so it must begin with "&".
    static std::string kvp_tile(const std::string& layer, const std::string& set, int z, int x, int y,
                                const std::string& format, const std::string& extra = "") {
        return body_of(base_ + "/wmts?SERVICE=WMTS&VERSION=1.0.0&REQUEST=GetTile&LAYER=" + layer +
                       "&STYLE=default&TILEMATRIXSET=" + set + "&TILEMATRIX=" + std::to_string(z) +
                       "&TILEROW=" + std::to_string(y) + "&TILECOL=" + std::to_string(x) + "&FORMAT=" + format + extra);
    }

    static inline fs::path dir_;
    static inline int port_ = 0;
    static inline std::string base_;
    static inline std::unique_ptr<process::Child> server_;
};

TEST_F(MapCacheTest, CapabilitiesInBothFormsGiveTheLayersSetsAndTemplatesMapCacheServes) {
    const std::string kvp = base_ + "/wmts?SERVICE=WMTS&REQUEST=GetCapabilities";
    const std::string rest = base_ + "/wmts/1.0.0/WMTSCapabilities.xml";
    const json::Value record = inspected(kvp, json::Value());
    const json::Value from_rest = inspected(rest, json::Value());
    // Layers are paired by id because their order varies between answers. Comparing the JSON text
    // covers every field of the entry at once.
    for (const char* id : {"relief", "dated"})
        EXPECT_EQ(json::to_text(layer_of(record, id)), json::to_text(layer_of(from_rest, id))) << id;
    EXPECT_EQ(record.find("totalMatches")->as_u64(), 2u);
    // Both layers fit on the first page, so there is no next one.
    EXPECT_TRUE(record.find("nextOffset")->is_null());
    const auto& relief = layer_of(record, "relief");
    EXPECT_EQ(relief.find("id")->as_string(), "relief");
    EXPECT_EQ(relief.find("title")->as_string(), "Relief test");
    EXPECT_EQ(relief.find("style")->as_string(), "default");
    EXPECT_EQ(json::to_text(*relief.find("dimensions")), "[]");
    EXPECT_EQ(json::to_text(*relief.find("matrixSets")),
              R"([{"crs":"urn:ogc:def:crs:EPSG:6.3:3857","id":"GoogleMapsCompatible","nativeXyzCompatible":true},)"
              R"({"crs":"urn:ogc:def:crs:EPSG:6.3:4326","id":"WGS84","nativeXyzCompatible":false},)"
              R"({"crs":"urn:ogc:def:crs:EPSG:6.3:3857","id":"mercator512","nativeXyzCompatible":true}])");

    // One tile resource, listed once per compatible set.
    const auto& resources = relief.find("resources")->as_array();
    // Three sets are linked but only two give a resource: WGS84 is listed in matrixSets as
    // incompatible and goes no further.
    ASSERT_EQ(resources.size(), 2u);
    const std::string provider = base_ + "/wmts/1.0.0/relief/default/{TileMatrixSet}/{TileMatrix}/{TileRow}/{TileCol}.png";
    // The zoom limits come from the matrices of each set: the four mercator512 resolutions are
    // levels 0 to 3, hence a maximum of 3.
    const struct {
        std::string set;
        std::uint64_t tile_size, max_zoom;
    } sets[] = {{"GoogleMapsCompatible", 256, 21}, {"mercator512", 512, 3}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& r = resources[i];
        EXPECT_EQ(r.find("format")->as_string(), "image/png");
        EXPECT_EQ(r.find("resourceTemplate")->as_string(), provider);
        EXPECT_TRUE(r.find("renderedImageSupported")->as_bool());
        const auto& candidate = *r.find("candidate");
        EXPECT_EQ(candidate.find("urlTemplate")->as_string(),
                  base_ + "/wmts/1.0.0/relief/default/" + sets[i].set + "/{z}/{y}/{x}.png");
        EXPECT_EQ(candidate.find("tileSize")->as_u64(), sets[i].tile_size) << sets[i].set;
        EXPECT_EQ(candidate.find("minZoom")->as_u64(), 0u) << sets[i].set;
        EXPECT_EQ(candidate.find("maxZoom")->as_u64(), sets[i].max_zoom) << sets[i].set;

        // The candidate's tile is MapCache's own GetTile answer; swapping row and column is not.
        const std::string tile = body_of(filled(candidate.find("urlTemplate")->as_string(), 2, 2, 1));
        // The PNG signature tells an image from an error text that came with status 200.
        EXPECT_TRUE(tile.starts_with("\x89PNG\r\n\x1a\n")) << sets[i].set;
        // EXPECT_TRUE on the comparison keeps the binary tiles out of the failure message, which
        // EXPECT_EQ would print.
        EXPECT_TRUE(tile == kvp_tile("relief", sets[i].set, 2, 2, 1, "image/png")) << sets[i].set;
        EXPECT_FALSE(tile == kvp_tile("relief", sets[i].set, 2, 1, 2, "image/png")) << sets[i].set;
    }

    // The query is in capitals and the id and title are not, so a single match shows that case is
    // ignored.
    const json::Value found = inspected(rest, json::object({{"query", "DATED"}}));
    EXPECT_EQ(found.find("totalMatches")->as_u64(), 1u);
    EXPECT_EQ(found.find("layers")->as_array().at(0).find("id")->as_string(), "dated");
}

TEST_F(MapCacheTest, TheUpperCaseTimeDimensionIsSelectedOrWithholdsTheCandidate) {
    const std::string rest = base_ + "/wmts/1.0.0/WMTSCapabilities.xml";
    auto dated = [&](json::Value arguments) {
        // Returns a copy, as the inspected record is a temporary that is gone when the lambda
        // ends.
        return layer_of(inspected(rest, std::move(arguments)), "dated");
    };
    const json::Value plain = dated(json::Value());
    EXPECT_EQ(json::to_text(*plain.find("dimensions")),
              R"([{"default":"2021-01-01","id":"TIME","valueCount":2,"values":["2020-06-15","2021-01-01"]}])");
    const auto& unchosen = plain.find("resources")->as_array().at(0);
    EXPECT_EQ(unchosen.find("format")->as_string(), "image/jpeg");
    // The advertised default, 2021-01-01, is not filled in silently: without a requested time the
    // candidate stays null.
    EXPECT_TRUE(unchosen.find("requiresTimeSelection")->as_bool());
    EXPECT_TRUE(unchosen.find("candidate")->is_null());

    // Both advertised values, then a well-formed date that MapCache does not list.
    const struct {
        const char* time;
        bool advertised;
    } cases[] = {{"2020-06-15", true}, {"2021-01-01", true}, {"2019-01-01", false}};
    for (const auto& c : cases) {
        const json::Value layer = dated(json::object({{"time", c.time}}));
        const auto& r = layer.find("resources")->as_array().at(0);
        EXPECT_EQ(r.find("timeSelectionAdvertised")->as_bool(), c.advertised) << c.time;
        EXPECT_EQ(r.find("requiresTimeSelection")->as_bool(), !c.advertised) << c.time;
        if (!c.advertised) {
            EXPECT_TRUE(r.find("candidate")->is_null()) << c.time;
            continue;
        }
        const std::string templ = r.find("candidate")->find("urlTemplate")->as_string();
        EXPECT_EQ(templ, base_ + "/wmts/1.0.0/dated/default/" + c.time + "/GoogleMapsCompatible/{z}/{y}/{x}.jpg");
        // At level 3 a tile is 5009377 m wide, so column 4, row 2 spans y from 5009377 to
        // 10018754. The raster reaches up to 6000000 and fills the lower part of it.
        const std::string tile = body_of(filled(templ, 3, 4, 2));
        EXPECT_TRUE(tile.starts_with("\xff\xd8\xff")) << c.time;
        // The time sits in the path of the REST form and in a TIME parameter of the KVP form, and
        // both must give the same bytes.
        EXPECT_TRUE(tile == kvp_tile("dated", "GoogleMapsCompatible", 3, 4, 2, "image/jpeg", std::string("&TIME=") + c.time))
            << c.time;
    }
}

}  // namespace
}  // namespace tellan::wmts_inspect
