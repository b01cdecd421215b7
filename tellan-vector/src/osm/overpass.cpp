// Overpass QL for a vector request and the reading of an Overpass JSON answer.
#include <cmath>
#include <limits>
#include <set>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/core/ring_orientation.hpp"
#include "tellan/vector/mvt.hpp"
#include "tellan/vector/osm.hpp"
#include "tellan/vector/plan.hpp"

namespace tellan::vector {
namespace {

using Pos = std::array<double, 2>;
using Line = std::vector<Pos>;

std::string box_text(double south, double west, double north, double east) {
    return plain_number(south) + "," + plain_number(west) + "," + plain_number(north) + "," + plain_number(east);
}

// Fills absent or non-numeric coordinates with NaN so that one test below rejects every bad case.
// The result is ordered longitude first, then latitude, as GeoJSON expects, and the rest of the
// code relies on that order.
VResult<Pos> read_osm_position(const json::Value& v) {
    const json::Value* lon = v.find("lon");
    const json::Value* lat = v.find("lat");
    const double x = lon && lon->is_number() ? lon->to_f64() : NAN;
    const double y = lat && lat->is_number() ? lat->to_f64() : NAN;
    // The finite test has to be there because comparisons with NaN are false, so the range checks
    // alone would let a missing coordinate through. The limits are inclusive: 180 and 90 pass.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(y) > 90 || std::fabs(x) > 180)
        return invalid_data("OSM element contains a missing or invalid position");
    return Pos{x, y};
}

VResult<Line> read_osm_geometry(const json::Value& element) {
    const json::Value* g = element.find("geometry");
    if (!g || !g->is_array()) return invalid_data("OSM geometry is missing");
    Line out;
    for (const auto& p : g->as_array()) {
        // A null entry fails the whole geometry instead of being dropped, since dropping a vertex
        // would silently change the shape.
        if (!p.is_object()) return invalid_data("OSM element contains a missing or invalid position");
        auto pos = read_osm_position(p);
        if (!pos) return std::unexpected(pos.error());
        out.push_back(*pos);
    }
    return out;
}

json::Value positions_json(const Line& line) {
    json::Array out;
    out.reserve(line.size());
    for (const auto& p : line) out.push_back(json::Value(json::Array{json::Value(p[0]), json::Value(p[1])}));
    return json::Value(std::move(out));
}

// Joins open ways end to end into closed rings, consuming the input. Each ring starts from the
// last way and grows at its tail until it meets its own first position. Ways [A,B,C] and [A,D,C]
// start as A,D,C; the other way ends at C, so it is reversed and gives A,D,C,B,A. Ends are matched
// by exact coordinate equality, and one unclosable ring fails the whole call. An empty input gives
// an empty list.
VResult<std::vector<Line>> join_relation_rings(std::vector<Line> ways) {
    std::vector<Line> rings;
    while (!ways.empty()) {
        Line ring = std::move(ways.back());
        ways.pop_back();
        // Must come before the loop: front() and back() need a non-empty way, and a single
        // position would compare as already closed.
        if (ring.size() < 2) return invalid_data("Incomplete relation member");
        // Ends because each pass either closes the ring, fails, or removes one way from the pool.
        for (;;) {
            if (ring.front() == ring.back()) {
                // Four positions is the smallest closed ring, a triangle with its first corner
                // repeated. A there-and-back line such as A,B,A is closed too but has three
                // positions and is refused here.
                if (ring.size() < 4 || std::fabs(core::ring_shoelace(ring)) < 1e-15) return invalid_data("Relation ring has zero area");
                rings.push_back(std::move(ring));
                break;
            }
            std::size_t found = ways.size();
            bool reversed = false;
            for (std::size_t i = 0; i < ways.size(); ++i) {
                // Guards front() and back() on an empty way. The way stays in the pool and, if it
                // is later picked as a starting way, fails the size test above.
                if (ways[i].empty()) continue;
                if (ways[i].front() == ring.back()) {
                    found = i;
                    break;
                }
                if (ways[i].back() == ring.back()) {
                    found = i, reversed = true;
                    break;
                }
            }
            if (found == ways.size()) return invalid_data("Relation rings are incomplete in this response");
            Line next = std::move(ways[found]);
            // Fills the gap with the last way and pops, which avoids shifting the rest. This
            // changes the order of the pool, which the search does not depend on.
            ways[found] = std::move(ways.back());
            ways.pop_back();
            if (reversed) std::reverse(next.begin(), next.end());
            // Skips the first position of the next way because it equals the ring's tail; copying
            // it would leave a duplicate vertex at each joint.
            ring.insert(ring.end(), next.begin() + 1, next.end());
        }
    }
    return rings;
}

// Even-odd test: counts the edges crossed by a ray going from p towards larger x. For the square
// (0,0),(4,0),(4,4),(0,4),(0,0) and p = (1,1), the edge at x = 4 is crossed and the one at x = 0
// is not, so one crossing means inside.
bool ring_contains(const Line& ring, const Pos& p) {
    bool inside = false;
    const double x = p[0], y = p[1];
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const double x0 = ring[j][0], y0 = ring[j][1], x1 = ring[i][0], y1 = ring[i][1];
        // The first condition holds only when the edge's ends lie on different sides of y, so y1 -
        // y0 cannot be zero in the division. Horizontal edges are skipped by the same test.
        if ((y < y1) != (y < y0) && x < (y - y0) * (x1 - x0) / (y1 - y0) + x0) inside = !inside;
    }
    return inside;
}

// Builds a Polygon or MultiPolygon from the relation's way members in three steps: sort ways by
// role, join each group into rings, then assign each hole to an exterior. Any failure rejects the
// whole relation, and the caller turns that into a warning.
VResult<json::Value> assemble_multipolygon(const json::Value& element) {
    const json::Value* members = element.find("members");
    if (!members || !members->is_array()) return invalid_data("Relation has no members");
    std::vector<Line> outer, inner;
    for (const auto& m : members->as_array()) {
        const json::Value* type = m.find("type");
        const json::Value* role = m.find("role");
        const bool role_text = role && role->is_string();
        const std::string r = role_text ? role->as_string() : "";
        const std::string t = type && type->is_string() ? type->as_string() : "";
        if (t == "relation") {
            // A nested relation that would contribute to the area makes the result incomplete, so
            // it is an error. With another role, or no role text, it is skipped.
            if (role_text && (r == "outer" || r == "inner" || r.empty()))
                return invalid_data("Nested relation geometry is not included in the response");
            continue;
        }
        if (t != "way") continue;
        // Ways with an unrelated text role are ignored. A missing or empty role passes and is
        // counted as outer below.
        if (role_text && !(r == "outer" || r == "inner" || r.empty())) continue;
        auto line = read_osm_geometry(m);
        if (!line) return std::unexpected(line.error());
        (r == "inner" ? inner : outer).push_back(std::move(*line));
    }
    // Outer and inner ways are joined separately, so a hole's way cannot be used to close an
    // exterior.
    auto outer_rings = join_relation_rings(std::move(outer));
    if (!outer_rings) return std::unexpected(outer_rings.error());
    if (outer_rings->empty()) return invalid_data("Relation has no outer rings");
    std::vector<std::vector<Line>> polygons;
    for (auto& ring : *outer_rings) {
        // Exteriors and holes get opposite orientation flags. Element 0 of each polygon is its
        // exterior; the hole search and the JSON output depend on that.
        core::orient_ring(ring, true);
        polygons.push_back({std::move(ring)});
    }
    auto inner_rings = join_relation_rings(std::move(inner));
    if (!inner_rings) return std::unexpected(inner_rings.error());
    for (auto& ring : *inner_rings) {
        std::optional<std::size_t> chosen;
        // Picks the smallest exterior that contains the hole's first position. With nested
        // exteriors of area 100 and 4 both containing it, the hole goes to the one of area 4, not
        // to the larger one around it.
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            if (!ring_contains(polygons[i][0], ring[0])) continue;
            if (!chosen || std::fabs(core::ring_shoelace(polygons[i][0])) < std::fabs(core::ring_shoelace(polygons[*chosen][0]))) chosen = i;
        }
        if (!chosen) return invalid_data("Relation hole has no containing exterior");
        core::orient_ring(ring, false);
        polygons[*chosen].push_back(std::move(ring));
    }
    auto polygon_json = [](const std::vector<Line>& rings) {
        json::Array out;
        for (const auto& r : rings) out.push_back(positions_json(r));
        return json::Value(std::move(out));
    };
    if (polygons.size() == 1) return geojson_geometry("Polygon", polygon_json(polygons[0]));
    json::Array all;
    for (const auto& p : polygons) all.push_back(polygon_json(p));
    return geojson_geometry("MultiPolygon", json::Value(std::move(all)));
}

