// Boundary validation and normalisation, the raster mask and the prepared area polygons.
#include "tellan/core/boundary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "geos_context.hpp"

namespace tellan::core {

namespace {

// Checks and rounds longitude/latitude polygons, clears image pixels outside them, and prepares
// them for 3D tile and vector use. validate_boundary rewrites its argument, so the two
// boundary_for functions run it on a copy and then pass the rounded copy to the GEOS validity
// check, which splits each polygon into exterior, holes and bounding box. boundary_mask works
// apart from that path: it projects the rings to Web Mercator pixels and fills them row by row.
constexpr double kScale = 100000000.0;
// Compared with twice the ring's area in square degrees. A square 1e-7 degrees wide has a doubled
// area of 2e-14 and is above it; one 1e-8 wide gives 2e-16 and is below.
constexpr double kMinDoubledArea = 1e-14;

constexpr const char* kCoordinatesMessage = "Boundary coordinates must be WGS84 within Web Mercator latitude";

// The quotient equals sqrt(a² + 1) - 1, so log1p yields ln(a + sqrt(a² + 1)) without squaring a
// large a. For t = 0.75 the quotient is 0.75 / 3 = 0.25, and log1p(1) = ln 2. At t = 0 the inverse
// is infinite, the quotient becomes 0 and so does the result.
double mercator_asinh(double t) {
    // Written out so that every platform gives the same last bits.
    double a = std::fabs(t);
    double inv = 1.0 / a;
    return std::copysign(std::log1p(a + a / (std::hypot(1.0, inv) + inv)), t);
}

}  // namespace

double round_coordinate(double value) {
    double rounded = std::round(value * kScale) / kScale;
    // Turns negative zero into plain zero: -0.000000001 rounds to -0.0 and is returned as 0.0.
    return rounded == 0.0 ? 0.0 : rounded;
}

// Rounds the positions in place while checking and returns the extent over all polygons. After an
// error some positions may already be rounded, so the argument should be one the caller can
// discard.
std::expected<Extent, std::string> validate_boundary(Polygons& polygons) {
    if (polygons.empty() || polygons.size() > kMaxBoundaryPolygons) {
        return std::unexpected("Boundary polygon count is unsupported");
    }
    std::size_t total = 0;
    double west = std::numeric_limits<double>::infinity();
    double south = west;
    double east = -west;
    double north = -west;
    for (auto& polygon : polygons) {
        if (polygon.empty() || polygon.size() > kMaxPolygonRings) {
            return std::unexpected("Boundary ring count is unsupported");
        }
        for (auto& ring : polygon) {
            // A closed ring repeats its first vertex, so a triangle has four positions.
            if (ring.size() < 4) return std::unexpected("Boundary rings need at least three vertices");
            total += ring.size();
            if (total > kMaxBoundaryPositions) return std::unexpected("Boundary has too many vertices");
            for (auto& position : ring) {
                double lon = position[0];
                double lat = position[1];
                // NaN fails every ordered comparison, so the range tests alone would let it
                // through; an infinite latitude is caught by its limit.
                if (!std::isfinite(lon) || std::fabs(lon) > 180.0 || std::isnan(lat) ||
                    std::fabs(lat) > kBoundaryLatitudeLimit) {
                    return std::unexpected(kCoordinatesMessage);
                }
                // Rounding comes before the closure, area and extent work so that those tests
                // apply to the values that are kept. Ends at 10.000000001 and 10.0 both become
                // 10.0 and count as closed.
                position = {round_coordinate(lon), round_coordinate(lat)};
                west = std::min(west, position[0]);
                east = std::max(east, position[0]);
                south = std::min(south, position[1]);
                north = std::max(north, position[1]);
            }
            if (ring.front() != ring.back()) return std::unexpected("Boundary rings must be closed");
            double doubled_area = 0.0;
            double least = ring.front()[0];
            double greatest = least;
            for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
                // Shoelace sum, twice the signed area: the unit square from (0,0) gives 0 + 1 + 1
                // + 0 = 2. The sign depends on winding, hence the absolute value in the test
                // below.
                doubled_area += ring[k][0] * ring[k + 1][1] - ring[k][1] * ring[k + 1][0];
            }
            for (const auto& position : ring) {
                least = std::min(least, position[0]);
                greatest = std::max(greatest, position[0]);
            }
            if (std::fabs(doubled_area) < kMinDoubledArea) return std::unexpected("Boundary ring has zero area");
            // A ring drawn across the antimeridian from 179 to -179 appears 358 degrees wide here,
            // so it has to arrive already split.
            if (greatest - least >= 180.0) return std::unexpected("Split boundaries crossing the antimeridian");
        }
    }
    if (!(east > west && north > south)) return std::unexpected("Boundary extent is empty");
    return Extent{west, south, east, north};
}

