// The saved-range commands of the web view: boundaries_get, boundaries_list,
// boundaries_save and boundaries_combine, for the signed-in account.
#pragma once

namespace tellan::app {

class CommandTable;

void add_boundary_commands(CommandTable& table);

}  // namespace tellan::app
