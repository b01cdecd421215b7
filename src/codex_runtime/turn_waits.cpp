/*
 * Takes host requests that may block off the caller's thread: a start function hands the line to a
 * detached thread, which writes its response through the run's shared writer. These threads hold
 * `turn_.shared` by shared pointer, so the writer, stop flag and cancel registry outlive the
 * TurnWaits that started them; the managed state goes in as a bare pointer and has to outlive
 * them. Cancelling only sets a flag found in the registry under its mutex, and the thread that
 * owns the flag removes the entry when its work returns. A start returns nullopt once its thread
 * runs, or an error that ends the loop.
 */
#include "codex_runtime/turn_waits.hpp"

#include <set>
#include <thread>

#include "app/managed_state.hpp"
#include "background_wait/wait.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"

namespace tellan::codex_runtime {
namespace {

// The wait's thread: answers, then leaves the cancel registry.
void background_wait_thread(app::ManagedState* state, std::shared_ptr<TurnShared> shared, std::string owner,
                            std::string conversation_id, json::Value line, std::string request_id,
                            std::shared_ptr<std::atomic<bool>> cancel, codex_stream::EventSink events) {
    // Blocks until the response is written. The registry's mutex is not held meanwhile, so
    // `cancel` can still reach this wait.
    serve_background_wait(*state, *shared->writer, *shared->stop, owner, conversation_id, line, request_id, *cancel,
                          events);
    std::lock_guard lock(shared->cancel_mutex);
    // The flag is compared as well as the id: if a later request reused the id, register_cancel
    // has put a new flag in the slot, and erasing by id alone would leave that request beyond
    // cancelling.
    if (auto it = shared->cancels.find(request_id); it != shared->cancels.end() && it->second == cancel)
        shared->cancels.erase(it);
}

// One acceptance check of the host's workflow: a "native" check waits on its resource; the
// others go to the agent tasks' check when it is installed.
void serve_workflow_verify(app::ManagedState* state, std::shared_ptr<TurnShared> shared, std::string owner,
                           std::string conversation_id, json::Value line) {
    // Kept as a JSON value and echoed in the response as it came, whatever its type.
    const json::Value request_id = host_member_or_null<"workflowVerify">(line, "requestId");
    const json::Value check = host_member_or_null<"workflowVerify">(line, "check");
    const std::string* kind = text_member(check, "kind");
    const auto* checks = state->try_get<WorkflowChecks>();
    // Tested first, so a native check works without any WorkflowChecks installed. Neither branch
    // has a cancel flag; the run's stop flag is the one signal handed to them.
    if (kind && *kind == "native") {
        json::Value result = background_wait::native_acceptance_wait(*state, owner, conversation_id, check, *shared->stop);
        (void)host_write_line(*shared->writer,
                              program_line<"response">({{"requestId", request_id}, {"value", std::move(result)}}));
    } else if (checks && checks->verify) {
        json::Value result = checks->verify(check, owner, conversation_id, *shared->stop);
        (void)host_write_line(*shared->writer,
                              program_line<"response">({{"requestId", request_id}, {"value", std::move(result)}}));
    } else {
        // Still answered under the request's id, so the host gets an error rather than silence.
        answer_host_request(*shared->writer, request_id, fail("CODEX_REQUEST_UNSUPPORTED", "此版本的本机运行时暂不支持该请求"), true);
    }
}

// One plug-in hook call's thread: serves it, then leaves the cancel registry.
void plugin_hook_thread(app::ManagedState* state, std::shared_ptr<TurnShared> shared, json::Value line,
                        std::string request_id, PluginHookCall call) {
    const auto* sources = state->try_get<PluginHookSources>();
    // Copied before `call` is moved away below; the registry clean-up needs it for the comparison.
    const auto cancel = call.cancel;
    serve_plugin_hook_call(sources ? *sources : PluginHookSources{}, *shared->writer,
                           [shared](json::Value event) { return shared->send(std::move(event)); }, line,
                           std::move(call));
    std::lock_guard lock(shared->cancel_mutex);
    if (auto it = shared->cancels.find(request_id); it != shared->cancels.end() && it->second == cancel)
        shared->cancels.erase(it);
}

}  // namespace

void serve_background_wait(app::ManagedState& state, HostWriter& writer, const std::atomic<bool>& stop,
                           const std::string& owner, const std::string& conversation_id, const json::Value& line,
                           const std::string& request_id, const std::atomic<bool>& cancel,
                           const codex_stream::EventSink& events) {
    const std::string* kind = host_text<"backgroundWait">(line, "kind");
    const std::string* resource = host_text<"backgroundWait">(line, "resourceId");
    // Borrows `events`, so it is usable only until this function returns. An empty `events` drops
    // the progress and leaves the response unaffected.
    const background_wait::ProgressSink sink = [&events](const json::Value& progress) {
        if (events) (void)events(progress);
    };
    json::Value outcome = background_wait::wait_for_background_resource(
        state, owner, conversation_id, kind ? *kind : std::string(), resource ? *resource : std::string(), stop, cancel,
        sink);
    (void)host_write_line(writer, program_line<"response">({{"requestId", request_id}, {"value", std::move(outcome)}}));
}

std::shared_ptr<std::atomic<bool>> TurnWaits::register_cancel(const std::string& request_id) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(turn_.shared->cancel_mutex);
    // Replaces the flag of an earlier request with the same id. That request keeps its own flag
    // but can no longer be found here.
    turn_.shared->cancels[request_id] = cancel;
    return cancel;
}

