// The plug-in hooks of a turn: the groups its host installs, and the MCP tool calls that the
// host's reviewed hook events ask the program to make ("pluginHookMcp").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "codex_runtime/host_process.hpp"
#include "codex_stream/run_stream.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::codex_runtime {

// One hook's MCP tool call as the plug-in hooks carry it out.
struct PluginHookCall {
    std::string owner;
    std::string conversation_id;
    std::string execution_id;
    json::Value target;
    json::Value arguments;
    bool background = false;
    std::shared_ptr<std::atomic<bool>> turn_stop;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Installed by the program's set-up; without it a turn has no plug-in hooks.
struct PluginHookSources {
    // The installed, reviewed hook groups of the owner's plug-ins (a JSON array).
    std::function<Result<json::Value>(const std::string& owner)> groups;
    // The MCP tool result of one call.
    std::function<Result<json::Value>(const PluginHookCall& call)> call;
};

// The `pluginHooks` of a turn's run document: null for an isolated worker or without sources.
Result<json::Value> turn_plugin_hooks(const app::ManagedState& state, const std::string& owner, bool isolated);

// The execution id of a valid "pluginHookMcp" line of the run, or PLUGIN_HOOK_INVALID.
Result<std::string> plugin_hook_execution_id(const json::Value& line, const std::string& run_id);

// Serves one "pluginHookMcp": the call, its "pluginHookMcpResult" event, the host's answer
// (a failure answered as an `isError` value) and, when a background turn's hook needs a
// person, the turn's stop and an interrupt.
void serve_plugin_hook_call(const PluginHookSources& sources, HostWriter& writer, const codex_stream::EventSink& events,
                            const json::Value& line, PluginHookCall call);

}  // namespace tellan::codex_runtime
