// The historical-imagery storage: the folder fixed at start-up and, inside it, the
// `keyhole-v1` folder of root, snapshot and frozen selection files. Failures are texts
// beginning "EARTH_CACHE:" (or the writer's error text).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/earth_history/keyhole_records.hpp"

namespace tellan::earth_history {

// Fixes the storage folder for the process; a second call changes nothing.
void set_history_storage_folder(std::filesystem::path folder);

// The `keyhole-v1` folder, created (with the storage folder) when missing:
// "EARTH_CACHE: history storage is not initialized" before a folder was fixed,
// "EARTH_CACHE: history storage is unavailable" when it cannot be created.
std::expected<std::filesystem::path, std::string> history_cache_folder();

// Replaces the file whole through a temporary file beside it; the error is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// "root-<id>.json".
std::expected<void, std::string> save_history_root(const Root& root);
// "EARTH_PLAN: invalid snapshot identifier" for an id out of form, "EARTH_CACHE: Keyhole root
// unavailable" for a file that cannot be read, "EARTH_CACHE: Keyhole root invalid" for one
// that is no root, "EARTH_CACHE: Keyhole root identity" for the root of another id.
std::expected<Root, std::string> load_history_root(std::string_view id);

// "snapshot-<id>.json", written only when no file of that name exists yet.
std::expected<void, std::string> save_history_snapshot(const Snapshot& snapshot);
// "EARTH_CACHE: history snapshot unavailable", "... invalid" or "... identity", as for roots.
std::expected<Snapshot, std::string> load_history_snapshot(std::string_view id);

// "selection-<snapshot>-<zoom>-<x>-<y>.json": nothing while the tile has none;
// "EARTH_PLAN: frozen tile selection changed" for a file that is unreadable or whose
// snapshot, grid or digest is not its own.
std::expected<std::optional<FrozenSelection>, std::string> load_frozen_selection(std::string_view snapshot_id,
                                                                                std::uint8_t zoom, std::uint32_t x,
                                                                                std::uint32_t y);
std::expected<void, std::string> save_frozen_selection(const FrozenSelection& selection);

}  // namespace tellan::earth_history
