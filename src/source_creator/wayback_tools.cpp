/*
 * Builds JSON answers for dated imagery from two sources: Wayback releases and the globe service's
 * history dates. The Wayback calls check their arguments, load the catalogue, pick releases from
 * it and, for metadata and changes, read capture footprints and measure them against the requested
 * rectangle. The history calls come in order: google_history_dates lists dates at a point, and
 * google_history_source takes a catalogId and a date to produce a tile source. Failures return at
 * once as error results, so an answer is complete when it is given. Nothing is kept between calls
 * here; both listings share the same date filter and paging helpers.
 */
#include "source_creator/wayback_tools.hpp"

#include <algorithm>
#include <limits>

#include "tellan/core/imagery/source_template.hpp"
#include "tellan/earth_history/history_client.hpp"
#include "tellan/core/imagery/history_template.hpp"

namespace tellan::source_creator {
namespace {

// Upper bound for `limit` in both listings, however large a number the caller sends.
constexpr std::uint64_t kMaxPage = 100;
// The connect limit covers only setting up the connection, while the request limit below is the
// client's overall timeout.
constexpr std::chrono::seconds kHistoryConnectLimit{10};
constexpr std::chrono::seconds kHistoryRequestLimit{25};
constexpr std::string_view kHistoryUserAgent = "Tellan-Agent/Google-Earth-History-v1";

// A UTC time as "YYYY-MM-DD HH:MM:SS[.fraction] UTC".
std::string display_time(UtcTime t) {
    // With the default offset the text ends in Z, so 2024-05-01T08:30:00Z turns into 2024-05-01
    // 08:30:00 UTC.
    std::string text = format_rfc3339(t);
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    if (const auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
    return text + " UTC";
}

// Compares dates as text, which matches calendar order only because YYYY-MM-DD is zero-padded with
// the year first. Both ends are inclusive and a missing end leaves that side open: from 2020-01-01
// to 2020-12-31 keeps 2020-12-31 and drops 2021-01-01.
bool within(const std::string& date, const std::optional<std::string>& from, const std::optional<std::string>& to) {
    return (!from || date >= *from) && (!to || date <= *to);
}

// The order west, south, east, north is that of a GeoJSON bbox; the boundary extent in
// wayback_changes is written in the same order.
json::Value bounds_array(const WaybackArea& area) { return json::Array{area.west, area.south, area.east, area.north}; }

// A share held to 0..1, since areas from polygon operations can overshoot slightly through
// rounding. A whole of zero gives 0 instead of a division by zero; 25 of 100 gives 0.25 and
// 100.001 of 100 gives 1.
double fraction(double part, double whole) { return whole > 0 ? std::clamp(part / whole, 0.0, 1.0) : 0.0; }

json::Array footprint_views(const std::vector<CaptureFootprint>& footprints) {
    json::Array out;
    for (const auto& f : footprints) out.push_back(footprint_view(f));
    return out;
}

// An absent member, a non-string one and a non-object argument all come back as an empty string,
// so callers cannot tell these cases apart and leave the refusal to the lookup or id check that
// follows.
std::string text_member(const json::Value& arguments, std::string_view key) {
    const json::Value* v = arguments.is_object() ? arguments.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
}

// The caller passes the reader, which decides the accepted date form and its errors; `code` is
// used only when the two ends are reversed. Equal dates pass and select a single day.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> date_range(
    const json::Value& arguments, decltype(&wayback_date_argument) read, const char* code) {
    auto from = read(arguments, "fromDate");
    if (!from) return std::unexpected(from.error());
    auto to = read(arguments, "toDate");
    if (!to) return std::unexpected(to.error());
    if (*from && *to && **from > **to) return fail(code, "起始日期晚于结束日期");
    return std::pair{*from, *to};
}

// Holds its own copies of the releases, so they do not depend on the catalogue's list staying in
// place.
struct AreaReleases {
    WaybackArea area;
    LoadedCatalog catalog;
    std::vector<records::Release> releases;  // one per key, in order
};

// The area, then the catalogue without refresh, then the release named by each key.
Result<AreaReleases> area_and_releases(const json::Value& arguments, const WaybackSources& sources,
                                       std::initializer_list<std::string_view> keys) {
    // Checked first, so a bad area is refused before the catalogue is loaded.
    auto area = wayback_area_arguments(arguments);
    if (!area) return std::unexpected(area.error());
    auto catalog = load_wayback_catalog(sources, false);
    if (!catalog) return std::unexpected(catalog.error());
    std::vector<records::Release> releases;
    // Callers index the result by position, so releases[0] belongs to the first key. A key that
    // finds no release fails the whole call, which is why a success always has one entry for each
    // key.
    for (std::string_view key : keys) {
        auto release = find_wayback_release(catalog->releases, text_member(arguments, key));
        if (!release) return std::unexpected(release.error());
        releases.push_back(std::move(*release));
    }
    return AreaReleases{*area, std::move(*catalog), std::move(releases)};
}

}  // namespace

Page page_arguments(const json::Value& arguments) {
    const json::Value* limit = arguments.is_object() ? arguments.find("limit") : nullptr;
    const json::Value* offset = arguments.is_object() ? arguments.find("offset") : nullptr;
    Page page;
    // A limit that yields no whole number falls back to 30; 0 is raised to 1 and 500 lowered to
    // 100. Being at least 1, it guarantees that following nextOffset moves forward.
    page.limit = std::clamp<std::uint64_t>(whole_number(limit).value_or(30), 1, kMaxPage);
    page.offset = whole_number(offset).value_or(0);
    return page;
}

json::Value next_offset(const Page& page, std::uint64_t total) {
    // The sum is capped at the largest value instead of wrapping. A wrapped sum would be a small
    // number below the total and send the caller back to the start of the list.
    const std::uint64_t next = page.offset > std::numeric_limits<std::uint64_t>::max() - page.limit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : page.offset + page.limit;
    // With 65 items and a limit of 30, offset 0 gives 30, offset 30 gives 60, and offset 60 gives
    // 90, which is past the total and becomes null. A page ending exactly at the total also gives
    // null.
    return next < total ? json::Value(next) : json::Value();
}

Result<json::Value> wayback_versions(const json::Value& arguments, const WaybackSources& sources) {
    auto range = date_range(arguments, &wayback_date_argument, "WAYBACK_ARGUMENTS");
    if (!range) return std::unexpected(range.error());
    const Page page = page_arguments(arguments);
    const json::Value* refresh = arguments.is_object() ? arguments.find("refresh") : nullptr;
    // Only a JSON true asks for a refresh; an absent member, a number or the text "true" counts as
    // false.
    auto catalog = load_wayback_catalog(sources, refresh && refresh->is_bool() && refresh->as_bool());
    if (!catalog) return std::unexpected(catalog.error());
    // These pointers refer into catalog->releases, so the catalogue must stay alive and its list
    // unchanged until the page is written.
    std::vector<const records::Release*> kept;
    for (const auto& release : catalog->releases)
        if (within(release.releaseDate, range->first, range->second)) kept.push_back(&release);
    json::Array versions;
    // Paging runs over the filtered list. An offset at or past its end gives an empty page, while
    // `total` still reports how many releases matched the dates.
    for (std::uint64_t i = page.offset; i < kept.size() && versions.size() < page.limit; ++i)
        versions.push_back(release_view(*kept[i]));
    return json::object({{"total", static_cast<std::uint64_t>(kept.size())},
                         {"offset", page.offset},
                         {"nextOffset", next_offset(page, kept.size())},
                         {"catalogUrl", kWaybackCatalogUrl},
                         {"fetchedAt", display_time(catalog->fetchedAt)},
                         {"staleCache", catalog->stale},
                         {"dateMeaning", "releaseDate 是版本发布日期；实际拍摄时间由区域元数据提供"},
                         {"versions", std::move(versions)}});
}

Result<json::Value> wayback_metadata(const json::Value& arguments, const WaybackSources& sources) {
    auto read = area_and_releases(arguments, sources, {"releaseId"});
    if (!read) return std::unexpected(read.error());
    // These names refer into `read`, which has to outlive them.
    const auto& [area, catalog, releases] = *read;
    const records::Release* release = &releases[0];
    auto footprints = read_capture_footprints(*release, area, sources.fetch);
    if (!footprints) return std::unexpected(footprints.error());
    // Pointers to the footprints' own geometry, so `footprints` must not change before the union
    // is taken.
    std::vector<const MultiPolygon*> parts;
    for (const auto& f : *footprints) parts.push_back(&f.geometry);
    // The footprints are merged before measuring so that overlaps count once: two covering 60%
    // each and sharing 30% give 90%, not 120%. With no footprints the area is 0 and no union is
    // attempted.
    const double covered = parts.empty() ? 0 : multipolygon_area(region_union(parts));
    const double whole = multipolygon_area(rectangle_region(area.west, area.south, area.east, area.north));
    return json::object(
        {{"release", release_view(*release)},
         {"catalogFetchedAt", display_time(catalog.fetchedAt)},
         {"staleCatalog", catalog.stale},
         {"bounds", bounds_array(area)},
         {"zoom", static_cast<std::uint64_t>(area.zoom)},
         {"metadataLayer", static_cast<std::uint64_t>(metadata_layer(area.zoom))},
         {"metadataCoverageFraction", fraction(covered, whole)},
         {"footprints", footprint_views(*footprints)},
         {"dateMeaning", "captureDate 是该覆盖面的拍摄日期；缺失值表示服务没有提供。releaseDate 是版本发布日期。"}});
}

Result<json::Value> wayback_changes(const json::Value& arguments, const WaybackSources& sources) {
    auto read = area_and_releases(arguments, sources, {"fromReleaseId", "toReleaseId"});
    if (!read) return std::unexpected(read.error());
    const auto& [area, catalog, releases] = *read;
    const records::Release* from = &releases[0];
    const records::Release* to = &releases[1];
    // Release dates are compared as text. Equal dates are refused too, which also rules out
    // comparing a release with itself.
    if (!(from->releaseDate < to->releaseDate)) return fail("WAYBACK_ARGUMENTS", "增量比较需要从较旧版本到较新版本");
    auto pair = read_capture_footprint_pair(*from, *to, area, sources.fetch);
    if (!pair) return std::unexpected(pair.error());
    const auto& [before, after] = *pair;

    const MultiPolygon region = rectangle_region(area.west, area.south, area.east, area.north);
    const MultiPolygon changed = changed_capture_region(before, after, region);
    // A spot counts as unknown unless both releases have known metadata there. If the older one is
    // known over the western 70% and the newer over the eastern 80%, they share 50% and the other
    // 50% is unknown.
    const MultiPolygon unknown =
        region_difference(region, region_intersection(known_capture_coverage(before), known_capture_coverage(after)));
    const double whole = multipolygon_area(region);
    const double changed_area = multipolygon_area(changed);
    // Tiny slivers left by polygon arithmetic should not count as a change, so the area has to
    // exceed a threshold and not merely be above zero.
    const bool found = changed_area > kNegligibleArea;
    json::Value answer = json::object(
        {{"found", found},
         {"fromRelease", release_view(*from)},
         {"toRelease", release_view(*to)},
         {"source", wayback_source_parameters(*to)},
         {"bounds", bounds_array(area)},
         {"zoom", static_cast<std::uint64_t>(area.zoom)},
         {"catalogFetchedAt", display_time(catalog.fetchedAt)},
         {"staleCatalog", catalog.stale},
         {"changedFraction", fraction(changed_area, whole)},
         {"unknownMetadataFraction", fraction(multipolygon_area(unknown), whole)},
         {"comparison", "capture metadata footprint difference"},
         {"dateMeaning", "比较拍摄日期、提供方、分辨率与覆盖几何；未知元数据范围保留在增量范围中"},
         {"before", footprint_views(before)},
         {"after", footprint_views(after)}});
    // Without a change the answer stops here and has no `boundary` member, so readers must test
    // `found` first.
    if (!found) return answer;
    auto boundary = changed_region_boundary(changed);
    if (!boundary) return std::unexpected(boundary.error());
    // The check gets a copy, so the geometry written below is exactly what changed_region_boundary
    // returned.
    core::Polygons checked = *boundary;
    auto extent = changed_region_extent(core::validate_boundary(checked));
    if (!extent) return std::unexpected(extent.error());
    // Counted now because the polygons are moved into the answer below.
    const std::size_t polygon_count = boundary->size();
    answer.as_object().insert_or_assign(
        "boundary",
        json::object({{"name", "Wayback-" + from->releaseDate + "-至-" + to->releaseDate + "-更新范围.geojson"},
                      {"bounds", json::Array{extent->west, extent->south, extent->east, extent->north}},
                      {"polygonCount", static_cast<std::uint64_t>(polygon_count)},
                      {"geometry", json::to_value(core::BoundaryGeometry{std::move(*boundary)})}}));
    return answer;
}

Result<json::Value> google_history_dates(const json::Value& arguments, const http::GuardedFetchOptions& fetch) {
    const json::Value* longitude = arguments.is_object() ? arguments.find("longitude") : nullptr;
    if (!longitude || !longitude->is_number()) return fail("INVALID_HISTORY_ARGUMENTS", "请提供经度");
    // No object test is needed from here on: a longitude was found, so `arguments` is an object.
    const json::Value* latitude = arguments.find("latitude");
    if (!latitude || !latitude->is_number()) return fail("INVALID_HISTORY_ARGUMENTS", "请提供纬度");
    const auto zoom = whole_number(arguments.find("zoom"));
    // The upper bound also keeps the later cast to std::uint8_t free of loss.
    if (!zoom || *zoom > 22) return fail("INVALID_HISTORY_ARGUMENTS", "请提供 0–22 的缩放级别");
    auto range = date_range(arguments, &history_date_argument, "INVALID_HISTORY_ARGUMENTS");
    if (!range) return std::unexpected(range.error());

    http::ClientOptions options;
    options.connect_timeout = kHistoryConnectLimit;
    options.timeout = kHistoryRequestLimit;
    options.user_agent = std::string(kHistoryUserAgent);
    options.connect_to = fetch.connect_to;
    options.extra_ca_file = fetch.extra_ca_file;
    // The proxy is looked up for the history endpoint itself. A failed lookup ends the call
    // instead of falling back to a direct connection.
    if (fetch.proxy_for) {
        auto proxy = fetch.proxy_for(earth_history::history_endpoint());
        if (!proxy) return fail("NETWORK_PROXY_INVALID", "代理设置不可用");
        options.proxy = std::move(*proxy);
    }
    // Noted before `options` is moved into the client, because the error below depends on whether
    // a proxy was in use.
    const bool proxied = options.proxy.has_value();
    auto client = http::Client::create(std::move(options));
    if (!client) return proxied ? fail("NETWORK_PROXY_INVALID", "代理设置不可用")
                                : fail("SOURCE_NETWORK", "无法准备历史影像连接");

    auto answer = earth_history::query_history_dates(longitude->to_f64(), latitude->to_f64(),
                                                     static_cast<std::uint8_t>(*zoom), *client);
    if (!answer) return std::unexpected(earth_history::history_error_to_source_error(answer.error()));
    // Holds copies of the dates, since the `dates` member they come from is overwritten below.
    std::vector<json::Value> kept;
    // A `dates` member that is missing or not an array leaves nothing kept, giving an empty page
    // with total 0; entries that are not strings are skipped.
    if (const json::Value* dates = answer->find("dates"); dates && dates->is_array())
        for (const auto& date : dates->as_array())
            if (date.is_string() && within(date.as_string(), range->first, range->second)) kept.push_back(date);
    const Page page = page_arguments(arguments);
    json::Array shown;
    for (std::uint64_t i = page.offset; i < kept.size() && shown.size() < page.limit; ++i) shown.push_back(kept[i]);
    // The service answer is edited in place: these four members are set, and whatever else it
    // holds, such as the catalogue id, passes through untouched.
    auto& members = answer->as_object();
    members.insert_or_assign("dates", std::move(shown));
    members.insert_or_assign("total", static_cast<std::uint64_t>(kept.size()));
    members.insert_or_assign("offset", page.offset);
    members.insert_or_assign("nextOffset", next_offset(page, kept.size()));
    return std::move(*answer);
}

Result<json::Value> google_history_source(const json::Value& arguments) {
    const std::string catalog = text_member(arguments, "catalogId");
    if (!earth_history::is_history_id(catalog))
        return fail("INVALID_HISTORY_ARGUMENTS", "请提供 google_history_dates 返回的 catalogId");
    auto date = history_date_argument(arguments, "date");
    if (!date) return std::unexpected(date.error());
    // The date reader treats a missing date as no value, which suits the optional range ends but
    // not this call, where a date is required.
    if (!*date) return fail("INVALID_HISTORY_ARGUMENTS", "日期须为 YYYY-MM-DD");
    auto snapshot = earth_history::fix_history_snapshot(catalog, **date);
    if (!snapshot) return std::unexpected(earth_history::history_error_to_source_error(snapshot.error()));
    // A reference into `snapshot`, used for the answer, the shortened source id and the URL
    // template.
    const auto& id = snapshot->id;
    // The source id joins the requested date to the first 12 characters of the snapshot id, while
    // urlTemplate is built from the full id. The maximum zoom of 22 equals the limit
    // google_history_dates accepts.
    return json::object(
        {{"catalogId", snapshot->root.id},
         {"snapshotId", id},
         {"requestedDate", snapshot->requestedDate},
         {"rootEpoch", std::uint64_t{snapshot->root.epoch}},
         {"dateMeaning", "每个目录单元取 requestedDate 当日或更早的最新历史版本，整区不一定同日拍摄；下载成果的 "
                         "google-earth-history-*.json 记录每个单元的目录日期与提供方"},
         {"source", json::object({{"id", "google-earth-history-" + snapshot->requestedDate + "-" + id.substr(0, 12)},
                                  {"name", "Google Earth 历史影像（截至 " + snapshot->requestedDate + "）"},
                                  {"urlTemplate", earth_history::history_template(id)},
                                  {"scheme", "XYZ"},
                                  {"tileSize", std::uint64_t{256}},
                                  {"minZoom", std::uint64_t{0}},
                                  {"maxZoom", std::uint64_t{22}},
                                  {"minIntervalMs", std::uint64_t{0}},
                                  {"attribution", "Google Earth"},
                                  {"license", ""}})}});
}

}  // namespace tellan::source_creator
