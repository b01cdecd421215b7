// Service addresses of the online inputs: the accepted form, sub-paths, the WFS test, the
// query parameters that define a queried set, and the query rewrites that keep credentials
// out of every stored or shown address.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::online_inputs {

// Sensitive query pairs, name as written to value, ordered by the bytes of the name.
using SensitiveQuery = std::map<std::string, std::string>;

// An absolute http or https address without user information or fragment.
Result<http::Url> parse_http_url(std::string_view text);

// The base with each segment appended as one percent-encoded path segment, a single
// trailing empty segment dropped first.
Result<http::Url> url_with_path_segments(const http::Url& base, const std::vector<std::string>& segments);

// The raw (still percent-encoded) segments of the address's path.
std::vector<std::string> path_segments(const http::Url& url);

bool is_wfs_url(const http::Url& url);
bool is_query_defining_name(std::string_view name);
bool is_sensitive_query_name(std::string_view name);

std::optional<std::string> query_param(const http::Url& url, std::string_view name);
// Removes every pair of that name (ASCII case ignored), then appends the pair.
void set_query_param(http::Url& url, std::string_view name, std::string_view value);
void remove_query_param(http::Url& url, std::string_view name);

std::pair<http::Url, SensitiveQuery> split_sensitive_query(const http::Url& url);
std::string redacted_address_text(const http::Url& url);

// Credentials (headers or secret query values) go only over https, or plain http to a host
// reached directly on this machine (http::is_direct_local_host).
Result<void> check_credential_transport(const http::Url& url);

}  // namespace tellan::online_inputs
