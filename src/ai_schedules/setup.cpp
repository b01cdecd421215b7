/*
 * Connects the schedule module to the agent runtime and the tool executor. The engine built here
 * is a set of closures over the managed state: a claimed turn becomes a Codex turn request,
 * control messages go to the live run, and tool calls go to the headless executor. The background
 * step manages the engine before it starts the worker, because the worker's runs find their seams
 * through the managed state and would otherwise meet the fallback without any. The closures keep a
 * reference to that state, which therefore has to outlive them.
 */
#include "ai_schedules/setup.hpp"

#include "ai_schedules/ai_schedule_store.hpp"
#include "ai_schedules/ai_schedule_worker.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/server.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "codex_runtime/control.hpp"
#include "codex_runtime/turn.hpp"
#include "headless_tools/executor.hpp"

namespace tellan::ai_schedules {
namespace {

std::shared_ptr<AiScheduleEngine> runtime_engine(app::ManagedState& state) {
    auto engine = std::make_shared<AiScheduleEngine>();
    engine->run_turn = [&state](const AiTurn& turn, const AiTurnEvents& events) -> Result<json::Value> {
        // Looked up at each turn and not when the engine is built, so the engine can be installed
        // before the Codex state is managed.
        auto* codex = state.try_get<codex_runtime::CodexState>();
        if (!codex) return fail("CODEX_UNAVAILABLE", "未找到 Codex 引擎");
        codex_runtime::TurnRequest request;
        request.run_id = turn.run_id;
        request.conversation_id = turn.conversation_id;
        // Each schedule keeps a thread of its own in its conversation.
        request.thread_key = turn.schedule_id;
        request.input = turn.input;
        request.history = turn.history;
        request.background = true;
        request.route = codex_runtime::snapshot_model_route(state, turn.route);
        request.events = events;
        return codex_runtime::codex_run_turn(state, *codex, std::move(request));
    };
    engine->deliver = [&state](const std::string& owner, const std::string& run, json::Value message) -> Result<void> {
        auto* codex = state.try_get<codex_runtime::CodexState>();
        // Without a Codex state no run can be live, hence the answer for an unknown run.
        if (!codex) return fail("CODEX_RUN_NOT_FOUND", "原执行不存在或属于其他账号");
        return codex_runtime::codex_command_deliver(*codex, owner, run, std::move(message));
    };
    engine->execute_tool = [&state](const std::string& conversation, const std::string& tool, json::Value arguments,
                                    const std::string& call_id) {
        return headless_tools::headless_tool_execute(
            headless_tools::HeadlessToolCall{std::move(arguments), state, conversation, tool, call_id});
    };
    return engine;
}

}  // namespace

void install_ai_schedule_engine(app::ManagedState& state) { state.manage<AiScheduleEngine>(runtime_engine(state)); }

void add_setup_steps(app::SetupSteps& steps) {
    steps.background.push_back({"AI schedule worker", [](app::ManagedState& state, const app::AppState&)
                                                          -> std::expected<void, std::string> {
        // An engine a test program installed earlier stays.
        install_ai_schedule_engine(state);
        // Passed as a function so that the worker reads the current flag at each check.
        return spawn_ai_schedule_worker(state, [] { return background_runtime::stopping(); });
    }});
}

}  // namespace tellan::ai_schedules
