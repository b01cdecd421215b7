// The identity service's side of the program's sign-in (authorisation code with PKCE S256 and
// a loopback redirect): reading the browser's authorisation request, single-use codes bound to
// the request's challenge and redirect, and the token answer. The local account service and
// the tests' stand-in of the maker's identity service both answer with these.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/http/url.hpp"

namespace tellan::local_account {

// What the authorisation path answers without a query while the service is live.
inline constexpr std::string_view kProbeRefusal = R"({"error":{"code":"INVALID_OAUTH_REQUEST"}})";
inline constexpr std::string_view kScope = "tellan:agent";
inline constexpr std::string_view kCallbackPath = "/oauth/callback";

struct AuthorizationRequest {
    std::string redirect_uri;
    std::string code_challenge;
    std::string state;
};

// The value of the only pair of that name; none when it is missing or given twice.
std::optional<std::string> single_value(const http::FormPairs& pairs, std::string_view name);

// The program's authorisation request, or what is wrong with it (a sentence for the page):
// response type "code", the program's client id and scope, a challenge of method S256, a
// state, and a redirect to the loopback callback over plain HTTP with a port.
std::expected<AuthorizationRequest, std::string> read_authorization_request(const http::FormPairs& query);

// Where the browser goes back with the code and the request's state.
std::string authorization_redirect(const AuthorizationRequest& request, const std::string& code);

// Base64url without padding.
std::string base64url(std::string_view bytes);
// Bytes of the system's cryptographic generator.
std::string random_bytes(std::size_t count);
// 32 of them as 43 base64url characters.
std::string random_token();
// The S256 challenge of a verifier.
std::string s256_challenge(std::string_view verifier);
// Equality that takes as long for every pair of equal length.
bool same_secret(std::string_view a, std::string_view b);

// The token answer: {access_token, refresh_token, user_id, expires_in}.
std::string token_answer(const std::string& access, const std::string& refresh, const std::string& user_id,
                         std::uint64_t expires_in);

// Codes handed to the browser, each good once and for a few minutes.
class AuthorizationCodes {
public:
    explicit AuthorizationCodes(std::chrono::seconds lifetime = std::chrono::minutes(10)) : lifetime_(lifetime) {}

    // A new code for the request's challenge and redirect.
    std::string issue(const AuthorizationRequest& request);
    // Whether the code was issued for this redirect and its challenge is the verifier's. A code
    // is spent at its first redemption, right or wrong.
    bool redeem(std::string_view code, std::string_view verifier, std::string_view redirect_uri);

private:
    struct Grant {
        std::string challenge;
        std::string redirect_uri;
        std::chrono::steady_clock::time_point expires;
    };
    std::chrono::seconds lifetime_;
    std::mutex mutex_;
    std::map<std::string, Grant, std::less<>> grants_;
};

}  // namespace tellan::local_account
