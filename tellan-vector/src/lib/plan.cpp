// Request validation and planning, and the source address checks.
#include "tellan/vector/plan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "tellan/base/digest.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/task_engine/online_request.hpp"
#include "tellan/vector/osm.hpp"
#include "tellan/vector/spatial.hpp"

namespace tellan::vector {
namespace {

// Changes just A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text stays intact.
std::string lower_ascii(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Credential query keys beyond the task engine's list; such keys belong in the runtime
// network options.
constexpr std::array<std::string_view, 16> kMoreCredentialKeys{
    "authorization", "accesstoken",   "ak",        "api-key",          "x-api-key",  "auth_token",
    "authtoken",     "refresh_token", "id_token",  "session_token",    "sessiontoken", "subscription-key",
    "pwd",           "credential",    "credentials", "private_token"};

}  // namespace

// Cancelled has a fixed text and drops its message, while kinds without a case of their own show
// the message with no prefix.
std::string vector_error_display(const VectorError& error) {
    switch (error.kind) {
        case VectorErrorKind::InvalidPlan: return "Invalid vector plan: " + error.message;
        case VectorErrorKind::InvalidData: return "Invalid vector data: " + error.message;
        case VectorErrorKind::Cancelled: return "Vector download cancelled";
        case VectorErrorKind::RequestFailed: return "Vector request failed: " + error.message;
        default: return error.message;
    }
}

std::string plain_number(double value) {
    // Negative zero compares equal to zero, so it is caught here too and does not print as -0.
    if (value == 0) return "0";
    char buf[400];
    // Fixed notation keeps exponents out of the text, so 1e-7 becomes 0.0000001. The buffer is
    // this long because the largest doubles need 309 digits before the point and the smallest run
    // to more than 320 places after it.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

VResult<std::string> write_vector_request_json(const VectorRequest& request) { return json::to_text(request); }

bool url_has_credential_query(const http::Url& url) {
    if (!url.query) return false;
    // Parameter names decide and values are ignored, so a listed key with an empty value still
    // counts.
    for (const auto& [name, value] : http::form_decode(*url.query)) {
        if (task_engine::is_credential_query_key(name)) return true;
        // The extra list is written in lower case, so the name is lowered first: Api-Key matches
        // api-key.
        const auto key = lower_ascii(name);
        if (std::find(kMoreCredentialKeys.begin(), kMoreCredentialKeys.end(), key) != kMoreCredentialKeys.end())
            return true;
    }
    return false;
}

VResult<http::Url> check_source_url(std::string_view text, bool allow_loopback_http) {
    std::string filled(text);
    for (std::string_view placeholder : {"{z}", "{x}", "{y}"}) replace_all(filled, placeholder, "0");
    auto url = http::parse_url(filled);
    if (!url || url->host.empty()) return invalid_plan("Invalid vector source URL");
    if (!url->username.empty() || url->password || url->fragment)
        return invalid_plan("Source URLs must not contain credentials or a fragment");
    const bool https = url->scheme == "https";
    // Plain HTTP needs all three conditions: the scheme, the caller's consent and a local host.
    const bool local_http = url->scheme == "http" && allow_loopback_http && http::is_direct_local_host(url->host);
    if (!https && !local_http)
        return invalid_plan("Vector sources require HTTPS; local HTTP is available only to an opted-in test host");
    if (url_has_credential_query(*url))
        return invalid_plan("Pass source credentials in runtime NetworkOptions, not the persisted URL");
    return std::move(*url);
}

VResult<VectorPlan> validate_vector_request(VectorRequest request) {
    using records::VectorOutputFormat;
    // 1. Target CRS, judged on the outputs as given.
    if (request.targetCrs) {
        // The parsed form replaces the caller's text, so the comparison below and the plan hash
        // both work on it. As duplicates are removed later, a list naming gpkg twice fails the
        // single-output test for any system but EPSG:4326.
        auto crs = core::parse_output_crs(*request.targetCrs);
        if (!crs) return invalid_plan(crs.error().message);
        request.targetCrs = *crs;
        if (*crs != "EPSG:4326" &&
            !(request.outputs.size() == 1 && request.outputs.front() == VectorOutputFormat::gpkg))
            return invalid_plan(
                "自选矢量坐标系请使用 GeoPackage；GeoJSON 固定为 WGS84，PBF/MBTiles 保留源瓦片网格");
    }
    // 2. Boundary.
    if (request.boundary) {
        auto extent = core::validate_boundary(request.boundary->polygons);
        if (!extent) return invalid_plan(extent.error());
        // The boundary's extent overwrites whatever bounds the caller sent, so the two cannot
        // disagree. This has to precede the bounds check and the tile planning, which both read
        // request.bounds. The order west, south, east, north is also the one written to the
        // MBTiles metadata.
        request.bounds = {extent->west, extent->south, extent->east, extent->north};
        // Run for its validation alone; the computed area is not kept.
        auto area = core::boundary_for_vector(request.boundary->polygons);
        if (!area) return invalid_plan(area.error());
    }
    // 3. Bounds.
    if (auto range = core::tile_range_for_bounds(request.bounds, 0, 256); !range) return invalid_plan(range.error());
    // 4. Outputs.
    std::sort(request.outputs.begin(), request.outputs.end());
    // unique removes only neighbouring duplicates, hence the sort before it: gpkg, geojson, gpkg
    // ends as two entries.
    request.outputs.erase(std::unique(request.outputs.begin(), request.outputs.end()), request.outputs.end());
    if (request.outputs.empty()) return invalid_plan("Choose at least one vector output");
    // 5. Source names; 6. source URL.
    const auto& [id, name, url] = std::visit(
        [](const auto& s) {
            // Both branches name the same tuple of references, because a visitor must return one
            // type for every alternative. Nothing is copied, so id, name and url point into
            // request.source and must not be used after the request is moved into the plan.
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, records::MvtSource>)
                return std::tuple<const std::string&, const std::string&, const std::string&>(s.id, s.name,
                                                                                             s.urlTemplate);
            else
                return std::tuple<const std::string&, const std::string&, const std::string&>(s.id, s.name,
                                                                                             s.endpoint);
        },
        static_cast<const records::VectorSource::variant&>(request.source));
    // Limits are in bytes, not characters, so a name in a multi-byte script reaches 256 sooner.
    if (id.empty() || id.size() > 128 || name.empty() || name.size() > 256)
        return invalid_plan("Vector source ID or name is invalid");
    if (auto checked = check_source_url(url, true); !checked) return std::unexpected(checked.error());

    // An OSM request keeps this value and so counts as one tile in the size estimate; an MVT
    // request replaces it below.
    std::uint64_t tiles = 1;
    if (const auto* osm = std::get_if<records::OsmSource>(&request.source)) {
        if (!request.zoomLevels.empty()) return invalid_plan("OSM feature downloads do not use zoom levels");
        for (auto output : request.outputs)
            if (output == VectorOutputFormat::pbf || output == VectorOutputFormat::mbtiles)
                return invalid_plan("OSM outputs are GeoJSON or GeoPackage; PBF here means vector tiles");
        if (osm->tags.size() > 32) return invalid_plan("At most 32 OSM tag selectors are supported");
        // The query is built just to find out whether it can be; its text is thrown away.
        if (auto query = build_overpass_query(request.bounds, osm->tags, request.boundary); !query)
            return std::unexpected(query.error());
    } else {
        const auto& mvt = std::get<records::MvtSource>(request.source);
        // Looks at the original template, since check_source_url replaced the placeholders in its
        // own copy and would accept a URL without them.
        for (std::string_view placeholder : {"{z}", "{x}", "{y}"})
            if (mvt.urlTemplate.find(placeholder) == std::string::npos)
                return invalid_plan("MVT URL needs {z}, {x}, {y}");
        if (mvt.layers.size() > 256 ||
            std::any_of(mvt.layers.begin(), mvt.layers.end(), [](const auto& l) { return l.empty() || l.size() > 512; }))
            return invalid_plan("Invalid MVT layer filter");
        // Planning and the MBTiles zoom metadata rely on this ascending, duplicate-free order.
        std::sort(request.zoomLevels.begin(), request.zoomLevels.end());
        request.zoomLevels.erase(std::unique(request.zoomLevels.begin(), request.zoomLevels.end()),
                                 request.zoomLevels.end());
        if (request.zoomLevels.empty()) return invalid_plan("MVT download needs zoom levels");
        // Comes after the bounds and zooms are settled, since the number of planned tiles becomes
        // the plan's total.
        auto planned = plan_vector_tiles(request);
        if (!planned) return std::unexpected(planned.error());
        tiles = planned->size();
    }
    // Serialised after all normalising, so equivalent requests share a hash: zooms 12, 10, 12 and
    // zooms 10, 12 give the same text. It must also happen before the request is moved into the
    // plan.
    auto text = write_vector_request_json(request);
    if (!text) return std::unexpected(text.error());
    VectorPlan plan{std::move(request), sha256_hex(*text), tiles, tiles * kEstimatedTileBytes};
    return plan;
}

}  // namespace tellan::vector
