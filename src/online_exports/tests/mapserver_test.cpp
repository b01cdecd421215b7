// Online downloads from a real MapServer (Debian's cgi-mapserver under lighttpd on a free
// loopback port) over a GeoPackage and a shapefile: WFS 1.0.0, 1.1.0 and 2.0.0 in GML and
// GeoJSON, and OGC API Features; and from a loopback ArcGIS REST service answering from the
// same roads. Each layer is read completely, exported by the real script, verified, checked
// by validate_gpkg.py and compared with the roads served; one property is named Exception.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "data_jobs/online_output_verify.hpp"
#include "helpers/loopback_socket.hpp"
#include "loopback_service.hpp"
#include "online_exports/online_kind.hpp"
#include "online_inputs/discovery.hpp"
#include "online_output_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using online_inputs::testing::LoopbackService;
using online_inputs::testing::Reply;
using online_inputs::testing::SeenRequest;

// Runs a table of layer addresses through export_checked, which builds the request, calls
// run_online_task and, when a bundle comes back, compares it with roads(). The same roads() feeds
// the servers: SetUpTestSuite writes them as GeoJSON and converts them for MapServer, while
// ArcgisRoads answers from them in memory, so a difference in the output comes from the read or
// the export. The MapServer tests share one static server and folder, and are skipped when it does
// not answer. An existing output folder would be refused, so cases remove it before they run.
constexpr int kFeatures = 7;
constexpr const char* kValidateGpkg = "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_gpkg.py";

// The roads every service answers from: a clockwise triangle each, as ArcGIS writes outer rings.
struct Road {
    int gid;
    std::string name;
    std::string exception;
    // Closed: the first corner is written again at the end, so a triangle holds four positions.
    // The area sum in ring_turns and the corner comparison both count on it.
    std::vector<std::pair<double, double>> ring;
};

std::vector<Road> roads() {
    std::vector<Road> out;
    for (int i = 1; i <= kFeatures; ++i) {
        // Road 1 runs (116.01, 40), (116.01, 40.01), (116.015, 40.01) and back. The step of 0.01
        // is twice the width of 0.005, so no two roads touch.
        const double x = 116 + i * 0.01;
        out.push_back({i, "road " + std::to_string(i), "e" + std::to_string(i),
                       {{x, 40}, {x, 40.01}, {x + 0.005, 40.01}, {x, 40}}});
    }
    return out;
}

// Wraps the single ring in one more array. GeoJSON's Polygon coordinates and Esri's rings share
// this nesting, so roads_geojson and ArcgisRoads both use it unchanged.
json::Value ring_value(const Road& road) {
    json::Array ring;
    for (auto [x, y] : road.ring) ring.push_back(json::array({x, y}));
    return json::array({json::Value(std::move(ring))});
}

std::string roads_geojson() {
    json::Array features;
    for (const Road& r : roads())
        features.push_back(json::object(
            {{"type", "Feature"},
             {"properties", json::object({{"gid", r.gid}, {"name", r.name}, {"Exception", r.exception}})},
             {"geometry", json::object({{"type", "Polygon"}, {"coordinates", ring_value(r)}})}}));
    return json::to_text(json::object({{"type", "FeatureCollection"}, {"features", json::Value(std::move(features))}}));
}

// gid, name, Exception and the sorted ring corners of every feature of an exported GeoJSON.
using RoadRows = std::map<int, std::pair<std::string, std::vector<std::pair<double, double>>>>;

// Builds the expected side of the comparison. Sorting drops the ring's direction, which the export
// reverses and ring_turns checks separately, yet keeps the closing corner: road 1 becomes (116.01,
// 40) twice, then (116.01, 40.01) and (116.015, 40.01). A lost or added corner therefore still
// shows.
RoadRows rows_of_roads() {
    RoadRows rows;
    for (const Road& r : roads()) {
        std::vector<std::pair<double, double>> corners;
        for (auto [x, y] : r.ring) corners.emplace_back(std::round(x * 1e9) / 1e9, std::round(y * 1e9) / 1e9);
        std::ranges::sort(corners);
        rows[r.gid] = {r.name + "|" + r.exception, corners};
    }
    return rows;
}

