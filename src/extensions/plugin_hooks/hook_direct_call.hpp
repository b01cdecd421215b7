// An MCP hook call made straight through a fresh connector connection, for hosts that run
// hook calls without the recorded MCP tool call.
#pragma once

#include <filesystem>
#include <functional>

#include "extensions/connector_connect.hpp"
#include "extensions/plugin_hooks/hook_calls.hpp"

namespace tellan::plugins {

struct DirectCallContext {
    extensions::ConnectContext connect;
    AccountLookup account;
    // The workspace folder of a conversation, where local connectors run.
    std::function<Result<std::filesystem::path>(const std::string& conversation_id)> workspace_for;
};

McpCallFn hook_call_direct(DirectCallContext context);

}  // namespace tellan::plugins
