// 16 concurrent kept-alive HTTP clients calling a 100-row SELECT for a fixed
// time: query_database of movrel-pg-mcp-svr with an API token, side by side
// with execute_sql of npm @bytebase/dbhub in its HTTP transport (its clients do
// the initialize handshake and carry its session header). Prints calls/s,
// p50/p99 latency and each server's peak resident memory.
#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "stdio_peer.hpp"

extern char** environ;

namespace {

using movrel::testing::PgServer;
using Clock = std::chrono::steady_clock;

// Also written into our server's configuration as pool_max_conns, so each client can have a
// database connection at the same time.
constexpr int kClients = 16;
constexpr auto kRun = std::chrono::seconds(10);
// Calls are made during this time but not recorded, so connection set-up and first-use costs stay
// out of the latencies.
constexpr auto kWarmUp = std::chrono::seconds(2);

// The result for one server. The latencies stay 0 when no call succeeded, and the printing code
// checks for that before it divides.
struct Figures {
    double calls_per_s = 0, p50_ms = 0, p99_ms = 0, peak_mib = 0;
    long errors = 0;
};

// A server process that lives as long as the object. main puts each one in a block of its own, so
// the end of the block stops that server.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // stdin is /dev/null so the server can't wait on the terminal. stdout and stderr go to one
        // log file; stdout is opened first because that open empties it.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The p variant searches PATH, which "node" needs. The child inherits this process's
        // environment.
        posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Asks the server to stop and then waits until it has gone, so the peer is started only after
    // our server has given back its CPU, memory and database connections.
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Reads the kernel's high-water mark of resident memory, so it must be called while the
    // process is alive. "VmHWM: 51200 kB" gives 50.0, as atof skips the blanks after the
    // six-character label. Processes the server starts are not included.
    double PeakMiB() const {
        std::ifstream in(fmt::format("/proc/{}/status", pid_));
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any other number
// than the bytes received would make it abort the transfer.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// libcurl calls this once per header line, and the text has no terminating zero, hence the copy
// with a length. Lines other than the session header are passed over.
std::size_t header_line(char* p, std::size_t size, std::size_t n, void* out) {
    std::string line(p, size * n);
    // The label is 15 characters long, and header names ignore case. "Mcp-Session-Id: abc" with
    // its line ending is cut down to "abc", ready to be sent back as a header value.
    if (line.size() > 15 && strncasecmp(line.c_str(), "mcp-session-id:", 15) == 0) {
        auto v = line.substr(15);
        v.erase(0, v.find_first_not_of(' '));
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        *static_cast<std::string*>(out) = v;
    }
    return size * n;
}

// One kept-alive client.
class HTTPClient {
public:
    HTTPClient(std::string url, std::vector<std::string> headers) : url_(std::move(url)) {
        curl_ = curl_easy_init();
        for (const auto& h : headers) list_ = curl_slist_append(list_, h.c_str());
        list_ = curl_slist_append(list_, "Content-Type: application/json");
        // Both types are offered because an MCP server may answer over HTTP with plain JSON or
        // with an event stream. The checks on the answers search the text and work for either.
        list_ = curl_slist_append(list_, "Accept: application/json, text/event-stream");
    }
    ~HTTPClient() {
        curl_slist_free_all(list_);
        curl_easy_cleanup(curl_);
    }
    // Takes effect with the next Post, which hands the list to curl again.
    void AddHeader(const std::string& h) { list_ = curl_slist_append(list_, h.c_str()); }
    // The body of the answer, or empty on a transport failure.
    std::string Post(const std::string& body, std::string* session = nullptr) {
        std::string out;
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list_);
        // curl keeps the pointer and does not copy the body, so the string has to live until the
        // transfer is over; here it does, as the call is made before Post returns.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
        // Set on every call, to null as well. The handle remembers its options, so after the
        // handshake it would otherwise go on writing to a session string that may be gone.
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, session ? header_line : nullptr);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, session);
        curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
        // An HTTP error status is not a failure here: its body is returned like any other, so
        // callers have to judge the text.
        if (curl_easy_perform(curl_) != CURLE_OK) return {};
        return out;
    }

