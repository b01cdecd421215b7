// The SQL connection commands of the web view: sql_connections_list, sql_connection_remove.
#pragma once

#include "app/command_table.hpp"
#include "app/startup.hpp"

namespace tellan::sql_connections {

void add_sql_connection_commands(app::CommandTable& table);
void add_sql_connections_setup(app::SetupSteps& steps);

}  // namespace tellan::sql_connections
