// agent_records_bench [folder]: rows/s, p50 and p99 per operation for
//  - task event appends (with the trim to 400) into a store holding 1,000 tasks x 400 events;
//  - a turn's receipt writes (run, requests, tools, reply links, finish) into a store of 100,000 runs;
// each through the program's store operation (a connection per call, as the program does) and
// as plain prepared inserts of the same rows on one connection, same journal and sync settings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_tasks/task_store.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace {

using namespace tellan;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Throughput covers the whole loop, while the percentiles are per call of the step, in
// microseconds, however many rows that call writes.
struct Figures {
    double rows_per_second;
    double p50_us;
    double p99_us;
};

// Times `rounds` calls of `step`, each writing `rows` rows.
Figures measure(int rounds, int rows, const std::function<void(int)>& step) {
    std::vector<double> took;
    // Reserved up front so that no reallocation falls inside the timed loop.
    took.reserve(rounds);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        step(i);
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    // Read before the sort, so sorting is not charged to the throughput; the clock reads and
    // push_back calls between steps are.
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(took.begin(), took.end());
    // Needs at least one round, since an empty vector has no middle element. With 2000 rounds the
    // indexes are 1000 and 1980, with 300 they are 150 and 297.
    return {rounds * rows / total, took[took.size() / 2], took[took.size() * 99 / 100]};
}

void print(const char* name, const Figures& f) {
    std::printf("%-34s %12.0f rows/s  p50 %9.1f us  p99 %9.1f us\n", name, f.rows_per_second, f.p50_us, f.p99_us);
}

// A failed open ends the run through value(). Write-ahead logging is asked for on each connection,
// as a new SQLite file starts with a rollback journal.
sqlite::Database plain(const stdfs::path& path) {
    auto db = sqlite::Database::open(path).value();
    (void)db.exec("PRAGMA journal_mode=WAL");
    return db;
}

void events(const stdfs::path& root) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    // Set before the store opens, because the seeding below goes straight to the database file
    // under this folder.
    app->data_dir = root / "events";
    state.manage(app);
    // Opening comes before seeding: the insert below names an events table that this function does
    // not create in that file.
    auto store = agent_tasks::agent_task_store_open(state).value();
    {
        // One transaction holds all 400,000 seed rows, so they share a single commit. The block
        // closes this connection before any timing starts.
        auto db = plain(root / "events" / "agent-tasks" / "tasks.sqlite");
        (void)db.exec("BEGIN");
        auto st = db.prepare("INSERT INTO events(id,data) VALUES(?,?)").value();
        for (int t = 0; t < 1000; ++t)
            for (int e = 0; e < 400; ++e) {
                st.bind(1, "task-" + std::to_string(t)).bind(2, R"({"type":"event","method":"item/completed","n":)" + std::to_string(e) + "}");
                (void)st.run();
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so each run is followed by a reset.
                st.reset();
            }
        (void)db.exec("COMMIT");
    }
    const json::Value event = json::parse(R"({"type":"event","method":"item/completed","params":{"item":{"id":"i","type":"commandExecution"}}})").value();
    // The 2000 rounds visit each of the 1,000 tasks twice. Every task already holds 400 events, so
    // an append goes past the limit from the first call on.
    print("event append (store operation)", measure(2000, 1, [&](int i) {
              (void)agent_tasks::agent_task_event_append(state, "task-" + std::to_string(i % 1000), event);
          }));
    auto db = plain(root / "plain-events.sqlite");
    (void)db.exec("CREATE TABLE events(id TEXT,sequence INTEGER PRIMARY KEY AUTOINCREMENT,data TEXT)");
    // No transaction is opened around the timed inserts, so each one commits by itself and the p50
    // includes that commit.
    auto st = db.prepare("INSERT INTO events(id,data) VALUES(?,?)").value();
    // Serialized once outside the timing; the plain side measures only binding and inserting.
    const std::string text = json::to_text(event);
    print("event insert (plain, one connection)", measure(2000, 1, [&](int i) {
              st.bind(1, "task-" + std::to_string(i % 1000)).bind(2, text);
              (void)st.run();
              st.reset();
          }));
}

