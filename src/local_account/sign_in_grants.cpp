/*
 * Checks a browser's sign-in query, hands out a code for it and later decides whether that code
 * may be exchanged. A request that passes read_authorization_request goes to
 * AuthorizationCodes::issue, which remembers its challenge and redirect under a random code;
 * authorization_redirect then carries code and state back to the callback. At redeem the verifier
 * is hashed and held against the remembered challenge. The map of grants is shared between callers
 * under one mutex; the free functions keep nothing between calls.
 */
#include "local_account/sign_in_grants.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "services/identity_http.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::local_account {

namespace {

bool base64url_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool loopback_callback(std::string_view text) {
    // The host is compared as written, so "localhost" is refused even where it resolves to
    // 127.0.0.1. A query must be absent because authorization_redirect appends its own "?".
    const auto url = http::parse_url(text);
    return url && url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "[::1]") && url->port &&
           *url->port != 0 && url->username.empty() && !url->password && !url->query && !url->fragment &&
           url->path == kCallbackPath;
}

}  // namespace

std::optional<std::string> single_value(const http::FormPairs& pairs, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : pairs) {
        if (key != name) continue;
        // A repeated name voids the first value too: state=a&state=b gives none, not "a".
        if (found) return std::nullopt;
        found = value;
    }
    return found;
}

std::expected<AuthorizationRequest, std::string> read_authorization_request(const http::FormPairs& query) {
    // Missing, repeated and empty parameters all become "" here, so the checks below refuse them
    // alike.
    auto value = [&](std::string_view name) { return single_value(query, name).value_or(""); };
    if (value("response_type") != "code") return std::unexpected("The request does not ask for an authorisation code.");
    if (value("client_id") != services::kClientId) return std::unexpected("The request comes from another program.");
    if (value("scope") != kScope) return std::unexpected("The request asks for another scope.");
    if (value("code_challenge_method") != "S256") return std::unexpected("The request carries no S256 challenge.");
    AuthorizationRequest request{value("redirect_uri"), value("code_challenge"), value("state")};
    // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters with one "=" at the end;
    // without it 43 remain.
    if (request.code_challenge.size() != 43 || !base64url_text(request.code_challenge))
        return std::unexpected("The request's challenge is not valid.");
    if (request.state.empty() || request.state.size() > 512) return std::unexpected("The request carries no state.");
    if (!loopback_callback(request.redirect_uri))
        return std::unexpected("The request does not return to the program's loopback callback.");
    return request;
}

std::string authorization_redirect(const AuthorizationRequest& request, const std::string& code) {
    return request.redirect_uri + "?" + http::form_encode({{"code", code}, {"state", request.state}});
}

std::string base64url(std::string_view bytes) {
    std::string out = base64::encode(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system's random generator failed");
    return bytes;
}

std::string random_token() { return base64url(random_bytes(32)); }

std::string s256_challenge(std::string_view verifier) {
    const auto digest = sha256_bytes(verifier);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string token_answer(const std::string& access, const std::string& refresh, const std::string& user_id,
                         std::uint64_t expires_in) {
    return json::to_text(services::TokenResponse{access, refresh, user_id, expires_in});
}

std::string AuthorizationCodes::issue(const AuthorizationRequest& request) {
    std::string code = random_token();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Codes that nobody redeemed are dropped at the next issue, so they do not pile up in the map.
    std::erase_if(grants_, [&](const auto& entry) { return entry.second.expires <= now; });
    grants_[code] = Grant{request.code_challenge, request.redirect_uri, now + lifetime_};
    return code;
}

bool AuthorizationCodes::redeem(std::string_view code, std::string_view verifier, std::string_view redirect_uri) {
    Grant grant;
    {
        // Finding and erasing share one lock, so of two redemptions racing with the same code only
        // one gets the grant. The hashing below works on the local copy and needs no lock.
        std::lock_guard lock(mutex_);
        auto it = grants_.find(code);
        if (it == grants_.end()) return false;
        grant = std::move(it->second);
        grants_.erase(it);
    }
    return grant.expires > std::chrono::steady_clock::now() && grant.redirect_uri == redirect_uri &&
           same_secret(s256_challenge(verifier), grant.challenge);
}

}  // namespace tellan::local_account
