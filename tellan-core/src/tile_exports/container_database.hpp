// What the container writers share about their SQLite files.
#pragma once

#include <filesystem>

#include "tellan/core/imagery/core_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"

namespace tellan::core::containers {

inline std::unexpected<CoreError> db_error(const sqlite::Error& e) { return std::unexpected(io_error(e.message)); }

// A tile that is not stored as served becomes a PNG of its decoded pixels.
CoreResult<std::string> reencode_png(const ExportTile& tile);

// Opens (creating) a container file by its plain path.
CoreResult<sqlite::Database> open_database(const std::filesystem::path& path);

// "COMMIT", then the first row of "PRAGMA integrity_check" must be exactly "ok"; otherwise
// "ARTIFACT_INCOMPLETE" with that row as the message.
CoreResult<void> commit_and_check(sqlite::Database& db);

}  // namespace tellan::core::containers