private:
    std::string url_;
    CURL* curl_ = nullptr;
    curl_slist* list_ = nullptr;
};

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
// A notification: it has no id, so no result is expected and the answer is ignored.
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Runs the same load on either server. All clients call in a loop from the start, and the two
// flags decide which calls are recorded: warm-up, then the measured window, then stop. The threads
// hold references to the locals and arguments, which is sound because they are joined before the
// function returns.
Figures drive(const std::string& url, const std::vector<std::string>& headers, bool handshake, const std::string& call,
              const Child& server) {
    std::atomic<bool> measuring{false}, stop{false};
    std::mutex mu;
    std::vector<double> all;
    long errors = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&] {
            HTTPClient client(url, headers);
            if (handshake) {
                // The order is fixed by the protocol: initialize, then the session id in every
                // later request, then the initialized notification. A server that sends no session
                // id is called without the header.
                std::string session;
                client.Post(kInitialize, &session);
                if (!session.empty()) client.AddHeader("Mcp-Session-Id: " + session);
                client.Post(kInitialized);
            }
            // Each thread collects on its own and takes the lock once at the end, so the clients
            // don't wait for each other while they are being timed.
            std::vector<double> mine;
            long bad = 0;
            while (!stop) {
                auto t0 = Clock::now();
                auto answer = client.Post(call);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                // Decided by when a call ends. One that began in the warm-up and ends inside the
                // window counts, and one still open when the window closes does not, so the two
                // edges roughly balance.
                if (!measuring) continue;
                // The last of the 100 rows has to be in the answer, which shows the result is
                // complete. Tool errors arrive as normal answers with isError set, and a transport
                // failure gives an empty string that fails the first test.
                if (answer.find("row 100") == std::string::npos || answer.find("\"isError\":true") != std::string::npos) {
                    ++bad;
                    // Once per client and cut to 300 characters, so a server that fails every call
                    // doesn't flood the terminal.
                    if (bad == 1) std::fprintf(stderr, "unexpected answer: %.300s\n", answer.c_str());
                    continue;
                }
                mine.push_back(ms);
            }
            std::lock_guard lock(mu);
            all.insert(all.end(), mine.begin(), mine.end());
            errors += bad;
        });
    }
    std::this_thread::sleep_for(kWarmUp);
    measuring = true;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kRun);
    measuring = false;
    // The time that really passed, since a sleep may last longer than asked, and the rate is
    // divided by this.
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    // After the joins no thread touches the shared results, so the code below reads them without
    // the lock.
    for (auto& t : threads) t.join();
    std::sort(all.begin(), all.end());
    Figures f;
    f.errors = errors;
    f.calls_per_s = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
        // With 200 calls the median is entry 100 and the p99 entry 200 * 99 / 100 = 198 of the
        // sorted list. With a single call both are entry 0.
        f.p50_ms = all[all.size() / 2];
        f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    // Taken here because the caller's server object still keeps the process running.
    f.peak_mib = server.PeakMiB();
    return f;
}

