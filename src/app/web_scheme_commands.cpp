// The web view's data-scheme registries and data_asset_unregister.
#include "web_scheme_commands.hpp"

#include "data_asset_protocol/data_assets.hpp"
#include "managed_state.hpp"
#include "raster_protocol/raster_files.hpp"
#include "terrain_protocol/terrain_sessions.hpp"

namespace tellan::app {

void manage_web_scheme_registries(ManagedState& state) {
    // Registries are stored by type, which is how data_asset_unregister finds DataAssets again.
    state.emplace<raster_protocol::RasterFiles>();
    state.emplace<data_asset_protocol::DataAssets>();
    state.emplace<terrain_protocol::TerrainSessions>();
}

Result<void> data_asset_unregister(CommandContext& ctx, std::string token) {
    // try_get gives null when manage_web_scheme_registries has not run in this process.
    if (auto* assets = ctx.state.try_get<data_asset_protocol::DataAssets>()) assets->remove(token);
    return {};
}

void add_web_scheme_commands(CommandTable& table) {
    // The list names the arguments after ctx, in parameter order.
    table.add("data_asset_unregister", sync_command(&data_asset_unregister, {"token"}));
}

}  // namespace tellan::app
