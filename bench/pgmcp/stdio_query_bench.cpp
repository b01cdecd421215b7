// Throughput, median latency, peak memory and start-up time of a 100-row SELECT
// through query_database of movrel-pg-mcp-svr, and the same load through npm
// @bytebase/dbhub's execute_sql, both over standard input and output against
// one private PostgreSQL server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "pg_server.hpp"
#include "stdio_peer.hpp"

// Two Google Benchmark cases hand run a start function and a request; run times the handshake,
// warms the peer up and measures one call at a time. Each case leaves its figures in g_figures
// under its name, and main turns the two entries into a table of ratios once the benchmarks are
// over. The database is prepared on first use and shared by both cases.
extern char** environ;

namespace {

using movrel::bench::StdioPeer;
using movrel::testing::PgServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
// Has no id and so gets no answer; it must be sent with Notify, as Call would block on the missing
// line.
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

struct Figures {
    double qps = 0;
    double median_ms = 0;
    double peak_mib = 0;
    double startup_ms = 0;
};
// The library may call a benchmark function several times while it settles on an iteration count.
// Each call overwrites its entry, so main prints the figures of the last one.
std::map<std::string, Figures> g_figures;

// The static makes the table once however often the cases are called; a second CREATE TABLE would
// fail. If the set-up throws, the static stays unset and the next call tries again.
PgServer& database() {
    static PgServer& pg = [] () -> PgServer& {
        auto& server = PgServer::Shared();
        std::string out;
        if (!server.Psql("postgres", movrel::bench::kBenchRowsSQL, &out)) {
            throw std::runtime_error("bench table: " + out);
        }
        return server;
    }();
    return pg;
}

// The child sees only this list, so the parent's variables are copied in front of the extra ones.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The file is written on the first call and later calls return the same path, which main relies on
// to remove it. The process id keeps runs at the same time apart.
std::string movrel_config() {
    static const std::string path = [] {
        auto p = std::filesystem::temp_directory_path() / fmt::format("pgmcp-bench-{}.yaml", ::getpid());
        std::ofstream(p) << "databases:\n  - name: default\n";
        return p.string();
    }();
    return path;
}

std::unique_ptr<StdioPeer> start_movrel() {
    auto& pg = database();
    return std::make_unique<StdioPeer>(
        std::vector<std::string>{PGMCP_SERVER_BINARY, "-config", movrel_config()},
        environment({"MOVREL_DB_HOST=127.0.0.1", fmt::format("MOVREL_DB_PORT={}", pg.port()), "MOVREL_DB_NAME=postgres",
                     "MOVREL_DB_USER=postgres", std::string("MOVREL_DB_PASSWORD=") + PgServer::kSuperPassword,
                     "MOVREL_DB_SSLMODE=disable"}));
}

std::unique_ptr<StdioPeer> start_dbhub() {
    auto& pg = database();
    auto dsn = fmt::format("postgres://postgres:{}@127.0.0.1:{}/postgres?sslmode=disable", PgServer::kSuperPassword,
                           pg.port());
    return std::make_unique<StdioPeer>(
        std::vector<std::string>{"node", PGMCP_E2E_DIR "/node_modules/@bytebase/dbhub/dist/index.js",
                                 "--transport=stdio", "--dsn=" + dsn},
        environment({}));
}

// Each call starts a server process of its own, which ends when peer goes out of scope. A failed
// handshake returns before anything is stored in g_figures.
void run(benchmark::State& state, const std::string& name, std::unique_ptr<StdioPeer> (*start)(),
         const std::string& call) {
    auto t0 = Clock::now();
    auto peer = start();
    auto init = peer->Call(kInitialize);
    // Measured from before the start function to the answer to initialize, so it includes spawning
    // the process.
    double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (init.find("\"result\"") == std::string::npos) {
        state.SkipWithError(("initialize failed: " + init).c_str());
        return;
    }
    peer->Notify(kInitialized);
    // Warm-up: first statements prepare caches on both sides.
    for (int i = 0; i < 20; ++i) peer->Call(call);
    std::vector<double> latencies;
    // Keeps the vector from growing, and so from copying, during the first 100000 timed calls.
    latencies.reserve(100000);
    for (auto _ : state) {
        // This clock covers Call alone; checking the answer falls into the library's own time but
        // not into the median or qps.
        auto start = Clock::now();
        auto answer = peer->Call(call);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // An answer must hold the last row's name and no error flag, so a truncated result is not
        // timed as a good one.
        if (answer.find("\"isError\":true") != std::string::npos || answer.find("row 100") == std::string::npos) {
            state.SkipWithError(("unexpected answer: " + answer.substr(0, 300)).c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    // The upper middle for an even count: of 4 latencies it takes index 2, the third.
    f.median_ms = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    double total_s = 0;
    for (double l : latencies) total_s += l / 1000;
    // One call is in flight at a time, so the sum of latencies is the busy time: 1000 calls of 0.5
    // ms give 2000 per second.
    f.qps = total_s > 0 ? static_cast<double>(latencies.size()) / total_s : 0;
    // Read while the child still runs; the peak covers start-up and warm-up as well as the timed
    // calls.
    f.peak_mib = static_cast<double>(peer->PeakRssKiB()) / 1024.0;
    f.startup_ms = startup_ms;
    g_figures[name] = f;
    state.counters["qps"] = f.qps;
    state.counters["median_ms"] = f.median_ms;
    state.counters["peak_rss_MiB"] = f.peak_mib;
    state.counters["startup_ms"] = f.startup_ms;
    state.SetItemsProcessed(state.iterations());
}

void BM_MovrelQueryDatabase(benchmark::State& state) {
    // This name is the key main looks up, so the two must stay equal.
    run(state, "movrel-pg-mcp-svr", start_movrel,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_database","arguments":{"query":"SELECT * FROM bench_rows ORDER BY id","limit":100}}})");
}

void BM_DbhubExecuteSql(benchmark::State& state) {
    run(state, "@bytebase/dbhub", start_dbhub,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"sql":"SELECT * FROM bench_rows ORDER BY id LIMIT 100"}}})");
}

// Real time, because the work is done in other processes while this one waits; its own CPU time
// would show little of it.
BENCHMARK(BM_MovrelQueryDatabase)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DbhubExecuteSql)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto a = g_figures.find("movrel-pg-mcp-svr");
    auto b = g_figures.find("@bytebase/dbhub");
    // With one case filtered out or failed at the handshake there is no pair to compare, and the
    // table is left out.
    if (a != g_figures.end() && b != g_figures.end()) {
        const auto& m = a->second;
        const auto& d = b->second;
        std::printf("\n%-22s %12s %12s %10s\n", "", "movrel", "dbhub", "ratio");
        std::printf("%-22s %12.0f %12.0f %9.2fx\n", "queries/s", m.qps, d.qps, m.qps / d.qps);
        // From here on less is better, so dbhub is divided by movrel: 2 ms against 3 ms prints
        // 1.50x, above 1 where movrel leads, as for queries/s.
        std::printf("%-22s %12.3f %12.3f %9.2fx\n", "median latency (ms)", m.median_ms, d.median_ms, d.median_ms / m.median_ms);
        std::printf("%-22s %12.1f %12.1f %9.2fx\n", "peak memory (MiB)", m.peak_mib, d.peak_mib, d.peak_mib / m.peak_mib);
        std::printf("%-22s %12.1f %12.1f %9.2fx\n", "start-up (ms)", m.startup_ms, d.startup_ms, d.startup_ms / m.startup_ms);
    }
    // If no movrel case ran, this call first writes the file and then removes it.
    std::filesystem::remove(movrel_config());
    return 0;
}
