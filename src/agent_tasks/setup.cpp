/*
 * Registers a setup step that puts two services into managed state: a factory of task engines, and
 * a lookup of the model route a conversation is using. An engine is a set of closures over one
 * runtime state: running a turn, delivering a message to a live run, and resetting. The closures
 * share that state through a shared_ptr, so it lives as long as the engine does. They hold the
 * managed state by reference, so it must outlive every engine made here.
 */
#include "agent_tasks/setup.hpp"

#include "agent_tasks/task_commands.hpp"
#include "agent_tasks/worker.hpp"
#include "ai_channels/channel_store.hpp"
#include "ai_channels/routes.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "codex_runtime/codex_state.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/turn.hpp"
#include "execution_receipts/receipt_store.hpp"

namespace tellan::agent_tasks {
namespace {

namespace stdfs = std::filesystem;

// A task's own runtime state: its folder, the process's one receipt store, isolated-worker
// mode and the task's owner.
std::shared_ptr<TaskEngine> codex_task_engine(app::ManagedState& state, const stdfs::path& folder,
                                              const std::string& owner) {
    auto codex = std::make_shared<codex_runtime::CodexState>(folder);
    // Without a main runtime state the path keeps whatever the new state gave it.
    if (auto* main = state.try_get<codex_runtime::CodexState>()) codex->receipts_path = main->receipts_path;
    codex->isolated = true;
    codex->bound_owner = owner;
    auto engine = std::make_shared<TaskEngine>();
    engine->run_turn = [&state, codex](const TaskTurn& turn, const TurnEvents& events) {
        codex_runtime::TurnRequest request;
        request.run_id = turn.run_id;
        // The task id serves as the conversation id, which keeps a task's turns apart from the
        // conversation that spawned it.
        request.conversation_id = turn.task_id;
        request.input = turn.prompt;
        request.background = true;
        // The task runs on the route it was given when it was made, not on the default one.
        if (turn.route) request.route = codex_runtime::snapshot_model_route(state, *turn.route);
        request.events = events;
        return codex_runtime::codex_run_turn(state, *codex, std::move(request));
    };
    engine->deliver = [codex](const std::string& owner_id, const std::string& run, json::Value message) -> Result<void> {
        const json::Value* type = message.find("type");
        // An interrupt is handled before the line check and goes to the runtime's own interrupt
        // path instead of being written to the host as a line.
        if (type && type->is_string() && type->as_string() == codex_runtime::program_line_type<"interrupt">)
            return codex_runtime::deliver_interrupt(*codex, owner_id, run);
        if (codex_runtime::undeclared_line_part(codex_runtime::LineSide::program, message))
            return fail("CODEX_COMMAND_INVALID", "无效的 Codex 响应");
        std::shared_ptr<codex_runtime::HostWriter> writer;
        {
            // The lock covers just the lookup. The shared_ptr copy keeps the writer alive once the
            // lock is gone, so a slow write does not block other users of the run table.
            std::lock_guard hold(codex->live_runs->mutex);
            auto it = codex->live_runs->runs.find(run);
            // A run of another owner gives the same error as an absent one, so a caller cannot
            // learn that it exists.
            if (it == codex->live_runs->runs.end() || it->second.owner != owner_id)
                return std::unexpected(CommandError("CODEX_RUN_NOT_FOUND", "原执行不存在或属于其他账号"));
            writer = it->second.writer;
        }
        return codex_runtime::host_write_line(*writer, message);
    };
    engine->reset = [codex] { codex_runtime::codex_state_reset(*codex); };
    return engine;
}

}  // namespace

void add_setup_steps(app::SetupSteps& steps) {
    steps.managed_state.push_back(
        {"AgentTaskEngines", [](app::ManagedState& state, const app::AppState& app) -> std::expected<void, std::string> {
             auto engines = std::make_shared<AgentTaskEngines>();
             engines->make = [&state](const stdfs::path& folder, const std::string& owner) {
                 return codex_task_engine(state, folder, owner);
             };
             // Sub-agent runs are receipted in the process's one receipt store.
             engines->close_receipt = [&state, folder = app.data_dir](const std::string& owner, const std::string& run,
                                                                     const std::string& status) {
                 // Looked up at each call, not at setup, so a runtime state registered after this
                 // step is still found; the path under the data folder serves when there is none.
                 auto* main = state.try_get<codex_runtime::CodexState>();
                 return execution_receipts::receipt_run_finish(
                     main ? main->receipts_path : folder / "codex-runtime" / "execution-receipts.sqlite", owner, run, status);
             };
             state.manage<AgentTaskEngines>(engines);
             state.manage<TaskRouteSource>(std::make_shared<TaskRouteSource>(TaskRouteSource{
                 [&state](const std::string& owner, const std::string& conversation)
                     -> Result<std::optional<records::RouteSnapshot>> {
                     auto* channels = state.try_get<ai_channels::AiChannels>();
                     // No channel store means no route, which is not an error: the task is then
                     // made without a route of its own.
                     if (!channels) return std::nullopt;
                     TELLAN_TRY(auto route, ai_channels::active_routes_for_conversation(*channels, owner, conversation));
                     return std::optional(std::move(route));
                 }}));
             return {};
         }});
}

}  // namespace tellan::agent_tasks
