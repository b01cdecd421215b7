// The plug-in package commands of the web view.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::plugins {

void add_plugin_commands(app::CommandTable& table);
void add_plugin_setup(app::SetupSteps& steps);

}  // namespace tellan::plugins
