// A turn of 50 read-only tool calls with distinct arguments and results, answered through
// codex_command by a page stand-in, beside a bare JSON-RPC client on `codex app-server` that
// answers the same `item/tool/call` requests itself. One run, one fixture script.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "bare_app_server.hpp"
#include "pinned_runs.hpp"
#include "fixture.hpp"
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace {

using namespace tellan;
using namespace tellan::codex_runtime::testing;
using BenchClock = std::chrono::steady_clock;

constexpr int kCalls = 50;

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::string arguments_of(int i) { return "{\"planId\":\"plan-" + std::to_string(i) + "\"}"; }

// The program's turn: each tool event is answered through codex_command as soon as it arrives.
// Gives the turn time, and per call the time from the run stream stamping the tool event to the
// page holding it.
double ours(World& world, std::vector<double>& page_ms) {
    std::string calls = "[";
    for (int i = 0; i < kCalls; ++i) {
        std::string escaped;
        for (char c : arguments_of(i)) {
            if (c == '"') escaped += '\\';
            escaped += c;
        }
        calls += (i ? "," : "") + std::string("{\"id\":\"call_") + std::to_string(i) +
                 "\",\"function\":{\"name\":\"plans_get\",\"arguments\":\"" + escaped + "\"}}";
    }
    calls += "]";
    world.gateway.script_generation({{"generation", generation_record("", calls), 0}});
    world.gateway.script_generation(text_answer("done"));
    const std::uint32_t channel = 7;
    const std::string run = uuid(700);
    std::atomic<bool> finished{false};
    std::thread page([&] {
        std::size_t seen = 0;
        while (!finished) {
            // Only the events not seen yet, as a page receives each once.
            std::vector<json::Value> events;
            {
                std::unique_lock lock(world.pages.mutex);
                world.pages.arrived.wait_for(lock, std::chrono::seconds(1),
                                             [&] { return world.pages.channels[channel].size() > seen; });
                const auto& all = world.pages.channels[channel];
                events.assign(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
                seen = all.size();
            }
            for (const auto& e : events) {
                const json::Value* type = e.find("type");
                if (!type || !type->is_string() || type->as_string() != "tool") continue;
                const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
                page_ms.push_back(static_cast<double>(now_ms) - static_cast<double>(e["emittedAt"].as_u64()));
                json::Value answer = json::object({{"type", "response"},
                                                   {"requestId", e["requestId"]},
                                                   {"value", json::object({{"result", json::object({{"plan", e["arguments"]["planId"]}})}})}});
                (void)world.call("codex_command", json::object({{"runId", run}, {"command", std::move(answer)}})).get();
            }
        }
    });
    const auto start = BenchClock::now();
    auto reply = world.call("codex_turn", world.turn_args(run, channel, "read the plans")).get();
    const double took = ms(BenchClock::now() - start);
    finished = true;
    page.join();
    if (!reply.ok) std::fprintf(stderr, "turn failed: %s\n", reply.json.c_str());
    return took;
}

// A bare client: Codex with the same dynamic tool on the scripted Responses endpoint; it
// answers every item/tool/call at once. A first turn opens its thread, as the program's first
// turn does; the measured turn then resumes that thread and runs, as each codex_turn does, so
// the turn time runs from thread/resume to turn/completed.
double bare(const stdfs::path& home, const stdfs::path& workspace, std::vector<double>& call_ms) {
    std::vector<std::pair<std::string, std::string>> tool_calls;
    for (int i = 0; i < kCalls; ++i) tool_calls.emplace_back("plans_get", arguments_of(i));
    llm::testing::ScriptedResponses script({{"ready"}, {"", 1, tool_calls}, {"done"}});
    bench::BareAppServer codex(
        TELLAN_TEST_CODEX_EXE, bench::fixture_codex_home(home, script.url()), workspace,
        R"(,"dynamicTools":[{"type":"function","name":"plans_get","description":"Read a plan","inputSchema":{"type":"object","properties":{"planId":{"type":"string"}},"required":["planId"],"additionalProperties":false}}])");
    auto completed = [](const json::Value& message) {
        const json::Value* method = message.find("method");
        return method && method->is_string() && method->as_string() == "turn/completed";
    };
    if (!codex.turn("hello", completed)) return 0;
    double took = 0;
    const auto start = BenchClock::now();
    codex.resumed_turn("read the plans", [&](const json::Value& message) {
        const json::Value* method = message.find("method");
        const json::Value* id = message.find("id");
        if (!method || !method->is_string()) return false;
        if (method->as_string() == "item/tool/call" && id) {
            const auto asked = BenchClock::now();
            const std::string plan = message["params"]["arguments"]["planId"].as_string();
            codex.send(R"({"id":)" + json::to_text(*id) +
                       R"(,"result":{"success":true,"contentItems":[{"type":"inputText","text":"{\"plan\":\")" + plan +
                       R"(\"}"}]}})");
            call_ms.push_back(ms(BenchClock::now() - asked));
            return false;
        }
        if (!completed(message)) return false;
        took = ms(BenchClock::now() - start);
        return true;
    });
    return took;
}

