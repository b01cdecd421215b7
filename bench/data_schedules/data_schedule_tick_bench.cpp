// One data-schedule tick over 100 live runs of 100 schedules, each run with its planned task
// waiting for its start: every tick reads the account, the schedule, the workspace settings and
// the task of each run and writes the run. Prints the median and worst wall time of a tick.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_schedules/data_schedule_commands.hpp"
#include "data_schedules/data_schedule_runner.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace {

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kSchedules = 100;
constexpr int kRounds = 30;
constexpr const char* kConversation = "conv-bench-0001";

}  // namespace

int main() {
    using namespace tellan;
    // The process id keeps runs apart; a folder left by an earlier process with the same id is
    // cleared first.
    const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("tellan-data-tick-bench-{}", ::getpid());
    stdfs::remove_all(dir);
    // HOME is pointed at this folder and the documents variable removed before any state is built,
    // so paths derived from them land in the bench folder and not in the user's home.
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");

    app::ManagedState state;
    auto app_state = std::make_shared<app::AppState>();
    app_state->ledger_path = dir / task_engine::kLedgerFileName;
    app_state->data_dir = dir;
    // The shared state has to be registered before the calls below, which receive nothing but
    // `state`.
    state.manage(app_state);
    (void)task_engine::ledger_open(app_state->ledger_path).value();
    // Answers with a fixed account, so no real sign-in takes part in the tick.
    state.emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("bench"); }});
    data_jobs::DataKindEngine engine;
    engine.validate = [](const records::DataRequest& r) -> Result<data_jobs::ValidatedDataRequest> {
        return data_jobs::ValidatedDataRequest{r, 1};
    };
    engine.run = [](const data_jobs::DataRun&) -> std::expected<json::Value, std::string> { return json::Value(); };
    // Registered under the same kind that the request below names, and before the template is
    // planned.
    data_jobs::data_downloads(state).kinds.add("raster", engine);

    const auto request = records::read_data_request(
        json::parse(R"({"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer","bounds":[1,2,3,4],)"
                    R"("targetCrs":"EPSG:3857","rasterFunction":"Elevation"}})")
            .value());
    // This one planned task is the template of all the schedules, which refer to it by its id.
    auto task = data_jobs::download_plan(state, kConversation, "Template", "template", request.value());
    if (!task) {
        std::fprintf(stderr, "template: %s\n", task.error().message.c_str());
        return 1;
    }
    // Read once and used both as the start of the schedules and as the clock of the ticks. Time
    // therefore stands still for the whole bench, and no later run falls due between two measured
    // ticks.
    const UtcTime start = UtcTime::now();
    for (int i = 0; i < kSchedules; ++i) {
        // The name and the last key carry the index, so the 100 schedules are distinct from one
        // another.
        auto made = data_schedules::data_schedules_create(state, kConversation, task->id, fmt::format("S{}", i), start,
                                                          3600, fmt::format("exec-{}", i));
        if (!made) {
            std::fprintf(stderr, "schedule: %s\n", made.error().message.c_str());
            return 1;
        }
    }
    // The first tick queues and plans every run; the measured ones follow them.
    const data_schedules::TickEnv env{[start] { return start; }, {}};
    if (!data_schedules::data_schedule_tick(state, env)) return 1;

    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Steady::now();
        // A failed tick ends the bench at once, so the printed figures come from successful ticks
        // only.
        if (!data_schedules::data_schedule_tick(state, env)) return 1;
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    // The count printed is read back from the store rather than taken from kSchedules, so the line
    // shows how many runs there really are.
    auto runs = data_schedules::data_schedules_runs(state, kConversation).value();
    std::sort(ms.begin(), ms.end());
    // With 30 rounds the median is index 15, the upper of the two middle times.
    std::printf("data tick, %zu live runs: median %.2f ms, worst %.2f ms over %d ticks\n", runs.size(),
                ms[ms.size() / 2], ms.back(), kRounds);
    stdfs::remove_all(dir);
    return 0;
}
