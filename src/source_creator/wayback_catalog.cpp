/*
 * Reads the Wayback release list and the capture footprints of a release, and shapes both as JSON
 * for the tools. The list comes from the cache file while that is fresh; otherwise the
 * configuration is fetched, parsed into dated releases and written back, with the old list as
 * fallback when fetching or parsing fails. For footprints, an area and a release become a query
 * address, and the answer's features are turned into polygons, clipped to the area and paired with
 * date, provider and resolution. Polygon work is left to the region functions, and failures travel
 * back as coded results.
 */
#include "source_creator/wayback_catalog.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "source_creator/page_text.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace {

// Null stands for a non-object, an absent key and a value of another type alike, so callers need a
// single check before as_string().
const json::Value* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? m : nullptr;
}

// The first YYYY-MM-DD of a release title such as "World Imagery (Wayback 2024-05-01)".
std::optional<std::string> title_date(const std::string& title) {
    // Slides a ten-character window over the title; in the example above it stops at offset 23.
    // Writing the bound as `at + 10 <= size` keeps titles under ten characters out of the loop
    // without an unsigned underflow.
    for (std::size_t at = 0; at + 10 <= title.size(); ++at) {
        // The window is wrapped in an object because the date reader takes a member of its
        // arguments. Reusing that reader means an impossible day such as 2024-02-30 is passed over
        // and the search goes on.
        const json::Value probe = json::object({{"d", title.substr(at, 10)}});
        if (auto date = wayback_date_argument(probe, "d"); date && *date) return **date;
    }
    return std::nullopt;
}

std::filesystem::path cache_file(const WaybackSources& sources) { return sources.folder / "catalog.json"; }

// A file that cannot be read and one that does not parse both count as no cache, so a damaged
// catalog.json leads to a new fetch instead of an error.
std::optional<records::WaybackCatalog> read_cache(const WaybackSources& sources) {
    auto text = fs::read_file(cache_file(sources));
    if (!text) return std::nullopt;
    auto catalog = json::from_text<records::WaybackCatalog>(*text);
    if (!catalog) return std::nullopt;
    return std::move(*catalog);
}

// Turns epoch milliseconds into a UTC day: 1714521600000 is 19844 whole days after 1970-01-01 and
// gives 2024-05-01. Anything but an integer in range gives no date.
std::optional<std::string> day_of_millis(const json::Value* value) {
    // Days from 1000-01-01 to 9999-12-31 keep the four-digit form.
    constexpr std::int64_t kFirst = -30610224000000, kLast = 253402300799999;
    if (!value || !value->is_integer()) return std::nullopt;
    // Checked before the cast below, since an unsigned value beyond the signed range would wrap to
    // a negative number there.
    if (value->kind() == json::Kind::unsigned_integer && value->as_u64() > static_cast<std::uint64_t>(kLast))
        return std::nullopt;
    const std::int64_t millis =
        value->kind() == json::Kind::unsigned_integer ? static_cast<std::int64_t>(value->as_u64()) : value->as_i64();
    if (millis < kFirst || millis > kLast) return std::nullopt;
    // Rounds down rather than towards zero, which matters before 1970: -1 ms belongs to
    // 1969-12-31, while truncation would give 1970-01-01.
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
        std::chrono::milliseconds(millis)));
    const std::chrono::year_month_day ymd(days);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(text);
}

// The rings of an ArcGIS polygon: clockwise rings are exteriors, the others holes.
std::optional<MultiPolygon> arcgis_polygon(const json::Value* geometry) {
    const json::Value* rings = geometry && geometry->is_object() ? geometry->find("rings") : nullptr;
    if (!rings || !rings->is_array()) return std::nullopt;
    MultiPolygon exteriors, holes;
    for (const auto& ring : rings->as_array()) {
        // One malformed ring or point discards the whole shape, not just the ring;
        // footprints_from_answer then skips that feature and keeps the rest.
        if (!ring.is_array()) return std::nullopt;
        core::Ring positions;
        for (const auto& point : ring.as_array()) {
            // Extra ordinates after x and y are accepted and ignored.
            if (!point.is_array() || point.as_array().size() < 2 || !point.as_array()[0].is_number() ||
                !point.as_array()[1].is_number())
                return std::nullopt;
            const double x = point.as_array()[0].to_f64(), y = point.as_array()[1].to_f64();
            if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
            positions.push_back({x, y});
        }
        if (positions.size() < 3) continue;
        if (positions.front() != positions.back()) positions.push_back(positions.front());
        // Twice the signed area by the shoelace formula, which needs the ring closed first. The
        // clockwise unit square (0,0), (0,1), (1,1), (1,0) sums to -2 and so counts as an
        // exterior.
        double twice = 0;
        for (std::size_t i = 0; i + 1 < positions.size(); ++i)
            twice += positions[i][0] * positions[i + 1][1] - positions[i + 1][0] * positions[i][1];
        (twice < 0 ? exteriors : holes).push_back({std::move(positions)});
    }
    // Exteriors are merged first and the holes subtracted together, so no hole has to be matched
    // to its exterior. Without a clockwise ring the result is empty, and the caller's area test
    // drops it.
    return region_difference(region_union({&exteriors}), region_union({&holes}));
}

