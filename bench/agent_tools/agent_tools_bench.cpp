// A turn of 50 read-only tool calls with distinct arguments and results, answered through
// codex_command from a test page of the real window (window_side.mjs), beside bare JSON-RPC
// clients on `codex app-server` that answer the same `item/tool/call` requests themselves: a
// Node one (bare_client.mjs) declaring the tools the program's host declares, and C++ ones
// declaring that one tool or the host's tools. Every bare Codex home switches off the same
// features, and every workspace lies outside any git repository. One run, one fixture script.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "bare_app_server.hpp"
#include "codex_runtime/runtime_files.hpp"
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

// The nearest folder holding `path` that has a `.git`, or empty.
stdfs::path enclosing_repository(const stdfs::path& path) {
    std::error_code ignored;
    for (auto folder = stdfs::weakly_canonical(path, ignored); !folder.empty(); folder = folder.parent_path()) {
        if (stdfs::exists(folder / ".git", ignored)) return folder;
        if (folder == folder.root_path()) break;
    }
    return {};
}

std::string arguments_of(int i) { return "{\"planId\":\"plan-" + std::to_string(i) + "\"}"; }

// Per call: the window's part (none for a bare client, which reads the request itself) and the
// answer's (the bare client's write).
struct PerCall {
    std::vector<double> window_ms, answer_ms;
};

// The one tool under its own schema, as a client declaring only what it answers would.
constexpr const char* kOneTool =
    R"([{"type":"function","name":"plans_get","description":"Read a plan","inputSchema":{"type":"object","properties":{"planId":{"type":"string"}},"required":["planId"],"additionalProperties":false}}])";

// The scripted turns of a bare side: "ready" for the first turn, then one answer asking for
// every call, then "done".
std::vector<llm::testing::ResponsesTurn> bare_script() {
    std::vector<std::pair<std::string, std::string>> tool_calls;
    for (int i = 0; i < kCalls; ++i) tool_calls.emplace_back("plans_get", arguments_of(i));
    return {{"ready"}, {"", 1, tool_calls}, {"done"}};
}

// How many calls Codex handed back to the model with the canned answer of their own arguments
// (call_<i> with {"plan":"plan-<i>"}), in the last model request holding call outputs: the proof
// that a bare client did the work the program's side does.
int answered_calls(llm::testing::ScriptedResponses& script) {
    const auto received = script.fixture().received();
    for (auto request = received.rbegin(); request != received.rend(); ++request) {
        auto body = json::parse(request->body);
        if (!body || !body->is_object() || !(*body)["input"].is_array()) continue;
        std::map<std::string, std::string> outputs;
        for (const json::Value& item : (*body)["input"].as_array()) {
            const json::Value* type = item.find("type");
            if (!type || !type->is_string() || type->as_string() != "function_call_output") continue;
            const json::Value& output = item["output"];
            std::string text;
            if (output.is_string()) text = output.as_string();
            else if (output.is_array())
                for (const json::Value& part : output.as_array())
                    if (const json::Value* t = part.find("text"); t && t->is_string()) text += t->as_string();
            outputs[item["call_id"].as_string()] = text;
        }
        if (outputs.empty()) continue;
        int answered = 0;
        for (int i = 0; i < kCalls; ++i) {
            const auto found = outputs.find("call_" + std::to_string(i));
            if (found == outputs.end()) continue;
            auto answer = json::parse(found->second);
            const json::Value* plan = answer && answer->is_object() ? answer->find("plan") : nullptr;
            answered += plan && plan->is_string() && plan->as_string() == "plan-" + std::to_string(i);
        }
        return answered;
    }
    return 0;
}

// A bare C++ client: Codex declaring `tools` (a JSON array) on the scripted Responses endpoint;
// it answers every item/tool/call at once. A first turn opens its thread, as the program's first
// turn does; the measured turn then resumes that thread and runs, as each codex_turn does, so
// the turn time runs from thread/resume to turn/completed.
double bare(llm::testing::ScriptedResponses& script, const stdfs::path& home, const stdfs::path& workspace,
            const std::string& tools, PerCall& per_call) {
    bench::BareAppServer codex(TELLAN_TEST_CODEX_EXE, bench::runtime_like_codex_home(home, script.url()), workspace,
                               ",\"dynamicTools\":" + tools);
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
            per_call.answer_ms.push_back(ms(BenchClock::now() - asked));
            per_call.window_ms.push_back(0);
            return false;
        }
        if (!completed(message)) return false;
        took = ms(BenchClock::now() - start);
        if (const json::Value* status = message["params"]["turn"].find("status");
            !status || !status->is_string() || status->as_string() != "completed") {
            std::fprintf(stderr, "bare turn did not complete: %s\n", json::to_text(message).c_str());
            took = 0;
        }
        return true;
    });
    return took;
}

