// The extension commands of the window: skills, connectors and the listing.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::extensions {

void add_extension_commands(app::CommandTable& table);
void add_extension_setup(app::SetupSteps& steps);

}  // namespace tellan::extensions
