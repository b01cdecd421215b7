// Opening and finishing the container databases.
#include "container_database.hpp"

#include <fmt/format.h>

#include "tellan/core/tile_image.hpp"

namespace tellan::core::containers {
namespace {

constexpr int kPageCacheKib = 256;

}  // namespace

CoreResult<sqlite::Database> open_database(const std::filesystem::path& path) {
    sqlite::OpenOptions options;
    options.uri = false;
    auto db = sqlite::Database::open(path, options);
    if (!db) return db_error(db.error());
    // The writers only append in key order and read back once, for the integrity check: a
    // small page cache serves both, and the rest of the transaction's pages go to the file
    // as it fills instead of waiting in memory for the commit.
    if (auto r = db->exec(fmt::format("PRAGMA cache_size=-{}", kPageCacheKib)); !r) return db_error(r.error());
    return std::move(*db);
}

CoreResult<std::string> reencode_png(const ExportTile& tile) {
    if (tile.pixels.size() != std::size_t(tile.width) * tile.height * 4)
        return std::unexpected(io_error("Tile pixels do not match the tile size"));
    RgbaImage image{tile.width, tile.height, {tile.pixels.begin(), tile.pixels.end()}};
    auto png = encode_png(image);
    if (!png) return std::unexpected(io_error(png.error()));
    return std::move(*png);
}

CoreResult<void> commit_and_check(sqlite::Database& db) {
    if (auto r = db.exec("COMMIT"); !r) return db_error(r.error());
    auto check = db.prepare("PRAGMA integrity_check");
    if (!check) return db_error(check.error());
    auto row = check->step();
    if (!row) return db_error(row.error());
    std::string result = *row ? check->column_text(0) : std::string();
    if (result != "ok") return core_fail("ARTIFACT_INCOMPLETE", result);
    return {};
}

}  // namespace tellan::core::containers
