// The web view's MCP OAuth commands, and the sign-in's managed state.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::mcp_oauth {

void add_oauth_commands(app::CommandTable& table);
// Registers OAuthState, the extension store's file and the sign-in context, and the commands.
void add_oauth_setup(app::SetupSteps& steps);

}  // namespace tellan::mcp_oauth
