// Whole vector downloads against the loopback fixture: bundles that verify and that GDAL
// opens, cancellation, retries and the tile cache.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <protozero/pbf_reader.hpp>

#include "tellan/base/gzip.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/vector/mvt.hpp"
#include "tellan/vector/run.hpp"
#include "tellan/vector/verify.hpp"
#include "helpers/local_addresses.hpp"
#include "helpers/private_tree.hpp"
#include "vector_fixture.hpp"

namespace tellan::vector::run_tests {
namespace fs = std::filesystem;
using tellan::records::MvtSource;
using tellan::records::OsmSource;
using tellan::records::VectorOutputFormat;
using vector_testing::TileServer;

// Serves every planned tile of the city at `zoom` under `folder`: the cut tile, or an empty
// tile where GDAL wrote none. Every `gzip_every`-th tile is served gzip-compressed.
std::vector<TileAddress> serve_city(TileServer& server, const VectorRequest& request, const fs::path& tiles,
                                    int gzip_every = 2, const std::string& folder = "/tiles/") {
    auto planned = plan_vector_tiles(request);
    EXPECT_TRUE(planned.has_value());
    int i = 0;
    for (const auto& t : *planned) {
        const auto rel = std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf";
        std::string bytes = fs::exists(tiles / rel) ? vector_testing::read_all(tiles / rel) : std::string();
        if (++i % gzip_every == 0) bytes = gzip::member(bytes);
        server.put(folder + rel, std::move(bytes));
    }
    return *planned;
}

VectorRequest city_request(const TileServer& server, std::vector<VectorOutputFormat> outputs) {
    VectorRequest r;
    MvtSource s;
    s.id = "city";
    s.name = "City tiles";
    s.urlTemplate = server.base() + "/tiles/{z}/{x}/{y}.pbf";
    s.attribution = "© fixture";
    r.source = s;
    r.bounds = vector_testing::kCityBounds;
    r.zoomLevels = {14};
    r.outputs = std::move(outputs);
    return r;
}

VectorRunOptions local_options(const fs::path& root, const std::string& name) {
    auto o = new_vector_run_options(root / "out" / name, root / "cache");
    o.network.allowLoopbackHttp = true;
    o.retries = 1;
    return o;
}

class VectorRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tiles_ = new fs::path(fs::temp_directory_path() / ("tellan-vector-city-" + std::to_string(::getpid())));
        vector_testing::cut_city_tiles(*tiles_, 14);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*tiles_);
        delete tiles_;
    }
    static fs::path* tiles_;
    TileServer server_;
};
fs::path* VectorRun::tiles_ = nullptr;

