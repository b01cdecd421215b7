// Job state changes written in the ledger's own way (one transaction each) with and without
// the download telemetry's triggers, for a consenting account.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "download_telemetry/telemetry_consent.hpp"
#include "download_telemetry/telemetry_store.hpp"

namespace {

namespace stdfs = std::filesystem;
using tellan::sqlite::Database;

// Times one job row being updated over and over, each update in its own transaction. Every
// iteration starts from a freshly built database, so the two arguments differ only in the
// telemetry set up on it.
constexpr int kChanges = 10000;

Database ledger(const stdfs::path& path, bool telemetry) {
    stdfs::remove(path);
    auto db = Database::open(path).value();
    (void)db.exec("PRAGMA journal_mode=WAL;"
                  "CREATE TABLE jobs(job_id TEXT PRIMARY KEY,plan_id TEXT NOT NULL,state TEXT NOT NULL,version INTEGER NOT NULL);"
                  "CREATE TABLE job_events(job_id TEXT NOT NULL,seq INTEGER NOT NULL,body TEXT NOT NULL);"
                  "CREATE TABLE imagery_plan_owners(plan_id TEXT PRIMARY KEY,owner_id TEXT NOT NULL);"
                  "INSERT INTO imagery_plan_owners VALUES('plan','alice');"
                  "INSERT INTO jobs VALUES('job','plan','queued',0);");
    // Needs the rows above: consent is given for alice, who owns 'plan', the plan of the one job
    // updated.
    if (telemetry) {
        (void)tellan::download_telemetry::download_telemetry_open(db);
        (void)tellan::download_telemetry::download_telemetry_set_for_owner(path, "alice", true, std::nullopt);
    }
    return db;
}

void StateChanges(benchmark::State& state) {
    const bool telemetry = state.range(0) != 0;
    // The process id keeps concurrent runs off each other's file.
    const auto path = stdfs::temp_directory_path() / ("tellan-telemetry-bench-" + std::to_string(::getpid()) + ".sqlite");
    for (auto _ : state) {
        state.PauseTiming();
        auto db = ledger(path, telemetry);
        auto update = db.prepare("UPDATE jobs SET state=?1,version=?2 WHERE job_id='job'").value();
        state.ResumeTiming();
        // Starting at 1 makes every update a real change: queued, version 0, becomes downloading
        // at 1, paused at 2.
        for (int i = 1; i <= kChanges; ++i) {
            (void)db.exec("BEGIN IMMEDIATE");
            (void)update.bind(1, i % 2 ? "downloading" : "paused").bind(2, i).run();
            // SQLite refuses new bindings on a stepped statement until it is reset.
            update.reset();
            (void)db.exec("COMMIT");
        }
    }
    stdfs::remove(path);
}
// A reported time covers all kChanges transactions: 50 ms means 5 µs per change.
BENCHMARK(StateChanges)->Arg(0)->Arg(1)->ArgName("telemetry")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
