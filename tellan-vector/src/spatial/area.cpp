// Area of interest on GEOS: prepared polygons, tile selection and the feature test.
#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "tellan/core/tile_grid.hpp"
#include "tellan/vector/spatial.hpp"

namespace tellan::vector {
namespace {

// Bounds that grow by add. They start inverted, with the minimum at plus infinity and the maximum
// at minus infinity, so the first position sets both ends and a box that got none can still be
// told apart.
struct Box {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    void add(double x, double y) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    // Testing x is enough, because add moves both axes together. An untouched box compares plus
    // infinity with minus infinity and so counts as empty.
    bool empty() const { return !(min_x <= max_x); }
    // Edges count as overlap: a box ending at x = 10 overlaps an extent whose west is 10. An empty
    // box overlaps nothing, since its infinite min_x lies beyond any finite east.
    bool overlaps(const core::Extent& e) const {
        return !(min_x > e.east || e.west > max_x || min_y > e.north || e.south > max_y);
    }
    // An empty box would pass this test on its infinities, so callers must rule it out first with
    // empty or overlaps.
    bool inside(const core::Extent& e) const {
        return min_x >= e.west && max_x <= e.east && min_y >= e.south && max_y <= e.north;
    }
};

// The reentrant GEOS calls need the context to free a geometry, so each owner carries the handle.
// The context must outlive every Geom that holds it.
struct GeomDeleter {
    GEOSContextHandle_t ctx;
    void operator()(GEOSGeometry* g) const {
        if (g) GEOSGeom_destroy_r(ctx, g);
    }
};
using Geom = std::unique_ptr<GEOSGeometry, GeomDeleter>;

// A geometry read from GeoJSON: its positions, grouped as GEOS needs them.
struct ReadGeometry {
    // A collection fills members and leaves parts empty; the other types do the reverse.
    enum class Type { point, line, polygon, collection } type = Type::point;
    std::vector<std::vector<std::array<double, 2>>> parts;  // point: one position; polygon: rings
    std::vector<ReadGeometry> members;
};

// Reads the first two numbers and ignores further ones, such as a height. Both must be finite, so
// that the bounds and the ring comparisons built on them have a defined order.
VResult<std::array<double, 2>> read_position(const json::Value& v) {
    if (!v.is_array()) return invalid_data("Invalid geometry coordinates");
    const auto& a = v.as_array();
    if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return invalid_data("Invalid geometry position");
    double x = a[0].to_f64(), y = a[1].to_f64();
    if (!std::isfinite(x) || !std::isfinite(y)) return invalid_data("Invalid geometry position");
    return std::array<double, 2>{x, y};
}

// One bad position fails the whole list. An empty array is no error here and gives an empty list,
// which polygon_of and pieces deal with later.
VResult<std::vector<std::array<double, 2>>> read_positions(const json::Value& v) {
    if (!v.is_array()) return invalid_data("Invalid geometry coordinates");
    std::vector<std::array<double, 2>> out;
    out.reserve(v.as_array().size());
    for (const auto& p : v.as_array()) {
        auto pos = read_position(p);
        if (!pos) return std::unexpected(pos.error());
        out.push_back(*pos);
    }
    return out;
}

VResult<ReadGeometry> read_geojson_geometry(const json::Value* geometry);

// Turns each element of a coordinate list into one simple geometry of the given type. The polygon
// flag stands for one more level of nesting: an element is then a list of rings and not of
// positions.
VResult<std::vector<ReadGeometry>> read_members(const json::Value& list, ReadGeometry::Type type, bool polygon) {
    if (!list.is_array()) return invalid_data("Invalid geometry coordinates");
    std::vector<ReadGeometry> out;
    for (const auto& element : list.as_array()) {
        ReadGeometry g;
        g.type = type;
        if (polygon) {
            if (!element.is_array()) return invalid_data("Invalid geometry coordinates");
            // A polygon without rings is an error, while an empty ring passes here and is refused
            // by polygon_of.
            if (element.as_array().empty()) return invalid_data("Polygon has no rings");
            for (const auto& ring : element.as_array()) {
                auto r = read_positions(ring);
                if (!r) return std::unexpected(r.error());
                g.parts.push_back(std::move(*r));
            }
        } else if (type == ReadGeometry::Type::point) {
            auto p = read_position(element);
            if (!p) return std::unexpected(p.error());
            // A point is stored as a part with a single position, so measure and pieces can walk
            // it like a line.
            g.parts.push_back({*p});
        } else {
            auto r = read_positions(element);
            if (!r) return std::unexpected(r.error());
            g.parts.push_back(std::move(*r));
        }
        out.push_back(std::move(g));
    }
    return out;
}

// The result is a collection even for a single geometry, so callers handle one shape of data. A
// null pointer, or a type that is not a string, leaves the name empty and ends in the unsupported
// type error.
VResult<ReadGeometry> read_geojson_geometry(const json::Value* geometry) {
    const json::Value* type = geometry ? geometry->find("type") : nullptr;
    const std::string name = type && type->is_string() ? type->as_string() : "";
    using T = ReadGeometry::Type;
    ReadGeometry out;
    out.type = T::collection;
    if (name == "GeometryCollection") {
        const json::Value* members = geometry->find("geometries");
        if (!members || !members->is_array()) return invalid_data("Invalid geometry coordinates");
        for (const auto& m : members->as_array()) {
            // Collections may nest, and the first member that cannot be read fails the whole
            // geometry.
            auto g = read_geojson_geometry(&m);
            if (!g) return std::unexpected(g.error());
            out.members.push_back(std::move(*g));
        }
        return out;
    }
    static const json::Value kNull;
    // Missing coordinates do not return at once: the type is looked at first, so an unsupported
    // type is reported as such even when there are no coordinates.
    const json::Value* coords = geometry ? geometry->find("coordinates") : nullptr;
    const json::Value& c = coords ? *coords : kNull;
    VResult<std::vector<ReadGeometry>> members = std::vector<ReadGeometry>{};
    if (name == "Point") {
        // A single geometry is wrapped in a one-element array to go through the same reader as its
        // Multi form: [3,4] becomes [[3,4]], a list of one point.
        members = read_members(json::Value(json::Array{c}), T::point, false);
    } else if (name == "MultiPoint") {
        members = read_members(c, T::point, false);
    } else if (name == "LineString") {
        members = read_members(json::Value(json::Array{c}), T::line, false);
    } else if (name == "MultiLineString") {
        members = read_members(c, T::line, false);
    } else if (name == "Polygon") {
        members = read_members(json::Value(json::Array{c}), T::polygon, true);
    } else if (name == "MultiPolygon") {
        members = read_members(c, T::polygon, true);
    } else {
        return invalid_data("Unsupported geometry type in boundary filter");
    }
    if (!members) return std::unexpected(members.error());
    out.members = std::move(*members);
    return out;
}

// Walks every position at any depth, the holes of polygons included, so the box covers the whole
// geometry before any GEOS object is made.
void measure(const ReadGeometry& g, Box& box) {
    for (const auto& part : g.parts)
        for (const auto& p : part) box.add(p[0], p[1]);
    for (const auto& m : g.members) measure(m, box);
}

// The sequence is returned without an owner; the GEOS create call it is handed to takes it over,
// so callers must not free it.
GEOSCoordSequence* sequence(GEOSContextHandle_t ctx, const std::vector<std::array<double, 2>>& points) {
    auto* seq = GEOSCoordSeq_create_r(ctx, static_cast<unsigned>(points.size()), 2);
    for (unsigned i = 0; i < points.size(); ++i) GEOSCoordSeq_setXY_r(ctx, seq, i, points[i][0], points[i][1]);
    return seq;
}

// GEOS refuses a line of one position, so that case becomes a point. This also lets pieces use the
// one function for points, lines and loose rings.
Geom line_of(GEOSContextHandle_t ctx, const std::vector<std::array<double, 2>>& points) {
    if (points.size() == 1) return Geom(GEOSGeom_createPoint_r(ctx, sequence(ctx, points)), {ctx});
    return Geom(GEOSGeom_createLineString_r(ctx, sequence(ctx, points)), {ctx});
}

// The first ring is the shell and the rest are holes. One unfit ring makes the result null for the
// whole polygon, and the caller must check for that.
Geom polygon_of(GEOSContextHandle_t ctx, const std::vector<std::vector<std::array<double, 2>>>& rings) {
    std::vector<GEOSGeometry*> made;
    for (const auto& ring : rings) {
        // A ring needs at least four positions with the last equal to the first: a triangle is A,
        // B, C, A.
        if (ring.size() < 4 || ring.front() != ring.back()) {
            // Rings made so far belong to no polygon yet, so they have to be destroyed by hand on
            // each early return.
            for (auto* g : made) GEOSGeom_destroy_r(ctx, g);
            return nullptr;
        }
        auto* r = GEOSGeom_createLinearRing_r(ctx, sequence(ctx, ring));
        if (!r) {
            for (auto* g : made) GEOSGeom_destroy_r(ctx, g);
            return nullptr;
        }
        made.push_back(r);
    }
    if (made.empty()) return nullptr;
    // GEOS takes over the shell and the holes here but not the array of pointers, which stays with
    // the vector. With one ring the hole count is 0 and the pointer past the shell is not read.
    return Geom(GEOSGeom_createPolygon_r(ctx, made[0], made.data() + 1, static_cast<unsigned>(made.size() - 1)), {ctx});
}

// Each simple piece of the geometry, so that one piece that GEOS cannot build (an unclosed
// ring) is tested by its lines and the others stay exact.
void pieces(GEOSContextHandle_t ctx, const ReadGeometry& g, std::vector<Geom>& out) {
    using T = ReadGeometry::Type;
    if (g.type == T::collection) {
        for (const auto& m : g.members) pieces(ctx, m, out);
        return;
    }
    if (g.type == T::polygon) {
        if (auto p = polygon_of(ctx, g.parts)) {
            out.push_back(std::move(p));
            return;
        }
    }
    // Points, lines and polygons that polygon_of turned down arrive here. Empty parts are skipped,
    // as they have no position to test.
    for (const auto& part : g.parts)
        if (!part.empty())
            if (auto l = line_of(ctx, part)) out.push_back(std::move(l));
}

// GEOS also reports failure by return value, a null geometry or the code 2, and the callers act on
// that, so the message text is dropped.
void geos_quiet(const char*, void*) {}

}  // namespace

// The vectors polygons, geoms and prepared run in parallel: index i means the same polygon in all
// three. Each prepared entry refers to its geometry in geoms, and both depend on ctx, which sets
// the order of teardown.
struct AreaOfInterest::State {
    GEOSContextHandle_t ctx = nullptr;
    std::vector<core::AreaPolygon> polygons;
    std::vector<Geom> geoms;
    // Null where the polygon could not be built. The slot is kept so that the indexes still line
    // up.
    std::vector<const GEOSPreparedGeometry*> prepared;
    // The area is its bounds rectangle: a feature whose box lies inside meets it.
    bool rectangle = false;

