// Snapshot to verified GeoJSON and GeoPackage files through GDAL's C interface: the whole
// layer is read, checked, written and read back in this process, with no per-feature work
// outside GDAL but the checks themselves.
#include "online_exports/vector_export.hpp"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "online_exports/gdal_library.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/core/ring_orientation.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;

// Checked in load_snapshot before the file is read, so an oversized snapshot never reaches memory.
// The test is strict: a file of exactly 33,554,432 bytes (32 × 1024 × 1024) still passes.
constexpr std::uint64_t kMaxSnapshotBytes = 33'554'432;
// Limit for each exported file by itself, not for their sum; asset applies it once the file is on
// disk.
constexpr std::uint64_t kMaxAssetBytes = 268'435'456;
// Caps preview.geojson, and also the number of features turned into JSON at all when no GeoJSON
// file was asked for.
constexpr std::size_t kPreviewFeatures = 1000;
constexpr std::size_t kCheckEvery = 512;  // features between looks at the cancel flag
// Absolute and per ordinate, in the units of the layer that was written: degrees for WGS84,
// usually metres for a projected target.
constexpr double kCoordinateTolerance = 1e-9;
// Shown for each failure that has no message of its own; broken pairs it with a type that tells
// the cases apart.
constexpr std::string_view kGeneralError = "在线数据导出或核验失败，请检查字段、几何和坐标系";

// A check that failed (`type` empty) or another failure (`type` names it).
struct ExportFailure {
    std::string message;
    std::string type;
};
// Kept apart from ExportFailure because the caller gets no JSON for it: export_vector_snapshot
// passes `end` on as the outcome, while a failure still counts as answered.
struct ExportStopped {
    VectorExportEnd end;
};

// For conditions the user can act on: the message is the whole answer and no `type` member is
// added.
[[noreturn]] void refuse(std::string_view message) { throw ExportFailure{std::string(message), {}}; }
// For failures inside the process or its libraries: the user sees the general message, and `type`
// carries the kind.
[[noreturn]] void broken(std::string_view type) { throw ExportFailure{std::string(kGeneralError), std::string(type)}; }

// Table of GDAL entry points, set by export_vector_snapshot before anything else runs. The
// deleters below call through it without a test, so no owner may hold a handle while it is null.
const Gdal* G = nullptr;

// Owners of GDAL's handles.
struct GeomFree {
    // The parameter is void* so that the deleter fits whether GDAL's headers declare the handle as
    // void* or as a pointer to a struct.
    void operator()(void* g) const { G->OGR_G_DestroyGeometry(static_cast<OGRGeometryH>(g)); }
};
using Geom = std::unique_ptr<std::remove_pointer_t<OGRGeometryH>, GeomFree>;
struct FeatureFree {
    // Destroying a feature frees the geometry it still holds, which is why gdal_snapshot steals
    // the geometry first.
    void operator()(void* f) const { G->OGR_F_Destroy(static_cast<OGRFeatureH>(f)); }
};
using Feature = std::unique_ptr<std::remove_pointer_t<OGRFeatureH>, FeatureFree>;
struct SrsFree {
    // Drops one reference instead of destroying outright, as GDAL's spatial references are
    // counted.
    void operator()(void* s) const { G->OSRRelease(static_cast<OGRSpatialReferenceH>(s)); }
};
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsFree>;
struct TransformFree {
    void operator()(void* t) const { G->OCTDestroyCoordinateTransformation(static_cast<OGRCoordinateTransformationH>(t)); }
};
using Transform = std::unique_ptr<std::remove_pointer_t<OGRCoordinateTransformationH>, TransformFree>;
struct DatasetClose {
    // Closing also flushes what a writer still holds, so write_gpkg must let its dataset go before
    // it opens the file again.
    void operator()(void* d) const { G->GDALClose(d); }
};
using Dataset = std::unique_ptr<void, DatasetClose>;

// A /vsimem/ file over bytes this side keeps, unlinked with the sidecar GDAL may write.
struct MemoryFile {
    // Stays empty until a file is registered; the destructor takes an empty path as nothing to
    // unlink.
    std::string path;
    // GDAL reads this buffer in place and does not own it, so it must be neither changed nor freed
    // while the dataset is open.
    std::string bytes;
    ~MemoryFile() {
        if (path.empty()) return;
        G->VSIUnlink(path.c_str());
        // Cutting the last three characters swaps the extension: "a.gml" gives "a.gfs". Unlinking
        // a sidecar that was never written does nothing.
        G->VSIUnlink((path.substr(0, path.size() - 3) + "gfs").c_str());
    }
};

// GDAL's messages stay out of the log; the last one is read when a call fails.
struct QuietErrors {
    // The handler stack belongs to the calling thread, so the guard has to be created and
    // destroyed on the thread that runs the export.
    QuietErrors() { G->CPLPushErrorHandler(G->CPLQuietErrorHandler); }
    ~QuietErrors() { G->CPLPopErrorHandler(); }
};

// A record of the snapshot: its properties, its id when it has one, and its geometry.
struct Record {
    json::Object properties;
    // Unset means the source had no id. An id that is present but JSON null is still set, and is
    // written out as null.
    std::optional<json::Value> id;
    // Null when the feature has no geometry, which is not the same as an empty geometry. The owner
    // makes Record move-only, so a copy needs an explicit clone.
    Geom geom;
};

struct Snapshot {
    // Any text srs_from can read: a code such as "EPSG:3857", a name from the document, or WKT
    // exported from the layer.
    std::string crs;
    std::vector<Record> records;
    std::vector<std::string> field_order;  // the layer's fields, for sources read through GDAL
};

// Turns cancellation and the deadline into an exception that unwinds the whole export, so the
// steps need no return codes for it. It keeps a reference, so the control must outlive it.
class Watch {
public:
    explicit Watch(const VectorExportControl& control) : control_(control) {}
    // Called with the loop index: it looks at 0, 512, 1024 and so on, so even a short loop looks
    // once, at its start.
    void tick(std::size_t i) const {
        if (i % kCheckEvery == 0) now();
    }
    void now() const {
        // Cancellation is tested before the clock, so a run that is both cancelled and late
        // reports cancelled. The flag is optional.
        if (control_.cancel && control_.cancel->load()) throw ExportStopped{VectorExportEnd::cancelled};
        if (std::chrono::steady_clock::now() >= control_.deadline) throw ExportStopped{VectorExportEnd::timed_out};
    }

private:
    const VectorExportControl& control_;
};

// ---- Text and JSON helpers

std::string fold(std::string_view name) {
    // ICU calls do nothing when the status they are given already holds an error, so it must start
    // at zero. One status serves both calls here.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open(nullptr, U_FOLD_CASE_DEFAULT, &status),
                                                             &ucasemap_close);
    if (U_FAILURE(status)) broken("UnicodeError");
    // Folding can triple the bytes: U+0390 takes two in UTF-8 and folds to three characters of two
    // bytes each. The extra four leave room for the terminator, also when the name is empty.
    std::string out(name.size() * 3 + 4, '\0');
    int32_t n = ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<int32_t>(out.size()), name.data(),
                                      static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status)) broken("UnicodeError");
    // `n` is the folded length in bytes without the terminator; the unused tail of the buffer must
    // go or equal names would carry padding.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string compact(const json::Value& v) { return json::to_text(v); }

// Treats JSON null as a missing member, and a value that is not an object as having none. Code
// that must tell null from missing calls find directly.
const json::Value* member(const json::Value& object, std::string_view name) {
    const json::Value* v = object.is_object() ? object.find(name) : nullptr;
    return v && !v->is_null() ? v : nullptr;
}

// An empty string or another type counts as missing, so a request with "sourceCrs": "" falls back
// to the reference that the data declares.
std::optional<std::string> text_member(const json::Value& object, std::string_view name) {
    const json::Value* v = member(object, name);
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return v->as_string();
}

// Python's truth of a JSON value, which the request's optional members were judged by.
bool truthy(const json::Value* v) {
    if (!v) return false;
    switch (v->kind()) {
        case json::Kind::null: return false;
        case json::Kind::boolean: return v->as_bool();
        case json::Kind::unsigned_integer:
        case json::Kind::signed_integer:
        case json::Kind::floating: return v->to_f64() != 0;
        // Only the length counts: "false" and "0" are true, "" is not.
        case json::Kind::string: return !v->as_string().empty();
        case json::Kind::array: return !v->as_array().empty();
        case json::Kind::object: return !v->as_object().empty();
    }
    return false;
}

std::string read_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // The error test must come before the allocation: when file_size fails it returns the largest
    // possible value, which would then be used as the string's size.
    if (ec || !in) broken("FileNotFoundError");
    std::string out(size, '\0');
    // Reads exactly the size taken above, so a file that shrank in between fails here instead of
    // leaving zero bytes at the end.
    if (!in.read(out.data(), static_cast<std::streamsize>(size))) broken("OSError");
    return out;
}