// Reads the exported side into the same form as rows_of_roads. Text that does not parse gives an
// empty map, which differs from the seven expected rows and so fails the comparison. Rows are
// keyed by id, so a feature exported twice would overwrite itself here; the string from
// ring_turns, with an entry per feature, would grow instead.
RoadRows rows_of_export(const fs::path& geojson) {
    std::ifstream in(geojson);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto document = json::parse(text);
    RoadRows rows;
    if (!document) return rows;
    for (const json::Value& f : document->find("features")->as_array()) {
        const json::Value& p = f["properties"];
        // The paths shapefile carries the id as road_id in place of gid. Either name gives the
        // same number, so one set of expected rows serves the three layers.
        const json::Value& gid = p.find("gid") ? p["gid"] : p["road_id"];
        const int id = gid.is_string() ? std::stoi(gid.as_string()) : static_cast<int>(gid.to_f64());
        std::vector<std::pair<double, double>> corners;
        for (const json::Value& ring : f["geometry"]["coordinates"].as_array())
            for (const json::Value& c : ring.as_array()) {
                // Nine decimals: what every protocol carries of these coordinates.
                auto round = [](double v) { return std::round(v * 1e9) / 1e9; };
                corners.emplace_back(round(c.as_array()[0].to_f64()), round(c.as_array()[1].to_f64()));
            }
        std::ranges::sort(corners);
        rows[id] = {p["name"].as_string() + "|" + p["Exception"].as_string(), corners};
    }
    return rows;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The turn of every ring of an exported GeoJSON's polygons, in file order: "+" for
// counter-clockwise, "-" for clockwise; each polygon's rings between brackets.
std::string ring_turns(const fs::path& geojson) {
    std::ifstream in(geojson);
    auto document = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
    if (!document) return "unreadable";
    auto polygon_turns = [](const json::Value& rings) {
        std::string out = "[";
        for (const json::Value& ring : rings.as_array()) {
            const json::Array& p = ring.as_array();
            double twice_area = 0;
            // Shoelace sum over neighbouring corners; the ring is closed, so no extra term joins
            // the last to the first. For a road as written, measured from its first corner, the
            // terms are 0, -0.005 * 0.01 and 0, so the sum is -0.00005 and the turn is "-";
            // reversed, it is "+". Testing i + 1 rather than p.size() - 1 keeps an empty ring from
            // wrapping the unsigned size.
            for (std::size_t i = 0; i + 1 < p.size(); ++i)
                twice_area += p[i].as_array()[0].to_f64() * p[i + 1].as_array()[1].to_f64() -
                              p[i + 1].as_array()[0].to_f64() * p[i].as_array()[1].to_f64();
            out += twice_area > 0 ? "+" : "-";
        }
        return out + "]";
    };
    std::string turns;
    for (const json::Value& f : document->find("features")->as_array()) {
        const json::Value& g = f["geometry"];
        if (g["type"].as_string() == "Polygon") turns += polygon_turns(g["coordinates"]);
        else
            for (const json::Value& polygon : g["coordinates"].as_array()) turns += polygon_turns(polygon);
    }
    return turns;
}


// The layer named by the address (typeNames, the items path, the ArcGIS layer id) or by
// `layer`, downloaded into workspace/out; a bundle made is verified, checked by GDAL and
// validate_gpkg.py and compared with the roads.
std::expected<json::Value, std::string> export_checked(const fs::path& workspace, const std::string& url,
                                                       records::OnlineSpec& spec, std::uint64_t page_size,
                                                       std::optional<std::string> layer = std::nullopt) {
    spec.sourceUrl = url;
    spec.layer = std::move(layer);
    spec.maxFeatures = 100;
    spec.pageSize = page_size;
    spec.outputs = {"geojson", "gpkg"};
    // The validated form replaces the caller's spec, so the run and online_output_verify are given
    // the same request. The fields have to be set before this; a request that validation rejects
    // makes value() throw, which ends the test as a failure.
    spec = task_engine::online_spec_validate(spec).value();
    data_jobs::DataRun run;
    run.task.id = "t";
    run.task.kind = "online";
    run.task.request = records::DataRequest(spec);
    run.task.outputDir = workspace / "out";
    run.task.planHash = sha256_hex(url);
    run.account_id = "user";
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    auto manifest = run_online_task(run, {});
    // A failed run goes back unchecked, so callers can expect a particular refusal. The checks on
    // a bundle are EXPECTs, since ASSERT needs a function returning void; after a mismatch the
    // remaining checks still run.
    if (manifest) {
        const fs::path out = run.task.outputDir;
        auto verified = data_jobs::online_output_verify(out, spec, run.task.planHash);
        EXPECT_TRUE(verified) << url << ": " << verified.error();
        EXPECT_EQ(data_jobs::testing::ogr_feature_count(out / "features.gpkg"), kFeatures) << url;
        // validate_gpkg.py prints nothing and exits 0 for a conforming GeoPackage.
        EXPECT_EQ(data_jobs::testing::run_tool({"python3", kValidateGpkg, (out / "features.gpkg").string()}), "") << url;
        EXPECT_EQ(rows_of_export(out / "features.geojson"), rows_of_roads()) << url;
        // Clockwise as the roads were written, counter-clockwise as GeoJSON is read.
        std::string counter_clockwise;
        for (int i = 0; i < kFeatures; ++i) counter_clockwise += "[+]";
        EXPECT_EQ(ring_turns(out / "features.geojson"), counter_clockwise) << url;
        EXPECT_EQ(ring_turns(out / "preview.geojson"), counter_clockwise) << url;
    }
    return manifest;
}

class MapServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists("/usr/lib/cgi-bin/mapserv") || !fs::exists("/usr/sbin/lighttpd")) return;
        dir_ = fs::canonical(fs::temp_directory_path()) / ("tellan-mapserver-" + random_uuid_v4());
        fs::create_directories(dir_);
        port_ = tellan::testing::free_loopback_port();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        // The file's base name becomes the OGR layer name, and the SQL for paths below selects
        // from it as source; renaming the file would break that query.
        write_text(dir_ / "source.geojson", roads_geojson());
        data_jobs::testing::run_tool({"ogr2ogr", "-f", "GPKG", "-nln", "roads", (dir_ / "roads.gpkg").string(),
                                      (dir_ / "source.geojson").string()});
        // Shapefile field names are limited to ten characters. Exception has nine and road_id
        // seven, so both survive the conversion unchanged.
        data_jobs::testing::run_tool({"ogr2ogr", "-f", "ESRI Shapefile", "-nln", "lanes", (dir_ / "lanes.shp").string(),
                                      (dir_ / "source.geojson").string()});
        // The same roads with no property a WFS read sorts by.
        data_jobs::testing::run_tool({"ogr2ogr", "-f", "ESRI Shapefile", "-nln", "paths", "-dialect", "SQLite", "-sql",
                                      "SELECT gid AS road_id, name, Exception, geometry FROM source",
                                      (dir_ / "paths.shp").string(), (dir_ / "source.geojson").string()});
        // The raw literals break off inside quoted map-file values, so the C++ strings joined
        // between them land within the quotes. The WFS address ends in & because a client appends
        // its own parameters after map=. The roads layer reads the GeoPackage through OGR, while
        // lanes and paths read shapefiles directly, so the same query can be answered differently
        // by layer.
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
  LAYER
    NAME "lanes" TYPE POLYGON TEMPLATE "unused" DATA ")" + (dir_ / "lanes").string() + R"("
    PROJECTION "init=epsg:4326" END
    METADATA "wfs_title" "Lanes" "wfs_featureid" "gid" "gml_include_items" "all" "gml_types" "auto" "oga_title" "Lanes" END
  END
  LAYER
    NAME "paths" TYPE POLYGON TEMPLATE "unused" DATA ")" + (dir_ / "paths").string() + R"("
    PROJECTION "init=epsg:4326" END
    METADATA "wfs_title" "Paths" "wfs_featureid" "road_id" "gml_include_items" "all" "gml_types" "auto" END
  END