    explicit State(std::vector<core::AreaPolygon> p) : polygons(std::move(p)) {
        ctx = GEOS_init_r();
        GEOSContext_setErrorMessageHandler_r(ctx, &geos_quiet, nullptr);
        GEOSContext_setNoticeMessageHandler_r(ctx, &geos_quiet, nullptr);
        for (const auto& poly : polygons) {
            std::vector<std::vector<std::array<double, 2>>> rings{poly.exterior};
            for (const auto& h : poly.holes) rings.push_back(h);
            Geom g = polygon_of(ctx, rings);
            // Prepare before the move, while g still holds the pointer. Moving a Geom changes its
            // owner and not the address of the geometry, so the prepared form stays valid as the
            // vector grows.
            prepared.push_back(g ? GEOSPrepare_r(ctx, g.get()) : nullptr);
            geoms.push_back(std::move(g));
        }
    }
    // The order matters: prepared forms go before the geometries they refer to, and both before
    // the context. Left to the member destructors, geoms would be freed after GEOS_finish_r,
    // through a context that is gone.
    ~State() {
        for (auto* p : prepared)
            if (p) GEOSPreparedGeom_destroy_r(ctx, p);
        prepared.clear();
        geoms.clear();
        GEOS_finish_r(ctx);
    }

    // 1 meets, 0 does not, 2 GEOS could not tell.
    char meets(std::size_t i, const GEOSGeometry* g) const {
        // A polygon that GEOS could not build meets nothing.
        if (!prepared[i]) return 0;
        char r = GEOSPreparedIntersects_r(ctx, prepared[i], g);
        if (r != 2) return r;
        // An invalid polygon (a bow-tie ring): test its valid form.
        Geom valid(GEOSMakeValid_r(ctx, g), {ctx});
        // If no valid form can be made the answer stays 2. Callers compare with 1, so an undecided
        // test counts as not meeting.
        return valid ? GEOSPreparedIntersects_r(ctx, prepared[i], valid.get()) : char(2);
    }
};

AreaOfInterest::AreaOfInterest(std::vector<core::AreaPolygon> polygons)
    : state_(std::make_unique<State>(std::move(polygons))) {}
// The destructor and the moves are defined after State because deleting it needs the complete
// type.
AreaOfInterest::~AreaOfInterest() = default;
AreaOfInterest::AreaOfInterest(AreaOfInterest&&) noexcept = default;
AreaOfInterest& AreaOfInterest::operator=(AreaOfInterest&&) noexcept = default;
const std::vector<core::AreaPolygon>& AreaOfInterest::polygons() const { return state_->polygons; }

// Without a boundary the area is the bounds rectangle, and min and max make the order of the
// corners irrelevant: bounds of 10, 20, -5, 40 give west -5, east 10, south 20 and north 40.
VResult<AreaOfInterest> area_of_interest(const records::VectorRequest& request) {
    if (!request.boundary) {
        const auto& b = request.bounds;
        const double w = std::min(b[0], b[2]), e = std::max(b[0], b[2]);
        const double s = std::min(b[1], b[3]), n = std::max(b[1], b[3]);
        core::AreaPolygon rect;
        // The first corner is repeated at the end because polygon_of accepts closed rings only.
        rect.exterior = {{e, s}, {e, n}, {w, n}, {w, s}, {e, s}};
        rect.bbox = {w, s, e, n};
        AreaOfInterest area({std::move(rect)});
        // Set for this case alone. Here the bbox is the area itself, while the box of a drawn
        // boundary can hold places outside it, so the shortcut in feature_intersects_area would be
        // wrong there.
        area.state().rectangle = true;
        return area;
    }
    auto prepared = core::boundary_for_vector(request.boundary->polygons);
    if (!prepared) return invalid_plan(prepared.error());
    return AreaOfInterest(std::move(*prepared));
}

// Works in two passes: the first adds up the candidates of all levels and may refuse the request,
// the second lists the tiles. Without a boundary the whole range of each level is kept and no GEOS
// area is built.
VResult<std::vector<TileAddress>> plan_vector_tiles(const records::VectorRequest& request) {
    std::optional<AreaOfInterest> area;
    if (request.boundary) {
        auto a = area_of_interest(request);
        if (!a) return std::unexpected(a.error());
        area.emplace(std::move(*a));
    }
    std::vector<core::PlanTileGrid> ranges;
    std::uint64_t candidates = 0;
    for (auto z : request.zoomLevels) {
        auto range = core::tile_range_for_bounds(request.bounds, z, 256);
        if (!range) return invalid_plan(range.error());
        // The sum stops at the largest value instead of wrapping, because a wrapped total could
        // come out small and pass the limit below.
        candidates = candidates > std::numeric_limits<std::uint64_t>::max() - range->tileCount
                         ? std::numeric_limits<std::uint64_t>::max()
                         : candidates + range->tileCount;
        if (candidates > kMaxCandidateTiles)
            return invalid_plan("Vector extent exceeds one million candidate tiles; split the area or levels");
        ranges.push_back(*range);
    }
    std::vector<TileAddress> tiles;
    for (const auto& range : ranges) {
        // The number of tiles along one side of the level: zoom 3 gives 8.
        const double n = std::ldexp(1.0, range.zoom);
        for (std::uint32_t y = range.yMin; y <= range.yMax; ++y) {
            // Rows count from the north, so the south edge of row y is the north edge of row y +
            // 1.
            const double north = core::tile_row_latitude(y, n), south = core::tile_row_latitude(y + 1.0, n);
            for (std::uint32_t x = range.xMin; x <= range.xMax; ++x) {
                if (area) {
                    // At zoom 3, column 5 runs from 5 / 8 * 360 - 180 = 45 to 6 / 8 * 360 - 180 =
                    // 90 degrees.
                    const double west = x / n * 360.0 - 180.0, east = (x + 1.0) / n * 360.0 - 180.0;
                    Box box;
                    box.add(west, south), box.add(east, north);
                    auto& s = area->state();
                    bool keep = false;
                    // Stops at the first polygon that meets the tile. The box test comes first to
                    // spare building a GEOS rectangle for polygons that are out of reach.
                    for (std::size_t i = 0; i < s.polygons.size() && !keep; ++i) {
                        if (!box.overlaps(s.polygons[i].bbox)) continue;
                        Geom rect = polygon_of(s.ctx, {{{east, south}, {east, north}, {west, north}, {west, south},
                                                        {east, south}}});
                        keep = rect && s.meets(i, rect.get()) == 1;
                    }
                    if (!keep) continue;
                }
                tiles.push_back({range.zoom, x, y});
            }
        }
    }
    return tiles;
}

// Goes from cheap to costly: box, rectangle shortcut, then GEOS. A geometry that cannot be read is
// an error, while one without positions is simply outside.
VResult<bool> feature_intersects_area(const AreaOfInterest& area, const json::Value& feature) {
    auto geometry = read_geojson_geometry(feature.find("geometry"));
    if (!geometry) return std::unexpected(geometry.error());
    Box box;
    measure(*geometry, box);
    auto& s = area.state();
    if (box.empty() || s.polygons.empty()) return false;
    std::vector<Geom> parts;
    bool built = false;
    for (std::size_t i = 0; i < s.polygons.size(); ++i) {
        if (!box.overlaps(s.polygons[i].bbox)) continue;
        if (s.rectangle && box.inside(s.polygons[i].bbox)) return true;
        // The pieces are built once, when the first polygon needs them, and reused for the others.
        // The flag is needed because pieces can leave the list empty, which would look like not
        // yet built.
        if (!built) {
            pieces(s.ctx, *geometry, parts);
            built = true;
        }
        // One piece meeting one polygon is enough. A piece that GEOS cannot judge does not stop
        // the remaining pieces from being tried.
        for (const auto& p : parts)
            if (p && s.meets(i, p.get()) == 1) return true;
    }
    return false;
}

}  // namespace tellan::vector
