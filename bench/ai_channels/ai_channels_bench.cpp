// A custom-channel generation (real provider worker, exchange and acknowledgements) against
// the openai npm client reading the same chat stream in Node, one run each: time to first
// delta, deltas per second, and the latency each delta gains on its way (p50, p99).
// Each streamed delta's text is its send time on CLOCK_MONOTONIC, which std::chrono::
// steady_clock and Node's process.hrtime both read. Both sides run on the Node the program
// ships for its workers, and each side's peak RSS is its Node's own.
#include "helpers/route_server.hpp"
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include "ai_channels/channel_generation.hpp"
#include "ai_channels/routes.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"

namespace {

using namespace tellan;
namespace fs = std::filesystem;

constexpr int kDeltas = 20000;
// The paced pass sends one delta per millisecond, so its latencies hold no backlog.
std::atomic<bool> g_paced{false};

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The chat stream: one event per delta, written as it is stamped.
void serve_stream(const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [sent](size_t, ::tellan::testing::Sink& sink) {
        if (*sent == kDeltas) {
            const std::string end =
                "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
            sink.write(end.data(), end.size());
            sink.done();
            return true;
        }
        if (g_paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string event = "data: {\"id\":\"b\",\"model\":\"m1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                                  std::to_string(monotonic_ns()) + "\"}}]}\n\n";
        ++*sent;
        return sink.write(event.data(), event.size());
    });
}

long children_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

struct Figures {
    int deltas = 0;
    double first_ms = 0, per_second = 0, p50_ms = 0, p99_ms = 0;
};

Figures channel_run(const std::string& base_url, const fs::path& folder) {
    app::ManagedState state;
    auto channels = std::make_shared<ai_channels::AiChannels>();
    channels->folder = folder;
    channels->keys = std::make_shared<platform::MemoryCredentialStore>();
    state.manage<ai_channels::AiChannels>(channels);
    state.emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("bench"); }});

    records::ChannelModel model{"m1", "M", 128000, 8192, {"text"}, std::nullopt};
    records::Channel channel{"c1", "Bench", base_url, "chatCompletions", true, {model}, random_uuid_v4(), random_uuid_v4()};
    {
        auto db = ai_channels::channels_store_open(*channels).value();
        auto put = db.prepare("INSERT INTO channels VALUES('bench','c1',?)").value();
        if (!put.bind(1, json::to_text(channel)).run()) std::abort();
        auto version = db.prepare("INSERT INTO credential_versions VALUES('bench','c1',?)").value();
        if (!version.bind(1, channel.credentialRef).run()) std::abort();
        if (!ai_channels::channel_key_entry(*channels, channel.credentialRef)->write("bench-key")) std::abort();
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(kDeltas);
    std::int64_t first = 0, last = 0;
    std::atomic<bool> stop{false};
    ai_channels::ChannelGenerationRequest request{
        records::RouteSnapshot{"bench", "personal", channel, model, std::nullopt},
        "bench-generation",
        "conv",
        json::parse(R"({"input":[{"type":"message","role":"user","content":"go"}]})").value(),
        &stop,
        [&](std::string_view event, const json::Value& payload) {
            if (event != "content_delta") return;
            const auto now = monotonic_ns();
            if (first == 0) first = now;
            last = now;
            latencies.push_back(now - std::stoll(payload.find("text")->as_string()));
        }};
    const auto started = monotonic_ns();
    auto record = ai_channels::channel_generation_start(state, std::move(request));
    if (!record) {
        std::fprintf(stderr, "generation failed: %s %s\n", record.error().code.c_str(), record.error().message.c_str());
        std::exit(1);
    }
    std::sort(latencies.begin(), latencies.end());
    auto pick = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))] / 1e6; };
    Figures f;
    f.deltas = static_cast<int>(latencies.size());
    f.first_ms = (first - started) / 1e6;
    f.per_second = f.deltas / std::max(1e-9, (last - first) / 1e9);
    f.p50_ms = pick(0.5);
    f.p99_ms = pick(0.99);
    return f;
}

}  // namespace

int main() {
    ::setenv("TELLAN_CODEX_EXE", TELLAN_BENCH_CODEX_EXE, 0);
    // The worker runs on the runtime's Node, as beside the installed program.
    ::setenv("TELLAN_CODEX_NODE", TELLAN_BENCH_NODE, 0);
    ::tellan::testing::RouteServer server;
    server.Post("/v1/chat/completions", serve_stream);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    const auto folder = fs::temp_directory_path() / ("tellan-ai-channels-bench-" + std::to_string(::getpid()));

    for (bool paced : {false, true}) {
        g_paced = paced;
        std::printf("%s\n", paced ? "paced, one delta per ms (latency without backlog):" : "as fast as the fixture writes:");
        const Figures ours = channel_run(base, folder / (paced ? "paced" : "flood"));
        std::printf("  channel_generation_start: %d deltas, first delta %.1f ms (node start included), %.0f deltas/s, "
                    "added latency p50 %.3f ms, p99 %.3f ms\n",
                    ours.deltas, ours.first_ms, ours.per_second, ours.p50_ms, ours.p99_ms);
        // The worker is the only child so far in the first pass: its peak is the children's.
        if (!paced) std::printf("  provider worker peak RSS %ld KiB\n", children_peak_kib());
        const auto peak_file = folder / "client-peak.txt";
        process::Launch launch;
        launch.argv = {"/usr/bin/time", "-f", "%M", "-o", peak_file.string(), TELLAN_BENCH_NODE, TELLAN_BENCH_CLIENT_SCRIPT,
                       TELLAN_BENCH_CLIENTS_DIR, base, std::to_string(monotonic_ns())};
        launch.keep_env = {"PATH", "HOME", "TMPDIR"};
        launch.out = process::Stream::Pipe;
        auto client = process::run(launch, std::chrono::minutes(5));
        long client_peak = -1;
        std::ifstream(peak_file) >> client_peak;
        std::printf("  openai npm client (peak RSS %ld KiB): %s", client_peak,
                    client ? client->out.c_str() : (client.error() + "\n").c_str());
    }

    server.stop();
    serving.join();
    fs::remove_all(folder);
    return 0;
}
