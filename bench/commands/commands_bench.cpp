// Web-view calls through the bridge and the dispatcher against the same page's fetch() to a
// loopback endpoint on the programs' server layer that reads the same message, runs the same command entry and
// writes the same reply. A bench page in the real web view (WebKitGTK; under Xvfb when there
// is no display) makes 10,000 calls of a trivial command and 200 with a 1 MiB record
// argument, one at a time and 32 in flight, on each road, and reports calls per second, p50
// and p99 as the page saw them. The roads: "bridge" (invoke, which sends a large call as a
// POST to the app's origin), "message" (every call as a script message) and "http".
//
// Usage: commands_bench [--rounds N] [--case trivial|record] [--in-flight 1|32] [--road bridge|message|http]
// (N passes of the chosen cases and roads, all by default; the table gives each pass.)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include "helpers/route_server.hpp"

#include "app/blocking_pool.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "desktop_shell/desktop_window.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/shell/bridge.hpp"
#include "tellan/shell/shell.hpp"

namespace {

using namespace tellan;

// ---- the two commands ----

struct Pong {
    std::uint32_t n = 0;
};
// The tag's template argument lets argument-dependent lookup find this overload in the unnamed
// namespace, so it has to stay in the same namespace as its struct. The key given to field() is
// the JSON name the page reads back as `v.n`.
constexpr auto json_record(json::tag<Pong>) {
    using namespace json::decl;
    return record<Pong>("Pong", rejecting, field("n", &Pong::n));
}

// One row as the page's script builds it: id counts up from 0, label is "row-" with the id padded
// to eight digits, value is half the id. A key renamed here must be renamed in the script too.
struct Row {
    std::uint32_t id = 0;
    std::string label;
    double value = 0;
};
constexpr auto json_record(json::tag<Row>) {
    using namespace json::decl;
    return record<Row>("Row", rejecting, field("id", &Row::id), field("label", &Row::label),
                       field("value", &Row::value));
}

struct Sheet {
    std::string name;
    std::vector<Row> rows;
};
constexpr auto json_record(json::tag<Sheet>) {
    using namespace json::decl;
    return record<Sheet>("Sheet", rejecting, field("name", &Sheet::name), field("rows", &Sheet::rows));
}

// What the page checks a sheet call against: it compares `rows` and `labelBytes` with its own sums
// and leaves `total` unchecked.
struct SheetSummary {
    std::uint64_t rows = 0;
    // Counted in UTF-8 bytes, while the page adds up JavaScript string lengths. The two agree
    // because the labels are plain ASCII; other characters would make a right answer count as
    // wrong.
    std::uint64_t label_bytes = 0;
    double total = 0;
};
// `labelBytes` is the one key here that differs from its C++ member; the script's check reads it
// under that name.
constexpr auto json_record(json::tag<SheetSummary>) {
    using namespace json::decl;
    return record<SheetSummary>("SheetSummary", rejecting, field("rows", &SheetSummary::rows),
                                field("labelBytes", &SheetSummary::label_bytes),
                                field("total", &SheetSummary::total));
}

// Echoes the number, which is the call's index on the page, so an answer delivered to the wrong
// one of 32 calls in flight shows up as a failure.
Result<Pong> bench_ping(app::CommandContext&, std::uint32_t n) { return Pong{n}; }

// Visits every row, so the answer depends on the whole record having arrived. With rows 0, 1 and 2
// the labels have 12 bytes each, which gives rows 3, label_bytes 36 and total 0 + 0.5 + 1 = 1.5.
Result<SheetSummary> bench_sheet(app::CommandContext&, Sheet sheet) {
    SheetSummary summary;
    summary.rows = sheet.rows.size();
    for (const Row& row : sheet.rows) {
        summary.label_bytes += row.label.size();
        summary.total += row.value;
    }
    return summary;
}

// ---- the page ----

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>commands bench</title></head>
<body><script src="/bench.js"></script></body></html>)";