json::Value parse_json_file_text(std::string_view text) {
    // Drops a UTF-8 byte order mark, which is not part of the JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = json::parse(text);
    if (!parsed) broken("JSONDecodeError");
    return std::move(*parsed);
}

// ---- Spatial references

Srs srs_from(std::string_view text) {
    Srs srs(G->OSRNewSpatialReference(nullptr));
    // Accepts what GDAL takes as user input, such as "EPSG:3857" or the WKT that wkt_of exports.
    // Text it cannot read ends the export.
    if (G->OSRSetFromUserInput(srs.get(), std::string(text).c_str()) != OGRERR_NONE) broken("CRSError");
    // Coordinates are x, y whatever order the reference declares.
    G->OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// EPSG:4326 declares latitude first. The traditional order keeps longitude in x, which
// inside_wgs84 and the clip ring rely on.
Srs wgs84() {
    Srs srs(G->OSRNewSpatialReference(nullptr));
    G->OSRImportFromEPSG(srs.get(), 4326);
    G->OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// Equivalent definitions, axis order included.
bool same_crs(OGRSpatialReferenceH a, OGRSpatialReferenceH b) {
    // GDAL compares the data axis mapping by default too, so both references need the same
    // strategy; srs_from and wgs84 set the same one.
    const char* options[] = {"CRITERION=EQUIVALENT", nullptr};
    return G->OSRIsSameEx(a, b, options) != 0;
}

std::string wkt_of(OGRSpatialReferenceH srs) {
    char* wkt = nullptr;
    if (G->OSRExportToWkt(srs, &wkt) != OGRERR_NONE || !wkt) broken("CRSError");
    std::string out(wkt);
    // GDAL allocated the text, so it goes back through GDAL's own free, after the copy above.
    G->VSIFree(wkt);
    return out;
}

// "AUTHORITY:CODE" when the reference matches an authority code fully, else the given text.
std::string crs_text(OGRSpatialReferenceH srs, const std::string& given) {
    // A null key asks for the authority of the whole reference, not of a part such as its datum.
    const char* name = G->OSRGetAuthorityName(srs, nullptr);
    const char* code = G->OSRGetAuthorityCode(srs, nullptr);
    if (name && code) return std::string(name) + ":" + code;
    int count = 0;
    int* confidence = nullptr;
    OGRSpatialReferenceH* matches = G->OSRFindMatches(srs, nullptr, &count, &confidence);
    std::string out = given;
    // Matches come sorted by confidence, best first, as percentages. Only a full 100 replaces the
    // given text; a 90 leaves it as the request had it.
    if (matches && count > 0 && confidence && confidence[0] == 100) {
        const char* n = G->OSRGetAuthorityName(matches[0], nullptr);
        const char* c = G->OSRGetAuthorityCode(matches[0], nullptr);
        if (n && c) out = std::string(n) + ":" + c;
    }
    // The names read above point into the matched references, so `out` has to hold its copy by
    // now. The confidence array is a separate allocation.
    if (matches) G->OSRFreeSRSArray(matches);
    G->VSIFree(confidence);
    return out;
}

// ---- Geometries

int flat_type(OGRGeometryH g) { return static_cast<int>((static_cast<unsigned>(G->OGR_G_GetGeometryType(g)) & 0x7fffffffu) % 1000u); }

std::string_view type_name(OGRGeometryH g) {
    // Works on flat_type, which strips both ways of marking extra dimensions: 0x80000001
    // (old-style Point with Z) and 3001 (ISO Point ZM) both come down to 1, Point.
    switch (flat_type(g)) {
        case wkbPoint: return "Point";
        case wkbLineString: return "LineString";
        case wkbPolygon: return "Polygon";
        case wkbMultiPoint: return "MultiPoint";
        case wkbMultiLineString: return "MultiLineString";
        case wkbMultiPolygon: return "MultiPolygon";
        case wkbGeometryCollection: return "GeometryCollection";
        default: return "LinearRing";
    }
}

// A GeometryCollection that holds only polygons does not count, so dissolve refuses it.
bool is_polygonal(OGRGeometryH g) { return flat_type(g) == wkbPolygon || flat_type(g) == wkbMultiPolygon; }
bool is_empty(OGRGeometryH g) { return G->OGR_G_IsEmpty(g) != 0; }

// Takes ownership and gives back either the same geometry or a straight-line replacement. Null
// passes through.
Geom linear(Geom g) {
    // FALSE asks about the type, not about actual arcs: a MultiSurface made only of straight edges
    // is converted as well, so the rest of the code meets no curve types.
    if (!g || !G->OGR_G_HasCurveGeometry(g.get(), FALSE)) return g;
    // A step of 0 leaves the arc subdivision to GDAL's default.
    Geom out(G->OGR_G_GetLinearGeometry(g.get(), 0, nullptr));
    if (!out) broken("GeometryTypeError");
    return out;
}

// Names match exactly, case included: "point" is refused. The type picks the parsing branch in
// geometry_from_geojson.
OGRwkbGeometryType geojson_type(std::string_view t) {
    if (t == "Point") return wkbPoint;
    if (t == "LineString") return wkbLineString;
    if (t == "Polygon") return wkbPolygon;
    if (t == "MultiPoint") return wkbMultiPoint;
    if (t == "MultiLineString") return wkbMultiLineString;
    if (t == "MultiPolygon") return wkbMultiPolygon;
    if (t == "GeometryCollection") return wkbGeometryCollection;
    broken("GeometryTypeError");
}

void add_position(OGRGeometryH g, const json::Value& p) {
    // Two ordinates are the minimum. Extra ones after the third are dropped below, yet they still
    // have to be numbers.
    if (!p.is_array() || p.as_array().size() < 2) broken("ValueError");
    const auto& a = p.as_array();
    for (const auto& c : a)
        if (!c.is_number()) broken("ValueError");
    // [7.5, 50, 120] adds x 7.5, y 50 and z 120. One position with a height makes the whole
    // geometry 3D, and its two-ordinate positions then have height 0.
    if (a.size() >= 3) G->OGR_G_AddPoint(g, a[0].to_f64(), a[1].to_f64(), a[2].to_f64());
    else G->OGR_G_AddPoint_2D(g, a[0].to_f64(), a[1].to_f64());
}

// Returns a reference into the caller's value, so the JSON must outlive its use.
const json::Array& array_of(const json::Value* v) {
    if (!v || !v->is_array()) broken("ValueError");
    return v->as_array();
}

// A line of positions; a ring is closed as a polygon's ring is read.
Geom line_from(const json::Value& positions, OGRwkbGeometryType type) {
    Geom g(G->OGR_G_CreateGeometry(type));
    const auto& points = array_of(&positions);
    for (const auto& p : points) add_position(g.get(), p);
    // Compares the JSON positions themselves: [0,0],[4,0],[4,4] gets [0,0] appended and ends with
    // four points, while a ring already closed is left alone. Plain lines are never closed.
    if (type == wkbLinearRing && !points.empty() && points.front() != points.back()) add_position(g.get(), points.front());
    return g;
}

Geom polygon_from(const json::Value& rings) {
    Geom g(G->OGR_G_CreateGeometry(wkbPolygon));
    // The first ring becomes the shell and later ones holes, by order alone. AddGeometryDirectly
    // takes ownership, hence the release; if a ring fails to parse, `g` still frees those already
    // added.
    for (const auto& ring : array_of(&rings)) G->OGR_G_AddGeometryDirectly(g.get(), line_from(ring, wkbLinearRing).release());
    return g;
}

// A GeoJSON geometry object as an OGR geometry.
Geom geometry_from_geojson(const json::Value& value) {
    const json::Value* type = member(value, "type");
    if (!type || !type->is_string()) broken("GeometryTypeError");
    const OGRwkbGeometryType t = geojson_type(type->as_string());
    // Handled first because a collection has "geometries" in place of "coordinates". The recursion
    // allows collections inside collections.
    if (t == wkbGeometryCollection) {
        Geom g(G->OGR_G_CreateGeometry(t));
        for (const auto& part : array_of(member(value, "geometries")))
            G->OGR_G_AddGeometryDirectly(g.get(), geometry_from_geojson(part).release());
        return g;
    }
    const json::Value* coordinates = member(value, "coordinates");
    if (!coordinates) broken("ValueError");
    switch (t) {
        case wkbPoint: {
            Geom g(G->OGR_G_CreateGeometry(t));
            // An empty array leaves the point empty instead of failing, the counterpart of what
            // coordinates_of writes for an empty point.
            if (!array_of(coordinates).empty()) add_position(g.get(), *coordinates);
            return g;
        }
        case wkbLineString: return line_from(*coordinates, wkbLineString);
        case wkbPolygon: return polygon_from(*coordinates);
        default: break;
    }
    Geom g(G->OGR_G_CreateGeometry(t));
    for (const auto& part : array_of(coordinates)) {
        // Each MultiPoint part goes back through the Point branch as a small object, so an empty
        // position is treated the same way there.
        Geom member_geom = t == wkbMultiPoint        ? geometry_from_geojson(json::object({{"type", "Point"}, {"coordinates", part}}))
                           : t == wkbMultiLineString ? line_from(part, wkbLineString)
                                                     : polygon_from(part);
        G->OGR_G_AddGeometryDirectly(g.get(), member_geom.release());
    }
    return g;
}

json::Value position(OGRGeometryH g, int i, bool z) {
    json::Array p{G->OGR_G_GetX(g, i), G->OGR_G_GetY(g, i)};
    if (z) p.emplace_back(G->OGR_G_GetZ(g, i));
    return json::Value(std::move(p));
}

json::Value positions(OGRGeometryH g, bool z) {
    json::Array out;
    const int n = G->OGR_G_GetPointCount(g);
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(position(g, i, z));
    return json::Value(std::move(out));
}

json::Value coordinates_of(OGRGeometryH g, bool z) {
    switch (flat_type(g)) {
        // An empty point has no ordinates to read, so it is written as an empty array.
        case wkbPoint: return is_empty(g) ? json::Value(json::Array{}) : position(g, 0, z);
        case wkbLineString:
        case wkbLinearRing: return positions(g, z);
        default: break;
    }
    json::Array parts;
    // Nesting follows the geometry: a polygon gives a list of rings, a multipolygon a list of
    // those. `z` is passed down from the top, so all positions have the same number of ordinates.
    for (int i = 0; i < G->OGR_G_GetGeometryCount(g); ++i) parts.push_back(coordinates_of(G->OGR_G_GetGeometryRef(g, i), z));
    return json::Value(std::move(parts));
}

// The GeoJSON form of a geometry.
json::Value geojson_of(OGRGeometryH g) {
    // Each member goes through geojson_of by itself, so a 2D point and a 3D line in one collection
    // keep their own dimensions.
    if (flat_type(g) == wkbGeometryCollection) {
        json::Array parts;
        for (int i = 0; i < G->OGR_G_GetGeometryCount(g); ++i) parts.push_back(geojson_of(G->OGR_G_GetGeometryRef(g, i)));
        return json::object({{"geometries", json::Value(std::move(parts))}, {"type", "GeometryCollection"}});
    }
    return json::object({{"coordinates", coordinates_of(g, G->OGR_G_Is3D(g) != 0)}, {"type", std::string(type_name(g))}});
}

// Every position of a geometry in order, each with its dimensions.
void flat_positions(OGRGeometryH g, std::vector<std::vector<double>>& out) {
    const int type = flat_type(g);
    if (type == wkbPoint || type == wkbLineString || type == wkbLinearRing) {
        const bool z = G->OGR_G_Is3D(g) != 0;
        // GDAL reports one point for a Point even when it is empty, so emptiness needs its own
        // test.
        const int n = type == wkbPoint ? (is_empty(g) ? 0 : 1) : G->OGR_G_GetPointCount(g);
        for (int i = 0; i < n; ++i) {
            std::vector<double> p{G->OGR_G_GetX(g, i), G->OGR_G_GetY(g, i)};
            // The length of each entry records the dimension: same_coordinates uses it to notice a
            // lost or added Z.
            if (z) p.push_back(G->OGR_G_GetZ(g, i));
            out.push_back(std::move(p));
        }
        return;
    }
    for (int i = 0; i < G->OGR_G_GetGeometryCount(g); ++i) flat_positions(G->OGR_G_GetGeometryRef(g, i), out);
}

// Compares the flat lists of positions in order, so a changed start point or ring direction is a
// difference. Where parts and rings begin plays no role.
bool same_coordinates(OGRGeometryH a, OGRGeometryH b) {
    std::vector<std::vector<double>> pa, pb;
    flat_positions(a, pa);
    flat_positions(b, pb);
    if (pa.size() != pb.size()) return false;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        if (pa[i].size() != pb[i].size()) return false;
        // Written as a negated <= so that a NaN on either side counts as a difference; a plain >
        // would let it pass.
        for (std::size_t k = 0; k < pa[i].size(); ++k)
            if (!(std::abs(pa[i][k] - pb[i][k]) <= kCoordinateTolerance)) return false;
    }
    return true;
}

OGREnvelope envelope(OGRGeometryH g) {
    OGREnvelope e;
    G->OGR_G_GetEnvelope(g, &e);
    return e;
}

// PROJ marks points it cannot project with infinity, which can end up in coordinates; one such
// point shows in the envelope.
bool finite_bounds(const OGREnvelope& e) {
    return std::isfinite(e.MinX) && std::isfinite(e.MinY) && std::isfinite(e.MaxX) && std::isfinite(e.MaxY);
}

bool inside_wgs84(OGRGeometryH g) {
    // Has no positions to judge, and its envelope would say nothing, so it passes.
    if (is_empty(g)) return true;
    const OGREnvelope e = envelope(g);
    // The envelope is enough, since every position lies within it. The limits are inclusive: a
    // longitude of exactly 180 passes.
    return finite_bounds(e) && -180 <= e.MinX && e.MinX <= 180 && -180 <= e.MaxX && e.MaxX <= 180 && -90 <= e.MinY &&
           e.MinY <= 90 && -90 <= e.MaxY && e.MaxY <= 90;
}

bool valid_geometry(OGRGeometryH g, bool dissolve) {
    if (G->OGR_G_IsValid(g)) return true;
    // Before a dissolve, a multipolygon may be invalid only as a whole. Two squares sharing an
    // edge break the multipolygon rules, but the union merges them, so it suffices that each
    // polygon is valid alone.
    if (!dissolve || flat_type(g) != wkbMultiPolygon) return false;
    for (int i = 0; i < G->OGR_G_GetGeometryCount(g); ++i)
        if (!G->OGR_G_IsValid(G->OGR_G_GetGeometryRef(g, i))) return false;
    return true;
}

// Moves every geometry with `transform`; none when the two references are the same.
void transform_all(std::vector<Record>& records, OGRSpatialReferenceH from, OGRSpatialReferenceH to, const Watch& watch,
                   std::string_view refusal) {
    // Leaves the coordinates exactly as they were, with no rounding from a needless
    // transformation.
    if (same_crs(from, to)) return;
    Transform t(G->OCTNewCoordinateTransformation(from, to));
    if (!t) broken("CRSError");
    for (std::size_t i = 0; i < records.size(); ++i) {
        watch.tick(i);
        if (!records[i].geom) continue;
        if (G->OGR_G_Transform(records[i].geom.get(), t.get()) != OGRERR_NONE) {
            // With a message given, the failure is put to the user as a matter of the chosen
            // projection; an empty one reports it as a ProjError instead.
            if (!refusal.empty()) refuse(refusal);
            broken("ProjError");
        }
    }
}

// Builds the mask in WGS84, which the records must already be in when run_export applies it. Null
// means that no clipping was asked for.
Geom clip_mask(const json::Value& request) {
    const json::Value* boundary = member(request, "boundary");
    // A boundary takes precedence: when one is given, "bounds" is not looked at.
    if (truthy(boundary)) {
        Geom mask(G->OGR_G_CreateGeometry(wkbMultiPolygon));
        if (const json::Value* polygons = member(*boundary, "polygons"))
            for (const auto& p : array_of(polygons)) G->OGR_G_AddGeometryDirectly(mask.get(), polygon_from(p).release());
        return mask;
    }
    const json::Value* bounds = member(request, "bounds");
    if (!truthy(bounds)) return nullptr;
    const auto& b = array_of(bounds);
    if (b.size() != 4) broken("TypeError");
    // The order is west, south, east, north.
    const double w = b[0].to_f64(), s = b[1].to_f64(), e = b[2].to_f64(), n = b[3].to_f64();
    // Closed and counterclockwise from the south-east corner: bounds 7, 50, 8, 51 give (8,50),
    // (8,51), (7,51), (7,50), (8,50).
    json::Value ring = json::array({json::array({e, s}), json::array({e, n}), json::array({w, n}), json::array({w, s}),
                                    json::array({e, s})});
    return polygon_from(json::array({ring}));
}

// ---- Reading the snapshot

// A field of a GDAL feature in the GeoJSON form of its layer; dates and times as ISO 8601.
json::Value field_value(OGRFeatureH f, int i, OGRFieldType type, OGRFieldSubType subtype) {
    if (!G->OGR_F_IsFieldSetAndNotNull(f, i)) return {};
    switch (type) {
        case OFTInteger:
            // GDAL has no boolean field type of its own, only an integer with this subtype;
            // without the test, true would be exported as 1.
            if (subtype == OFSTBoolean) return G->OGR_F_GetFieldAsInteger64(f, i) != 0;
            [[fallthrough]];
        case OFTInteger64: return json::Value::integer(G->OGR_F_GetFieldAsInteger64(f, i));
        case OFTReal: return G->OGR_F_GetFieldAsDouble(f, i);
        case OFTDate:
        case OFTTime:
        case OFTDateTime: {
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, tz = 0;
            float s = 0;
            G->OGR_F_GetFieldAsDateTimeEx(f, i, &y, &mo, &d, &h, &mi, &s, &tz);
            char text[64];
            std::string out;
            if (type != OFTTime) {
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, mo, d);
                out += text;
            }
            if (type != OFTDate) {
                // Splits the fraction from the seconds: 12.25 gives 12 and 250 ms, written
                // "12.250". Whole seconds get no fraction at all.
                const double whole = std::floor(s);
                const int ms = static_cast<int>(std::lround((s - whole) * 1000));
                std::snprintf(text, sizeof text, "%s%02d:%02d:%02d", type == OFTDateTime ? "T" : "", h, mi, static_cast<int>(whole));
                out += text;
                if (ms > 0) {
                    std::snprintf(text, sizeof text, ".%03d", ms);
                    out += text;
                }
                // GDAL's zone flag is 100 for UTC and moves by one per quarter hour; 0 (unknown)
                // and 1 (local) write no offset.
                if (tz == 100) out += "+00:00";
                else if (tz > 1) {
                    // A flag of 132 gives 480 minutes, "+08:00"; 78 gives -330, "-05:30". The sign
                    // is taken from the total, so both parts are formatted from absolute values.
                    const int minutes = (tz - 100) * 15;
                    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                                  std::abs(minutes) % 60);
                    out += text;
                }
            }
            return out;
        }
        case OFTIntegerList: {
            int n = 0;
            const int* v = G->OGR_F_GetFieldAsIntegerList(f, i, &n);
            json::Array out;
            for (int k = 0; k < n; ++k)
                out.push_back(subtype == OFSTBoolean ? json::Value(v[k] != 0) : json::Value::integer(v[k]));
            return out;
        }
        case OFTInteger64List: {
            int n = 0;
            const GIntBig* v = G->OGR_F_GetFieldAsInteger64List(f, i, &n);
            json::Array out;
            for (int k = 0; k < n; ++k) out.push_back(json::Value::integer(v[k]));
            return out;
        }
        case OFTRealList: {
            int n = 0;
            const double* v = G->OGR_F_GetFieldAsDoubleList(f, i, &n);
            json::Array out;
            for (int k = 0; k < n; ++k) out.emplace_back(v[k]);
            return out;
        }
        case OFTStringList: {
            json::Array out;
            // The list ends with a null pointer and may itself be null, which gives an empty
            // array.
            for (char** v = G->OGR_F_GetFieldAsStringList(f, i); v && *v; ++v) out.emplace_back(std::string(*v));
            return out;
        }
        case OFTBinary: {
            int n = 0;
            const GByte* v = G->OGR_F_GetFieldAsBinary(f, i, &n);
            // JSON has no binary type, so the bytes become base64 text.
            return base64::encode(std::string_view(reinterpret_cast<const char*>(v), static_cast<std::size_t>(n)));
        }
        default: return std::string(G->OGR_F_GetFieldAsString(f, i));
    }
}