// Accepts natural=water, for example, but not the listed values, which describe linear features
// even when the way closes on itself.
bool natural_forms_area(const json::Value& natural) {
    if (!natural.is_string()) return false;
    const auto& v = natural.as_string();
    return v != "cliff" && v != "ridge" && v != "arete" && v != "tree_row" && v != "coastline";
}

// Decides whether a closed way without an explicit area tag is a surface. For the listed keys
// presence is enough and the value is not read; natural and waterway depend on their value.
bool tags_suggest_area(const json::Object& tags) {
    for (std::string_view key : {"building", "building:part", "landuse", "amenity", "leisure", "shop", "tourism",
                                 "area:highway", "boundary"})
        if (tags.contains(key)) return true;
    if (auto it = tags.find("natural"); it != tags.end() && natural_forms_area(it->second)) return true;
    if (auto it = tags.find("waterway"); it != tags.end() && it->second.is_string() && it->second.as_string() == "riverbank")
        return true;
    return false;
}

}  // namespace

// Gives one box per polygon, taken from the exterior ring; holes do not shrink it. Polygons
// without an exterior position are skipped, as their box would stay infinite. A box can cover
// ground outside its polygon.
std::vector<std::string> overpass_area_boxes(const core::Polygons& polygons) {
    std::vector<std::string> boxes;
    for (const auto& polygon : polygons) {
        if (polygon.empty() || polygon[0].empty()) continue;
        double w = INFINITY, s = INFINITY, e = -INFINITY, n = -INFINITY;
        for (const auto& p : polygon[0]) w = std::min(w, p[0]), e = std::max(e, p[0]), s = std::min(s, p[1]), n = std::max(n, p[1]);
        boxes.push_back(box_text(s, w, n, e));
    }
    return boxes;
}

