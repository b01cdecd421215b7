// One agent turn (or thread fork) from the checks to its outcome: the homes and runtime
// files, the pooled host, the run document, the host line loop, the model requests served
// through the gateway or a personal channel, and the stop rule.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codex_runtime/codex_state.hpp"
#include "codex_stream/run_stream.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// What a model request's streamed parts reach: the host, while the turn has not stopped.
struct RelayContext {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<HostWriter> writer;
    json::Value request_id;
};

// content_delta, reasoning_delta and wire events become "delta" and "wire" host lines.
void relay_stream_event(const RelayContext& relay, std::string_view name, const json::Value& data);

// A model route other than the hosted gateway (the user's own AI channel). Installed by the
// AI channels; without it, or when it gives no route, every turn is hosted.
struct ModelRoute {
    std::string owner;
    // "personal" routes bypass the gateway; their generations are the route's own.
    std::string billing_scope;
    json::Value capabilities;
    std::function<Result<json::Value>(const std::string& generation_id, const std::string& conversation_id,
                                      json::Value request, const RelayContext& relay)>
        generate;
};
struct ModelRoutes {
    std::function<Result<std::optional<ModelRoute>>(const std::string& owner, const std::string& conversation_id)>
        resolve;
    // Gives the fork's new conversation the source conversation's model selection.
    std::function<Result<void>(const std::string& owner, const std::string& source, const std::string& target)>
        copy_selection;
};

// The workspace acceptance checks of the agent tasks, installed by them: the check's result
// (failures inside it). Without it only "native" checks are answered.
struct WorkflowChecks {
    std::function<json::Value(const json::Value& check, const std::string& owner, const std::string& conversation_id,
                              const std::atomic<bool>& stop)>
        verify;
};

struct TurnRequest {
    std::string mode = "start";  // "start" or "fork"
    std::string run_id;
    std::string conversation_id;
    std::string input;
    json::Value history = json::Value(json::Array{});
    std::vector<std::string> images;
    std::optional<std::string> thread_key;
    json::Value arguments = json::Value(json::Object{});
    bool background = false;
    std::optional<ModelRoute> route;
    codex_stream::EventSink events;
};

// The runtime and Node.js a turn runs with.
struct TurnRuntime {
    std::filesystem::path codex;
    std::filesystem::path node;
    std::filesystem::path reaper;
};

// The limits a launch checks: a UUID run id, 1 to 60,000 bytes of input that is not blank.
bool run_id_valid(std::string_view id);
bool turn_input_valid(std::string_view input);

// The gateway's generation of one model request, streamed: deltas and wire events go to the
// host as they arrive; the last `generation` event is the result.
Result<json::Value> gateway_generation_stream(const app::ManagedState& state, const std::string& generation_id,
                                              const std::string& conversation_id, json::Value request,
                                              const RelayContext& relay);

// A host's "backgroundWait": waits on its `kind` and `resourceId` until an outcome, the turn's
// stop or the host's cancel, and answers the outcome (never an error) under `request_id`.
void serve_background_wait(app::ManagedState& state, HostWriter& writer, const std::atomic<bool>& stop,
                           const std::string& owner, const std::string& conversation_id, const json::Value& line,
                           const std::string& request_id, const std::atomic<bool>& cancel,
                           const codex_stream::EventSink& events);

// Checks, locates the runtime and runs the turn to its end (blocks).
Result<json::Value> codex_turn_launch(app::ManagedState& state, CodexState& codex, TurnRequest request);

// The same launch for schedules and agent tasks: a "start" turn with its own event sink.
Result<json::Value> codex_run_turn(app::ManagedState& state, CodexState& codex, TurnRequest request);

// The turn body itself, with a located runtime.
Result<json::Value> run_turn(app::ManagedState& state, CodexState& codex, const TurnRuntime& runtime,
                             const std::filesystem::path& root, TurnRequest request);

// Delivers an "interrupt" to the run (only the first reaches its host); CODEX_RUN_NOT_FOUND
// when the owner has no such live run.
Result<void> deliver_interrupt(CodexState& codex, const std::string& owner, const std::string& run_id);

}  // namespace tellan::codex_runtime