// Accepts features only. A bare geometry object is not matched, so load_snapshot leaves it to
// GDAL.
bool is_geojson(const json::Value& d) {
    const json::Value* type = d.is_object() && !d.as_object().empty() ? d.find("type") : nullptr;
    return type && type->is_string() && (type->as_string() == "FeatureCollection" || type->as_string() == "Feature");
}

bool is_arcgis(const json::Value& d) {
    if (!d.is_object() || !d.find("features") || !d.find("spatialReference")) return false;
    const json::Value* features = d.find("features");
    if (!features->is_array()) return false;
    // gdal_snapshot later reads "attributes" of each feature without a test, so one feature
    // lacking it disqualifies the document. An empty list passes, and load_snapshot handles that
    // case by itself.
    return std::ranges::all_of(features->as_array(), [](const json::Value& f) {
        const json::Value* a = f.is_object() ? f.find("attributes") : nullptr;
        return a && a->is_object();
    });
}

Snapshot geojson_snapshot(const json::Value& document, const json::Value& request, const Watch& watch) {
    Snapshot out;
    // The request's reference wins over the one in the document, which is then not even read.
    if (auto crs = text_member(request, "sourceCrs")) out.crs = *crs;
    else {
        // The older "crs" member: the name under its properties is used when it is a non-empty
        // string, otherwise EPSG:4326.
        const json::Value* legacy = member(document, "crs");
        const json::Value* props = legacy ? member(*legacy, "properties") : nullptr;
        const json::Value* name = props ? member(*props, "name") : nullptr;
        out.crs = name && name->is_string() && !name->as_string().empty() ? name->as_string() : "EPSG:4326";
    }
    // Relies on is_geojson having found "type" to be a string already.
    const bool collection = document.find("type")->as_string() == "FeatureCollection";
    const json::Value* features = collection ? document.find("features") : nullptr;
    if (collection && (!features || !features->is_array())) refuse(kGeneralError);
    // A lone Feature is wrapped as a list of one so that the loop below serves both. `single`
    // needs its own name because `raw` may refer to it.
    const json::Array single = collection ? json::Array{} : json::Array{document};
    const json::Array& raw = collection ? features->as_array() : single;
    out.records.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        watch.tick(i);
        const json::Value& item = raw[i];
        Record r;
        // An item that is not an object still yields an empty record, so the record count equals
        // the number of items in the file for the expectedFeatures check.
        if (item.is_object()) {
            const json::Value* properties = item.find("properties");
            if (properties && !properties->is_null() && !properties->is_object()) refuse("要素属性不是有效对象");
            if (properties && properties->is_object()) r.properties = properties->as_object();
            // Uses find, not member, so an id that is explicitly null is kept.
            if (const json::Value* id = item.find("id")) r.id = *id;
            const json::Value* geometry = item.find("geometry");
            // A missing, null or {} geometry all mean no geometry; anything else has to parse.
            if (geometry && !geometry->is_null() && !(geometry->is_object() && geometry->as_object().empty()))
                r.geom = geometry_from_geojson(*geometry);
        }
        out.records.push_back(std::move(r));
    }
    return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The snapshot's srsName values in GML's address form of an EPSG code, as "EPSG:<code>".