// Writes one statement per pair of tag and box inside a union, so 2 tags and 3 boxes give 6
// statements and an element matching any of them is returned. A boundary, when given, replaces the
// bounds.
VResult<std::string> build_overpass_query(const records::Bounds& bounds, const std::vector<records::OsmTag>& tags,
                                          const std::optional<core::BoundaryGeometry>& boundary) {
    std::vector<std::string> boxes;
    if (boundary) {
        // Validation runs on a copy, so the boxes below come from the boundary as it was passed
        // in.
        core::Polygons copy = boundary->polygons;
        if (auto extent = core::validate_boundary(copy); !extent) return invalid_plan(extent.error());
        boxes = overpass_area_boxes(boundary->polygons);
    } else {
        // Bounds are stored west, south, east, north, while Overpass wants south, west, north,
        // east, hence the swapped indexes.
        boxes.push_back(box_text(bounds[1], bounds[0], bounds[3], bounds[2]));
    }
    std::vector<std::string> clauses;
    for (const auto& tag : tags) {
        if (tag.key.empty() || tag.key.size() > 128 || (tag.value && tag.value->size() > 256))
            return invalid_plan("Invalid OSM tag selector");
        std::string clause = "[";
        json::append_string(clause, tag.key);
        // A missing value or "*" leaves a key-only selector, which matches any value of that key.
        if (tag.value && *tag.value != "*") {
            clause += "=";
            json::append_string(clause, *tag.value);
        }
        clauses.push_back(clause + "]");
    }
    // With no tags, a single empty clause keeps the loop below producing one unfiltered statement
    // per box.
    if (clauses.empty()) clauses.emplace_back();
    std::string query = "[out:json][timeout:90];(";
    for (const auto& clause : clauses)
        for (const auto& box : boxes) query += "nwr" + clause + "(" + box + ");";
    // The geom output puts coordinates inside ways and relation members, which
    // read_overpass_response needs since it does not resolve node references.
    return query + ");out body geom;";
}

