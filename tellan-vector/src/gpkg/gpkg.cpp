// GeoPackage 1.4 writer: header, envelope and little-endian WKB per feature.
#include "tellan/vector/gpkg.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tellan/base/json/record.hpp"

namespace tellan::vector {
namespace {

// Stores GeoJSON features as rows of a SQLite GeoPackage and reads back its row count and
// reference system. create_gpkg lays down the schema and hands out a GpkgWriter with an open
// transaction; insert_gpkg_feature then runs once per feature, and finish_gpkg must take the
// writer last, because it holds the commit. Each geometry passes geometry_bounds, which checks
// coordinates and yields the envelope, before write_wkb checks the nesting against the type and
// appends the bytes. The writer's bounds grow with each stored row and become the layer's extent.
// Failures come back as VectorError values.
constexpr std::string_view kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

// std::min returns its first argument when the comparison is false, so a NaN there would stick;
// here the other number wins, and NaN results only when both are NaN.
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// Descends until an array starts with a number and takes that array as a position, so one routine
// serves each coordinate depth. It does not compare depth with geometry type: a Point with [[1,2]]
// passes here and is refused later by put_position.
VResult<void> walk(const json::Value& v, GeometryBox& box) {
    if (!v.is_array()) return invalid_data("Invalid geometry coordinates");
    const auto& a = v.as_array();
    // An empty array is no error at this level and leaves the box untouched; bounds_of refuses the
    // geometry if no position turns up at all.
    if (a.empty()) return {};
    if (a[0].is_number()) {
        if (a.size() != 2) return invalid_data("Only XY positions are supported");
        const double x = a[0].to_f64();
        // A second item that is not a number becomes NaN, so the finite test below refuses it too.
        const double y = a[1].is_number() ? a[1].to_f64() : NAN;
        // Longitudes may run past 180 so that shapes crossing the antimeridian stay in one piece:
        // 190 is accepted and kept unwrapped, 541 is refused.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(y) > 90 || std::fabs(x) > 540)
            return invalid_data("Invalid geographic coordinate");
        box[0] = nan_min(box[0], x), box[1] = nan_min(box[1], y), box[2] = nan_max(box[2], x), box[3] = nan_max(box[3], y);
        return {};
    }
    for (const auto& e : a)
        if (auto r = walk(e, box); !r) return r;
    return {};
}

VResult<GeometryBox> bounds_of(const json::Value& geometry) {
    static const json::Value kNull;
    const json::Value* type = geometry.find("type");
    // Starts inside out, so the first position sets all four sides: after (5,50) the box is
    // 5,50,5,50.
    GeometryBox box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    if (type && type->is_string() && type->as_string() == "GeometryCollection") {
        const json::Value* members = geometry.find("geometries");
        if (!members || !members->is_array()) return invalid_data("Missing geometries");
        for (const auto& m : members->as_array()) {
            // Members are measured on their own, so a single empty member fails the whole
            // collection even when its siblings have positions.
            auto b = bounds_of(m);
            if (!b) return b;
            box[0] = nan_min(box[0], (*b)[0]), box[1] = nan_min(box[1], (*b)[1]);
            box[2] = nan_max(box[2], (*b)[2]), box[3] = nan_max(box[3], (*b)[3]);
        }
    } else {
        const json::Value* coords = geometry.find("coordinates");
        if (auto r = walk(coords ? *coords : kNull, box); !r) return std::unexpected(r.error());
    }
    // x and y are updated together and only with finite values, so one side still at infinity
    // proves that no position was seen.
    if (!std::isfinite(box[0])) return invalid_data("Empty feature geometry");
    return box;
}

// Shifting gives little-endian bytes whatever the host's byte order: 4326 is written as E6 10 00
// 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_f64(std::string& out, double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// WKB counts have 32 bits; a larger size is refused because a truncated count would make readers
// misplace all that follows.
VResult<void> put_count(std::string& out, std::size_t n) {
    if (n > 4'294'967'295ull) return invalid_data("Geometry too large");
    put_u32(out, static_cast<std::uint32_t>(n));
    return {};
}

// Checks shape only, not range or finiteness; insert_gpkg_feature relies on geometry_bounds having
// done that first.
VResult<void> put_position(std::string& out, const json::Value& v) {
    if (!v.is_array()) return invalid_data("Invalid coordinate array");
    const auto& a = v.as_array();
    if (a.size() != 2) return invalid_data("Expected XY point");
    if (!a[0].is_number() || !a[1].is_number()) return invalid_data("Invalid coordinate");
    put_f64(out, a[0].to_f64());
    put_f64(out, a[1].to_f64());
    return {};
}

}  // namespace

VResult<GeometryBox> geometry_bounds(const json::Value& geometry) {
    return bounds_of(geometry);
}

// Appends to `out` and recurses for nested geometries. On an error the bytes already appended stay
// there, so the caller must discard the buffer.
VResult<void> write_wkb(const json::Value& geometry, std::string& out) {
    const json::Value* type = geometry.find("type");
    if (!type || !type->is_string()) return invalid_data("Missing geometry type");
    const std::string& name = type->as_string();
    static const std::array<std::string_view, 7> kNames{"Point",           "LineString",   "Polygon",          "MultiPoint",
                                                        "MultiLineString", "MultiPolygon", "GeometryCollection"};
    auto it = std::find(kNames.begin(), kNames.end(), name);
    if (it == kNames.end()) return invalid_data("Unsupported geometry " + name);
    // The order of kNames is the WKB numbering less one: Polygon at index 2 gives code 3.
    // Reordering the list would change the types written.
    const auto code = static_cast<std::uint32_t>(it - kNames.begin() + 1);
    // Byte-order mark for little-endian, matching put_u32 and put_f64. Nested geometries repeat
    // their own mark and code, so a Point takes 1 + 4 + 16 = 21 bytes.
    out.push_back('\x01');
    put_u32(out, code);
    static const json::Value kNull;
    const json::Value* member = geometry.find(code == 7 ? "geometries" : "coordinates");
    const json::Value& c = member ? *member : kNull;
    switch (code) {
        case 1: return put_position(out, c);
        case 2:
        // A LineString is a count and its positions; a Polygon is a ring count, then a position
        // count and positions for each ring.
        case 3: {
            if (!c.is_array()) return invalid_data("Invalid coordinate array");
            if (auto r = put_count(out, c.as_array().size()); !r) return r;
            for (const auto& e : c.as_array()) {
                if (code == 2) {
                    if (auto r = put_position(out, e); !r) return r;
                    continue;
                }
                if (!e.is_array()) return invalid_data("Invalid coordinate array");
                if (auto r = put_count(out, e.as_array().size()); !r) return r;
                for (const auto& p : e.as_array())
                    if (auto r = put_position(out, p); !r) return r;
            }
            return {};
        }
        default: {
            if (!c.is_array()) return invalid_data("Invalid coordinate array");
            if (auto r = put_count(out, c.as_array().size()); !r) return r;
            static const std::array<std::string_view, 3> kMember{"Point", "LineString", "Polygon"};
            for (const auto& e : c.as_array()) {
                if (code == 7) {
                    if (auto r = write_wkb(e, out); !r) return r;
                    continue;
                }
                // WKB wants full geometries inside the Multi types, while GeoJSON holds bare
                // coordinates, so each part is wrapped as its single type: MultiPolygon, code 6,
                // takes kMember[2], Polygon.
                json::Object g;
                g.emplace("coordinates", e);
                g.emplace("type", json::Value(kMember[code - 4]));
                if (auto r = write_wkb(json::Value(std::move(g)), out); !r) return r;
            }
            return {};
        }
    }
}

// The tables are created without IF NOT EXISTS, so a database that already holds them gives an
// error instead of being extended.
VResult<GpkgWriter> create_gpkg(const std::filesystem::path& path) {
    auto db = sqlite::Database::open(path);
    if (!db) return sqlite_fail(db.error());
    auto exec = [&](std::string_view sql) -> VResult<void> {
        if (auto r = db->exec(sql); !r) return sqlite_fail(r.error());
        return {};
    };
    if (auto r = exec(
            "PRAGMA application_id=1196444487; PRAGMA user_version=10400;"
            "CREATE TABLE gpkg_spatial_ref_sys(srs_name TEXT NOT NULL,srs_id INTEGER NOT NULL PRIMARY KEY,organization "
            "TEXT NOT NULL,organization_coordsys_id INTEGER NOT NULL,definition TEXT NOT NULL,description TEXT);"
            "CREATE TABLE gpkg_contents(table_name TEXT NOT NULL PRIMARY KEY,data_type TEXT NOT NULL,identifier TEXT "
            "UNIQUE,description TEXT DEFAULT '',last_change DATETIME NOT NULL "
            "DEFAULT(strftime('%Y-%m-%dT%H:%M:%fZ','now')),min_x DOUBLE,min_y DOUBLE,max_x DOUBLE,max_y DOUBLE,srs_id "
            "INTEGER,FOREIGN KEY(srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));"
            "CREATE TABLE gpkg_geometry_columns(table_name TEXT NOT NULL,column_name TEXT NOT NULL,geometry_type_name "
            "TEXT NOT NULL,srs_id INTEGER NOT NULL,z TINYINT NOT NULL,m TINYINT NOT NULL,CONSTRAINT pk_geom_cols "
            "PRIMARY KEY(table_name,column_name),CONSTRAINT uk_gc_table_name UNIQUE(table_name),FOREIGN KEY(table_name) "
            "REFERENCES gpkg_contents(table_name),FOREIGN KEY(srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));"
            "CREATE TABLE features(fid INTEGER PRIMARY KEY AUTOINCREMENT,geom GEOMETRY NOT NULL,source_id "
            "TEXT,source_layer TEXT,properties TEXT NOT NULL);"
            "INSERT INTO gpkg_spatial_ref_sys VALUES('Undefined Cartesian',-1,'NONE',-1,'undefined','undefined "
            "Cartesian'),('Undefined geographic',0,'NONE',0,'undefined','undefined geographic');");
        !r)
        return std::unexpected(r.error());
    {
        // This row must precede the two inserts below, whose srs_id refers to it. The block also
        // ends the statement's life before the connection moves into the writer.
        auto st = db->prepare(
            "INSERT INTO gpkg_spatial_ref_sys VALUES('WGS 84',4326,'EPSG',4326,?1,'longitude/latitude')");
        if (!st) return sqlite_fail(st.error());
        st->bind(1, kWgs84Wkt);
        if (auto r = st->run(); !r) return sqlite_fail(r.error());
    }
    // The zeros for z and m prohibit those values, in line with the XY-only checks. BEGIN comes
    // last, so the schema is already committed and the feature rows share one transaction.
    if (auto r = exec("INSERT INTO gpkg_contents(table_name,data_type,identifier,description,srs_id) "
                      "VALUES('features','features','Tellan vector features','Original feature properties are "
                      "preserved in the properties JSON field',4326);"
                      "INSERT INTO gpkg_geometry_columns VALUES('features','geom','GEOMETRY',4326,0,0);"
                      "BEGIN IMMEDIATE;");
        !r)
        return std::unexpected(r.error());
    return GpkgWriter{std::nullopt, std::move(*db), 0};
}

VResult<void> insert_gpkg_feature(GpkgWriter& writer, const json::Value& feature) {
    const json::Value* geometry = feature.find("geometry");
    if (!geometry) return invalid_data("Feature has no geometry");
    auto box = geometry_bounds(*geometry);
    if (!box) return std::unexpected(box.error());
    // Magic, version 0 and flags: 0x03 means little-endian with a four-number envelope. The
    // explicit length is needed because the literal contains a zero byte.
    std::string blob("GP\x00\x03", 4);
    put_u32(blob, 4326);
    // The envelope order is min x, max x, min y, max y, unlike GeometryBox: a box of 5,50,6,52 is
    // written as 5,6,50,52.
    put_f64(blob, (*box)[0]), put_f64(blob, (*box)[2]), put_f64(blob, (*box)[1]), put_f64(blob, (*box)[3]);
    if (auto r = write_wkb(*geometry, blob); !r) return r;
    std::optional<std::string> source_id, source_layer;
    // A string id is stored without JSON quotes; other values are stored as their JSON text.
    if (const json::Value* id = feature.find("id")) source_id = id->is_string() ? id->as_string() : json::to_text(*id);
    const json::Value* properties = feature.find("properties");
    if (properties)
        if (const json::Value* layer = properties->find("_sourceLayer"); layer && layer->is_string())
            source_layer = layer->as_string();
    // The properties column is NOT NULL, so a feature without properties stores the JSON text
    // null.
    const std::string props = properties ? json::to_text(*properties) : "null";
    auto st = writer.connection.cached("INSERT INTO features(geom,source_id,source_layer,properties) VALUES(?1,?2,?3,?4)");
    if (!st) return sqlite_fail(st.error());
    // SQLite keeps bindings when a statement is reset, so all four are set each time, with
    // explicit nulls; otherwise a reused statement could carry over the previous feature's id or
    // layer.
    st->bind_blob(1, blob);
    if (source_id) st->bind(2, *source_id);
    else st->bind_null(2);
    if (source_layer) st->bind(3, *source_layer);
    else st->bind_null(3);
    st->bind(4, props);
    if (auto r = st->run(); !r) return sqlite_fail(r.error());
    // Extent and count change only after the row is stored, so a refused feature affects neither.
    if (!writer.bounds) writer.bounds = *box;
    else {
        auto& b = *writer.bounds;
        b[0] = std::min(b[0], (*box)[0]), b[1] = std::min(b[1], (*box)[1]);
        b[2] = std::max(b[2], (*box)[2]), b[3] = std::max(b[3], (*box)[3]);
    }
    ++writer.inserted;
    return {};
}

// Consumes the writer. Without features the extent columns stay null. The update runs before
// COMMIT, so extent and rows become visible together, and an error before it leaves the rows
// uncommitted.
VResult<void> finish_gpkg(GpkgWriter writer) {
    if (writer.bounds) {
        auto st = writer.connection.prepare(
            "UPDATE gpkg_contents SET min_x=?1,min_y=?2,max_x=?3,max_y=?4 WHERE table_name='features'");
        if (!st) return sqlite_fail(st.error());
        const auto& b = *writer.bounds;
        st->bind(1, b[0]).bind(2, b[1]).bind(3, b[2]).bind(4, b[3]);
        if (auto r = st->run(); !r) return sqlite_fail(r.error());
    }
    if (auto r = writer.connection.exec("COMMIT; PRAGMA optimize;"); !r) return sqlite_fail(r.error());
    return {};
}

VResult<std::pair<std::int64_t, std::int32_t>> read_gpkg_count_and_srs(sqlite::Database& db) {
    auto st = db.prepare(
        "SELECT (SELECT count(*) FROM features),srs_id FROM gpkg_geometry_columns WHERE table_name='features'");
    if (!st) return sqlite_fail(st.error());
    auto row = st->step();
    if (!row) return sqlite_fail(row.error());
    // The row comes from gpkg_geometry_columns, so a missing entry there is an error even if
    // `features` holds rows.
    if (!*row) return sqlite_error("GeoPackage has no feature geometry column");
    // SQLite can keep text in an INTEGER column and would convert it silently on reading, hence
    // the type test first.
    if (st->column_type(0) != sqlite::ColumnType::integer || st->column_type(1) != sqlite::ColumnType::integer)
        return sqlite_error("GeoPackage count or srs_id is not an integer");
    const auto srs = st->column_int64(1);
    // Tested before narrowing: 4294971622 would otherwise wrap to 4326 and pass for WGS 84.
    if (srs < std::numeric_limits<std::int32_t>::min() || srs > std::numeric_limits<std::int32_t>::max())
        return sqlite_error("GeoPackage srs_id does not fit");
    return std::pair{st->column_int64(0), static_cast<std::int32_t>(srs)};
}

}  // namespace tellan::vector