END
)");
        // MS_MAP_PATTERN is a regular expression that the map= parameter must match, and this one
        // admits maps under the suite's folder. The MAPS entry gives the map the short name roads,
        // which the OGC API addresses use in their path.
        write_text(dir_ / "mapserver.conf", "CONFIG\n  ENV\n    MS_MAP_PATTERN \"^" + dir_.string() +
                                                "/\"\n  END\n  MAPS\n    \"roads\" \"" + (dir_ / "roads.map").string() +
                                                "\"\n  END\nEND\n");
        // The empty pair in cgi.assign runs the aliased mapserv program itself, with no
        // interpreter in front. MapServer finds its configuration through MAPSERVER_CONFIG_FILE,
        // so without mod_setenv it would not know the short name roads.
        write_text(dir_ / "lighttpd.conf",
                   "server.document-root = \"" + dir_.string() + "\"\nserver.port = " + std::to_string(port_) +
                       "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
                       "alias.url = (\"/cgi-bin/\" => \"/usr/lib/cgi-bin/\")\ncgi.assign = (\"\" => \"\")\n"
                       "setenv.add-environment = (\"MAPSERVER_CONFIG_FILE\" => \"" + (dir_ / "mapserver.conf").string() + "\")\n");
        process::Launch launch;
        // -D keeps lighttpd in the foreground. As a daemon it would fork away, and the Child held
        // in server_ would no longer stand for the running server.
        launch.argv = {"/usr/sbin/lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()};
        launch.keep_env = {"PATH"};
        launch.die_with_owner = true;
        auto started = process::Child::start(launch);
        if (!started) return;
        server_ = std::make_unique<process::Child>(std::move(*started));
        auto client = http::Client::create({});
        // Tries up to 100 times with 50 ms between, so about five seconds plus the requests' own
        // time. Asking for the OGC API page rather than testing the port shows that lighttpd, the
        // CGI program and the map work together; without a 200 in that time server_ is reset and
        // the tests are skipped.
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

    std::expected<json::Value, std::string> download(const std::string& url, records::OnlineSpec& spec,
                                                     std::uint64_t page_size) {
        return export_checked(workspace_, url, spec, page_size);
    }

    static inline fs::path dir_;
    static inline int port_ = 0;
    static inline std::string base_;
    static inline std::unique_ptr<process::Child> server_;
    fs::path workspace_;
};

