// What the terrain sessions of the web view take from the 3D data connections: the saved
// connection, its credential and the ion endpoint resolution; and the ion terrain commands.
#pragma once

#include "data_credentials/tiles3d_kind.hpp"
#include "terrain_protocol/terrain_sessions.hpp"

namespace tellan::app {
class CommandTable;
class ManagedState;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::data_credentials {

terrain_protocol::TerrainServices make_terrain_services(app::ManagedState& state, const Tiles3dServices& services);

// The terrain endpoint of a Cesium ion connection's asset, with the connection's own
// headers (never its Authorization) added.
std::expected<terrain_protocol::IonEndpoint, std::string> resolve_ion_terrain_endpoint(
    const terrain_protocol::IonEndpointRequest& request, const Tiles3dServices& services);

void add_terrain_commands(app::CommandTable& table);

}  // namespace tellan::data_credentials
