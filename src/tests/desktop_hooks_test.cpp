// The desktop process's window and quit hooks over the cache operations and data tasks, and
// the data schedules' gate of task clean-ups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "cache_management/cache_operations.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_schedules/data_schedule_store.hpp"
#include "desktop_program.hpp"
#include "desktop_shell/desktop_window.hpp"
#include "desktop_shell/quit.hpp"

namespace tellan {
namespace {

// Finds set-up steps by name in the program's own list and runs them on a hand-built state, so
// what is tested is the real wiring; a renamed or moved step fails at the lookup. One test
// registers a data task and a cache operation, then checks that the window hooks cancel both and
// that a quit refused earlier passes once the operation has finished. The other holds the gate
// stored with the data downloads and probes the data schedules' mutex from a second thread.
TEST(DesktopHooks, AClosedWindowStopsDataTasksThenCacheOperationsAndTheQuitWaitsForThem) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    app->ledger_path = std::filesystem::temp_directory_path() / ("tellan-hooks-" + std::to_string(::getpid())) /
                       "agent-tasks.sqlite";
    state.manage(app);
    auto& hooks = state.emplace<desktop_shell::WindowDestroyedHooks>();
    auto& quit = state.emplace<desktop_shell::QuitSteps>();
    auto steps = desktop_setup_steps();
    auto step = std::find_if(steps.desktop.begin(), steps.desktop.end(),
                             [](const app::SetupStep& s) { return s.name == "window and quit hooks"; });
    ASSERT_NE(step, steps.desktop.end());
    ASSERT_TRUE(step->run(state, *app));

    auto task = std::make_shared<data_jobs::DataTaskCancelHandle>();
    data_jobs::data_downloads(state).running.entries.emplace("task-1", task);
    auto admitted = cache_management::cache_operation_begin(*app, "relocate", "/elsewhere");
    ASSERT_TRUE(admitted) << admitted.error();
    auto refused = quit.check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "CACHE_BUSY");

    hooks.run();
    EXPECT_TRUE(task->cancelled());
    // Cancelling only raises a flag. The operation must still report its own end, which the test
    // does on its behalf before it asks the quit check again.
    EXPECT_TRUE(admitted->cancel->load());
    cache_management::cache_operation_finish(admitted->operationId, "缓存操作已取消", true);
    EXPECT_TRUE(quit.check());
}

TEST(DesktopHooks, TaskCleanUpsTakeTheDataSchedulesGate) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    state.manage(app);
    auto steps = desktop_setup_steps();
    auto step = std::find_if(steps.managed_state.begin(), steps.managed_state.end(),
                             [](const app::SetupStep& s) { return s.name == "data-schedule gate of clean-ups"; });
    ASSERT_NE(step, steps.managed_state.end());
    ASSERT_TRUE(step->run(state, *app));
    const auto& gate = data_jobs::data_downloads(state).schedule_gate;
    ASSERT_TRUE(gate);
    const auto free_elsewhere = [] {
        // A thread of its own is needed because the test thread may already own the gate, and a
        // mutex must not be tried again by its owner. A successful try is undone at once, so the
        // probe changes nothing.
        return std::async(std::launch::async, [] {
                   const bool free = data_schedules::gate().try_lock();
                   if (free) data_schedules::gate().unlock();
                   return free;
               }).get();
    };
    {
        // The guard lives until this block ends, which is why the probe after the block must find
        // the gate free.
        auto held = gate();
        EXPECT_FALSE(free_elsewhere()) << "the clean-up's gate is not the data schedules' gate";
    }
    EXPECT_TRUE(free_elsewhere());
}

}  // namespace
}  // namespace tellan
