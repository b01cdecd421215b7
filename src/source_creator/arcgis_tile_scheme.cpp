/*
 * Decides whether a cached MapServer can be used as an ordinary XYZ tile source, and turns
 * catalogue polygons into longitude and latitude envelopes. The template is given only if tile
 * size, spatial reference, format, origin and level resolutions all agree with the Web Mercator
 * grid; one contradiction refuses the whole service, since wrong tiles would otherwise appear in
 * the wrong place. Both parts work on parsed JSON from a remote service, so kinds and ranges are
 * tested before a value is used, and an empty optional is the only sign of refusal.
 */
#include "source_creator/arcgis_tile_scheme.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tellan::source_creator {
namespace {

// Half the width of the Web Mercator square in metres, pi times the radius 6378137; the full
// extent is twice this.
constexpr double kHalfExtent = 20037508.342789244;
constexpr double kFullExtent = 40075016.68557849;
// Deeper levels are left out of the range; they do not make the service unusable.
constexpr std::uint64_t kMaxLevel = 22;

// Accepting null lets lookups be chained, so a missing tileInfo or origin shows up as a missing
// value at the end.
const json::Value* member(const json::Value* v, std::string_view name) { return v ? v->find(name) : nullptr; }

// A JSON number written as a non-negative integer (256.0 and "256" do not count).
std::optional<std::uint64_t> whole(const json::Value* v) {
    if (!v || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_u64();
}

bool known_format(const json::Value* format) {
    if (!format || !format->is_string()) return false;
    std::string upper = format->as_string();
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    for (const char* f : {"PNG", "JPG", "PNG8", "JPEG", "PNG24", "PNG32", "MIXED"})
        if (upper == f) return true;
    return false;
}

// The level may be repeated as a number or as plain decimal text: level 7 matches 7 and "7", but
// not "07".
bool level_value_matches(const json::Value& value, std::uint64_t level) {
    if (auto n = whole(&value)) return *n == level;
    return value.is_string() && value.as_string() == std::to_string(level);
}

// JSON has no infinity or NaN, so such a bound is written as null.
json::Value bound(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

}  // namespace

std::optional<json::Value> arcgis_xyz_template(const json::Value& description, std::string_view service_url) {
    while (service_url.ends_with('/')) service_url.remove_suffix(1);
    if (service_url.size() < 10 || !service_url.ends_with("/MapServer")) return std::nullopt;

    const json::Value* info = description.find("tileInfo");
    const auto cols = whole(member(info, "cols"));
    const auto rows = whole(member(info, "rows"));
    // The optionals are compared directly, so missing rows are refused just like rows that differ
    // from cols.
    if (!cols || (*cols != 256 && *cols != 512) || rows != cols) return std::nullopt;

    const json::Value* sr = member(info, "spatialReference");
    auto wkid = whole(member(sr, "latestWkid"));
    // wkid counts only when latestWkid is missing or not a whole number; a latestWkid of another
    // system is not overridden by it.
    if (!wkid) wkid = whole(member(sr, "wkid"));
    if (!wkid || (*wkid != 3857 && *wkid != 102100 && *wkid != 102113)) return std::nullopt;
    if (!known_format(member(info, "format"))) return std::nullopt;

    const json::Value* origin = member(info, "origin");
    const json::Value* ox = member(origin, "x");
    const json::Value* oy = member(origin, "y");
    if (!ox || !ox->is_number() || !oy || !oy->is_number()) return std::nullopt;
    // The grid must start at the top left corner of the square, within one metre. The negated form
    // also refuses NaN, for which each comparison is false.
    if (!(std::abs(ox->to_f64() + kHalfExtent) <= 1) || !(std::abs(oy->to_f64() - kHalfExtent) <= 1)) return std::nullopt;

    const json::Value* lods = member(info, "lods");
    if (!lods || !lods->is_array()) return std::nullopt;
    const auto min_lod = whole(description.find("minLOD"));
    const auto max_lod = whole(description.find("maxLOD"));
    // Metres per pixel at level 0: about 156543.03 for tiles of 256 pixels and 78271.52 for 512.
    const double r0 = kFullExtent / static_cast<double>(*cols);
    std::vector<std::uint64_t> accepted;
    for (const auto& lod : lods->as_array()) {
        const auto level = whole(lod.find("level"));
        if (!level) return std::nullopt;
        // The skip comes before the resolution check, so a level beyond the limit may have any
        // resolution.
        if (*level > kMaxLevel) continue;
        const json::Value* resolution = lod.find("resolution");
        if (!resolution || !resolution->is_number()) return std::nullopt;
        // Each level halves the resolution: with 256 pixels, level 2 expects 156543.03 / 4 =
        // 39135.76. The tolerance is relative, so it is equally strict at all levels.
        const double expected = r0 / std::ldexp(1.0, static_cast<int>(*level));
        if (!(std::abs(resolution->to_f64() / expected - 1) <= 0.00001)) return std::nullopt;
        if (const json::Value* lv = lod.find("levelValue"); lv && !level_value_matches(*lv, *level)) return std::nullopt;
        // This comes after the grid checks, so even a level outside minLOD and maxLOD refuses the
        // service if it is off the grid.
        if ((min_lod && *level < *min_lod) || (max_lod && *level > *max_lod)) continue;
        accepted.push_back(*level);
    }
    // The service may list levels in any order or twice: 3, 2, 2, 4 becomes 2, 3, 4.
    std::ranges::sort(accepted);
    accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
    if (accepted.empty()) return std::nullopt;
    // The result can state only a lowest and a highest zoom, so a gap such as 2, 4 would promise
    // tiles that are not listed.
    for (std::size_t i = 1; i < accepted.size(); ++i)
        if (accepted[i] != accepted[i - 1] + 1) return std::nullopt;

    // ArcGIS tile paths put the row before the column, hence y before x.
    return json::object({
        {"urlTemplate", std::string(service_url) + "/tile/{z}/{y}/{x}"},
        {"scheme", "XYZ"},
        {"tileSize", *cols},
        {"minZoom", accepted.front()},
        {"maxZoom", accepted.back()},
        {"minIntervalMs", std::uint64_t{0}},
    });
}

json::Value arcgis_envelope(double west, double south, double east, double north) {
    return json::object({{"xmin", bound(west)},
                         {"ymin", bound(south)},
                         {"xmax", bound(east)},
                         {"ymax", bound(north)},
                         {"spatialReference", json::object({{"wkid", std::uint64_t{4326}}})}});
}

// One malformed or out-of-range point discards the whole geometry, because an envelope of the
// remaining points could be too small.
std::optional<json::Value> rings_envelope(const json::Value& geometry) {
    const json::Value* rings = geometry.find("rings");
    if (!rings || !rings->is_array() || rings->as_array().empty()) return std::nullopt;
    // The bounds start inverted, so the first point sets all four of them.
    double west = std::numeric_limits<double>::infinity(), south = west;
    double east = -west, north = -west;
    for (const auto& ring : rings->as_array()) {
        if (!ring.is_array()) return std::nullopt;
        for (const auto& point : ring.as_array()) {
            if (!point.is_array() || point.as_array().size() < 2) return std::nullopt;
            const auto& p = point.as_array();
            if (!p[0].is_number() || !p[1].is_number()) return std::nullopt;
            const double lon = p[0].to_f64(), lat = p[1].to_f64();
            if (!std::isfinite(lon) || !std::isfinite(lat) || std::abs(lon) > 180 || std::abs(lat) > 90)
                return std::nullopt;
            west = std::min(west, lon), east = std::max(east, lon);
            south = std::min(south, lat), north = std::max(north, lat);
        }
    }
    // This refuses zero width or height, and also rings without points, where west is still
    // infinity and east its negative.
    if (!(west < east) || !(south < north)) return std::nullopt;
    return arcgis_envelope(west, south, east, north);
}

}  // namespace tellan::source_creator