// Builds the query for the layer matching the area's zoom: with a base of `x/` and zoom 17 the
// path is `x/4/query`. Trailing slashes are removed first so the join does not double them.
std::string metadata_query_address(const records::Release& release, const WaybackArea& area) {
    std::string base = release.metadataUrl;
    while (base.ends_with('/')) base.pop_back();
    const std::string envelope = json::to_text(json::object({{"xmin", area.west},
                                                             {"ymin", area.south},
                                                             {"xmax", area.east},
                                                             {"ymax", area.north},
                                                             {"spatialReference", json::object({{"wkid", 4326}})}}));
    // The `where` clause matches every record, so the envelope alone does the filtering. Asking
    // for 2049 records, one above the limit, lets footprints_from_answer tell a full answer from
    // one that is too large.
    return base + "/" + std::to_string(metadata_layer(area.zoom)) + "/query?" +
           http::form_encode({{"f", "json"},
                              {"where", "1=1"},
                              {"geometry", envelope},
                              {"geometryType", "esriGeometryEnvelope"},
                              {"inSR", "4326"},
                              {"spatialRel", "esriSpatialRelIntersects"},
                              {"outFields", "SRC_DATE2,SRC_DESC,NICE_NAME,SRC_RES"},
                              {"returnGeometry", "true"},
                              {"outSR", "4326"},
                              {"resultRecordCount", std::to_string(kMaxFootprints + 1)}});
}

CommandError too_large() { return {"WAYBACK_REGION_TOO_LARGE", "此范围包含超过 2048 个影像覆盖面，请按地区拆分查询"}; }
CommandError metadata_invalid() { return {"WAYBACK_METADATA_INVALID", "Wayback 影像元数据格式无效"}; }

}  // namespace

// Unusable entries are skipped one by one, so a few odd ones do not cost the whole catalogue; only
// a document that yields no release is an error.
Result<std::vector<records::Release>> read_wayback_configuration(std::string_view text) {
    auto document = json::parse(text);
    if (!document || !document->is_object()) return fail("WAYBACK_CATALOG_INVALID", "Wayback 目录格式无效");
    std::vector<records::Release> out;
    for (const auto& [id, entry] : document->as_object()) {
        const json::Value* title = string_member(entry, "itemTitle");
        const json::Value* tiles = string_member(entry, "itemURL");
        const json::Value* metadata = string_member(entry, "metadataLayerUrl");
        if (!title || !tiles || !metadata) continue;
        auto date = title_date(title->as_string());
        if (!date) continue;
        // Renames the catalogue's placeholders to the XYZ names: `{level}/{row}/{col}` becomes
        // `{z}/{y}/{x}`, keeping the row before the column.
        std::string tile_url =
            replace_all(replace_all(replace_all(tiles->as_string(), "{level}", "{z}"), "{row}", "{y}"), "{col}", "{x}");
        const json::Value* item = string_member(entry, "itemID");
        out.push_back({id, *date, title->as_string(), metadata->as_string(), std::move(tile_url),
                       item ? std::optional<std::string>("https://www.arcgis.com/home/item.html?id=" + item->as_string())
                            : std::nullopt});
    }
    // Failing here, rather than returning an empty list, makes load_wayback_catalog fall back to
    // its cached releases instead of overwriting them with nothing.
    if (out.empty()) return fail("WAYBACK_CATALOG_INVALID", "Wayback 目录格式无效");
    // Comparing the texts orders them by time because each date has the fixed YYYY-MM-DD form. The
    // stable sort keeps releases of the same date in document order.
    std::stable_sort(out.begin(), out.end(),
                     [](const records::Release& a, const records::Release& b) { return a.releaseDate > b.releaseDate; });
    return out;
}

