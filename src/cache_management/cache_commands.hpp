// The cache commands in the command table. The desktop process forwards them to the
// background runtime; without a runtime to forward to they run here.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::cache_management {

void add_cache_commands(app::CommandTable& table);
void add_cache_setup(app::SetupSteps& steps);

}  // namespace tellan::cache_management
