// codex_turn against the gateway fixture, beside Codex driven bare on a Responses fixture:
// (1) time to the first event with model text, cold (a new host) and warm (the pooled host),
// beside `codex exec --json` (as it comes, and with the two features the runtime switches
// off); (2) run-stream events per second for a 20,000-delta answer, in alternating rounds
// beside a bare JSON-RPC client on one `codex app-server` kept for all rounds (as the pooled
// host keeps ours) whose home has the runtime's settings (a fresh Codex's login-shell snapshot
// and plug-in fetch otherwise run during its answer), and the replay speed of that run. The
// steps of the road (host up, Codex initialised, thread open, turn started, model asked, first
// text) are read from the turn's own events. With TELLAN_BENCH_FIXTURE_CORES set, the gateway's
// and the Responses endpoint's stand-ins (remote services both) run on those cores, outside the
// measured ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "bare_app_server.hpp"
#include "codex_stream/run_stream.hpp"
#include "fixture.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/base/process/child.hpp"
#include "turn_world.hpp"

namespace {

using namespace tellan;
using namespace tellan::codex_runtime::testing;
using BenchClock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 20;
constexpr int kDefaultEventRounds = 5;
constexpr int kDeltas = 20000;

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p50(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool has_model_text(const json::Value& event) {
    const json::Value* method = event.find("method");
    return method && method->is_string() && method->as_string() == "item/agentMessage/delta";
}

// The steps of a turn's road, each the first event that stands for it.
constexpr const char* kSteps[] = {"host up", "Codex initialised", "thread open", "turn started", "model asked",
                                  "first text"};

const char* step_of(const json::Value& event) {
    const json::Value* type = event.find("type");
    if (!type || !type->is_string()) return nullptr;
    const std::string& name = type->as_string();
    const json::Value* stage = event.find("stage");
    if (name == "stage" && stage && stage->is_string() && stage->as_string() == "starting") return kSteps[0];
    if (name == "capabilities") return kSteps[1];
    if (name == "thread") return kSteps[2];
    const json::Value* method = event.find("method");
    if (name == "event" && method && method->is_string() && method->as_string() == "turn/started") return kSteps[3];
    if (name == "model") return kSteps[4];
    if (has_model_text(event)) return kSteps[5];
    return nullptr;
}

using Steps = std::map<std::string, std::vector<double>>;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds from the call to the first event with model text on the turn's channel; each
// step's time after the call goes to `steps`.
double turn_to_first_text(World& world, const std::string& conversation, int run, Steps& steps) {
    const auto channel = static_cast<std::uint32_t>(run);
    const auto called = wall_ms();
    const auto start = BenchClock::now();
    auto reply = world.call("codex_turn", world.turn_args(uuid(run), channel, "hello", conversation));
    world.pages.wait_for(channel, has_model_text);
    const double took = ms(BenchClock::now() - start);
    if (!reply.get().ok) std::fprintf(stderr, "turn %d failed\n", run);
    std::set<std::string> seen;
    for (const auto& event : world.pages.events(channel))
        if (const char* step = step_of(event); step && seen.insert(step).second)
            steps[step].push_back(static_cast<double>(static_cast<std::int64_t>(event["emittedAt"].as_u64()) - called));
    return took;
}

// Stops the pooled host of the account's conversation and waits until its processes are reaped.
void stop_host(World& world, const std::string& conversation) {
    std::unique_ptr<codex_runtime::HostProcess> host;
    {
        std::lock_guard lock(world.codex->hosts->mutex);
        auto it = world.codex->hosts->hosts.find("user-1:" + conversation);
        if (it == world.codex->hosts->hosts.end()) return;
        host = std::move(it->second);
        world.codex->hosts->hosts.erase(it);
    }
}

// Steps that half the runs or more went through.
void print_steps(const char* label, Steps& steps, int runs) {
    std::printf("  %s road, p50 ms after the call:", label);
    for (const char* step : kSteps)
        if (auto it = steps.find(step); it != steps.end() && 2 * it->second.size() >= static_cast<std::size_t>(runs))
            std::printf(" %s %.0f;", step, p50(it->second));
    std::printf("\n");
}

// The two Codex features the runtime's config.toml switches off (its plug-in marketplace and
// the login-shell snapshot), as `codex exec` flags: a second reference beside the default one.
const std::vector<std::string> kRuntimeFeaturesOff = {"-c", "features.plugins=false", "-c", "features.shell_snapshot=false"};

// Milliseconds from the start of `codex exec --json` to its first line with the agent's text.
double exec_to_first_text(const stdfs::path& home, const stdfs::path& workspace,
                          const std::vector<std::string>& flags = {}) {
    tellan::process::Launch launch;
    launch.argv = {TELLAN_TEST_CODEX_EXE, "exec", "--json", "--skip-git-repo-check"};
    launch.argv.insert(launch.argv.end(), flags.begin(), flags.end());
    launch.argv.push_back("hello");
    launch.keep_env = {"HOME", "PATH", "LANG", "TMPDIR"};
    launch.env = {{"CODEX_HOME", home.string()}};
    launch.directory = workspace;
    launch.out = tellan::process::Stream::Pipe;
    const auto start = BenchClock::now();
    auto child = tellan::process::Child::start(launch);
    if (!child) return 0;
    std::string seen;
    char buffer[8192];
    double took = 0;
    ssize_t n;
    while ((n = ::read(child->out(), buffer, sizeof buffer)) > 0) {
        seen.append(buffer, static_cast<std::size_t>(n));
        if (took == 0 && seen.find("\"agent_message\"") != std::string::npos) took = ms(BenchClock::now() - start);
    }
    child->wait();
    return took;
}

// Notifications per second of a bare JSON-RPC client on `codex app-server` for one turn, from
// the first text to turn/completed. Its Codex serves every round, as the pooled host's does
// ours: a later turn resumes the thread first, as the host does at each turn.
double bare_app_server_events_per_second(bench::BareAppServer& codex, bool first_turn) {
    int events = 0;
    BenchClock::time_point first{}, last{};
    double rate = 0;
    auto count = [&](const json::Value& message) {
        const json::Value* method = message.find("method");
        if (!method || !method->is_string()) return false;
        if (events == 0 && !has_model_text(message)) return false;
        if (events++ == 0) first = BenchClock::now();
        last = BenchClock::now();
        if (method->as_string() != "turn/completed") return false;
        rate = events / std::chrono::duration<double>(last - first).count();
        return true;
    };
    if (first_turn) codex.turn("hello", count);
    else codex.resumed_turn("hello", count);
    return rate;
}

}  // namespace

int main() {
    // TELLAN_BENCH_RUNS overrides the number of rounds (for a quick look; the figures use 20).
    const char* runs_text = std::getenv("TELLAN_BENCH_RUNS");
    const int kRuns = runs_text ? std::max(1, std::atoi(runs_text)) : kDefaultRuns;
    // TELLAN_BENCH_EVENT_ROUNDS: the rounds of the 20,000-delta answer on each side.
    const char* rounds_text = std::getenv("TELLAN_BENCH_EVENT_ROUNDS");
    const int kEventRounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : kDefaultEventRounds;
    if (sandbox_hides_build_tree()) {
        std::puts("skipped: the build tree lies in the temporary folder, which Codex's sandbox replaces");
        return 0;
    }
    // The world's folder (homes, databases, Codex's files) goes once the world and its hosts have.
    bench::RemovedAtEnd world_folder;
    World world("bench");
    world_folder.folder = world.root;
    std::vector<double> cold, warm, exec, exec_off;
    Steps cold_steps, warm_steps;
    int run = 100;
    // The warm conversation's host and thread, started before the rounds.
    (void)turn_to_first_text(world, kConversation, ++run, warm_steps);
    warm_steps.clear();
    llm::testing::ScriptedResponses short_answer({{"hello from the fixture"}});
    // Rounds of one cold turn, one warm turn and one `codex exec`, in turns of order. Each cold
    // host is stopped after its turn: an idle Codex keeps using CPU, and twenty of them on the
    // same cores would slow every later measurement.
    for (int i = 0; i < kRuns; ++i) {
        const std::string conversation = uuid(5000 + i);
        world.bind(conversation);
        // Each `codex exec` starts on a new home, as each cold turn does: a home an earlier run
        // has set up (its databases, its bundled skills) spares Codex a good part of its start.
        const auto exec_home = bench::fixture_codex_home(world.root / ("exec-home-" + std::to_string(i)), short_answer.url());
        const auto exec_off_home =
            bench::fixture_codex_home(world.root / ("exec-off-home-" + std::to_string(i)), short_answer.url());
        auto ours = [&] {
            cold.push_back(turn_to_first_text(world, conversation, ++run, cold_steps));
            stop_host(world, conversation);
            warm.push_back(turn_to_first_text(world, kConversation, ++run, warm_steps));
        };
        if (i % 2 == 0) ours();
        exec.push_back(exec_to_first_text(exec_home, world.workspace));
        exec_off.push_back(exec_to_first_text(exec_off_home, world.workspace, kRuntimeFeaturesOff));
        if (i % 2 == 1) ours();
    }
    std::printf("first model text, p50 of %d runs (ms): codex_turn cold %.0f, warm %.0f; codex exec --json %.0f\n", kRuns,
                p50(cold), p50(warm), p50(exec));
    std::printf("  ratios: cold/exec %.2f (target <= 1.5), warm/exec %.2f (target <= 0.5)\n", p50(cold) / p50(exec),
                p50(warm) / p50(exec));
    std::printf("  codex exec --json with the runtime's two features off %.0f; cold/that %.2f\n", p50(exec_off),
                p50(cold) / p50(exec_off));
    bench::print_target("cold first text at most 1.5x codex exec --json, p50", p50(cold) <= 1.5 * p50(exec));
    bench::print_target("warm first text at most 0.5x codex exec --json, p50", p50(warm) <= 0.5 * p50(exec));
    print_steps("cold", cold_steps, kRuns);
    print_steps("warm", warm_steps, kRuns);

    // (2) A 20,000-delta answer through the run stream, beside a bare client: rounds in turns
    // of order, each side's answer the same, counted from its first text.
    // Each round's CPU is that of the bench's whole process tree meanwhile: in ours the program
    // (with the gateway's stand-in), the host and its Codex; in the bare one the client (with the
    // Responses stand-in) and its Codex from its start to its end.
    std::vector<double> ours, bare, ratios, replay_ms, ours_cpu, bare_cpu, program_cpu;
    std::size_t replayed = 0, streamed = 0;
    llm::testing::ScriptedResponses long_answer({{std::string(kDeltas, 'd'), kDeltas}});
    bench::BareAppServer bare_codex(TELLAN_TEST_CODEX_EXE,
                                    bench::runtime_like_codex_home(world.root / "bare-home", long_answer.url()),
                                    world.workspace);
    for (int i = 0; i < kEventRounds; ++i) {
        double our_rate = 0, bare_rate = 0;
        auto our_round = [&] {
            world.gateway.script_generation(text_answer(std::string(kDeltas, 'd'), kDeltas));
            const auto channel = static_cast<std::uint32_t>(++run);
            const std::string run_id = uuid(run);
            auto reply = world.call("codex_turn", world.turn_args(run_id, channel, "long", kConversation)).get();
            const auto events = world.pages.take(channel);
            const auto first_text = std::find_if(events.begin(), events.end(), has_model_text);
            streamed = static_cast<std::size_t>(events.end() - first_text);
            if (reply.ok && streamed > 2) {
                const auto span = events.back()["emittedAt"].as_u64() - (*first_text)["emittedAt"].as_u64();
                our_rate = static_cast<double>(streamed) / std::max(0.001, static_cast<double>(span) / 1000.0);
            }
            replayed = 0;
            const auto start = BenchClock::now();
            (void)codex_stream::run_stream_replay(*world.codex->run_streams, "user-1", run_id, kConversation, 0,
                                                  [&](const json::Value&) -> Result<void> {
                                                      ++replayed;
                                                      return {};
                                                  });
            replay_ms.push_back(ms(BenchClock::now() - start));
        };
        auto bare_round = [&] { bare_rate = bare_app_server_events_per_second(bare_codex, i == 0); };
        auto measured = [](auto round, std::vector<double>& cpu) {
            const double before = bench::process_tree_cpu_seconds(::getpid());
            round();
            cpu.push_back(bench::process_tree_cpu_seconds(::getpid()) - before);
        };
        // Of ours, the program's process alone (with the gateway's stand-in and the test page).
        auto our_measured = [&] {
            const double before = bench::process_tree_cpu_seconds(::getpid(), false);
            measured(our_round, ours_cpu);
            program_cpu.push_back(bench::process_tree_cpu_seconds(::getpid(), false) - before);
        };
        if (i % 2 == 0) our_measured(), measured(bare_round, bare_cpu);
        else measured(bare_round, bare_cpu), our_measured();
        ours.push_back(our_rate);
        bare.push_back(bare_rate);
        ratios.push_back(bare_rate > 0 ? our_rate / bare_rate : 0);
        std::printf("  events round %d (%s first): run stream %.0f events/s over %zu events, bare client %.0f, ratio %.2f; "
                    "CPU s ours %.2f, bare %.2f; program %.2f\n",
                    i + 1, i % 2 == 0 ? "ours" : "bare", our_rate, streamed, bare_rate, ratios.back(), ours_cpu.back(),
                    bare_cpu.back(), program_cpu.back());
    }
    const double ratio = bench::median(bare) > 0 ? bench::median(ours) / bench::median(bare) : 0;
    std::printf("20,000-delta answer, from the first text, median [range] of %d rounds: run stream %s events/s; bare "
                "app-server client %s events/s; ratio of medians %.2f (target >= 0.8); per-round ratios %s\n",
                kEventRounds, bench::spread(ours, "%.0f").c_str(), bench::spread(bare, "%.0f").c_str(), ratio,
                bench::spread(ratios, "%.2f").c_str());
    std::printf("  CPU s a round (the whole turn), median [range]: ours %s (the program's process %s), bare %s\n",
                bench::spread(ours_cpu, "%.2f").c_str(), bench::spread(program_cpu, "%.2f").c_str(),
                bench::spread(bare_cpu, "%.2f").c_str());
    bench::print_target("run-stream events/s at least 0.8x the bare client, medians", ratio >= 0.8);
    std::printf("replay: %zu events in %s ms\n", replayed, bench::spread(replay_ms, "%.0f").c_str());
    return 0;
}