Result<LoadedCatalog> load_wayback_catalog(const WaybackSources& sources, bool refresh) {
    // With an empty folder the cache path would be a bare catalog.json in the working directory.
    if (sources.folder.empty()) return fail("WAYBACK_CACHE_ERROR", "Wayback 目录缓存不可用");
    // Read once, before the fetch, so the age test and the new fetchedAt use the same instant.
    const UtcTime now = sources.now();
    auto cached = read_cache(sources);
    // A fetchedAt in the future, as after the clock was set back, is not fresh; without that test
    // its negative age would pass. At an age of 3599 seconds the cache is still used, at 3600 it
    // is not.
    if (cached && !refresh && cached->fetchedAt <= now && now.seconds - cached->fetchedAt.seconds < kWaybackCacheSeconds)
        return LoadedCatalog{std::move(cached->releases), cached->fetchedAt, false};

    auto fetched = http::fetch_source_url(kWaybackCatalogUrl, kWaybackCatalogCap, sources.fetch);
    // Transport errors, other statuses and parse errors are folded into one result, so the stale
    // fallback below covers all three.
    Result<std::vector<records::Release>> releases =
        !fetched               ? std::unexpected(fetched.error())
        : fetched->status != 200 ? Result<std::vector<records::Release>>(fail("WAYBACK_CATALOG_UNAVAILABLE", "Wayback 目录暂时不可用"))
                                 : read_wayback_configuration(fetched->body);
    if (!releases) {
        // Applies even when a refresh was asked for. The original fetchedAt is kept, so the caller
        // can see how old the list is.
        if (cached) return LoadedCatalog{std::move(cached->releases), cached->fetchedAt, true};
        return std::unexpected(releases.error());
    }
    records::WaybackCatalog catalog{now, std::move(*releases)};
    // The folder has to exist before the write. A failure of either step fails the call, although
    // the releases were fetched.
    if (!fs::create_private_directories(sources.folder) || !fs::atomic_write(cache_file(sources), json::to_text(catalog)))
        return fail("WAYBACK_CACHE_ERROR", "Wayback 目录缓存无法写入");
    return LoadedCatalog{std::move(catalog.releases), now, false};
}

Result<records::Release> find_wayback_release(const std::vector<records::Release>& releases, std::string_view id) {
    for (const auto& release : releases)
        if (release.releaseId == id) return release;
    return fail("WAYBACK_RELEASE_UNKNOWN", "此版本不在真实 Wayback 目录中，请先查询版本");
}

// The tile address appears twice on purpose: catalogTileUrl is the catalogue's own, while the one
// inside `source` has its host replaced by the alternate one.
json::Value release_view(const records::Release& release) {
    return json::object({{"releaseId", release.releaseId},
                         {"releaseDate", release.releaseDate},
                         {"metadataUrl", release.metadataUrl},
                         {"catalogTileUrl", release.tileUrl},
                         {"source", wayback_source_parameters(release)}});
}

json::Value footprint_view(const CaptureFootprint& footprint) {
    // Starting from inverted infinities lets the first position set all four bounds. A geometry
    // without positions leaves west above east, which is reported below as null bounds.
    double west = INFINITY, south = INFINITY, east = -INFINITY, north = -INFINITY;
    for (const auto& polygon : footprint.geometry)
        for (const auto& ring : polygon)
            for (const auto& [x, y] : ring) {
                west = std::min(west, x), east = std::max(east, x);
                south = std::min(south, y), north = std::max(north, y);
            }
    const json::Value bounds = west <= east ? json::Value(json::Array{west, south, east, north}) : json::Value();
    return json::object({{"captureDate", footprint.captureDate ? json::Value(*footprint.captureDate) : json::Value()},
                         {"provider", footprint.provider},
                         {"resolutionMeters", footprint.resolution ? json::Value(*footprint.resolution) : json::Value()},
                         {"bounds", bounds},
                         {"polygonCount", static_cast<std::uint64_t>(footprint.geometry.size())}});
}