LoopEnd TurnWaits::start_background_wait(json::Value line) {
    const std::string* wait_id = host_text<"backgroundWait">(line, "requestId");
    const std::string* wait_conversation = host_text<"backgroundWait">(line, "conversationId");
    if (!wait_id || wait_id->empty() || !wait_conversation || *wait_conversation != turn_.conversation_id)
        return Result<json::Value>(fail("BACKGROUND_WAIT_INVALID", "本机等待请求与会话不匹配"));
    // Copied out because `wait_id` points at text belonging to `line`, which is moved into the
    // thread below.
    std::string id = *wait_id;
    // Registered before the thread starts, so a cancel that arrives right after this call finds
    // the flag.
    auto cancel = register_cancel(id);
    std::thread(background_wait_thread, &turn_.state, turn_.shared, turn_.owner, turn_.conversation_id, std::move(line),
                std::move(id), cancel, [shared = turn_.shared](json::Value event) { return shared->send(std::move(event)); })
        .detach();
    return std::nullopt;
}

LoopEnd TurnWaits::start_workflow_verify(json::Value line) {
    std::thread(serve_workflow_verify, &turn_.state, turn_.shared, turn_.owner, turn_.conversation_id, std::move(line))
        .detach();
    return std::nullopt;
}

LoopEnd TurnWaits::cancel(const std::string* request_id) {
    if (request_id) {
        std::lock_guard lock(turn_.shared->cancel_mutex);
        // An id that is not registered, such as one whose wait has already finished, is ignored.
        if (auto it = turn_.shared->cancels.find(*request_id); it != turn_.shared->cancels.end()) it->second->store(true);
    }
    return std::nullopt;
}

void TurnWaits::release_unviewed(const std::function<bool()>& viewed) {
    std::set<std::string> released;
    {
        // Under the lock: a page that reconnects shows its cards again only after this.
        std::lock_guard lock(turn_.shared->waits->mutex);
        // `viewed` runs with this mutex held, so it must not take the mutex itself. It is not
        // called when no card is shown.
        if (turn_.shared->waits->shown.empty() || viewed()) return;
        // The swap empties `shown` under the lock and leaves the writes for after it, so a slow
        // host does not hold up threads that need the mutex.
        released.swap(turn_.shared->waits->shown);
    }
    for (const auto& request : released)
        (void)host_write_line(*turn_.shared->writer,
                              program_line<"userInputState">({{"requestId", request}, {"waiting", false}}));
}

LoopEnd TurnWaits::start_plugin_hook(json::Value line) {
    auto execution = plugin_hook_execution_id(line, turn_.run_id);
    if (!execution) return Result<json::Value>(std::unexpected(execution.error()));
    const std::string hook_request = *host_text<"pluginHookMcp">(line, "requestId");
    auto cancel = register_cancel(hook_request);
    // The same flag goes into the call and the registry, which is how `cancel` with this id
    // reaches the running call.
    PluginHookCall call{turn_.owner,      turn_.conversation_id, std::move(*execution), {}, {},
                        turn_.background, turn_.shared->stop,    cancel};
    std::thread(plugin_hook_thread, &turn_.state, turn_.shared, std::move(line), hook_request, std::move(call)).detach();
    return std::nullopt;
}

}  // namespace tellan::codex_runtime
