// The commands of the saved 3D data connections and the registration of the 3D Tiles kind.
#pragma once

#include "data_credentials/tiles3d_kind.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::data_credentials {

// Makes the first request a download of the connection would make; the success object.
Result<json::Value> test_tiles3d_connection(const ResolvedConnection& resolved, const std::optional<std::string>& proxy,
                                            const Tiles3dServices& services);

void add_tiles3d_commands(app::CommandTable& table);
void add_data_credentials_setup(app::SetupSteps& steps);

}  // namespace tellan::data_credentials