enum class SideKind { bare_one, bare_same, bare_node };

// The Node client's run (bare_client.mjs, in a process of its own under the Node.js that runs
// the program's host): its printed line, or empty when it failed.
std::string bare_node(const stdfs::path& home, const stdfs::path& workspace, const stdfs::path& tools_file) {
    auto done = process::run({.argv = {TELLAN_BENCH_ENGINE_NODE, TELLAN_BENCH_BARE_CLIENT, TELLAN_TEST_CODEX_EXE, home.string(),
                                       workspace.string(), tools_file.string()},
                              .keep_env = {"HOME", "PATH", "LANG", "TMPDIR"},
                              .out = process::Stream::Pipe,
                              .err = process::Stream::Pipe},
                             std::chrono::minutes(5));
    if (!done || !done->exit.ok()) {
        std::fprintf(stderr, "the Node client failed: %s\n", done ? done->err.c_str() : done.error().c_str());
        return {};
    }
    return done->out;
}

// A bare side in a process of its own, its workspace `workspace` (outside any repository), the
// declared tools' list in `tools_file` for bare_same and bare_node: prints "turn_ms calls
// window_p50 window_p99 answer_p50 answer_p99", as the program's side (window_side.mjs) does
// before its CPU and peak RSS. It fails unless Codex handed every call's canned answer back to
// the model. The side's world folder goes at the end.
int side(SideKind kind, const stdfs::path& workspace, const stdfs::path& tools_file) {
    std::optional<bench::RemovedAtEnd> removed;
    World world("agent-tools-bench-bare");
    removed.emplace(world.root);
    stdfs::create_directories(workspace);
    world.workspace = workspace;
    llm::testing::ScriptedResponses script(bare_script());
    const auto home = bench::runtime_like_codex_home(world.root / "bare-home", script.url());
    std::string line;
    if (kind == SideKind::bare_node) {
        line = bare_node(home, world.workspace, tools_file);
        if (line.empty()) return 1;
    } else {
        PerCall per_call;
        std::string tools = kOneTool;
        if (kind == SideKind::bare_same) {
            std::ifstream in(tools_file);
            tools.assign(std::istreambuf_iterator<char>(in), {});
        }
        const double turn = bare(script, home, world.workspace, tools, per_call);
        if (turn <= 0) return 1;
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "%.1f %zu %.2f %.2f %.2f %.2f\n", turn, per_call.answer_ms.size(),
                      percentile(per_call.window_ms, 0.5), percentile(per_call.window_ms, 0.99),
                      percentile(per_call.answer_ms, 0.5), percentile(per_call.answer_ms, 0.99));
        line = buffer;
    }
    if (const int answered = answered_calls(script); answered != kCalls) {
        std::fprintf(stderr, "%d of %d calls answered to the model\n", answered, kCalls);
        return 1;
    }
    std::fputs(line.c_str(), stdout);
    return 0;
}

// The program's side: the real window on a display and session bus of its own, driven by a
// test page (window_side.mjs).
std::vector<std::string> window_side(const stdfs::path& workspace) {
    return {TELLAN_VIRTUAL_DISPLAY, "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", TELLAN_TEST_NODE,
            TELLAN_BENCH_WINDOW_SIDE, workspace.string(), std::to_string(kCalls)};
}

}  // namespace

