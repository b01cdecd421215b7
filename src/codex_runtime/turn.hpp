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
#include "tellan/records/channel_records.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// Host lines gathered for one write. Deltas of one part in a row share one "deltas" line,
// left open at the end of `text` until another line comes or close() ends it.
struct HeldLines {
    std::string text;
    std::string part;             // the open "deltas" line's part; empty when none is open
    std::size_t line_start = 0;  // where the open line begins in `text`
    void close();
};

// What a model request's streamed parts reach: the host, while the turn has not stopped.
struct RelayContext {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<HostWriter> writer;
    json::Value request_id;
    // When set, the lines gather here, for the caller to write together once the bytes read
    // so far are handled.
    HeldLines* held = nullptr;
};

// content_delta, reasoning_delta and wire events become "delta" and "wire" host lines; when
// gathered, the deltas of one part in a row become one "deltas" line, their texts in order.
void relay_stream_event(const RelayContext& relay, std::string_view name, const json::Value& data);

// The model route of a turn: the hosted gateway, a sponsored model on the gateway, or the
// user's own AI channel. Installed by the AI channels; without them, or when they give no
// route, every turn is hosted.
struct ModelRoute {
    std::string owner;
    // "personal" routes bypass the gateway; their generations are the route's own.
    std::string billing_scope;
    // The route's own description of its model: a personal or complete sponsored route's.
    json::Value capabilities;
    std::function<Result<json::Value>(const std::string& generation_id, const std::string& conversation_id,
                                      json::Value request, const RelayContext& relay)>
        generate;
    // The route as chosen, registered as the active route of the runs it serves.
    std::optional<records::RouteSnapshot> snapshot;
};
// A personal route with its channel: served by the channel, not the gateway.
bool route_is_personal(const ModelRoute& route);
// A sponsored route with its sponsor and its model: on the gateway, with its sponsor named.
bool route_is_sponsored(const ModelRoute& route);
// The gateway request's `sponsor` {providerId, revision, modelId} of a complete sponsored
// route; null otherwise.
json::Value sponsor_request_part(const ModelRoute& route);
// The capabilities a turn's model has: the route's own for a personal or complete sponsored
// route, else the gateway's answer.
Result<json::Value> route_capabilities(const app::ManagedState& state, const std::optional<ModelRoute>& route);

struct ModelRoutes {
    std::function<Result<std::optional<ModelRoute>>(const std::string& owner, const std::string& conversation_id)>
        resolve;
    // Gives the fork's new conversation the model selection of the route the fork resolved for
    // its source.
    std::function<Result<void>(const records::RouteSnapshot& route, const std::string& target)> copy_selection;
};

// The workspace acceptance checks of the agent tasks, installed by them: the check's result
// (failures inside it). Without it only "native" checks are answered.
struct WorkflowChecks {
    std::function<json::Value(const json::Value& check, const std::string& owner, const std::string& conversation_id,
                              const std::atomic<bool>& stop)>
        verify;
};

// What the policy's facts read from other parts of the program, installed at start-up; each
// answers null (or, for the runtime, {running false, error}) when absent.
struct PolicyFactSources {
    // runtime_status of the background runtime, asked from a window turn: sent when called,
    // its answer read by calling what it gives, so the other facts are read meanwhile.
    std::function<std::function<json::Value()>()> background_runtime;
    // The revision of the owner's enabled extensions.
    std::function<std::optional<std::string>(const std::string& owner)> connections_revision;
    // The source readiness of the turn's task state.
    std::function<json::Value(const json::Value& task_state)> source_readiness;
};

// The facts the host's policy asks for ("policyState") in a turn of `owner`'s conversation.
json::Value turn_policy_facts(app::ManagedState& state, const std::string& owner, const std::string& conversation_id,
                              bool background, const std::atomic<bool>& stop);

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
// A sponsored route's request names its `sponsor` (null: none).
Result<json::Value> gateway_generation_stream(const app::ManagedState& state, const std::string& generation_id,
                                              const std::string& conversation_id, json::Value request,
                                              const RelayContext& relay, const json::Value& sponsor = json::Value());

// A host's "backgroundWait": waits on its `kind` and `resourceId` until an outcome, the turn's
// stop or the host's cancel, and answers the outcome (never an error) under `request_id`.
void serve_background_wait(app::ManagedState& state, HostWriter& writer, const std::atomic<bool>& stop,
                           const std::string& owner, const std::string& conversation_id, const json::Value& line,
                           const std::string& request_id, const std::atomic<bool>& cancel,
                           const codex_stream::EventSink& events);

// The host line types the turn loop serves, each through its own entry of one table; a type
// not among them is sent on as an event. Checked against the protocol's declaration.
std::vector<std::string> turn_served_host_lines();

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
