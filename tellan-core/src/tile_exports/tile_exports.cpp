// GeoPackage tile store and raw tile directory of a bundle, written one tile at a time
// inside one transaction per database.
#include "tellan/core/tile_exports/tile_exports.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/tile_image.hpp"
#include "container_database.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;
using containers::db_error;
using containers::reencode_png;

constexpr double kExportDegToRad = 0.017453292519943295;
constexpr double kEarthRadius = 6378137.0;
// The circumference for kEarthRadius, twice kMercatorHalf. The three values must change together,
// or pixel sizes, bounds and the matrix extent no longer describe the same square.
constexpr double kExportEquatorMetres = 40075016.68557849;
constexpr double kMercatorHalf = 20037508.342789244;
constexpr std::size_t kReadBlock = 64 * 1024;

// The GeoPackage 1.3 definitions of the core and tiles tables, and the three rows every
// GeoPackage must hold in gpkg_spatial_ref_sys.
constexpr std::string_view kGeoPackageSchema = R"sql(
PRAGMA application_id=1196444487;
PRAGMA user_version=10300;
CREATE TABLE gpkg_spatial_ref_sys(
  srs_name TEXT NOT NULL,
  srs_id INTEGER NOT NULL PRIMARY KEY,
  organization TEXT NOT NULL,
  organization_coordsys_id INTEGER NOT NULL,
  definition TEXT NOT NULL,
  description TEXT);
CREATE TABLE gpkg_contents(
  table_name TEXT NOT NULL PRIMARY KEY,
  data_type TEXT NOT NULL,
  identifier TEXT UNIQUE,
  description TEXT DEFAULT '',
  last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  min_x DOUBLE,
  min_y DOUBLE,
  max_x DOUBLE,
  max_y DOUBLE,
  srs_id INTEGER,
  CONSTRAINT fk_gc_r_srs_id FOREIGN KEY(srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));
CREATE TABLE gpkg_tile_matrix_set(
  table_name TEXT NOT NULL PRIMARY KEY,
  srs_id INTEGER NOT NULL,
  min_x DOUBLE NOT NULL,
  min_y DOUBLE NOT NULL,
  max_x DOUBLE NOT NULL,
  max_y DOUBLE NOT NULL,
  CONSTRAINT fk_gtms_table_name FOREIGN KEY(table_name) REFERENCES gpkg_contents(table_name),
  CONSTRAINT fk_gtms_srs FOREIGN KEY(srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));
CREATE TABLE gpkg_tile_matrix(
  table_name TEXT NOT NULL,
  zoom_level INTEGER NOT NULL,
  matrix_width INTEGER NOT NULL,
  matrix_height INTEGER NOT NULL,
  tile_width INTEGER NOT NULL,
  tile_height INTEGER NOT NULL,
  pixel_x_size DOUBLE NOT NULL,
  pixel_y_size DOUBLE NOT NULL,
  CONSTRAINT pk_ttm PRIMARY KEY(table_name,zoom_level),
  CONSTRAINT fk_tmm_table_name FOREIGN KEY(table_name) REFERENCES gpkg_contents(table_name));
CREATE TABLE tiles(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  zoom_level INTEGER NOT NULL,
  tile_column INTEGER NOT NULL,
  tile_row INTEGER NOT NULL,
  tile_data BLOB NOT NULL,
  UNIQUE(zoom_level,tile_column,tile_row));
INSERT INTO gpkg_spatial_ref_sys VALUES
  ('Undefined cartesian SRS',-1,'NONE',-1,'undefined','undefined cartesian coordinate reference system'),
  ('Undefined geographic SRS',0,'NONE',0,'undefined','undefined geographic coordinate reference system'),
  ('WGS 84 geodetic',4326,'EPSG',4326,'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AUTHORITY["EPSG","4326"]]','longitude/latitude coordinates in decimal degrees on the WGS 84 spheroid');
)sql";