std::string rewrite_gml_srs(std::string raw) {
    static constexpr std::string_view kName = "srsName";
    std::string out;
    // Start of the part of `raw` not yet written to `out`. It moves only at a rewrite, so skipped
    // occurrences are copied along with the text around them.
    std::size_t copied = 0;
    for (std::size_t at = raw.find(kName); at != std::string::npos; at = raw.find(kName, at + 1)) {
        // Rejects names that merely end in srsName, such as xsrsName; a prefixed gml:srsName is
        // accepted.
        if (at > 0 && word_char(raw[at - 1])) continue;
        std::size_t i = at + kName.size();
        while (i < raw.size() && std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
        if (i == raw.size() || raw[i] != '=') continue;
        ++i;
        while (i < raw.size() && std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
        if (i == raw.size() || (raw[i] != '"' && raw[i] != '\'')) continue;
        const char quote = raw[i];
        const std::size_t start = i + 1;
        const std::size_t end = raw.find(quote, start);
        // Without a closing quote there is nothing to measure; what has been rewritten so far is
        // kept and the rest copied unchanged.
        if (end == std::string::npos) break;
        std::string_view value(raw.data() + start, end - start);
        std::string_view rest;
        for (std::string_view prefix : {"http://www.opengis.net/gml/srs/epsg.xml#", "https://www.opengis.net/gml/srs/epsg.xml#"})
            if (value.starts_with(prefix)) rest = value.substr(prefix.size());
        // Only a purely numeric code is rewritten. With 4326 after the prefix, the whole value
        // becomes EPSG:4326; any other value stays as it was.
        if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) continue;
        out.append(raw, copied, start - copied);
        out += "EPSG:";
        out += rest;
        // Points at the closing quote, not past it, so the quote is carried over by the next copy.
        copied = end;
    }
    // Still 0 only when nothing was rewritten, as `end` lies behind the attribute name.
    if (copied == 0) return raw;
    out.append(raw, copied, std::string::npos);
    return out;
}

Snapshot gdal_snapshot(const fs::path& path, const json::Value& request, const json::Value* arcgis, const Watch& watch) {
    // One more than the plan allows, so run_export can see an overflow without reading the whole
    // layer: a cap of 500 reads up to 501 records, and the 501st triggers the refusal.
    const std::uint64_t limit = member(request, "maxFeatures")->as_u64() + 1;
    const auto storage = text_member(request, "storageLayer");
    std::string extension = path.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    // Declared before the dataset so that it is destroyed after it; GDAL still reads these bytes
    // until the close.
    MemoryFile memory;
    std::string open_path = path.string();
    const char* gml_drivers[] = {"GML", nullptr};
    const char* gml_options[] = {"DOWNLOAD_SCHEMA=NO", "WRITE_GFS=NO", nullptr};
    const bool gml = extension == ".gml";
    if (gml) {
        memory.bytes = rewrite_gml_srs(read_file(path));
        // The /vsimem/ names are shared by the whole process, so a random part keeps parallel
        // exports from meeting on one path.
        memory.path = "/vsimem/tellan-snapshot-" + random_uuid_v4() + ".gml";
        VSILFILE* file = G->VSIFileFromMemBuffer(memory.path.c_str(), reinterpret_cast<GByte*>(memory.bytes.data()),
                                                 memory.bytes.size(), FALSE);
        if (!file) broken("MemoryError");
        // Closes only this handle. The in-memory file stays registered until MemoryFile unlinks
        // it.
        G->VSIFCloseL(file);
        open_path = memory.path;
    }
    // Never the schema that a WFS answer's schemaLocation names: no request of its own.
    G->CPLSetThreadLocalConfigOption("GML_DOWNLOAD_SCHEMA", "NO");
    // GML is tied to its own driver, whose options apply only there. For other files the null list
    // lets GDAL identify the format.
    Dataset ds(G->GDALOpenEx(open_path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, gml ? gml_drivers : nullptr,
                             gml ? gml_options : nullptr, nullptr));
    if (!ds) broken("DriverError");
    const int layers = G->GDALDatasetGetLayerCount(ds.get());
    // Without a layer name only a file with exactly one layer is unambiguous; none or several are
    // refused.
    if (layers != 1 && !storage) refuse("请指定文件中的一个实际图层");
    OGRLayerH layer = storage ? G->GDALDatasetGetLayerByName(ds.get(), storage->c_str()) : G->GDALDatasetGetLayer(ds.get(), 0);
    if (!layer) broken("ValueError");

    Snapshot out;
    // The request's reference comes first, then the layer's own. There is no default as for
    // GeoJSON: coordinates without a known reference could not be moved to WGS84.
    if (auto crs = text_member(request, "sourceCrs")) out.crs = *crs;
    else if (OGRSpatialReferenceH srs = G->OGR_L_GetSpatialRef(layer)) out.crs = wkt_of(srs);
    else refuse("数据没有声明坐标系，请填写源 EPSG 编号");

    OGRFeatureDefnH defn = G->OGR_L_GetLayerDefn(layer);
    const int count = G->OGR_FD_GetFieldCount(defn);
    struct Field {
        std::string name;
        OGRFieldType type;
        OGRFieldSubType subtype;
    };
    std::vector<Field> fields;
    for (int i = 0; i < count; ++i) {
        OGRFieldDefnH fd = G->OGR_FD_GetFieldDefn(defn, i);
        fields.push_back({G->OGR_Fld_GetNameRef(fd), G->OGR_Fld_GetType(fd), G->OGR_Fld_GetSubType(fd)});
        out.field_order.push_back(fields.back().name);
    }
    G->OGR_L_ResetReading(layer);
    for (std::uint64_t index = 0; index < limit; ++index) {
        watch.tick(index);
        // Each feature is owned by the caller and freed at the end of its turn. A null marks the
        // end of the layer, often before the limit.
        Feature f(G->OGR_L_GetNextFeature(layer));
        if (!f) break;
        Record r;
        for (int i = 0; i < count; ++i)
            r.properties.insert_or_assign(fields[static_cast<std::size_t>(i)].name,
                                          field_value(f.get(), i, fields[static_cast<std::size_t>(i)].type,
                                                      fields[static_cast<std::size_t>(i)].subtype));
        // Takes the geometry out of the feature, which would otherwise free it with itself. A
        // feature without one gives null, which linear passes on.
        r.geom = linear(Geom(G->OGR_F_StealGeometry(f.get())));
        out.records.push_back(std::move(r));
    }
    if (!arcgis) return out;

    // ArcGIS JSON: geometries from GDAL, attributes (object id included) from the document.
    const json::Array& source = arcgis->find("features")->as_array();
    // Compared against the reading limit, as the document may hold more: with 2000 features and a
    // cap of 500, 501 records are correct here.
    if (out.records.size() != std::min<std::uint64_t>(source.size(), limit)) refuse("ArcGIS 实际几何与属性数量不一致");
    std::optional<std::string> oid;
    // The field typed as object id decides; "objectIdFieldName" is consulted only when that gives
    // no name.
    if (const json::Value* declared = member(*arcgis, "fields"); declared && declared->is_array())
        for (const auto& field : declared->as_array()) {
            const json::Value* type = member(field, "type");
            const json::Value* name = member(field, "name");
            if (type && type->is_string() && type->as_string() == "esriFieldTypeOID") {
                if (name && name->is_string()) oid = name->as_string();
                break;
            }
        }
    if (!oid)
        if (const json::Value* name = member(*arcgis, "objectIdFieldName"); name && name->is_string()) oid = name->as_string();
    // Missing and null count as equal. Numbers are compared as doubles, so an id that one side
    // holds as an integer and the other as a real still matches.
    auto same_value = [](const json::Value* a, const json::Value* b) {
        if (!a || a->is_null()) return !b || b->is_null();
        if (!b) return false;
        if (a->is_number() && b->is_number()) return a->to_f64() == b->to_f64();
        return *a == *b;
    };
    for (std::size_t i = 0; i < out.records.size(); ++i) {
        json::Object attributes = source[i].find("attributes")->as_object();
        Record& r = out.records[i];
        if (oid) {
            // Geometry and attributes are paired by position alone. The object id, read once by
            // GDAL and once from the document, is what shows that both lists run in the same
            // order.
            const auto read_id = r.properties.find(*oid);
            const auto doc_id = attributes.find(*oid);
            if (!same_value(doc_id == attributes.end() ? nullptr : &doc_id->second,
                            read_id == r.properties.end() ? nullptr : &read_id->second))
                refuse("ArcGIS 实际几何与原始要素 ID 顺序不一致");
            if (doc_id != attributes.end()) r.id = doc_id->second;
        }
        // Has to come after the id was copied, since `doc_id` points into the object moved here.
        r.properties = std::move(attributes);
    }
    // The properties are the document's now, so the layer's field list no longer describes them;
    // run_export collects the names from the records.
    out.field_order.clear();
    return out;
}

// Chooses the reader: GeoJSON features are parsed here, ArcGIS JSON is read by GDAL with its
// attributes taken from the document, and everything else goes to GDAL alone.
Snapshot load_snapshot(const json::Value& request, const Watch& watch) {
    const json::Value* input = member(request, "inputPath");
    if (!input || !input->is_string()) broken("KeyError");
    const fs::path path = input->as_string();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) broken("FileNotFoundError");
    if (size > kMaxSnapshotBytes) refuse("在线数据超过 32 MiB");
    std::string extension = path.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    json::Value document;
    const json::Value* arcgis = nullptr;
    if (extension == ".json" || extension == ".geojson") {
        document = parse_json_file_text(read_file(path));
        if (is_geojson(document)) return geojson_snapshot(document, request, watch);
        if (is_arcgis(document)) {
            // With no features there is nothing to pair and no layer to open; only the reference
            // has to be worked out.
            if (document.find("features")->as_array().empty()) {
                Snapshot empty;
                if (auto crs = text_member(request, "sourceCrs")) {
                    empty.crs = *crs;
                    return empty;
                }
                const json::Value& reference = *document.find("spatialReference");
                const json::Value* code = nullptr;
                // The newer code is preferred: latestWkid 3857 beside wkid 102100 gives
                // "EPSG:3857". A 0 is treated as absent and the next key is tried.
                for (std::string_view key : {"latestWkid", "wkid"})
                    if (const json::Value* v = member(reference, key); truthy(v)) {
                        code = v;
                        break;
                    }
                empty.crs = !code ? "EPSG:4326" : code->is_string() ? "EPSG:" + code->as_string() : "EPSG:" + compact(*code);
                return empty;
            }
            // Points to the local document, which lives until gdal_snapshot has returned.
            arcgis = &document;
        }
    }
    return gdal_snapshot(path, request, arcgis, watch);
}

