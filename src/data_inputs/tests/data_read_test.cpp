// Reads of real vector files made by ogr2ogr through the embedded normaliser in Debian's
// Python with GeoPandas: formats, layer choice by handle, CRS, hostile archives, and the
// run's own failures with stand-in interpreters.
#include <gtest/gtest.h>

#include <thread>

#include "data_inputs/data_commands.hpp"
#include "data_inputs/data_read.hpp"
#include "helpers/route_server.hpp"
#include "data_inputs/tests/data_inputs_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::data_inputs {
namespace {

using testing::Folders;
namespace fsys = std::filesystem;
using testing::sh;
using testing::square_geojson;

// Vector files of every format, made once for the suite.
class DataRead : public ::testing::Test {
protected:
    // gtest runs this once before the first DataRead test, since every ogr2ogr call starts a
    // process. The files land in the scratch folder of `src_`, and the tests only read them. An
    // ASSERT that fails here returns at once, so the files after it are not made.
    static void SetUpTestSuite() {
        src_ = new Folders();
        const auto d = src_->scratch().string();
        // The two squares differ only in their corner, so the west edge of a result tells which
        // one was read. As EPSG:3857 metres, 1e6 is 1e6 / 6378137 radians, or 8.9831 degrees, and
        // 2e6 is 17.9663 degrees.
        src_->write(src_->scratch() / "m.geojson", square_geojson(1e6, 1e6, 1e4));
        src_->write(src_->scratch() / "n.geojson", square_geojson(2e6, 2e6, 1e4));
        src_->write(src_->scratch() / "line.geojson",
                    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}]})");
        // `-a_srs` labels the coordinates as EPSG:3857 without changing them, where GDAL would
        // otherwise take plain GeoJSON as WGS 84. The `cd` goes to an absolute path, so the prefix
        // can be used twice in one shell line.
        const std::string o = "cd " + d + " && ogr2ogr -a_srs EPSG:3857 ";
        // `-update` adds the second layer to the existing GeoPackage. Parcels is written first and
        // zones second, the order the layer test expects in the list.
        ASSERT_TRUE(sh(o + "-f GPKG two.gpkg m.geojson -nln parcels && " + o + "-f GPKG -update two.gpkg n.geojson -nln zones"));
        // Both shapefiles hold the same square; removing noprj.prj leaves a file group whose CRS
        // can come only from the request.
        ASSERT_TRUE(sh(o + "-f \"ESRI Shapefile\" prj.shp m.geojson && " + o + "-f \"ESRI Shapefile\" noprj.shp m.geojson && rm noprj.prj"));
        // KML holds longitude and latitude, so this line reprojects with `-s_srs` and `-t_srs`
        // instead of labelling. The layer keeps the source's name, m, which is why the KML and KMZ
        // cases expect m and not zone.
        ASSERT_TRUE(sh("cd " + d + " && ogr2ogr -s_srs EPSG:3857 -t_srs EPSG:4326 -f KML zone.kml m.geojson && zip -q zone.kmz zone.kml"));
        ASSERT_TRUE(sh(o + "-f GML zone.gml m.geojson && " + o + "-f FlatGeobuf zone.fgb m.geojson"));
        // The here-string `<<<` is a bash feature and works because `sh` runs its line through
        // bash. That wrapper puts the line in single quotes, so the JSON must use escaped double
        // quotes.
        ASSERT_TRUE(sh("cd " + d + " && ogr2ogr -f GPX -nlt POINT trip.gpx /vsistdin/ <<< \"{\\\"type\\\":\\\"Point\\\",\\\"coordinates\\\":[1,2]}\""));
        ASSERT_TRUE(sh("cd " + d + " && ogr2ogr -f GeoJSON roads.geojson line.geojson"));
        src_->write(src_->scratch() / "zone.csv", "id,WKT\n1,\"POLYGON((100 30,101 30,101 31,100 31,100 30))\"\n");
        // The SRID prefix is the only CRS information in this file. The CSV above has none and
        // needs one from the request.
        src_->write(src_->scratch() / "zone.wkt", "SRID=4490;POLYGON((100 30,101 30,101 31,100 31,100 30))");
        // 120 features matched but 100 returned marks this as one page of a larger result, which
        // must be refused and not taken as the whole area.
        src_->write(src_->scratch() / "paged.gml",
                    R"(<?xml version="1.0"?><wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs/2.0" numberMatched="120" numberReturned="100"></wfs:FeatureCollection>)");
        src_->write(src_->scratch() / "declared3857.geojson",
                    R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:3857"}},"features":[{"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[1000000,1000000],[1010000,1000000],[1010000,1010000],[1000000,1010000],[1000000,1000000]]]}}]})");
    }
    static void TearDownTestSuite() { delete src_; }

    static std::string bytes_of(const std::string& name) { return fs::read_file(src_->scratch() / name).value(); }

    // Sends the named suite files as base64, as a client would. With no names, `files` is present
    // but empty, and the format test starts from that and appends its own list.
    records::InputRequest upload(std::initializer_list<std::string> names) const {
        records::InputRequest r;
        r.files.emplace();
        for (const auto& n : names) r.files->push_back({n, base64::encode(bytes_of(n))});
        return r;
    }
    // Each test stages into its own `f`, so handles and leftovers do not cross between tests. No
    // fetch is set here; the online test adds one to its copy.
    DataReadEnv env() const {
        DataReadEnv e;
        e.staging = StagingPlace{f.inputs(), f.workspace(), {}};
        e.normaliser.python.python = "/usr/bin/python3";
        return e;
    }
    Result<json::Value> read(const records::InputRequest& r) const { return read_data_input(env(), r); }

    // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. It is static
    // because one set of files serves every test, while gtest builds a new fixture, and so a new
    // `f`, for each test.
    static inline Folders* src_ = nullptr;
    Folders f;
};