// Compares exactly and in order: the same ring started at another vertex, or the same polygons in
// another order, count as different.
bool boundary_polygons_equal(const Polygons& a, const Polygons& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t p = 0; p < a.size(); ++p) {
        if (a[p].size() != b[p].size()) return false;
        for (std::size_t r = 0; r < a[p].size(); ++r) {
            const Ring& ra = a[p][r];
            const Ring& rb = b[p][r];
            if (ra.size() != rb.size()) return false;
            for (std::size_t i = 0; i < ra.size(); ++i) {
                if (!(ra[i][0] == rb[i][0] && ra[i][1] == rb[i][1])) return false;
            }
        }
    }
    return true;
}

// Sets alpha to 0 where no polygon covers the pixel centre and leaves colours and other alpha
// values as they are. The pixel buffer must hold width × height × 4 bytes.
void boundary_mask(RgbaImage& image, const Polygons& boundary, const PlanTileGrid& grid,
                   std::uint16_t tile_size, std::uint32_t offset_x, std::uint32_t offset_y) {
    const double world = static_cast<double>(tile_size) * std::ldexp(1.0, grid.zoom);
    // Pixel position of the image's left edge in the whole world map. With 256-pixel tiles, zoom
    // 1, xMin 1 and no offset, the world is 512 wide and the shift 256, so longitude 0 lands on x
    // = 0.
    const double shift_x = static_cast<double>(tile_size) * grid.xMin + offset_x;
    const double shift_y = static_cast<double>(tile_size) * grid.yMin + offset_y;

    // Every ring projected to image pixels once; edges are read from here per row.
    std::vector<std::vector<std::vector<Position>>> projected(boundary.size());
    for (std::size_t p = 0; p < boundary.size(); ++p) {
        projected[p].reserve(boundary[p].size());
        for (const auto& ring : boundary[p]) {
            auto& out = projected[p].emplace_back();
            out.reserve(ring.size());
            for (const auto& [lon, lat] : ring) {
                double x = (lon + 180.0) / 360.0 * world - shift_x;
                double t = std::tan(lat * 0.017453292519943295);
                double y = (1.0 - mercator_asinh(t) / 3.141592653589793) * 0.5 * world - shift_y;
                out.push_back({x, y});
            }
        }
    }

    const std::uint32_t width = image.width;
    std::vector<std::uint8_t> covered(width);
    std::vector<double> crossings;
    // Places NaN after all numbers, which keeps the strict weak ordering that std::sort requires.
    const auto ascending = [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    };
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const double yc = row + 0.5;
        std::fill(covered.begin(), covered.end(), std::uint8_t{0});
        for (const auto& polygon : projected) {
            // Crossings are gathered per polygon, over all its rings: pairing them leaves holes
            // uncovered, while overlapping polygons add up instead of cancelling out.
            crossings.clear();
            for (const auto& ring : polygon) {
                for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
                    auto [x1, y1] = ring[k];
                    auto [x2, y2] = ring[k + 1];
                    // Half-open in y, so a vertex exactly on the row centre, shared by two edges
                    // going the same way, counts once. Horizontal edges match neither case, which
                    // also keeps y2 - y1 from being zero in the division.
                    if ((y1 <= yc && yc < y2) || (y2 <= yc && yc < y1)) {
                        crossings.push_back(x1 + (x2 - x1) * (yc - y1) / (y2 - y1));
                    }
                }
            }
            std::sort(crossings.begin(), crossings.end(), ascending);
            for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
                // Gives the first column whose centre is at or right of the crossing. Crossings
                // 1.2 and 3.7 give 1 and 4, filling columns 1 to 3.
                double first = std::ceil(crossings[i] - 0.5);
                double end = std::ceil(crossings[i + 1] - 0.5);
                // Clamping must precede the integer casts below; the negated test also sends NaN
                // to 0.
                if (!(first > 0.0)) first = 0.0;
                if (std::isnan(end) || end > width) end = width;
                if (end > first) {
                    std::fill(covered.begin() + static_cast<std::ptrdiff_t>(first),
                              covered.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{1});
                }
            }
        }
        std::uint8_t* pixel = image.pixels.data() + std::size_t{row} * width * 4;
        for (std::uint32_t column = 0; column < width; ++column) {
            if (!covered[column]) pixel[column * 4 + 3] = 0;
        }
    }
}

