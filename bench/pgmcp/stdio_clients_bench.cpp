// Sixteen stdio clients at once calling a 100-row SELECT: query_database of
// movrel-pg-mcp-svr beside execute_sql of npm @bytebase/dbhub, the same peer and
// queries as the one-client stdio bench. A stdio server serves one client, so each
// side is sixteen server processes, each driven by a client thread of that side's
// own process; the sides alternate for the given rounds, pinned to the same cores,
// against one private PostgreSQL server on cores of its own. After the handshake
// and a warm-up every client makes the same number of calls; the calls/s, the p50
// and p99 latency and the servers' CPU are of those calls alone. Prints medians
// with ranges, and the servers' peak resident memory (summed, and the largest);
// each ratio is above 1 where movrel does better.
//
//   pgmcp-stdio-clients-bench [rounds=5] [calls per client=1000] [cores=12,13,14]
//                             [database cores=10,11]
//
// The process also serves as each side's run (one line of figures):
//   pgmcp-stdio-clients-bench --side movrel|dbhub PORT CALLS
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "stdio_peer.hpp"
#include "support/pinned_runs.hpp"

// One binary plays two parts. As the driver it pins itself to the database cores, brings up
// PostgreSQL, then runs itself again with --side for each side and round, and reads back one line
// of figures. As a side it starts sixteen servers and one thread for each, and the threads meet at
// two barriers around the timed calls. The fields that side prints and the order in which drive
// reads them must stay in step.
extern char** environ;

namespace {

using movrel::bench::StdioPeer;
using movrel::testing::PgServer;
using Clock = std::chrono::steady_clock;

// Sets the number of servers, threads and barrier places. The row labels in drive spell out 16 as
// text and must change with it.
constexpr int kClients = 16;
// Made by each client before the first barrier, so they count in start_ms but not in the rate,
// latencies or CPU.
constexpr int kWarmUpCalls = 20;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
// Without an id this is a notification, which gets no answer: it goes out through Notify, because
// Call would wait for a line.
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// The limit is an argument here and part of the SQL for dbhub; both yield the same 100 rows. Each
// call can reuse id 1 because a peer has one request in flight and answers are not matched by id.
constexpr const char* kMovrelCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_database","arguments":{"query":"SELECT * FROM bench_rows ORDER BY id","limit":100}}})";
constexpr const char* kDbhubCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"sql":"SELECT * FROM bench_rows ORDER BY id LIMIT 100"}}})";

