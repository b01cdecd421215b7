// The command plans_partition_create, which runs in the desktop process.
#pragma once

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::imagery_partition {

void add_imagery_partition_commands(app::CommandTable& table);
void add_imagery_partition_setup(app::SetupSteps& steps);

}  // namespace tellan::imagery_partition