TEST_F(MapServerTest, EveryProtocolIsReadCompletelyExportedAndVerified) {
    const std::string map = base_ + "/cgi-bin/mapserv?map=" + (dir_ / "roads.map").string() + "&service=WFS";
    // WFS 2.0.0 names its feature types with the ms prefix.
    const std::string roads = map + "&typeName=roads";
    const std::string lanes = map + "&typeName=lanes";
    const std::string roads2 = map + "&typeNames=ms:roads";
    const std::string paths = map + "&typeName=paths";
    const std::string paths2 = map + "&typeNames=ms:paths";
    const std::string ogcapi = base_ + "/cgi-bin/mapserv/roads/ogcapi/collections/";
    const struct {
        const char* what;
        std::string url;
        std::string protocol;
        // Chosen against seven roads: 2 gives pages of 2, 2, 2 and 1, 3 gives 3, 3 and 1, and 4
        // gives 4 and 3, so the last page is a short one. The 10 used for the roads collection
        // fits them on one page, because paging that collection is refused, as tested at the end.
        std::uint64_t page_size;
    } cases[] = {
        {"WFS 2.0.0 GML", roads2 + "&version=2.0.0", "wfs", 3},
        {"WFS 2.0.0 GeoJSON", roads2 + "&version=2.0.0&outputFormat=geojson", "wfs", 3},
        {"WFS 1.1.0 GML", roads + "&version=1.1.0", "wfs", 2},
        {"WFS 1.1.0 GeoJSON", roads + "&version=1.1.0&outputFormat=geojson", "wfs", 2},
        {"WFS 1.0.0 GML", roads + "&version=1.0.0", "wfs", 4},
        {"WFS 1.0.0 GeoJSON", roads + "&version=1.0.0&outputFormat=geojson", "wfs", 4},
        {"OGC API Features", ogcapi + "roads/items", "ogc-features", 10},
        {"shapefile, WFS 2.0.0 GML", paths2 + "&version=2.0.0", "wfs", 3},
        {"shapefile, WFS 2.0.0 GeoJSON", paths2 + "&version=2.0.0&outputFormat=geojson", "wfs", 3},
        {"shapefile, WFS 1.1.0 GML", paths + "&version=1.1.0", "wfs", 2},
        {"shapefile, WFS 1.1.0 GeoJSON", paths + "&version=1.1.0&outputFormat=geojson", "wfs", 2},
        {"shapefile, WFS 1.0.0 GML", paths + "&version=1.0.0", "wfs", 4},
        {"shapefile, OGC API Features", ogcapi + "lanes/items", "ogc-features", 3},
    };
    for (const auto& c : cases) {
        fs::remove_all(workspace_ / "out");
        records::OnlineSpec spec;
        auto manifest = download(c.url, spec, c.page_size);
        ASSERT_TRUE(manifest) << c.what << ": " << manifest.error();
        EXPECT_EQ(manifest->find("featureCount")->as_u64(), static_cast<std::uint64_t>(kFeatures)) << c.what;
        EXPECT_EQ(manifest->find("protocol")->as_string(), c.protocol) << c.what;
        const auto& fields = manifest->find("fields")->as_array();
        // WFS error reports also use Exception as an element name, so a layer with such a property
        // shows that data is not mistaken for a refusal.
        EXPECT_NE(std::find(fields.begin(), fields.end(), json::Value("Exception")), fields.end()) << c.what;
    }
    // A shapefile layer with a gid: the read sorts by it, which MapServer refuses for shapefiles.
    fs::remove_all(workspace_ / "out");
    records::OnlineSpec sorted;
    auto unsortable = download(map + "&typeName=lanes&version=1.1.0", sorted, 3);
    ASSERT_FALSE(unsortable);
    EXPECT_EQ(unsortable.error(), "WFS 服务拒绝查询，请检查图层、条件或认证");
    EXPECT_FALSE(fs::exists(workspace_ / "out"));
    // This MapServer answers its OGC API pages past the first with the first page again (its
    // offset is not applied to this layer): the read refuses instead of exporting repeats.
    fs::remove_all(workspace_ / "out");
    records::OnlineSpec spec;
    // The first page holds three of seven features, so the read must ask again and gets the same
    // three. Counting alone would see enough features by the third page, so repeats have to be
    // noticed by the features themselves.
    auto repeated = download(ogcapi + "roads/items", spec, 3);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "服务分页返回重复要素，请重新读取");
    EXPECT_FALSE(fs::exists(workspace_ / "out"));
}

