// bench-online-inputs [work folder] [rounds]: read_online_layer and ogr2ogr against the same
// MapServer on a free loopback port, same page size and same answer format, each in its own
// process, in alternating order round by round; medians and ranges of features/s, client CPU
// ms per 1,000 features and peak RSS.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "online_inputs/layer_read.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/process/child.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tellan;

// Both the limit given to our reader and the count a run has to reach to be complete; the fixture
// is written with the same number.
constexpr int kFeatures = 10'000;
// The GDAL side repeats this as text in OGR_WFS_PAGE_SIZE and PAGE_SIZE, so a change here alone
// would make the two sides ask for different pages.
constexpr std::uint64_t kPageSize = 1'000;

// One run of one child. status is the raw value from wait4, where 0 means a normal exit with code
// 0. features stays 0 until main has counted the output file.
struct Measure {
    double seconds = 0;
    double cpu_seconds = 0;
    long peak_kib = 0;
    int status = 0;
    std::uint64_t features = 0;
};

// User and system time together. Seconds and microseconds are summed apart and need no carry: 1 s
// 600,000 us of user time and 0 s 700,000 us of system time give 1 + 1.3 = 2.3 s.
double cpu_of(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The address is zeroed, so bind asks for port 0 and the kernel picks a free one. getsockname then
// reads back which it was, in network byte order, hence the ntohs.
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

// The child gets env_list and a fixed PATH, nothing from the caller's environment, so GDAL
// settings in the shell that starts the benchmark can't change a run.
Measure run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_list) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The list must be complete before pointers into its strings are taken below: a later
    // push_back could move the strings and leave those pointers dangling.
    std::vector<std::string> env_text = env_list;
    env_text.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    Measure m;
    // Started before the spawn, so the time includes process start-up and the writing of the
    // output, for both sides alike.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return m;
    // wait4 fills this for the one child it waits for, so earlier runs don't leak into the figures
    // as they would with getrusage over all children.
    rusage usage{};
    ::wait4(pid, &m.status, 0, &usage);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu_seconds = cpu_of(usage);
    // Linux reports ru_maxrss in KiB, which is what peak_mib divides by 1024.
    m.peak_kib = usage.ru_maxrss;
    return m;
}

// Counts the quoted word with its closing quote, so "FeatureCollection" and the "features" key
// don't match. A file that is missing reads as empty text and gives 0.
std::uint64_t count_features(const fs::path& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::uint64_t n = 0;
    for (std::size_t at = text.find("\"Feature\""); at != std::string::npos; at = text.find("\"Feature\"", at + 1)) ++n;
    return n;
}

// The read in this process (started as `bench-online-inputs --read URL OUT`): 0 when it wrote
// the layer.
int read_layer(const std::string& url, const fs::path& out) {
    // Opening can fail on the address alone. The read below uses the address the client reports,
    // not the text passed in.
    auto client = online_inputs::open_online_address(url);
    if (!client) return 1;
    // The same limits as the fixture and the GDAL settings, so both sides fetch ten pages of
    // 1,000.
    online_inputs::OnlineLayerPaging paging;
    paging.maxFeatures = kFeatures;
    paging.pageSize = kPageSize;
    auto read = online_inputs::read_online_layer(*client, client->address(), std::nullopt, paging);
    if (!read) {
        std::fprintf(stderr, "read_online_layer: %s %s\n", read.error().code.c_str(), read.error().message.c_str());
        return 1;
    }
    // The data is written as the reader returned it, in binary mode so no byte is changed. This
    // write is part of the measured time, as it is for ogr2ogr.
    std::ofstream(out, std::ios::binary) << read->data;
    return 0;
}

// The counter for GML, where each feature sits in a wfs:member element. The closing tag has a
// slash after the bracket and doesn't match, so each feature counts once.
std::uint64_t count_members(const fs::path& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::uint64_t n = 0;
    for (std::size_t at = text.find("<wfs:member>"); at != std::string::npos; at = text.find("<wfs:member>", at + 1)) ++n;
    return n;
}

// One comparison, with the command line and output file of each side. Each output path must be the
// same as the one inside its command line, since main removes and counts the file by this field.
struct Row {
    const char* name;
    std::vector<std::string> ours;  // argv
    fs::path ours_out;
    std::vector<std::string> gdal;
    std::vector<std::string> gdal_env;
    fs::path gdal_out;
    std::vector<Measure> ours_runs{}, gdal_runs{};
};

// A run with no time, such as a child that could not be started, rates as 0 instead of dividing by
// zero. 10,000 features in 0.5 s give 20,000.
double features_per_s(const Measure& m) { return m.seconds > 0 ? m.features / m.seconds : 0.0; }
// Seconds become milliseconds and features become thousands: 0.25 s of CPU for 10,000 features is
// 250 / 10 = 25 ms. With no features it gives 0, so the caller has to look at completeness too.
double cpu_per_1000(const Measure& m) { return m.features ? m.cpu_seconds * 1000.0 / (m.features / 1000.0) : 0.0; }
double peak_mib(const Measure& m) { return m.peak_kib / 1024.0; }

