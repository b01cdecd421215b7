// The hook review commands of the web view.
#pragma once

namespace tellan::app {
class CommandTable;
}  // namespace tellan::app

namespace tellan::plugins {

void add_plugin_hook_commands(app::CommandTable& table);

}  // namespace tellan::plugins
