// Set-up steps of both modes, the call routing and the background settings commands.
#include "background_runtime/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/first_window.hpp"
#include "agent_tasks/task_store.hpp"
#include "agent_tasks/worker.hpp"
#include "ai_schedules/ai_schedule_store.hpp"
#include "app/app_state.hpp"
#include "app/call_router.hpp"
#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "app/managed_state.hpp"
#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "background_runtime/routed_commands.hpp"
#include "background_runtime/runtime_log.hpp"
#include "background_runtime/server.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "tellan/base/process/open_files.hpp"

namespace tellan::background_runtime {
namespace {

// Fills in the start-up steps of the two kinds of process. In the runtime a step registers the
// activity counters, wires the options and starts the command server, whose prepare step deals
// with what an earlier runtime left behind. In the desktop process a step builds the client, has a
// runtime started at once or after the window is shown, and registers the call router and the hold
// that a quit takes. The runtime's arguments have to be set before that step reads them.
app::WriteOnceCell<std::vector<std::string>>& runtime_arguments() {
    static app::WriteOnceCell<std::vector<std::string>> cell;
    return cell;
}

void answer(const app::Responder& responder, const Outcome& outcome) {
    if (outcome) responder.resolve(json::to_text(*outcome));
    else responder.reject(json::to_text(outcome.error()));
}

// Runs `work` on a thread of its own; a failure that escapes it is answered as `offline`.
void on_blocking_task(const app::Responder& responder, std::string_view offline, std::function<Outcome()> work) {
    // The thread outlives this call, so the text behind the view is copied into a string of its
    // own. The catch is needed because an exception that leaves a thread ends the whole process.
    std::thread([responder, offline = std::string(offline), work = std::move(work)] {
        try {
            answer(responder, work());
        } catch (...) {
            responder.reject(json::to_text(failure("BACKGROUND_OFFLINE", offline)));
        }
    }).detach();
}

// Answers for a stopped runtime with only these three of the server's status fields, so a reader
// can't count on the others.
Outcome stopped_reply() {
    return json::object({{"activeDownloads", 0}, {"running", false}, {"windowRequired", false}});
}

}  // namespace

void set_runtime_arguments(std::vector<std::string> arguments) { runtime_arguments().set(std::move(arguments)); }

app::CallRouter call_router(BackgroundClient client) {
    app::CallRouter router;
    router.routes = [](std::string_view name) { return app::vocabulary_routed(name); };
    router.forward = [client](app::InvokeCall call, const app::Responder& responder) {
        const auto* payload = std::get_if<json::Value>(&call.payload);
        if (!payload) return responder.reject(json::to_text(failure("BACKGROUND_INPUT", "后台任务需要结构化参数")));
        // Nobody waits for the exchange: the call is answered from its own thread, once.
        std::thread([client, responder, name = std::move(call.command), args = *payload] {
            try {
                answer(responder, client.call(name, args));
            } catch (...) {
                // An exception here doesn't tell whether the runtime had already carried out the
                // command, so the answer says uncertain and asks the user to check the tasks
                // before going on.
                responder.reject(json::to_text(
                    failure("BACKGROUND_UNCERTAIN", "后台连接已中断，请重新打开应用核对任务状态后继续")));
            }
        }).detach();
    };
    router.background_commands = [client](app::InvokeCall call, const app::Responder& responder) {
        // A stopped client answers by itself, since ensure could start the runtime again just
        // because its status was read.
        if (call.command == "background_status")
            return on_blocking_task(responder, "读取后台状态失败",
                                    [client] { return client.stopped() ? stopped_reply() : client.ensure(); });
        if (call.command == "background_start")
            return on_blocking_task(responder, "启动后台失败", [client] { return client.start_requested(); });
        // A name that is neither of the two above counts as a stop, so a further command needs its
        // own branch before this line.
        on_blocking_task(responder, "停止后台失败", [client] { return client.stop_requested(); });
    };
    return router;
}

void add_setup_steps(app::SetupSteps& steps) {
    steps.background.push_back({"command server", [](app::ManagedState& state, const app::AppState& app)
                                                      -> std::expected<void, std::string> {
        // The runtime's outputs are background.log (its launch's): a runtime that writes much keeps it bounded.
        if (!spawn_runtime_log_keeper(app.data_dir / kLogFile))
            print_line("Tellan background: the log keeper could not start; background.log is not kept");
        // Registered and filled before the server starts, because status and stop look it up on
        // each request. maintenance_active is left unset here and then counts as false; the
        // process's own cache operations are still checked.
        auto& activity = state.emplace<RuntimeActivity>();
        activity.data_downloads = [&state] { return data_jobs::data_downloads(state).running.active_count(); };
        activity.commands = [&state] { return background_commands::active_count(state); };
        activity.agent_tasks = [] { return static_cast<std::uint64_t>(agent_tasks::agent_tasks_running_count()); };
        // The AI-schedule gate is the last the stop takes.
        activity.ai_turn_active = [] { return ai_schedules::active().load(std::memory_order_acquire); };
        activity.stop_gates.push_back(&ai_schedules::gate());
        std::function<void(int)> exit;
        // Without an AppExit the function stays empty, and a granted stop is then answered without
        // ending the process.
        if (auto shared = state.shared<app::AppExit>()) exit = [shared](int code) { shared->request(code); };
        ServerOptions options{app.data_dir, TokenVault(app.data_dir, TokenVault::session_store()), std::move(exit)};
        // Each connection, a slow one too, holds a descriptor.
        process::raise_open_file_limit();
        // An unset variable yields the default cap, so the message is printed only for a bad value
        // such as "0" or "10k"; start-up then goes on with 2048.
        if (auto cap = max_unauthenticated_setting(std::getenv(kMaxUnauthenticatedVariable)))
            options.max_unauthenticated = *cap;
        else
            print_line(std::string("Tellan background: ") + kMaxUnauthenticatedVariable +
                       " must be a whole number of at least 1; the default applies");
        // Marks the commands an earlier runtime left running before any request reads them.
        options.prepare = [&state]() -> Result<void> {
            // Tasks an earlier runtime left queued or running are interrupted, never run again.
            const auto* engines = state.try_get<agent_tasks::AgentTaskEngines>();
            agent_tasks::ReceiptCloser close = engines && engines->close_receipt
                                                   ? engines->close_receipt
                                                   : [](const std::string&, const std::string&, const std::string&) {
                                                         return Result<void>{};
                                                     };
            // Done under the runtime lock: a second runtime launched beside a live one fails at
            // the lock first and can't mark the live one's tasks as interrupted. An error here
            // makes start fail before it listens.
            if (auto recovered = agent_tasks::agent_tasks_mark_interrupted(state, close); !recovered)
                return std::unexpected(recovered.error());
            state.emplace<background_commands::CommandRuntime>(
                background_commands::CommandRuntime{&stopping, app::process_paths().resource_dir.get().value_or("")});
            auto store = background_commands::background_commands_store_open(state);
            if (!store) return std::unexpected(store.error());
            return {};
        };
        auto server = CommandServer::start(state, std::move(options));
        if (!server) return std::unexpected(std::string("Could not start Tellan background runtime"));
        // The runtime ends with its server running: its threads are never joined at exit.
        state.manage<CommandServer>(std::shared_ptr<CommandServer>(server->release(), [](CommandServer*) {}));
        return {};
    }});
    steps.desktop.push_back({"background client", [](app::ManagedState& state, const app::AppState& app)
                                                      -> std::expected<void, std::string> {
        ClientOptions options;
        options.runtime_arguments = runtime_arguments().get().value_or(std::vector<std::string>{});
        BackgroundClient client(app.data_dir, std::move(options));
        // A failure is printed and start-up goes on, so the desktop process comes up without a
        // runtime too.
        auto ensure = [client] {
            if (auto ready = client.ensure(); !ready)
                print_line("Tellan background unavailable: " + error_code_text(ready.error()));
        };
        // With a window the runtime starts once it is shown: a routed call before then
        // starts it itself, under the same start gate.
        if (auto* first = state.try_get<app::FirstWindow>()) first->after_shown(std::move(ensure));
        else ensure();
        state.emplace<BackgroundClient>(client);
        state.emplace<app::CallRouter>(call_router(client));
        state.emplace<QuitHold>(client);
        return {};
    }});
}

Result<void> QuitHold::guard() {
    // The exchange with the runtime runs before the lock is taken, so stop and release don't wait
    // for it; the lock covers held alone.
    auto maintenance = client.begin_maintenance();
    if (!maintenance) {
        // The client's error is JSON; a code or message that is missing or not a string falls back
        // to BACKGROUND_OFFLINE and an empty text.
        const json::Value* code = maintenance.error().find("code");
        const json::Value* message = maintenance.error().find("message");
        return fail(code && code->is_string() ? code->as_string() : "BACKGROUND_OFFLINE",
                    message && message->is_string() ? message->as_string() : "");
    }
    std::lock_guard hold(lock);
    held.emplace(std::move(*maintenance));
    return {};
}

void QuitHold::stop() {
    std::lock_guard hold(lock);
    // Has an effect only between a guard that succeeded and release: once held is empty there is
    // nothing left to mark, so the quit has to call stop first.
    if (held) held->keep_stopped();
}

void QuitHold::release() {
    std::lock_guard hold(lock);
    // Destroying the maintenance is what ends it; with none held this does nothing.
    held.reset();
}

}  // namespace tellan::background_runtime
