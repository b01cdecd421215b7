// The tellan-terrain scheme.
#include "terrain_protocol/terrain_scheme.hpp"

#include <algorithm>
#include <cctype>

#include "raster_protocol/web_view_origin.hpp"

namespace tellan::terrain_protocol {
namespace {

using raster_protocol::set_header;

bool hyphenated(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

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

}  // namespace

bool terrain_session_id_form(std::string_view t) {
    if (t.size() == 32)
        return std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (t.size() == 38) return t.front() == '{' && t.back() == '}' && hyphenated(t.substr(1, 36));
    if (t.size() == 45) return t.starts_with("urn:uuid:") && hyphenated(t.substr(9));
    return hyphenated(t);
}

shell::SchemeResponse terrain_scheme_handle(const shell::SchemeRequest& request) {
    auto origin = raster_protocol::web_view_origin_allowed(request);
    if (!origin) return answer(403, std::nullopt);
    if (request.method == "OPTIONS") return answer(204, origin);
    if (request.method != "GET") return answer(405, origin);

    if (request.uri.find('?') != std::string::npos) return answer(400, origin);
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.find('%') != std::string_view::npos) return answer(400, origin);
    std::string_view session = path.substr(0, path.find('/'));
    if (!terrain_session_id_form(session)) return answer(400, origin);
    // No terrain session can be open yet: no id finds one.
    return answer(404, origin);
}

}  // namespace tellan::terrain_protocol
