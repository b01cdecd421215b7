// How the account services plug into the program: ServiceState and the account source in
// both modes, and their commands.
#pragma once

#include "app/startup.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::services {

void add_setup_steps(app::SetupSteps& steps);
void add_service_commands(app::CommandTable& table);

}  // namespace tellan::services
