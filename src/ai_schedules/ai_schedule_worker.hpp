// The AI schedule worker of the background runtime: recovery at start, then about once a
// second a claim for the signed-in owner under GATE and the execution of what it claimed.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace tellan::app {
class ManagedState;
}

namespace tellan::ai_schedules {

class AiScheduleWorker {
public:
    // `stopping` is the runtime's stop flag; while it is set nothing is claimed.
    AiScheduleWorker(app::ManagedState& state, std::function<bool()> stopping);

    // The start-up recovery; a failure prints a line.
    void start();
    // One iteration after its pause; gives whether a run was executed.
    bool cycle();
    // The pause and the iterations, forever.
    [[noreturn]] void run();

private:
    app::ManagedState& state_;
    std::function<bool()> stopping_;
    // A run whose final state was not saved stays "running" until a recovery succeeds.
    bool recovery_pending_ = false;
};

// Starts the worker on a thread of its own, never joined; "failed to spawn thread" when the
// system refuses one.
std::expected<void, std::string> spawn_ai_schedule_worker(app::ManagedState& state, std::function<bool()> stopping);

}  // namespace tellan::ai_schedules