// An empty string means the answer has no error member. An error without a code would be a null
// dereference, so this relies on the two coming together.
std::string code_of(const json::Value& answer) {
    const json::Value* e = answer.find("error");
    return e ? e->find("code")->as_string() : "";
}

// Problems with the data come back as a successful Result whose JSON holds an error and the
// handle, so `answer` must be true even in the refusal cases. A failed Result is kept for bad
// requests and failed runs.
TEST_F(DataRead, EveryFormatBecomesAWgs84Boundary) {
    struct Case {
        std::vector<std::string> files;
        // The CRS the request supplies; nullopt leaves the reader with what the files themselves
        // declare.
        std::optional<std::string> sourceCrs;
        std::string selected;  // empty: an error answer with `code`
        std::string crs;
        // West edge in WGS 84 degrees, whatever the source CRS was; unused when an error is
        // expected.
        double west;
        std::string code;
    };
    // Some files appear twice to show what the request's CRS changes: noprj and zone.csv fail with
    // INPUT_CRS_REQUIRED until one is given, and declared3857 is read only when the request
    // repeats the CRS. The selected name is the layer's: the shapefile gives its stem, while CSV
    // and WKT keep the whole file name.
    const Case cases[] = {
        {{"prj.shp", "prj.shx", "prj.dbf", "prj.prj"}, {}, "prj", "EPSG:3857", 8.9831, ""},
        {{"noprj.shp", "noprj.shx", "noprj.dbf"}, {}, "", "", 0, "INPUT_CRS_REQUIRED"},
        {{"noprj.shp", "noprj.shx", "noprj.dbf"}, "EPSG:3857", "noprj", "EPSG:3857", 8.9831, ""},
        {{"zone.kml"}, {}, "m", "EPSG:4326", 8.9831, ""},
        {{"zone.kmz"}, {}, "m", "EPSG:4326", 8.9831, ""},
        {{"zone.gml"}, {}, "m", "EPSG:3857", 8.9831, ""},
        {{"zone.fgb"}, {}, "m", "EPSG:3857", 8.9831, ""},
        {{"zone.csv"}, "EPSG:4326", "zone.csv", "EPSG:4326", 100, ""},
        {{"zone.wkt"}, {}, "zone.wkt", "EPSG:4490", 100, ""},
        {{"declared3857.geojson"}, {}, "", "", 0, "GIS_SKILL_NOT_INSTALLED"},
        {{"declared3857.geojson"}, "EPSG:3857", "declared3857", "EPSG:3857", 8.9831, ""},
        {{"roads.geojson"}, {}, "", "", 0, "INPUT_NOT_POLYGON"},
        {{"paged.gml"}, {}, "", "", 0, "INPUT_PAGED_RESULT"},
        {{"zone.csv"}, {}, "", "", 0, "INPUT_CRS_REQUIRED"},
    };
    for (const auto& c : cases) {
        // `upload` takes an initializer list, which cannot be built from the case's vector, so the
        // files are appended to an empty upload.
        auto r = upload({});
        for (const auto& n : c.files) r.files->push_back({n, base64::encode(bytes_of(n))});
        r.sourceCrs = c.sourceCrs;
        auto answer = read(r);
        ASSERT_TRUE(answer) << c.files[0] << ": " << answer.error().message;
        // Canonicalising the handle must change nothing, which means it is already in canonical
        // form. Error answers are checked too, as they also carry one.
        EXPECT_EQ(canonical_handle((*answer)["handle"].as_string()), (*answer)["handle"].as_string()) << c.files[0];
        EXPECT_FALSE(answer->find("geojson")) << c.files[0];
        if (c.selected.empty()) {
            EXPECT_EQ(code_of(*answer), c.code) << c.files[0] << json::to_text(*answer);
            EXPECT_FALSE(answer->find("boundary")) << c.files[0];
            continue;
        }
        ASSERT_TRUE(answer->find("boundary")) << c.files[0] << json::to_text(*answer);
        EXPECT_EQ((*answer)["selectedLayer"].as_string(), c.selected) << c.files[0];
        EXPECT_EQ((*answer)["sourceCrs"].as_string(), c.crs) << c.files[0];
        const auto& boundary = (*answer)["boundary"];
        // The suffix is added to the layer name as it stands, so layer zone.csv gives
        // zone.csv.geojson.
        EXPECT_EQ(boundary["name"].as_string(), c.selected + ".geojson") << c.files[0];
        // The expected values are rounded to four decimals, hence the tolerance of 1e-3 degrees.
        EXPECT_NEAR(boundary["bounds"].as_array()[0].to_f64(), c.west, 1e-3) << c.files[0];
    }
}