// ---- Writing

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Covers the open and the write as well, since a stream that failed earlier stays failed.
    // Without the flush, an error on buffered bytes would surface only in the destructor, where it
    // is lost.
    if (!out.flush()) broken("OSError");
}

// Writes at most `count` features, so the same function makes the full file and the preview. With
// none it still gives a complete collection with an empty list.
std::string collection_text(const json::Array& features, std::size_t count) {
    std::string text = "{\"features\":[";
    for (std::size_t i = 0; i < count && i < features.size(); ++i) {
        if (i) text += ',';
        text += compact(features[i]);
    }
    text += "],\"type\":\"FeatureCollection\"}";
    return text;
}

// Compares case-folded names: with "__TELLAN_FID" taken, "__tellan_fid" becomes "__tellan_fid_".
// Each turn lengthens the name, so the loop ends.
std::string unique_name(std::string base, const std::vector<std::string>& taken) {
    std::set<std::string> folded;
    for (const auto& t : taken) folded.insert(fold(t));
    while (folded.contains(fold(base))) base += "_";
    return base;
}

enum class ColumnKind { text, boolean, integer, real };
// How a stored text stands for the original value; none means that the column holds the value as
// it is. The others occur only with text columns.
enum class Encoding { none, json_text, decimal_text, feature_id };

