// echo on an open session, our client against the SDK's Client in Node on the same server:
// session start, calls per second, p50 and p99 latency, client CPU per call. One run per
// transport; the figures of a loaded machine are indicative only.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "mcp_client/client.hpp"
#include "mcp_peers.hpp"
#include "tellan/base/json/reader.hpp"

#ifndef TELLAN_MCP_PEERS
#error "the bench needs the folder of the MCP peers"
#endif

using namespace tellan;
using namespace std::chrono;

namespace {

// User plus system time of this process with all its threads. RUSAGE_SELF leaves out child
// processes, so a server running as a child does not count as client cost.
double cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Both functions below fill this by position, so the order of the fields matters.
struct Figures {
    double start_us, calls_per_s, p50_us, p99_us, cpu_us_per_call;
};

// Start time covers creating the transport and connecting. calls must be at least 1, since the
// percentiles index into the samples.
Figures ours(bool http, const std::string& url, int calls) {
    auto t0 = steady_clock::now();
    std::unique_ptr<mcp::Transport> transport;
    if (http) transport = std::move(*mcp::http_transport({url, {}, {}}));
    else transport = mcp::testing::stdio_peer({mcp::testing::everything_script(), "stdio"});
    auto client = mcp::Client::connect(std::move(transport), {});
    if (!client) throw std::runtime_error(client.error().message);
    double start = duration<double, std::micro>(steady_clock::now() - t0).count();
    // Fifty untimed calls let the session settle; the CPU and wall clocks start only after them.
    for (int i = 0; i < 50; ++i) (void)(*client)->call_tool("echo", json::object({{"message", "warm"}}), 10s);
    std::vector<double> lat;
    lat.reserve(calls);
    double c0 = cpu_us();
    auto w0 = steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        auto s = steady_clock::now();
        auto r = (*client)->call_tool("echo", json::object({{"message", "hello " + std::to_string(i)}}), 10s);
        if (!r) throw std::runtime_error(r.error().message);
        lat.push_back(duration<double, std::micro>(steady_clock::now() - s).count());
    }
    double wall = duration<double>(steady_clock::now() - w0).count();
    double cpu = cpu_us() - c0;
    std::sort(lat.begin(), lat.end());
    // Needs the sorted samples. With 2000 calls, 0.99 reads index 1980.
    auto q = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
    return {start, calls / wall, q(0.5), q(0.99), cpu / calls};
}

// The Node script measures itself and prints its figures as JSON on the first line of its output,
// so the start-up of Node and this process's waiting are not mixed in by the caller.
Figures sdk(bool http, const std::string& url, int calls) {
    auto l = mcp::testing::node_launch({mcp::testing::peers_dir() + "/sdk_echo_bench.mjs", http ? "http" : "stdio", url,
                                        std::to_string(calls)});
    l.in = process::Stream::Null;
    auto run = process::run(l, minutes(5));
    if (!run || !run->exit.ok()) throw std::runtime_error("SDK peer failed: " + (run ? run->err : run.error()));
    // Only the first line is parsed; without a newline, substr takes the whole output.
    auto v = json::parse(run->out.substr(0, run->out.find('\n'))).value();
    auto num = [&](const char* k) { return v.find(k)->to_f64(); };
    return {num("start_us"), num("calls_per_s"), num("p50_us"), num("p99_us"), num("cpu_us_per_call")};
}

void row(const char* who, const Figures& f) {
    fmt::print("  {:<6} start {:>9.0f} us  {:>8.0f} calls/s  p50 {:>7.0f} us  p99 {:>7.0f} us  cpu {:>6.1f} us/call\n", who,
               f.start_us, f.calls_per_s, f.p50_us, f.p99_us, f.cpu_us_per_call);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    for (bool http : {false, true}) {
        // Lives for one pass of the loop, so both clients talk to the same HTTP server.
        std::optional<mcp::testing::HttpPeer> peer;
        std::string url;
        if (http) {
            peer = mcp::testing::HttpPeer::start();
            url = peer->url();
        }
        fmt::print("{} ({} echo calls)\n", http ? "streamable HTTP" : "stdio", calls);
        // One session first, so that neither side starts on a cold file cache.
        (void)ours(http, url, 10);
        auto mine = ours(http, url, calls);
        auto theirs = sdk(http, url, calls);
        row("ours", mine);
        row("sdk", theirs);
        // Read the directions with care: for calls/s above 1 favours our client, for p99 and CPU
        // below 1 does.
        fmt::print("  ratio: calls/s {:.2f}x, p99 {:.2f}x, cpu/call {:.2f}x\n", mine.calls_per_s / theirs.calls_per_s,
                   mine.p99_us / theirs.p99_us, mine.cpu_us_per_call / theirs.cpu_us_per_call);
    }
}