// @PORT@, @ROUNDS@, @CASE@, @IN_FLIGHT@ and @ROAD@ are filled in at start.
constexpr std::string_view kScript = R"JS((async () => {
  const ipc = window.__TELLAN_IPC__;
  const url = "http://127.0.0.1:@PORT@/call";
  // "message" is the script-message road alone, whatever the size of the call.
  const port = window.webkit.messageHandlers.tellan;
  const roads = {
    bridge: (cmd, args) => ipc.invoke(cmd, args),
    message: async (cmd, args) => {
      const reply = JSON.parse(await port.postMessage(JSON.stringify({ cmd, args })));
      if (reply.ok) return reply.value;
      throw reply.value;
    },
    http: async (cmd, args) => {
      const response = await fetch(url, { method: "POST", body: JSON.stringify({ cmd, args }) });
      const reply = await response.json();
      if (reply.ok) return reply.value;
      throw reply.value;
    },
  };
  // A sheet of about 1 MiB as JSON text.
  const rows = [];
  let size = 0;
  for (let id = 0; size < 1048576; id++) {
    const row = { id, label: "row-" + String(id).padStart(8, "0"), value: id * 0.5 };
    rows.push(row);
    size += JSON.stringify(row).length + 1;
  }
  const sheet = { name: "bench", rows };
  const sheetBytes = JSON.stringify({ sheet }).length;
  const labelBytes = rows.reduce((n, r) => n + r.label.length, 0);
  const cases = [
    { key: "trivial", name: "trivial", cmd: "bench_ping", count: 10000, args: (i) => ({ n: i }),
      check: (i, v) => v && v.n === i },
    { key: "record", name: "record 1 MiB", cmd: "bench_sheet", count: 200, args: () => ({ sheet }),
      check: (i, v) => v && v.rows === rows.length && v.labelBytes === labelBytes },
  ];
  const run = async (road, c, inFlight) => {
    const latencies = new Float64Array(c.count);
    let next = 0;
    let failure = null;
    const worker = async () => {
      while (next < c.count && !failure) {
        const i = next++;
        const t0 = performance.now();
        try {
          const value = await roads[road](c.cmd, c.args(i));
          latencies[i] = performance.now() - t0;
          if (!c.check(i, value)) failure = "wrong answer " + JSON.stringify(value).slice(0, 200);
        } catch (e) {
          failure = "rejected " + JSON.stringify(e).slice(0, 200);
        }
      }
    };
    const start = performance.now();
    await Promise.all(Array.from({ length: inFlight }, worker));
    const elapsed = performance.now() - start;
    if (failure) return { road, case: c.name, inFlight, failure };
    const sorted = Array.from(latencies).sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
    return { road, case: c.name, inFlight, calls: c.count, seconds: elapsed / 1000,
             callsPerSecond: c.count / (elapsed / 1000), p50: at(0.5), p99: at(0.99),
             mean: sorted.reduce((a, b) => a + b, 0) / sorted.length };
  };
  // The clock's step as the page sees it.
  let resolution = Infinity;
  for (let i = 0, last = performance.now(); i < 200000 && resolution > 0.001; i++) {
    const now = performance.now();
    if (now > last) { resolution = Math.min(resolution, now - last); last = now; }
  }
  const results = [];
  try {
    // Warm-up of every road with both cases, so that the road measured first does not pay
    // for the heaps' growth alone.
    for (const road of ["bridge", "message", "http"]) {
      await run(road, { ...cases[0], count: 500 }, 8);
      await run(road, { ...cases[1], count: 16 }, 8);
    }
    for (let round = 0; round < @ROUNDS@; round++)
      for (const c of cases.filter((c) => !@CASE@ || c.key === @CASE@))
        for (const inFlight of [1, 32].filter((n) => !@IN_FLIGHT@ || n === @IN_FLIGHT@))
          for (const road of ["bridge", "message", "http"].filter((r) => !@ROAD@ || r === @ROAD@)) results.push({ round, ...(await run(road, c, inFlight)) });
  } catch (e) {
    results.push({ failure: String(e) });
  }
  await ipc.invoke("bench_report", { report: { resolutionMs: resolution, sheetBytes, results } });
})();)JS";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Replaces every occurrence. The search goes on behind the inserted text, so a `to` that contains
// `from` is not expanded again. `from` must not be empty: an empty text matches everywhere and the
// loop would not end.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---- the loopback road: the same message reader, command entry and reply text ----

struct HttpRoad {
    ::tellan::testing::RouteServer server;
    // Runs the server's accept loop; started last in the constructor and joined in the destructor.
    std::thread listener;
    // Picked at bind time. main() writes it into both the script and the page's policy, so this
    // object has to be built before either.
    int port = 0;

