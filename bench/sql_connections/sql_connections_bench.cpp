// Wall time and peak memory of the database roads against their usual peers, in one run:
//  1. a 10,000-polygon PostGIS layer read as a boundary through postgis_mcp_run (verify,
//     start, handshake, query, stop) beside `ogr2ogr -f GeoJSON` with the same filter;
//  2. a 500-row sql_query through DBHub (start, handshake, execute_sql, stop) beside the
//     mariadb client.
// Usage: sql-connections-bench [rounds] [postgis|dbhub]; one section per process keeps the
// peak of its first child (ours, before any peer ran) its own.
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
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

double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Runs a program to its end under /usr/bin/time (a small parent, so the peak is the
// program's own); its wall time and peak RSS in KiB.
std::pair<double, long> run_peer(std::vector<std::string> argv) {
    fsys::path report = fsys::temp_directory_path() / "tellan-bench-peak.txt";
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", report.string()});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = BenchClock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return {-1, -1};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double wall = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
    std::ifstream in(report);
    long peak = -1;
    in >> peak;
    return {wall, peak};
}

long children_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

long self_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tellan;
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string section = argc > 2 ? argv[2] : "";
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
    auto connection = json::object({{"host", "127.0.0.1"},
                                    {"port", static_cast<std::uint64_t>(pg.port())},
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
    std::string pg_dsn = fmt::format("PG:host=127.0.0.1 port={} dbname=bench user=bench_reader password=bench-pw", pg.port());
    fsys::path out = fsys::temp_directory_path() / "tellan-bench-parcels.geojson";
    fmt::print("PostGIS boundary read, 10,000 polygons (measured on a loaded machine)\n");
    for (int i = 0; i < rounds; ++i) {
        auto start = BenchClock::now();
        auto answer = postgis_mcp::postgis_mcp_run(credentials, runtime, connection, operation);
        double ours = seconds_since(start);
        std::size_t features = answer.find("geojson") ? answer["geojson"]["features"].as_array().size() : 0;
        if (i == 0) fmt::print("  movrel-pg-mcp-svr peak {} KiB\n", children_peak_kib());  // before any peer ran
        fsys::remove(out);
        auto [peer, peer_rss] = run_peer({"ogr2ogr", "-f", "GeoJSON", out.string(), pg_dsn, "-sql",
                                          "SELECT geom FROM parcels WHERE id >= 0"});
        if (features != 10000) {
            fmt::print(stderr, "postgis_mcp_run read {} features\n", features);
            return 1;
        }
        fmt::print("  round {}: postgis_mcp_run {:.3f} s ({} features; program peak {} KiB)"
                   " | ogr2ogr {:.3f} s (peak {} KiB) | ratio {:.2f}\n",
                   i + 1, ours, features, self_peak_kib(), peer, peer_rss, ours / peer);
    }
    fsys::remove(out);
    }
    if (section == "postgis") return 0;

    auto& maria = sql_mcp::testing::MariaDbServer::shared();
    auto prepared = maria.sql("CREATE DATABASE IF NOT EXISTS bench; CREATE OR REPLACE TABLE bench.rows500 (id INT, name TEXT, v DOUBLE);"
              "INSERT INTO bench.rows500 WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 500) SELECT n, CONCAT('row-', n), n * 1.5 FROM s;"
              "CREATE OR REPLACE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench-pw'; GRANT SELECT ON bench.* TO 'bench'@'127.0.0.1';");
    if (!prepared) fmt::print(stderr, "could not prepare MariaDB\n");
    fsys::path dbhub = TELLAN_DBHUB_RUNTIME_DIR;
    std::string dsn = fmt::format("mariadb://bench:bench-pw@127.0.0.1:{}/bench?sslmode=disable", maria.port());
    fmt::print("500-row query, DBHub beside the mariadb client (measured on a loaded machine)\n");
    for (int i = 0; i < rounds; ++i) {
        auto start = BenchClock::now();
        auto session = sql_mcp::sql_mcp_run(sql_mcp::SqlMcpLaunch{fsys::path(TELLAN_CODEX_RUNTIME_NODE), dbhub, dsn});
        std::size_t rows = 0;
        if (session) {
            auto data = sql_mcp::sql_mcp_call_tool(*session, "execute_sql", json::object({{"sql", "SELECT * FROM rows500"}}));
            if (data) rows = (*data)["statements"].as_array().at(0)["rows"].as_array().size();
            else fmt::print(stderr, "query failed: {}\n", data.error().message);
            session = std::unexpected(CommandError{});
        } else {
            fmt::print(stderr, "start failed: {}\n", session.error().message);
        }
        double ours = seconds_since(start);
        if (rows != 500) return 1;
        if (i == 0) fmt::print("  DBHub's Node peak {} KiB\n", children_peak_kib());
        auto [peer, peer_rss] = run_peer({"mariadb", "--no-defaults", "-h127.0.0.1", fmt::format("-P{}", maria.port()),
                                          "-ubench", "-pbench-pw", "bench", "-e", "SELECT * FROM rows500"});
        fmt::print("  round {}: DBHub {:.3f} s ({} rows) | mariadb {:.3f} s (peak {} KiB) | ratio {:.1f}\n", i + 1, ours,
                   rows, peer, peer_rss, ours / peer);
    }
    fmt::print("peak RSS of every child so far, servers and peers together: {} KiB\n", children_peak_kib());
    return 0;
}