// A file with several layers takes two steps: the first read returns a handle and the layer list
// without a boundary, and the second sends that handle with a layer name and no files.
TEST_F(DataRead, LayersAreChosenByHandleInAnyForm) {
    auto listed = read(upload({"two.gpkg"}));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE((*listed)["selectionRequired"].as_bool());
    ASSERT_EQ((*listed)["layers"].as_array().size(), 2u);
    EXPECT_EQ((*listed)["layers"].as_array()[1]["name"].as_string(), "zones");
    EXPECT_EQ((*listed)["layers"].as_array()[1]["crs"].as_string(), "EPSG:3857");
    EXPECT_FALSE(listed->find("boundary"));
    std::string handle = (*listed)["handle"].as_string();
    std::string upper = handle;
    // The cast to unsigned char is needed because `toupper` is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The braced and urn forms are accepted as input, but each answer must give back the plain
    // lower-case handle. Picking zones as well as parcels shows that the name decides and not the
    // first position.
    const std::pair<std::string, std::string> choices[] = {{handle, "parcels"}, {"{" + upper + "}", "zones"}, {"urn:uuid:" + handle, "zones"}};
    for (const auto& [form, layer] : choices) {
        records::InputRequest again;
        again.handle = form;
        again.layer = layer;
        auto read_again = read(again);
        ASSERT_TRUE(read_again) << form << ": " << read_again.error().message;
        EXPECT_EQ((*read_again)["handle"].as_string(), handle);
        EXPECT_EQ((*read_again)["selectedLayer"].as_string(), layer);
        double west = (*read_again)["boundary"]["bounds"].as_array()[0].to_f64();
        EXPECT_NEAR(west, layer == "parcels" ? 8.9831 : 17.9663, 1e-3) << form;
    }
    // GPX lists its point and line layers; none of them is a boundary.
    auto gpx = read(upload({"trip.gpx"}));
    ASSERT_TRUE(gpx) << gpx.error().message;
    ASSERT_TRUE(gpx->find("selectionRequired")) << json::to_text(*gpx);
    // The quotes are part of the search text, so only a whole JSON string matches and not a longer
    // name containing waypoints.
    EXPECT_NE(json::to_text((*gpx)["layers"]).find("\"waypoints\""), std::string::npos);
    records::InputRequest waypoints;
    waypoints.handle = (*gpx)["handle"].as_string();
    waypoints.layer = "waypoints";
    EXPECT_EQ(code_of(read(waypoints).value()), "INPUT_NOT_POLYGON");

    // An unknown layer is an error inside the answer, and the handle stays in it so that the
    // client can choose again without another upload.
    records::InputRequest missing;
    missing.handle = handle;
    missing.layer = "roads";
    auto answer = read(missing);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"]["message"].as_string(), "所选图层不存在，请重新读取图层列表。");
    EXPECT_EQ((*answer)["handle"].as_string(), handle);
}

