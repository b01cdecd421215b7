// Peer address rules of the bundle download.
#include "tellan/tiles3d/connection_rule.hpp"

#include <algorithm>

#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::tiles3d {
namespace {

// Decides which peer addresses the bundle download may connect to, working from the root URL and
// the caller's resolve entries. connection_rule_for builds a rule from where the root is, and
// allows then applies that rule to a peer address. proxy_tunnel_target checks an address before a
// proxied connection and returns text that ties the host name to an address that passed. Both take
// a literal IP first, then a matching resolve entry, and only then a name lookup.
// check_connection_headers decides whether the caller's headers may go to the root at all.
std::string bare_host(const std::string& host) {
    if (host.size() > 2 && host.front() == '[') return host.substr(1, host.size() - 2);
    return host;
}

// The host's addresses as libcurl finds them; none when the name does not resolve.
std::vector<std::string> lookup(const std::string& host) {
    auto found = http::lookup_host_addresses(host);
    return found ? std::move(*found) : std::vector<std::string>{};
}

}  // namespace

bool ConnectionRule::allows(std::string_view peer_address) const {
    return !public_only || http::is_public_address(peer_address);
}

ConnectionRule connection_rule_for(const std::string& root_url, const std::vector<std::string>& resolve) {
    auto url = http::parse_url(root_url);
    if (!url) return {};
    const std::string host = bare_host(url->host);
    if (http::is_ip_text(host)) return {http::is_public_address(host)};
    // The closing colon matters: without it "host:80" would also match an entry for "host:8080:".
    // Port 0 stands in when the URL has no port and no known default.
    const std::string prefix = host + ":" + std::to_string(url->port_or_default().value_or(0)) + ":";
    for (const auto& entry : resolve)
        if (entry.starts_with(prefix)) return {http::is_public_address(bare_host(entry.substr(prefix.size())))};
    auto addresses = lookup(host);
    if (addresses.empty()) return {};
    // A single non-public address is enough to leave public_only off, so a root on a mixed set of
    // addresses may still be reached at its private one.
    for (const auto& address : addresses)
        if (!http::is_public_address(address)) return {false};
    return {true};
}

std::expected<std::string, std::string> proxy_tunnel_target(const std::string& text,
                                                            const std::vector<std::string>& resolve) {
    const std::string refused(kNotPublicRefusal);
    auto url = http::parse_url(text);
    if (!url) return std::unexpected(refused);
    const std::string host = bare_host(url->host);
    if (http::is_ip_text(host)) {
        if (!http::is_public_address(host)) return std::unexpected(refused);
        // A literal address leaves no name to resolve, so success here is an empty string, with
        // nothing to tie.
        return std::string();
    }
    const std::string port = std::to_string(url->port_or_default().value_or(0));
    std::vector<std::string> addresses;
    const std::string prefix = host + ":" + port + ":";
    for (const auto& entry : resolve)
        if (entry.starts_with(prefix)) {
            std::string_view rest = std::string_view(entry).substr(prefix.size());
            // The end is clamped to the size, so the last item needs no comma after it. With 7
            // characters, a comma and 5 more, the size is 13: commas are found at 7 and 13, and
            // the loop stops at 14.
            for (std::size_t at = 0; at <= rest.size();) {
                const auto comma = std::min(rest.find(',', at), rest.size());
                addresses.push_back(bare_host(std::string(rest.substr(at, comma - at))));
                at = comma + 1;
            }
            break;
        }
    if (addresses.empty()) addresses = lookup(host);
    if (addresses.empty()) return std::unexpected("3D Tiles network request failed");
    // All addresses must be public, although only the first is used below.
    for (const auto& address : addresses)
        if (!http::is_public_address(address)) return std::unexpected(refused);
    const std::string& first = addresses.front();
    // An address with a colon is IPv6 and gets brackets, so that its colons do not mix with the
    // separators. Port 443 and IPv6 address A give host:443:[A]:443.
    return url->host + ":" + port + ":" + (first.find(':') != std::string::npos ? "[" + first + "]" : first) + ":" + port;
}

std::expected<void, std::string> check_connection_headers(const std::string& root_url,
                                                          const std::map<std::string, std::string>& headers) {
    if (headers.empty()) return {};
    auto url = http::parse_url(root_url);
    // Plain HTTP would send the headers unencrypted, so it passes only for a direct local host.
    if (url && url->scheme == "http" && !http::is_direct_local_host(url->host))
        return std::unexpected("3D data connection headers require an HTTPS tileset address");
    return {};
}

}  // namespace tellan::tiles3d
