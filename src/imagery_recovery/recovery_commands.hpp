// The recovery and claim commands, which run in the desktop process.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::imagery_recovery {

void add_imagery_recovery_commands(app::CommandTable& table);
void add_imagery_recovery_setup(app::SetupSteps& steps);

}  // namespace tellan::imagery_recovery
