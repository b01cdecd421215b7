// Reading an outside service's address without reaching the local network: the address
// check (public HTTPS, no credentials in the address) and the guarded fetch (every hop's
// name looked up and tested, connections pinned to the tested addresses, redirects
// followed here and tested again, a body cap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::http {

inline constexpr std::size_t kMaxSourceUrlBytes = 2048;
inline constexpr std::string_view kSourceUserAgent = "Tellan-Agent/0.1 (source inspection)";

struct FetchedSource {
    std::string url;  // the address that finally answered, without fragment
    std::uint16_t status = 0;
    std::string content_type;  // empty when absent or not visible ASCII
    std::string body;
};

struct GuardedFetchOptions {
    // The proxy for an address (none: direct), or an error text when the settings are unusable.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& url)> proxy_for;

    // Test seam, never filled from user settings: a resolver in place of the system's (the
    // addresses it answers are tested like real ones), "host:port:to-host:to-port" entries
    // that move a pinned connection to a loopback fixture, and an extra trusted CA file.
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup;
    std::vector<std::string> connect_to;
    std::string extra_ca_file;
};

// The accepted address (fragment removed), or INVALID_SOURCE_URL / SOURCE_TOKEN_IN_URL.
Result<Url> validate_source_url(std::string_view text);

// False for local, private, link-local, multicast and reserved addresses (IPv4 rules also
// for IPv4-mapped IPv6) and for text that is no IP address.
bool is_public_address(std::string_view address);

// A name of this machine: "localhost" or one ending in ".localhost", in any case, with or
// without the trailing dot of a fully qualified name.
bool is_localhost_name(std::string_view host);

// True for an IPv4 or IPv6 address written as text (no brackets).
bool is_ip_text(std::string_view address);

// The host's addresses from the system resolver, within a 5 s limit, and the loopback
// addresses for the names libcurl answers itself ("localhost" and names under it);
// SOURCE_DNS_FAILED or SOURCE_DNS_TIMEOUT otherwise.
Result<std::vector<std::string>> lookup_host_addresses(const std::string& host);

// A lookup for the seam of GuardedFetchOptions that answers from "host:port:address[,...]"
// entries (a test's resolve list) for the hosts they name and from the system for others.
std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup_with_entries(
    std::vector<std::string> entries);

// The addresses of the URL's host, looked up (through the seam's lookup when set) and all
// tested public: the "host:port:addresses" entry that pins a connection to them, empty for
// an address written in the URL. SOURCE_DNS_FAILED, SOURCE_DNS_TIMEOUT or
// SOURCE_PRIVATE_ADDRESS otherwise.
Result<std::string> public_address_pin(const Url& url, const GuardedFetchOptions& options);

// Binds a client to the addresses a pin names: direct connections go only to them, and
// behind a proxy the request is tunnelled to the first of them, so the proxy never looks
// the name up again (TLS still checks the host name). Call once the proxy and the test
// seam's `connect_to` are set; an empty pin changes nothing.
void pin_client_addresses(ClientOptions& options, std::string_view pin);

// A query key that carries a credential ("token", "apikey", ...), compared without ASCII case.
bool is_token_query_key(std::string_view key);
bool query_has_token_key(std::string_view query);

// GET of an address that validate_source_url accepted; any final status is a result.
Result<FetchedSource> fetch_source_guarded(const Url& url, std::size_t cap, const GuardedFetchOptions& options);

// validate_source_url, then fetch_source_guarded.
Result<FetchedSource> fetch_source_url(std::string_view text, std::size_t cap, const GuardedFetchOptions& options);

}  // namespace tellan::http