TEST_F(VectorRun, TileDownloadPublishesAVerifiedBundleThatGdalOpens) {
    const auto root = vector_testing::scratch("run");
    auto request = city_request(server_, {VectorOutputFormat::geojson, VectorOutputFormat::gpkg,
                                          VectorOutputFormat::mbtiles, VectorOutputFormat::pbf});
    auto tiles = serve_city(server_, request, *tiles_);
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value()) << vector_error_display(plan.error());
    ASSERT_EQ(plan->tileCount, tiles.size());
    std::vector<std::string> phases;
    auto options = local_options(root, "bundle");
    auto manifest = run_vector_download(*plan, options, [&](const VectorProgress& p) {
        if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    });
    ASSERT_TRUE(manifest.has_value()) << vector_error_display(manifest.error());
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "packaging", "completed"}));
    EXPECT_EQ(manifest->tileCount, tiles.size());
    EXPECT_GT(manifest->featureCount, 0u);
    std::vector<std::string> kinds;
    for (const auto& a : manifest->assets) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"mbtiles", "pbf-index", "tilejson", "geojson", "gpkg", "preview"}));
    EXPECT_EQ(manifest->warnings.back(),
              "Vector tile exports preserve tile boundaries and buffered features; features split across tiles or "
              "zoom levels are not merged.");

    auto verified = verify_vector_bundle(options.destination);
    ASSERT_TRUE(verified.has_value()) << vector_error_display(verified.error());
    EXPECT_EQ(*verified, *manifest);
    for (const auto& entry : fs::directory_iterator(options.destination.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tellan-vector-")) << entry.path();

    // Every output opens in GDAL, the GeoPackage passes GDAL's own validator and SQLite's check.
    const auto dest = options.destination;
    const std::string gpkg_info = vector_testing::run_tool({"ogrinfo", "-so", "-al", (dest / "features.gpkg").string()});
    EXPECT_NE(gpkg_info.find("Feature Count: " + std::to_string(manifest->featureCount)), std::string::npos) << gpkg_info;
    vector_testing::run_tool({"/usr/bin/python3", "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_gpkg.py",
                              (dest / "features.gpkg").string()});
    const std::string geojson_info =
        vector_testing::run_tool({"ogrinfo", "-so", "-al", (dest / "features.geojson").string()});
    EXPECT_NE(geojson_info.find("Feature Count: " + std::to_string(manifest->featureCount)), std::string::npos);
    const std::string mbtiles_info = vector_testing::run_tool({"ogrinfo", "-so", (dest / "vectors.mbtiles").string()});
    for (const char* layer : {"roads", "parks", "places"}) EXPECT_NE(mbtiles_info.find(layer), std::string::npos) << mbtiles_info;
    // GDAL's MVT driver opens a folder of one zoom level.
    const std::string pbf_info = vector_testing::run_tool({"ogrinfo", "-ro", "-so", (dest / "tiles" / "14").string()});
    for (const char* layer : {"roads", "parks", "places"}) EXPECT_NE(pbf_info.find(layer), std::string::npos) << pbf_info;
    for (const char* db : {"features.gpkg", "vectors.mbtiles", "tiles-index.sqlite"})
        EXPECT_EQ(vector_testing::run_tool({"sqlite3", (dest / db).string(), "PRAGMA integrity_check"}), "ok\n");
}

TEST_F(VectorRun, CancelStopsTheTransfersUnderWayAndLeavesNoBundle) {
    const auto root = vector_testing::scratch("cancel");
    auto request = city_request(server_, {VectorOutputFormat::geojson});
    auto tiles = serve_city(server_, request, *tiles_);
    // Every tile sends half its body and then waits, so the run is inside its transfers when
    // cancelled; the answers are let through only after the run has returned.
    for (const auto& t : tiles)
        server_.script("/tiles/14/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf",
                       {200, {}, std::string(4096, 'x'), {}, true});
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value());
    auto options = local_options(root, "cancelled");
    std::thread canceller([&] {
        while (server_.held() == 0) std::this_thread::yield();
        options.cancel->store(true);
    });
    auto result = run_vector_download(*plan, options, {});
    canceller.join();
    // No transfer was waited out: every answer under way is still held.
    EXPECT_EQ(server_.held_done(), 0);
    server_.release_held();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(vector_error_display(result.error()), "Vector download cancelled");
    EXPECT_FALSE(fs::exists(options.destination));
    for (const auto& entry : fs::directory_iterator(options.destination.parent_path()))
        ADD_FAILURE() << "left behind: " << entry.path();
}

// The tiles whose cache entry (bytes and digest) is complete under `cache`.
std::set<std::string> cached_stems(const fs::path& cache) {
    std::set<std::string> out;
    if (!fs::exists(cache)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(cache))
        if (entry.path().extension() == ".sha256") out.insert(entry.path().stem().string());
    return out;
}