Result<std::vector<CaptureFootprint>> footprints_from_answer(std::string_view body, const WaybackArea& area) {
    auto answer = json::parse(body);
    // An error object in the body is tested here because it can arrive with HTTP status 200, which
    // the caller's status check lets through.
    if (!answer || !answer->is_object() || answer->find("error")) return std::unexpected(metadata_invalid());
    const json::Value* features = answer->find("features");
    if (!features || !features->is_array()) return std::unexpected(metadata_invalid());
    const json::Value* exceeded = answer->find("exceededTransferLimit");
    // Either sign means the list may be incomplete, so it is refused rather than cut. The count is
    // of raw features, before unusable or negligible ones are dropped.
    if ((exceeded && exceeded->is_bool() && exceeded->as_bool()) || features->as_array().size() > kMaxFootprints)
        return std::unexpected(too_large());
    const MultiPolygon rectangle = rectangle_region(area.west, area.south, area.east, area.north);
    std::vector<CaptureFootprint> out;
    for (const auto& feature : features->as_array()) {
        if (!feature.is_object()) return std::unexpected(metadata_invalid());
        auto shape = arcgis_polygon(feature.find("geometry"));
        if (!shape) continue;
        MultiPolygon clipped = region_intersection(*shape, rectangle);
        // The query also returns features that merely touch the envelope; clipping leaves them no
        // area, and they are dropped here.
        if (multipolygon_area(clipped) <= kNegligibleArea) continue;
        const json::Value* attributes = feature.find("attributes");
        // Declared outside the conditional so that the reference `a` still has an object to refer
        // to when the attributes are missing.
        const json::Value none;
        const json::Value& a = attributes && attributes->is_object() ? *attributes : none;
        const json::Value* nice = string_member(a, "NICE_NAME");
        const json::Value* described = string_member(a, "SRC_DESC");
        const json::Value* resolution = a.is_object() ? a.find("SRC_RES") : nullptr;
        // A feature without date or provider is still kept, but changed_capture_region and
        // known_capture_coverage ignore it. NICE_NAME is used whenever it is a string, SRC_DESC
        // only otherwise.
        out.push_back({day_of_millis(a.is_object() ? a.find("SRC_DATE2") : nullptr),
                       nice ? nice->as_string() : described ? described->as_string() : std::string(),
                       resolution && resolution->is_number() ? std::optional<double>(resolution->to_f64()) : std::nullopt,
                       std::move(clipped)});
    }
    return out;
}

Result<std::vector<CaptureFootprint>> read_capture_footprints(const records::Release& release, const WaybackArea& area,
                                                              const http::GuardedFetchOptions& fetch) {
    auto fetched = http::fetch_source_url(metadata_query_address(release, area), kWaybackMetadataCap, fetch);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status != 200) return fail("WAYBACK_METADATA_UNAVAILABLE", "Wayback 影像元数据暂时不可用");
    return footprints_from_answer(fetched->body, area);
}

Result<std::pair<std::vector<CaptureFootprint>, std::vector<CaptureFootprint>>> read_capture_footprint_pair(
    const records::Release& first, const records::Release& second, const WaybackArea& area,
    const http::GuardedFetchOptions& fetch) {
    // Both queries run at once; the first failure is the answer once both have ended (each
    // within its fetch deadline), so nothing outlives the call.
    std::optional<Result<std::vector<CaptureFootprint>>> answers[2];
    // An array lets the loop pick a release by index. The threads hold references to it and to the
    // parameters, which stay alive because both threads are joined before the function returns.
    const records::Release releases[2] = {first, second};
    std::thread queries[2];
    for (int i = 0; i < 2; ++i)
        queries[i] = std::thread([&answers, i, &release = releases[i], &area, &fetch] {
            // Each thread writes only its own slot, so no lock is needed; the joins make both
            // writes visible to this thread.
            answers[i] = read_capture_footprints(release, area, fetch);
        });
    for (auto& query : queries) query.join();
    // Checked in argument order, so when both queries fail the error of `first` is returned,
    // whichever ended earlier.
    for (auto& answer : answers)
        if (!*answer) return std::unexpected(answer->error());
    return std::pair{std::move(**answers[0]), std::move(**answers[1])};
}

}  // namespace tellan::source_creator