struct Column {
    std::string name;
    ColumnKind kind;
    Encoding encoding;
};

// These strings go into "fieldEncodings" of the answer, where a reader learns how to decode a
// column, so changing one changes the output format.
std::string_view encoding_name(Encoding e) {
    switch (e) {
        case Encoding::json_text: return "json-text";
        case Encoding::decimal_text: return "decimal-text";
        case Encoding::feature_id: return "geojson-feature-id-json";
        case Encoding::none: break;
    }
    return "";
}

// Picks one type for a whole column from its non-null values, so the order of the tests matters:
// each later one assumes that the earlier ones failed.
Column column_for(const std::string& name, const std::vector<const json::Value*>& values) {
    auto all = [&](auto pred) { return std::ranges::all_of(values, pred); };
    // all_of is true for an empty list, so without this a column of nulls only would become
    // boolean. As it is, it ends up as plain text.
    const bool any = !values.empty();
    if (std::ranges::any_of(values, [](const json::Value* v) { return v->is_object() || v->is_array(); }))
        return {name, ColumnKind::text, Encoding::json_text};
    if (any && all([](const json::Value* v) { return v->is_bool(); })) return {name, ColumnKind::boolean, Encoding::none};
    if (any && all([](const json::Value* v) { return v->is_integer(); })) {
        // GeoPackage integers are signed 64-bit. One value of 9223372036854775808, just past the
        // maximum, turns the whole column into decimal text so that no digit is lost.
        const bool fits = all([](const json::Value* v) {
            return v->kind() == json::Kind::signed_integer ||
                   v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        });
        return fits ? Column{name, ColumnKind::integer, Encoding::none} : Column{name, ColumnKind::text, Encoding::decimal_text};
    }
    // Integers mixed with fractions: 1 and 2.5 are stored as 1.0 and 2.5.
    if (any && all([](const json::Value* v) { return v->is_number(); })) return {name, ColumnKind::real, Encoding::none};
    if (all([](const json::Value* v) { return v->is_string(); })) return {name, ColumnKind::text, Encoding::none};
    // Mixed scalars, such as true beside "x", keep their types as JSON text: true and "x" with its
    // quotes.
    return {name, ColumnKind::text, Encoding::json_text};
}

// What a column holds for one value: null, a text, an integer or a real.
struct Cell {
    enum { null, text, integer, real } kind = null;
    std::string s;
    std::int64_t i = 0;
    double d = 0;
};

Cell cell_of(const json::Value* v, const Column& c) {
    Cell out;
    if (!v || v->is_null()) return out;
    if (c.encoding == Encoding::json_text || c.encoding == Encoding::feature_id) {
        out.kind = Cell::text;
        out.s = compact(*v);
    } else if (c.encoding == Encoding::decimal_text) {
        out.kind = Cell::text;
        out.s = std::to_string(v->as_u64());
    } else if (c.kind == ColumnKind::real) {
        out.kind = Cell::real;
        out.d = v->to_f64();
        // SQLite stores NaN as NULL, so expecting a number would make the check after writing
        // fail.
        if (std::isnan(out.d)) out.kind = Cell::null;
    } else if (c.kind == ColumnKind::boolean) {
        out.kind = Cell::integer;
        out.i = v->as_bool() ? 1 : 0;
    } else if (c.kind == ColumnKind::integer) {
        out.kind = Cell::integer;
        // An unsigned value reaches this only after column_for found the whole column within the
        // signed range, so the cast keeps it.
        out.i = v->kind() == json::Kind::signed_integer ? v->as_i64() : static_cast<std::int64_t>(v->as_u64());
    } else {
        out.kind = Cell::text;
        out.s = v->as_string();
    }
    return out;
}

struct GpkgWritten {
    json::Object encodings;
    // Name of the column that holds the original ids, unset when no record had one.
    std::optional<std::string> source_id;
};

