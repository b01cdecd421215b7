// bench-online-exports [work folder] [rounds] [server cores] [side cores]: an online layer
// downloaded into a GeoPackage by the online kind's own run (read, export, read-back checks,
// manifest and bundle verification) beside `ogr2ogr -f GPKG` of the same MapServer layer with
// the same page size and answer format. The server (lighttpd and its MapServer CGI) keeps
// cores of its own; each side is a process of its own on the side cores, measured by
// /usr/bin/time, in alternating order round by round. Prints seconds, CPU and peak RSS of
// both sides with medians and ranges, and the speed ratio round by round.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/loopback_socket.hpp"
#include "online_exports/online_kind.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tellan;

// Three places depend on this number: the fixture writes exactly this many features, the export is
// allowed at most this many, and a run counts only if its GeoPackage holds this many.
constexpr int kFeatures = 10'000;  // the most an online download plans
// 10,000 features make ten pages. The ogr2ogr side gets the same size as text in OGR_WFS_PAGE_SIZE
// and PAGE_SIZE, and the row titles name it too, so all of them have to change together.
constexpr std::uint64_t kPageSize = 1'000;

// Builds the fixture files. The child's stderr is piped because it is the message printed when the
// tool exits with an error; when there is no finished run to ask, the error of process::run is
// printed instead.
bool run_tool(const std::vector<std::string>& argv) {
    auto done = process::run({.argv = argv, .keep_env = {"PATH", "HOME"}, .out = process::Stream::Null,
                              .err = process::Stream::Pipe},
                             std::chrono::minutes(5));
    if (done && done->exit.ok()) return true;
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), done ? done->err.c_str() : done.error().c_str());
    return false;
}

// The features of the one layer of a GeoPackage, as ogrinfo counts them.
long gpkg_features(const stdfs::path& file) {
    // -so asks for the summary without listing features. Every failure ends in -1, which can't
    // equal kFeatures, so the caller needs no separate error path.
    auto done = process::run({.argv = {"ogrinfo", "-ro", "-so", "-al", file.string()}, .keep_env = {"PATH"},
                              .out = process::Stream::Pipe, .err = process::Stream::Null},
                             std::chrono::minutes(1));
    if (!done || !done->exit.ok()) return -1;
    // The label is 15 characters long, so at + 15 is the first digit and atol stops at the end of
    // the line: "Feature Count: 10000" gives 10000.
    const auto at = done->out.find("Feature Count: ");
    return at == std::string::npos ? -1 : std::atol(done->out.c_str() + at + 15);
}

// Our side (started as `bench-online-exports --export URL OUT`): the online kind's run of a
// planned download to a GeoPackage in WGS84.
int export_layer(const std::string& url, const stdfs::path& out) {
    records::OnlineSpec spec;
    spec.sourceUrl = url;
    spec.maxFeatures = kFeatures;
    spec.pageSize = kPageSize;
    spec.outputs = {"gpkg"};
    // The request below is built from the validated result, not from the spec filled in here.
    auto validated = task_engine::online_spec_validate(spec);
    if (!validated) {
        std::fprintf(stderr, "spec: %s\n", validated.error().message.c_str());
        return 1;
    }
    data_jobs::DataRun run;
    run.task.id = "bench";
    run.task.kind = "online";
    run.task.request = records::DataRequest(*validated);
    run.task.outputDir = out;
    // Derived from the address alone, so each round of the same row runs with the same hash.
    run.task.planHash = sha256_hex(url);
    run.account_id = "bench";
    // Nothing here sets the flag, so the run goes on until it finishes or fails.
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    // Only success or failure is taken from the result. The parent process counts the features in
    // the written file for itself.
    auto manifest = online_exports::run_online_task(run, {});
    if (!manifest) {
        std::fprintf(stderr, "export: %s\n", manifest.error().c_str());
        return 1;
    }
    return 0;
}

// One comparison: the command line of each side and where each leaves its result. ours_out and
// gdal_out must match the output argument inside the command lines, because main deletes and
// counts those paths without looking at the arguments.
struct Row {
    const char* name;
    std::vector<std::string> ours;
    stdfs::path ours_out;  // the bundle folder
    std::vector<std::string> gdal;
    std::vector<std::pair<std::string, std::string>> gdal_env;
    stdfs::path gdal_out;
    // A failed run adds no entry, so entry i of both vectors is sure to belong to round i only
    // while complete is true. The row list in main stops at gdal_out and leaves these empty.
    std::vector<bench::PinnedRun> ours_runs{}, gdal_runs{};
    bool complete = true;
};

