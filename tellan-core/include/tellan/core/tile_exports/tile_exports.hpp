// The tile containers of an imagery bundle: the GeoPackage tile store `imagery.gpkg`, the raw
// tile directory `tiles/` with its index `tiles-index.sqlite`, and the MBTiles file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/core/imagery/core_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/tile_grid.hpp"

namespace tellan::core {

// One tile as publication hands it in: the bytes as served and the same tile decoded to
// 8-bit RGBA, row-major. Views: the caller keeps both alive for the call.
struct ExportTile {
    std::string_view bytes;
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One finished container, recorded in the manifest as an asset with this id, path and type,
// and the SHA-256 and length of the finished file, taken while its integrity was checked.
struct TileContainerAsset {
    std::string kind;
    std::string file;
    std::string media_type;
    std::string sha256;
    std::uint64_t bytes = 0;
    friend bool operator==(const TileContainerAsset&, const TileContainerAsset&) = default;
};

// A container's SQLite file, created and held inside one write transaction. Its pages go to
// the storage device while the transaction fills them, so the commit's flush has little left.
class ContainerDatabase {
public:
    // Creates the file, runs `setup` (its tables and fixed rows) in a transaction of its own,
    // then opens the one for the tiles.
    static CoreResult<ContainerDatabase> create(const std::filesystem::path& file,
                                                const std::function<CoreResult<void>(sqlite::Database&)>& setup);
    ContainerDatabase(ContainerDatabase&& other) noexcept;
    ContainerDatabase& operator=(ContainerDatabase&& other) noexcept;
    ~ContainerDatabase();

    sqlite::Database& db() { return db_; }
    // Counts the bytes of a row just stored; every few MiB starts the file's write-back.
    void stored(std::size_t bytes);
    // Commits and closes the writing connection. The file is then final: a read-only connection
    // checks its integrity ("ARTIFACT_INCOMPLETE" unless exactly "ok") while a second thread
    // hashes it. Fills the asset's digest and length.
    CoreResult<void> finish(TileContainerAsset& asset) &&;

private:
    ContainerDatabase(sqlite::Database db, std::filesystem::path file, int fd);
    sqlite::Database db_;
    std::filesystem::path file_;
    int fd_ = -1;  // read-only, for starting write-back
    std::size_t unflushed_ = 0;
};

inline constexpr std::string_view kGeoPackageFile = "imagery.gpkg";
inline constexpr std::string_view kRawTileIndexFile = "tiles-index.sqlite";
inline constexpr std::string_view kMbtilesFile = "imagery.mbtiles";

struct TileExportsOptions {
    std::filesystem::path output_directory;
    std::string source_name;
    std::string source_attribution;
    std::uint16_t tile_size = 256;
    // west, south, east, north in degrees
    std::array<double, 4> bounds{};
    std::vector<PlanTileGrid> grids;
    bool geopackage = false;
    bool raw_tiles = false;
};

// The open containers of one publication. Each open database holds one write transaction
// from opening to finishing; dropping the value discards the uncommitted rows.
struct TileExports {
    std::optional<ContainerDatabase> geopackage;
    std::optional<ContainerDatabase> tile_index;
    std::filesystem::path output_directory;
};

CoreResult<TileExports> tile_exports_open(const TileExportsOptions& options);
CoreResult<void> tile_exports_put(TileExports& exports, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                              const ExportTile& tile);
// The GeoPackage first, then the index, each when it was open.
CoreResult<std::vector<TileContainerAsset>> tile_exports_finish(TileExports exports);

// Checks every file the index lists: a safe relative path inside the bundle, its length and
// its SHA-256.
CoreResult<void> verify_raw_tile_index(const std::filesystem::path& bundle, const std::filesystem::path& index);

// The extension a raw tile file gets from its leading bytes: "jpg", "png", "webp", "gif",
// "tif", or "bin" for anything else.
std::string_view raw_tile_extension(std::string_view bytes);

// Web Mercator metres of a longitude and a latitude, as the GeoPackage contents bounds use them.
double mercator_x(double longitude);
double mercator_y(double latitude);

// RFC 3339 UTC text of `last_change`: milliseconds and "Z", as GeoPackage requires.
std::string geopackage_timestamp(std::int64_t unix_millis);

// The MBTiles file of a publication: tiles go in as they arrive inside one transaction.
class MbtilesWriter {
public:
    static CoreResult<MbtilesWriter> create(const std::filesystem::path& directory, std::string_view name,
                                        std::string_view attribution);
    // Rows are stored counted from the south; bytes that are not PNG are re-encoded as PNG.
    CoreResult<void> put_tile(std::uint8_t zoom, std::uint32_t x, std::uint32_t y, const ExportTile& tile);
    // Commits, checks integrity and closes; the asset to record (role "offline").
    CoreResult<TileContainerAsset> finish() &&;

private:
    explicit MbtilesWriter(ContainerDatabase db) : db_(std::move(db)) {}
    ContainerDatabase db_;
};

}  // namespace tellan::core
