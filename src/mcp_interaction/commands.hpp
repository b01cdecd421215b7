// The web view's commands on pending server-to-user requests, and the table's registration.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::mcp_interaction {

void add_interaction_commands(app::CommandTable& table);
// Registers the empty McpInteractions table at start-up and adds the commands.
void add_interaction_setup(app::SetupSteps& steps);

}  // namespace tellan::mcp_interaction
