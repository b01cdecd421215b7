// Four processes claim from one AI-schedule store of 10,000 due one-time schedules until none
// is left: the claim of the AI schedules (one BEGIN IMMEDIATE transaction that also makes and
// starts the run) beside the same claim as one autocommit UPDATE ... RETURNING of plain SQLite
// on a store of the same shape. Each reports p50 and p99 per claim, claims per second over the
// whole run, busy failures and whether every schedule was claimed exactly once.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ai_schedules/ai_schedule_claim.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/json/record.hpp"

namespace {

using namespace tellan;
using Steady = std::chrono::steady_clock;

constexpr int kSchedules = 10'000;
constexpr int kProcesses = 4;
constexpr std::string_view kOwner = "bench-owner";
const UtcTime kNow = UtcTime::from_unix(1'772'355'600);  // 2026-03-01T09:00:00Z

std::filesystem::path fresh_dir(const std::string& name) {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "schedules-bench-data" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// One state serves both benchmarks. The engine, whose clock stands still at kNow, is registered
// once; later calls only change data_dir, so a reference from an earlier call then sees the new
// folder too.
app::ManagedState& state_for(const std::filesystem::path& dir) {
    static app::ManagedState state;
    static std::once_flag once;
    std::call_once(once, [] {
        state.manage(std::make_shared<app::AppState>());
        state.manage(std::make_shared<ai_schedules::AiScheduleEngine>(ai_schedules::AiScheduleEngine{.clock = [] { return kNow; }}));
    });
    state.get<app::AppState>().data_dir = dir;
    return state;
}

// 10,000 enabled one-time schedules, all due, written in one transaction.
void fill_store(app::ManagedState& state) {
    auto db = ai_schedules::ai_schedules_open(state).value();
    auto tx = sqlite::Transaction::begin_immediate(db).value();
    auto insert = db.prepare("INSERT INTO ai_schedules VALUES(?1,?2,'conv-bench',1,?3,?4)").value();
    for (int i = 0; i < kSchedules; ++i) {
        records::AiSchedule s;
        s.scheduleId = "ai-bench-" + std::to_string(i);
        s.ownerId = kOwner;
        s.conversationId = "conv-bench";
        s.name = "bench";
        s.prompt = "check";
        s.history = json::Value(json::Array{});
        s.enabled = true;
        // Due times run from 3600 to 601 seconds before kNow: i = 0 gives -3600, i = 2999 gives
        // -601, and i = 3000 starts again at -3600. Each time is therefore shared by three or four
        // schedules.
        s.nextRunAt = kNow.plus_seconds(-3600 + i % 3000);
        s.createdAt = kNow.plus_seconds(-7200);
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.reset();
        insert.bind(1, s.scheduleId).bind(2, s.ownerId).bind(3, s.nextRunAt.seconds).bind(4, json::to_text(s));
        if (!insert.run()) std::abort();
    }
    if (!tx.commit()) std::abort();
}

struct Tally {
    std::vector<double> micros;
    long busy = 0;
};

// Runs `claim` in four processes until each finds nothing; each child writes its latencies
// and busy count to a file of its own.
template <class Claim>
std::vector<Tally> in_processes(const std::filesystem::path& dir, Claim claim, double& wall_seconds) {
    // The clock starts before the first fork and stops once the last child has been waited for, so
    // wall time includes process start and each child's last, empty claim.
    const auto start = Steady::now();
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            std::ofstream out(dir / ("tally-" + std::to_string(p)));
            long busy = 0;
            for (;;) {
                const auto t0 = Steady::now();
                int outcome = claim();  // 1 claimed, 0 none left, -1 failed
                const auto t1 = Steady::now();
                if (outcome == 0) break;
                if (outcome < 0) {
                    // A failed claim is counted and tried again at once. Its time is left out of
                    // the latencies but still lengthens the wall time, and so lowers claims per
                    // second.
                    ++busy;
                    continue;
                }
                out << std::chrono::duration<double, std::micro>(t1 - t0).count() << "\n";
            }
            out << "busy " << busy << "\n";
            // _exit runs no destructors or exit handlers, which in a forked child would act on
            // state copied from the parent. The file must therefore be closed here, or its
            // buffered lines would be lost.
            out.close();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    wall_seconds = std::chrono::duration<double>(Steady::now() - start).count();
    std::vector<Tally> tallies(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream in(dir / ("tally-" + std::to_string(p)));
        std::string word;
        while (in >> word) {
            if (word == "busy") in >> tallies[p].busy;
            else tallies[p].micros.push_back(std::stod(word));
        }
    }
    return tallies;
}

void report(benchmark::State& state, const std::vector<Tally>& tallies, double wall, std::int64_t claimed_once) {
    std::vector<double> all;
    long busy = 0;
    for (const auto& t : tallies) {
        all.insert(all.end(), t.micros.begin(), t.micros.end());
        busy += t.busy;
    }
    std::sort(all.begin(), all.end());
    // With 10,000 sorted latencies the indexes are 5000 and 9900; integer division keeps both
    // below the size for any list that is not empty.
    state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
    state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
    state.counters["claims/s"] = wall > 0 ? static_cast<double>(all.size()) / wall : 0;
    state.counters["claims"] = static_cast<double>(all.size());
    state.counters["busy_failures"] = static_cast<double>(busy);
    // 1 when every schedule was claimed exactly once.
    state.counters["each_once"] = all.size() == kSchedules && claimed_once == kSchedules ? 1 : 0;
}

std::int64_t count(sqlite::Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql).value();
    if (!stmt.step().value()) return -1;
    return stmt.column_int64(0);
}

void BM_AiScheduleClaim(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = fresh_dir("ai-claim");
        auto& managed = state_for(dir);
        fill_store(managed);
        state.ResumeTiming();
        double wall = 0;
        auto tallies = in_processes(dir, [&managed] {
            // The lock is taken inside the callable, so a wait for it is part of the latency. The
            // result below has two levels: the outer one tells failure, the inner one whether a
            // schedule was claimed.
            std::lock_guard hold(ai_schedules::gate());
            auto claimed = ai_schedules::ai_schedule_claim_due(managed, std::string(kOwner));
            if (!claimed) return -1;
            return *claimed ? 1 : 0;
        }, wall);
        state.PauseTiming();
        auto db = ai_schedules::ai_schedules_open(managed).value();
        // Counting distinct schedules finds what the tallies cannot: with one schedule claimed
        // twice and another never, the tallies would still add up to 10,000, but this count would
        // be 9,999.
        report(state, tallies, wall, count(db, "SELECT COUNT(DISTINCT schedule) FROM ai_runs WHERE state='running'"));
        state.ResumeTiming();
    }
}

void BM_PlainSqliteClaim(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = fresh_dir("plain-claim");
        auto& managed = state_for(dir);
        fill_store(managed);
        {
            // The scope ends this connection before the children are forked, as SQLite does not
            // allow one to be carried across a fork. The column is added after fill_store, whose
            // INSERT gives six values and would not fit the wider table.
            auto db = ai_schedules::ai_schedules_open(managed).value();
            if (!db.exec("ALTER TABLE ai_schedules ADD COLUMN claimed_by INTEGER")) std::abort();
        }
        state.ResumeTiming();
        const auto path = dir / ai_schedules::kStoreFile;
        double wall = 0;
        auto tallies = in_processes(dir, [&path] {
            // One connection per claim, as the store's operations open theirs.
            auto db = sqlite::Database::open(path);
            if (!db || !sqlite::enable_wal(*db)) return -1;
            // Choosing and disabling the row is one statement under SQLite's single write lock, so
            // two processes cannot take the same schedule. With enabled=0 the row drops out of the
            // next search.
            auto stmt = db->prepare(
                "UPDATE ai_schedules SET enabled=0,claimed_by=?3 WHERE id=(SELECT id FROM ai_schedules WHERE owner=?1 "
                "AND enabled=1 AND next_at<=?2 ORDER BY next_at LIMIT 1) RETURNING id");
            if (!stmt) return -1;
            stmt->bind(1, kOwner).bind(2, kNow.seconds).bind(3, static_cast<std::int64_t>(::getpid()));
            // SQLite makes the whole change during the first step and then hands back the id; no
            // row means that nothing due is left. The statement and connection are destroyed
            // before the callable returns, so that work is timed too.
            auto row = stmt->step();
            if (!row) return -1;
            return *row ? 1 : 0;
        }, wall);
        state.PauseTiming();
        auto db = ai_schedules::ai_schedules_open(managed).value();
        report(state, tallies, wall, count(db, "SELECT COUNT(*) FROM ai_schedules WHERE enabled=0 AND claimed_by IS NOT NULL"));
        state.ResumeTiming();
    }
}

}  // namespace

// One iteration is enough because it empties the store. Real time is used since the claims run in
// child processes, whose CPU time is not in the benchmark's own.
BENCHMARK(BM_AiScheduleClaim)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSqliteClaim)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