// An ArcGIS REST service over the roads: the service and layer descriptions, the id query
// and id batches, cut at `transfer_limit` with exceededTransferLimit as ArcGIS does.
struct ArcgisRoads {
    std::string kind = "FeatureServer";
    std::size_t transfer_limit = 1000;
    std::optional<int> drop;    // left out of its batch
    std::optional<int> repeat;  // answered twice in its batch
    // Ids asked for in each batch, in order and before a cut or drop; compared for refused runs
    // too, to show where the read stopped.
    std::vector<std::size_t> batches;

    std::string root() const { return "/rest/services/Roads/" + kind; }
    // Routes by exact path, and other paths get 404. A query asks either for the id list or for
    // one batch of ids. Requests for descriptions and the id list leave batches untouched, so
    // discovery ahead of the download does not disturb the recorded sizes.
    Reply answer(const SeenRequest& r) {
        const std::string fields =
            R"("fields":[{"name":"OBJECTID","type":"esriFieldTypeOID"},{"name":"gid","type":"esriFieldTypeInteger"},)"
            R"({"name":"name","type":"esriFieldTypeString"},{"name":"Exception","type":"esriFieldTypeString"}])";
        if (r.path == root())
            return Reply{200, R"({"layers":[{"id":0,"name":"Roads","geometryType":"esriGeometryPolygon"}]})"};
        if (r.path == root() + "/0")
            return Reply{200, R"({"id":0,"name":"Roads","geometryType":"esriGeometryPolygon",)" + fields + "}"};
        if (r.path != root() + "/0/query") return Reply{404, ""};
        // The id list names all seven roads even when drop or repeat is set. That is what lets a
        // reader hold a batch's answer against the ids it asked for.
        if (r.param("returnIdsOnly") == "true") {
            std::string ids;
            for (const Road& road : roads()) ids += (ids.empty() ? "" : ",") + std::to_string(road.gid);
            return Reply{200, R"({"objectIdFieldName":"OBJECTID","objectIds":[)" + ids + "]}"};
        }
        std::vector<int> asked;
        std::stringstream in(r.param("objectIds"));
        for (std::string id; std::getline(in, id, ',');) asked.push_back(std::stoi(id));
        batches.push_back(asked.size());
        const bool cut = asked.size() > transfer_limit;
        // With a limit of 2, a batch of 1, 2, 3, 4, 5 shrinks to 1, 2 and is flagged. The case
        // that does this expects batches of 5, 2, 2, 2 and 1: after the cut one, 2 + 2 + 2 + 1 = 7
        // ids are asked for, as many as there are roads.
        if (cut) asked.resize(transfer_limit);
        std::vector<int> answered;
        for (int id : asked) {
            if (id == drop) continue;
            answered.push_back(id);
            if (id == repeat) answered.push_back(id);
        }
        json::Array features;
        const auto all = roads();
        for (int id : answered) {
            // Ids run from 1 and positions from 0. An id outside 1 to 7 would read past the
            // vector, so the id list above must stay in step with roads().
            const Road& road = all[static_cast<std::size_t>(id - 1)];
            features.push_back(json::object(
                {{"attributes", json::object({{"OBJECTID", road.gid}, {"gid", road.gid}, {"name", road.name},
                                              {"Exception", road.exception}})},
                 {"geometry", json::object({{"rings", ring_value(road)}})}}));
        }
        return Reply{200, R"({"objectIdFieldName":"OBJECTID","geometryType":"esriGeometryPolygon",)"
                          R"("spatialReference":{"wkid":4326,"latestWkid":4326},)" +
                              fields + R"(,"features":)" + json::to_text(json::Value(std::move(features))) +
                              (cut ? R"(,"exceededTransferLimit":true})" : "}")};
    }
};