// Turns each element into a GeoJSON feature. Broken structure, a missing ID or a bad node or way
// position fails the whole response, while ways that are too short, unusable relations and unknown
// types are left out with a warning.
VResult<OverpassResult> read_overpass_response(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return json_error(parsed.error());
    const json::Value& root = *parsed;
    // A text remark rejects the response even if elements are present, so partial data is not
    // taken for a full result.
    if (const json::Value* remark = root.find("remark"); remark && remark->is_string()) {
        // The first 400 characters (not bytes) of the remark.
        const std::string& text = remark->as_string();
        std::size_t at = 0, chars = 0;
        while (at < text.size() && chars < 400) {
            const auto c = static_cast<unsigned char>(text[at]);
            // The lead byte of a UTF-8 sequence gives its length, so the cut falls between
            // characters. A sequence truncated at the end can push the position past the text,
            // hence the min below.
            at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++chars;
        }
        return invalid_data("Overpass returned an incomplete response: " + text.substr(0, std::min(at, text.size())));
    }
    const json::Value* elements = root.find("elements");
    if (!elements || !elements->is_array()) return invalid_data("Overpass response has no elements array");
    if (elements->as_array().size() > 1'000'000) return invalid_data("Overpass result exceeds one million elements");
    OverpassResult result;
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const auto& element : elements->as_array()) {
        const json::Value* type_value = element.find("type");
        const std::string type = type_value && type_value->is_string() ? type_value->as_string() : "";
        const json::Value* id_value = element.find("id");
        std::int64_t id = 0;
        // IDs may arrive as either integer kind. Unsigned ones are range-checked first so that the
        // cast cannot turn negative.
        if (id_value && id_value->kind() == json::Kind::signed_integer) id = id_value->as_i64();
        else if (id_value && id_value->kind() == json::Kind::unsigned_integer &&
                 id_value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            id = static_cast<std::int64_t>(id_value->as_u64());
        else
            return invalid_data("OSM element has no ID");
        // OSM IDs are unique per element type, so node 1 and way 1 are both kept. For a repeated
        // pair the first one wins.
        if (!seen.emplace(type, id).second) continue;
        const std::string label = type + "/" + std::to_string(id);
        json::Object tags;
        if (const json::Value* t = element.find("tags"); t && t->is_object()) tags = t->as_object();
        json::Value geometry;
        if (type == "node") {
            auto pos = read_osm_position(element);
            if (!pos) return std::unexpected(pos.error());
            geometry = geojson_geometry("Point", json::Value(json::Array{json::Value((*pos)[0]), json::Value((*pos)[1])}));
        } else if (type == "way") {
            auto line = read_osm_geometry(element);
            if (!line) return std::unexpected(line.error());
            if (line->size() < 2) {
                result.warnings.push_back(label + ": fewer than two positions; omitted");
                continue;
            }
            const bool closed = line->size() >= 4 && line->front() == line->back();
            const json::Value* area = element.find("tags") ? element.find("tags")->find("area") : nullptr;
            const bool area_yes = area && area->is_string() && area->as_string() == "yes";
            const bool area_no = area && area->is_string() && area->as_string() == "no";
            // An explicit area=yes or area=no outweighs the other tags. A closed way tagged
            // building becomes a Polygon, but with area=no, or with only a highway tag, it stays a
            // LineString.
            if (closed && (area_yes || (!area_no && tags_suggest_area(tags)))) {
                core::orient_ring(*line, true);
                geometry = geojson_geometry("Polygon", json::Value(json::Array{positions_json(*line)}));
            } else {
                geometry = geojson_geometry("LineString", positions_json(*line));
            }
        } else if (type == "relation") {
            auto rel_type = tags.find("type");
            const bool areal = rel_type != tags.end() && rel_type->second.is_string() &&
                               (rel_type->second.as_string() == "multipolygon" || rel_type->second.as_string() == "boundary");
            if (areal) {
                auto assembled = assemble_multipolygon(element);
                if (!assembled) {
                    result.warnings.push_back("relation/" + std::to_string(id) + ": " +
                                              vector_error_display(assembled.error()) + "; omitted");
                    continue;
                }
                geometry = std::move(*assembled);
            } else {
                json::Array lines;
                if (const json::Value* members = element.find("members"); members && members->is_array()) {
                    for (const auto& m : members->as_array()) {
                        // Members without inline geometry are passed over; those that have it must
                        // be readable, or the whole response fails.
                        if (!m.find("geometry")) continue;
                        auto line = read_osm_geometry(m);
                        if (!line) return std::unexpected(line.error());
                        if (line->size() >= 2) lines.push_back(positions_json(*line));
                    }
                }
                if (lines.empty()) {
                    result.warnings.push_back("relation/" + std::to_string(id) + ": no supported member geometry; omitted");
                    continue;
                }
                geometry = geojson_geometry("MultiLineString", json::Value(std::move(lines)));
            }
        } else {
            result.warnings.push_back(label + ": unsupported element type; omitted");
            continue;
        }
        // Assigned after the element's own tags are copied, so these names replace any OSM tag
        // spelled the same. The ID is stored as text.
        tags.insert_or_assign("_osmType", json::Value(type));
        tags.insert_or_assign("_osmId", json::Value(std::to_string(id)));
        tags.insert_or_assign("_sourceLayer", json::Value("osm"));
        json::Object feature;
        feature.emplace("geometry", std::move(geometry));
        feature.emplace("id", json::Value(label));
        feature.emplace("properties", json::Value(std::move(tags)));
        feature.emplace("type", json::Value("Feature"));
        result.features.push_back(json::Value(std::move(feature)));
    }
    // The timestamp is optional: without it the features are still returned and the field keeps
    // its initial value.
    if (const json::Value* osm3s = root.find("osm3s"))
        if (const json::Value* ts = osm3s->find("timestamp_osm_base"); ts && ts->is_string()) result.timestamp = ts->as_string();
    return result;
}

}  // namespace tellan::vector
