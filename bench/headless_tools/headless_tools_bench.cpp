// plans_get, jobs_list, jobs_events and boundaries_list through the headless tool executor,
// beside the same bodies through the web view's dispatcher, over one real ledger in a fresh
// data folder, in five alternating rounds of 10,000 calls per road; and `sql_query` on a SQLite
// file through the executor (one DBHub child per call) beside the npm MCP SDK client starting
// the same DBHub for one execute_sql each, the two alternating in five rounds. Reports calls
// per second, p50 and p99 per road (medians of the rounds) and peak memory.
//
// Usage: headless_tools_bench [--calls N per round] [--sql-calls N] [--tool NAME (that one alone)]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/workspace_settings.hpp"
#include "headless_tools/executor.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_operations.hpp"
#include "sql_mcp/sql_mcp.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/task_engine/boundary_commands.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace {

using namespace tellan;
namespace engine = task_engine;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Given both to the account source and to the direct ledger calls in main, so the records that
// setup writes and the calls made through either road belong to one user.
constexpr const char* kUser = "bench-user";
constexpr const char* kConversation = "conv-bench-0001";

// Ends the process with std::exit, which does not unwind main, so the clean-up on main's last line
// does not run and the run's temporary folder stays.
[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "headless_tools_bench: {}\n", what);
    std::exit(1);
}

// Takes the result by value so that the success value can be moved out. On an error it prints the
// code and message after `what` and does not return, so callers use the value without a check.
template <class T>
T must(Result<T> r, std::string_view what) {
    if (!r) die(fmt::format("{}: {} {}", what, r.error().code, r.error().message));
    return std::move(*r);
}

struct Figures {
    double calls_per_second;
    double p50_us;
    double p99_us;
};