// StdioPeer hands the child exactly the list it is given, so inherited variables such as PATH have
// to be copied in beside the extra ones.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// User and system CPU of a process so far, in ms.
double cpu_ms(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    // The command may itself hold spaces or a closing parenthesis, so the search runs from the
    // end; + 2 steps over the parenthesis and the blank after it.
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks are
    // 3000 ms.
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process, so in a side run it is the CPU of the sixteen clients
// together. 1 s and 500000 us make 1500 ms.
double own_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// One side: its sixteen servers and clients. Prints "calls seconds p50_ms p99_ms
// server_cpu_ms client_cpu_ms peak_sum_mib peak_max_mib start_ms failed".
int side(const std::string& name, int port, int calls) {
    // Anything but "movrel" is run as dbhub.
    const bool movrel = name == "movrel";
    const auto config = std::filesystem::temp_directory_path() / fmt::format("pgmcp-stdio-clients-{}.yaml", ::getpid());
    if (movrel) std::ofstream(config) << "databases:\n  - name: default\n";
    const std::string call = movrel ? kMovrelCall : kDbhubCall;
    // Taken before the first spawn, so start_ms covers starting all the servers, the handshakes
    // and the warm-up.
    const auto start = Clock::now();
    std::vector<std::unique_ptr<StdioPeer>> servers;
    for (int i = 0; i < kClients; ++i) {
        if (movrel) {
            servers.push_back(std::make_unique<StdioPeer>(
                std::vector<std::string>{PGMCP_SERVER_BINARY, "-config", config.string()},
                environment({"MOVREL_DB_HOST=127.0.0.1", fmt::format("MOVREL_DB_PORT={}", port),
                             "MOVREL_DB_NAME=postgres", "MOVREL_DB_USER=postgres",
                             std::string("MOVREL_DB_PASSWORD=") + PgServer::kSuperPassword,
                             "MOVREL_DB_SSLMODE=disable"})));
        } else {
            const auto dsn = fmt::format("postgres://postgres:{}@127.0.0.1:{}/postgres?sslmode=disable",
                                         PgServer::kSuperPassword, port);
            servers.push_back(std::make_unique<StdioPeer>(
                std::vector<std::string>{"node", PGMCP_E2E_DIR "/node_modules/@bytebase/dbhub/dist/index.js",
                                         "--transport=stdio", "--dsn=" + dsn},
                environment({})));
        }
    }
    std::atomic<int> failed{0};
    // One client that fails its handshake or warm-up keeps all of them from making timed calls:
    // the flag is read after the first barrier, when each client has had its chance to clear it.
    std::atomic<bool> started_all{true};
    double start_ms = 0;
    Clock::time_point measured_from, measured_to;
    double servers_before = 0, client_before = 0;
    // Every client ready before the timing starts, and all done before it ends.
    std::barrier ready(kClients, [&]() noexcept {
        // The completion step runs once, after the last client arrives and before any is released,
        // so these plain variables need no lock.
        start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        servers_before = 0;
        for (const auto& s : servers) servers_before += cpu_ms(s->pid());
        client_before = own_cpu_ms();
        // Taken last, so that reading sixteen /proc entries is not part of the timed span.
        measured_from = Clock::now();
    });
    // Runs when the last client arrives, so the span is that of the slowest client and uneven
    // clients lower the rate.
    std::barrier done(kClients, [&]() noexcept { measured_to = Clock::now(); });
    // Sized before the threads start; each thread then writes only its own vector, without a lock.
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            auto& peer = *servers[i];
            bool ok = true;
            try {
                // A JSON-RPC answer holds either a result or an error, so an answer without
                // "result" is a failed start.
                ok = peer.Call(kInitialize).find("\"result\"") != std::string::npos;
                if (ok) peer.Notify(kInitialized);
                // The warm-up answers are read but not examined; only an exception makes the
                // warm-up fail.
                for (int w = 0; ok && w < kWarmUpCalls; ++w) peer.Call(call);
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok) started_all = false;
            // Reached after a failure as well: a client that left early would keep the other
            // fifteen waiting here for ever.
            ready.arrive_and_wait();
            auto& mine = latencies[i];
            mine.reserve(calls);
            // ok ends the loop of a client whose connection broke, while the others go on.
            for (int c = 0; ok && started_all && c < calls; ++c) {
                const auto t0 = Clock::now();
                std::string answer;
                try {
                    answer = peer.Call(call);
                } catch (const std::exception&) {
                    ok = false;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // "row 100" is the name in the last row, so finding it shows that the result came
                // through to its end. After an exception answer is still empty and is counted as
                // failed by the same test.
                if (answer.find("row 100") == std::string::npos || answer.find("\"isError\":true") != std::string::npos) {
                    // The old value of the shared counter is 0 for one failure only, so a broken
                    // server prints one message and not thousands.
                    if (failed++ == 0) std::fprintf(stderr, "%s: unexpected answer: %.300s\n", name.c_str(), answer.c_str());
                }
            }
            done.arrive_and_wait();
        });
    }
    for (auto& c : clients) c.join();
    double servers_after = 0, peak_sum = 0, peak_max = 0;
    for (const auto& s : servers) {
        // The servers must still be alive here, since CPU and peak memory come from /proc and
        // destroying a StdioPeer reaps its child.
        servers_after += cpu_ms(s->pid());
        const double peak = static_cast<double>(s->PeakRssKiB()) / 1024.0;
        peak_sum += peak;
        peak_max = std::max(peak_max, peak);
    }
    const double client_cpu = own_cpu_ms() - client_before;
    // Ends the servers one after another before their configuration file is removed.
    servers.clear();
    std::filesystem::remove(config);
    if (!started_all) {
        std::fprintf(stderr, "%s: a server did not start\n", name.c_str());
        return 1;
    }
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double seconds = std::chrono::duration<double>(measured_to - measured_from).count();
    // Nearest positions in the sorted list, without interpolation: 16 * 1000 = 16000 latencies put
    // the median at index 8000 and p99 at 15840.
    std::printf("%zu %.6f %.4f %.4f %.1f %.1f %.1f %.1f %.1f %d\n", all.size(), seconds, all[all.size() / 2],
                all[std::min(all.size() - 1, all.size() * 99 / 100)], servers_after - servers_before, client_cpu,
                peak_sum, peak_max, start_ms, failed.load());
    return failed == 0 ? 0 : 1;
}

// One side's figures with one entry per round in each vector; the table picks a vector by pointer
// to member.
struct Runs {
    std::vector<double> rate, p50, p99, cpu, peak_sum, peak_max, start;
};

