// The window's commands on connector tools and stored MCP results, and the environment of a
// call as the program's managed state gives it (also used by the agent's tool executor).
#pragma once

#include "extensions/mcp_calls.hpp"

namespace tellan::app {
class CommandTable;
class ManagedState;
}  // namespace tellan::app

namespace tellan::extensions {

McpCallEnv mcp_call_env(app::ManagedState& state);
void add_mcp_call_commands(app::CommandTable& table);

}  // namespace tellan::extensions
