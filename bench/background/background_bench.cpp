// A cheap routed command (jobs_list on an empty ledger) through the desktop client and a real
// background runtime, its two steps apart (the readiness probe and the command exchange), the
// same body in this process, and the floor: an HTTP/1.1 keep-alive echo on the same server
// layer through libcurl. Each case reports p50 and p99 per call and calls per second, with
// 1 and 8 callers (and 32 for the routed call).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/imagery_job_commands.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "background_runtime/client.hpp"
#include "tellan/base/http/server.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace {

using namespace tellan;
using Clock = std::chrono::steady_clock;

const json::Value kNoArgs{json::Object{}};
// The bench process keeps freed memory as the program's processes do.
const bool kHeapKept = (app::keep_freed_heap(), true);

std::filesystem::path data_dir() {
    static const auto dir = [] {
        auto d = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "background-bench-data";
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

background_runtime::BackgroundClient& client() {
    static background_runtime::BackgroundClient c = [] {
        background_runtime::ClientOptions options;
        options.executable = TELLAN_AGENT_TEST_ACCOUNT;
        options.fingerprint = background_runtime::fingerprint_of(options.executable);
        background_runtime::BackgroundClient made(data_dir(), options);
        if (!made.ensure()) std::abort();
        return made;
    }();
    // The runtime launched for the benchmark ends with it (before the folder's path goes).
    static struct StopRuntime {
        ~StopRuntime() {
            if (auto endpoint = client().endpoint()) ::kill(static_cast<pid_t>(endpoint->pid), SIGKILL);
        }
    } stop;
    return c;
}

// Latencies of every call of a run, from all callers.
struct Latencies {
    std::mutex lock;
    std::condition_variable all_in;
    std::vector<double> micros;
    int finished = 0;
};

template <class F>
void timed_calls(benchmark::State& state, Latencies& all, F&& call) {
    if (state.thread_index() == 0) {
        std::lock_guard hold(all.lock);
        all.micros.clear();
        all.finished = 0;
    }
    std::vector<double> mine;
    for (auto _ : state) {
        auto t0 = Clock::now();
        call();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::unique_lock hold(all.lock);
    all.micros.insert(all.micros.end(), mine.begin(), mine.end());
    ++all.finished;
    all.all_in.notify_all();
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(mine.size()), benchmark::Counter::kIsRate);
    if (state.thread_index() != 0) return;
    // Percentiles over the calls of every caller; only this caller reports them, so the
    // counters' sum over the callers is its value.
    all.all_in.wait(hold, [&] { return all.finished == state.threads(); });
    auto v = all.micros;
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    state.counters["p50_us"] = v[v.size() / 2];
    state.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_RoutedCall(benchmark::State& state) {
    static Latencies all;
    auto& c = client();
    timed_calls(state, all, [&] {
        auto r = c.call("jobs_list", kNoArgs);
        if (!r) state.SkipWithError("routed call failed");
    });
}

void BM_StatusProbeStep(benchmark::State& state) {
    static Latencies all;
    auto& c = client();
    timed_calls(state, all, [&] {
        if (!c.request("runtime_status", kNoArgs, background_runtime::kProbeLimit)) state.SkipWithError("probe failed");
    });
}

void BM_CommandExchangeStep(benchmark::State& state) {
    static Latencies all;
    auto& c = client();
    timed_calls(state, all, [&] {
        if (!c.request("jobs_list", kNoArgs, background_runtime::kCallLimit)) state.SkipWithError("exchange failed");
    });
}

void BM_InProcessBody(benchmark::State& state) {
    static Latencies all;
    static app::ManagedState& managed = *[] {
        auto* m = new app::ManagedState;
        auto app = std::make_shared<app::AppState>();
        app->ledger_path = data_dir() / "in-process.sqlite";
        (void)task_engine::ledger_open(app->ledger_path);
        m->manage(app);
        m->emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("bench"); }});
        return m;
    }();
    timed_calls(state, all, [&] {
        if (!app::list_jobs(managed)) state.SkipWithError("body failed");
    });
}

// The floor: the same server layer answering an echo over kept-alive connections.
int echo_port() {
    // Never destroyed: its listener runs until the process ends.
    static int port = [] {
        http::ServerOptions options;
        options.handler = [](http::ServerRequest& req, http::Reply& reply) {
            reply.response.headers = {{"Content-Type", "application/json"}};
            reply.response.body = std::move(req.body);
        };
        auto server = http::Server::start(std::move(options));
        if (!server) std::abort();
        return static_cast<int>(server->release()->port());
    }();
    return port;
}

void BM_KeepAliveEcho(benchmark::State& state) {
    static Latencies all;
    std::string url = "http://127.0.0.1:" + std::to_string(echo_port()) + "/rpc";
    std::string body = R"({"args":{},"command":"jobs_list"})";
    std::string reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    timed_calls(state, all, [&] {
        reply.clear();
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("echo failed");
    });
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

BENCHMARK(BM_RoutedCall)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_StatusProbeStep)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CommandExchangeStep)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InProcessBody)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KeepAliveEcho)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
