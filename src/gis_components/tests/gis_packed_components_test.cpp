// The GIS component archives this build packs from Debian's Python packages: packed again
// they are the same bytes; served over HTTPS, installed by the install command, they run
// GDAL and the export-CRS script in the Python runtime component.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <regex>
#include <sstream>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "component_fixture.hpp"
#include "export_crs/export_crs.hpp"
#include "gis_components/gis_commands.hpp"
#include "helpers/command_output.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/platform/credential_store.hpp"
#include "update_service.hpp"

namespace tellan::gis_components {
namespace gis_packed_test {

using runtime_components::testing::fresh_dir;
using runtime_components::testing::UpdateService;
namespace stdfs = runtime_components::testing::stdfs;
using namespace std::chrono_literals;
using tellan::testing::command_output;

// Folder with the catalogue and the packed archives, set at build time.
const stdfs::path kBuilt = TELLAN_GIS_ZIPS_DIR;
// Serves as a URL path and as a folder below the build output. It starts with a slash, so file
// paths join it to "." first; appended directly, an absolute path would replace the folder in
// front of it.
const std::string kPath = "/agent-updates/linux-x86_64/components/1/";
// The service origin this build was packed for (none by default).
const std::string kOrigin = TELLAN_GIS_ORIGIN;

// A file that cannot be read marks the test as failed and yields an empty string, so the caller
// runs on and may report further mismatches.
std::string read_bytes(const stdfs::path& path) {
    auto text = fs::read_file(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : std::string();
}

records::Catalog built_catalog() {
    // Goes through the product's own catalogue reader, so a packed catalogue it cannot accept
    // fails here. The empty catalogue returned then lets the caller continue.
    auto catalog = read_gis_catalog(read_bytes(kBuilt / "gis-catalog.json"));
    EXPECT_TRUE(catalog) << catalog.error();
    return catalog ? *catalog : records::Catalog{};
}

stdfs::path archive_of(const records::Package& p) { return kBuilt / ("." + kPath) / p.filename; }

// Takes the launch by value because it redirects both output streams to pipes: standard output for
// the caller, standard error for the failure message. A non-zero exit is recorded as a failure,
// but the outcome is still returned.
process::Outcome run_ok(process::Launch launch, std::chrono::milliseconds limit = 120s) {
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Pipe;
    auto run = process::run(launch, limit);
    EXPECT_TRUE(run && run->exit.ok()) << launch.argv.at(0) << ": " << (run ? run->err : run.error());
    return run ? *run : process::Outcome{};
}

TEST(GisPackedArchives, CatalogueNamesEachArchiveByItsDigestAndSize) {
    const auto catalog = built_catalog();
    std::vector<std::string> ids;
    for (const auto& p : catalog.components) {
        ids.push_back(p.id);
        const auto zip = read_bytes(archive_of(p));
        EXPECT_EQ(p.version, "1.0.0");
        // Digest and size are computed from the archive on disk, so a catalogue left over from
        // other archives would not match.
        EXPECT_EQ(p.sha256, sha256_hex(zip)) << p.id;
        EXPECT_EQ(p.downloadBytes, zip.size()) << p.id;
        EXPECT_EQ(p.filename, p.id + "-" + p.sha256 + ".zip");
        // A default build names no origin: the address is then the service's path alone.
        EXPECT_EQ(p.url, kOrigin + kPath + p.filename);
        EXPECT_GT(p.installedBytes, p.downloadBytes) << p.id;
    }
    // Compares order as well as content: the ids must appear in this sequence in the catalogue.
    EXPECT_EQ(ids, (std::vector<std::string>{"gis-common", "gis-vector", "gis-raster"}));
}

TEST(GisPackedArchives, PinnedOnlyWhenTheBuildNamesAnOrigin) {
    // With "packed" the catalogue compiled into the program must equal the packed one, and with
    // "none" it must be empty. Another value checks nothing here.
    const std::string pinned = TELLAN_GIS_PINNED;
    if (pinned == "packed") {
        EXPECT_EQ(load_gis_catalog(), built_catalog());
    } else if (pinned == "none") {
        EXPECT_TRUE(load_gis_catalog().components.empty());
    }
}

TEST(GisPackedArchives, PackingAgainGivesTheSameBytes) {
    const auto again = fresh_dir("gis-pack");
    const auto started = std::chrono::steady_clock::now();
    // Uses the same origin as the build, because the catalogue contains full addresses and another
    // origin would change its bytes. PATH is kept so that the bare name python3 can be found.
    run_ok({.argv = {"python3", TELLAN_GIS_PACK_SCRIPT, again.string(), "--origin", kOrigin}, .keep_env = {"PATH"}});
    std::printf("packing the three archives: %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(read_bytes(again / "gis-catalog.json"), read_bytes(kBuilt / "gis-catalog.json"));
    std::size_t archives = 0;
    // Pairs files by name. The name contains the digest, so an archive with different contents has
    // no partner in the build output and already fails when read.
    for (const auto& entry : stdfs::directory_iterator(again / ("." + kPath))) {
        ++archives;
        EXPECT_EQ(read_bytes(entry.path()), read_bytes(kBuilt / ("." + kPath) / entry.path().filename()))
            << entry.path().filename();
    }
    // Without the count, an empty output folder would pass because the loop has nothing to
    // compare.
    EXPECT_EQ(archives, 3u);
    stdfs::remove_all(again);
}

// The built archives served by the loopback update service, installed by the install
// command into a fresh component root.
class GisPackedInstall : public ::testing::Test {
protected:
    GisPackedInstall() {
        add_gis_commands(harness_.table());
        // Supplies a fixed account id, so the commands need no signed-in user.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return "42"; }});
        auto& extensions = harness_.state().emplace<ExtensionState>();
        extensions.file = dir_ / "agent-extensions.json";
        // Keeps credentials in memory, so the test does not touch the credential store of the
        // machine.
        extensions.credentials = std::make_shared<platform::MemoryCredentialStore>();
        auto& setup = harness_.state().emplace<GisCommandSetup>().install;
        setup.root = dir_ / "gis-components";
        setup.extra_ca_file = service_.ca_file();
        setup.catalog = built_catalog();
        // Points each entry at the local service but leaves digest and size as packed, so the
        // installer still checks the served bytes against the build's own values.
        for (auto& p : setup.catalog.components) {
            service_.put(p.filename, read_bytes(archive_of(p)));
            p.url = service_.url("/f/" + p.filename);
        }
        harness_.state().emplace<app::EventSink>(app::EventSink{[this](std::string_view, std::string payload) {
            // The lock guards phases_ against events sent from different threads. A payload that
            // does not parse is treated as a null value.
            std::lock_guard lock(events_mutex_);
            phases_.push_back(json::parse(payload).value_or(json::Value())["phase"].as_string());
        }});
        // Uses the same catalogue and root as the install command, so whatever it installs is what
        // later launches find. The interpreter path stays empty, and python() checks that the
        // built runtime's python3 is chosen.
        runtime_ = {{}, runtime_components::GisComponents{setup.catalog, setup.root}};
    }
    ~GisPackedInstall() override { stdfs::remove_all(dir_); }

    const records::Package& package(const std::string& id) const {
        for (const auto& p : runtime_.components->catalog.components)
            if (p.id == id) return p;
        // Throws on an unknown id, so a typing error in a test does not pass for a missing
        // component.
        throw std::runtime_error(id);
    }
    stdfs::path folder(const std::string& id) const {
        // Resolves links so that the text can be compared with the paths Python reports. It throws
        // if the folder does not exist, so call it after the install.
        return stdfs::canonical(gis_component_dir(runtime_.components->root, package(id)));
    }
    // The assertion returns from this helper alone; after a failed install the test body carries
    // on. The skill id is pasted into the JSON unescaped.
    void install(const std::string& skill) {
        const auto started = std::chrono::steady_clock::now();
        auto reply = harness_.call_json("gis_skill_install", R"({"id":")" + skill + R"("})");
        ASSERT_TRUE(reply.ok) << skill << " " << reply.json;
        std::printf("installing %s: %.1f s\n", skill.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    // Runs `program` with the named components; answers its standard output.
    std::string python(const std::string& program, std::initializer_list<std::string_view> components) {
        auto launch = runtime_components::gis_python_command(runtime_, program, components);
        EXPECT_TRUE(launch) << launch.error();
        // A refused launch yields an empty string, which the caller then fails to parse as JSON.
        if (!launch) return "";
        // Makes sure the program runs in the built runtime and not in a python3 found on the
        // system.
        EXPECT_EQ(launch->argv.at(0), (stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3").string());
        return run_ok(*launch, 60s).out;
    }

    // The component folders are fixed once per process (as in the command tests): the built
    // Python runtime's, so that the launches above run it.
    bool folders_fixed_ = [] {
        // This member is declared first, so its initialiser runs before the other members and the
        // constructor body are set up.
        runtime_components::set_component_folders({stdfs::path(TELLAN_PYTHON_RUNTIME_DIR).parent_path(), std::nullopt});
        return true;
    }();
    // Holds the install root and the files the test creates; the destructor removes it as a whole.
    stdfs::path dir_ = fresh_dir("gis-packed");
    UpdateService service_;
    app::testing::AppHarness harness_;
    std::mutex events_mutex_;
    std::vector<std::string> phases_;
    runtime_components::GisRuntime runtime_;
};

TEST_F(GisPackedInstall, InstalledComponentsRunGdalAndTheExportScript) {
    // Named but not yet installed: refused, not run in the system's python3.
    EXPECT_EQ(runtime_components::gis_python_command(runtime_, "pass", {"gis-common", "gis-raster"}).error(),
              CommandError("GIS_SKILL_NOT_INSTALLED", "请先安装所需 GIS 技能：多格式范围导入或栅格处理"));
    // The two skills together bring in three components with three requests, so nothing they share
    // is fetched twice.
    install("gis-raster-inspect");
    install("gis-import");
    const int downloads = service_.requests;
    EXPECT_EQ(downloads, 3);
    for (const char* id : {"gis-common", "gis-vector", "gis-raster"}) {
        const auto& p = package(id);
        // Checks what is on disk before anything runs; the same check at the end then shows
        // whether running changed the folders.
        ASSERT_TRUE(verify_gis_component(folder(id), p, true)) << id;
        // No bytecode is shipped.
        auto manifest = json::parse(read_bytes(folder(id) / "manifest.json"));
        ASSERT_TRUE(manifest);
        for (const auto& [name, _] : (*manifest)["files"].as_object())
            EXPECT_TRUE(!name.ends_with(".pyc") && name.find("__pycache__") == std::string::npos) << id << ": " << name;
    }
    // This skill was not installed by name. It is ready because the components it needs came with
    // the other two.
    auto prepared = json::parse(harness_.call_json("gis_install_prepare", R"({"id":"gis-vector-analysis"})").json);
    ASSERT_TRUE(prepared);
    EXPECT_EQ((*prepared)["ready"], json::Value(true)) << json::to_text(*prepared);

    // GDAL's bindings come from gis-raster, numpy from gis-common, and GDAL is the system's.
    auto gdal = json::parse(python(
        "import json, numpy, osgeo\nfrom osgeo import gdal\n"
        "print(json.dumps({'version': gdal.__version__, 'osgeo': osgeo.__file__, 'numpy': numpy.__file__}))",
        {"gis-common", "gis-raster"}));
    ASSERT_TRUE(gdal);
    std::smatch version;
    const std::string gdalinfo = command_output("gdalinfo --version");
    // Captures the text between "GDAL " and the first comma, which is the version the system's
    // command-line tool reports.
    ASSERT_TRUE(std::regex_search(gdalinfo, version, std::regex(R"(^GDAL ([0-9.]+),)"))) << gdalinfo;
    EXPECT_EQ((*gdal)["version"].as_string(), version[1].str());
    // The module paths show which folder an import came from. A copy in the system's Python would
    // give another path even if it behaved the same.
    EXPECT_EQ((*gdal)["osgeo"].as_string(), (folder("gis-raster") / "osgeo" / "__init__.py").string());
    EXPECT_EQ((*gdal)["numpy"].as_string(), (folder("gis-common") / "numpy" / "__init__.py").string());

    // The vector side: GeoPandas over fiona, pandas and Shapely from gis-vector, pyproj and its
    // PROJ data from gis-common.
    auto vector = json::parse(python(
        "import json, fiona, geopandas, pandas, pyproj, shapely\n"
        "frame = geopandas.GeoDataFrame({'n': [1]}, geometry=[shapely.geometry.Point(116.35, 39.95)], crs='EPSG:4326')\n"
        "print(json.dumps({'x': frame.to_crs('EPSG:3857').geometry[0].x, 'geopandas': geopandas.__file__,"
        " 'fiona': fiona.__file__, 'proj': pyproj.datadir.get_data_dir()}))",
        {"gis-common", "gis-vector"}));
    // The point lies at 116.35 degrees east, so the expected easting is about 12,952,023 metres,
    // compared to within a centimetre.
    ASSERT_TRUE(vector);
    // Web Mercator's easting: the sphere's radius times the longitude in radians.
    EXPECT_NEAR((*vector)["x"].as_f64(), 6378137.0 * 116.35 * std::numbers::pi / 180.0, 0.01);
    EXPECT_EQ((*vector)["geopandas"].as_string(), (folder("gis-vector") / "geopandas" / "__init__.py").string());
    EXPECT_EQ((*vector)["fiona"].as_string(), (folder("gis-vector") / "fiona" / "__init__.py").string());
    // PROJ must find its data inside the component; a directory elsewhere on the machine would
    // make the result depend on what is installed there.
    EXPECT_EQ((*vector)["proj"].as_string(), (folder("gis-common") / "pyproj" / "proj_dir" / "share" / "proj").string());

    // The export-CRS script on the components: a target check on both sides, a GeoTIFF and a
    // GeoPackage layer converted in place.
    for (bool raster : {true, false}) {
        // Runs once for raster and once for vector output, and a usable code comes back unchanged.
        auto checked = export_crs::export_crs_validate("EPSG:32650", raster, runtime_);
        ASSERT_TRUE(checked) << raster << ": " << checked.error();
        EXPECT_EQ(*checked, "EPSG:32650");
    }
    // EPSG:4979 is geographic with a height axis, so it has three axes and is refused as an output
    // system although the code itself exists.
    auto three_axes = export_crs::export_crs_validate("EPSG:4979", true, runtime_);
    ASSERT_FALSE(three_axes);
    EXPECT_EQ(three_axes.error().code, "INVALID_OUTPUT_CRS");
    const auto tif = dir_ / "dem.tif";
    // The west edge at 12,950,000 metres corresponds to about 116.33 degrees, and the 10,000 metre
    // width to about 0.09 degrees, so the tile overlaps the bounds requested below.
    command_output("gdal_create -q -of GTiff -outsize 64 48 -bands 1 -ot Float32 -a_srs EPSG:3857"
                   " -a_ullr 12950000 4860000 12960000 4850000 -a_nodata -9999 -burn 7 " + tif.string());
    std::atomic<bool> cancel{false};
    auto grid = export_crs::export_crs_transform_raster(
        tif, {116.3, 39.9, 116.4, 40.0}, json::parse(R"({"targetCrs":"EPSG:4326"})").value(), nullptr, cancel, runtime_);
    ASSERT_TRUE(grid) << grid.error();
    // Index 2 holds the west edge, so the six numbers are in affine order; in GDAL's own order it
    // would be at index 0.
    EXPECT_NEAR(grid->geoTransform[2], 116.33, 0.05);
    // Reads the file back with a separate tool, which confirms that the GeoTIFF itself was
    // converted and not just the returned grid.
    EXPECT_NE(command_output("gdalsrsinfo -o epsg " + tif.string()).find("EPSG:4326"), std::string::npos);
    const auto gpkg = dir_ / "out.gpkg";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before ogr2ogr reads it.
    std::ofstream(dir_ / "points.geojson")
        << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
           R"("geometry":{"type":"Point","coordinates":[116.35,39.95]}}]})";
    // Names the layer "features" so that the ogrinfo call below can ask for it; "Pseudo-Mercator"
    // there is part of the name of EPSG:3857.
    command_output("ogr2ogr -q -f GPKG -nln features -a_srs EPSG:4326 " + gpkg.string() + " " +
                   (dir_ / "points.geojson").string());
    auto converted = export_crs::export_crs_transform_vector(gpkg, "EPSG:3857", cancel, runtime_);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_NE(command_output("ogrinfo -so " + gpkg.string() + " features").find("Pseudo-Mercator"), std::string::npos);

    // Running wrote nothing into the components: they still pass the full check.
    for (const char* id : {"gis-common", "gis-vector", "gis-raster"})
        EXPECT_TRUE(verify_gis_component(folder(id), package(id), true)) << id;
    // The count is unchanged since the two installs, so neither the prepare command nor the
    // scripts fetched anything.
    EXPECT_EQ(service_.requests, downloads);
}

}  // namespace gis_packed_test
}  // namespace tellan::gis_components
