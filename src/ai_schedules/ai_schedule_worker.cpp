// The worker's loop.
#include "ai_schedules/ai_schedule_worker.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "ai_schedules/ai_run_execution.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/account.hpp"

namespace tellan::ai_schedules {

AiScheduleWorker::AiScheduleWorker(app::ManagedState& state, std::function<bool()> stopping)
    : state_(state), stopping_(std::move(stopping)) {}

void AiScheduleWorker::start() {
    if (!ai_runs_recover_interrupted(state_)) std::fprintf(stderr, "AI schedule recovery unavailable\n");
}

bool AiScheduleWorker::cycle() {
    if (stopping_ && stopping_()) return false;
    auto owner = app::signed_in_user_id(state_);
    if (!owner) return false;
    // A recovery that fails is tried again at the next iteration; it holds no claim back.
    if (recovery_pending_ && ai_runs_recover_interrupted(state_)) recovery_pending_ = false;
    std::optional<ClaimedRun> claimed;
    {
        std::lock_guard hold(gate());
        // Asked again under the gate, since the stop takes the same gate and may have come while
        // this thread waited for it.
        if (stopping_ && stopping_()) return false;
        auto result = ai_schedule_claim_due(state_, *owner);
        if (!result || !*result) return false;
        claimed = std::move(**result);
        // Set before the gate is released, so whoever takes the gate next already sees that a run
        // is under way.
        active().store(true, std::memory_order_release);
    }
    try {
        // Runs outside the gate: a turn can last minutes, and a cancel needs the gate meanwhile. A
        // failed result leaves recovery to the next cycle.
        if (!ai_run_execute(state_, std::move(*claimed))) recovery_pending_ = true;
        active().store(false, std::memory_order_release);
    } catch (...) {
        // An exception leaving the thread's function would end the whole process. Here it costs
        // one run, which recovery picks up at once or, if that fails, in a later cycle.
        active().store(false, std::memory_order_release);
        std::fprintf(stderr, "AI scheduled turn failed unexpectedly\n");
        recovery_pending_ = !ai_runs_recover_interrupted(state_);
    }
    return true;
}

void AiScheduleWorker::run() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cycle();
    }
}

std::expected<void, std::string> spawn_ai_schedule_worker(app::ManagedState& state, std::function<bool()> stopping) {
    try {
        // The thread is detached and holds `state` by reference, so the state must live as long as
        // the process runs the worker.
        std::thread([&state, stopping = std::move(stopping)]() mutable {
            AiScheduleWorker worker(state, std::move(stopping));
            worker.start();
            worker.run();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(std::string("failed to spawn thread"));
    }
    return {};
}

}  // namespace tellan::ai_schedules