// A second run that starts while the first still waits for its first tiles sweeps the
// shared cache root: the first run's cache folder, empty but held, stays, and the first run
// caches its tiles and finishes.
TEST_F(VectorRun, ALaterRunsStartLeavesTheCacheFolderOfARunningOne) {
    tellan::testing::DesktopUmask umask;
    const auto root = vector_testing::scratch("beside");
    auto request = city_request(server_, {VectorOutputFormat::geojson});
    auto tiles = serve_city(server_, request, *tiles_);
    // Every first answer waits half sent until the later run has started.
    for (const auto& t : tiles) {
        const std::string rel = "14/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf";
        std::string bytes = fs::exists(*tiles_ / rel) ? vector_testing::read_all(*tiles_ / rel) : std::string();
        server_.script("/tiles/" + rel, {200, {}, std::move(bytes), {}, true});
    }
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value());
    auto first_options = local_options(root, "first");
    std::optional<VResult<OutputManifest>> first;
    std::thread running([&] { first = run_vector_download(*plan, first_options, {}); });
    while (server_.held() == 0) std::this_thread::yield();

    // Another plan (other outputs) into the same cache root; it stops after its start.
    auto later_request = city_request(server_, {VectorOutputFormat::gpkg});
    auto later_plan = validate_vector_request(later_request);
    ASSERT_TRUE(later_plan.has_value());
    ASSERT_NE(later_plan->planHash, plan->planHash);
    auto later_options = local_options(root, "later");
    later_options.cancel->store(true);
    auto later = run_vector_download(*later_plan, later_options, {});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(vector_error_display(later.error()), "Vector download cancelled");

    server_.release_held();
    running.join();
    ASSERT_TRUE(first && first->has_value()) << vector_error_display(first->error());
    EXPECT_TRUE(first->value().failures.empty());
    EXPECT_EQ(cached_stems(first_options.cache_root).size(), tiles.size());
    // The cache lies in the program's data folder: its folders and tiles are the user's alone.
    EXPECT_EQ(tellan::testing::wider_than_private(first_options.cache_root), std::vector<std::string>{});
}

TEST_F(VectorRun, AKilledRunLeavesOnlyItsStagingFolderWhichTheNextRunRemovesResumingFromTheCache) {
    const auto root = vector_testing::scratch("killed");
    auto request = city_request(server_, {VectorOutputFormat::geojson, VectorOutputFormat::gpkg});
    auto tiles = serve_city(server_, request, *tiles_);
    ASSERT_GE(tiles.size(), 3u);
    auto tile_path = [](const TileAddress& t) {
        return "/tiles/14/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf";
    };
    auto stem = [](const TileAddress& t) { return "14-" + std::to_string(t.x) + "-" + std::to_string(t.y); };
    // One tile holds its answer, so the child, fetching one tile at a time, is stopped inside it.
    const auto& held = tiles[tiles.size() / 2];
    server_.script(tile_path(held), {200, {}, vector_testing::read_all(*tiles_ / "14" / std::to_string(held.x) /
                                                                       (std::to_string(held.y) + ".pbf")),
                                     {}, true});
    auto options = local_options(root, "bundle");
    const fs::path out = options.destination.parent_path();
    fs::create_directories(out);
    tellan::process::Launch launch;
    launch.argv = {TELLAN_VECTOR_RUN_CHILD, json::to_text(request), options.destination.string(),
                   options.cache_root.string()};
    launch.err = tellan::process::Stream::Inherit;
    auto child = tellan::process::Child::start(launch);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Wait for the held tile, then for every tile fetched before it to be in the cache.
    while (server_.held() == 0) {
        ASSERT_FALSE(child->wait_for(std::chrono::milliseconds(5)).has_value()) << "the child ended early";
    }
    while (cached_stems(options.cache_root).size() + 1 < static_cast<std::size_t>(server_.total_hits()))
        std::this_thread::yield();
    const auto killed = child->kill();
    EXPECT_EQ(killed.signal, SIGKILL);
    server_.release_held();

    // What the killed run left: its staging folder, no bundle.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.front().filename().string().starts_with(".tellan-vector-")) << left.front();
    EXPECT_FALSE(fs::exists(options.destination));
    const auto cached = cached_stems(options.cache_root);
    EXPECT_FALSE(cached.contains(stem(held)));
    EXPECT_GE(cached.size(), 1u);
    // A cache write cut short as the kill could have left it, an hour and more ago.
    const fs::path cache = vector_cache_folder(options, validate_vector_request(request).value().planHash).value();
    std::ofstream(cache / ".tmpab12cd") << "half a tile";
    fs::last_write_time(cache / ".tmpab12cd", fs::file_time_type::clock::now() - std::chrono::hours(2));
    std::map<std::string, int> hits_before;
    for (const auto& t : tiles) hits_before[tile_path(t)] = server_.hits(tile_path(t));

    // The next run removes the folder, fetches only what the cache lacks and publishes a whole bundle.
    auto plan = validate_vector_request(request);
    auto manifest = run_vector_download(*plan, options, {});
    ASSERT_TRUE(manifest.has_value()) << vector_error_display(manifest.error());
    for (const auto& t : tiles)
        EXPECT_EQ(server_.hits(tile_path(t)), hits_before[tile_path(t)] + (cached.contains(stem(t)) ? 0 : 1))
            << tile_path(t);
    left.clear();
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{options.destination});
    EXPECT_FALSE(fs::exists(cache / ".tmpab12cd"));
    auto verified = verify_vector_bundle(options.destination);
    ASSERT_TRUE(verified.has_value()) << vector_error_display(verified.error());
    EXPECT_EQ(*verified, *manifest);
}

