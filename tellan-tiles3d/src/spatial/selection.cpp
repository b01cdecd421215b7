// Bounding volumes to longitude/latitude footprints and their test against the area.
#include <geos_c.h>

#include <cmath>
#include <memory>

#include "tellan/tiles3d/s2.hpp"
#include "tellan/tiles3d/spatial.hpp"

namespace tellan::tiles3d {
namespace {

// Decides whether a tile's bounding volume may touch the selected area, erring towards keeping the
// tile. select_volume asks volume_footprint for a rectangle in degrees, then tests it against the
// area's bounds and, if there are some, its polygons. Boxes and spheres become a world-space
// enclosing sphere first, and sphere_footprint projects that onto the WGS84 ellipsoid. The matrix
// passed in must already be the accumulated world transform, which compose_transform builds from
// parent to child.
constexpr double kSemiMajor = 6378137.0;
constexpr double kEccentricity2 = 0.0066943799901413165;
constexpr double kSelectionDegrees = 57.29577951308232;
// Least distance in metres from the Earth's centre to the sphere's nearest point; below it
// sphere_footprint gives no footprint. It also keeps the divisor of the latitude half-angle
// positive: at least 1,000,000 - 43,000 = 957,000.
constexpr double kNearCentre = 1'000'000.0;
constexpr double kLatitudeMargin = 43'000.0;
constexpr double kPi = 3.14159265358979323846;

struct Point3 {
    double x, y, z;
};

// Matrices are column-major, so the translation sits in elements 12 to 14. The bottom row is not
// evaluated, which is why compose_transform insists that it is 0, 0, 0, 1.
Point3 transform_point(const WorldTransform& m, double x, double y, double z) {
    return {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
            m[2] * x + m[6] * y + m[10] * z + m[14]};
}

// Leaves the translation out: box half-axes are directions with lengths, not positions.
Point3 transform_vector(const WorldTransform& m, double x, double y, double z) {
    return {m[0] * x + m[4] * y + m[8] * z, m[1] * x + m[5] * y + m[9] * z, m[2] * x + m[6] * y + m[10] * z};
}

double wrap_longitude(double x) {
    // fmod keeps the sign of its first argument, hence the correction below. 190 gives 10 and then
    // -170; -190 gives -10, 350 and then 170. Exactly 180 comes out as -180.
    double r = std::fmod(x + 180.0, 360.0);
    if (r < 0) r += 360.0;
    return r - 180.0;
}

std::optional<Footprint> sphere_footprint(Point3 c, double r) {
    const double d = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    if (d - r < kNearCentre) return std::nullopt;
    const double p = std::sqrt(c.x * c.x + c.y * c.y);
    double s = std::sin(std::atan2(c.z, p));
    auto radius_n = [](double sin_lat) { return kSemiMajor / std::sqrt(1 - kEccentricity2 * sin_lat * sin_lat); };
    // Fixed-point iteration from geocentric to geodetic latitude, starting at the geocentric one.
    // Each round recomputes the ellipsoid's normal radius from the last sine.
    for (int i = 0; i < 7; ++i) s = std::sin(std::atan2(c.z + kEccentricity2 * radius_n(s) * s, p));
    const double lat = std::atan2(c.z + kEccentricity2 * radius_n(s) * s, p) * kSelectionDegrees;
    const double lon = std::atan2(c.y, c.x) * kSelectionDegrees;
    // Dividing by less than the centre distance widens the latitude span. With d = 6,378,137 and r
    // = 1,000 the ratio is 1,000 / 6,334,137, about 0.009 degrees. The min keeps asin in its
    // domain for huge spheres.
    const double h = std::asin(std::min(1.0, r / (d - r - kLatitudeMargin))) * kSelectionDegrees;
    Footprint f{0, std::max(-90.0, lat - h), 0, std::min(90.0, lat + h)};
    const double alpha = std::asin(std::min(1.0, r / d));
    const double psi = std::atan2(c.z, p);
    // Seen from the Earth's centre, the sphere reaches a pole, so it can touch every longitude.
    // The limits are set directly because wrap_longitude would turn 180 into -180 and leave a
    // single meridian.
    if (std::fabs(psi) + alpha >= kPi / 2) {
        f.west = -180;
        f.east = 180;
    } else {
        // Meridians converge towards the poles, so the same angular radius spans more longitude
        // there: at 60 degrees geocentric latitude, a radius of 1 degree gives about 2 degrees
        // each way.
        const double w = std::fabs(std::asin(std::clamp(std::sin(alpha) / std::cos(psi), -1.0, 1.0))) * kSelectionDegrees;
        f.west = wrap_longitude(lon - w);
        f.east = wrap_longitude(lon + w);
    }
    return f;
}

std::vector<std::pair<double, double>> longitude_ranges(const Footprint& f) {
    // West greater than east means the footprint crosses the antimeridian: 170 to -170 becomes 170
    // to 180 and -180 to -170. Callers can then compare plain intervals.
    if (f.west > f.east) return {{f.west, 180.0}, {-180.0, f.east}};
    return {{f.west, f.east}};
}

// Polygon and rectangle share at least one point, boundaries included.
bool polygon_meets_rectangle(const core::AreaPolygon& polygon, double west, double south, double east, double north) {
    struct Context {
        GEOSContextHandle_t h = GEOS_init_r();
        ~Context() { GEOS_finish_r(h); }
    };
    // A GEOS context must not be used by two threads at once, so each thread keeps its own and
    // reuses it between calls.
    thread_local Context ctx;
    auto ring_of = [&](const core::Ring& ring) {
        GEOSCoordSequence* seq = GEOSCoordSeq_create_r(ctx.h, static_cast<unsigned>(ring.size()), 2);
        for (unsigned i = 0; i < ring.size(); ++i) GEOSCoordSeq_setXY_r(ctx.h, seq, i, ring[i][0], ring[i][1]);
        return GEOSGeom_createLinearRing_r(ctx.h, seq);
    };
    std::vector<GEOSGeometry*> holes;
    for (const auto& hole : polygon.holes) holes.push_back(ring_of(hole));
    // The polygon takes ownership of the exterior ring and the holes, as each ring did of its
    // coordinate sequence, so destroying the area below releases them all.
    GEOSGeometry* area = GEOSGeom_createPolygon_r(ctx.h, ring_of(polygon.exterior), holes.data(),
                                                  static_cast<unsigned>(holes.size()));
    GEOSGeometry* box = GEOSGeom_createRectangle_r(ctx.h, west, south, east, north);
    const char hit = area && box ? GEOSIntersects_r(ctx.h, area, box) : 0;
    if (box) GEOSGeom_destroy_r(ctx.h, box);
    if (area) GEOSGeom_destroy_r(ctx.h, area);
    // GEOSIntersects_r returns 2 on an exception, so a plain truth test would count a failure as a
    // hit.
    return hit == 1;
}

}  // namespace

std::expected<std::vector<double>, std::string> read_volume_numbers(const json::Value& value, std::size_t count) {
    if (!value.is_array()) return std::unexpected("Expected numeric bounding volume");
    const auto& items = value.as_array();
    // Callers index the result without further checks, relying on this exact count.
    if (items.size() != count) return std::unexpected("Expected " + std::to_string(count) + " bounding volume values");
    std::vector<double> numbers;
    for (const auto& item : items) {
        if (!item.is_number()) return std::unexpected("Non-finite bounding volume");
        numbers.push_back(item.to_f64());
    }
    return numbers;
}

std::expected<WorldTransform, std::string> compose_transform(const WorldTransform& parent, const json::Value* transform) {
    if (!transform) return parent;
    auto t = read_volume_numbers(*transform, 16);
    if (!t) return std::unexpected(t.error());
    const auto& m = *t;
    if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1) return std::unexpected("3D Tiles transform must be affine");
    WorldTransform out{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            double sum = 0;
            // Parent times child: the child's transform applies first. With translations of 10 in
            // the parent and 5 in the child along x, element 12 becomes 1 * 5 + 10 * 1 = 15.
            for (int k = 0; k < 4; ++k) sum += parent[k * 4 + row] * m[c * 4 + k];
            out[c * 4 + row] = sum;
        }
    return out;
}