// Definition text for the 3857 row, which the schema script does not insert although the contents
// and matrix set rows refer to that id.
constexpr std::string_view kPseudoMercatorWkt =
    R"(PROJCS["WGS 84 / Pseudo-Mercator",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Mercator_1SP"],PARAMETER["central_meridian",0],PARAMETER["scale_factor",1],PARAMETER["false_easting",0],PARAMETER["false_northing",0],UNIT["metre",1]])";

// One row per raw tile file. The path is relative to the bundle so that the bundle can be moved;
// size and hash are what verify_raw_tile_index compares with the file.
constexpr std::string_view kRawIndexSchema =
    "CREATE TABLE tiles(zoom INTEGER,x INTEGER,y INTEGER,path TEXT NOT NULL,bytes INTEGER NOT NULL,"
    "sha256 TEXT NOT NULL,PRIMARY KEY(zoom,x,y))";

std::unexpected<CoreError> export_io_fail(std::string message) { return std::unexpected(io_error(std::move(message))); }

// Only the first four bytes decide; nothing is decoded here, and the length test keeps shorter
// data out.
bool is_png(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == "\x89PNG"; }
bool is_jpeg(std::string_view b) { return b.size() >= 2 && b.substr(0, 2) == "\xFF\xD8"; }

// The tile as a container stores it: PNG and JPEG as served (no copy: `encoded` stays empty),
// anything else re-encoded into `encoded`.
CoreResult<std::string_view> png_or_jpeg(const ExportTile& tile, bool jpeg_allowed, std::string& encoded) {
    // The result is a view into tile.bytes or encoded, so the caller keeps both alive until the
    // insert has run.
    if (is_png(tile.bytes) || (jpeg_allowed && is_jpeg(tile.bytes))) return std::string_view(tile.bytes);
    auto png = reencode_png(tile);
    if (!png) return std::unexpected(png.error());
    encoded = std::move(*png);
    return std::string_view(encoded);
}

// Replaces whatever the path held before. The parent directory must exist already;
// tile_exports_put creates it first.
CoreResult<void> write_whole_file(const stdfs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return export_io_fail(std::strerror(errno));
    if (!tellan::fs::write_all(fd, bytes)) {
        // close may overwrite errno, so the write's error is saved before the descriptor is
        // released.
        int err = errno;
        ::close(fd);
        return export_io_fail(std::strerror(err));
    }
    // Some filesystems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return export_io_fail(std::strerror(errno));
    return {};
}

// The GeoPackage tables and the rows that describe its tiles.
CoreResult<void> geopackage_setup(sqlite::Database& db, const TileExportsOptions& o) {
    // Runs inside the transaction that ContainerDatabase::create has opened, so the tables and the
    // rows below are committed together or not at all. The script comes first because the inserts
    // need its tables.
    if (auto r = db.exec(kGeoPackageSchema); !r) return db_error(r.error());

    // Prepares, binds and runs one statement. Binding is left to the callback so that each insert
    // below shares the same error mapping.
    auto run = [&](std::string_view sql, auto&& bind) -> CoreResult<void> {
        auto st = db.prepare(sql);
        if (!st) return db_error(st.error());
        bind(*st);
        if (auto r = st->run(); !r) return db_error(r.error());
        return {};
    };
    if (auto r = run("INSERT INTO gpkg_spatial_ref_sys VALUES('WGS 84 / Pseudo-Mercator',3857,'EPSG',3857,?1,NULL)",
                     [&](sqlite::Statement& s) { s.bind(1, kPseudoMercatorWkt); });
        !r)
        return std::unexpected(r.error());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Bounds are west, south, east, north in degrees and are stored as metres, matching srs 3857.
    // This is the area of the export, unlike the matrix set below, which spans the whole square.
    if (auto r = run("INSERT INTO gpkg_contents VALUES('tiles','tiles',?1,?2,?3,?4,?5,?6,?7,3857)",
                     [&](sqlite::Statement& s) {
                         s.bind(1, o.source_name)
                             .bind(2, o.source_attribution)
                             .bind(3, geopackage_timestamp(now))
                             .bind(4, mercator_x(o.bounds[0]))
                             .bind(5, mercator_y(o.bounds[1]))
                             .bind(6, mercator_x(o.bounds[2]))
                             .bind(7, mercator_y(o.bounds[3]));
                     });
        !r)
        return std::unexpected(r.error());
    // Each parameter is used twice, giving -20037508.34 for both minima and +20037508.34 for both
    // maxima. The extent has to be the full square, because tile columns and rows are counted from
    // its top left corner, not from that of the exported area.
    if (auto r = run("INSERT INTO gpkg_tile_matrix_set VALUES('tiles',3857,?1,?1,?2,?2)",
                     [&](sqlite::Statement& s) { s.bind(1, -kMercatorHalf).bind(2, kMercatorHalf); });
        !r)
        return std::unexpected(r.error());
    // tile_exports_put adds no matrix rows, so grids must list each zoom that will be written. The
    // table's primary key refuses a zoom listed twice.
    for (const auto& grid : o.grids) {
        const std::int64_t matrix = std::int64_t{1} << grid.zoom;
        // Metres per pixel at the equator. With 256 pixel tiles, zoom 0 gives 40075016.69 / 1 /
        // 256 = 156543.03, and each further zoom halves it.
        const double pixel = kExportEquatorMetres / static_cast<double>(matrix) / o.tile_size;
        if (auto r = run("INSERT INTO gpkg_tile_matrix VALUES('tiles',?1,?2,?2,?3,?3,?4,?4)",
                         [&](sqlite::Statement& s) {
                             s.bind(1, static_cast<std::int64_t>(grid.zoom))
                                 .bind(2, matrix)
                                 .bind(3, static_cast<std::int64_t>(o.tile_size))
                                 .bind(4, pixel);
                         });
            !r)
            return std::unexpected(r.error());
    }
    return {};
}

