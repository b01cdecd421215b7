// The online input commands: online_connection_save, online_connections_list and
// online_connection_remove for the signed-in account, and online_services_discover.
#pragma once

#include "app/command_table.hpp"
#include "app/startup.hpp"

namespace tellan::online_inputs {

void add_online_commands(app::CommandTable& table);
void add_online_inputs_setup(app::SetupSteps& steps);

}  // namespace tellan::online_inputs