namespace {

Extent ring_bbox(const Ring& ring) {
    Extent box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto& [lon, lat] : ring) {
        box.west = std::min(box.west, lon);
        box.south = std::min(box.south, lat);
        box.east = std::max(box.east, lon);
        box.north = std::max(box.north, lat);
    }
    return box;
}

// Stops at the first bad polygon and returns its error, with no partial result. The emptiness test
// must come first, because front() is used on the polygon afterwards.
std::expected<std::vector<AreaPolygon>, std::string> prepare_area_polygons(const Polygons& polygons,
                                                                           std::string_view invalid_prefix,
                                                                           std::string_view empty_message) {
    GeosContext geos;
    std::vector<AreaPolygon> prepared;
    prepared.reserve(polygons.size());
    for (const auto& polygon : polygons) {
        if (polygon.empty() || polygon.front().empty()) return std::unexpected(std::string(empty_message));
        if (auto problem = geos.polygon_validity_problem(polygon)) {
            return std::unexpected(std::string(invalid_prefix) + *problem);
        }
        AreaPolygon area;
        area.exterior = polygon.front();
        area.holes.assign(polygon.begin() + 1, polygon.end());
        // The exterior alone is enough, since the holes of a valid polygon lie within it.
        area.bbox = ring_bbox(area.exterior);
        prepared.push_back(std::move(area));
    }
    return prepared;
}

}  // namespace

std::expected<std::vector<AreaPolygon>, std::string> prepare_tiles3d_area(const Polygons& polygons) {
    return prepare_area_polygons(polygons, "Invalid 3D area polygon: ", "Empty 3D area polygon");
}

std::expected<std::vector<AreaPolygon>, std::string> prepare_vector_boundary(const Polygons& polygons) {
    return prepare_area_polygons(polygons, "Invalid vector boundary: ", "Empty boundary");
}

std::expected<Tiles3dArea, std::string> boundary_for_tiles3d(const std::optional<Extent>& bounds,
                                                              const std::optional<Polygons>& boundary) {
    if (bounds) {
        const auto& b = *bounds;
        bool finite = std::isfinite(b.west) && std::isfinite(b.south) && std::isfinite(b.east) &&
                      std::isfinite(b.north);
        // West greater than east is allowed, as in 170 to -170, so only equal longitudes are
        // refused; south must be strictly below north.
        if (!finite || std::fabs(b.west) > 180.0 || std::fabs(b.east) > 180.0 || b.south < -90.0 ||
            b.north > 90.0 || !(b.south < b.north) || b.west == b.east) {
            return std::unexpected("Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian");
        }
    }
    // Bounds and boundary are independent: either may be absent, and they are not intersected or
    // compared here.
    Tiles3dArea area{bounds, {}};
    if (boundary) {
        Polygons copy = *boundary;
        // The extent is used only as a success flag; what matters is that the copy is now checked
        // and rounded.
        if (auto extent = validate_boundary(copy); !extent) return std::unexpected(extent.error());
        auto prepared = prepare_tiles3d_area(copy);
        if (!prepared) return std::unexpected(prepared.error());
        area.polygons = std::move(*prepared);
    }
    return area;
}

std::expected<std::vector<AreaPolygon>, std::string> boundary_for_vector(const Polygons& boundary) {
    Polygons copy = boundary;
    if (auto extent = validate_boundary(copy); !extent) return std::unexpected(extent.error());
    return prepare_vector_boundary(copy);
}

}  // namespace tellan::core
