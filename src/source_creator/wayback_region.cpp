/*
 * Checks tool arguments, maps zoom levels to metadata layers and does the polygon arithmetic
 * behind comparing two releases. Regions are converted to GEOS geometries, dissolved, combined and
 * converted back to plain rings, so no GEOS type leaves the unnamed namespace. Each thread works
 * with its own GEOS context. The comparison groups footprints by date, provider and resolution,
 * finds where both releases agree and subtracts that from the area; the result can then be
 * filtered and validated as a boundary.
 */
#include "source_creator/wayback_region.hpp"

#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <tuple>

#include "source_creator/page_text.hpp"

namespace tellan::source_creator {
namespace {

// The latitude at which the square Web Mercator map ends.
constexpr double kLatitudeLimit = 85.05112878;
// Also the last index of the table in metadata_layer and the maxZoom of a registered source.
constexpr std::uint64_t kMaxZoom = 22;

// ---- arguments -------------------------------------------------------------------------

bool digits(std::string_view s) {
    // An empty text passes, so the caller has to check the length itself, as exact_date does.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The text as strptime("%Y-%m-%d") reads it and strftime writes it back: four digits of a
// year from 1000 on, then a real month and day, nothing else.
bool exact_date(std::string_view s) {
    // Length and dashes come first so that the substr offsets exist; the digit test then ensures
    // std::stoi cannot throw.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
    const int year = std::stoi(std::string(s.substr(0, 4)));
    const int month = std::stoi(std::string(s.substr(5, 2)));
    const int day = std::stoi(std::string(s.substr(8, 2)));
    // The month range must be settled before it indexes kDays below.
    if (year < 1000 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By the Gregorian rule 2024-02-29 and 2000-02-29 are accepted, while 1900-02-29 is refused
    // because 1900 is divisible by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Shared by the two public readers, which differ only in the error code. An absent key is a
// success holding no date, so callers must test both the result and the optional inside it.
Result<std::optional<std::string>> date_argument(const json::Value& arguments, std::string_view key,
                                                 const char* code) {
    const json::Value* value = arguments.is_object() ? arguments.find(key) : nullptr;
    if (!value) return std::optional<std::string>();
    if (!value->is_string() || !exact_date(value->as_string())) return fail(code, "日期须为 YYYY-MM-DD");
    return std::optional<std::string>(value->as_string());
}

// ---- GEOS ------------------------------------------------------------------------------

// A failed operation says so through its result; GEOS's own text is not needed.
void quiet(const char*, ...) {}

// Owns one GEOS context, which must outlive the geometries made with it because they are destroyed
// through the same handle.
struct Geos {
    GEOSContextHandle_t h = GEOS_init_r();
    Geos() {
        GEOSContext_setErrorHandler_r(h, quiet);
        GEOSContext_setNoticeHandler_r(h, quiet);
    }
    ~Geos() { GEOS_finish_r(h); }
};

// Carries the context handle because the reentrant GEOS calls need it even to free a geometry.
struct Deleter {
    GEOSContextHandle_t h;
    void operator()(GEOSGeometry* g) const {
        if (g) GEOSGeom_destroy_r(h, g);
    }
};
using Geom = std::unique_ptr<GEOSGeometry, Deleter>;

// Translates between the core polygon types and GEOS. Raw pointers are passed only where GEOS
// takes ownership or lends a part of a larger geometry; results are otherwise held in Geom.
class Planar {
public:
    // A null from a failed GEOS call is allowed and gives an empty Geom, so callers test the
    // pointer rather than an error code.
    Geom own(GEOSGeometry* g) const { return Geom(g, Deleter{geos_.h}); }

    // The caller owns the returned ring, or gets null when it is degenerate.
    GEOSGeometry* ring(const core::Ring& positions) const {
        core::Ring closed = positions;
        if (!closed.empty() && closed.front() != closed.back()) closed.push_back(closed.front());
        // Four closed positions make a triangle, the smallest ring with an area.
        if (closed.size() < 4) return nullptr;
        GEOSCoordSequence* seq = GEOSCoordSeq_create_r(geos_.h, static_cast<unsigned>(closed.size()), 2);
        if (!seq) return nullptr;
        for (unsigned i = 0; i < closed.size(); ++i) GEOSCoordSeq_setXY_r(geos_.h, seq, i, closed[i][0], closed[i][1]);
        // The new ring takes over the coordinate sequence, so it is not freed here.
        return GEOSGeom_createLinearRing_r(geos_.h, seq);
    }

    // One polygon, made valid when it is not; nothing for a degenerate exterior.
    Geom polygon(const core::Polygon& rings) const {
        if (rings.empty()) return own(nullptr);
        GEOSGeometry* shell = ring(rings.front());
        if (!shell) return own(nullptr);
        std::vector<GEOSGeometry*> holes;
        // Index 0 is the exterior. A degenerate hole is left out without giving up the polygon.
        for (std::size_t i = 1; i < rings.size(); ++i)
            if (GEOSGeometry* hole = ring(rings[i])) holes.push_back(hole);
        // GEOS takes over the shell and the holes but not the array that lists them, so the vector
        // can simply go out of scope.
        Geom made = own(GEOSGeom_createPolygon_r(geos_.h, shell, holes.data(), static_cast<unsigned>(holes.size())));
        // GEOSisValid_r returns 2 on an exception, so comparing with 1 sends that case to repair
        // as well. The repaired geometry may be a multipolygon or a collection, which collect()
        // can unpack.
        if (made && GEOSisValid_r(geos_.h, made.get()) != 1) made = own(GEOSMakeValid_r(geos_.h, made.get()));
        return made;
    }

    // The union of the given polygons as one clean geometry.
    Geom dissolve(const std::vector<const MultiPolygon*>& parts) const {
        // Raw pointers, because release() hands each polygon on to the collection created below,
        // which then frees them.
        std::vector<GEOSGeometry*> members;
        for (const MultiPolygon* part : parts)
            for (const auto& p : *part)
                if (Geom g = polygon(p)) members.push_back(g.release());
        Geom collection = own(GEOSGeom_createCollection_r(geos_.h, GEOS_GEOMETRYCOLLECTION, members.data(),
                                                          static_cast<unsigned>(members.size())));
        if (!collection) return empty();
        Geom merged = own(GEOSUnaryUnion_r(geos_.h, collection.get()));
        return merged ? std::move(merged) : empty();
    }
    Geom dissolve(const MultiPolygon& region) const { return dissolve(std::vector<const MultiPolygon*>{&region}); }

    Geom empty() const { return own(GEOSGeom_createEmptyPolygon_r(geos_.h)); }

    MultiPolygon polygons(const GEOSGeometry* g) const {
        MultiPolygon out;
        if (g) collect(g, out);
        return out;
    }

    GEOSContextHandle_t handle() const { return geos_.h; }

private:
    // Copies the coordinates out, since the sequence belongs to the ring and goes away with it.
    core::Ring positions(const GEOSGeometry* ring) const {
        core::Ring out;
        const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(geos_.h, ring);
        unsigned size = 0;
        if (!seq || !GEOSCoordSeq_getSize_r(geos_.h, seq, &size)) return out;
        for (unsigned i = 0; i < size; ++i) {
            double x = 0, y = 0;
            GEOSCoordSeq_getXY_r(geos_.h, seq, i, &x, &y);
            out.push_back({x, y});
        }
        return out;
    }
    // Flattens nested results and keeps only polygons. Points and lines are dropped, so two
    // rectangles that share just an edge intersect in no polygon at all.
    void collect(const GEOSGeometry* g, MultiPolygon& out) const {
        const int type = GEOSGeomTypeId_r(geos_.h, g);
        if (type == GEOS_POLYGON) {
            if (GEOSisEmpty_r(geos_.h, g) == 1) return;
            core::Polygon polygon{positions(GEOSGetExteriorRing_r(geos_.h, g))};
            const int holes = GEOSGetNumInteriorRings_r(geos_.h, g);
            // Holes follow the exterior, the same layout that polygon() reads back.
            for (int i = 0; i < holes; ++i) polygon.push_back(positions(GEOSGetInteriorRingN_r(geos_.h, g, i)));
            out.push_back(std::move(polygon));
        } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
            // The members are borrowed from `g`, so they are neither wrapped in a Geom nor freed.
            const int n = GEOSGetNumGeometries_r(geos_.h, g);
            for (int i = 0; i < n; ++i) collect(GEOSGetGeometryN_r(geos_.h, g, i), out);
        }
    }

    Geos geos_;
};

// A GEOS context must not be used by two threads at once, and read_capture_footprint_pair clips on
// two threads. One instance per thread avoids locking and the cost of a context per operation.
Planar& planar() {
    thread_local Planar p;
    return p;
}

// Snapping grid of the second attempt when an exact operation fails on nearly coincident edges.
constexpr double kSnapGrid = 1e-12;

// An operation that fails even on the grid errs towards change: an intersection gives nothing
// and a difference keeps all of `a`.
MultiPolygon combine(const MultiPolygon& a, const MultiPolygon& b, bool intersect) {
    Planar& p = planar();
    // Both sides are dissolved first, since overlapping polygons within one region would not form
    // a valid operand.
    Geom ga = p.dissolve(a), gb = p.dissolve(b);
    const auto h = p.handle();
    // Null means the operation failed; an intersection that is merely empty is a non-null geometry
    // and does not trigger the second attempt.
    Geom out = p.own(intersect ? GEOSIntersection_r(h, ga.get(), gb.get()) : GEOSDifference_r(h, ga.get(), gb.get()));
    if (!out)
        out = p.own(intersect ? GEOSIntersectionPrec_r(h, ga.get(), gb.get(), kSnapGrid)
                              : GEOSDifferencePrec_r(h, ga.get(), gb.get(), kSnapGrid));
    if (!out) return intersect ? MultiPolygon{} : p.polygons(ga.get());
    return p.polygons(out.get());
}

// Shoelace formula, with the sign removed so that ring direction does not matter. A closed 2 by 1
// rectangle sums to 4 and gives 2.
double ring_area(const core::Ring& ring) {
    if (ring.size() < 3 || ring.front() != ring.back()) return 0;
    double twice = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        twice += ring[i][0] * ring[i + 1][1] - ring[i + 1][0] * ring[i][1];
    return std::abs(twice) / 2;
}

// The resolution is not required: a footprint without one still counts, and matches only others
// without one.
bool dated(const CaptureFootprint& f) { return f.captureDate && !f.provider.empty(); }

}  // namespace

Result<std::optional<std::string>> wayback_date_argument(const json::Value& arguments, std::string_view key) {
    return date_argument(arguments, key, "WAYBACK_ARGUMENTS");
}

Result<std::optional<std::string>> history_date_argument(const json::Value& arguments, std::string_view key) {
    return date_argument(arguments, key, "INVALID_HISTORY_ARGUMENTS");
}

// Goes by the kind of the JSON value, so a floating-point number is refused even when its value is
// whole.
std::optional<std::uint64_t> whole_number(const json::Value* value) {
    if (!value || value->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return value->as_u64();
}

Result<WaybackArea> wayback_area_arguments(const json::Value& arguments) {
    const json::Value* bounds = arguments.is_object() ? arguments.find("bounds") : nullptr;
    if (!bounds || !bounds->is_array() || bounds->as_array().size() != 4)
        return fail("WAYBACK_ARGUMENTS", "请提供四个 WGS84 边界坐标");
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const json::Value& n = bounds->as_array()[i];
        if (!n.is_number()) return fail("WAYBACK_ARGUMENTS", "请提供四个 WGS84 边界坐标");
        v[i] = n.to_f64();
    }
    const auto [west, south, east, north] = v;
    // Comparisons are made on the numbers as given, without wrapping: [170, -10, -170, 10] fails
    // because west is not below east. The width must stay under 180 degrees, so exactly half the
    // globe is refused too.
    const bool ok = std::isfinite(west) && std::isfinite(south) && std::isfinite(east) && std::isfinite(north) &&
                    west >= -180 && east <= 180 && south >= -kLatitudeLimit && east - west < 180 && south < north &&
                    west < east && north <= kLatitudeLimit;
    if (!ok) return fail("WAYBACK_ARGUMENTS", "区域范围无效，跨日期变更线的范围需拆分");
    // `arguments` is known to be an object here, because `bounds` was found in it.
    const auto zoom = whole_number(arguments.find("zoom"));
    if (!zoom || *zoom > kMaxZoom) return fail("WAYBACK_ARGUMENTS", "请提供 0–22 的缩放级别");
    return WaybackArea{west, south, east, north, static_cast<std::uint8_t>(*zoom)};
}

unsigned metadata_layer(std::uint8_t zoom) {
    static constexpr unsigned kLayers[] = {12, 12, 12, 12, 12, 12, 12, 12, 12, 11, 10, 9,
                                           9,  7,  6,  6,  5,  4,  3,  3,  2,  1,  0};
    // The table has 23 entries, for zooms 0 to 22, and higher values are clamped to the last.
    // Layer numbers fall as the zoom rises: zoom 5 uses layer 12, zoom 17 layer 4 and zoom 22
    // layer 0.
    return kLayers[zoom > 22 ? 22 : zoom];
}

// The id is derived from the release id alone, so a release gets the same source id each time:
// release `10` becomes `wayback-10`.
json::Value wayback_source_parameters(const records::Release& release) {
    return json::object({{"id", "wayback-" + release.releaseId},
                         {"name", "Esri 历史影像 " + release.releaseDate},
                         {"urlTemplate", replace_all(release.tileUrl, kWaybackTileHost, kWaybackAlternateTileHost)},
                         {"scheme", "XYZ"},
                         {"tileSize", std::uint64_t{256}},
                         {"minZoom", std::uint64_t{0}},
                         {"maxZoom", std::uint64_t{22}},
                         {"minIntervalMs", std::uint64_t{0}},
                         {"attribution", "Esri, Maxar, Earthstar Geographics, and the GIS User Community"},
                         {"license", ""}});
}

// Adds up polygon by polygon, so overlapping polygons count twice unless the region was dissolved
// first. A 4 by 4 square with a 1 by 1 hole gives 15.
double multipolygon_area(const MultiPolygon& region) {
    double total = 0;
    for (const auto& polygon : region) {
        if (polygon.empty()) continue;
        double holes = 0;
        for (std::size_t i = 1; i < polygon.size(); ++i) holes += ring_area(polygon[i]);
        total += std::abs(ring_area(polygon.front()) - holes);
    }
    return total;
}

// The first corner is repeated at the end because ring_area treats an open ring as having no area.
MultiPolygon rectangle_region(double west, double south, double east, double north) {
    return {{{{west, south}, {east, south}, {east, north}, {west, north}, {west, south}}}};
}

// The pointers are borrowed for the call and must not be null. An empty list gives an empty
// region.
MultiPolygon region_union(const std::vector<const MultiPolygon*>& parts) {
    Planar& p = planar();
    Geom merged = p.dissolve(parts);
    return p.polygons(merged.get());
}

MultiPolygon region_intersection(const MultiPolygon& a, const MultiPolygon& b) { return combine(a, b, true); }
MultiPolygon region_difference(const MultiPolygon& a, const MultiPolygon& b) { return combine(a, b, false); }

// Finds where both releases agree and subtracts it. If `area` spans 0 to 4, the first release has
// a capture on 0 to 3 and the second the same capture on 1 to 4, they agree on 1 to 3, leaving 0
// to 1 and 3 to 4. Places without a dated footprint in either release therefore count as changed.
MultiPolygon changed_capture_region(const std::vector<CaptureFootprint>& first,
                                    const std::vector<CaptureFootprint>& second, const MultiPolygon& area) {
    using Key = std::tuple<std::string, std::string, std::optional<double>>;
    // Holds pointers into `first`, which outlives the map. Resolutions are compared exactly, and
    // two missing ones are equal.
    std::map<Key, std::vector<const MultiPolygon*>> grouped;
    for (const auto& f : first)
        if (dated(f)) grouped[{*f.captureDate, f.provider, f.resolution}].push_back(&f.geometry);
    std::map<Key, MultiPolygon> entries;
    // Merging each group once means a footprint of `second` needs a single intersection, however
    // many pieces the first release has.
    for (const auto& [key, parts] : grouped) entries.emplace(key, region_union(parts));
    std::vector<MultiPolygon> kept;
    for (const auto& f : second) {
        if (!dated(f)) continue;
        const auto entry = entries.find({*f.captureDate, f.provider, f.resolution});
        if (entry != entries.end()) kept.push_back(region_intersection(f.geometry, entry->second));
    }
    // Pointers are taken only once `kept` is complete, since a later push_back could move its
    // elements.
    std::vector<const MultiPolygon*> parts;
    for (const auto& k : kept) parts.push_back(&k);
    return region_difference(area, region_union(parts));
}

MultiPolygon known_capture_coverage(const std::vector<CaptureFootprint>& footprints) {
    std::vector<const MultiPolygon*> parts;
    for (const auto& f : footprints)
        if (dated(f)) parts.push_back(&f.geometry);
    return region_union(parts);
}

Result<MultiPolygon> changed_region_boundary(const MultiPolygon& region) {
    MultiPolygon boundary;
    // Each polygon is measured by itself, so slivers left by the difference are dropped even when
    // the region as a whole is large.
    for (const auto& polygon : region)
        if (multipolygon_area({polygon}) > kNegligibleArea) boundary.push_back(polygon);
    auto validated = core::validate_boundary(boundary);
    if (!validated) return fail("WAYBACK_GEOMETRY_INVALID", validated.error());
    return boundary;
}

// Takes a validation result already at hand and only recodes its error, so the boundary is not
// validated again here.
Result<core::Extent> changed_region_extent(const std::expected<core::Extent, std::string>& validated) {
    if (!validated) return fail("WAYBACK_GEOMETRY_INVALID", validated.error());
    return *validated;
}

}  // namespace tellan::source_creator