void receipts(const stdfs::path& root) {
    const stdfs::path path = root / "receipts" / "execution-receipts.sqlite";
    (void)execution_receipts::receipts_store_open(path).value();
    {
        // The same seeding pattern as for events, into the table that the store opening above has
        // to provide.
        auto db = plain(path);
        (void)db.exec("BEGIN");
        // There is no column list, so the values depend on the number and order of the table's
        // columns; a schema change there must be matched here.
        auto st = db.prepare("INSERT INTO ai_receipt_runs VALUES(?1,?2,'c','/w','completed','2026-01-01T00:00:00+00:00',NULL)").value();
        for (int r = 0; r < 100'000; ++r) {
            // Ten owners share the rows, 10,000 each, so the owner u1 used by the timed turns
            // already has runs of its own.
            st.bind(1, "u" + std::to_string(r % 10)).bind(2, "seed-" + std::to_string(r));
            (void)st.run();
            st.reset();
        }
        (void)db.exec("COMMIT");
    }
    // One turn: run, two requests begun and recorded, one tool request answered with two links, finish.
    constexpr int kRowsPerTurn = 1 + 2 + 1 + 2;
    // One timed call is a whole turn. The percentiles are therefore per turn, while rows/s
    // multiplies the 300 turns by six rows.
    print("turn receipts (store operations)", measure(300, kRowsPerTurn, [&](int i) {
              // The prefix differs from that of the seed rows, so a timed run never reuses a
              // seeded id.
              const std::string run = "run-" + std::to_string(i);
              (void)execution_receipts::receipt_run_begin(path, "u1", run, "c", "/w");
              for (int g = 0; g < 2; ++g) {
                  // Built from the run id, for example run-7-g0 and run-7-g1, so generation ids
                  // stay distinct across turns as well as within one.
                  const std::string gen = run + "-g" + std::to_string(g);
                  (void)execution_receipts::receipt_request_begin(path, "u1", run, gen);
                  (void)execution_receipts::receipt_request_record(
                      path, "u1", run, json::parse(R"({"generationId":")" + gen + R"(","conversationId":"c","state":"settled"})").value());
              }
              (void)execution_receipts::record_receipt_tool_requests(
                  path, "u1", run, json::parse(R"({"type":"tool","requestId":"t","tool":"plan_imagery_batch"})").value());
              (void)execution_receipts::receipt_tool_reply_record(
                  path, "u1", run,
                  json::parse(R"({"type":"response","requestId":"t","value":{"result":[{"planId":"p1"},{"planId":"p2"}]}})").value());
              (void)execution_receipts::receipt_run_finish(path, "u1", run, "completed");
          }));
    // A separate file that starts empty, with tables that declare no keys or indexes: a floor for
    // the cost of the rows alone.
    auto db = plain(root / "plain-receipts.sqlite");
    (void)db.exec(
        "CREATE TABLE runs(owner,run_id,conversation,workspace,status,created_at,finished_at);"
        "CREATE TABLE requests(owner,run_id,generation_id,state,body);CREATE TABLE tools(owner,run_id,request_id,purpose,replied);"
        "CREATE TABLE links(owner,run_id,kind,reference)");
    // The four statements are prepared once, after their tables exist, and reused for every turn,
    // so preparing is not part of the timing.
    auto run_st = db.prepare("INSERT INTO runs VALUES('u1',?1,'c','/w','running','t',NULL)").value();
    auto req_st = db.prepare("INSERT INTO requests VALUES('u1',?1,?2,'settled','{}')").value();
    auto tool_st = db.prepare("INSERT INTO tools VALUES('u1',?1,'t','imagery',1)").value();
    auto link_st = db.prepare("INSERT INTO links VALUES('u1',?1,'imagery',?2)").value();
    // Writes six rows per turn like the store side: one run, two requests, one tool and two links.
    // Each insert commits by itself. The run row is inserted once and not updated at the end,
    // which adds no row to the count.
    print("turn rows (plain, one connection)", measure(300, kRowsPerTurn, [&](int i) {
              const std::string run = "run-" + std::to_string(i);
              run_st.bind(1, run);
              (void)run_st.run();
              run_st.reset();
              for (int g = 0; g < 2; ++g) {
                  req_st.bind(1, run).bind(2, run + std::to_string(g));
                  (void)req_st.run();
                  req_st.reset();
              }
              tool_st.bind(1, run);
              (void)tool_st.run();
              tool_st.reset();
              // The same two references that the tool reply on the store side carries as plan ids.
              for (const char* p : {"p1", "p2"}) {
                  link_st.bind(1, run).bind(2, p);
                  (void)link_st.run();
                  link_st.reset();
              }
          }));
}

}  // namespace

int main(int argc, char** argv) {
    // The folder given is deleted with all its contents both before and after the run, so it must
    // be one that holds nothing to keep.
    const stdfs::path root = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path() / "tellan-agent-records-bench";
    std::error_code ec;
    stdfs::remove_all(root, ec);
    // The plain databases are created directly in this folder, so it has to exist first. Unlike
    // the removals, which put an error in ec, this call throws on failure.
    stdfs::create_directories(root);
    events(root);
    receipts(root);
    // Both benchmarks keep their connections in local variables, so those are closed by the time
    // the files are removed.
    stdfs::remove_all(root, ec);
    return 0;
}