// Prints the spread of each side first and then the ratios of paired runs, so that a slow spell of
// the machine that hits both sides of a round largely cancels out.
void report(const Row& row) {
    auto line = [](const char* who, const std::vector<bench::PinnedRun>& runs) {
        std::vector<double> s, cpu, rss;
        for (const auto& m : runs) {
            s.push_back(m.seconds);
            cpu.push_back(m.cpu_ms);
            rss.push_back(m.rss_mib);
        }
        std::printf("  %-22s %s s  %s CPU ms  peak %s MiB\n", who, bench::spread(s, "%.3f").c_str(),
                    bench::spread(cpu, "%.0f").c_str(), bench::spread(rss, "%.1f").c_str());
    };
    std::printf("%s%s\n", row.name, row.complete ? "" : "  INCOMPLETE RUN");
    line("ours (run_online_task)", row.ours_runs);
    line("ogr2ogr -f GPKG", row.gdal_runs);
    std::vector<double> ratio, rss_ratio;
    for (std::size_t i = 0; i < row.ours_runs.size() && i < row.gdal_runs.size(); ++i) {
        // Above 1 means our side was faster: 3.0 s for ogr2ogr against 1.5 s for ours gives 2.0.
        // The memory ratio below is the other way up, so there 60 MiB for ours against 80 MiB
        // gives 0.75 and lower is better.
        ratio.push_back(row.gdal_runs[i].seconds / row.ours_runs[i].seconds);
        rss_ratio.push_back(row.ours_runs[i].rss_mib / row.gdal_runs[i].rss_mib);
    }
    std::printf("  round by round: ogr2ogr time / ours %s x, peak ours / ogr2ogr %s x\n", bench::spread(ratio, "%.2f").c_str(),
                bench::spread(rss_ratio, "%.2f").c_str());
    // The target is judged on the medians of the ratios, not on the ratio of the medians, and a
    // row with a failed run misses it whatever its figures are.
    bench::print_target(std::string(row.name) + ": at least 1.5x ogr2ogr, peak memory no higher",
                        row.complete && bench::median(ratio) >= 1.5 && bench::median(rss_ratio) <= 1.0);
}

}  // namespace

