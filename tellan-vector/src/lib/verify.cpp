// The bundle verification: manifest contract, then every listed file in manifest order.
#include "tellan/vector/verify.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "tellan/base/digest.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/vector/gpkg.hpp"
#include "tellan/vector/mvt.hpp"
#include "tellan/vector/outputs.hpp"

namespace tellan::vector {
namespace fs = std::filesystem;
namespace {

// Checks a finished bundle against its manifest.json and returns the manifest if nothing
// disagrees. verify_vector_bundle first tests the manifest's own rules, then takes the assets in
// order: it recomputes size and digest and looks inside the file according to its kind. Tile
// databases go to check_mbtiles or check_pbf_index, which decode the stored tiles and compare the
// number of rows with the manifest. The first mismatch ends the check with an error.
VResult<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return io_error(path.string() + ": cannot be opened");
    std::ostringstream s;
    // For an empty file this sets the fail bit on `s`, not on `in`, so the result is an empty
    // string rather than an error.
    s << in.rdbuf();
    if (in.bad()) return io_error(path.string() + ": read failed");
    return std::move(s).str();
}

// SQLite can store any type in an ordinary column, so the stored type is tested before the value
// is read. The range test comes before the cast, which would otherwise wrap: 256 as a std::uint8_t
// zoom would turn into 0.
template <class T>
VResult<T> column_number(sqlite::Statement& st, int column, std::string_view name) {
    if (st.column_type(column) != sqlite::ColumnType::integer) return sqlite_error("column " + std::string(name) + " is not an integer");
    const auto v = st.column_int64(column);
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return sqlite_error("column " + std::string(name) + " is out of range");
    return static_cast<T>(v);
}

// Walks the tile rows, checks address and compression, and decodes each tile in full. The count
// must equal the manifest's tileCount, so missing and surplus rows both fail.
VResult<void> check_mbtiles(sqlite::Database& db, std::uint64_t tile_count) {
    auto st = db.prepare("SELECT zoom_level,tile_column,tile_row,tile_data FROM tiles");
    if (!st) return sqlite_fail(st.error());
    std::uint64_t count = 0;
    for (;;) {
        auto row = st->step();
        if (!row) return sqlite_fail(row.error());
        if (!*row) break;
        auto z = column_number<std::uint8_t>(*st, 0, "zoom_level");
        if (!z) return std::unexpected(z.error());
        auto x = column_number<std::uint32_t>(*st, 1, "tile_column");
        if (!x) return std::unexpected(x.error());
        auto r = column_number<std::uint32_t>(*st, 2, "tile_row");
        if (!r) return std::unexpected(r.error());
        // The zoom test comes first and keeps the shift within 64 bits. The column is not tested
        // here because decode_mvt_tile() refuses an x outside the zoom level.
        if (*z > 22 || *r >= (std::uint64_t{1} << *z)) return invalid_data("MBTiles tile address invalid");
        const std::string data = st->column_blob(3);
        if (!gzip::starts_stream(data))
            return invalid_data("MBTiles MVT must be gzip compressed");
        // MBTiles counts rows from the south, while the decoder counts them from the north. At
        // zoom 3 there are 8 rows, so stored row 2 becomes y = 8 - 1 - 2 = 5.
        const auto y = static_cast<std::uint32_t>((std::uint64_t{1} << *z) - 1 - *r);
        if (auto d = decode_mvt_tile(data, *z, *x, y); !d) return std::unexpected(d.error());
        ++count;
    }
    if (count != tile_count) return invalid_data("MBTiles tile count mismatch");
    return {};
}

// Checks the index and the loose tile files together: each row must lead to a file whose size,
// digest and content hold up. Here y is used as stored, without the flip that MBTiles needs.
VResult<void> check_pbf_index(sqlite::Database& db, const fs::path& bundle, std::uint64_t tile_count) {
    auto st = db.prepare("SELECT z,x,y,path,size,sha256 FROM tiles");
    if (!st) return sqlite_fail(st.error());
    std::uint64_t count = 0;
    for (;;) {
        auto row = st->step();
        if (!row) return sqlite_fail(row.error());
        if (!*row) break;
        auto z = column_number<std::uint8_t>(*st, 0, "z");
        if (!z) return std::unexpected(z.error());
        auto x = column_number<std::uint32_t>(*st, 1, "x");
        if (!x) return std::unexpected(x.error());
        auto y = column_number<std::uint32_t>(*st, 2, "y");
        if (!y) return std::unexpected(y.error());
        if (st->column_type(3) != sqlite::ColumnType::text) return sqlite_error("column path is not text");
        const std::string path = st->column_text(3);
        // The path must be exactly the one that the address produces, so a row cannot point at
        // another tile's file or at a place outside the tile tree.
        if (path != pbf_tile_path(*z, *x, *y)) return invalid_data("Unsafe PBF index path");
        auto file = resolve_bundle_path(bundle, path);
        if (!file) return std::unexpected(file.error());
        auto bytes = read_whole(*file);
        if (!bytes) return std::unexpected(bytes.error());
        if (st->column_type(4) != sqlite::ColumnType::integer) return sqlite_error("column size is not an integer");
        const auto size = st->column_int64(4);
        const std::string sha = st->column_text(5);
        // The sign is tested before the cast, since a negative size would become a huge unsigned
        // number.
        if (size < 0 || static_cast<std::uint64_t>(size) != bytes->size() || sha256_hex(*bytes) != sha)
            return invalid_data("PBF tile failed checksum");
        if (auto d = decode_mvt_tile(*bytes, *z, *x, *y); !d) return std::unexpected(d.error());
        ++count;
    }
    if (count != tile_count) return invalid_data("PBF tile count mismatch");
    return {};
}

// Kinds that count as real data. A bundle with nothing but a preview, a TileJSON or a saved OSM
// response does not pass.
bool data_kind(std::string_view kind) {
    return kind == "pbf-index" || kind == "geojson" || kind == "mbtiles" || kind == "gpkg";
}

}  // namespace