bool wait_listening(const std::string& url) {
    // Any HTTP answer will do, even an error status, since it proves that something is listening.
    // 300 tries with pauses of 100 ms allow about half a minute or more.
    for (int i = 0; i < 300; ++i) {
        CURL* c = curl_easy_init();
        // Without a place to put it, libcurl would print the body to stdout among the results.
        std::string sink;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        auto rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        if (rc == CURLE_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Returns what the command wrote to stdout, or an empty string if it could not be started. The
// exit code is not reported, so the caller has to look for the text it expects.
std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

int main() {
    // Done before any thread exists, as the set-up is shared by every handle in the process.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto& pg = PgServer::Shared();
    std::string out;
    // Both servers read this one table in the same PostgreSQL server, so the database work is
    // alike for the two.
    if (!pg.Psql("postgres", movrel::bench::kBenchRowsSQL, &out)) {
        std::fprintf(stderr, "bench table: %s\n", out.c_str());
        return 1;
    }
    // The process id keeps two benchmarks running at once from sharing configuration and logs.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("pgmcp-http-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto config = (dir / "config.yaml").string();
    // Doubled braces are how fmt writes a single one. The token file sits in the same folder, and
    // the token command and the server are given this same configuration.
    std::ofstream(config) << fmt::format(
        "http:\n  auth:\n    token_file: {}/tokens.yaml\ndatabases:\n  - {{name: default, host: 127.0.0.1, port: {}, "
        "database: postgres, user: postgres, password: {}, sslmode: disable, pool_max_conns: {}}}\n",
        dir.string(), pg.port(), PgServer::kSuperPassword, kClients);
    auto added = run_capture(fmt::format("{} -config {} -add-token -token-note bench -token-expiry 1d -token-database "
                                         "default 2>/dev/null",
                                         PGMCP_SERVER_BINARY, config));
    auto at = added.find("Token: ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "token command failed: %s\n", added.c_str());
        return 1;
    }
    // Skips the seven characters of "Token: " and takes the 44 that follow, leaving out the rest
    // of the output.
    auto token = added.substr(at + 7, 44);
    const int our_port = movrel::testing::FreeLoopbackPort();

    Figures ours, theirs;
    {
        Child server({PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", our_port), "-config", config},
                     (dir / "movrel.log").string());
        if (!wait_listening(fmt::format("http://127.0.0.1:{}/health", our_port))) {
            std::fprintf(stderr, "movrel-pg-mcp-svr did not start\n");
            return 1;
        }
        // No handshake on this side: the clients send the token and call the tool at once. The row
        // limit is a tool argument here and part of the SQL for the peer, and both come to 100
        // rows.
        ours = drive(fmt::format("http://127.0.0.1:{}/mcp/v1", our_port), {"Authorization: Bearer " + token}, false,
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_database","arguments":{"query":"SELECT * FROM bench_rows ORDER BY id","limit":100}}})",
                     server);
    }
    {
        auto dsn = fmt::format("postgres://postgres:{}@127.0.0.1:{}/postgres?sslmode=disable", PgServer::kSuperPassword,
                               pg.port());
        // Taken only now: a port chosen before the first run may since be a client's.
        const int peer_port = movrel::testing::FreeLoopbackPort();
        Child server({"node", PGMCP_E2E_DIR "/node_modules/@bytebase/dbhub/dist/index.js", "--transport", "http",
                      "--port", std::to_string(peer_port), "--dsn", dsn},
                     (dir / "dbhub.log").string());
        if (!wait_listening(fmt::format("http://127.0.0.1:{}/", peer_port))) {
            std::fprintf(stderr, "dbhub did not start\n");
            return 1;
        }
        // The peer's MCP path: whichever answers the handshake.
        std::string endpoint;
        for (const char* path : {"/mcp", "/message"}) {
            auto url = fmt::format("http://127.0.0.1:{}{}", peer_port, path);
            HTTPClient probe(url, {});
            // Only an answer with a result counts, so an error page or a JSON-RPC error moves on
            // to the next path.
            if (probe.Post(kInitialize).find("\"result\"") != std::string::npos) {
                endpoint = url;
                break;
            }
        }
        if (endpoint.empty()) {
            std::fprintf(stderr, "dbhub answered no MCP handshake\n");
            return 1;
        }
        theirs = drive(endpoint, {}, true,
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"sql":"SELECT * FROM bench_rows ORDER BY id LIMIT 100"}}})",
                       server);
    }
    std::printf("%d kept-alive clients, %lld s each, 100-row SELECT\n", kClients,
                static_cast<long long>(kRun.count()));
    std::printf("%-22s %14s %14s %9s\n", "", "movrel (HTTP)", "dbhub (HTTP)", "ratio");
    // Ratios are arranged so that above 1 favours movrel on every line: calls per second as ours
    // over theirs, latency and memory as theirs over ours. A p50 of 2 ms against 5 ms prints
    // 2.50x. A zero divisor prints 0.
    std::printf("%-22s %14.0f %14.0f %8.2fx\n", "calls/s", ours.calls_per_s, theirs.calls_per_s,
                theirs.calls_per_s > 0 ? ours.calls_per_s / theirs.calls_per_s : 0);
    std::printf("%-22s %14.3f %14.3f %8.2fx\n", "p50 latency (ms)", ours.p50_ms, theirs.p50_ms,
                ours.p50_ms > 0 ? theirs.p50_ms / ours.p50_ms : 0);
    std::printf("%-22s %14.3f %14.3f %8.2fx\n", "p99 latency (ms)", ours.p99_ms, theirs.p99_ms,
                ours.p99_ms > 0 ? theirs.p99_ms / ours.p99_ms : 0);
    std::printf("%-22s %14.1f %14.1f %8.2fx\n", "peak memory (MiB)", ours.peak_mib, theirs.peak_mib,
                ours.peak_mib > 0 ? theirs.peak_mib / ours.peak_mib : 0);
    std::printf("%-22s %14ld %14ld\n", "failed calls", ours.errors, theirs.errors);
    // Reached only after a full run. The early returns above leave the folder in place, with the
    // server logs written so far.
    std::filesystem::remove_all(dir);
    curl_global_cleanup();
    return 0;
}