int main(int argc, char** argv) {
    // This has to come before the normal argument handling: the measured child is this same
    // program, and without the early return it would take "--export" for a work folder and start a
    // benchmark of its own.
    if (argc == 4 && std::string(argv[1]) == "--export") return export_layer(argv[2], argv[3]);
    // The resolved path of the running binary lets the rows start it again however it was called.
    const std::string self = stdfs::canonical("/proc/self/exe").string();
    // Made absolute because the path is written into the map and server configuration, which other
    // processes read.
    const stdfs::path work = stdfs::absolute(argc > 1 ? stdfs::path(argv[1]) : stdfs::path("/tmp/tellan-bench-online-exports"));
    // atoi gives 0 for text that is no number, and max turns that, like a negative count, into one
    // round.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string server_cores = argc > 3 ? argv[3] : "0-2";
    const std::string side_cores = argc > 4 ? argv[4] : "3";
    // Everything in the folder named on the command line is deleted, so it must be one that holds
    // nothing else.
    stdfs::remove_all(work);
    stdfs::create_directories(work);
    // Declared ahead of the server handle, so it is destroyed after it: locals go in reverse
    // order.
    bench::RemovedAtEnd removed{work};
    {
        // The block closes the stream, so the whole file is on disk before ogr2ogr reads it.
        std::ofstream src(work / "source.geojson");
        src << R"({"type":"FeatureCollection","features":[)";
        // Points lie on a grid of 100 columns, each at a place of its own. Feature 1234 is "road
        // 1234" with 1234 % 4 + 1 = 3 lanes at 116.034, 40.012.
        for (int i = 1; i <= kFeatures; ++i)
            src << (i > 1 ? "," : "") << R"({"type":"Feature","properties":{"gid":)" << i << R"(,"name":"road )" << i
                << R"(","lanes":)" << (i % 4 + 1) << R"(},"geometry":{"type":"Point","coordinates":[)"
                << 116.0 + (i % 100) * 0.001 << "," << 40.0 + (i / 100) * 0.001 << "]}}";
        src << "]}";
    }
    // WFS reads the GeoPackage (MapServer sorts it by gid); OGC API Features pages the shapefile
    // (MapServer 8.0 ignores the page offset on the GeoPackage and cannot sort the shapefile).
    if (!run_tool({"ogr2ogr", "-f", "ESRI Shapefile", (work / "roads.shp").string(), (work / "source.geojson").string()}) ||
        !run_tool({"ogr2ogr", "-f", "GPKG", "-nln", "roads", (work / "roads.gpkg").string(), (work / "source.geojson").string()}))
        return 1;
    // Chosen before the files below are written, since both the map file and lighttpd.conf contain
    // it.
    const int port = tellan::testing::free_loopback_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // One map serves both protocols through two layers of the same points, "roads" and "paged".
    // The OUTPUTFORMAT named geojson is what outputFormat=geojson in a WFS address selects. The
    // stream is a temporary, so the file is closed when the statement ends.
    std::ofstream(work / "roads.map") << R"(MAP
  NAME "roads" EXTENT -180 -90 180 90 PROJECTION "init=epsg:4326" END
  WEB METADATA
    "wfs_title" "Roads" "wfs_onlineresource" ")" << base << "/cgi-bin/mapserv?map=" << (work / "roads.map").string() << R"(&"
    "wfs_enable_request" "*" "wfs_srs" "EPSG:4326" "wfs_getfeature_formatlist" "geojson"
    "oga_enable_request" "*" "oga_onlineresource" ")" << base << R"(/cgi-bin/mapserv/roads/ogcapi"
  END END
  OUTPUTFORMAT NAME "geojson" DRIVER "OGR/GEOJSON" MIMETYPE "application/json; subtype=geojson"
    FORMATOPTION "STORAGE=memory" FORMATOPTION "FORM=SIMPLE" END
  LAYER NAME "roads" TYPE POINT TEMPLATE "unused" CONNECTIONTYPE OGR CONNECTION ")" << (work / "roads.gpkg").string() << R"(" DATA "roads"
    PROJECTION "init=epsg:4326" END
    METADATA "wfs_title" "Roads" "wfs_featureid" "gid" "gml_include_items" "all" "gml_types" "auto" "oga_title" "Roads" END
  END
  LAYER NAME "paged" TYPE POINT TEMPLATE "unused" DATA ")" << (work / "roads").string() << R"("
    PROJECTION "init=epsg:4326" END
    METADATA "gml_featureid" "gid" "gml_include_items" "all" "gml_types" "auto" "oga_title" "Roads" END
  END
