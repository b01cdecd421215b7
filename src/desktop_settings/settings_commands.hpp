// The desktop settings, log-on and update commands in the command table, and the set-up
// steps of the desktop process (DesktopUpdates, the log-on entry's refresh).
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::desktop_settings {

void add_desktop_settings_commands(app::CommandTable& table);
void add_desktop_settings_setup(app::SetupSteps& steps);

}  // namespace tellan::desktop_settings
