// HTTP pieces shared by the identity and gateway requests: a client for an origin with a
// request's own limit and headers, and the token answer of the identity service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::services {

inline constexpr std::string_view kClientId = "tellan-agent-desktop";
inline constexpr std::string_view kTokenPath = "/api/tellan/oauth/token";
inline constexpr std::string_view kAuthorizePath = "/api/tellan/oauth/authorize";
inline constexpr std::string_view kRevokePath = "/api/tellan/oauth/revoke";

// The client of the network settings for `origin` (its proxy, no redirects, 55 s), with
// `limit` in place of the 55 s when given and the extra header lines.
Result<http::Client> origin_client(const std::string& origin, std::chrono::milliseconds limit = {},
                                   std::vector<std::string> headers = {});
// A derived client of `base` with its own limit and headers.
Result<http::Client> client_with(const http::Client& base, std::chrono::milliseconds limit,
                                 std::vector<std::string> headers);

// A form-encoded POST without an authorisation header.
std::expected<http::Response, std::string> post_form(const http::Client& client, const std::string& url,
                                                     const http::FormPairs& fields);

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::uint64_t expires_in = 0;
};

constexpr auto json_record(json::tag<TokenResponse>) {
    using namespace json::decl;
    return record<TokenResponse>("TokenResponse", skipping, field("access_token", &TokenResponse::access_token),
                                 field("refresh_token", &TokenResponse::refresh_token),
                                 field("user_id", &TokenResponse::user_id),
                                 field("expires_in", &TokenResponse::expires_in));
}

// Both tokens 43 bytes, a user id and a positive lifetime.
bool token_response_usable(const TokenResponse& answer);

}  // namespace tellan::services
