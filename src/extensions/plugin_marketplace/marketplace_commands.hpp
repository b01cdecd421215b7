// The plug-in marketplace commands of the web view.
#pragma once

namespace tellan::app {
class CommandTable;
}  // namespace tellan::app

namespace tellan::marketplace {

void add_marketplace_commands(app::CommandTable& table);

}  // namespace tellan::marketplace
