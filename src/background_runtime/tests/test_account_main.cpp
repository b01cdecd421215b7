// The program with a fixed signed-in account and no window, for tests that reach routed
// command bodies in a real background runtime.
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>

#include "agent_tasks/worker.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "ai_schedules/setup.hpp"
#include "app/app_state.hpp"
#include "execution_receipts/billing_views.hpp"
#include "execution_receipts/receipt_store.hpp"

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "background_runtime/setup.hpp"

// Collects the setup steps and hands them to the ordinary program entry. The step with the account
// and the two engines is pushed first, before the background runtime and the AI schedules add
// their own steps.
int main(int argc, char** argv) {
    tellan::app::SetupSteps steps;
    steps.managed_state.push_back({"fixed account", [](tellan::app::ManagedState& state, const tellan::app::AppState& app)
                                                        -> std::expected<void, std::string> {
        state.emplace<tellan::app::AccountSource>(
            tellan::app::AccountSource{[]() -> tellan::Result<std::string> { return std::string("test-account"); }});
        // Agent task turns that open their receipt run and then run until they are interrupted, in
        // place of the agent runtime.
        const auto receipts = app.data_dir / "codex-runtime" / "execution-receipts.sqlite";
        // The lambdas below capture the receipts path by value because they outlive this setup
        // step and its reference to the app state.
        auto engines = std::make_shared<tellan::agent_tasks::AgentTaskEngines>();
        // Finishes a run in the same receipt database in which run_turn opened it, so both sides
        // must use the same path and owner.
        engines->close_receipt = [receipts](const std::string& owner, const std::string& run, const std::string& status) {
            return tellan::execution_receipts::receipt_run_finish(receipts, owner, run, status);
        };
        // Every call builds a separate Waiting, so a message delivered to one engine wakes only
        // the turns of that engine.
        engines->make = [receipts](const std::filesystem::path& folder, const std::string& owner) {
            // The stop flag is set once and not cleared. A turn started on an engine that was
            // already interrupted opens its receipt and then returns at once.
            struct Waiting {
                std::mutex lock;
                std::condition_variable interrupted;
                bool stop = false;
            };
            // Shared by run_turn and deliver, so the lock and the condition live as long as either
            // function does.
            auto waiting = std::make_shared<Waiting>();
            auto engine = std::make_shared<tellan::agent_tasks::TaskEngine>();
            engine->run_turn = [waiting, receipts, owner, folder](const tellan::agent_tasks::TaskTurn& turn,
                                                                  const tellan::agent_tasks::TurnEvents&)
                -> tellan::Result<tellan::json::Value> {
                // The receipt is opened before the turn blocks, so a test can find the open run
                // while the turn waits. If opening fails, the turn ends with that error and does
                // not wait.
                if (auto begun = tellan::execution_receipts::receipt_run_begin(receipts, owner, turn.run_id, turn.task_id,
                                                                                folder.string());
                    !begun)
                    return std::unexpected(begun.error());
                std::unique_lock hold(waiting->lock);
                // The predicate covers an interrupt that arrived before the wait began, and it
                // also ignores spurious wakeups.
                waiting->interrupted.wait(hold, [&] { return waiting->stop; });
                return tellan::json::object({{"status", tellan::json::Value("interrupted")}});
            };
            // The arguments are ignored: whatever is delivered counts as the interrupt.
            engine->deliver = [waiting](const std::string&, const std::string&, tellan::json::Value) {
                std::lock_guard hold(waiting->lock);
                waiting->stop = true;
                waiting->interrupted.notify_all();
                return tellan::Result<void>{};
            };
            return engine;
        };
        state.manage(engines);
        // Scheduled AI turns that record one event and then run until they are interrupted.
        struct Interrupts {
            std::mutex lock;
            std::condition_variable arrived;
            std::set<std::string> runs;
        };
        // One object serves all scheduled AI turns, unlike the agent tasks above, so the set of
        // run ids tells which turn is meant. An id stays in the set, which lets an interrupt that
        // comes before its turn still end it.
        auto interrupts = std::make_shared<Interrupts>();
        auto ai = std::make_shared<tellan::ai_schedules::AiScheduleEngine>();
        ai->run_turn = [interrupts](const tellan::ai_schedules::AiTurn& turn,
                                    const tellan::ai_schedules::AiTurnEvents& events) -> tellan::Result<tellan::json::Value> {
            // The event carries the turn's input as its text and goes out before the wait, so it
            // is recorded while the turn is still running. If the handler refuses it, the turn
            // fails here.
            if (auto handled = events(tellan::json::object({{"type", tellan::json::Value("item")},
                                                            {"text", tellan::json::Value(turn.input)}}));
                !handled)
                return std::unexpected(handled.error());
            std::unique_lock hold(interrupts->lock);
            interrupts->arrived.wait(hold, [&] { return interrupts->runs.contains(turn.run_id); });
            return tellan::json::object({{"status", tellan::json::Value("interrupted")}});
        };
        ai->deliver = [interrupts](const std::string&, const std::string& run, tellan::json::Value) {
            std::lock_guard hold(interrupts->lock);
            interrupts->runs.insert(run);
            // Several turns may wait on this one condition. All are woken, and each goes back to
            // sleep unless its own run id is in the set.
            interrupts->arrived.notify_all();
            return tellan::Result<void>{};
        };
        state.manage(ai);
        return {};
    }});
    tellan::background_runtime::add_setup_steps(steps);
    tellan::ai_schedules::add_setup_steps(steps);
    return tellan::app::run(std::span<const char* const>(argv, static_cast<size_t>(argc)), steps);
}
