// Ring orientation by the shoelace sum, for the vector roads and every GeoJSON file the
// program writes.
#include "tellan/core/ring_orientation.hpp"

#include <algorithm>
#include <optional>

namespace tellan::core {
namespace {

// The plane positions of a GeoJSON ring; none when a position is not two or more numbers.
std::optional<Ring> plane_ring(const json::Value& positions) {
    if (!positions.is_array()) return std::nullopt;
    Ring out;
    out.reserve(positions.as_array().size());
    for (const json::Value& p : positions.as_array()) {
        if (!p.is_array() || p.as_array().size() < 2) return std::nullopt;
        const json::Value& x = p.as_array()[0];
        const json::Value& y = p.as_array()[1];
        if (!x.is_number() || !y.is_number()) return std::nullopt;
        out.push_back({x.to_f64(), y.to_f64()});
    }
    return out;
}

void orient_polygon_rings(json::Value& rings) {
    if (!rings.is_array()) return;
    json::Array& list = rings.as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto ring = plane_ring(list[i]);
        if (!ring) continue;
        // A ring of no area has no turn to put right.
        const double sum = ring_shoelace(*ring);
        if (sum != 0 && (sum > 0) != (i == 0)) std::ranges::reverse(list[i].as_array());
    }
}

json::Value* geojson_member(json::Value& value, std::string_view key) {
    json::Value* v = value.find(key);
    return v && v->is_array() ? v : nullptr;
}

}  // namespace

double ring_shoelace(std::span<const Position> ring) {
    if (ring.empty()) return 0;
    // Summed relative to the first position: products of absolute degrees (116 x 40 near
    // Beijing) round by more than the area of a ring a few centimetres wide, while the
    // differences of nearby coordinates are exact.
    const double x0 = ring.front()[0];
    const double y0 = ring.front()[1];
    const auto cross = [&](const Position& a, const Position& b) {
        return (a[0] - x0) * (b[1] - y0) - (b[0] - x0) * (a[1] - y0);
    };
    double sum = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) sum += cross(ring[i], ring[i + 1]);
    // The closing edge back to the first position adds nothing relative to it.
    return sum;
}

void orient_ring(Ring& ring, bool counter_clockwise) {
    if ((ring_shoelace(ring) > 0) != counter_clockwise) std::ranges::reverse(ring);
}

void orient_geojson_rings(json::Value& value) {
    const json::Value* type = value.is_object() ? value.find("type") : nullptr;
    if (!type || !type->is_string()) return;
    const std::string& name = type->as_string();
    if (name == "FeatureCollection") {
        if (json::Value* features = geojson_member(value, "features"))
            for (json::Value& feature : features->as_array()) orient_geojson_rings(feature);
    } else if (name == "Feature") {
        if (json::Value* geometry = value.find("geometry")) orient_geojson_rings(*geometry);
    } else if (name == "GeometryCollection") {
        if (json::Value* geometries = geojson_member(value, "geometries"))
            for (json::Value& geometry : geometries->as_array()) orient_geojson_rings(geometry);
    } else if (name == "Polygon") {
        if (json::Value* coordinates = value.find("coordinates")) orient_polygon_rings(*coordinates);
    } else if (name == "MultiPolygon") {
        if (json::Value* coordinates = geojson_member(value, "coordinates"))
            for (json::Value& polygon : coordinates->as_array()) orient_polygon_rings(polygon);
    }
}

}  // namespace tellan::core