// agent_tools_bench [rounds=6] [cores=12,13,14]: the four sides in alternating order (forward,
// then backward), each round in fresh processes pinned to the same cores; medians with ranges
// and peak RSS.
int main(int argc, char** argv) {
    if (sandbox_hides_build_tree()) {
        std::puts("skipped: the build tree lies in the temporary folder, which Codex's sandbox replaces");
        return 0;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc > 3 && mode == "--bare-one") return side(SideKind::bare_one, argv[2], argv[3]);
    if (argc > 3 && mode == "--bare-same") return side(SideKind::bare_same, argv[2], argv[3]);
    if (argc > 3 && mode == "--bare-node") return side(SideKind::bare_node, argv[2], argv[3]);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
    const std::string cores = argc > 2 ? argv[2] : "12,13,14";
    const auto self = stdfs::read_symlink("/proc/self/exe").string();
    // The workspaces and the declared tools' list, beside the repository the build tree lies in
    // (so outside it and any other), else beside the bench; removed at the end.
    const auto repository = enclosing_repository(self);
    const bench::RemovedAtEnd folder{(repository.empty() ? stdfs::path(self).parent_path() : repository.parent_path()) /
                                     ("bench-agent-tools-" + std::to_string(::getpid()))};
    stdfs::create_directories(folder.folder);
    if (!enclosing_repository(folder.folder).empty()) {
        std::fprintf(stderr, "%s lies in a git repository\n", folder.folder.c_str());
        return 1;
    }
    const auto time_file = folder.folder / "time";
    // The host's declared tools, as its thread start hands them to Codex.
    const auto host_files = folder.folder / "host";
    stdfs::create_directories(host_files);
    if (!tellan::codex_runtime::write_runtime_files(host_files, false, json::object({}), json::Value(json::Array{}))) {
        std::fputs("cannot write the host files\n", stderr);
        return 1;
    }
    const auto tools_file = folder.folder / "declared-tools.json";
    {
        auto listed = bench::run_pinned(cores, {TELLAN_TEST_NODE, TELLAN_BENCH_DECLARED_TOOLS, host_files.string()}, time_file);
        auto tools = json::parse(listed ? listed->out : "");
        if (!tools || !tools->is_array()) {
            std::fputs("no declared tools\n", stderr);
            return 1;
        }
        std::ofstream(tools_file) << listed->out;
        std::fprintf(stderr, "declared tools: %zu\n", tools->as_array().size());
    }
    struct Side {
        const char* label;
        const char* flag;
        std::vector<double> turn, window50, window99, answer50, answer99, cpu, rss;
    };
    // The window's program, the service fixture as its gateway, and its homes in the build tree
    // (Codex's sandbox hides the temporary folder).
    const std::vector<std::pair<std::string, std::string>> window_env{
        {"TELLAN_BENCH_PROGRAM", TELLAN_BENCH_PROGRAM},
        {"TELLAN_SERVICE_FIXTURE", TELLAN_BENCH_SERVICE_FIXTURE},
        {"TELLAN_BENCH_HOME_ROOT", TELLAN_BENCH_HOME_ROOT},
        // The program honours --test-automation only with this set.
        {"TELLAN_AGENT_WINDOW_TESTS", "1"},
        // No accessibility bus: its launcher would keep the output open after the side ends.
        {"NO_AT_BRIDGE", "1"}};
    Side sides[] = {{"codex_turn + codex_command (window page)", "--ours", {}, {}, {}, {}, {}, {}, {}},
                    {"bare Node client, the host's tools", "--bare-node", {}, {}, {}, {}, {}, {}, {}},
                    {"bare C++ client, the host's tools", "--bare-same", {}, {}, {}, {}, {}, {}, {}},
                    {"bare C++ client, one tool", "--bare-one", {}, {}, {}, {}, {}, {}, {}}};
    constexpr int kSides = std::size(sides);
    std::vector<double> ratio_node, ratio_same, ratio_one;
    double start_load[3] = {};
    if (::getloadavg(start_load, 3) < 3) std::fill(std::begin(start_load), std::end(start_load), 0.0);
    for (int round = 0; round < rounds; ++round) {
        double took[kSides] = {};
        for (int step = 0; step < kSides; ++step) {
            const int which = round % 2 == 0 ? step : kSides - 1 - step;
            Side& s = sides[which];
            const auto workspace = folder.folder / ("workspace-" + std::to_string(round) + "-" + std::to_string(which));
            auto m = which == 0 ? bench::run_pinned(cores, window_side(workspace), time_file, window_env)
                                : bench::run_pinned(cores, {self, s.flag, workspace.string(), tools_file.string()}, time_file);
            if (!m) return 1;
            double t = 0, w50 = 0, w99 = 0, a50 = 0, a99 = 0;
            std::size_t calls = 0;
            // The side's last line: the window's session bus may print its services' greetings first.
            std::string out = m->out;
            while (!out.empty() && out.back() == '\n') out.pop_back();
            const std::string last = out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
            // The program's side gives its processes' CPU and peak RSS itself: its background
            // runtime, and Codex below it, are no descendants that /usr/bin/time waits for.
            double cpu = m->cpu_ms, rss = m->rss_mib;
            const int fields = std::sscanf(last.c_str(), "%lf %zu %lf %lf %lf %lf %lf %lf", &t, &calls, &w50, &w99, &a50,
                                           &a99, &cpu, &rss);
            if (fields != (which == 0 ? 8 : 6)) {
                std::fprintf(stderr, "unreadable side output: %s\n", m->out.c_str());
                return 1;
            }
            if (calls != kCalls || t <= 0) {
                std::fprintf(stderr, "%s: %zu of %d calls answered\n", s.label, calls, kCalls);
                return 1;
            }
            s.turn.push_back(t);
            s.window50.push_back(w50);
            s.window99.push_back(w99);
            s.answer50.push_back(a50);
            s.answer99.push_back(a99);
            s.cpu.push_back(cpu);
            s.rss.push_back(rss);
            took[which] = t;
        }
        ratio_node.push_back(took[0] / took[1]);
        ratio_same.push_back(took[0] / took[2]);
        ratio_one.push_back(took[0] / took[3]);
        std::fprintf(stderr, "round %d: ours %.0f ms, bare Node %.0f ms, bare C++ host's tools %.0f ms, one tool %.0f ms\n",
                     round + 1, took[0], took[1], took[2], took[3]);
    }
    double load[3] = {};
    const int loads = ::getloadavg(load, 3);
    std::printf("50 read-only tool calls, rounds %d alternating, cores %s, load %.1f %.1f %.1f at the start, ", rounds,
                cores.c_str(), start_load[0], start_load[1], start_load[2]);
    std::printf("%.1f %.1f %.1f at the end\n", loads > 0 ? load[0] : 0, loads > 1 ? load[1] : 0, loads > 2 ? load[2] : 0);
    // Per call: the window's part (whole ms, the event stamp's unit) and the answer's. CPU and
    // peak RSS: a bare side's process with Codex; the program's processes with Codex (not the
    // page's driver, the display or the gateway fixture).
    std::printf("%-42s %-20s %-15s %-15s %-21s %-21s %-22s %s\n", "", "turn ms", "window p50", "window p99",
                "answer p50 ms", "answer p99 ms", "CPU ms (processes)", "peak RSS MiB");
    for (const Side& s : sides)
        std::printf("%-42s %-20s %-15s %-15s %-21s %-21s %-22s %s\n", s.label, bench::spread(s.turn, "%.0f").c_str(),
                    bench::spread(s.window50, "%.0f").c_str(), bench::spread(s.window99, "%.0f").c_str(),
                    bench::spread(s.answer50, "%.2f").c_str(), bench::spread(s.answer99, "%.2f").c_str(),
                    bench::spread(s.cpu, "%.0f").c_str(), bench::spread(s.rss, "%.0f").c_str());
    // The target's peer is the bare Node client declaring the host's tools: Codex's own work per
    // call grows with the tools declared to it, and the host must declare these, so that client
    // asks Codex for the same work on the same calls and results. The C++ client declaring them
    // is a stricter peer; the one-tool ratio is informative.
    std::printf("%-42s %s (target <= 1.5x)\n", "ours/bare Node with the host's tools", bench::spread(ratio_node, "%.2fx").c_str());
    std::printf("%-42s %s\n", "ours/bare C++ with the host's tools", bench::spread(ratio_same, "%.2fx").c_str());
    std::printf("%-42s %s\n", "ours/bare C++ declaring one tool", bench::spread(ratio_one, "%.2fx").c_str());
    bench::print_target("turn <= 1.5x the bare Node client declaring the host's tools", bench::median(ratio_node) <= 1.5);
    return 0;
}