// The tile as two gzip members, its first layer and the rest: the first alone passes for a
// tile of fewer features.
std::pair<std::string, std::string> members_at_first_layer(const std::string& tile) {
    protozero::pbf_reader reader(tile);
    reader.next();
    reader.skip();
    const std::size_t end = tile.size() - reader.length();
    return {gzip::member(tile.substr(0, end)), gzip::member(tile.substr(end))};
}

// The tile ids the GeoJSON output's features come from.
std::set<std::string> geojson_tiles(const fs::path& bundle) {
    std::set<std::string> out;
    auto collection = json::parse(vector_testing::read_all(bundle / "features.geojson"));
    EXPECT_TRUE(collection.has_value());
    if (!collection) return out;
    for (const auto& f : (*collection)["features"].as_array()) out.insert(f["properties"]["_tile"].as_string());
    return out;
}

TEST_F(VectorRun, FailedTilesAreRecordedOrRefusedAndASecondRunFetchesOnlyThem) {
    const auto root = vector_testing::scratch("partial");
    using vector_testing::Scripted;
    struct Case {
        const char* name;
        std::function<std::vector<Scripted>(const std::string& tile)> answers;
        int hits;
        std::string failure;
    } cases[] = {
        // A 503 with Retry-After 0 is retried at once; the second answer, 404, ends the tile.
        {"404 after a 503",
         [](const std::string&) {
             return std::vector<Scripted>{{503, {{"Retry-After", "0"}}, "busy", {}}, {404, {}, "gone", {}}};
         },
         2, "Vector request failed: HTTP 404"},
        // A gzip body whose second member does not follow the first is no tile, not a shorter one.
        {"bytes between gzip members",
         [](const std::string& tile) {
             auto [first, rest] = members_at_first_layer(tile);
             return std::vector<Scripted>{{200, {}, first + "XY" + rest, {}}};
         },
         1, "gzip stream is corrupt"},
        {"second gzip member damaged in its first byte",
         [](const std::string& tile) {
             auto [first, rest] = members_at_first_layer(tile);
             return std::vector<Scripted>{{200, {}, first + "\x1e" + rest.substr(1), {}}};
         },
         1, "gzip stream is corrupt"},
    };
    for (const auto& c : cases) {
        for (bool allow_partial : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (allow_partial ? ", partial" : ", strict"));
            TileServer server;
            auto request = city_request(server, {VectorOutputFormat::geojson, VectorOutputFormat::pbf});
            request.allowPartial = allow_partial;
            auto tiles = serve_city(server, request, *tiles_);
            ASSERT_GE(tiles.size(), 2u);
            // A tile with features, so what a cut one would leave shows in the outputs.
            auto address = [](const TileAddress& t) {
                return std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y);
            };
            const auto bad_at = std::find_if(tiles.begin() + 1, tiles.end(), [&](const TileAddress& t) {
                return fs::exists(*tiles_ / (address(t) + ".pbf"));
            });
            ASSERT_NE(bad_at, tiles.end());
            const TileAddress bad = *bad_at;
            const std::string rel = address(bad);
            const std::string bad_path = "/tiles/" + rel + ".pbf";
            for (auto& answer : c.answers(vector_testing::read_all(*tiles_ / (rel + ".pbf")))) server.script(bad_path, answer);
            auto plan = validate_vector_request(request);
            ASSERT_TRUE(plan.has_value());
            const std::string name = std::string(c.name) + (allow_partial ? " partial" : " strict");
            auto options = local_options(root, name);
            options.cache_root = root / ("cache " + name);
            auto first = run_vector_download(*plan, options, {});
            EXPECT_EQ(server.hits(bad_path), c.hits);
            if (!allow_partial) {
                ASSERT_FALSE(first.has_value());
                EXPECT_EQ(vector_error_display(first.error()),
                          "Vector request failed: 1 of " + std::to_string(tiles.size()) +
                              " tiles failed; successful tiles remain cached for retry");
                EXPECT_FALSE(fs::exists(options.destination));
                // The retry reuses every cached tile and asks the server for the failed one only.
                const int before = server.total_hits();
                auto second = run_vector_download(*plan, options, {});
                ASSERT_TRUE(second.has_value()) << vector_error_display(second.error());
                EXPECT_EQ(server.total_hits() - before, 1);
                EXPECT_TRUE(verify_vector_bundle(options.destination).has_value());
                EXPECT_TRUE(geojson_tiles(options.destination).contains(rel));
            } else {
                ASSERT_TRUE(first.has_value()) << vector_error_display(first.error());
                ASSERT_EQ(first->failures.size(), 1u);
                EXPECT_EQ(first->failures[0], (TileFailure{bad.z, bad.x, bad.y, c.failure}));
                EXPECT_EQ(first->tileCount, tiles.size() - 1);
                EXPECT_TRUE(verify_vector_bundle(options.destination).has_value());
                // None of the failed tile's features reach the outputs.
                EXPECT_FALSE(geojson_tiles(options.destination).contains(rel));
            }
        }
    }
}

