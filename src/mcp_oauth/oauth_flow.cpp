/*
 * Runs the client side of an OAuth authorization-code sign-in with PKCE for an MCP server.
 * discover() finds the authorization server's metadata and settles the resource identifier,
 * start() obtains a client id and builds the address for the browser, and exchange() turns the
 * resulting callback into stored credentials. refresh() renews earlier credentials; it needs the
 * metadata from discover() but not start(). The steps share the metadata, resource, client data,
 * state and verifier as members, so they must run in that order on the same object. Network
 * traffic goes through the guarded client, and new credentials are saved in the store.
 */
#include "mcp_oauth/oauth_flow.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "tellan/base/base64.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp_oauth {
namespace {

// The URL-safe alphabet without padding, as PKCE requires: 32 bytes become 43 characters with no
// trailing '='.
std::string base64url(std::string_view bytes) {
    std::string s = base64::encode(bytes);
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// `bytes` counts the randomness, not the text: 24 bytes give 32 characters and 32 bytes give 43,
// the minimum length PKCE allows for a verifier.
std::string random_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    return base64url(raw);
}

// Returns the 32 raw digest bytes, not hex, because the S256 challenge is the base64url form of
// the raw digest.
std::string sha256_bytes(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// A missing member and one of another type both read as empty text, so callers test for empty()
// instead of handling each case.
std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

bool usable_metadata(const json::Value& m) {
    return m.is_object() && !text_of(m, "authorization_endpoint").empty() && !text_of(m, "token_endpoint").empty();
}

// origin + "/.well-known/<name>" + path, and the variants of OpenID Connect discovery.
std::vector<std::string> server_metadata_urls(const http::Url& issuer) {
    std::string origin = http::url_origin(issuer);
    std::string path = issuer.path == "/" ? "" : issuer.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // An issuer path goes after the well-known name, with OpenID's appended form as a third try.
    // For path "/t1" the paths are "/.well-known/oauth-authorization-server/t1",
    // "/.well-known/openid-configuration/t1" and "/t1/.well-known/openid-configuration". Order
    // counts, as discover() takes the first usable document.
    if (path.empty()) return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
    return {origin + "/.well-known/oauth-authorization-server" + path, origin + "/.well-known/openid-configuration" + path,
            origin + path + "/.well-known/openid-configuration"};
}

std::vector<std::string> split_scopes(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto space = s.find(' ', start);
        if (space == std::string_view::npos) space = s.size();
        // Runs of spaces yield no empty entries: "a  b" gives "a" and "b".
        if (space > start) out.emplace_back(s.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

// Two addresses that name the same resource: equal once parsed and written again (case of
// scheme and host, default port, empty path).
bool same_address(std::string_view a, std::string_view b) {
    auto x = http::parse_url(std::string(a));
    auto y = http::parse_url(std::string(b));
    // Text that doesn't parse or has no host equals nothing, not even itself, so metadata without
    // a `resource` or `issuer` can't match by both sides being empty.
    return x && y && !x->host.empty() && http::url_serialize(*x) == http::url_serialize(*y);
}

bool array_has(const json::Value* v, std::string_view text) {
    if (!v || !v->is_array()) return false;
    for (const auto& e : v->as_array())
        if (e.is_string() && e.as_string() == text) return true;
    return false;
}

}  // namespace

std::optional<std::string> resource_metadata_of(std::string_view h) {
    auto at = h.find("resource_metadata=");
    if (at == std::string_view::npos) return std::nullopt;
    // 18 is the length of "resource_metadata=".
    std::string_view rest = h.substr(at + 18);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
        auto end = rest.find('"', 1);
        // `end` is counted from the opening quote, hence the length end - 1. If the closing quote
        // is missing, the rest of the header is taken.
        value = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
        // An unquoted value ends at the first comma or space, or runs to the end of the header
        // when there is neither.
        auto end = rest.find_first_of(", ");
        value = std::string(rest.substr(0, end));
    }
    if (value.empty()) return std::nullopt;
    return value;
}

OAuthFlow::OAuthFlow(std::string server_url, std::shared_ptr<const GuardedOAuthClient> client,
                     std::shared_ptr<MemoryCredentials> store)
    : server_url_(std::move(server_url)), client_(std::move(client)), store_(std::move(store)) {}

// Metadata that discover() made up itself has no issuer to report. Otherwise only a string member
// counts, and one of another type is treated as absent.
std::optional<std::string> OAuthFlow::issuer() const {
    if (derived_) return std::nullopt;
    std::string i = text_of(metadata_, "issuer");
    if (i.empty() && !(metadata_.find("issuer") && metadata_.find("issuer")->is_string())) return std::nullopt;
    return i;
}

std::expected<json::Value, std::string> OAuthFlow::fetch_json(const std::string& url) {
    OAuthRequest r;
    r.url = url;
    r.headers = {{"Accept", "application/json"}, {"MCP-Protocol-Version", "2024-11-05"}};
    // Redirects come back as plain answers, so a 3xx fails the status test below and discover()
    // moves on to its next candidate.
    r.hand_back_redirects = true;
    auto answer = client_->execute(std::move(r));
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return std::unexpected("status " + std::to_string(answer->status));
    auto v = json::parse(answer->body);
    if (!v || !v->is_object()) return std::unexpected(std::string("metadata is not a JSON object"));
    return std::move(*v);
}

std::expected<void, std::string> OAuthFlow::discover() {
    auto server = http::parse_url(server_url_);
    if (!server || server->host.empty()) return std::unexpected(std::string("server address is not a URL"));
    // A resource identifier must not carry a fragment, so it is dropped before the address is
    // written out for comparison and for the `resource` parameter.
    server->fragment.reset();
    resource_ = http::url_serialize(*server);

    // The server's own 401 names its resource metadata.
    std::optional<std::string> prm_url;
    OAuthRequest probe;
    probe.url = server_url_;
    probe.headers = {{"MCP-Protocol-Version", "2024-11-05"}};
    probe.hand_back_redirects = true;
    probe.head_only = true;
    // The probe is only a hint: if it fails, or the answer isn't a 401 with a usable challenge,
    // prm_url stays empty and the well-known locations are tried. A relative address in the
    // challenge is resolved against the server's own.
    if (auto answer = client_->execute(std::move(probe)); answer && answer->status == 401)
        if (const std::string* challenge = answer->header("www-authenticate"))
            if (auto named = resource_metadata_of(*challenge)) prm_url = http::resolve_reference(server_url_, *named);

    // Each place of protected-resource metadata with the resource identifier it stands for.
    std::vector<std::pair<std::string, std::string>> prm_candidates;
    if (prm_url) prm_candidates.emplace_back(*prm_url, resource_);
    const std::string origin = http::url_origin(*server);
    std::string path = server->path == "/" ? "" : server->path;
    if (!path.empty()) prm_candidates.emplace_back(origin + "/.well-known/oauth-protected-resource" + path, resource_);
    prm_candidates.emplace_back(origin + "/.well-known/oauth-protected-resource", origin);

    std::optional<json::Value> prm;
    // Remembers that a document named something else. A later candidate may still match, but if
    // none does, discovery must fail here rather than fall back to guessed endpoints.
    bool refused = false;
    for (const auto& [url, identifier] : prm_candidates) {
        auto v = fetch_json(url);
        if (!v || !v->find("authorization_servers")) continue;
        const std::string named = text_of(*v, "resource");
        if (!same_address(named, resource_) && !same_address(named, identifier)) {
            refused = true;
            continue;
        }
        // Keeps the metadata's own spelling, which may be the bare origin, because this text is
        // sent as `resource` in the authorization and token requests.
        resource_ = named;
        prm = std::move(*v);
        break;
    }
    if (!prm && refused) return std::unexpected(std::string("protected resource metadata names another resource"));

    std::vector<std::string> issuers;
    if (prm) {
        if (const json::Value* list = prm->find("authorization_servers"); list && list->is_array())
            for (const auto& e : list->as_array())
                if (e.is_string()) issuers.push_back(e.as_string());
        if (issuers.empty()) return std::unexpected(std::string("no authorization server"));
    } else {
        // Without resource metadata the MCP server's own address, path included, is tried as the
        // issuer.
        issuers.push_back(http::url_serialize(*server));
    }
    for (const auto& issuer : issuers) {
        auto parsed = http::parse_url(issuer);
        if (!parsed) continue;
        for (const auto& url : server_metadata_urls(*parsed)) {
            auto v = fetch_json(url);
            if (!v || !usable_metadata(*v)) continue;
            // The document must name the issuer it was looked up for; otherwise one server could
            // pass itself off as another, and issuer() would report the wrong one.
            if (!same_address(text_of(*v, "issuer"), issuer)) {
                refused = true;
                continue;
            }
            metadata_ = std::move(*v);
            derived_ = false;
            return {};
        }
    }
    if (refused) return std::unexpected(std::string("authorization server metadata names another issuer"));
    if (prm) return std::unexpected(std::string("no usable authorization server metadata"));
    metadata_ = json::object({{"authorization_endpoint", origin + "/authorize"},
                              {"token_endpoint", origin + "/token"},
                              {"registration_endpoint", origin + "/register"}});
    derived_ = true;
    return {};
}

std::expected<std::string, std::string> OAuthFlow::start(const StartOptions& options) {
    // metadata_ becomes an object only through a successful discover(), which makes this the check
    // on call order.
    if (!metadata_.is_object()) return std::unexpected(std::string("metadata not discovered"));
    redirect_uri_ = options.redirect_uri;
    scopes_ = options.scopes;
    client_secret_ = options.client_secret;
    // A client id given by the caller skips registration entirely; the secret, if any, is then the
    // caller's too.
    if (options.client_id) {
        client_id_ = *options.client_id;
    } else {
        std::string endpoint = text_of(metadata_, "registration_endpoint");
        if (endpoint.empty()) return std::unexpected(std::string("no registration endpoint"));
        json::Object request{{"client_name", options.client_name},
                             {"redirect_uris", json::array({redirect_uri_})},
                             {"grant_types", json::array({"authorization_code", "refresh_token"})},
                             {"response_types", json::array({"code"})},
                             {"token_endpoint_auth_method", "none"}};
        if (!scopes_.empty()) {
            std::string joined;
            for (const auto& s : scopes_) joined += (joined.empty() ? "" : " ") + s;
            request["scope"] = joined;
        }
        OAuthRequest r;
        r.method = "POST";
        r.url = endpoint;
        r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        r.body = json::to_text(json::Value(std::move(request)));
        auto answer = client_->execute(std::move(r));
        if (!answer) return std::unexpected(answer.error());
        // Registration normally answers 201, but a plain 200 is accepted too.
        if (answer->status != 200 && answer->status != 201)
            return std::unexpected("registration status " + std::to_string(answer->status));
        auto info = json::parse(answer->body);
        if (!info || text_of(*info, "client_id").empty()) return std::unexpected(std::string("registration unreadable"));
        client_id_ = text_of(*info, "client_id");
        // A secret issued at registration replaces the one from the options; when none is
        // returned, the option's value stays in use.
        if (std::string secret = text_of(*info, "client_secret"); !secret.empty()) client_secret_ = secret;
    }
    // Both values are new on each start(), so a callback from an earlier start() of this flow no
    // longer matches in exchange().
    verifier_ = random_text(32);
    state_ = random_text(24);
    http::FormPairs query{{"response_type", "code"}, {"client_id", client_id_}, {"redirect_uri", redirect_uri_}};
    if (!scopes_.empty()) {
        std::string joined;
        for (const auto& s : scopes_) joined += (joined.empty() ? "" : " ") + s;
        query.emplace_back("scope", joined);
    }
    query.emplace_back("state", state_);
    // Only the hash passes through the browser. The verifier itself is first sent with the token
    // request, so an intercepted code is of no use without it.
    query.emplace_back("code_challenge", base64url(sha256_bytes(verifier_)));
    query.emplace_back("code_challenge_method", "S256");
    query.emplace_back("resource", resource_);
    std::string endpoint = text_of(metadata_, "authorization_endpoint");
    // The endpoint may already have a query of its own, in which case the parameters are appended
    // with '&'.
    return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + http::form_encode(query);
}

// Shared by exchange() and refresh(), which differ in their form fields. Client id and secret are
// parameters rather than read from the members because a refresh uses those of the stored
// credentials.
std::expected<OAuthCredentials, std::string> OAuthFlow::token_request(std::vector<std::pair<std::string, std::string>> form,
                                                                     const std::string& client_id,
                                                                     const std::optional<std::string>& client_secret,
                                                                     const std::vector<std::string>& requested) {
    OAuthRequest r;
    r.method = "POST";
    r.url = text_of(metadata_, "token_endpoint");
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    const json::Value* methods = metadata_.find("token_endpoint_auth_methods_supported");
    // A secret goes into the Basic header unless the server lists only the post method of the two.
    // No list at all means Basic, both listed means Basic, and only "client_secret_post" puts it
    // in the form. Without a secret, just client_id is sent in the form.
    bool basic = client_secret && (array_has(methods, "client_secret_basic") || !array_has(methods, "client_secret_post"));
    if (basic) {
        // Id and secret are form-encoded before being joined, so a colon within the id can't be
        // mistaken for the separator: "x:y" becomes "x%3Ay". The dummy name "a" yields "a=" plus
        // the encoded value, and substr(2) removes that prefix.
        std::string pair = http::form_encode({{"a", client_id}}).substr(2) + ":" +
                           http::form_encode({{"a", *client_secret}}).substr(2);
        r.headers.emplace_back("Authorization", "Basic " + base64::encode(pair));
    } else {
        form.emplace_back("client_id", client_id);
        if (client_secret) form.emplace_back("client_secret", *client_secret);
    }
    form.emplace_back("resource", resource_);
    r.body = http::form_encode(form);
    auto answer = client_->execute(std::move(r));
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) {
        auto refusal = json::parse(answer->body);
        // This one refusal is returned as the exact kInvalidGrant text, so that a caller can tell
        // a dead grant from other failures, which carry the status number.
        if (answer->status == 400 && refusal && refusal->is_object() && text_of(*refusal, "error") == kInvalidGrant)
            return std::unexpected(std::string(kInvalidGrant));
        return std::unexpected("token status " + std::to_string(answer->status));
    }
    auto token = json::parse(answer->body);
    if (!token || !token->is_object() || text_of(*token, "access_token").empty() || text_of(*token, "token_type").empty())
        return std::unexpected(std::string("token answer unreadable"));
    // A bearer type is written in the form the stored record uses.
    if (std::string t = text_of(*token, "token_type"); t.size() == 6 && (t == "Bearer" || t == "BEARER"))
        (*token)["token_type"] = "bearer";
    OAuthCredentials c;
    c.client_id = client_id;
    std::string granted = text_of(*token, "scope");
    // A server may leave out `scope` when it granted what was asked, so the requested list stands
    // in for it.
    c.granted_scopes = granted.empty() ? requested : split_scopes(granted);
    c.token_response = std::move(*token);
    c.token_received_at = oauth_unix_now();
    c.issuer = issuer();
    return c;
}

// Expects the address that oauth_callback_check() returns. A callback carrying `error` instead of
// `code` passes that check but ends here as a missing code.
std::expected<void, std::string> OAuthFlow::exchange(const std::string& callback_url) {
    auto url = http::parse_url(callback_url);
    if (!url || !url->query) return std::unexpected(std::string("callback without query"));
    std::optional<std::string> code, state;
    for (auto& [k, v] : http::form_decode(*url->query)) {
        if (k == "code" && !code) code = v;
        if (k == "state" && !state) state = v;
    }
    if (!code || !state) return std::unexpected(std::string("callback without code or state"));
    // state_ is empty before start() and after a successful exchange, so a replayed callback is
    // refused before any request goes out. A failed token request leaves it in place.
    if (state_.empty() || *state != state_) return std::unexpected(std::string("no verifier for this state"));
    auto credentials = token_request({{"grant_type", "authorization_code"},
                                      {"code", *code},
                                      {"redirect_uri", redirect_uri_},
                                      {"code_verifier", verifier_}},
                                     client_id_, client_secret_, scopes_);
    if (!credentials) return std::unexpected(credentials.error());
    state_.clear();  // a code is exchanged once
    store_->save(std::move(*credentials));
    return {};
}

// Works from the stored credentials rather than from start()'s members, but the token endpoint,
// the resource and the issuer come from discover(). On failure the store is left as it was.
std::expected<OAuthCredentials, std::string> OAuthFlow::refresh(const OAuthCredentials& current,
                                                               const std::optional<std::string>& client_secret) {
    if (!current.token_response) return std::unexpected(std::string("no token"));
    std::string refresh_token = text_of(*current.token_response, "refresh_token");
    if (refresh_token.empty()) return std::unexpected(std::string("no refresh token"));
    // The scopes granted earlier are passed as the fallback, so an answer without `scope` keeps
    // them.
    auto credentials = token_request({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                                     current.client_id, client_secret, current.granted_scopes);
    if (!credentials) return std::unexpected(credentials.error());
    // A server that rotates no refresh token keeps the one it gave before.
    if (!credentials->token_response->find("refresh_token")) (*credentials->token_response)["refresh_token"] = refresh_token;
    store_->save(*credentials);
    return credentials;
}

}  // namespace tellan::mcp_oauth
