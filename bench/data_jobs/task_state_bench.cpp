// Builds the task state of one conversation holding 10,000 imagery plans (half with a job,
// a quarter approved only, some hidden) and 10,000 data tasks, capped at 32 items and
// uncapped; prints the median and worst wall time of the build and of the rendered block over
// repeated builds, with the median CPU time of the thread (steadier on a shared machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "data_jobs/data_task_store.hpp"
#include "task_state_context/task_state.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan_owner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPlans = 10'000;
constexpr int kTasks = 10'000;
constexpr int kRounds = 25;

// Opens the ledger through the program's own functions first, so that the tables exist, and then
// writes rows with plain SQL. The inserts name columns or rely on their order, so they have to
// follow any change of the schema.
void fill(const fs::path& ledger_path) {
    {
        // The inner scope closes this handle before the same file is opened again.
        auto ledger = tellan::task_engine::ledger_open(ledger_path).value();
        tellan::task_engine::ensure_plan_owner_table(ledger).value();
    }
    (void)tellan::data_jobs::data_ledger_open(ledger_path).value();
    auto db = tellan::sqlite::Database::open(ledger_path).value();
    (void)db.exec("PRAGMA foreign_keys=OFF; BEGIN").value();
    // Jobs exist for even i only, yet i % 5 still reaches all five states (0, 2, 4, 1, 3), so each
    // state gets 1,000 of the 5,000 jobs.
    const char* states[] = {"queued", "downloading", "completed", "failed", "partial"};
    for (int i = 0; i < kPlans; ++i) {
        const std::string id = fmt::format("plan-{:05}", i);
        // Plan i is bound i seconds after midnight, so the times are distinct and increasing; plan
        // 9,999 gets 02:46:39.
        const std::string bound = fmt::format("2024-01-01T{:02}:{:02}:{:02}+00:00", i / 3600 % 24, i / 60 % 60, i % 60);
        (void)db.exec(fmt::format("INSERT INTO imagery_plan_owners VALUES('{}','alice','conv','/w','{}')", id, bound));
        // Even plans get a job, those with i % 4 == 1 only an approval, and those with i % 4 == 3
        // neither: 5,000, 2,500 and 2,500 plans.
        if (i % 2 == 0)
            (void)db.exec(fmt::format("INSERT INTO jobs VALUES('job-{0}','{0}','ap-{0}','h','key-{0}','{1}',1,'{2}')", id,
                                      states[i % 5], bound));
        else if (i % 4 == 1)
            (void)db.exec(fmt::format("INSERT INTO approvals VALUES('ap-{0}','{0}','h','alice','ui','{1}')", id, bound));
        // Hides 200 plans. Multiples of 50 are even, so each hidden plan also has a job.
        if (i % 50 == 0)
            (void)db.exec(fmt::format("INSERT INTO plan_visibility VALUES('{}','cleaned','{}')", id, bound));
    }
    for (int i = 0; i < kTasks; ++i) {
        // Every third task, from 0 on, is pending: 3,334 against 6,666 completed. The plan hash is
        // the index padded to 64 digits, and the creation second is i % 60, so many tasks share
        // the same time and ordering by it meets ties.
        const std::string id = fmt::format("task-{:05}", i);
        (void)db.exec(fmt::format(
            "INSERT INTO data_download_tasks(id,owner_id,conversation_id,idempotency_key,kind,title,plan_hash,"
            "request_json,output_dir,workspace_root,status,progress_json,created_at,updated_at) VALUES('{0}','alice',"
            "'conv','k-{0}','vector','t','{1:064}','{{}}','/o','/w','{2}','{{}}','2024-01-01T00:00:{3:02}Z',"
            "'2024-01-01T00:00:00Z')",
            id, i, i % 3 ? "completed" : "pending", i % 60));
        // Hides 250 of the tasks.
        if (i % 40 == 0)
            (void)db.exec(fmt::format("INSERT INTO data_task_visibility VALUES('{}','2024-01-02T00:00:00Z')", id));
    }
    (void)db.exec("COMMIT").value();
}

// Counts the processor time of the calling thread only, so time spent waiting or pushed aside by
// other processes is left out.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(Clock::time_point start, double cpu_start) {
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu.push_back(thread_cpu_ms() - cpu_start);
    }
    // Sorts both lists in place and separately, so the median wall time and the median CPU time
    // may come from different rounds. Needs at least one sample.
    std::string line() {
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        return fmt::format("median {:7.2f} ms (cpu {:7.2f})  worst {:7.2f} ms", wall[wall.size() / 2],
                           cpu[cpu.size() / 2], wall.back());
    }
};

// The build alone, and the block the model input carries rendered from it.
void measure(const fs::path& ledger_path, std::uint64_t limit, const char* name) {
    Timing build;
    Timing render;
    std::size_t bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        double cpu = thread_cpu_ms();
        // Each round builds the state afresh from the ledger file, and the rendering timed next
        // works on that same state.
        auto state = tellan::task_state_context::task_state_context_build(ledger_path, "alice", "conv", limit);
        build.add(start, cpu);
        start = Clock::now();
        cpu = thread_cpu_ms();
        bytes = tellan::task_state_context::task_state_block_render(state).size();
        render.add(start, cpu);
        // Done after both clocks have been read, so it costs the figures nothing. An unavailable
        // section would mean that less work was timed than the printed line claims.
        if (!state.find("available")->as_bool() || !state.find("data")->find("available")->as_bool())
            std::fprintf(stderr, "a section was unavailable\n");
    }
    std::printf("%-26s build  %s\n", name, build.line().c_str());
    std::printf("%-26s render %s  block %zu bytes\n", "", render.line().c_str(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // --keep leaves the ledger behind for a look at the query plans.
    const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
    const fs::path dir = fs::path("/var/tmp") / fmt::format("tellan-task-state-bench-{}", ::getpid());
    fs::create_directories(dir);
    // Uses the ledger's standard file name inside a folder of this process, so parallel runs do
    // not share a database.
    const fs::path ledger = dir / tellan::task_engine::kLedgerFileName;
    fill(ledger);
    std::printf("task state of %d plans and %d data tasks, %d builds each\n", kPlans, kTasks, kRounds);
    // Both measurements read the same filled ledger, so the limit is the only difference between
    // them.
    measure(ledger, tellan::task_state_context::kModelInputLimit, "model input (32 items)");
    measure(ledger, tellan::task_state_context::kNoLimit, "runtime turn (uncapped)");
    if (keep) std::printf("ledger kept at %s\n", ledger.c_str());
    else fs::remove_all(dir);
    return 0;
}