TEST_F(DataRead, WorkspaceShapefilesAndRepeatedLayerNames) {
    for (const char* ext : {"shp", "shx", "dbf", "prj"})
        f.write(f.workspace() / "data" / (std::string("prj.") + ext), bytes_of(std::string("prj.") + ext));
    records::InputRequest r;
    // Only the main file is named; staging has to find the companions beside it. Without prj.prj
    // the read would end in INPUT_CRS_REQUIRED, as the noprj case shows.
    r.relativePath = "data/prj.shp";
    auto answer = read(r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["selectedLayer"].as_string(), "prj");

    // Two folders of one archive hold files of one name: each listed name is its own layer.
    const auto z = f.scratch() / "same.zip";
    f.write(f.scratch() / "a" / "zone.geojson", square_geojson(10, 10, 1));
    f.write(f.scratch() / "b" / "zone.geojson", square_geojson(20, 20, 1));
    ASSERT_TRUE(sh("cd " + f.scratch().string() + " && zip -q same.zip a/zone.geojson b/zone.geojson"));
    records::InputRequest zipped;
    zipped.files = std::vector<records::InputFile>{{"same.zip", base64::encode(fs::read_file(z).value())}};
    auto listed = read(zipped);
    ASSERT_TRUE(listed) << listed.error().message;
    const auto& layers = (*listed)["layers"].as_array();
    ASSERT_EQ(layers.size(), 2u) << json::to_text(*listed);
    // The name is the only way to pick a layer, so equal names would leave one of the two files
    // out of reach.
    EXPECT_NE(layers[0]["name"], layers[1]["name"]);
    for (std::size_t i = 0; i < 2; ++i) {
        records::InputRequest pick;
        pick.handle = (*listed)["handle"].as_string();
        pick.layer = layers[i]["name"].as_string();
        auto chosen = read(pick);
        ASSERT_TRUE(chosen) << chosen.error().message;
        // An exact comparison works because these squares are already in degrees and 10 and 20
        // have exact binary values. It also ties each listed name to its own file.
        EXPECT_EQ((*chosen)["boundary"]["bounds"].as_array()[0].to_f64(), i == 0 ? 10.0 : 20.0);
    }
    // Unpacked archives are gone after each read.
    for (const auto& e : fsys::recursive_directory_iterator(f.inputs()))
        EXPECT_FALSE(e.path().filename().string().ends_with("-unpacked")) << e.path();
}

