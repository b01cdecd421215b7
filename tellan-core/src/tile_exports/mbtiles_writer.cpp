// The MBTiles file of a bundle: PNG tiles, rows counted from the south, one transaction.
#include <utility>

#include "tellan/core/tile_exports/tile_exports.hpp"
#include "container_database.hpp"

namespace tellan::core {
namespace {

constexpr std::string_view kMbtilesSchema =
    "CREATE TABLE metadata(name TEXT PRIMARY KEY,value TEXT);"
    "CREATE TABLE tiles(zoom_level INTEGER,tile_column INTEGER,tile_row INTEGER,tile_data BLOB,"
    "PRIMARY KEY(zoom_level,tile_column,tile_row));";
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
using containers::db_error;


}  // namespace

// The tables and metadata rows go in through the setup callback, so they share the commit that
// ContainerDatabase::create makes before it begins the transaction for the tiles.
CoreResult<MbtilesWriter> MbtilesWriter::create(const std::filesystem::path& directory, std::string_view name,
                                            std::string_view attribution) {
    auto db = ContainerDatabase::create(directory / kMbtilesFile, [&](sqlite::Database& db) -> CoreResult<void> {
        if (auto r = db.exec(kMbtilesSchema); !r) return db_error(r.error());
        const std::pair<std::string_view, std::string_view> rows[] = {
            {"name", name}, {"format", "png"}, {"type", "baselayer"}, {"attribution", attribution}};
        for (const auto& [key, value] : rows) {
            auto st = db.cached("INSERT INTO metadata(name,value) VALUES (?1,?2)");
            if (!st) return db_error(st.error());
            st->bind(1, key).bind(2, value);
            if (auto r = st->run(); !r) return db_error(r.error());
        }
        return {};
    });
    if (!db) return std::unexpected(db.error());
    return MbtilesWriter(std::move(*db));
}

CoreResult<void> MbtilesWriter::put_tile(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, const ExportTile& tile) {
    std::string encoded;
    std::string_view data = tile.bytes;
    // The metadata declares png, so JPEG or any other data is re-encoded. The view points into
    // tile.bytes or into encoded, which therefore has to outlive the insert.
    if (!data.starts_with(kPngSignature)) {
        auto png = containers::reencode_png(tile);
        if (!png) return std::unexpected(png.error());
        encoded = std::move(*png);
        data = encoded;
    }
    // Tiles arrive counted from the north and are stored from the south: zoom 3, y 2 becomes 7 - 2
    // = 5. y must be below 2^zoom, or the row turns negative.
    const std::int64_t row = ((std::int64_t{1} << zoom) - 1) - static_cast<std::int64_t>(y);
    auto st = db_.db().cached("INSERT INTO tiles(zoom_level,tile_column,tile_row,tile_data) VALUES (?1,?2,?3,?4)");
    if (!st) return db_error(st.error());
    st->bind(1, static_cast<std::int64_t>(zoom)).bind(2, static_cast<std::int64_t>(x)).bind(3, row).bind_blob(4, data);
    // A repeated zoom, column and row breaks the primary key and comes back as an error here.
    if (auto r = st->run(); !r) return db_error(r.error());
    db_.stored(data.size());
    return {};
}

// Uses up the writer: the commit, the integrity check and the digest happen in
// ContainerDatabase::finish, which also fills in the asset's sha256 and bytes.
CoreResult<TileContainerAsset> MbtilesWriter::finish() && {
    TileContainerAsset asset{"imagery-mbtiles", std::string(kMbtilesFile), "application/vnd.mbtiles"};
    if (auto r = std::move(db_).finish(asset); !r) return std::unexpected(r.error());
    return asset;
}

}  // namespace tellan::core
