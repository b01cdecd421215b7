/*
 * Sends one OAuth request and follows its redirects by hand, so that each hop can be checked
 * before anything is sent to it. execute() validates the starting address, then loops: it asks for
 * the proxy, creates a client, streams the answer through callbacks that may stop the transfer
 * early, and either returns the response or moves the request to the redirect's target. Failures
 * come back as text, whereas HTTP error statuses are ordinary responses for the caller to judge.
 */
#include "mcp_oauth/guarded_client.hpp"

#include "app/network_settings.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::mcp_oauth {
namespace {

struct Origin {
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(const http::Url& u) { return {u.scheme, u.host, u.port_or_default()}; }

// Refuses control characters other than tab and all bytes above 0x7e, so a Location with raw UTF-8
// is rejected instead of being reinterpreted.
bool location_usable(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

bool named(std::string_view a, std::string_view lower) {
    return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

}  // namespace

// `name` must be given in lower case, since only the stored names are folded. The first match
// wins, and the pointer is valid only as long as this response and its header list are left
// unchanged.
const std::string* OAuthResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (named(k, name)) return &v;
    return nullptr;
}

GuardedOAuthClient::GuardedOAuthClient() {
    options_.proxy_for = [](const std::string& url) { return app::network_proxy_for_url(url); };
}

bool GuardedOAuthClient::endpoint_allowed(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url || !url->username.empty() || url->password || url->fragment) return false;
    if (url->scheme == "https") return true;
    return url->scheme == "http" && http::is_direct_local_host(url->host);
}

std::expected<OAuthResponse, std::string> GuardedOAuthClient::execute(OAuthRequest request) const {
    auto first = http::parse_url(request.url);
    if (!first) return std::unexpected(std::string("invalid URL"));
    if (!endpoint_allowed(request.url)) return std::unexpected(std::string("OAuth endpoint must be HTTPS or loopback HTTP"));
    const Origin origin = origin_of(*first);

    // Attempts 0 to 6 make seven requests at most: the first one and six redirects. A redirect
    // answer to attempt 6 is the one that reports the limit.
    for (int attempt = 0; attempt <= 6; ++attempt) {
        http::ClientOptions o;
        o.timeout = options_.timeout;
        o.connect_to = options_.connect_to;
        if (options_.proxy_for) {
            // Asked again for each hop because the choice depends on the full address. A settings
            // error ends the request rather than falling back to a direct connection.
            auto proxy = options_.proxy_for(request.url);
            if (!proxy) return std::unexpected(std::string("OAuth network unavailable"));
            o.proxy = *proxy;
        }
        for (const auto& [k, v] : request.headers) o.headers.push_back(k + ": " + v);
        // libcurl would otherwise add its own Expect and Accept lines.
        o.headers.push_back("Expect:");
        auto client = http::Client::create(std::move(o));
        if (!client) return std::unexpected(std::string("OAuth network unavailable"));

        OAuthResponse response;
        bool too_large = false;
        bool redirect = false;
        http::StreamReceiver receiver;
        receiver.head = [&](long status, const http::StreamReceiver::Headers& headers) {
            response.status = status;
            response.headers = headers;
            // The whole 3xx range counts, so even a 304 needs a usable Location unless the caller
            // asked to have redirects handed back.
            redirect = status >= 300 && status <= 399 && !request.hand_back_redirects;
            return !redirect && !request.head_only;  // a redirect's body is never read
        };
        receiver.body = [&](std::string_view bytes) {
            // Tested before appending, so the stored body never exceeds the limit; a body of
            // exactly 1048576 bytes is accepted.
            if (response.body.size() + bytes.size() > kMaxOAuthBody) {
                too_large = true;
                return false;
            }
            response.body.append(bytes);
            return true;
        };
        const std::string* body = request.body ? &*request.body : nullptr;
        http::StreamEnd end = client->stream(request.method, request.url, body, receiver);
        // The order of these tests matters. An oversized body also stops the stream, so it is
        // reported first to keep its own message; a stop caused by a redirect or by head_only is
        // intended and must not count as a failure.
        if (too_large) return std::unexpected(std::string("OAuth response too large"));
        if (end.error) return std::unexpected(*end.error);
        if (end.stopped && !redirect && !request.head_only) return std::unexpected(std::string("OAuth transfer stopped"));
        if (!redirect) return response;

        if (attempt == 6) return std::unexpected(std::string("OAuth redirect limit"));
        const std::string* location = response.header("location");
        if (!location || !location_usable(*location)) return std::unexpected(std::string("Invalid OAuth redirect"));
        auto next = http::resolve_reference(request.url, *location);
        if (!next) return std::unexpected(std::string("invalid redirect URL"));
        auto next_url = http::parse_url(*next);
        // The request's headers, which may include client credentials, go along to the next hop,
        // so scheme, host and port must all stay the same. This also keeps an HTTPS exchange from
        // dropping to HTTP.
        if (!next_url || !(origin_of(*next_url) == origin))
            return std::unexpected(std::string("Cross-origin OAuth redirect rejected"));
        // These three statuses turn a POST into a GET without a body, and the headers describing
        // that body go with it. Others, such as 307 and 308, repeat the method and body unchanged.
        if ((response.status == 301 || response.status == 302 || response.status == 303) && request.method != "GET") {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const auto& h) {
                return named(h.first, "content-length") || named(h.first, "content-type");
            });
        }
        request.url = *next;
    }
    return std::unexpected(std::string("OAuth redirect limit"));
}

}  // namespace tellan::mcp_oauth
