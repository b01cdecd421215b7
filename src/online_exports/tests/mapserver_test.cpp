// Online downloads from a real MapServer (Debian's cgi-mapserver under lighttpd on a free
// loopback port): WFS 1.0.0, 1.1.0 and 2.0.0 in GML and GeoJSON, and OGC API Features, read
// completely, exported by the real script and verified; one property is named Exception.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "data_jobs/online_output_verify.hpp"
#include "online_exports/online_kind.hpp"
#include "online_output_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFeatures = 7;

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class MapServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists("/usr/lib/cgi-bin/mapserv") || !fs::exists("/usr/sbin/lighttpd")) return;
        dir_ = fs::canonical(fs::temp_directory_path()) / ("tellan-mapserver-" + random_uuid_v4());
        fs::create_directories(dir_);
        port_ = free_port();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        std::string features;
        for (int i = 1; i <= kFeatures; ++i) {
            const std::string x = std::to_string(116 + i * 0.01);
            const std::string x2 = std::to_string(116 + i * 0.01 + 0.005);
            features += std::string(i > 1 ? "," : "") + R"({"type":"Feature","properties":{"gid":)" + std::to_string(i) +
                        R"(,"name":"road )" + std::to_string(i) + R"(","Exception":"e)" + std::to_string(i) +
                        R"("},"geometry":{"type":"Polygon","coordinates":[[[)" + x + ",40],[" + x + ",40.01],[" + x2 +
                        ",40.01],[" + x + ",40]]]}}";
        }
        write_text(dir_ / "source.geojson", R"({"type":"FeatureCollection","features":[)" + features + "]}");
        data_jobs::testing::run_tool({"ogr2ogr", "-f", "GPKG", "-nln", "roads", (dir_ / "roads.gpkg").string(),
                                      (dir_ / "source.geojson").string()});
        write_text(dir_ / "roads.map", R"(MAP
  NAME "roads"
  EXTENT -180 -90 180 90
  PROJECTION "init=epsg:4326" END
  WEB METADATA
    "wfs_title" "Roads service"
    "wfs_onlineresource" ")" + base_ + R"(/cgi-bin/mapserv?map=)" + (dir_ / "roads.map").string() + R"(&"
    "wfs_enable_request" "*"
    "wfs_srs" "EPSG:4326"
    "wfs_getfeature_formatlist" "geojson"
    "oga_enable_request" "*"
    "oga_onlineresource" ")" + base_ + R"(/cgi-bin/mapserv/roads/ogcapi"
  END END
  OUTPUTFORMAT NAME "geojson" DRIVER "OGR/GEOJSON" MIMETYPE "application/json; subtype=geojson"
    FORMATOPTION "STORAGE=memory" FORMATOPTION "FORM=SIMPLE" END
  LAYER
    NAME "roads" TYPE POLYGON TEMPLATE "unused"
    CONNECTIONTYPE OGR CONNECTION ")" + (dir_ / "roads.gpkg").string() + R"(" DATA "roads"
    PROJECTION "init=epsg:4326" END
    METADATA "wfs_title" "Roads" "wfs_featureid" "gid" "gml_include_items" "all" "gml_types" "auto" "oga_title" "Roads" END
  END
END
)");
        write_text(dir_ / "mapserver.conf", "CONFIG\n  ENV\n    MS_MAP_PATTERN \"^" + dir_.string() +
                                                "/\"\n  END\n  MAPS\n    \"roads\" \"" + (dir_ / "roads.map").string() +
                                                "\"\n  END\nEND\n");
        write_text(dir_ / "lighttpd.conf",
                   "server.document-root = \"" + dir_.string() + "\"\nserver.port = " + std::to_string(port_) +
                       "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
                       "alias.url = (\"/cgi-bin/\" => \"/usr/lib/cgi-bin/\")\ncgi.assign = (\"\" => \"\")\n"
                       "setenv.add-environment = (\"MAPSERVER_CONFIG_FILE\" => \"" + (dir_ / "mapserver.conf").string() + "\")\n");
        process::Launch launch;
        launch.argv = {"/usr/sbin/lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()};
        launch.keep_env = {"PATH"};
        launch.die_with_owner = true;
        auto started = process::Child::start(launch);
        if (!started) return;
        server_ = std::make_unique<process::Child>(std::move(*started));
        auto client = http::Client::create({});
        for (int i = 0; i < 100; ++i) {
            auto answer = client->get(base_ + "/cgi-bin/mapserv/roads/ogcapi?f=json");
            if (answer && answer->status == 200) return;
            std::this_thread::sleep_for(50ms);
        }
        server_.reset();
    }
    static void TearDownTestSuite() {
        server_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "MapServer under lighttpd is not available";
        workspace_ = dir_ / ("workspace-" + random_uuid_v4());
        fs::create_directories(workspace_);
    }

    // No layer named: a WFS with one feature type and an items address each name their own.
    std::expected<json::Value, std::string> download(const std::string& url, records::OnlineSpec& spec,
                                                     std::uint64_t page_size) {
        spec.sourceUrl = url;
        spec.maxFeatures = 100;
        spec.pageSize = page_size;
        spec.outputs = {"geojson", "gpkg"};
        spec = task_engine::online_spec_validate(spec).value();
        data_jobs::DataRun run;
        run.task.id = "t";
        run.task.kind = "online";
        run.task.request = records::DataRequest(spec);
        run.task.outputDir = workspace_ / "out";
        run.task.planHash = sha256_hex(url);
        run.account_id = "user";
        run.cancel = std::make_shared<std::atomic<bool>>(false);
        auto manifest = run_online_task(run, {});
        if (manifest) {
            auto verified = data_jobs::online_output_verify(run.task.outputDir, spec, run.task.planHash);
            EXPECT_TRUE(verified) << url << ": " << verified.error();
            EXPECT_EQ(data_jobs::testing::ogr_feature_count(workspace_ / "out" / "features.gpkg"), kFeatures) << url;
        }
        return manifest;
    }

    static inline fs::path dir_;
    static inline int port_ = 0;
    static inline std::string base_;
    static inline std::unique_ptr<process::Child> server_;
    fs::path workspace_;
};

TEST_F(MapServerTest, EveryProtocolIsReadCompletelyExportedAndVerified) {
    const std::string wfs = base_ + "/cgi-bin/mapserv?map=" + (dir_ / "roads.map").string() + "&service=WFS";
    const struct {
        const char* what;
        std::string url;
        std::string protocol;
        std::uint64_t page_size;
    } cases[] = {
        {"WFS 2.0.0 GML", wfs + "&version=2.0.0", "wfs", 3},
        {"WFS 2.0.0 GeoJSON", wfs + "&version=2.0.0&outputFormat=geojson", "wfs", 3},
        {"WFS 1.1.0 GeoJSON", wfs + "&version=1.1.0&outputFormat=geojson", "wfs", 2},
        {"WFS 1.0.0 GML", wfs + "&version=1.0.0", "wfs", 4},
        {"OGC API Features", base_ + "/cgi-bin/mapserv/roads/ogcapi/collections/roads/items", "ogc-features", 10},
    };
    for (const auto& c : cases) {
        fs::remove_all(workspace_ / "out");
        records::OnlineSpec spec;
        auto manifest = download(c.url, spec, c.page_size);
        ASSERT_TRUE(manifest) << c.what << ": " << manifest.error();
        EXPECT_EQ(manifest->find("featureCount")->as_u64(), static_cast<std::uint64_t>(kFeatures)) << c.what;
        EXPECT_EQ(manifest->find("protocol")->as_string(), c.protocol) << c.what;
        const auto& fields = manifest->find("fields")->as_array();
        EXPECT_NE(std::find(fields.begin(), fields.end(), json::Value("Exception")), fields.end()) << c.what;
    }
    // This MapServer answers its OGC API pages past the first with the first page again (its
    // offset is not applied to this layer): the read refuses instead of exporting repeats.
    fs::remove_all(workspace_ / "out");
    records::OnlineSpec spec;
    auto repeated = download(base_ + "/cgi-bin/mapserv/roads/ogcapi/collections/roads/items", spec, 3);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "服务分页返回重复要素，请重新读取");
    EXPECT_FALSE(fs::exists(workspace_ / "out"));
}

}  // namespace
}  // namespace tellan::online_exports