TEST_F(DataRead, HostileArchivesAreRefused) {
    // Shared head of the generated scripts: it opens the zip named by the first argument, and each
    // case then adds its members to `z`.
    const std::string py = "import zipfile,sys,stat\nz=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n";
    struct Case {
        std::string name;
        std::string body;  // python lines writing into z
        std::string code;
    };
    // The link case stores a Unix symlink mode in the high 16 bits of external_attr, with the
    // target as the member's content. The declared case holds two members of 20 MiB, 40 MiB
    // together; the spaces deflate to very little, so it is the unpacked size that is refused and
    // not the upload's. The nothing case is a sound zip with no data file in it.
    const Case cases[] = {
        {"many", "for i in range(129): z.writestr(\"f%d.geojson\" % i, \"{}\")", "INPUT_ARCHIVE_INVALID"},
        {"dotdot", "z.writestr(\"../x.shp\", \"x\")", "INPUT_ARCHIVE_INVALID"},
        {"rooted", "z.writestr(\"/x.shp\", \"x\")", "INPUT_ARCHIVE_INVALID"},
        {"drive", "z.writestr(\"C:x.shp\", \"x\")", "INPUT_ARCHIVE_INVALID"},
        {"link", "i=zipfile.ZipInfo(\"x.geojson\"); i.external_attr=(stat.S_IFLNK|0o777)<<16; z.writestr(i, \"/etc/passwd\")",
         "INPUT_ARCHIVE_INVALID"},
        {"declared", "z.writestr(\"a.geojson\", b\" \"*(20<<20)); z.writestr(\"b.geojson\", b\" \"*(20<<20))", "INPUT_TOO_LARGE"},
        {"nothing", "z.writestr(\"readme.txt\", \"x\")", "INPUT_FORMAT_UNSUPPORTED"},
    };
    for (const auto& c : cases) {
        // `z.close()` writes the zip's central directory, which a reader needs to find the
        // members.
        auto script = f.write(f.scratch() / (c.name + ".py"), py + c.body + "\nz.close()\n");
        auto zip = f.scratch() / (c.name + ".zip");
        ASSERT_TRUE(sh("python3 " + script.string() + " " + zip.string())) << c.name;
        records::InputRequest r;
        r.files = std::vector<records::InputFile>{{c.name + ".zip", base64::encode(fs::read_file(zip).value())}};
        auto answer = read(r);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
        EXPECT_EQ(code_of(*answer), c.code) << c.name << json::to_text(*answer);
    }
    EXPECT_FALSE(fsys::exists(f.root() / "x.shp"));
}

TEST_F(DataRead, OnlineLayersAreStagedWithTheirRetrievalInfo) {
    ::tellan::testing::RouteServer server;
    const std::string body = square_geojson(116, 39, 1);
    int requests = 0;
    server.Get("/zone.geojson", [&](const auto&, auto& res) {
        ++requests;
        res.set_content(body, "application/geo+json");
    });
    // The port is bound before the thread starts, so the URL can be built right away; the thread
    // then runs the blocking listen loop.
    server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    platform::MemoryCredentialStore credentials;
    auto e = env();
    e.staging.fetch = online_layer_fetch(&credentials, f.root(), "user", false);
    records::InputRequest r;
    r.url = server.url("/zone.geojson");
    auto answer = read_data_input(e, r);
    records::InputRequest again;
    // After a failed first read `again` stays empty and the second read just fails too. The checks
    // have to wait until the server thread has been joined.
    if (answer) again.handle = (*answer)["handle"].as_string();
    auto reopened = read_data_input(e, again);
    // Stop and join come before the first ASSERT: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process. The join also makes it
    // correct to read the plain int `requests` afterwards.
    server.stop();
    serving.join();
    ASSERT_TRUE(answer) << answer.error().code << answer.error().message;
    EXPECT_TRUE((*answer)["online"].is_object()) << json::to_text(*answer);
    EXPECT_NEAR((*answer)["boundary"]["bounds"].as_array()[0].to_f64(), 116.0, 1e-9);
    EXPECT_TRUE(fsys::exists(f.inputs() / (*answer)["handle"].as_string() / "online-info.json"));
    ASSERT_TRUE(reopened) << reopened.error().message;
    // Reopening by handle must give the same retrieval info as the first read, though nothing is
    // fetched again.
    EXPECT_EQ((*reopened)["online"], (*answer)["online"]);
    EXPECT_EQ(requests, 1);  // the handle reads the staged copy
}

TEST_F(DataRead, RequestsNameExactlyOneSource) {
    records::InputRequest none;
    records::InputRequest two = upload({"zone.kml"});
    two.url = "https://example.invalid/a.geojson";
    records::InputRequest filtered;
    filtered.url = "https://example.invalid/a.geojson";
    // An empty filter list still counts as given, because the optional holds a value; the request
    // is refused for having filters at all.
    filtered.filters = std::vector<records::Filter>{};
    const std::pair<records::InputRequest, CommandError> cases[] = {
        {none, {"INPUT_INVALID", "每次请选择一个文件组、网址或数据库来源"}},
        {two, {"INPUT_INVALID", "每次请选择一个文件组、网址或数据库来源"}},
        {filtered, {"INPUT_FILTER_INVALID", "属性筛选当前需要已保存的数据库连接"}},
    };
    // These are failed Results and not answers with an error member, since no input was staged
    // that a handle could name.
    for (const auto& [request, error] : cases) EXPECT_EQ(read(request).error(), error);
}