int drive(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string cores = argc > 3 ? argv[3] : "12,13,14";
    const std::string database_cores = argc > 4 ? argv[4] : "10,11";
    // The database server inherits the cores of the process that starts it.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream list(database_cores);
    // "10,11" sets bits 10 and 11; ranges such as 10-11 are not understood.
    for (std::string core; std::getline(list, core, ',');) CPU_SET(std::atoi(core.c_str()), &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    auto& pg = PgServer::Shared();
    std::string out;
    // The table is made once here and both sides only read it, in all rounds.
    if (!pg.Psql("postgres", movrel::bench::kBenchRowsSQL, &out)) {
        std::fprintf(stderr, "bench table: %s\n", out.c_str());
        return 1;
    }
    // The resolved path of the running binary, so the side runs do not depend on argv[0] or the
    // working directory.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("pgmcp-stdio-clients-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const tellan::bench::RemovedAtEnd cleanup{folder};
    const char* names[2] = {"movrel", "dbhub"};
    Runs runs[2];
    std::vector<double> ratio;
    for (int round = 0; round < rounds; ++round) {
        double rate[2] = {};
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs movrel first and round 1 dbhub first, so a slow drift of the machine
            // does not favour one side.
            const int which = (turn + round) % 2;
            auto m = tellan::bench::run_pinned(
                cores, {self, "--side", names[which], std::to_string(pg.port()), std::to_string(calls)},
                folder / "time.txt");
            if (!m) return 1;
            double n = 0, seconds = 0, p50 = 0, p99 = 0, server_cpu = 0, client_cpu = 0, peak_sum = 0, peak_max = 0,
                   start = 0;
            std::istringstream figures(m->out);
            // Reads nine of the ten fields that side prints; the tenth, the count of failed calls,
            // is left unread.
            if (!(figures >> n >> seconds >> p50 >> p99 >> server_cpu >> client_cpu >> peak_sum >> peak_max >> start)) {
                std::fprintf(stderr, "%s printed no figures: %s\n", names[which], m->out.c_str());
                return 1;
            }
            auto& r = runs[which];
            rate[which] = n / seconds;
            r.rate.push_back(n / seconds);
            r.p50.push_back(p50);
            r.p99.push_back(p99);
            // Work moved between server and client still shows: 6000 ms in the servers and 2000 ms
            // in the clients over 16000 calls are 0.5 ms a call.
            r.cpu.push_back((server_cpu + client_cpu) / n);
            r.peak_sum.push_back(peak_sum);
            r.peak_max.push_back(peak_max);
            r.start.push_back(start);
        }
        // Pairs two runs made close together in time; index 0 is movrel whichever side went first.
        ratio.push_back(rate[0] / rate[1]);
        std::fprintf(stderr, "round %d: movrel %.0f calls/s, dbhub %.0f calls/s\n", round + 1, rate[0], rate[1]);
    }
    std::printf("%d stdio clients (a server process each), %d calls each after %d to warm up, 100-row SELECT; "
                "rounds %d alternating, both sides on cores %s, PostgreSQL on %s\n",
                kClients, calls, kWarmUpCalls, rounds, cores.c_str(), database_cores.c_str());
    std::printf("%-36s %-26s %-26s %s\n", "", "movrel-pg-mcp-svr", "@bytebase/dbhub", "ratio (median)");
    // The ratio is turned over where less is better: 2 ms for movrel against 3 ms for dbhub prints
    // 1.50x.
    auto row = [&](const char* what, std::vector<double> Runs::*field, const char* format, bool higher_better) {
        const double a = tellan::bench::median(runs[0].*field), b = tellan::bench::median(runs[1].*field);
        std::printf("%-36s %-26s %-26s %.2fx\n", what, tellan::bench::spread(runs[0].*field, format).c_str(),
                    tellan::bench::spread(runs[1].*field, format).c_str(), higher_better ? a / b : b / a);
    };
    row("calls/s", &Runs::rate, "%.0f", true);
    row("p50 latency ms", &Runs::p50, "%.3f", false);
    row("p99 latency ms", &Runs::p99, "%.3f", false);
    row("CPU ms per call (servers+clients)", &Runs::cpu, "%.3f", false);
    row("peak RSS MiB, 16 servers summed", &Runs::peak_sum, "%.0f", false);
    row("peak RSS MiB, largest server", &Runs::peak_max, "%.1f", false);
    row("16 started and warm ms", &Runs::start, "%.0f", false);
    // Ratios taken within each round, so their median can differ from the ratio of medians in the
    // calls/s row.
    std::printf("%-36s %s\n", "calls/s movrel/dbhub by round", tellan::bench::spread(ratio, "%.2fx").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The side form needs exactly four arguments, the ones drive passes; otherwise they are read
    // as the driver's.
    if (mode == "--side" && argc == 5) return side(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return drive(argc, argv);
}
