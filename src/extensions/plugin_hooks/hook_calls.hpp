// The review of an installed plug-in's hooks and the MCP tool calls its reviewed `mcp_tool`
// handlers make through the agent runtime host: the target checked against the stored
// review, the call raced against its stop flags and its time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extensions/extension_listing.hpp"
#include "extensions/plugin_package/package_files.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::plugins {

using extensions::AccountLookup;

// The first record of the signed-in account with that id.
Result<records::PluginRecord> owned_plugin_find(const ExtensionState& state, const AccountLookup& account,
                                               const std::string& id);

Result<json::Value> plugin_hooks_preview(const ExtensionState& state, const AccountLookup& account, const std::string& id);
Result<json::Value> plugin_hooks_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                             const std::string& expected_sha256, bool enabled);

struct ResolvedHookTarget {
    std::string connectorId;
    std::string tool;
    std::chrono::seconds timeout{0};
};
Result<ResolvedHookTarget> mcp_hook_target_resolve(const ExtensionState& state, const std::string& owner,
                                                   const json::Value& target);

// The stored complete result of an execution of this owner, if any.
std::optional<json::Value> stored_call_result_find(const records::ExtensionStore& store, const std::string& execution_id,
                                                   const std::string& owner);

// One MCP tool call as the MCP tool call operation takes it.
struct McpCallRequest {
    std::string connectorId;
    std::string tool;
    std::string executionId;
    std::string conversationId;
    json::Value arguments;
    bool interactive = true;
};
using McpCallFn = std::function<Result<json::Value>(const McpCallRequest&)>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the agent runtime host hands over for one `mcp_tool` hook call.
struct HookCallInputs {
    std::string owner;
    std::string conversationId;
    std::string executionId;
    json::Value target;
    json::Value arguments;
    StopFlag runStop;
    StopFlag requestStop;
    bool nonInteractive = false;
};

struct HookRunContext {
    ExtensionState* state = nullptr;
    AccountLookup account;
    McpCallFn call;
    // Drops the pending server-to-user requests of an execution.
    std::function<void(const std::string& execution_id)> requests_clear;
    // How often the stop flags are read.
    std::chrono::milliseconds poll{25};
};

// The outcome of the raced call: its result, or none when the time limit passed first.
std::optional<Result<json::Value>> hook_mcp_call_timed(const HookRunContext& context, const McpCallRequest& request,
                                                       std::chrono::milliseconds limit, const StopFlag& run_stop,
                                                       const StopFlag& request_stop);

Result<json::Value> plugin_hook_mcp_run(const HookRunContext& context, const HookCallInputs& inputs);

}  // namespace tellan::plugins
