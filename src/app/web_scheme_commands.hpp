// The registries behind the web view's data schemes (desktop process only) and the
// command that releases a data bundle.
#pragma once

#include <string>

#include "command_table.hpp"

namespace tellan::app {

class ManagedState;

// Creates the empty RasterFiles, DataAssets and TerrainSessions of the desktop process.
void manage_web_scheme_registries(ManagedState& state);

// Removes the bundle of `token`; an unknown token, or a process without the registry,
// changes nothing and still succeeds.
Result<void> data_asset_unregister(CommandContext& ctx, std::string token);

void add_web_scheme_commands(CommandTable& table);

}  // namespace tellan::app
