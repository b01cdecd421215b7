// codex_turn cold, beside `codex exec --json`, on one scripted model endpoint: the gateway
// stand-in answers the program's generation stream and Codex's own Responses call with the
// same text. Each round runs one cold turn (a new conversation: a new host, a new Codex, a
// new thread) and one `codex exec` on a new home, in turns of order, each from its start to
// the first event with the model's text and to the turn's end (ours: the command's answer;
// exec: its "turn.completed" line), with the peak resident memory of each side's processes
// (ours: the host and the Codex it runs; exec: Codex) at the turn's end. A warm turn of the
// pooled host and `codex exec` with the two features the runtime switches off are printed
// beside them. The steps of the cold road (host up, Codex initialised, thread open, turn
// started, model asked, first text) are read from the turn's own events. Pin the bench
// (taskset); with TELLAN_BENCH_FIXTURE_CORES set, the endpoint's stand-in (a remote service)
// runs on those cores, outside the measured ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "bare_app_server.hpp"
#include "fixture.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/base/process/child.hpp"
#include "turn_world.hpp"

namespace {

using namespace tellan;
using namespace tellan::codex_runtime::testing;
using BenchClock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 10;
constexpr const char* kAnswer = "hello from the fixture";

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One turn: milliseconds to the first model text and to the end, and the peak memory.
struct Turn {
    double first_text = 0;
    double end = 0;
    double peak_mib = 0;
    bool ok = false;
};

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

// A codex_turn of `conversation`; each step's time after the call goes to `steps`.
Turn our_turn(World& world, const std::string& conversation, int run, Steps& steps) {
    const auto channel = static_cast<std::uint32_t>(run);
    world.gateway.script_generation(text_answer(kAnswer));
    const auto called = wall_ms();
    const auto start = BenchClock::now();
    auto reply = world.call("codex_turn", world.turn_args(uuid(run), channel, "hello", conversation));
    Turn turn;
    world.pages.wait_for(channel, has_model_text);
    turn.first_text = ms(BenchClock::now() - start);
    turn.ok = reply.get().ok;
    turn.end = ms(BenchClock::now() - start);
    if (const pid_t host = world.host_pid(conversation)) turn.peak_mib = tellan::bench::process_tree_peak_mib(host);
    if (!turn.ok) std::fprintf(stderr, "turn %d failed\n", run);
    std::set<std::string> seen;
    for (const auto& event : world.pages.events(channel))
        if (const char* step = step_of(event); step && seen.insert(step).second)
            steps[step].push_back(static_cast<double>(static_cast<std::int64_t>(event["emittedAt"].as_u64()) - called));
    return turn;
}

// Stops the pooled host of the account's conversation; its processes are reaped as it goes.
void stop_host(World& world, const std::string& conversation) {
    std::unique_ptr<codex_runtime::HostProcess> host;
    std::lock_guard lock(world.codex->hosts->mutex);
    auto it = world.codex->hosts->hosts.find("user-1:" + conversation);
    if (it == world.codex->hosts->hosts.end()) return;
    host = std::move(it->second);
    world.codex->hosts->hosts.erase(it);
}

// The two Codex features the runtime's config.toml switches off (its plug-in marketplace and
// the login-shell snapshot), as `codex exec` flags: a second reference beside the default one.
const std::vector<std::string> kRuntimeFeaturesOff = {"-c", "features.plugins=false", "-c", "features.shell_snapshot=false"};

// `codex exec --json` from its start to its first line with the agent's text and to its
// "turn.completed" line.
Turn exec_turn(const stdfs::path& home, const stdfs::path& workspace, const std::vector<std::string>& flags = {}) {
    tellan::process::Launch launch;
    launch.argv = {TELLAN_TEST_CODEX_EXE, "exec", "--json", "--skip-git-repo-check"};
    launch.argv.insert(launch.argv.end(), flags.begin(), flags.end());
    launch.argv.push_back("hello");
    launch.keep_env = {"HOME", "PATH", "LANG", "TMPDIR"};
    launch.env = {{"CODEX_HOME", home.string()}};
    launch.directory = workspace;
    launch.out = tellan::process::Stream::Pipe;
    Turn turn;
    const auto start = BenchClock::now();
    auto child = tellan::process::Child::start(launch);
    if (!child) return turn;
    std::string pending;
    char buffer[8192];
    ssize_t n;
    while (turn.end == 0 && (n = ::read(child->out(), buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; turn.end == 0 && (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string_view line(pending.data(), end);
            if (turn.first_text == 0 && line.find("\"agent_message\"") != std::string_view::npos)
                turn.first_text = ms(BenchClock::now() - start);
            if (line.find("\"turn.completed\"") != std::string_view::npos) {
                turn.end = ms(BenchClock::now() - start);
                turn.peak_mib = tellan::bench::process_tree_peak_mib(child->pid());
                turn.ok = turn.first_text > 0;
            }
        }
    }
    while (::read(child->out(), buffer, sizeof buffer) > 0) {
    }
    child->wait();
    if (!turn.ok) std::fprintf(stderr, "codex exec gave no answer\n");
    return turn;
}

struct Side {
    std::vector<double> first_text, end, peak;
    void add(const Turn& turn) {
        if (!turn.ok) return;
        first_text.push_back(turn.first_text);
        end.push_back(turn.end);
        peak.push_back(turn.peak_mib);
    }
};

void print_side(const char* label, const Side& side) {
    if (side.end.empty()) {
        std::printf("  %-40s no complete turn\n", label);
        return;
    }
    std::printf("  %-40s first text %s ms, end %s ms, peak %s MiB\n", label, bench::spread(side.first_text, "%.0f").c_str(),
                bench::spread(side.end, "%.0f").c_str(), bench::spread(side.peak, "%.0f").c_str());
}

void print_steps(const char* label, Steps& steps, int runs) {
    std::printf("  %s road, median ms after the call:", label);
    for (const char* step : kSteps)
        if (auto it = steps.find(step); it != steps.end() && 2 * it->second.size() >= static_cast<std::size_t>(runs))
            std::printf(" %s %.0f;", step, bench::median(it->second));
    std::printf("\n");
}

}  // namespace

int main() {
    // TELLAN_BENCH_RUNS: the number of rounds (at least 5).
    const char* runs_text = std::getenv("TELLAN_BENCH_RUNS");
    const int kRuns = runs_text ? std::max(5, std::atoi(runs_text)) : kDefaultRuns;
    if (sandbox_hides_build_tree()) {
        std::puts("skipped: the build tree lies in the temporary folder, which Codex's sandbox replaces");
        return 0;
    }
    // The world's folder (homes, databases, Codex's files) goes once the world and its hosts have.
    bench::RemovedAtEnd world_folder;
    World world("bench");
    world_folder.folder = world.root;
    // Codex's own Responses call gets the answer the gateway streams to the program.
    world.gateway.on("POST /responses", llm::testing::EventStream(llm::testing::ResponsesEvents({kAnswer})));
    Side cold, warm, exec, exec_off;
    Steps cold_steps, warm_steps;
    int run = 100;
    // The warm conversation's host and thread, started before the rounds.
    (void)our_turn(world, kConversation, ++run, warm_steps);
    warm_steps.clear();
    std::vector<double> first_ratio, end_ratio;
    for (int i = 0; i < kRuns; ++i) {
        const std::string conversation = uuid(5000 + i);
        world.bind(conversation);
        // Each `codex exec` starts on a new home, as each cold turn does: a home an earlier run
        // has set up (its databases, its bundled skills) spares Codex a good part of its start.
        const auto origin = world.gateway.origin();
        const auto exec_home = bench::fixture_codex_home(world.root / ("exec-home-" + std::to_string(i)), origin);
        const auto exec_off_home = bench::fixture_codex_home(world.root / ("exec-off-home-" + std::to_string(i)), origin);
        Turn ours_turn, exec_turn_now;
        // Each cold host is stopped after its turn: an idle Codex keeps using CPU, and ten of
        // them on the same cores would slow every later measurement.
        auto ours = [&] {
            ours_turn = our_turn(world, conversation, ++run, cold_steps);
            stop_host(world, conversation);
            warm.add(our_turn(world, kConversation, ++run, warm_steps));
        };
        auto peer = [&] {
            exec_turn_now = exec_turn(exec_home, world.workspace);
            exec_off.add(exec_turn(exec_off_home, world.workspace, kRuntimeFeaturesOff));
        };
        if (i % 2 == 0) ours(), peer();
        else peer(), ours();
        cold.add(ours_turn);
        exec.add(exec_turn_now);
        if (ours_turn.ok && exec_turn_now.ok) {
            first_ratio.push_back(ours_turn.first_text / exec_turn_now.first_text);
            end_ratio.push_back(ours_turn.end / exec_turn_now.end);
        }
    }
    std::printf("%d rounds, order alternating by round; median [range]\n", kRuns);
    print_side("codex_turn cold (host, Codex, thread)", cold);
    print_side("codex exec --json", exec);
    print_side("codex_turn warm (pooled host)", warm);
    print_side("codex exec --json, runtime's features off", exec_off);
    if (first_ratio.empty()) {
        std::puts("no complete round");
        return 1;
    }
    std::printf("  cold over exec, round by round: first text %s x, end %s x\n", bench::spread(first_ratio, "%.2f").c_str(),
                bench::spread(end_ratio, "%.2f").c_str());
    print_steps("cold", cold_steps, kRuns);
    print_steps("warm", warm_steps, kRuns);
    const bool complete = cold.end.size() == static_cast<std::size_t>(kRuns) && exec.end.size() == cold.end.size();
    bench::print_target("cold first text at most 1.3x codex exec --json, medians",
                        complete && bench::median(cold.first_text) <= 1.3 * bench::median(exec.first_text));
    bench::print_target("cold turn's end at most 1.3x codex exec --json, medians",
                        complete && bench::median(cold.end) <= 1.3 * bench::median(exec.end));
    return 0;
}
