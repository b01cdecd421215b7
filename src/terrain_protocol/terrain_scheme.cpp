// The tellan-terrain scheme.
#include "terrain_protocol/terrain_scheme.hpp"

#include <algorithm>
#include <cctype>

#include "raster_protocol/web_view_origin.hpp"
#include "terrain_protocol/terrain_fetch.hpp"
#include "terrain_protocol/terrain_layers.hpp"

namespace tellan::terrain_protocol {
namespace {

using raster_protocol::set_header;

// The length test comes first, so the four dash positions exist. The groups are 8-4-4-4-12 digits,
// which with 4 dashes makes 36 characters. Digits of either case pass, and the version and variant
// digits are not looked at.
bool hyphenated(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

// With no `origin` the reply carries no access-control headers, which is how a refused origin is
// answered. The caching and nosniff headers are set on failures too.
shell::SchemeResponse answer(int status, const std::optional<std::string>& origin) {
    auto response = raster_protocol::empty_status_response(status);
    if (origin) {
        set_header(response.headers, "access-control-allow-origin", *origin);
        set_header(response.headers, "access-control-allow-methods", "GET, OPTIONS");
        set_header(response.headers, "access-control-allow-headers", "accept");
    }
    set_header(response.headers, "cache-control", "private, no-store");
    set_header(response.headers, "x-content-type-options", "nosniff");
    return response;
}

// Refresh on 401: one refresh per session at a time; a request whose snapshot is outdated
// (another request refreshed meanwhile) only retries.
TerrainResult<TerrainAnswer> fetch_with_refresh(const TerrainServices& services, TerrainSession& session,
                                                const std::optional<std::string>& accept, const std::string& id,
                                                const std::string& resource, const std::string& path) {
    HeaderMap headers;
    {
        // The headers and the endpoint are copied before the fetch, each under its own lock, so
        // that after a 401 they show which credentials the failed request started from.
        std::lock_guard lock(session.headers_lock);
        headers = session.requestHeaders;
    }
    std::string endpoint;
    {
        std::lock_guard lock(session.endpoint_lock);
        endpoint = http::url_serialize(session.currentEndpoint);
    }
    auto first = terrain_resource_fetch(accept, session, id, resource, path);
    if (!first || first->status != 401) return first;

    // Held until the function returns, the retry included, so `terrain_resource_fetch` must not
    // take this lock itself. Example: A and B both get 401; A refreshes while B waits here; B then
    // finds the headers or endpoint changed and goes straight to the retry.
    std::lock_guard refresh(session.refresh_lock);
    bool changed;
    {
        std::lock_guard lock(session.headers_lock);
        changed = session.requestHeaders != headers;
    }
    {
        std::lock_guard lock(session.endpoint_lock);
        // A new token may arrive in the endpoint's query while the headers stay equal, so either
        // difference counts as a refresh.
        changed = changed || http::url_serialize(session.currentEndpoint) != endpoint;
    }
    if (!changed) {
        auto prepared = terrain_refresh_prepare(services, session);
        // A refresh that fails at any step hands back the first answer, so the caller sees the
        // upstream 401 instead of a 502.
        if (!prepared) return first;
        auto fresh = services.resolve_ion_asset_endpoint(*prepared);
        if (!fresh) return first;
        if (!terrain_endpoint_refresh(session, *fresh)) return first;
    }
    // The second answer is final: another 401 is returned and not refreshed again.
    return terrain_resource_fetch(accept, session, id, resource, path);
}

}  // namespace

bool terrain_session_id_form(std::string_view t) {
    if (t.size() == 32)
        return std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // 38 is the 36-character form plus two braces; below, 45 is the 9 characters of "urn:uuid:"
    // plus 36. This tests the form alone: sessions are found by exact text, so another spelling of
    // an open id passes here and still ends in 404.
    if (t.size() == 38) return t.front() == '{' && t.back() == '}' && hyphenated(t.substr(1, 36));
    if (t.size() == 45) return t.starts_with("urn:uuid:") && hyphenated(t.substr(9));
    return hyphenated(t);
}

shell::SchemeResponse terrain_scheme_handle(const shell::SchemeRequest& request, const TerrainSessions* sessions,
                                            const TerrainServices* services) {
    auto origin = raster_protocol::web_view_origin_allowed(request);
    // The origin is judged before the method. From here on each answer names the origin, so the
    // page can read the status.
    if (!origin) return answer(403, std::nullopt);
    if (request.method == "OPTIONS") return answer(204, origin);
    if (request.method != "GET") return answer(405, origin);

    if (request.uri.find('?') != std::string::npos) return answer(400, origin);
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    // Pieces are used without decoding, so a path holding an escape is refused instead of being
    // split at the wrong place.
    if (path.find('%') != std::string_view::npos) return answer(400, origin);
    std::string pieces[3];
    // The third piece keeps its slashes: "ID/root/5/3/1.terrain" gives "ID", "root" and
    // "5/3/1.terrain". Pieces that are absent stay empty.
    for (int i = 0; i < 3; ++i) {
        const auto slash = i < 2 ? path.find('/') : std::string_view::npos;
        pieces[i] = std::string(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    if (!terrain_session_id_form(pieces[0])) return answer(400, origin);
    auto session = sessions && services ? sessions->find(pieces[0]) : nullptr;
    if (!session) return answer(404, origin);
    if (!terrain_session_check(*services, *session)) return answer(403, origin);

    std::optional<std::string> accept;
    if (auto value = raster_protocol::header_value(request, "accept"); value && raster_protocol::visible_ascii(*value))
        accept = std::string(*value);
    auto fetched = fetch_with_refresh(*services, *session, accept, pieces[0], pieces[1], pieces[2]);
    // The fetch can block for long, and the account or connection may change meanwhile; the
    // fetched body is then dropped.
    if (!terrain_session_check(*services, *session)) return answer(403, origin);
    if (!fetched) return answer(502, origin);
    // Upstream statuses other than 200 are passed on without their body.
    if (fetched->status != 200) return answer(fetched->status, origin);
    auto response = answer(200, origin);
    response.content_type = fetched->isLayer ? "application/json" : "application/vnd.quantized-mesh";
    response.body.assign(fetched->body.begin(), fetched->body.end());
    return response;
}

}  // namespace tellan::terrain_protocol