GpkgWritten write_gpkg(const fs::path& path, const std::vector<Record>& records, const std::vector<std::string>& names,
                       OGRSpatialReferenceH target, const Watch& watch) {
    std::set<std::string> folded;
    for (const auto& name : names) {
        // Names are passed to GDAL as C strings, so a zero byte would silently cut one short.
        if (name.empty() || name.find('\0') != std::string::npos) refuse("数据包含无效的属性字段名");
        // SQLite ignores case in column names, so "Name" and "name" cannot stand side by side in
        // one table.
        if (!folded.insert(fold(name)).second) refuse("GeoPackage 不支持仅大小写不同的重复字段；请选择 GeoJSON");
    }
    std::vector<Column> plan;
    for (const auto& name : names) {
        std::vector<const json::Value*> values;
        for (const Record& r : records)
            if (auto it = r.properties.find(name); it != r.properties.end() && !it->second.is_null()) values.push_back(&it->second);
        plan.push_back(column_for(name, values));
    }
    std::vector<std::string> columns = names;
    GpkgWritten written;
    // One record with an id is enough for the column; records without one get null there.
    if (std::ranges::any_of(records, [](const Record& r) { return r.id.has_value(); })) {
        written.source_id = unique_name("__tellan_source_id", columns);
        columns.push_back(*written.source_id);
        plan.push_back({*written.source_id, ColumnKind::text, Encoding::feature_id});
    }
    for (const Column& c : plan)
        if (c.encoding != Encoding::none) written.encodings[c.name] = std::string(encoding_name(c.encoding));
    const std::string geometry_name = unique_name("__tellan_geometry", columns);
    std::vector<std::string> with_geometry = columns;
    with_geometry.push_back(geometry_name);
    // Chosen last, against the properties, the id column and the geometry column, since all of
    // them share one table.
    const std::string fid_name = unique_name("__tellan_fid", with_geometry);

    // The cells once: the same values are written and then compared with what is read back.
    std::vector<std::vector<Cell>> rows(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        rows[r].reserve(plan.size());
        for (const Column& c : plan) {
            // The id is kept beside the properties, not among them, so it is fetched apart. It is
            // JSON text, which keeps the number 7 and the string "7" distinct.
            if (c.encoding == Encoding::feature_id) {
                rows[r].push_back(cell_of(records[r].id ? &*records[r].id : nullptr, c));
                continue;
            }
            auto it = records[r].properties.find(c.name);
            rows[r].push_back(cell_of(it == records[r].properties.end() ? nullptr : &it->second, c));
        }
    }

    {
        GDALDriverH driver = G->GDALGetDriverByName("GPKG");
        if (!driver) broken("DriverError");
        Dataset ds(G->GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!ds) broken("DriverError");
        // Both strings need names of their own, because `options` only points into them while the
        // layer is created.
        const std::string fid_option = "FID=" + fid_name;
        const std::string geometry_option = "GEOMETRY_NAME=" + geometry_name;
        const char* options[] = {fid_option.c_str(), geometry_option.c_str(), nullptr};
        // The layer's geometry type is left open, since one snapshot may mix points, lines and
        // polygons.
        OGRLayerH layer = G->GDALDatasetCreateLayer(ds.get(), "features", target, wkbUnknown, const_cast<char**>(options));
        if (!layer) broken("SchemaError");
        for (const Column& c : plan) {
            const OGRFieldType type = c.kind == ColumnKind::real      ? OFTReal
                                      : c.kind == ColumnKind::text    ? OFTString
                                      : c.kind == ColumnKind::integer ? OFTInteger64
                                                                      : OFTInteger;
            OGRFieldDefnH fd = G->OGR_Fld_Create(c.name.c_str(), type);
            if (c.kind == ColumnKind::boolean) G->OGR_Fld_SetSubType(fd, OFSTBoolean);
            const OGRErr made = G->OGR_L_CreateField(layer, fd, TRUE);
            // The layer keeps its own copy of the definition, so this one is freed whether or not
            // the field was made.
            G->OGR_Fld_Destroy(fd);
            if (made != OGRERR_NONE) broken("SchemaError");
        }
        OGRFeatureDefnH defn = G->OGR_L_GetLayerDefn(layer);
        // A single transaction around all inserts spares SQLite a commit per feature.
        if (G->GDALDatasetStartTransaction(ds.get(), FALSE) != OGRERR_NONE) broken("TransactionError");
        for (std::size_t r = 0; r < records.size(); ++r) {
            watch.tick(r);
            Feature f(G->OGR_F_Create(defn));
            for (std::size_t k = 0; k < plan.size(); ++k) {
                const Cell& cell = rows[r][k];
                // Fields were created in plan order on a new layer, so the plan index is the field
                // index. A null cell sets nothing.
                const int i = static_cast<int>(k);
                if (cell.kind == Cell::text) G->OGR_F_SetFieldString(f.get(), i, cell.s.c_str());
                else if (cell.kind == Cell::integer) G->OGR_F_SetFieldInteger64(f.get(), i, cell.i);
                else if (cell.kind == Cell::real) G->OGR_F_SetFieldDouble(f.get(), i, cell.d);
            }
            // Copies the geometry, so the record still has its own to compare with after reading
            // back.
            if (records[r].geom) G->OGR_F_SetGeometry(f.get(), records[r].geom.get());
            if (G->OGR_L_CreateFeature(layer, f.get()) != OGRERR_NONE) broken("WriteError");
        }
        if (G->GDALDatasetCommitTransaction(ds.get()) != OGRERR_NONE) broken("TransactionError");
    }

    const char* drivers[] = {"GPKG", nullptr};
    Dataset check(G->GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr));
    if (!check) broken("DriverError");
    OGRLayerH layer = G->GDALDatasetGetLayerByName(check.get(), "features");
    if (!layer) broken("ValueError");
    OGRFeatureDefnH defn = G->OGR_L_GetLayerDefn(layer);
    std::set<std::string> read_fields;
    std::vector<int> index_of(plan.size(), -1);
    // The feature id and the geometry column are not listed among these fields, so the set must
    // equal the written columns exactly.
    for (int i = 0; i < G->OGR_FD_GetFieldCount(defn); ++i) read_fields.insert(G->OGR_Fld_GetNameRef(G->OGR_FD_GetFieldDefn(defn, i)));
    for (std::size_t k = 0; k < plan.size(); ++k)
        for (int i = 0; i < G->OGR_FD_GetFieldCount(defn); ++i)
            if (plan[k].name == G->OGR_Fld_GetNameRef(G->OGR_FD_GetFieldDefn(defn, i))) index_of[k] = i;
    // TRUE demands a real count where the layer has none at hand.
    if (G->OGR_L_GetFeatureCount(layer, TRUE) != static_cast<GIntBig>(records.size()) ||
        read_fields != std::set<std::string>(columns.begin(), columns.end()))
        refuse("GeoPackage 重新读取的字段或要素数量不一致");
    OGRSpatialReferenceH read_srs = G->OGR_L_GetSpatialRef(layer);
    if (!read_srs || !G->OSRIsSame(read_srs, target)) refuse("GeoPackage 坐标系核验失败");

    G->OGR_L_ResetReading(layer);
    std::size_t r = 0;
    for (Feature f(G->OGR_L_GetNextFeature(layer)); f; f.reset(G->OGR_L_GetNextFeature(layer)), ++r) {
        watch.tick(r);
        if (r >= records.size()) refuse("GeoPackage 坐标系核验失败");
        OGRGeometryH back = G->OGR_F_GetGeometryRef(f.get());
        OGRGeometryH written_geom = records[r].geom.get();
        // The double negation compares presence only: one side has a geometry and the other does
        // not.
        if (!written_geom != !back) refuse("GeoPackage 几何核验失败");
        if (written_geom && !same_coordinates(written_geom, back)) refuse("GeoPackage 几何核验失败");
    }
    // The loop stops at the first null, so a layer that ended early is noticed here; the test
    // within the loop catches extra features.
    if (r != records.size()) refuse("GeoPackage 坐标系核验失败");

    // Attributes in a pass of their own without the geometry, which a field called
    // "geometry" would otherwise meet.
    const char* ignored[] = {"OGR_GEOMETRY", nullptr};
    // The earlier pass has consumed the cursor, so the reading is reset after the geometry is
    // switched off.
    G->OGR_L_SetIgnoredFields(layer, ignored);
    G->OGR_L_ResetReading(layer);
    r = 0;
    for (Feature f(G->OGR_L_GetNextFeature(layer)); f && r < records.size(); f.reset(G->OGR_L_GetNextFeature(layer)), ++r) {
        watch.tick(r);
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const Cell& cell = rows[r][k];
            const int i = index_of[k];
            const bool present = i >= 0 && G->OGR_F_IsFieldSetAndNotNull(f.get(), i);
            // A null has to come back as null: an empty string or a zero in its place is a
            // failure.
            if (cell.kind == Cell::null) {
                if (present) refuse("GeoPackage 空属性核验失败");
                continue;
            }
            // Exact comparison, without a tolerance: SQLite keeps reals as 8-byte doubles, so they
            // should return unchanged.
            const bool same = present && (cell.kind == Cell::text      ? cell.s == G->OGR_F_GetFieldAsString(f.get(), i)
                                          : cell.kind == Cell::integer ? cell.i == G->OGR_F_GetFieldAsInteger64(f.get(), i)
                                                                       : cell.d == G->OGR_F_GetFieldAsDouble(f.get(), i));
            if (!same) refuse("GeoPackage 属性核验失败");
        }
    }
    return written;
}

json::Value asset(const fs::path& directory, std::string_view name, std::string_view kind) {
    const fs::path path = directory / name;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) broken("OSError");
    if (size > kMaxAssetBytes) refuse("单个导出文件超过 256 MiB");
    std::ifstream in(path, std::ios::binary);
    Sha256 digest;
    std::vector<char> block(1 << 20);
    // Hashes in 1 MiB blocks, so a file near the limit is never held whole. The last read usually
    // ends short and fails the stream, but gcount still tells how many bytes count.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0) digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The path is only the name within the export directory.
    return json::object({{"kind", kind}, {"path", name}, {"sha256", digest.hex()}, {"size", static_cast<std::uint64_t>(size)}});
}

bool count_differs(const json::Value& expected, std::size_t count) {
    // A boolean is counted as a number, true as 1 and false as 0. A value that is neither boolean
    // nor number always differs.
    if (expected.is_bool()) return (expected.as_bool() ? 1u : 0u) != count;
    if (expected.is_number()) return expected.to_f64() != static_cast<double>(count);
    return true;
}

