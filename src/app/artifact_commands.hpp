// What the desktop program answers about a finished imagery job's bundle: its preview
// picture, the opening of its output folder, the lookup of its analysis GeoTIFF for the
// raster scheme, and one tile of its MBTiles file or tile folder. Every answer but the tile's
// starts from the ledger's verified inspection of the bundle; a tile is checked on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/core/bundle_manifest.hpp"
#include "tellan/records/artifact_views.hpp"

namespace tellan::app {

class CommandTable;
class ManagedState;

inline constexpr std::uint64_t kPreviewMaxBytes = 8 * 1024 * 1024;

// The verified manifest of the job's bundle; another account's job is refused.
Result<core::Manifest> inspect_artifact(const ManagedState& state, const std::string& jobId);
// The preview of the job's artifact; none when it has no PNG preview.
Result<std::optional<records::ArtifactPreviewView>> artifact_preview_of(const ManagedState& state,
                                                                        const std::string& jobId);
Result<void> open_artifact_directory(const ManagedState& state, const std::string& conversationId,
                                     const std::string& jobId);
// The job's analysis GeoTIFF (the one with `asset_id`, else the first); `resourceId` is left
// empty for the raster scheme's registry to fill.
Result<records::RasterArtifactView> lookup_artifact_raster(const ManagedState& state, const std::string& job_id,
                                                           const std::optional<std::string>& asset_id);

// One tile (z, x, y counted from the north) of the job's MBTiles file or tile folder named by
// `asset_id`, as stored; none when the bundle holds no such tile. A tile of the folder must
// still have the size and digest its index lists.
Result<std::optional<std::string>> lookup_artifact_tile(const ManagedState& state, const std::string& job_id,
                                                        const std::string& asset_id, std::uint8_t z, std::uint32_t x,
                                                        std::uint32_t y);

void add_artifact_commands(CommandTable& table);

}  // namespace tellan::app