TEST_F(VectorRun, OverpassDownloadKeepsTheAnswerAndItsFeatures) {
    const auto root = vector_testing::scratch("osm");
    const std::string answer = R"({"version":0.6,"osm3s":{"timestamp_osm_base":"2026-12-01T10:00:00Z"},"elements":[
{"type":"node","id":1,"lat":52.505,"lon":13.41,"tags":{"amenity":"cafe"}},
{"type":"way","id":2,"tags":{"building":"yes"},"geometry":[{"lat":52.501,"lon":13.401},{"lat":52.501,"lon":13.403},{"lat":52.503,"lon":13.403},{"lat":52.501,"lon":13.401}]},
{"type":"way","id":3,"geometry":[{"lat":53.0,"lon":14.0},{"lat":53.1,"lon":14.1}]},
{"type":"area","id":4}]})";
    server_.put("/osm/tools/overpass/api/interpreter", answer);
    VectorRequest request;
    OsmSource s;
    s.id = "osm";
    s.name = "OpenStreetMap";
    s.endpoint = server_.base() + "/osm/tools/overpass/api/interpreter";
    s.tags = {{"building", std::nullopt}, {"amenity", "cafe"}};
    request.source = s;
    request.bounds = vector_testing::kCityBounds;
    request.outputs = {VectorOutputFormat::gpkg, VectorOutputFormat::geojson};
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value()) << vector_error_display(plan.error());
    EXPECT_EQ(plan->tileCount, 1u);
    auto options = local_options(root, "osm");
    VectorProgress last;
    auto manifest = run_vector_download(*plan, options, [&](const VectorProgress& p) { last = p; });
    ASSERT_TRUE(manifest.has_value()) << vector_error_display(manifest.error());
    EXPECT_EQ(last.phase, "completed");
    EXPECT_EQ(last.completed, 1u);
    EXPECT_EQ(last.bytes, answer.size());
    EXPECT_EQ(manifest->tileCount, 0u);
    EXPECT_EQ(manifest->featureCount, 2u);  // the far way lies outside the area
    EXPECT_EQ(manifest->dataTimestamp, "2026-12-01T10:00:00Z");
    EXPECT_EQ(manifest->assets.front().path, "osm-response.json");
    EXPECT_EQ(manifest->assets.front().kind, "osm-source");
    EXPECT_EQ(manifest->warnings[1], "area/4: unsupported element type; omitted");
    EXPECT_EQ(manifest->warnings.back(), "OSM features keep complete geometry and may extend beyond the requested bounds.");
    EXPECT_EQ(vector_testing::read_all(options.destination / "osm-response.json"), answer);
    ASSERT_TRUE(verify_vector_bundle(options.destination).has_value());
    // The query went out as a GET with the selectors as JSON string literals.
    const auto sent = server_.requests().back().first;
    EXPECT_NE(sent.find("data="), std::string::npos);
    EXPECT_NE(sent.find("%5B%22building%22%5D"), std::string::npos) << sent;
    EXPECT_NE(vector_testing::run_tool({"ogrinfo", "-so", "-al", (options.destination / "features.gpkg").string()})
                  .find("Feature Count: 2"),
              std::string::npos);
}