// Small bash scripts take the interpreter's place, so each way a run can end is produced on
// purpose. Each starts with `cat`, which reads stdin to its end before the script goes on.
TEST_F(DataRead, NormaliserRunFailures) {
    struct Case {
        std::string script;
        std::chrono::milliseconds deadline;
        std::optional<CommandError> error;
    };
    // In order: no output, JSON that is not an object, good JSON with exit code 1, output of
    // 8,454,145 bytes (one more than 8 MiB plus 64 KiB), and a run past its deadline. The timeout
    // text says 180 seconds even with the 300 ms deadline used here.
    const Case cases[] = {
        {"cat >/dev/null", std::chrono::seconds(20), CommandError{"INPUT_READ_FAILED", "数据读取返回无效结果"}},
        {"cat >/dev/null; echo \\\"text\\\"", std::chrono::seconds(20), CommandError{"INPUT_READ_FAILED", "数据读取返回无效结果"}},
        {"cat >/dev/null; echo {}; exit 1", std::chrono::seconds(20), CommandError{"INPUT_READ_FAILED", "数据读取进程失败或结果过大"}},
        {"cat >/dev/null; head -c 8454145 /dev/zero", std::chrono::seconds(20), CommandError{"INPUT_READ_FAILED", "数据读取进程失败或结果过大"}},
        {"cat >/dev/null; sleep 30", std::chrono::milliseconds(300), CommandError{"INPUT_TIMEOUT", "读取超过 180 秒，请检查网络或缩小数据范围"}},
        // The child runs under the memory, CPU and file-size limits.
        {"cat >/dev/null; echo \"{\\\"error\\\":{\\\"code\\\":\\\"INPUT_EMPTY\\\",\\\"message\\\":\\\"$(ulimit -v) $(ulimit -t) $(ulimit -f)\\\"}}\"",
         std::chrono::seconds(20), std::nullopt},
    };
    for (const auto& c : cases) {
        auto stand_in = f.write(f.scratch() / "python", "#!/bin/bash\n" + c.script + "\n");
        // A file written through ofstream has no execute bit, so it must be added before the
        // script can be started.
        fsys::permissions(stand_in, fsys::perms::owner_all);
        NormaliserRuntime runtime;
        runtime.python.python = stand_in;
        runtime.deadline = c.deadline;
        auto answer = run_data_input_normaliser(runtime, json::object({{"paths", json::Array{"/x.gpkg"}}}));
        if (c.error) {
            ASSERT_FALSE(answer) << c.script;
            EXPECT_EQ(answer.error(), *c.error) << c.script;
        } else {
            ASSERT_TRUE(answer) << c.script;
            EXPECT_EQ(code_of(*answer), "INPUT_EMPTY");
            // bash counts `ulimit -v` and `-f` in KiB and `-t` in seconds: 3145728 is 3 GiB of
            // address space, 170 is CPU time and 65536 is 64 MiB per written file. The script's
            // own error object arrives unchanged as the answer.
            EXPECT_EQ((*answer)["error"]["message"].as_string(), "3145728 170 65536");
        }
    }
    // True needs every path to end in .geojson or .json, in any letter case; CRS84 as source CRS
    // does not prevent it. The next two lines show that another CRS, or one file of another
    // format, makes it false.
    EXPECT_TRUE(plain_geojson_request(json::object({{"paths", json::Array{"/a.GeoJSON", "/b.JSON"}}, {"sourceCrs", "OGC:CRS84"}})));
    EXPECT_FALSE(plain_geojson_request(json::object({{"paths", json::Array{"/a.geojson"}}, {"sourceCrs", "EPSG:3857"}})));
    EXPECT_FALSE(plain_geojson_request(json::object({{"paths", json::Array{"/a.geojson", "/b.gpkg"}}})));
}

}  // namespace
}  // namespace tellan::data_inputs