// An empty optional means that no footprint could be derived, which select_volume treats as
// selected; an error means malformed input. The S2 extension takes precedence over region, box and
// sphere, and its failure is returned without trying those.
std::expected<std::optional<Footprint>, std::string> volume_footprint(const json::Value& volume,
                                                                     const WorldTransform& m) {
    if (!volume.is_object()) return std::optional<Footprint>();
    if (const auto* ext = volume.find("extensions");
        ext && ext->is_object() && ext->find("3DTILES_bounding_volume_S2")) {
        auto footprint = s2_footprint(volume);
        if (!footprint) return std::unexpected(footprint.error());
        return std::optional(*footprint);
    }
    if (const auto* region = volume.find("region")) {
        auto r = read_volume_numbers(*region, 6);
        if (!r) return std::unexpected(r.error());
        const auto& v = *r;
        if (v[1] > v[3] || v[4] > v[5]) return std::unexpected("Invalid region");
        // Regions are geographic radians already, so the transform is not applied. West may exceed
        // east here, for a region across the antimeridian.
        return std::optional(Footprint{v[0] * kSelectionDegrees, v[1] * kSelectionDegrees, v[2] * kSelectionDegrees, v[3] * kSelectionDegrees});
    }
    if (const auto* box = volume.find("box")) {
        auto r = read_volume_numbers(*box, 12);
        if (!r) return std::unexpected(r.error());
        const auto& v = *r;
        const Point3 centre = transform_point(m, v[0], v[1], v[2]);
        const Point3 ax = transform_vector(m, v[3], v[4], v[5]);
        const Point3 ay = transform_vector(m, v[6], v[7], v[8]);
        const Point3 az = transform_vector(m, v[9], v[10], v[11]);
        double radius = 0;
        // The farthest corner sets the radius. All sign combinations are tried because a sheared
        // box has diagonals of different lengths; for perpendicular half-axes of 3, 4 and 12 each
        // corner lies at 13.
        for (int sx : {-1, 1})
            for (int sy : {-1, 1})
                for (int sz : {-1, 1}) {
                    const double x = sx * ax.x + sy * ay.x + sz * az.x;
                    const double y = sx * ax.y + sy * ay.y + sz * az.y;
                    const double z = sx * ax.z + sy * ay.z + sz * az.z;
                    radius = std::max(radius, std::sqrt(x * x + y * y + z * z));
                }
        return sphere_footprint(centre, radius);
    }
    if (const auto* sphere = volume.find("sphere")) {
        auto r = read_volume_numbers(*sphere, 4);
        if (!r) return std::unexpected(r.error());
        const auto& v = *r;
        if (v[3] < 0) return std::unexpected("Negative bounding sphere radius");
        // The root of the largest column sum times the largest row sum bounds how far the matrix
        // can stretch any vector, so the scaled sphere still encloses the volume. A uniform scale
        // of 2 gives exactly 2; a 45 degree turn about z gives about 1.41, larger than needed.
        double norm1 = 0, norm_inf = 0;
        for (int c = 0; c < 3; ++c)
            norm1 = std::max(norm1, std::fabs(m[c * 4]) + std::fabs(m[c * 4 + 1]) + std::fabs(m[c * 4 + 2]));
        for (int row = 0; row < 3; ++row)
            norm_inf = std::max(norm_inf, std::fabs(m[row]) + std::fabs(m[4 + row]) + std::fabs(m[8 + row]));
        return sphere_footprint(transform_point(m, v[0], v[1], v[2]), v[3] * std::sqrt(norm1 * norm_inf));
    }
    return std::optional<Footprint>();
}