// Splits an index path into ordinary names; none when it is not a plain relative path.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    // The index runs one past the end so that the last name is closed like the others.
    // tiles/3/4/2.png gives four names and a//./b gives a and b, while /x, ./x, a/../b and C:/x
    // give none. A backslash separates too, so a parent step written with one is also found.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        std::string_view part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty()) {
            // Only an empty part at the very start means a rooted path; later ones come from
            // doubled or trailing separators and are skipped.
            if (first && i == 0) return std::nullopt;  // a root or a share prefix
            continue;
        }
        if (part == ".") {
            if (first) return std::nullopt;
            continue;
        }
        if (part == "..") return std::nullopt;
        if (first && part.size() == 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            return std::nullopt;  // a drive prefix
        first = false;
        parts.emplace_back(part);
    }
    // An empty path yields an empty list, not none; joined to the bundle it names the bundle
    // directory itself.
    return parts;
}

// Gives the absolute path with symbolic links resolved. It fails when the path does not exist, so
// a missing tile file ends verification with an I/O error, not with a mismatch.
CoreResult<std::string> resolve_bundle_path(const stdfs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return export_io_fail(std::strerror(errno));
    std::string out(real);
    // realpath allocates the buffer itself when given a null one, and the caller has to free it.
    std::free(real);
    return out;
}

}  // namespace

// Degrees to metres on the sphere, linear in longitude: 180 gives 20037508.34, the edge of the
// square.
double mercator_x(double longitude) { return longitude * kExportDegToRad * kEarthRadius; }

// Computes radius times asinh(tan(latitude)), the spherical Mercator northing: 45 degrees gives
// about 5621521.49. The square ends near 85.05 degrees, and latitudes beyond that are not clamped,
// so they land outside it.
double mercator_y(double latitude) {
    const double t = std::tan(latitude * kExportDegToRad);
    const double a = std::fabs(t);
    const double inv = 1.0 / a;
    // The log1p form keeps precision for small angles, where a plain logarithm of a value close to
    // 1 would lose digits. It works on the magnitude, and copysign puts the hemisphere back. At
    // the equator inv is infinite, the fraction becomes 0 and so does the result.
    const double asinh = std::copysign(std::log1p(a + a / (std::hypot(1.0, inv) + inv)), t);
    return kEarthRadius * asinh;
}

