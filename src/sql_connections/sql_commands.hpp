// The SQL connection commands of the web view: list, remove, save, connect, object search
// and read-only query.
#pragma once

#include "app/command_table.hpp"
#include "app/startup.hpp"

namespace tellan::sql_connections {

void add_sql_connection_commands(app::CommandTable& table);
void add_sql_connections_setup(app::SetupSteps& steps);

}  // namespace tellan::sql_connections