    // The handler keeps references to the three arguments, which must therefore outlive this
    // object; main() declares them before it. The handler runs on the server's side, not on the
    // thread that built the road.
    HttpRoad(app::ManagedState& state, const app::CommandTable& table, app::BlockingPool& pool) {
        server.Post("/call", [&](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "tellan://localhost");
            auto message = shell::parse_bridge_message(req.body);
            // A body that is no bridge message gets a bare 400. The page then fails to parse the
            // reply as JSON and records the call as rejected.
            if (!message) {
                res.status = 400;
                return;
            }
            auto call = std::make_shared<app::InvokeCall>();
            call->command = std::move(message->command);
            // std::get throws if the payload holds another alternative than a JSON value; the
            // script's http road sends its arguments as JSON text.
            call->payload = std::move(std::get<json::Value>(message->payload));
            // The same label main() gives the one window it opens.
            call->window = "main";
            app::InvokeReply reply;
            // The responder writes into the local `reply`, which is read right after invoke()
            // returns. This road therefore suits only commands that answer before invoke()
            // returns; a later answer would reach a variable that is gone.
            app::Responder responder([&reply](app::InvokeReply r) { reply = std::move(r); });
            app::CommandContext ctx{state, *call, pool, call};
            if (!table.invoke(ctx, responder))
                responder.reject(CommandError("COMMAND_NOT_FOUND", std::string(app::kCommandNotFound)));
            // Both outcomes travel in the same envelope, from which the script reads `ok` and
            // `value`, so a rejected command is told apart by `ok` and not by the HTTP status.
            res.set_content(shell::bridge_reply(reply.ok, reply.json), "application/json");
        });
        // Bound here and not on the listener thread, so that `port` is known when the constructor
        // returns.
        port = server.bind_to_any_port("127.0.0.1");
        listener = std::thread([this] { server.listen_after_bind(); });
    }
    // Stopping comes first, as it lets the listening call return; the join would otherwise wait
    // forever. Without the join, destroying a running std::thread would end the program.
    ~HttpRoad() {
        server.stop();
        listener.join();
    }
};

// A missing or non-numeric member reads as 0, so a gap in the page's report is printed as a zero
// figure.
double number(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_number() ? m->to_f64() : 0;
}

std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

// Prints the page's report; gives whether every case answered correctly.
bool print_report(const json::Value& report) {
    std::printf("page clock step %.3f ms; record argument %.0f bytes of JSON\n", number(report, "resolutionMs"),
                number(report, "sheetBytes"));
    std::printf("%-5s %-13s %-8s %-9s %10s %9s %9s %9s\n", "round", "case", "road", "in flight", "calls/s", "mean ms",
                "p50 ms", "p99 ms");
    // One failed entry turns this false for good, though the entries after it are still printed.
    // An empty list leaves it true.
    bool ok = true;
    const json::Value* results = report.find("results");
    if (!results || !results->is_array()) return false;
    for (const json::Value& r : results->as_array()) {
        // An entry with this key has no timings. One from the script's outer catch has no road or
        // case either, and those print as empty text.
        if (r.find("failure")) {
            std::printf("%s %s: %s\n", text(r, "road").c_str(), text(r, "case").c_str(), text(r, "failure").c_str());
            ok = false;
            continue;
        }
        std::printf("%-5.0f %-13s %-8s %-9.0f %10.0f %9.3f %9.1f %9.1f\n", number(r, "round"), text(r, "case").c_str(),
                    text(r, "road").c_str(), number(r, "inFlight"), number(r, "callsPerSecond"), number(r, "mean"),
                    number(r, "p50"), number(r, "p99"));
    }
    std::fflush(stdout);
    return ok;
}