bool bounds_overlap(const Footprint& a, const Footprint& b) {
    if (a.north < b.south || b.north < a.south) return false;
    for (auto [aw, ae] : longitude_ranges(a))
        for (auto [bw, be] : longitude_ranges(b))
            if (aw <= be && bw <= ae) return true;
    return false;
}

std::expected<bool, std::string> select_volume(const SelectionArea& area, const json::Value& volume,
                                               const WorldTransform& transform) {
    auto footprint = volume_footprint(volume, transform);
    if (!footprint) return std::unexpected(footprint.error());
    // A volume that cannot be placed cannot be ruled out, so its tile is kept.
    if (!*footprint) return true;
    const Footprint& f = **footprint;
    if (area.bounds &&
        !bounds_overlap(Footprint{area.bounds->west, area.bounds->south, area.bounds->east, area.bounds->north}, f))
        return false;
    if (area.polygons.empty()) return true;
    const double south = std::min(f.south, f.north), north = std::max(f.south, f.north);
    for (auto [west, east] : longitude_ranges(f))
        for (const auto& polygon : area.polygons) {
            const auto& b = polygon.bbox;
            // Cheap rejection before any GEOS geometry is built. The polygon's box is compared
            // without wrapping at the antimeridian.
            if (west > b.east || b.west > east || south > b.north || b.south > north) continue;
            if (polygon_meets_rectangle(polygon, west, south, east, north)) return true;
        }
    return false;
}

}  // namespace tellan::tiles3d