// Sorts its own copy and reads the percentiles by index: 10,000 samples give p50 at index 5000 and
// p99 at index 9900. The rate comes from `seconds`, which the caller times, not from the sum of
// the samples. Needs at least one sample.
Figures figures_of(std::vector<double> micros, double seconds) {
    std::sort(micros.begin(), micros.end());
    return {micros.size() / seconds, micros[micros.size() / 2],
            micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// Needs at least one value. An odd count gives the true middle (index 2 of five rounds); an even
// count gives the upper of the two middle values, with no averaging.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Makes the calls one after another on this thread, so the rate is that of a single caller. It
// covers the whole loop, clock reads included, while each sample covers one call. `calls` must be
// at least 1, since figures_of cannot take an empty list.
template <class Call>
Figures measure(int calls, Call&& call) {
    std::vector<double> micros;
    // Room for every sample is taken up front, so that no reallocation falls inside the timed
    // loop.
    micros.reserve(calls);
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return figures_of(std::move(micros), std::chrono::duration<double>(Clock::now() - begin).count());
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 10000;
    int sql_calls = 200;
    std::string only;
    // Stops one short of the end so that argv[i + 1] exists; an option given last without a value
    // is ignored. atoi turns text that is no number into 0.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--tool") only = argv[i + 1];
        if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--sql-calls") sql_calls = std::atoi(argv[i + 1]);
    }

    // The process id keeps runs at the same time apart. A folder left by an earlier process with
    // the same id is removed first, so the ledger starts empty.
    const auto root = stdfs::temp_directory_path() / fmt::format("tellan-headless-bench-{}", ::getpid());
    stdfs::remove_all(root);
    stdfs::create_directories(root / "home");
    stdfs::create_directories(root / "workspace");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv(app::kDataDirVariable, (root / "data").c_str(), 1);

    app::ManagedState state;
    app::CommandTable table;
    app::add_app_commands(table);
    // Has to come after HOME and the data folder variable are set, so that the app is set up in
    // this run's folders and not in the user's own.
    if (auto setup = app::app_setup(state, false, {}); !setup) die(setup.error());
    state.emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string(kUser); }});
    auto& app_state = state.get<app::AppState>();
    // canonical fails on a path that does not exist, so the folder is created above. It also
    // resolves links, so the saved workspace is the real path.
    const auto workspace = stdfs::canonical(root / "workspace").string();
    must(app::save_workspace_settings(app_state, state, kConversation, workspace, WorkspacePermission::fullAccess),
         "workspace");

    // A source, a plan made by the tool, a job with 50 progress events and 20 boundaries.
    {
        // The braces end this ledger handle before the calls below open the same file by its path.
        auto ledger = must(engine::ledger_open(app_state.ledger_path), "ledger");
        const engine::SourceEndpointChecks checks{[](const engine::HttpSource&) -> Result<void> { return {}; },
                                                  [](const engine::HttpSource& s) { return s.name; }};
        must(engine::ledger_source_register(ledger,
                                            engine::HttpSource{.id = "bench-osm", .name = "OSM", .attribution = "OSM",
                                                               .urlTemplate = "https://tiles.example/{z}/{x}/{y}.png"},
                                            0, 19, false, UtcTime::now(), checks),
             "source");
    }
    // Parses the argument text on every call, as `dispatched` does below, so both roads carry that
    // cost in their timings. The call id is the same for every call.
    auto tool = [&](std::string name, std::string_view args) {
        headless_tools::HeadlessToolCall call{json::parse(args).value(), state, kConversation, std::move(name),
                                              "ai:run-bench:call_0123456789"};
        return headless_tools::headless_tool_execute(call);
    };
    // The bounds are 0.01 degrees wide, while a tile at zoom 10 spans 360 / 1024 = 0.35 degrees,
    // so the plan stays tiny.
    const auto plan = must(tool("plan_imagery", R"({"sourceId":"bench-osm","zoom":10,"bounds":[116.3,39.9,116.31,39.91],)"
                                                R"("outputFormats":["geotiff"],"exportOptions":{"targetCrs":"EPSG:3857"}})"),
                           "plan");
    const std::string plan_id = plan.find("planId")->as_string();
    const std::string plan_hash = plan.find("planHash")->as_string();
    // The order is fixed by the data: the approval needs the plan's id and hash, and the job needs
    // those and the approval's id.
    auto approval = must(engine::approvals_grant(app_state.ledger_path, kUser, kConversation, plan_id, plan_hash), "approval");
    auto job = must(engine::jobs_start(app_state.ledger_path, kUser, kConversation, plan_id, plan_hash,
                                       approval.approvalId, "bench-key"),
                    "job");
    {
        auto ledger = must(engine::ledger_open(app_state.ledger_path), "ledger");
        must(engine::ledger_transition_job(ledger, job.jobId, engine::JobState::queued, engine::JobState::downloading,
                                           std::nullopt, UtcTime::now()),
             "transition");
        // Progress stops at 50 of 1000, so the job stays unfinished while jobs_list and
        // jobs_events read it.
        for (int done = 1; done <= 50; ++done)
            if (!engine::ledger_record_progress(ledger, job.jobId, done, 1000, UtcTime::now())) die("progress");
    }
    for (int i = 0; i < 20; ++i) {
        // Each boundary is a closed ring 0.005 degrees wide, set 0.01 apart so that none touch: i
        // = 3 runs from 116.03 to 116.035. The first corner is repeated as the last, and doubled
        // braces are literal ones to fmt.
        const double w = 116 + i * 0.01;
        auto geometry = json::from_value<engine::BoundaryGeometry>(
            json::parse(fmt::format(R"({{"polygons":[[[[{0},39],[{1},39],[{1},39.01],[{0},39.01],[{0},39]]]]}})", w, w + 0.005))
                .value());
        must(engine::boundaries_save(app_state.ledger_path, kUser, kConversation, fmt::format("range {}", i),
                                     std::move(geometry.value())),
             "boundary");
    }

    app::Dispatcher dispatcher(state, table, false);
    // Turns the dispatcher's callback into a blocking call, so a sample includes any handover
    // between threads. The callback may hold `reply` by reference because get() waits here until
    // it has been set.
    auto dispatched = [&](std::string_view command, std::string_view args) {
        std::promise<app::InvokeReply> reply;
        auto answered = reply.get_future();
        dispatcher.invoke(command, json::parse(args).value(), [&reply](app::InvokeReply r) { reply.set_value(std::move(r)); });
        auto r = answered.get();
        // A failed reply ends the bench, so the figures count successful calls only.
        if (!r.ok) die(fmt::format("{}: {}", command, r.json));
    };
    auto executed = [&](std::string name, std::string_view args) {
        if (auto r = tool(std::move(name), args); !r) die(r.error().code + " " + r.error().message);
    };

    // The arguments differ by road: the executor gets the conversation from the call itself, while
    // the boundaries_list command needs it in its JSON, and jobs_events is given an explicit
    // afterSeq. `tool` is also the name that --tool is compared with.
    struct Case {
        const char* tool;
        std::string tool_args;
        const char* command;
        std::string command_args;
    };
    const Case cases[] = {
        {"plans_get", fmt::format(R"({{"planId":"{}"}})", plan_id), "plans_get", fmt::format(R"({{"planId":"{}"}})", plan_id)},
        {"jobs_list", "{}", "jobs_list", "{}"},
        {"jobs_events", fmt::format(R"({{"jobId":"{}"}})", job.jobId), "jobs_events",
         fmt::format(R"({{"jobId":"{}","afterSeq":0}})", job.jobId)},
        {"boundaries_list", "{}", "boundaries_list", fmt::format(R"({{"conversationId":"{}"}})", kConversation)},
    };
    // The two roads alternate in rounds of `calls` each, the first road switching every round.
    constexpr int kRounds = 5;
    // Indexed by case, then by round. A case left out by --tool keeps an empty list, which the
    // report below uses to skip it.
    std::vector<std::vector<Figures>> our_rounds(std::size(cases)), their_rounds(std::size(cases));
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            if (!only.empty() && only != c.tool) continue;
            auto executor_round = [&] { our_rounds[i].push_back(measure(calls, [&] { executed(c.tool, c.tool_args); })); };
            auto dispatcher_round = [&] {
                their_rounds[i].push_back(measure(calls, [&] { dispatched(c.command, c.command_args); }));
            };
            if (round % 2 == 0) executor_round(), dispatcher_round();
            else dispatcher_round(), executor_round();
        }
    }
    fmt::print("{} rounds of {} calls per road; medians [min-max]\n", kRounds, calls);
    fmt::print("{:<16} {:<11} {:>22} {:>10} {:>10}  calls/s ratio\n", "tool", "road", "calls/s", "p50 us", "p99 us");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (our_rounds[i].empty()) continue;
        // Each ratio pairs the two roads within one round, so a slow spell of the machine weighs
        // on both sides. Above 1 the executor makes more calls per second.
        std::vector<double> ratios;
        for (int round = 0; round < kRounds; ++round)
            ratios.push_back(our_rounds[i][round].calls_per_second / their_rounds[i][round].calls_per_second);
        // Picks one field out of every round through a member pointer. Each column then takes its
        // own median, so the figures in a row may come from different rounds.
        const auto row = [](const std::vector<Figures>& rounds, auto field) {
            std::vector<double> values;
            for (const auto& f : rounds) values.push_back(f.*field);
            return values;
        };
        for (const auto& [road, rounds] : {std::pair{"executor", &our_rounds[i]}, std::pair{"dispatcher", &their_rounds[i]}}) {
            const auto rate = row(*rounds, &Figures::calls_per_second);
            fmt::print("{:<16} {:<11} {:>8.0f} [{:>5.0f}-{:>5.0f}] {:>10.1f} {:>10.1f}", cases[i].tool, road,
                       median(rate), *std::min_element(rate.begin(), rate.end()),
                       *std::max_element(rate.begin(), rate.end()), median(row(*rounds, &Figures::p50_us)),
                       median(row(*rounds, &Figures::p99_us)));
            if (rounds == &our_rounds[i])
                fmt::print("  {:.2f}x [{:.2f}-{:.2f}]", median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                           *std::max_element(ratios.begin(), ratios.end()));
            fmt::print("\n");
        }
    }
    dispatcher.drain();
    // Fewer than five calls would give rounds of zero queries and a division by zero below, so
    // --sql-calls 0 also serves to skip this part. The memory line is then not printed.
    if (sql_calls < kRounds) {
        stdfs::remove_all(root);
        return 0;
    }

    // sql_query: a SQLite file in the workspace, saved as a connection through the tool.
    state.manage<services::ServiceState>(std::make_shared<services::ServiceState>(
        app_state.data_dir / "agent-services.json", std::make_shared<platform::MemoryCredentialStore>(),
        services::BrowserOpener{}));
    state.emplace<sql_connections::SqlRuntimeSource>(sql_connections::SqlRuntimeSource{
        {stdfs::path(TELLAN_DBHUB_RUNTIME_DIR)}, std::string(sql_mcp::kDbhubManifestSha256),
        stdfs::path(TELLAN_CODEX_RUNTIME_NODE)});
    const stdfs::path shop = stdfs::path(workspace) / "shop.db";
    {
        // The scope ends this database handle before DBHub reads the file.
        auto db = sqlite::Database::open(shop).value();
        if (!db.exec("CREATE TABLE items(id INTEGER PRIMARY KEY,name TEXT);"
                     "INSERT INTO items VALUES(1,'a'),(2,'b'),(3,'c')"))
            die("sqlite file");
    }
    const auto saved = must(tool("sql_connection_connect", R"({"kind":"sqlite","name":"shop","relativePath":"shop.db"})"),
                            "sql connection");
    const std::string connection = saved.find("connection")->find("id")->as_string();
    constexpr const char* kSql = "SELECT id,name FROM items ORDER BY id";
    const std::string query_args = json::to_text(json::object({{"connectionId", connection}, {"sql", kSql}}));
    // The two roads alternate in five rounds, each a fifth of the calls.
    std::vector<double> our_micros, peer_micros, round_ratios;
    double our_seconds = 0, peer_seconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Whole division: 200 calls make 40 a round, and 203 make 40 as well, with the remainder
        // dropped.
        const int n = sql_calls / kRounds;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            executed("sql_query", query_args);
            our_micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        const double ours_round = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        our_seconds += ours_round;

        process::Launch peer;
        // The same Node and DBHub folder as in SqlRuntimeSource above, so both roads start the
        // same server. The last argument is the number of queries for this round.
        peer.argv = {TELLAN_CODEX_RUNTIME_NODE, TELLAN_SDK_PEER_SCRIPT, TELLAN_MCP_SDK_DIR, TELLAN_CODEX_RUNTIME_NODE,
                     TELLAN_DBHUB_RUNTIME_DIR, shop.string(), kSql, std::to_string(n)};
        peer.keep_env = {"HOME", "TMPDIR", "PATH"};
        // The answer is read as JSON from the peer's output, so only errors go to the terminal.
        peer.out = process::Stream::Pipe;
        peer.err = process::Stream::Inherit;
        auto outcome = process::run(peer, std::chrono::minutes(30));
        if (!outcome) die("sdk peer: " + outcome.error());
        if (!outcome->exit.ok()) die("sdk peer failed");
        auto answer = json::parse(outcome->out);
        if (!answer || !answer->find("perQueryMs")) die("sdk peer: unreadable answer");
        double peer_round = 0;
        // The peer reports milliseconds per query: 250 becomes 250,000 microseconds for the
        // percentiles and 0.25 seconds for the round. Its round is the sum of these, so starting
        // the peer itself is not counted, whereas ours is the wall time of the loop.
        for (const auto& ms : answer->find("perQueryMs")->as_array()) {
            peer_micros.push_back(ms.to_f64() * 1000);
            peer_round += ms.to_f64() / 1000;
        }
        peer_seconds += peer_round;
        // A ratio of times, so below 1 the executor is faster, the reverse of the calls/s ratio in
        // the first table.
        round_ratios.push_back(ours_round / peer_round);
        fmt::print("sql_query round {}: executor {:.1f} ms/query, sdk client {:.1f} ms/query, {:.2f}x\n", round + 1,
                   ours_round * 1000 / n, peer_round * 1000 / n, ours_round / peer_round);
    }
    // These figures pool the samples of all rounds, unlike the first table, which takes medians of
    // rounds.
    const auto ours = figures_of(std::move(our_micros), our_seconds);
    const auto theirs = figures_of(std::move(peer_micros), peer_seconds);
    // Both sides ran the same number of queries, so dividing the rates the other way round gives
    // the ratio of times: 5 per second against our 4 is 1.25x.
    fmt::print("{:<16} {:<11} {:>10.2f} {:>10.1f} {:>10.1f}  time per query {:.2f}x\n", "sql_query", "executor",
               ours.calls_per_second, ours.p50_us, ours.p99_us, theirs.calls_per_second / ours.calls_per_second);
    fmt::print("{:<16} {:<11} {:>10.2f} {:>10.1f} {:>10.1f}\n", "sql_query", "sdk client", theirs.calls_per_second,
               theirs.p50_us, theirs.p99_us);
    fmt::print("sql_query time per query, rounds: median {:.2f}x [{:.2f}-{:.2f}]\n", median(round_ratios),
               *std::min_element(round_ratios.begin(), round_ratios.end()),
               *std::max_element(round_ratios.begin(), round_ratios.end()));
    // Peak resident memory of the bench and of the largest child it waited for (DBHub, the SDK peer).
    struct rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    // Linux gives ru_maxrss in KiB, hence the division by 1024.
    fmt::print("peak memory: bench {} MB, largest child {} MB\n", self.ru_maxrss / 1024, children.ru_maxrss / 1024);
    stdfs::remove_all(root);
}