// Median, lowest and highest.
std::array<double, 3> spread(std::vector<double> v) {
    // v is a copy, so sorting it leaves the caller's list in round order, which the pairing in
    // report needs.
    std::ranges::sort(v);
    if (v.empty()) return {0, 0, 0};
    // An even count takes the mean of the two middle values: 1, 2, 4, 10 gives (2 + 4) / 2 = 3. An
    // odd count takes the middle one.
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {median, v.front(), v.back()};
}

void report(const Row& row) {
    auto line = [](const char* who, const std::vector<Measure>& runs) {
        std::vector<double> rate, cpu, peak;
        bool ok = true;
        for (const auto& m : runs) {
            rate.push_back(features_per_s(m));
            cpu.push_back(cpu_per_1000(m));
            peak.push_back(peak_mib(m));
            // One run with a bad exit status or a wrong count marks the whole line. Its figures
            // still go into the medians, so a marked line should not be compared.
            ok = ok && m.status == 0 && m.features == static_cast<std::uint64_t>(kFeatures);
        }
        auto [r, rl, rh] = spread(rate);
        auto [c, cl, ch] = spread(cpu);
        auto [p, pl, ph] = spread(peak);
        std::printf("  %-18s %6.0f features/s (%.0f-%.0f)  %6.2f CPU ms/1,000 (%.2f-%.2f)  peak %5.1f MiB (%.1f-%.1f)%s\n",
                    who, r, rl, rh, c, cl, ch, p, pl, ph, ok ? "" : "  INCOMPLETE RUN");
    };
    std::printf("%s\n", row.name);
    line("read_online_layer", row.ours_runs);
    line("ogr2ogr", row.gdal_runs);
    std::vector<double> ratio, cpu_ratio;
    // main adds one measure per side in every round, failed or not, so the same index is the same
    // round on both sides.
    for (std::size_t i = 0; i < row.ours_runs.size() && i < row.gdal_runs.size(); ++i) {
        // The floor keeps the division defined when the ogr2ogr run has a rate of 0. Above 1 means
        // our side read more features per second; in the CPU ratio below, under 1 means it used
        // less.
        ratio.push_back(features_per_s(row.ours_runs[i]) / std::max(1e-9, features_per_s(row.gdal_runs[i])));
        cpu_ratio.push_back(cpu_per_1000(row.ours_runs[i]) / std::max(1e-9, cpu_per_1000(row.gdal_runs[i])));
    }
    auto [q, ql, qh] = spread(ratio);
    auto [k, kl, kh] = spread(cpu_ratio);
    std::printf("  round by round: %.2fx features/s (%.2f-%.2f), %.2fx CPU (%.2f-%.2f)\n", q, ql, qh, k, kl, kh);
}

}  // namespace