// One side in a process of its own: prints "turn_ms calls p50 p99".
int side(bool ours_side) {
    World world(ours_side ? "agent-tools-bench" : "agent-tools-bench-bare");
    std::vector<double> per_call;
    double turn = 0;
    if (ours_side) {
        // A first turn starts the conversation's host and thread, as the bare client's first turn does.
        world.gateway.script_generation(text_answer("ready"));
        (void)world.call("codex_turn", world.turn_args(uuid(699), 6, "hello")).get();
        turn = ours(world, per_call);
    } else {
        turn = bare(world.root / "bare-home", world.workspace, per_call);
    }
    if (per_call.size() != kCalls) {
        std::fprintf(stderr, "%zu of %d calls answered\n", per_call.size(), kCalls);
        return 1;
    }
    std::printf("%.1f %zu %.2f %.2f\n", turn, per_call.size(), percentile(per_call, 0.5), percentile(per_call, 0.99));
    return 0;
}

}  // namespace

// agent_tools_bench [rounds=5] [cores=12,13,14]: the two sides in alternating order, each
// round in fresh processes pinned to the same cores; medians with ranges and peak RSS.
int main(int argc, char** argv) {
    if (sandbox_hides_build_tree()) {
        std::puts("skipped: the build tree lies in the temporary folder, which Codex's sandbox replaces");
        return 0;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--ours") return side(true);
    if (mode == "--bare") return side(false);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string cores = argc > 2 ? argv[2] : "12,13,14";
    const auto self = stdfs::read_symlink("/proc/self/exe").string();
    const auto time_file = stdfs::temp_directory_path() / ("agent-tools-bench-time-" + std::to_string(::getpid()));
    struct Side {
        std::vector<double> turn, p50, p99, rss;
    } our, bare_side;
    std::vector<double> ratio;
    for (int round = 0; round < rounds; ++round) {
        double ours_ms = 0, bare_ms = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours_now = (turn == 0) == (round % 2 == 0);
            auto m = bench::run_pinned(cores, {self, ours_now ? "--ours" : "--bare"}, time_file);
            if (!m) return 1;
            double t = 0, p50 = 0, p99 = 0;
            std::size_t calls = 0;
            if (std::sscanf(m->out.c_str(), "%lf %zu %lf %lf", &t, &calls, &p50, &p99) != 4) {
                std::fprintf(stderr, "unreadable side output: %s\n", m->out.c_str());
                return 1;
            }
            Side& s = ours_now ? our : bare_side;
            s.turn.push_back(t);
            s.p50.push_back(p50);
            s.p99.push_back(p99);
            s.rss.push_back(m->rss_mib);
            (ours_now ? ours_ms : bare_ms) = t;
        }
        ratio.push_back(ours_ms / bare_ms);
        std::fprintf(stderr, "round %d: ours %.0f ms, bare %.0f ms\n", round + 1, ours_ms, bare_ms);
    }
    std::error_code ignored;
    stdfs::remove(time_file, ignored);
    std::printf("50 read-only tool calls, rounds %d alternating, cores %s\n", rounds, cores.c_str());
    std::printf("%-34s %-24s %-22s %-22s %s\n", "", "turn ms", "per call p50 ms", "per call p99 ms", "peak RSS MiB");
    std::printf("%-34s %-24s %-22s %-22s %s\n", "codex_turn + codex_command (page)", bench::spread(our.turn, "%.0f").c_str(),
                bench::spread(our.p50, "%.1f").c_str(), bench::spread(our.p99, "%.1f").c_str(),
                bench::spread(our.rss, "%.0f").c_str());
    std::printf("%-34s %-24s %-22s %-22s %s\n", "bare app-server client", bench::spread(bare_side.turn, "%.0f").c_str(),
                bench::spread(bare_side.p50, "%.2f").c_str(), bench::spread(bare_side.p99, "%.2f").c_str(),
                bench::spread(bare_side.rss, "%.0f").c_str());
    std::printf("%-34s %s (target <= 1.5x)\n", "ours/bare turn", bench::spread(ratio, "%.2fx").c_str());
    return 0;
}
