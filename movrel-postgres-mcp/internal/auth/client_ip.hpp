// Client addresses: the socket peer, or behind trusted proxies the right-most
// untrusted address of a forwarding header.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "web/web.hpp"

namespace movrel::auth {

// An IPv4 or IPv6 address, IPv4-mapped addresses counted as IPv4, no zone.
struct IPAddr {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    std::string String() const;
    friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct IPPrefix {
    IPAddr addr;  // host bits cleared
    int bits = 0;
    bool Contains(const IPAddr& a) const;
    std::string String() const;
};

std::optional<IPAddr> ParseIP(std::string_view text);  // a zone is allowed and dropped
// A bare address, host:port (IPv6 in brackets) or [IPv6]; host names never count.
std::optional<IPAddr> parseCandidateAddr(std::string_view text);
tellan::Result<IPPrefix> parseTrustedProxy(std::string_view entry);

class ClientIPResolver {
public:
    // Nothing given: socket mode.
    ClientIPResolver() = default;
    std::string Resolve(const web::Request& r) const;
    bool HeaderMode() const { return use_header_; }
    const std::vector<IPPrefix>& Trusted() const { return trusted_; }

    friend tellan::Result<ClientIPResolver> NewClientIPResolver(std::string_view source, std::string_view header,
                                                                const std::vector<std::string>& trusted);

private:
    bool isTrusted(const IPAddr& a) const;
    bool use_header_ = false;
    std::string header_;
    std::vector<IPPrefix> trusted_;
};

tellan::Result<ClientIPResolver> NewClientIPResolver(std::string_view source, std::string_view header,
                                                     const std::vector<std::string>& trusted);

// The socket peer's address (the resolver's socket mode).
std::string ExtractIPAddress(const web::Request& r);

// Stores the resolved address in the request context; an absent resolver
// means the socket address.
web::Middleware ClientIPMiddleware(const ClientIPResolver* resolver);

}  // namespace movrel::auth