// Reads the manifest, then each file it lists, and stops at the first disagreement. Files that the
// manifest does not list are not looked at, apart from the tiles named in the PBF index.
VResult<OutputManifest> verify_vector_bundle(const fs::path& bundle) {
    auto text = read_whole(bundle / "manifest.json");
    if (!text) return std::unexpected(text.error());
    auto manifest = read_manifest(*text);
    if (!manifest) return std::unexpected(manifest.error());
    const auto& m = *manifest;
    const auto previews = std::count_if(m.assets.begin(), m.assets.end(), [](const Asset& a) { return a.kind == "preview"; });
    // Needs schema version 1, exactly one preview, at least one data asset and counts that agree
    // with the truncation flag: 1000 previewed of 2500 must be marked as truncated, 800 of 800
    // must not.
    if (m.schemaVersion != 1 || m.assets.empty() || previews != 1 ||
        std::none_of(m.assets.begin(), m.assets.end(), [](const Asset& a) { return data_kind(a.kind); }) ||
        m.previewFeatureCount > m.featureCount || m.previewTruncated != (m.previewFeatureCount < m.featureCount))
        return invalid_data("Incomplete vector manifest or preview contract");
    std::set<std::string> seen;
    for (const auto& asset : m.assets) {
        if (!seen.insert(asset.path).second) return invalid_data("Duplicate vector artifact path");
        // Builds the asset again from the file on disk, so size and digest are compared with fresh
        // values before the content is parsed.
        auto rebuilt = build_asset(bundle, asset.path, asset.kind);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (rebuilt->sha256 != asset.sha256 || rebuilt->size != asset.size)
            return invalid_data("Artifact failed checksum: " + asset.path);
        const fs::path file = bundle / asset.path;
        if (asset.kind == "gpkg" || asset.kind == "mbtiles" || asset.kind == "pbf-index") {
            // Read-only and without create, so checking neither alters the files nor leaves a new
            // empty database where one is missing.
            sqlite::OpenOptions options;
            options.create = false;
            options.read_only = true;
            options.uri = false;
            auto db = sqlite::Database::open(file, options);
            if (!db) return sqlite_fail(db.error());
            {
                auto st = db->prepare("PRAGMA integrity_check");
                if (!st) return sqlite_fail(st.error());
                auto row = st->step();
                if (!row) return sqlite_fail(row.error());
                // SQLite answers with a single row "ok" when it finds no damage; otherwise the
                // first row describes a problem.
                if (!*row || st->column_text(0) != "ok") return invalid_data("Vector SQLite integrity check failed");
            }
            if (asset.kind == "gpkg") {
                auto counted = read_gpkg_count_and_srs(*db);
                if (!counted) return std::unexpected(counted.error());
                auto epsg = core::resolve_output_crs(m.outputCrs);
                if (!epsg) return invalid_data(epsg.error().message);
                // The layer must hold as many features as the manifest states and carry the EPSG
                // number that its outputCrs resolves to, which catches a GeoPackage left in its
                // old coordinates.
                if (counted->first < 0 || static_cast<std::uint64_t>(counted->first) != m.featureCount ||
                    counted->second != static_cast<std::int32_t>(*epsg))
                    return invalid_data("GeoPackage count or CRS mismatch");
            } else if (asset.kind == "mbtiles") {
                if (auto r = check_mbtiles(*db, m.tileCount); !r) return std::unexpected(r.error());
            } else {
                if (auto r = check_pbf_index(*db, bundle, m.tileCount); !r) return std::unexpected(r.error());
            }
        } else if (asset.kind == "preview") {
            auto body = read_whole(file);
            if (!body) return std::unexpected(body.error());
            auto value = json::parse(*body);
            if (!value) return json_error(value.error());
            const json::Value* type = value->find("type");
            const json::Value* features = value->find("features");
            // The array length is compared with previewFeatureCount, not featureCount, because a
            // preview may be cut short.
            if (!type || !type->is_string() || type->as_string() != "FeatureCollection" || !features ||
                !features->is_array() || features->as_array().size() != m.previewFeatureCount)
                return invalid_data("Preview feature count mismatch");
        } else if (asset.kind == "geojson") {
            auto checked = read_checked_collection(file);
            if (!checked) return std::unexpected(checked.error());
            if (checked->type != "FeatureCollection" || checked->features != m.featureCount)
                return invalid_data("GeoJSON feature count or type mismatch");
        }
    }
    return std::move(*manifest);
}

}  // namespace tellan::vector