int main(int argc, char** argv) {
    // The child started by run_child enters here. The check comes first because the code below
    // would take "--read" as the work folder and delete and rebuild it.
    if (argc == 4 && std::string(argv[1]) == "--read") return read_layer(argv[2], argv[3]);
    const fs::path self = fs::canonical("/proc/self/exe");
    // Absolute, because MapServer and lighttpd read this path from their configuration files.
    const fs::path work = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tellan-bench-online"));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Clears whatever the named folder holds, so no file of an earlier benchmark can be counted as
    // a result of this one.
    fs::remove_all(work);
    fs::create_directories(work);
    {
        // The stream is closed at the end of the block, before ogr2ogr converts the file.
        std::ofstream src(work / "source.geojson");
        src << R"({"type":"FeatureCollection","features":[)";
        // Feature 250 gets 250 % 4 + 1 = 3 lanes and lies at 116.05, 40.002: the remainder by 100
        // picks the column and the quotient the row of the grid.
        for (int i = 1; i <= kFeatures; ++i)
            src << (i > 1 ? "," : "") << R"({"type":"Feature","properties":{"gid":)" << i << R"(,"name":"road )" << i
                << R"(","lanes":)" << (i % 4 + 1) << R"(},"geometry":{"type":"Point","coordinates":[)"
                << 116.0 + (i % 100) * 0.001 << "," << 40.0 + (i / 100) * 0.001 << "]}}";
        src << "]}";
    }
    // WFS reads the GeoPackage (MapServer sorts it by gid); OGC API Features pages the shapefile
    // (MapServer 8.0 ignores the page offset on the GeoPackage and cannot sort the shapefile).
    if (run_child({"ogr2ogr", "-f", "ESRI Shapefile", (work / "roads.shp").string(), (work / "source.geojson").string()}, {})
                .status != 0 ||
        run_child({"ogr2ogr", "-f", "GPKG", "-nln", "roads", (work / "roads.gpkg").string(),
                   (work / "source.geojson").string()},
                  {})
                .status != 0)
        return 1;
    // Needed before the configuration is written, as the map's own service addresses and
    // server.port both carry it.
    const int port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The layer "roads" answers the WFS rows and "paged" the OGC API row. Their names appear again
    // in the addresses and ogr2ogr arguments below, so renaming one here breaks those.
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
    // The pattern covers map files under the work folder, which the WFS addresses name by full
    // path. The OGC API address uses the short name from the MAPS section.
    std::ofstream(work / "mapserver.conf") << "CONFIG\n ENV\n  MS_MAP_PATTERN \"^" << work.string() << "/\"\n END\n MAPS\n  \"roads\" \""
                                           << (work / "roads.map").string() << "\"\n END\nEND\n";
    std::ofstream(work / "lighttpd.conf")
        << "server.document-root = \"" << work.string() << "\"\nserver.port = " << port
        << "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
        << "alias.url = (\"/cgi-bin/\" => \"/usr/lib/cgi-bin/\")\ncgi.assign = (\"\" => \"\")\n"
        << "setenv.add-environment = (\"MAPSERVER_CONFIG_FILE\" => \"" << (work / "mapserver.conf").string() << "\")\n";
    process::Launch launch;
    // -D keeps lighttpd from going into the background, so the handle below stays tied to the real
    // server process.
    launch.argv = {"/usr/sbin/lighttpd", "-D", "-f", (work / "lighttpd.conf").string()};
    launch.keep_env = {"PATH"};
    launch.die_with_owner = true;
    auto server = process::Child::start(launch);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    auto probe = http::Client::create({}).value();
    // Asks the OGC API page until it answers 200, since a first measured run against a server
    // still starting would fail. Pauses add up to at most five seconds, and the benchmark goes on
    // either way.
    for (int i = 0; i < 100; ++i) {
        auto answer = probe.get(base + "/cgi-bin/mapserv/roads/ogcapi?f=json");
        if (answer && answer->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string map = base + "/cgi-bin/mapserv?map=" + (work / "roads.map").string();
    // Our reader gets a complete WFS address, while the GDAL rows use the bare map address and
    // leave version and request to the driver.
    const std::string wfs = map + "&service=WFS&version=2.0.0&typeNames=ms:roads";
    // Paging is switched on explicitly so that GDAL fetches in steps like our reader, with the
    // first page at index 0.
    const std::vector<std::string> gdal_paging = {"OGR_WFS_PAGING_ALLOWED=ON", "OGR_WFS_PAGE_SIZE=1000",
                                                  "OGR_WFS_BASE_START_INDEX=0"};
    // GDAL asks GML unless its WFS address names another output format.
    std::vector<Row> rows = {
        {"WFS 2.0.0, GeoJSON pages of 1,000",
         {self.string(), "--read", wfs + "&outputFormat=geojson", (work / "ours-wfs.geojson").string()},
         work / "ours-wfs.geojson",
         {"ogr2ogr", "-f", "GeoJSON", (work / "gdal-wfs.geojson").string(), "WFS:" + map + "&OUTPUTFORMAT=geojson", "roads"},
         gdal_paging, work / "gdal-wfs.geojson"},
        {"WFS 2.0.0, GML pages of 1,000",
         {self.string(), "--read", wfs, (work / "ours-wfs.gml").string()},
         work / "ours-wfs.gml",
         {"ogr2ogr", "-f", "GeoJSON", (work / "gdal-wfs-gml.geojson").string(), "WFS:" + map, "roads"},
         gdal_paging, work / "gdal-wfs-gml.geojson"},
        {"OGC API Features, pages of 1,000",
         {self.string(), "--read", base + "/cgi-bin/mapserv/roads/ogcapi/collections/paged/items",
          (work / "ours-oapif.geojson").string()},
         work / "ours-oapif.geojson",
         {"ogr2ogr", "-f", "GeoJSON", (work / "gdal-oapif.geojson").string(), "OAPIF:" + base + "/cgi-bin/mapserv/roads/ogcapi",
          "paged", "-oo", "PAGE_SIZE=1000"},
         {}, work / "gdal-oapif.geojson"},
    };
    // Our GML run saves GML, while ogr2ogr writes GeoJSON in every row, so the two sides of one
    // row can need different counters. The file extension decides.
    auto counted = [](const fs::path& file) {
        return file.extension() == ".gml" ? count_members(file) : count_features(file);
    };
    for (int round = 0; round < rounds; ++round)
        for (Row& row : rows)
            for (int turn = 0; turn < 2; ++turn) {
                // Round 0 runs ours first, round 1 ogr2ogr first, and so on, which keeps caches
                // warmed by the first run from favouring one side throughout.
                const bool ours_now = (turn == 0) == (round % 2 == 0);
                const fs::path& out = ours_now ? row.ours_out : row.gdal_out;
                // Without this, a run that wrote nothing would be credited with the file of the
                // round before. A file that isn't there yet is no error.
                fs::remove(out);
                Measure m = ours_now ? run_child(row.ours, {}) : run_child(row.gdal, row.gdal_env);
                // Counting happens after run_child has stopped the clock, so reading the file back
                // costs neither side any time.
                m.features = counted(out);
                (ours_now ? row.ours_runs : row.gdal_runs).push_back(m);
            }
    std::printf("%d rounds, order alternating by round\n", rounds);
    for (const Row& row : rows) report(row);
    return 0;
}