// Formats UTC with exactly three decimals, the same shape as the last_change default in the
// schema: 0 becomes 1970-01-01T00:00:00.000Z.
std::string geopackage_timestamp(std::int64_t unix_millis) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(unix_millis)};
    // floor, unlike a truncating cast, also picks the right day before 1970: -1 gives
    // 1969-12-31T23:59:59.999Z, with a time of day that is not negative.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Chooses the extension from the leading bytes, not from any declared type, so the name follows
// what was really served.
std::string_view raw_tile_extension(std::string_view b) {
    if (is_jpeg(b)) return "jpg";
    if (is_png(b)) return "png";
    // RIFF is a general container; its kind stands at offset 8, after the four bytes of the size
    // field.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
    // The explicit length is needed because the signatures contain a zero byte, at which a plain
    // literal would be cut short.
    if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4)))
        return "tif";
    // Unrecognised data is still kept; only its extension is generic.
    return "bin";
}

// Creates the databases the options ask for. An optional left empty is what tells tile_exports_put
// and tile_exports_finish to skip that output. The output directory must exist, since SQLite
// creates the file but not its parents.
CoreResult<TileExports> tile_exports_open(const TileExportsOptions& options) {
    TileExports exports;
    if (options.geopackage) {
        auto db = ContainerDatabase::create(options.output_directory / kGeoPackageFile,
                                            [&](sqlite::Database& db) { return geopackage_setup(db, options); });
        if (!db) return std::unexpected(db.error());
        exports.geopackage = std::move(*db);
    }
    if (options.raw_tiles) {
        auto db = ContainerDatabase::create(options.output_directory / kRawTileIndexFile,
                                            [](sqlite::Database& db) -> CoreResult<void> {
                                                if (auto r = db.exec(kRawIndexSchema); !r) return db_error(r.error());
                                                return {};
                                            });
        if (!db) return std::unexpected(db.error());
        exports.tile_index = std::move(*db);
    }
    // Kept because tile_exports_put writes the raw tile files beneath it.
    exports.output_directory = options.output_directory;
    return exports;
}

// Stores one tile in each open output. The two are separate databases, so an error in the raw part
// leaves the GeoPackage row already inserted in its open transaction.
CoreResult<void> tile_exports_put(TileExports& exports, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                              const ExportTile& tile) {
    if (exports.geopackage) {
        std::string encoded;
        auto data = png_or_jpeg(tile, true, encoded);
        if (!data) return std::unexpected(data.error());
        // y goes in unchanged, as GeoPackage counts rows from the north; the MBTiles writer has to
        // flip it.
        auto st = exports.geopackage->db().cached(
            "INSERT INTO tiles(zoom_level,tile_column,tile_row,tile_data) VALUES(?1,?2,?3,?4)");
        if (!st) return db_error(st.error());
        st->bind(1, static_cast<std::int64_t>(zoom))
            .bind(2, static_cast<std::int64_t>(x))
            .bind(3, static_cast<std::int64_t>(y))
            .bind_blob(4, *data);
        if (auto r = st->run(); !r) return db_error(r.error());
        // Counts the bytes towards the next write-back. The raw index makes no such call, since it
        // holds only short rows and the tile data goes to separate files.
        exports.geopackage->stored(data->size());
    }
    if (exports.tile_index) {
        // For example, a PNG at zoom 3, x 4, y 2 becomes tiles/3/4/2.png. The same string names
        // the file and goes into the index.
        const std::string relative = fmt::format("tiles/{}/{}/{}.{}", zoom, x, y, raw_tile_extension(tile.bytes));
        const stdfs::path file = exports.output_directory / relative;
        std::error_code ec;
        stdfs::create_directories(file.parent_path(), ec);
        if (ec) return export_io_fail(ec.message());
        // The file comes before its row, so a failed write leaves no index entry for that tile.
        // The bytes go out as served, without re-encoding, and the size and hash below are taken
        // from the same bytes.
        if (auto r = write_whole_file(file, tile.bytes); !r) return r;
        auto st = exports.tile_index->db().cached("INSERT INTO tiles VALUES(?1,?2,?3,?4,?5,?6)");
        if (!st) return db_error(st.error());
        st->bind(1, static_cast<std::int64_t>(zoom))
            .bind(2, static_cast<std::int64_t>(x))
            .bind(3, static_cast<std::int64_t>(y))
            .bind(4, relative)
            .bind(5, static_cast<std::int64_t>(tile.bytes.size()))
            .bind(6, sha256_hex(tile.bytes));
        if (auto r = st->run(); !r) return db_error(r.error());
    }
    return {};
}

