// What the container writers share about their SQLite files.
#pragma once

#include "tellan/core/imagery/core_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"

namespace tellan::core::containers {

inline std::unexpected<CoreError> db_error(const sqlite::Error& e) { return std::unexpected(io_error(e.message)); }

// A tile that is not stored as served becomes a PNG of its decoded pixels.
CoreResult<std::string> reencode_png(const ExportTile& tile);

}  // namespace tellan::core::containers
