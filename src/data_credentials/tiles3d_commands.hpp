// The commands of the saved 3D data connections and the registration of the 3D Tiles kind.
#pragma once

#include "data_credentials/tiles3d_kind.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class CommandTable;
class ManagedState;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::data_credentials {

// Makes the first request a download of the connection would make; the success object.
Result<json::Value> test_tiles3d_connection(const ResolvedConnection& resolved, const std::optional<std::string>& proxy,
                                            const Tiles3dServices& services);

// tiles3d_connection_test: the signed-in account's saved connection tested with its stored
// credentials through the network settings' proxy.
Result<json::Value> tiles3d_connection_test(const app::ManagedState& state, const std::string& connection_id);

void add_tiles3d_commands(app::CommandTable& table);
void add_data_credentials_setup(app::SetupSteps& steps);

}  // namespace tellan::data_credentials
