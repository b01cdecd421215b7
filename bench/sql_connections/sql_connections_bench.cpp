// Wall time and peak memory of the database roads against their usual peers, in one run:
//  1. a 10,000-polygon PostGIS layer read as a boundary through postgis_mcp_run (verify,
//     start, handshake, query, stop) beside `ogr2ogr -f GeoJSON` with the same filter;
//  2. a 500-row sql_query through DBHub (start, handshake, execute_sql, stop) beside the
//     mariadb client.
// Usage: sql-connections-bench [rounds] [postgis|dbhub]. Our side of each round runs in a
// process of its own (this program, started as `--postgis PORT` or `--dbhub PORT`), so its
// peaks and its server child's are theirs alone, not those of the servers' setup (initdb,
// mariadb-install-db); it times its second call, as made from a running program. The order
// of the two sides alternates round by round.
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <filesystem>
#include <vector>

#include "mariadb_server.hpp"
#include "pg_server.hpp"
#include "postgis_mcp/postgis_mcp.hpp"
#include "sql_mcp/sql_mcp.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using namespace tellan;

double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

long peak_kib(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

// What one side of a round measured; a negative wall time is a failed run.
struct Measure {
    double wall = -1;
    std::size_t items = 0;
    long self_kib = -1;   // our process (or the peer program)
    long child_kib = -1;  // our server child; none for a peer
};

// Runs a program to its end with standard error to /dev/null; its wall time and the figures
// it printed (our side) or its peak under /usr/bin/time (a peer).
Measure run(std::vector<std::string> argv, bool peer) {
    fsys::path report = fsys::temp_directory_path() / fmt::format("tellan-bench-peak-{}.txt", ::getpid());
    fsys::path out = fsys::temp_directory_path() / fmt::format("tellan-bench-out-{}.txt", ::getpid());
    if (peer) argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", report.string()});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, peer ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Measure m;
    auto start = BenchClock::now();
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return m;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double wall = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return m;
    if (peer) {
        std::ifstream(report) >> m.self_kib;
        m.wall = wall;
    } else {
        std::ifstream(out) >> m.wall >> m.items >> m.self_kib >> m.child_kib;
    }
    return m;
}

// Our side in this process: wall time of the second of two calls (the program makes them
// from a process already running), items read, this process's peak and its children's (the
// server child of each call) in KiB, on one line.
int postgis_side(int port) {
    auto connection = json::object({{"host", "127.0.0.1"},
                                    {"port", static_cast<std::uint64_t>(port)},
                                    {"database", "bench"},
                                    {"user", "bench_reader"},
                                    {"password", "bench-pw"},
                                    {"sslMode", "disable"}});
    postgis_mcp::LayerOperation operation{"public.parcels.geom", false, 5,
                                          json::from_text<records::Selection>(
                                              R"({"filters":[{"field":"id","op":"gte","value":0}]})")
                                              .value()};
    platform::MemoryCredentialStore credentials;
    postgis_mcp::PostgisRuntime runtime{TELLAN_MOVREL_RUNTIME_DIR};
    double wall = 0;
    std::size_t features = 0;
    for (int call = 0; call < 2; ++call) {
        auto start = BenchClock::now();
        auto answer = postgis_mcp::postgis_mcp_run(credentials, runtime, connection, operation);
        wall = seconds_since(start);
        features = answer.find("geojson") ? answer["geojson"]["features"].as_array().size() : 0;
        if (features != 10000) {
            fmt::print(stderr, "postgis_mcp_run read {} features\n", features);
            return 1;
        }
    }
    fmt::print("{:.6f} {} {} {}\n", wall, features, peak_kib(RUSAGE_SELF), peak_kib(RUSAGE_CHILDREN));
    return 0;
}

int dbhub_side(int port) {
    std::string dsn = fmt::format("mariadb://bench:bench-pw@127.0.0.1:{}/bench?sslmode=disable", port);
    double wall = 0;
    std::size_t rows = 0;
    for (int call = 0; call < 2; ++call) {
        auto start = BenchClock::now();
        {
            auto session = sql_mcp::sql_mcp_run(
                sql_mcp::SqlMcpLaunch{fsys::path(TELLAN_CODEX_RUNTIME_NODE), fsys::path(TELLAN_DBHUB_RUNTIME_DIR), dsn});
            if (!session) {
                fmt::print(stderr, "start failed: {}\n", session.error().message);
                return 1;
            }
            auto data =
                sql_mcp::sql_mcp_call_tool(*session, "execute_sql", json::object({{"sql", "SELECT * FROM rows500"}}));
            if (!data) {
                fmt::print(stderr, "query failed: {}\n", data.error().message);
                return 1;
            }
            rows = (*data)["statements"].as_array().at(0)["rows"].as_array().size();
        }  // the session stops here
        wall = seconds_since(start);
        if (rows != 500) return 1;
    }
    fmt::print("{:.6f} {} {} {}\n", wall, rows, peak_kib(RUSAGE_SELF), peak_kib(RUSAGE_CHILDREN));
    return 0;
}

// Median [lowest-highest] of one figure over the rounds.
std::string spread(std::vector<double> v, const char* format) {
    if (v.empty()) return "-";
    std::ranges::sort(v);
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    auto text = [&](double x) { return fmt::format(fmt::runtime(format), x); };
    return text(median) + " [" + text(v.front()) + "-" + text(v.back()) + "]";
}

template <typename F>
std::string spread(const std::vector<Measure>& runs, F figure, const char* format) {
    std::vector<double> v;
    for (const auto& m : runs) v.push_back(figure(m));
    return spread(std::move(v), format);
}

// Alternating rounds of our side and the peer; false when a run failed.
bool rounds_of(int rounds, const std::vector<std::string>& ours, const std::vector<std::string>& peer,
               const std::function<void()>& before_peer, const char* ours_name, const char* peer_name,
               const char* unit) {
    std::vector<Measure> our_runs, peer_runs;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        Measure a, b;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (i % 2 == 0)) {
                a = run(ours, false);
            } else {
                before_peer();
                b = run(peer, true);
            }
        }
        if (a.wall < 0 || b.wall < 0) {
            fmt::print(stderr, "round {}: {} failed\n", i + 1, a.wall < 0 ? ours_name : peer_name);
            return false;
        }
        our_runs.push_back(a);
        peer_runs.push_back(b);
        ratios.push_back(a.wall / b.wall);
        fmt::print("  round {} ({} first): {} {:.3f} s ({} {}; process peak {} KiB, server child peak {} KiB) | {} {:.3f} s "
                   "(peak {} KiB) | ratio {:.2f}\n",
                   i + 1, i % 2 == 0 ? "ours" : "peer", ours_name, a.wall, a.items, unit, a.self_kib, a.child_kib, peer_name,
                   b.wall, b.self_kib, a.wall / b.wall);
    }
    fmt::print("  median [min-max] over {} rounds:\n", rounds);
    fmt::print("    {}: {} s, process peak {} KiB, server child peak {} KiB\n", ours_name,
               spread(our_runs, [](const Measure& m) { return m.wall; }, "{:.3f}"),
               spread(our_runs, [](const Measure& m) { return double(m.self_kib); }, "{:.0f}"),
               spread(our_runs, [](const Measure& m) { return double(m.child_kib); }, "{:.0f}"));
    fmt::print("    {}: {} s, peak {} KiB\n", peer_name, spread(peer_runs, [](const Measure& m) { return m.wall; }, "{:.3f}"),
               spread(peer_runs, [](const Measure& m) { return double(m.self_kib); }, "{:.0f}"));
    fmt::print("    ratio of wall times, round by round: {}\n", spread(ratios, "{:.2f}"));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--postgis") return postgis_side(std::atoi(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "--dbhub") return dbhub_side(std::atoi(argv[2]));
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string section = argc > 2 ? argv[2] : "";
    const std::string self = fsys::canonical("/proc/self/exe").string();
    if (section != "dbhub") {
        auto& pg = movrel::testing::PgServer::Shared();
        pg.Psql("postgres", "DROP DATABASE IF EXISTS bench");
        pg.Psql("postgres", "CREATE DATABASE bench");
        if (!pg.Psql("bench", "CREATE EXTENSION postgis;"
                              "DROP ROLE IF EXISTS bench_reader; CREATE ROLE bench_reader LOGIN PASSWORD 'bench-pw';"
                              "CREATE TABLE parcels AS SELECT i AS id, ST_SetSRID(ST_MakeEnvelope(100 + (i % 100) * 0.01, "
                              "30 + (i / 100) * 0.01, 100.009 + (i % 100) * 0.01, 30.009 + (i / 100) * 0.01), 4326)::geometry(Polygon,4326) "
                              "AS geom FROM generate_series(0, 9999) i;"
                              "GRANT SELECT ON parcels TO bench_reader")) {
            fmt::print(stderr, "could not prepare PostGIS\n");
            return 1;
        }
        std::string pg_dsn = fmt::format("PG:host=127.0.0.1 port={} dbname=bench user=bench_reader password=bench-pw", pg.port());
        fsys::path out = fsys::temp_directory_path() / fmt::format("tellan-bench-parcels-{}.geojson", ::getpid());
        fmt::print("PostGIS boundary read, 10,000 polygons\n");
        if (!rounds_of(rounds, {self, "--postgis", std::to_string(pg.port())},
                       {"ogr2ogr", "-f", "GeoJSON", out.string(), pg_dsn, "-sql", "SELECT geom FROM parcels WHERE id >= 0"},
                       [&] { fsys::remove(out); }, "postgis_mcp_run", "ogr2ogr", "features"))
            return 1;
        fsys::remove(out);
    }
    if (section == "postgis") return 0;

    auto& maria = sql_mcp::testing::MariaDbServer::shared();
    auto prepared = maria.sql("CREATE DATABASE IF NOT EXISTS bench; CREATE OR REPLACE TABLE bench.rows500 (id INT, name TEXT, v DOUBLE);"
              "INSERT INTO bench.rows500 WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 500) SELECT n, CONCAT('row-', n), n * 1.5 FROM s;"
              "CREATE OR REPLACE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench-pw'; GRANT SELECT ON bench.* TO 'bench'@'127.0.0.1';");
    if (!prepared) fmt::print(stderr, "could not prepare MariaDB\n");
    fmt::print("500-row query, DBHub beside the mariadb client\n");
    if (!rounds_of(rounds, {self, "--dbhub", std::to_string(maria.port())},
                   {"mariadb", "--no-defaults", "-h127.0.0.1", fmt::format("-P{}", maria.port()), "-ubench", "-pbench-pw",
                    "bench", "-e", "SELECT * FROM rows500"},
                   [] {}, "DBHub", "mariadb", "rows"))
        return 1;
    return 0;
}