END
)";
    // MS_MAP_PATTERN lets the map= parameter name files under the work folder. The MAPS entry
    // gives the map the short name used in /mapserv/roads/ogcapi.
    std::ofstream(work / "mapserver.conf") << "CONFIG\n ENV\n  MS_MAP_PATTERN \"^" << work.string() << "/\"\n END\n MAPS\n  \"roads\" \""
                                           << (work / "roads.map").string() << "\"\n END\nEND\n";
    // The server listens on loopback only. setenv hands the CGI processes the path of
    // mapserver.conf, without which they would not know the "roads" map name.
    std::ofstream(work / "lighttpd.conf")
        << "server.document-root = \"" << work.string() << "\"\nserver.port = " << port
        << "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
        << "alias.url = (\"/cgi-bin/\" => \"/usr/lib/cgi-bin/\")\ncgi.assign = (\"\" => \"\")\n"
        << "setenv.add-environment = (\"MAPSERVER_CONFIG_FILE\" => \"" << (work / "mapserver.conf").string() << "\")\n";
    process::Launch launch;
    // The server and the CGI processes it starts keep the server cores.
    launch.argv = {"taskset", "-c", server_cores, "/usr/sbin/lighttpd", "-D", "-f", (work / "lighttpd.conf").string()};
    launch.keep_env = {"PATH"};
    launch.die_with_owner = true;
    auto server = process::Child::start(launch);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    auto probe = http::Client::create({}).value();
    // Up to 100 tries with 50 ms between them, so about five seconds or more. A 200 from the OGC
    // API page shows that lighttpd, the CGI and the map name all work. If none comes, the runs
    // still start and the feature count marks them incomplete.
    for (int i = 0; i < 100; ++i) {
        auto answer = probe.get(base + "/cgi-bin/mapserv/roads/ogcapi?f=json");
        if (answer && answer->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string map = base + "/cgi-bin/mapserv?map=" + (work / "roads.map").string();
    // Our side gets the full WFS address with version and layer. GDAL gets just the map address,
    // as its driver adds the request parameters itself.
    const std::string wfs = map + "&service=WFS&version=2.0.0&typeNames=ms:roads";
    const std::vector<std::pair<std::string, std::string>> gdal_paging = {
        {"OGR_WFS_PAGING_ALLOWED", "ON"}, {"OGR_WFS_PAGE_SIZE", "1000"}, {"OGR_WFS_BASE_START_INDEX", "0"}};
    // GDAL asks GML unless its WFS address names another output format; a GeoJSON page has no
    // gml_id, which GDAL's WFS layer declares NOT NULL, so ogr2ogr writes every column nullable.
    std::vector<Row> rows = {
        {"WFS 2.0.0, GML pages of 1,000",
         {self, "--export", wfs, (work / "ours-wfs-gml").string()},
         work / "ours-wfs-gml",
         {"ogr2ogr", "-f", "GPKG", "-forceNullable", (work / "gdal-wfs-gml.gpkg").string(), "WFS:" + map, "roads"},
         gdal_paging,
         work / "gdal-wfs-gml.gpkg"},
        {"WFS 2.0.0, GeoJSON pages of 1,000",
         {self, "--export", wfs + "&outputFormat=geojson", (work / "ours-wfs-json").string()},
         work / "ours-wfs-json",
         {"ogr2ogr", "-f", "GPKG", "-forceNullable", (work / "gdal-wfs-json.gpkg").string(), "WFS:" + map + "&OUTPUTFORMAT=geojson", "roads"},
         gdal_paging,
         work / "gdal-wfs-json.gpkg"},
        {"OGC API Features, pages of 1,000",
         {self, "--export", base + "/cgi-bin/mapserv/roads/ogcapi/collections/paged/items", (work / "ours-oapif").string()},
         work / "ours-oapif",
         {"ogr2ogr", "-f", "GPKG", "-forceNullable", (work / "gdal-oapif.gpkg").string(), "OAPIF:" + base + "/cgi-bin/mapserv/roads/ogcapi",
          "paged", "-oo", "PAGE_SIZE=1000"},
         {},
         work / "gdal-oapif.gpkg"},
    };
    // Every round runs every row once per side, one process at a time, so the two sides never load
    // the server together.
    for (int round = 0; round < rounds; ++round)
        for (Row& row : rows)
            for (int turn = 0; turn < 2; ++turn) {
                // Even rounds start with our side, odd rounds with ogr2ogr. With the default five
                // rounds ours goes first in rounds 0, 2 and 4.
                const bool ours_now = (turn == 0) == (round % 2 == 0);
                const stdfs::path& out = ours_now ? row.ours_out : row.gdal_out;
                // Our output is a folder and GDAL's a single file, and remove_all handles both. A
                // result left from the round before could otherwise pass the count below for a run
                // that wrote nothing.
                stdfs::remove_all(out);
                auto m = ours_now ? bench::run_pinned(side_cores, row.ours, work / "time.txt")
                                  : bench::run_pinned(side_cores, row.gdal, work / "time.txt", row.gdal_env);
                // Counted after the measured process has ended, so it adds nothing to the figures.
                // Ours is a bundle folder with the GeoPackage inside it.
                const long features = gpkg_features(ours_now ? out / "features.gpkg" : out);
                // The row is marked and the loop goes on, so the other side and the later rounds
                // still run and are reported.
                if (!m || features != kFeatures) {
                    row.complete = false;
                    continue;
                }
                (ours_now ? row.ours_runs : row.gdal_runs).push_back(*m);
            }
    std::printf("%d features, %d rounds, order alternating by round; server on cores %s, sides on %s\n", kFeatures, rounds,
                server_cores.c_str(), side_cores.c_str());
    for (const Row& row : rows) report(row);
    return 0;
}
