// Reading boundaries from GeoJSON: polygons and multipolygons, bare or in features and
// (nested) feature collections, in WGS84 without a custom CRS.
#include "tellan/base/json/reader.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::core {

namespace {

// Parses GeoJSON text into polygons and hands them to validate_boundary. collect_geojson_polygons
// walks the tree, calling itself for features and their geometries, and appends what it finds to
// one shared list, while the small readers below turn coordinate arrays into rings. Structure is
// checked here; coordinate ranges, ring closure and area are left to the validation at the end.
const json::Value* member(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

// Needs exactly two numbers, so a position with an altitude is refused rather than cut short.
bool read_position(const json::Value& value, Position& out) {
    if (!value.is_array() || value.as_array().size() != 2) return false;
    const auto& a = value.as_array();
    if (!a[0].is_number() || !a[1].is_number()) return false;
    out = {a[0].to_f64(), a[1].to_f64()};
    return true;
}

// On failure the output keeps the rings read so far, so callers pass a scratch polygon.
bool read_polygon(const json::Value& value, Polygon& out) {
    if (!value.is_array()) return false;
    for (const auto& ring_value : value.as_array()) {
        if (!ring_value.is_array()) return false;
        Ring& ring = out.emplace_back();
        ring.reserve(ring_value.as_array().size());
        for (const auto& position : ring_value.as_array()) {
            if (!read_position(position, ring.emplace_back())) return false;
        }
    }
    return true;
}

}  // namespace

// Appends to the list and does not clear it. When a later feature fails, polygons from earlier
// ones stay in it, so the list is usable only after success.
std::expected<void, std::string> collect_geojson_polygons(const json::Value& value, Polygons& polygons) {
    // Wrapped in a lambda so that its many successful returns all reach the polygon count check
    // below.
    auto run = [&]() -> std::expected<void, std::string> {
        // Runs at each level of the recursion, so a crs on a nested feature or geometry is refused
        // too.
        if (member(value, "crs")) return std::unexpected("GeoJSON must use WGS84 without a custom CRS");
        const json::Value* type = member(value, "type");
        if (!type || !type->is_string()) return std::unexpected("Only GeoJSON Polygon and MultiPolygon are supported");
        const std::string& name = type->as_string();
        if (name == "FeatureCollection") {
            const json::Value* features = member(value, "features");
            if (!features || !features->is_array()) return std::unexpected("FeatureCollection features are missing");
            // Applies to each collection separately; across nested collections the polygon count
            // is what bounds the result.
            if (features->as_array().size() > kMaxGeoJsonFeatures) return std::unexpected("Too many GeoJSON features");
            for (const auto& feature : features->as_array()) {
                if (auto ok = collect_geojson_polygons(feature, polygons); !ok) return ok;
            }
            return {};
        }
        if (name == "Feature") {
            const json::Value* geometry = member(value, "geometry");
            if (!geometry) return std::unexpected("Feature geometry is missing");
            // A geometry that is not an object fails in the nested call, because member finds no
            // type in it.
            return collect_geojson_polygons(*geometry, polygons);
        }
        if (name == "Polygon" || name == "MultiPolygon") {
            const json::Value* coordinates = member(value, "coordinates");
            if (!coordinates) return std::unexpected("GeoJSON coordinates are missing");
            if (name == "Polygon") {
                Polygon polygon;
                if (!read_polygon(*coordinates, polygon)) return std::unexpected("Invalid Polygon coordinates");
                polygons.push_back(std::move(polygon));
                return {};
            }
            if (!coordinates->is_array()) return std::unexpected("Invalid MultiPolygon coordinates");
            // Collected apart first, so a bad part leaves none of this MultiPolygon in the shared
            // list.
            Polygons read;
            for (const auto& polygon_value : coordinates->as_array()) {
                if (!read_polygon(polygon_value, read.emplace_back())) {
                    return std::unexpected("Invalid MultiPolygon coordinates");
                }
            }
            for (auto& polygon : read) polygons.push_back(std::move(polygon));
            return {};
        }
        return std::unexpected("Only GeoJSON Polygon and MultiPolygon are supported");
    };
    if (auto ok = run(); !ok) return ok;
    // Nested calls check this as well, so a large collection stops at the feature that exceeds the
    // limit.
    if (polygons.size() > kMaxBoundaryPolygons) return std::unexpected("Boundary polygon count is unsupported");
    return {};
}

std::expected<Polygons, std::string> boundary_from_geojson(std::string_view text) {
    // The size is tested before parsing, so oversized text costs no parse.
    if (text.empty() || text.size() > kMaxGeoJsonBytes) return std::unexpected("GeoJSON must be 1 MiB or smaller");
    auto document = json::parse(text);
    if (!document) return std::unexpected("Invalid GeoJSON");
    Polygons polygons;
    if (auto ok = collect_geojson_polygons(*document, polygons); !ok) return std::unexpected(ok.error());
    // Also rounds the polygons that are returned, and rejects an empty list, such as from a
    // FeatureCollection with no features.
    if (auto extent = validate_boundary(polygons); !extent) return std::unexpected(extent.error());
    return polygons;
}

}  // namespace tellan::core