TEST(ArcgisExport, LayersOfTheRoadsAreDiscoveredReadInBatchesExportedAndVerified) {
    const fs::path workspace = fs::temp_directory_path() / ("tellan-arcgis-export-" + random_uuid_v4());
    fs::create_directories(workspace);
    const struct {
        const char* what;
        ArcgisRoads service;
        bool by_discovered_query;  // else the service address and layer id 0
        std::uint64_t page_size;
        // Dropping id 5 is noticed in the second batch (4, 5, 6), so the third is not asked for
        // and the sizes are 3 and 3. Repeating id 2 spoils the first batch, leaving a single 3.
        std::vector<std::size_t> batches;
        std::optional<std::string> error;
    } cases[] = {
        {"FeatureServer, discovered query address", {}, true, 3, {3, 3, 1}, std::nullopt},
        {"MapServer, layer id, cut transfers", {.kind = "MapServer", .transfer_limit = 2}, false, 5, {5, 2, 2, 2, 1},
         std::nullopt},
        {"feature missing from a batch", {.drop = 5}, true, 3, {3, 3}, "查询期间要素缺失或变化，请重新读取"},
        {"feature answered twice", {.repeat = 2}, true, 3, {3}, "查询期间要素缺失或变化，请重新读取"},
    };
    // Copied, since answer() records into the service and the table is const. The copy is declared
    // before the LoopbackService whose handler refers to it, so it outlives that handler.
    for (auto c : cases) {
        LoopbackService service([&](const SeenRequest& r) { return c.service.answer(r); });
        // Discovery names the one layer with its query address, without going through it.
        auto client = online_inputs::open_online_address(service.base() + c.service.root());
        ASSERT_TRUE(client);
        auto described = online_inputs::discover_online_service(*client);
        ASSERT_TRUE(described) << c.what << ": " << described.error();
        EXPECT_EQ((*described)["kind"], json::Value("arcgis-service")) << c.what;
        const auto& layers = (*described)["layers"].as_array();
        ASSERT_EQ(layers.size(), 1u) << c.what;
        EXPECT_EQ(layers[0]["name"], json::Value("0")) << c.what;
        const std::string query = layers[0]["queryUrl"].as_string();
        EXPECT_EQ(query, service.base() + c.service.root() + "/0/query?f=json") << c.what;

        fs::remove_all(workspace / "out");
        records::OnlineSpec spec;
        // Two ways to name the same layer: the query address carries the id in its path, while the
        // service address needs it passed as "0". Both must end with "0" as sourceLayer.
        auto manifest = c.by_discovered_query
                            ? export_checked(workspace, query, spec, c.page_size)
                            : export_checked(workspace, service.base() + c.service.root(), spec, c.page_size, "0");
        EXPECT_EQ(c.service.batches, c.batches) << c.what;
        if (c.error) {
            ASSERT_FALSE(manifest) << c.what;
            EXPECT_EQ(manifest.error(), *c.error) << c.what;
            EXPECT_FALSE(fs::exists(workspace / "out")) << c.what;
            continue;
        }
        ASSERT_TRUE(manifest) << c.what << ": " << manifest.error();
        EXPECT_EQ(manifest->find("protocol")->as_string(), "arcgis") << c.what;
        EXPECT_EQ(manifest->find("sourceLayer")->as_string(), "0") << c.what;
        EXPECT_EQ(manifest->find("featureCount")->as_u64(), static_cast<std::uint64_t>(kFeatures)) << c.what;
        const auto& fields = manifest->find("fields")->as_array();
        for (const char* field : {"OBJECTID", "Exception"})
            EXPECT_NE(std::find(fields.begin(), fields.end(), json::Value(field)), fields.end()) << c.what << " " << field;
    }
    fs::remove_all(workspace);
}

}  // namespace
}  // namespace tellan::online_exports