TEST_F(VectorRun, DestinationAndPlanChecksComeBeforeAnythingIsCreated) {
    const auto root = vector_testing::scratch("checks");
    auto request = city_request(server_, {VectorOutputFormat::geojson});
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value());
    auto options = local_options(root, "exists");
    fs::create_directories(options.destination);
    auto exists = run_vector_download(*plan, options, {});
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(vector_error_display(exists.error()),
              "Invalid vector plan: Output directory already exists; choose a new task destination");
    auto changed = *plan;
    changed.request.zoomLevels = {13};
    auto other = run_vector_download(changed, local_options(root, "changed"), {});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message, "Vector plan changed after planning");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator()), 1);
    EXPECT_EQ(server_.total_hits(), 0);
}

TEST_F(VectorRun, ReprojectionNeedsAReprojectorAndALeftoverTemporaryFolderIsSwept) {
    const auto root = vector_testing::scratch("crs");
    auto request = city_request(server_, {VectorOutputFormat::gpkg});
    serve_city(server_, request, *tiles_);
    request.targetCrs = " epsg:3857 ";
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value()) << vector_error_display(plan.error());
    EXPECT_EQ(plan->request.targetCrs, "EPSG:3857");
    // A folder a crashed run left behind: nothing holds it, so the next run removes it.
    fs::create_directories(root / "out" / ".tellan-vector-crash1" / "tiles");
    auto options = local_options(root, "projected");
    auto result = run_vector_download(*plan, options, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(vector_error_display(result.error()), "Invalid vector plan: 请先安装矢量转换技能");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator()), 0);
    // WGS 84 written in lower case is normalised at planning, so it needs no reprojector.
    request.targetCrs = " epsg:4326 ";
    request.outputs = {VectorOutputFormat::gpkg, VectorOutputFormat::geojson};
    auto wgs84 = validate_vector_request(request);
    ASSERT_TRUE(wgs84.has_value());
    std::vector<std::string> phases;
    auto done = run_vector_download(*wgs84, local_options(root, "wgs84"), [&](const VectorProgress& p) {
        if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    });
    ASSERT_TRUE(done.has_value()) << vector_error_display(done.error());
    EXPECT_EQ(done->outputCrs, "EPSG:4326");
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "packaging", "completed"}));
}

}  // namespace tellan::vector::run_tests

