// The origin rule shared by the web view's data schemes: which page origins may read an
// answer, and the answer to one that may not.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/shell/scheme.hpp"

namespace tellan::raster_protocol {

// The web view's origin in its http form: the origin of a request without a usable Origin.
inline constexpr std::string_view kWebViewHttpOrigin = "http://tellan.localhost";

// The app's own origin in its three forms and the two origins of the development front end.
inline constexpr std::array<std::string_view, 5> kAllowedOrigins = {
    "tellan://localhost", kWebViewHttpOrigin, "https://tellan.localhost", "http://localhost:1420",
    "http://127.0.0.1:1420"};

// True when every byte is a tab or lies in 32..126.
bool visible_ascii(std::string_view value);

// The value of the request's first header of that name (letter case ignored), when present.
std::optional<std::string_view> header_value(const shell::SchemeRequest& request, std::string_view name);

// The origin to answer with, or nothing when the request's origin may not read the scheme.
std::optional<std::string> web_view_origin_allowed(const shell::SchemeRequest& request);

// An answer with the status and nothing else.
shell::SchemeResponse empty_status_response(int status);

// Sets a header in place of any of the same name (compared without case).
void set_header(shell::Headers& headers, std::string_view name, std::string value);

}  // namespace tellan::raster_protocol
