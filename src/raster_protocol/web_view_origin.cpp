// The origin rule of the web view's data schemes.
#include "raster_protocol/web_view_origin.hpp"

#include <algorithm>
#include <cctype>

namespace tellan::raster_protocol {

// Decides which page origin may read an answer and edits headers by name. web_view_origin_allowed
// fetches Origin through header_value, tests it with visible_ascii and looks for an exact match in
// the allowed list. Header names are compared without case on reading and on setting, but origins
// are not.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char can hold, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string_view> header_value(const shell::SchemeRequest& request, std::string_view name) {
    // The returned view points into the request's own header, so it must not outlive the request.
    for (const auto& [key, value] : request.headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string> web_view_origin_allowed(const shell::SchemeRequest& request) {
    std::string origin(kWebViewHttpOrigin);
    // An absent or unprintable Origin leaves the default, which is allowed. An empty one passes
    // visible_ascii, replaces the default and is then refused.
    if (auto value = header_value(request, "Origin"); value && visible_ascii(*value)) origin = *value;
    if (std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), origin) == kAllowedOrigins.end()) return std::nullopt;
    return origin;
}

shell::SchemeResponse empty_status_response(int status) {
    shell::SchemeResponse response;
    response.status = status;
    return response;
}

void set_header(shell::Headers& headers, std::string_view name, std::string value) {
    // Erasing first leaves exactly one header of that name, now at the end of the list.
    std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace tellan::raster_protocol