namespace tellan::vector::run_tests {

// The real road: an https source without the loopback opt-in, reached through the client's
// connect-to and extra-CA seams; runtime credentials go out with the requests and stay out
// of the bundle and of every error.
TEST_F(VectorRun, HttpsSourceWithRuntimeCredentialsKeepsThemOutOfTheBundle) {
    TileServer tls("tiles.example.test");
    const auto root = vector_testing::scratch("https");
    auto request = city_request(tls, {VectorOutputFormat::geojson, VectorOutputFormat::mbtiles});
    auto tiles = serve_city(tls, request, *tiles_);
    auto plan = validate_vector_request(request);
    ASSERT_TRUE(plan.has_value()) << vector_error_display(plan.error());
    auto options = new_vector_run_options(root / "out" / "tls", root / "cache");
    options.network.queryParameters = {{"key", "s3cret-query"}};
    options.network.headers = {{"Authorization", "Bearer s3cret-header"}};
    options.network.transport.connect_to = {tls.connect_to()};
    options.network.transport.extra_ca_file = tls.ca_file();
    auto manifest = run_vector_download(*plan, options, {});
    ASSERT_TRUE(manifest.has_value()) << vector_error_display(manifest.error());
    EXPECT_EQ(manifest->tileCount, tiles.size());
    for (const auto& [target, body] : tls.requests()) EXPECT_TRUE(target.ends_with("?key=s3cret-query")) << target;
    for (const auto& entry : fs::recursive_directory_iterator(options.destination)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(vector_testing::read_all(entry.path()).find("s3cret"), std::string::npos) << entry.path();
        }
    }
    // A failing tile's recorded reason carries the status only.
    const auto& t = tiles.front();
    tls.script("/tiles/14/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".pbf", {403, {}, "no", {}});
    auto again = plan->request;
    again.allowPartial = true;
    auto partial = validate_vector_request(again).value();
    options.destination = root / "out" / "tls-partial";
    options.cache_root = root / "cache-2";
    auto failed = run_vector_download(partial, options, {});
    ASSERT_TRUE(failed.has_value()) << vector_error_display(failed.error());
    ASSERT_EQ(failed->failures.size(), 1u);
    EXPECT_EQ(failed->failures[0].reason, "Vector request failed: HTTP 403");
}

// A source the agent gave is reached at public addresses only: its host is looked up and
// every address tested before the first request, in each spelling of a local host, as tile
// template and as Overpass endpoint, and through a name the look-up answers with loopback;
// a public name is downloaded.
TEST_F(VectorRun, ASourceTheAgentGaveIsReachedAtPublicAddressesOnly) {
    const auto root = vector_testing::scratch("public-only");
    const std::string refusal = "Vector request failed: " + std::string(kNotPublicSource);
    const std::string port = std::to_string(server_.port());
    int n = 0;
    auto run_agents = [&](records::VectorSource source, NetworkOptions network = {}) {
        auto request = city_request(server_, {VectorOutputFormat::geojson});
        if (std::holds_alternative<OsmSource>(source)) request.zoomLevels.clear();
        request.source = std::move(source);
        auto plan = validate_vector_request(request);
        if (!plan.has_value()) return VResult<OutputManifest>(std::unexpected(plan.error()));
        auto options = new_vector_run_options(root / "out" / std::to_string(++n), root / "cache");
        options.retries = 0;
        options.network = std::move(network);
        options.network.publicOnly = true;
        auto result = run_vector_download(*plan, options, {});
        EXPECT_FALSE(fs::exists(options.destination) && !result.has_value());
        return result;
    };
    auto tiles_at = [](const std::string& origin) {
        MvtSource s;
        s.id = "agent";
        s.name = "Agent tiles";
        s.urlTemplate = origin + "/tiles/{z}/{x}/{y}.pbf";
        return records::VectorSource(s);
    };
    auto overpass_at = [](const std::string& origin) {
        OsmSource s;
        s.id = "osm";
        s.name = "OpenStreetMap";
        s.endpoint = origin + "/api/interpreter";
        s.tags = {{"building", std::nullopt}};
        return records::VectorSource(s);
    };
    for (const auto& spelling : tellan::testing::kLocalSpellings) {
        SCOPED_TRACE(spelling.name);
        const std::string origin = tellan::testing::local_origin(spelling, "https", server_.port());
        for (auto source : {tiles_at(origin), overpass_at(origin)}) {
            auto result = run_agents(source);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(vector_error_display(result.error()), refusal);
        }
    }
    EXPECT_EQ(server_.total_hits(), 0);

    // Through the seam: a name the look-up answers with loopback is refused, a public one is read.
    TileServer tls("tiles.example.test");
    auto request = city_request(tls, {VectorOutputFormat::geojson});
    auto tiles = serve_city(tls, request, *tiles_);
    NetworkOptions seam;
    seam.transport.connect_to = {tls.connect_to(), "loop.example.test:443:127.0.0.1:" + std::to_string(tls.port())};
    seam.transport.extra_ca_file = tls.ca_file();
    seam.transport.resolve = {"tiles.example.test:443:203.0.113.10", "loop.example.test:443:127.0.0.1"};
    auto looped = run_agents(tiles_at("https://loop.example.test"), seam);
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(vector_error_display(looped.error()), refusal);
    EXPECT_EQ(tls.total_hits(), 0);
    auto read = run_agents(request.source, seam);
    ASSERT_TRUE(read.has_value()) << vector_error_display(read.error());
    EXPECT_EQ(read->tileCount, tiles.size());
}

// A backslash in an address's authority: the URL reader ends the host at it, libcurl would
// read the name after the "@". A public-only run, of a tile template and of an Overpass
// endpoint, reaches the public host the pin tested and never the other one, which the look-up
// answers with loopback; and on a run with a connection's secrets the other host hears none.
TEST_F(VectorRun, ABackslashInTheAuthorityReachesTheHostThePinTested) {
    const auto root = vector_testing::scratch("backslash");
    TileServer tiles("tiles.example.test");
    TileServer loop("loop.example.test");
    const std::string origin = "https://tiles.example.test\\@loop.example.test";
    const std::string folder = "/@loop.example.test";
    auto request = city_request(tiles, {VectorOutputFormat::geojson});
    std::get<MvtSource>(request.source).urlTemplate = origin + "/tiles/{z}/{x}/{y}.pbf";
    const auto planned = serve_city(tiles, request, *tiles_, 2, folder + "/tiles/");
    tiles.put(folder + "/api/interpreter", R"({"version":0.6,"osm3s":{"timestamp_osm_base":"2026-12-01T10:00:00Z"},)"
                                           R"("elements":[{"type":"node","id":1,"lat":52.505,"lon":13.41,"tags":{"amenity":"cafe"}}]})");
    OsmSource osm;
    osm.id = "osm";
    osm.name = "OpenStreetMap";
    osm.endpoint = origin + "/api/interpreter";
    osm.tags = {{"amenity", std::nullopt}};
    auto overpass = request;
    overpass.source = osm;
    overpass.zoomLevels.clear();

    const auto ca = root / "both.pem";
    std::ofstream(ca) << vector_testing::read_all(tiles.ca_file()) << vector_testing::read_all(loop.ca_file());
    NetworkOptions seam;
    seam.transport.connect_to = {tiles.connect_to(), loop.connect_to()};
    seam.transport.extra_ca_file = ca.string();
    seam.transport.resolve = {"tiles.example.test:443:203.0.113.10", "loop.example.test:443:127.0.0.1"};
    NetworkOptions secrets = seam;
    secrets.headers = {{"X-Api-Key", "saved-secret"}};
    secrets.queryParameters = {{"key", "query-secret"}};
    secrets.publicOnly = false;
    seam.publicOnly = true;

    struct Case {
        const char* name;
        const VectorRequest& request;
        const NetworkOptions& network;
        std::size_t tiles;
    } cases[] = {
        {"tiles, public only", request, seam, planned.size()},
        {"Overpass, public only", overpass, seam, 0},
        {"tiles with a connection's secrets", request, secrets, planned.size()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = validate_vector_request(c.request);
        ASSERT_TRUE(plan.has_value()) << vector_error_display(plan.error());
        const std::string name = std::to_string(++n);
        auto options = new_vector_run_options(root / "out" / name, root / ("cache-" + name));
        options.retries = 0;
        options.network = c.network;
        auto manifest = run_vector_download(*plan, options, {});
        EXPECT_TRUE(manifest.has_value()) << vector_error_display(manifest.error());
        if (manifest) EXPECT_EQ(manifest->tileCount, c.tiles);
    }
    EXPECT_EQ(loop.total_hits(), 0);
    for (const auto& [target, body] : tiles.requests()) EXPECT_TRUE(target.starts_with(folder + "/")) << target;
    EXPECT_EQ(tiles.hits(folder + "/api/interpreter"), 1);
}

}  // namespace tellan::vector::run_tests