// Runs this program again under the virtual display's wrapper and returns that run's exit code.
// The wrapper has to set DISPLAY, or the second run would come back here.
int rerun_on_virtual_display(char** argv) {
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        std::vector<char*> args{const_cast<char*>(TELLAN_VIRTUAL_DISPLAY), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x800x24")};
        // The resolved path of the running binary, which holds whatever argv[0] says. `self` must
        // stay alive and unchanged until execv, because the argument list points into it.
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        args.push_back(self.data());
        // The program's own name is skipped, since `self` stands in for it; the options follow
        // unchanged up to argv's closing null.
        for (char** a = argv + 1; *a; ++a) args.push_back(*a);
        args.push_back(nullptr);
        ::execv(TELLAN_VIRTUAL_DISPLAY, args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code and counts as 1. A wrapper that could not be
    // executed comes through as 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before any thread, server or window exists, so the fork copies a process that has
    // started nothing yet. A DISPLAY that is set but empty counts as present.
    if (!std::getenv("DISPLAY")) return rerun_on_virtual_display(argv);
    // The allocator as the program sets it.
    app::keep_freed_heap();
    int rounds = 1;
    // Holds JavaScript source, not the bare name: two quotes are an empty string, which is falsy
    // in the script's filter and so lets every case through. `only_road` works the same way, and 0
    // does so for `only_in_flight`.
    std::string only_case = "\"\"";
    int only_in_flight = 0;
    std::string only_road = "\"\"";
    // Stops one short of the end so that argv[i + 1] exists; an option given last without a value
    // is ignored, as are unknown ones.
    for (int i = 1; i + 1 < argc; ++i) {
        // Text that is no number reads as 0 and becomes one round.
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        // Written as a JSON string, quotes and escapes included, so it can stand in the script as
        // a literal: `--case record` makes the filter `c.key === "record"`.
        if (std::strcmp(argv[i], "--case") == 0) only_case = json::to_text(json::Value(std::string(argv[i + 1])));
        if (std::strcmp(argv[i], "--road") == 0) only_road = json::to_text(json::Value(std::string(argv[i + 1])));
        if (std::strcmp(argv[i], "--in-flight") == 0) only_in_flight = std::max(0, std::atoi(argv[i + 1]));
    }

    app::ManagedState state;
    app::CommandTable table;
    // The listed names are the keys of the page's `args` object, here `{ n: i }`, in the order of
    // the function's parameters.
    table.add("bench_ping", app::sync_command(&bench_ping, {"n"}));
    table.add("bench_sheet", app::sync_command(&bench_sheet, {"sheet"}));

    // Still null when bench_report is registered. The command captures it by reference and reads
    // it only when called, so it must be set before the shell runs.
    shell::Shell* running = nullptr;
    bool passed = false;
    // The page's last call: it carries the results, prints them and ends the run. A call without a
    // report counts as failed.
    table.add("bench_report", [&](app::CommandContext& ctx, const app::Responder& responder) {
        const auto* args = std::get_if<json::Value>(&ctx.call.payload);
        const json::Value* report = args ? args->find("report") : nullptr;
        passed = report && print_report(*report);
        responder.resolve("null");
        running->exit(passed ? 0 : 1);
    });

    app::Dispatcher dispatcher(state, table, false);
    app::BlockingPool http_pool(1);
    HttpRoad http(state, table, http_pool);

    std::string script = std::string(kScript);
    script = replaced(script, "@PORT@", std::to_string(http.port));
    script = replaced(script, "@ROUNDS@", std::to_string(rounds));
    script = replaced(script, "@CASE@", only_case);
    script = replaced(script, "@IN_FLIGHT@", std::to_string(only_in_flight));
    script = replaced(script, "@ROAD@", only_road);
    // Without the address in connect-src the page's policy would block the http road, as 'self'
    // covers only the app's own origin.
    std::string policy = fmt::format("default-src 'self'; connect-src 'self' http://127.0.0.1:{}", http.port);

    auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "commands-bench-data";
    std::filesystem::create_directories(folder);

    shell::ShellOptions options;
    options.application_name = "commands bench";
    options.windows.push_back(shell::WindowOptions{.label = "main", .url = "index.html", .title = "commands bench",
                                                   .width = 800, .height = 600});
    options.data_folder = folder;

    shell::ShellHandlers handlers;
    handlers.serve_asset = [&](std::string_view path) -> std::optional<shell::ServedAsset> {
        // The script and the policy are captured by reference and have to live as long as the
        // shell serves the page.
        if (path == "/bench.js") return shell::ServedAsset{bytes_of(script), "text/javascript", std::nullopt};
        // Every other path gets the HTML page, index.html included, and the policy goes out with
        // it.
        return shell::ServedAsset{bytes_of(kPage), "text/html", policy};
    };
    // The program's own permission check and call handler.
    handlers.check_call = desktop_shell::check_page_call;
    handlers.invoke = desktop_shell::dispatch_page_calls(dispatcher);

    auto created = shell::Shell::create(std::move(options), std::move(handlers));
    if (!created) {
        std::fprintf(stderr, "commands bench: %s\n", created.error().c_str());
        return 1;
    }
    running = created->get();
    // A page that never reports ends the run.
    std::thread([running] {
        std::this_thread::sleep_for(std::chrono::minutes(20));
        // Code 2 tells a page that never reported from one that reported a failure, which exits
        // with 1.
        running->exit(2);
    }).detach();
    int code = (*created)->run();
    // Done while `state` and `table` still exist, since calls handed to the dispatcher work on
    // both.
    dispatcher.drain();
    return code;
}