// Takes the exports by value because finishing uses them up. The first failure returns at once,
// without the assets already completed. Raw tiles are represented by their index alone; the single
// files get no asset.
CoreResult<std::vector<TileContainerAsset>> tile_exports_finish(TileExports exports) {
    std::vector<TileContainerAsset> assets;
    if (exports.geopackage) {
        TileContainerAsset asset{"imagery-gpkg", std::string(kGeoPackageFile), "application/geopackage+sqlite3"};
        if (auto r = std::move(*exports.geopackage).finish(asset); !r) return std::unexpected(r.error());
        // finish has already closed the connection and the descriptor; this drops the emptied
        // object.
        exports.geopackage.reset();
        assets.push_back(std::move(asset));
    }
    if (exports.tile_index) {
        TileContainerAsset asset{"raw-tiles-index", std::string(kRawTileIndexFile),
                                 "application/vnd.tellan.tiles-index+sqlite3"};
        if (auto r = std::move(*exports.tile_index).finish(asset); !r) return std::unexpected(r.error());
        exports.tile_index.reset();
        assets.push_back(std::move(asset));
    }
    return assets;
}

// Walks the index and checks each listed file for location, length and SHA-256, stopping at the
// first problem. It goes from rows to files, so a file without a row is not noticed.
CoreResult<void> verify_raw_tile_index(const stdfs::path& bundle, const stdfs::path& index) {
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.uri = false;
    auto db = sqlite::Database::open(index, options);
    if (!db) return db_error(db.error());
    auto root = resolve_bundle_path(bundle);
    if (!root) return std::unexpected(root.error());
    // The closing slash makes the prefix test respect whole names: with /data/b as the bundle,
    // /data/b2/x must not pass. The root directory already ends in one.
    const std::string inside = *root == "/" ? *root : *root + "/";

    auto rows = db->prepare("SELECT path,bytes,sha256 FROM tiles");
    if (!rows) return db_error(rows.error());
    bool any = false;
    for (;;) {
        auto row = rows->step();
        if (!row) return db_error(row.error());
        if (!*row) break;
        any = true;
        auto parts = safe_components(rows->column_text(0));
        if (!parts) return core_fail("ARTIFACT_INCOMPLETE", "Unsafe raw tile path");
        stdfs::path joined = bundle;
        for (const auto& p : *parts) joined /= p;
        // Comparing resolved paths also catches a symbolic link inside the bundle that leads out
        // of it, which the check of the names cannot see.
        auto real = resolve_bundle_path(joined);
        if (!real) return std::unexpected(real.error());
        const std::int64_t expected_bytes = rows->column_int64(1);
        const std::string expected_sha = rows->column_text(2);
        const auto mismatch = core_fail("ARTIFACT_INCOMPLETE", "Raw tile hash or length mismatch");
        if (real->compare(0, inside.size(), inside) != 0) return mismatch;

        int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return export_io_fail(std::strerror(errno));
        Sha256 hasher;
        // Reading in fixed blocks keeps memory use the same however large the file is.
        std::string block(kReadBlock, '\0');
        std::int64_t length = 0;
        for (;;) {
            ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0) {
                // A signal interrupted the read before any data arrived, so it is simply repeated.
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                return export_io_fail(std::strerror(err));
            }
            if (n == 0) break;
            length += n;
            hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
        // The hash is compared as text, so the stored value must have the same hex form that
        // sha256_hex wrote in tile_exports_put.
        if (length != expected_bytes || hasher.hex() != expected_sha) return mismatch;
    }
    // Without this, an index with no rows would pass, as the loop has nothing to object to.
    if (!any) return core_fail("ARTIFACT_INCOMPLETE", "Empty raw tile directory");
    return {};
}

}  // namespace tellan::core
