// Region lookups and the neighbour search over the boundary library.
#include "online_boundary/boundary_lookup.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::online_boundary {
namespace {

// Answers region queries from the boundary library: one name or code, a batch, or the neighbours
// of a region. A lookup filters the region list by query and optional parent, sorts the matches by
// level, drops twins that repeat an ancestor's geometry, and only when exactly one match is left
// decodes its border and converts it to WGS84. The neighbour search works on the stored GCJ-02
// coordinates instead, hashing the target's edges and testing other regions of its level against
// them. Not found, ambiguous and no geometry are ordinary answers with found set to false; errors
// are kept for bad arguments and unusable library data.
constexpr std::string_view kQueryInvalid = "请输入行政区域名称或六位区划编码";
constexpr std::string_view kSourceName = "AreaCity 本地行政区边界库";
constexpr std::string_view kAmbiguous = "存在同名区域，请指定所属省市";
constexpr std::string_view kNotFound = "未找到区域，请核对名称";
constexpr std::string_view kNoGeometry = "此版本有区域名称但没有边界几何，可提供自定义边界或选择其他区域";
constexpr std::string_view kCoordinateMethod = "GCJ-02 迭代逆变换，公开行政区边界用于任务裁剪；不代表测绘级精度";
// Bounds the climb through parent ids, so parent links that form a loop still end the walk.
constexpr int kMaxAncestors = 4;

// A missing member, a value that is not text and arguments that are not an object all give the
// empty string. A numeric query such as 110000 is therefore refused like a blank one, and a null
// parent means no parent.
std::string text_member(const json::Value& arguments, std::string_view name) {
    const json::Value* v = arguments.is_object() ? arguments.find(name) : nullptr;
    return v && v->is_string() ? std::string(text::trim(v->as_string())) : std::string();
}

// Returns a pointer into the vector, valid only while the vector is unchanged. An unknown id gives
// nullptr, which is how a climb ends at a top region whose parent id names no region.
const Region* find_by_id(const std::vector<Region>& regions, std::string_view id) {
    for (const Region& r : regions)
        if (r.id == id) return &r;
    return nullptr;
}

// Copies the member whatever its type, so a list such as knownMissing passes through whole; only a
// missing member becomes null. The neighbour tool also uses it on a lookup answer.
json::Value string_or_null(const json::Value& manifest, std::string_view name) {
    const json::Value* v = manifest.is_object() ? manifest.find(name) : nullptr;
    return v ? *v : json::Value();
}

std::string string_or_empty(const json::Value& manifest, std::string_view name) {
    const json::Value* v = manifest.is_object() ? manifest.find(name) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
}

json::Value candidate_value(const Region& r) {
    return json::object({{"adcode", region_adcode(r)},
                         {"level", static_cast<std::uint64_t>(r.level)},
                         {"name", r.name},
                         {"path", r.path}});
}

// Rounding to the storage grid makes equal stored points compare equal as integers: 116.25 degrees
// becomes 11625000000. The checks come before the cast because converting NaN or an out-of-range
// double to an integer is undefined.
std::int64_t key_integer(double v) {
    if (std::isnan(v)) return 0;
    const double scaled = std::round(v * kCoordinateScale);
    // The literal is 2^63 as a double, one above the largest int64, so equality must clamp too.
    if (scaled >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Puts the smaller end point first, comparing x and then y, so both directions of an edge give one
// key. The edge from (116.25, 39.75) to (116.25, 39.5) is swapped to start at 39.5. Adjacent
// regions often store their common border in opposite directions, and without the swap these edges
// would not match.
std::optional<SegmentKey> segment_key(const core::Position& a, const core::Position& b) {
    std::pair<std::int64_t, std::int64_t> p{key_integer(a[0]), key_integer(a[1])};
    std::pair<std::int64_t, std::int64_t> q{key_integer(b[0]), key_integer(b[1])};
    // Ends that round to the same grid point make no edge, so a repeated point cannot count as
    // shared border.
    if (p == q) return std::nullopt;
    if (q < p) std::swap(p, q);
    return SegmentKey{p.first, p.second, q.first, q.second};
}

// Cuts the region's range out of the blob and decodes it, passing on either failure. The points
// are still GCJ-02.
Result<core::BoundaryGeometry> region_geometry(const Region& region, const BoundaryLibrary& library) {
    auto bytes = region_geometry_bytes(region, library.pieces.blob);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_region_geometry(*bytes);
}

}  // namespace

std::size_t SegmentKeyHash::operator()(const SegmentKey& k) const noexcept {
    std::size_t h = 1469598103934665603ull;
    // The multiplication after each value makes the hash depend on the order of the four numbers.
    // Unsigned arithmetic wraps, so overflow and negative coordinates are well defined.
    for (std::int64_t v : {k.x1, k.y1, k.x2, k.y2}) h = (h ^ static_cast<std::size_t>(v)) * 1099511628211ull;
    return h;
}

std::string normalize_region_name(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    std::string lowered(trimmed);
    // Only ASCII letters change, so the bytes of UTF-8 Chinese text stay intact. The lowered copy
    // serves the city table alone; other Latin text is returned in its own case.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::pair<std::string_view, std::string_view> kCities[] = {
        {"beijing", "北京"}, {"tianjin", "天津"}, {"shanghai", "上海"}, {"chongqing", "重庆"}};
    for (const auto& [latin, name] : kCities)
        if (lowered == latin) return std::string(name);
    // Longer suffixes must stand before the shorter ones they end with. If 自治区 were tried first,
    // 新疆维吾尔自治区 would become 新疆维吾尔 instead of 新疆.
    static constexpr std::string_view kSuffixes[] = {"维吾尔自治区", "壮族自治区", "回族自治区", "特别行政区", "自治区",
                                                     "自治州", "省", "市", "区", "县"};
    for (std::string_view suffix : kSuffixes)
        if (trimmed.ends_with(suffix)) return std::string(trimmed.substr(0, trimmed.size() - suffix.size()));
    return std::string(trimmed);
}

// Climbs from the parent upwards; the region itself is not tested. Each ancestor may match by
// normalized name, by adcode or by id. For 110105 under 1101 under 11, the text 北京 already matches
// at 1101, while 11 matches one step higher.
bool region_has_ancestor(const Region& region, std::string_view text, const std::vector<Region>& regions) {
    const std::string wanted = normalize_region_name(text);
    const Region* at = &region;
    for (int i = 0; i < kMaxAncestors; ++i) {
        const Region* up = find_by_id(regions, at->parent);
        if (!up) return false;
        if (normalize_region_name(up->name) == wanted || region_adcode(*up) == text || up->id == text) return true;
        at = up;
    }
    return false;
}

bool region_matches_query(const Region& region, std::string_view query, std::string_view parent,
                          const std::vector<Region>& regions) {
    // Codes are compared exactly, and one code can name two entries: 441900 is the adcode of
    // region 4419 and also the id of region 441900.
    const bool named = normalize_region_name(region.name) == normalize_region_name(query) ||
                       region_adcode(region) == query || region.id == query;
    return named && (parent.empty() || region_has_ancestor(region, parent, regions));
}

// Expects ancestors before their descendants, as the sort by level in the lookup provides, because
// a match is compared only with those already kept. For 北京市, region 11 is kept and 1101, with the
// same range below it, is dropped.
void drop_shadowed_matches(std::vector<const Region*>& matches, const std::vector<Region>& regions) {
    std::vector<const Region*> kept;
    for (const Region* m : matches) {
        const bool shadowed = std::any_of(kept.begin(), kept.end(), [&](const Region* k) {
            // An equal range is not enough, since regions with equal geometry share one blob
            // member. Without the ancestor test, two unrelated regions of one name and no border
            // would merge and hide the ambiguity.
            return k->offset == m->offset && k->length == m->length && region_has_ancestor(*m, k->id, regions);
        });
        if (!shadowed) kept.push_back(m);
    }
    matches = std::move(kept);
}

void collect_segment_keys(const core::BoundaryGeometry& geometry, SegmentKeySet& keys) {
    for (const auto& polygon : geometry.polygons)
        for (const auto& ring : polygon)
            for (std::size_t i = 1; i < ring.size(); ++i)
                if (auto key = segment_key(ring[i - 1], ring[i])) keys.insert(*key);
}

// Counts edges whose two ends both match a key. A border that merely overlaps, with other end
// points, adds nothing.
std::uint64_t count_shared_segments(const core::Polygon& rings, const SegmentKeySet& keys) {
    std::uint64_t count = 0;
    for (const auto& ring : rings)
        for (std::size_t i = 1; i < ring.size(); ++i)
            if (auto key = segment_key(ring[i - 1], ring[i]); key && keys.contains(*key)) ++count;
    return count;
}

Result<json::Value> lookup_boundary_region(const json::Value& arguments, const BoundaryLibrary& library) {
    const std::string query = text_member(arguments, "query");
    const std::string parent = text_member(arguments, "parent");
    // Limits apply to the trimmed text and count characters, not bytes. An empty parent is
    // allowed.
    if (query.empty() || text::char_count(query) > kMaxQueryChars || text::char_count(parent) > kMaxQueryChars)
        return fail("INVALID_BOUNDARY_QUERY", std::string(kQueryInvalid));
    auto regions = library_regions(library);
    if (!regions) return std::unexpected(regions.error());

    std::vector<const Region*> matches;
    for (const Region& r : **regions)
        if (region_matches_query(r, query, parent, **regions)) matches.push_back(&r);
    // Ascending level puts a province before the city that repeats it, as drop_shadowed_matches
    // needs. The stable sort keeps index order within a level, so the candidate list is
    // repeatable.
    std::stable_sort(matches.begin(), matches.end(), [](const Region* a, const Region* b) { return a->level < b->level; });
    drop_shadowed_matches(matches, **regions);

    // None and several share one answer shape; the reason and the candidate list, cut at
    // kMaxCandidates, tell them apart.
    if (matches.size() != 1) {
        json::Array candidates;
        for (std::size_t i = 0; i < matches.size() && i < kMaxCandidates; ++i) candidates.push_back(candidate_value(*matches[i]));
        return json::object({{"candidates", std::move(candidates)},
                             {"found", false},
                             {"query", query},
                             {"reason", std::string(matches.empty() ? kNotFound : kAmbiguous)}});
    }
    const Region& region = *matches.front();
    auto manifest = read_boundary_manifest(library.pieces.manifest);
    if (!manifest) return std::unexpected(manifest.error());
    auto geometry = region_geometry(region, library);
    if (!geometry) return std::unexpected(geometry.error());
    if (geometry->polygons.empty())
        return json::object({{"collectedAt", string_or_null(*manifest, "collectedAt")},
                             {"found", false},
                             {"name", region.name},
                             {"query", query},
                             {"reason", std::string(kNoGeometry)},
                             {"version", string_or_null(*manifest, "version")}});
    // Converts in place, so the validation, the bounds and the returned geometry below all refer
    // to WGS84.
    for (auto& polygon : geometry->polygons)
        for (auto& ring : polygon)
            for (auto& point : ring) point = gcj02_to_wgs84(point[0], point[1]);
    auto extent = core::validate_boundary(geometry->polygons);
    if (!extent) return fail("BOUNDARY_INVALID", extent.error());

    std::string collected = string_or_empty(*manifest, "collectedAt");
    // Turns 2026-04-03 into 20260403 for the file name.
    std::erase(collected, '-');
    records::BoundaryImport boundary;
    boundary.name = region.name + "-AreaCity-" + collected + ".geojson";
    boundary.bounds = {extent->west, extent->south, extent->east, extent->north};
    boundary.polygonCount = geometry->polygons.size();
    // The polygon count has to be read before this move empties the geometry.
    boundary.geometry = std::move(*geometry);
    const json::Value bounds = json::to_value(boundary.bounds);
    const std::uint64_t polygon_count = boundary.polygonCount;
    return json::object({{"adcode", region_adcode(region)},
                         {"boundary", json::to_value(boundary)},
                         {"bounds", bounds},
                         {"collectedAt", string_or_null(*manifest, "collectedAt")},
                         {"coordinateMethod", std::string(kCoordinateMethod)},
                         {"crs", "EPSG:4326"},
                         {"found", true},
                         {"knownMissing", string_or_null(*manifest, "knownMissing")},
                         {"name", region.name},
                         {"offline", true},
                         {"path", region.path},
                         {"polygonCount", polygon_count},
                         {"source", std::string(kSourceName)},
                         {"sourceCrs", "GCJ-02"},
                         {"sourceUrl", string_or_empty(*manifest, "source") + "/releases/tag/" +
                                           string_or_empty(*manifest, "version")},
                         {"version", string_or_null(*manifest, "version")}});
}

Result<json::Value> find_neighbor_regions(const std::string& code, const BoundaryLibrary& library) {
    auto regions = library_regions(library);
    if (!regions) return std::unexpected(regions.error());
    const auto& all = **regions;
    // Takes the first region in index order with this adcode; for 110000 that is region 11.
    auto target = std::find_if(all.begin(), all.end(), [&](const Region& r) { return region_adcode(r) == code; });
    if (target == all.end()) return fail("BOUNDARY_NOT_FOUND", "未找到区域");
    auto target_geometry = region_geometry(*target, library);
    if (!target_geometry) return std::unexpected(target_geometry.error());
    SegmentKeySet keys;
    collect_segment_keys(*target_geometry, keys);
    // Only the edge keys are needed from here on, so the target's points are dropped before other
    // regions are decoded.
    target_geometry->polygons.clear();

    std::set<std::pair<std::uint64_t, std::uint64_t>> seen_ranges;
    json::Array neighbours;
    for (const Region& r : all) {
        if (r.level != target->level || r.id == target->id) continue;
        // A region with the target's own range would share every edge with it and is a twin, not a
        // neighbour.
        if (r.offset == target->offset && r.length == target->length) continue;
        // Each range is decoded once; the first region in index order stands for all that share
        // it.
        if (!seen_ranges.insert({r.offset, r.length}).second) continue;
        auto geometry = region_geometry(r, library);
        // One unreadable geometry fails the whole search, so a partial list is never returned as
        // complete.
        if (!geometry) return std::unexpected(geometry.error());
        std::uint64_t shared = 0;
        for (const auto& polygon : geometry->polygons) shared += count_shared_segments(polygon, keys);
        if (shared == 0) continue;
        json::Value record = candidate_value(r);
        record.as_object()["sharedSegmentCount"] = shared;
        neighbours.push_back(std::move(record));
    }
    return json::Value(std::move(neighbours));
}

Result<json::Value> lookup_boundaries_tool(const json::Value& arguments, const BoundaryLibrary& library) {
    const json::Value* queries = arguments.is_object() ? arguments.find("queries") : nullptr;
    if (!queries || !queries->is_array() || queries->as_array().empty() ||
        queries->as_array().size() > kMaxBatchQueries)
        return fail("INVALID_BOUNDARY_QUERY", "请提供 1 至 32 个区域名称或编码");
    // Checks every entry before the first lookup, so a wrong type late in the list costs no work.
    for (const json::Value& q : queries->as_array())
        if (!q.is_string()) return fail("INVALID_BOUNDARY_QUERY", "区域名称必须是文本");
    const json::Value* parent = arguments.find("parent");
    json::Array items;
    std::uint64_t found = 0;
    for (const json::Value& q : queries->as_array()) {
        // The one parent applies to each query. A failed lookup ends the batch without items,
        // while an answer with found false stays in the list as an item.
        auto item = lookup_boundary_region(json::object({{"parent", parent ? *parent : json::Value()}, {"query", q}}), library);
        if (!item) return std::unexpected(item.error());
        const json::Value* f = item->find("found");
        if (f && f->is_bool() && f->as_bool()) ++found;
        items.push_back(std::move(*item));
    }
    const std::uint64_t requested = queries->as_array().size();
    return json::object({{"foundCount", found}, {"items", std::move(items)}, {"requestedCount", requested}});
}

Result<json::Value> lookup_neighbors_tool(const json::Value& arguments, const BoundaryLibrary& library) {
    auto lookup = lookup_boundary_region(arguments, library);
    if (!lookup) return lookup;
    const json::Value* found = lookup->find("found");
    // An ambiguous, missing or borderless region returns the lookup answer unchanged, so the
    // caller still gets its reason and any candidates.
    if (!found || !found->is_bool() || !found->as_bool()) return lookup;
    const json::Value* adcode = lookup->find("adcode");
    auto neighbours = find_neighbor_regions(adcode && adcode->is_string() ? adcode->as_string() : std::string(), library);
    if (!neighbours) return std::unexpected(neighbours.error());
    auto copy = [&](std::string_view name) { return string_or_null(*lookup, name); };
    return json::object({{"adcode", copy("adcode")},
                         {"collectedAt", copy("collectedAt")},
                         {"found", true},
                         {"name", copy("name")},
                         {"neighbors", std::move(*neighbours)},
                         {"relationship", "shared-boundary-segment"},
                         {"source", copy("source")},
                         {"sourceUrl", copy("sourceUrl")},
                         {"version", copy("version")}});
}

}  // namespace tellan::online_boundary
