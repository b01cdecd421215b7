// Which peers a bundle download may connect to, and where connection headers may travel.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::tiles3d {

// A public-only download's refusal of an address on this machine or a private network.
inline constexpr std::string_view kNotPublicRefusal = "3D Tiles connection refused: the address is not public";

// A tileset on a public host may lead only to public addresses (its references and
// redirects are checked when each connection is made); a tileset the user put on a local
// address may reach other local addresses.
struct ConnectionRule {
    bool public_only = true;
    bool allows(std::string_view peer_address) const;
};

// The rule for a download of `root_url`: its host's addresses (through the `resolve` test
// seam's "host:port:address" entries when one matches) decide whether it is public.
ConnectionRule connection_rule_for(const std::string& root_url, const std::vector<std::string>& resolve);

// Behind a proxy, where a public-only download tunnels to: "host:port:address:port" for a
// name whose addresses (through the `resolve` seam when an entry matches) are all public,
// empty for a public address written in the URL, kNotPublicRefusal for one that is not public,
// and "3D Tiles network request failed" for a name that does not resolve.
std::expected<std::string, std::string> proxy_tunnel_target(const std::string& url,
                                                            const std::vector<std::string>& resolve);

// Connection headers travel over HTTPS, or plain HTTP to a host reached directly on this
// machine only (http::is_direct_local_host).
std::expected<void, std::string> check_connection_headers(const std::string& root_url,
                                                          const std::map<std::string, std::string>& headers);

}  // namespace tellan::tiles3d
