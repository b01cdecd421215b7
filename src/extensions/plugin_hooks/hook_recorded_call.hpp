// An MCP hook call made through the recorded MCP tool call: once per execution id, its
// replay answered from the call record.
#pragma once

#include "extensions/mcp_calls.hpp"
#include "extensions/plugin_hooks/hook_calls.hpp"

namespace tellan::plugins {

McpCallFn hook_call_recorded(extensions::McpCallEnv env);

}  // namespace tellan::plugins