json::Value run_export(const json::Value& request, const Watch& watch) {
    const std::string target_given = text_member(request, "targetCrs").value_or("EPSG:4326");
    Srs target = srs_from(target_given);
    Srs wgs = wgs84();
    std::vector<std::string> outputs;
    if (const json::Value* o = member(request, "outputs"); o && o->is_array())
        for (const auto& v : o->as_array())
            if (v.is_string()) outputs.push_back(v.as_string());
    const bool geojson_out = std::ranges::find(outputs, "geojson") != outputs.end();
    const bool gpkg_out = std::ranges::find(outputs, "gpkg") != outputs.end();
    // GeoJSON is written in WGS84 only, so another target is accepted when the outputs are exactly
    // one "gpkg". The test comes before any data is read.
    if (!same_crs(target.get(), wgs.get()) && outputs != std::vector<std::string>{"gpkg"})
        refuse("GeoJSON 固定为 WGS84；其他坐标系请选择 GeoPackage");

    Snapshot snapshot = load_snapshot(request, watch);
    const json::Value* max = member(request, "maxFeatures");
    if (!max || !max->is_integer()) broken("KeyError");
    // The counterpart of the extra record read by gdal_snapshot: a layer over the cap is refused
    // as a whole, never shortened.
    if (snapshot.records.size() > max->as_u64()) refuse("要素超过计划上限，未导出截断的数据");
    if (const json::Value* expected = member(request, "expectedFeatures"); expected && count_differs(*expected, snapshot.records.size()))
        refuse("实际读取的要素数量与服务结果不一致");
    // Taken before clipping and dissolving; both the answer and the dissolved feature report this
    // number.
    const std::size_t source_count = snapshot.records.size();

    Srs source = srs_from(snapshot.crs);
    const bool dissolve = truthy(member(request, "dissolve"));
    std::vector<Record> records = std::move(snapshot.records);
    // Validation, clipping, dissolving, bounds and GeoJSON all work in WGS84, so the move comes
    // first; another target is applied only to copies later.
    transform_all(records, source.get(), wgs.get(), watch, {});
    for (std::size_t i = 0; i < records.size(); ++i) {
        watch.tick(i);
        OGRGeometryH g = records[i].geom.get();
        if (g && (!valid_geometry(g, dissolve) || !inside_wgs84(g))) refuse("几何无效或转换后的坐标超出 WGS84 范围");
    }

    if (Geom mask = clip_mask(request)) {
        // Clipping selects and does not cut: a feature that touches the mask stays whole. Features
        // without a geometry are dropped, but only when there is a mask.
        std::erase_if(records, [&](const Record& r) {
            return !r.geom || is_empty(r.geom.get()) || !G->OGR_G_Intersects(r.geom.get(), mask.get());
        });
    }

    if (dissolve) {
        // The union takes polygons only. This also catches the case where clipping has left no
        // record.
        if (records.empty() || std::ranges::any_of(records, [](const Record& r) {
                return !r.geom || is_empty(r.geom.get()) || !is_polygonal(r.geom.get());
            }))
            refuse("融合需要非空的有效面数据");
        Geom all(G->OGR_G_CreateGeometry(wkbMultiPolygon));
        for (const Record& r : records) {
            // Multipolygons are taken apart because the cascaded union expects one flat
            // multipolygon. AddGeometry copies, so the records keep their parts.
            if (flat_type(r.geom.get()) == wkbPolygon) G->OGR_G_AddGeometry(all.get(), r.geom.get());
            else
                for (int i = 0; i < G->OGR_G_GetGeometryCount(r.geom.get()); ++i)
                    G->OGR_G_AddGeometry(all.get(), G->OGR_G_GetGeometryRef(r.geom.get(), i));
        }
        Geom union_geom(G->OGR_G_UnionCascaded(all.get()));
        if (!union_geom || is_empty(union_geom.get()) || !G->OGR_G_IsValid(union_geom.get()) || !is_polygonal(union_geom.get()))
            refuse("融合未生成有效面，未提交成果");
        records.clear();
        Record merged;
        merged.properties["sourceFeatureCount"] = static_cast<std::uint64_t>(source_count);
        merged.geom = std::move(union_geom);
        records.push_back(std::move(merged));
        // The merged feature has only its count as a property; the source's field names would
        // otherwise appear as empty columns.
        snapshot.field_order.clear();
    }

    // Property names in first-seen order: the layer's own order where GDAL read it.
    std::vector<std::string> names;
    {
        std::set<std::string> seen;
        for (const auto& n : snapshot.field_order)
            if (seen.insert(n).second) names.push_back(n);
        // Adds names the layer did not list. For GeoJSON and ArcGIS sources the field order is
        // empty, so all names come from here.
        for (const Record& r : records)
            for (const auto& [key, value] : r.properties)
                if (seen.insert(key).second) names.push_back(key);
    }

    // The GeoJSON form of every feature for the GeoJSON file; the preview needs the first ones only.
    const std::size_t in_geojson = geojson_out ? records.size() : std::min(records.size(), kPreviewFeatures);
    json::Array exported;
    exported.reserve(in_geojson);
    for (std::size_t i = 0; i < in_geojson; ++i) {
        watch.tick(i);
        // The GeoJSON files turn rings by the right-hand rule whatever the source wrote (ArcGIS
        // writes outer rings clockwise); the GeoPackage keeps the source's rings.
        json::Value geometry = records[i].geom ? geojson_of(records[i].geom.get()) : json::Value();
        core::orient_geojson_rings(geometry);
        json::Object item{{"type", "Feature"}, {"properties", json::Value(records[i].properties)},
                          {"geometry", std::move(geometry)}};
        // Left out when unset, so a feature without an id does not gain a null one.
        if (records[i].id) item.emplace("id", *records[i].id);
        exported.emplace_back(std::move(item));
    }

    const json::Value* directory_value = member(request, "directory");
    if (!directory_value || !directory_value->is_string()) broken("KeyError");
    const fs::path directory = directory_value->as_string();
    json::Array warnings;
    GpkgWritten gpkg;
    if (geojson_out) {
        const std::string text = collection_text(exported, exported.size());
        write_text(directory / "features.geojson", text);
        // Both texts go through the same parser and are compared as values, so this shows that the
        // file on disk holds what was built in memory.
        if (parse_json_file_text(read_file(directory / "features.geojson")) != parse_json_file_text(text))
            refuse("GeoJSON 重新读取核验失败");
    }
    if (gpkg_out) {
        const bool moved = !same_crs(wgs.get(), target.get());
        if (moved) {
            // Works on clones, because the bounds and geometry types in the answer are still taken
            // from the WGS84 records.
            std::vector<Record> projected;
            projected.reserve(records.size());
            for (const Record& r : records)
                projected.push_back({r.properties, r.id, r.geom ? Geom(G->OGR_G_Clone(r.geom.get())) : nullptr});
            transform_all(projected, wgs.get(), target.get(), watch, "指定投影不适用于当前范围");
            // A transformation can report success and still leave infinite coordinates, so the
            // bounds are tested as well.
            for (const Record& r : projected)
                if (r.geom && !is_empty(r.geom.get()) && !finite_bounds(envelope(r.geom.get()))) refuse("指定投影不适用于当前范围");
            gpkg = write_gpkg(directory / "features.gpkg", projected, names, target.get(), watch);
        } else {
            gpkg = write_gpkg(directory / "features.gpkg", records, names, target.get(), watch);
        }
        if (!gpkg.encodings.empty())
            warnings.emplace_back("GeoPackage 的复杂属性及原始要素 ID 按清单中的编码保存为文本；GeoJSON 保留原属性对象。");
    }
    // Last look at cancellation and deadline; writing the preview and hashing the files run to
    // their end.
    watch.now();
    write_text(directory / "preview.geojson", collection_text(exported, kPreviewFeatures));

    json::Array assets;
    if (geojson_out) assets.push_back(asset(directory, "features.geojson", "geojson"));
    if (gpkg_out) assets.push_back(asset(directory, "features.gpkg", "gpkg"));
    assets.push_back(asset(directory, "preview.geojson", "preview"));

    // Stays null when no record has a non-empty geometry. The numbers are WGS84 degrees, whatever
    // the output reference is.
    json::Value bounds;
    std::set<std::string> types;
    {
        OGREnvelope all{};
        bool any = false;
        for (const Record& r : records) {
            if (!r.geom || is_empty(r.geom.get())) continue;
            const OGREnvelope e = envelope(r.geom.get());
            // The first envelope seeds the total, so the starting values of `all` never enter the
            // result.
            if (!any) all = e;
            all.MinX = std::min(all.MinX, e.MinX);
            all.MinY = std::min(all.MinY, e.MinY);
            all.MaxX = std::max(all.MaxX, e.MaxX);
            all.MaxY = std::max(all.MaxY, e.MaxY);
            any = true;
            types.insert(std::string(type_name(r.geom.get())));
        }
        if (any) bounds = json::array({all.MinX, all.MinY, all.MaxX, all.MaxY});
    }
    json::Array fields(names.begin(), names.end());
    json::Array geometry_types(types.begin(), types.end());
    const std::uint64_t count = records.size();
    // Reached only when each check above has passed, since a failed one throws; that is why the
    // verification members can be fixed values.
    return json::object({
        {"featureCount", count},
        {"sourceFeatureCount", static_cast<std::uint64_t>(source_count)},
        {"dissolved", dissolve},
        {"attributePolicy", dissolve ? "union-source-count" : "preserve"},
        {"sourceCrs", snapshot.crs},
        {"outputCrs", crs_text(target.get(), target_given)},
        {"bounds", std::move(bounds)},
        {"fields", json::Value(std::move(fields))},
        {"geometryTypes", json::Value(std::move(geometry_types))},
        {"verification", json::object({{"engine", "managed-gdal"},
                                       {"formatReadback", true},
                                       {"featureCount", true},
                                       {"crs", true},
                                       {"geometry", true},
                                       {"attributes", true},
                                       {"independentSystemGdalRequired", false}})},
        {"previewFeatureCount", std::min<std::uint64_t>(kPreviewFeatures, count)},
        {"previewTruncated", count > kPreviewFeatures},
        {"fieldEncodings", json::Value(std::move(gpkg.encodings))},
        {"sourceIdField", gpkg.source_id ? json::Value(*gpkg.source_id) : json::Value()},
        {"warnings", json::Value(std::move(warnings))},
        {"assets", json::Value(std::move(assets))},
    });
}

}  // namespace

// The only entry point: prepares GDAL, runs the export and turns each exception into an outcome.
// Stops carry just their end, while failures are answered with an error object, so a caller must
// look for "error" in an answer.
VectorExportOutcome export_vector_snapshot(const json::Value& request, const VectorExportControl& control) {
    G = gdal_library();
    if (!G) return {VectorExportEnd::unavailable, {}};
    // Comes after the null test because it calls through G, and outlives the try block, so
    // messages from handles freed during unwinding are silenced too.
    QuietErrors quiet;
    const Watch watch(control);
    try {
        return {VectorExportEnd::answered, run_export(request, watch)};
    } catch (const ExportStopped& stopped) {
        return {stopped.end, {}};
    } catch (const ExportFailure& failure) {
        json::Object error{{"error", failure.message}};
        if (!failure.type.empty()) error.emplace("type", failure.type);
        return {VectorExportEnd::answered, json::Value(std::move(error))};
    } catch (const std::exception& e) {
        // Anything unexpected, such as a failed allocation, gets the general message; the
        // exception's own text is not passed on.
        return {VectorExportEnd::answered, json::object({{"error", kGeneralError}, {"type", "InternalError"}})};
    }
}

}  // namespace tellan::online_exports
