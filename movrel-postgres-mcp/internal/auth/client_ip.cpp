// Address parsing, trusted-proxy prefixes and the forwarding-header walk.
#include "auth/client_ip.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "textfmt/textfmt.hpp"

namespace movrel::auth {
namespace {

// Turns the remote address of a request, and in header mode a forwarding header, into one client
// address. Text is parsed into IPAddr, with IPv4-mapped IPv6 reduced to IPv4 so that both
// spellings compare equal. NewClientIPResolver checks the settings and parses the trusted prefixes
// once; Resolve then tests the peer and the header's addresses against them for each request. The
// middleware stores the result in the request context before the next handler runs.
IPAddr normalise(IPAddr a) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.v6 && std::equal(mapped, mapped + 12, a.bytes.begin())) {
        IPAddr v4;
        std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
        return v4;
    }
    return a;
}

// Without normalising, for prefixes that must see the mapped form.
std::optional<IPAddr> parse_raw(std::string_view text, bool allow_zone) {
    // The copy gives inet_pton the terminating null that a string_view lacks.
    std::string s(text);
    if (auto pct = s.find('%'); pct != std::string::npos) {
        // A zone needs at least one character after the percent sign. It is checked and cut off,
        // not kept.
        if (!allow_zone || pct + 1 == s.size()) return std::nullopt;
        s.resize(pct);
    }
    IPAddr a;
    if (s.find(':') == std::string::npos) {
        if (text.find('%') != std::string_view::npos) return std::nullopt;  // zones belong to IPv6
        if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
        return a;
    }
    a.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

}  // namespace

std::string IPAddr::String() const {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

// Compares whole bytes first, then the remaining bits. For length 12, full is 1 and rest is 4, so
// the mask is 0xf0 and a second byte of 0x14 matches a prefix byte of 0x10. The prefix byte is not
// masked, so its host bits must already be zero.
bool IPPrefix::Contains(const IPAddr& a) const {
    if (a.v6 != addr.v6) return false;
    int full = bits / 8, rest = bits % 8;
    for (int i = 0; i < full; ++i) {
        if (a.bytes[i] != addr.bytes[i]) return false;
    }
    // Also keeps the index in range: at length 128, full is 16, one past the end of the array.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[full] & mask) == addr.bytes[full];
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<IPAddr> ParseIP(std::string_view text) {
    auto a = parse_raw(text, true);
    if (!a) return std::nullopt;
    return normalise(*a);
}

std::optional<IPAddr> parseCandidateAddr(std::string_view text) {
    text = textfmt::TrimSpace(text);
    if (text.empty()) return std::nullopt;
    // The whole text is tried first, since a bare IPv6 address would otherwise be split at its
    // last colon.
    if (auto a = ParseIP(text)) return a;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        auto host = text.substr(0, colon);
        // "[v6]:port" loses its brackets here. Without brackets, a host that still holds a colon
        // is dropped, because it is unclear where the address ends and the port begins.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string_view::npos) host = {};
        if (!host.empty()) {
            if (auto a = ParseIP(host)) return a;
        }
    }
    // Handles "[v6]" without a port, whose last colon lies inside the brackets and so gave no
    // usable host above.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return ParseIP(text.substr(1, text.size() - 2));
    return std::nullopt;
}

tellan::Result<IPPrefix> parseTrustedProxy(std::string_view raw) {
    auto entry = textfmt::TrimSpace(raw);
    if (entry.empty()) return tellan::fail("CLIENT_IP", "trusted proxy entry is empty");
    auto slash = entry.find('/');
    if (slash == std::string_view::npos) {
        auto a = ParseIP(entry);
        if (!a) {
            return tellan::fail("CLIENT_IP", fmt::format("invalid trusted proxy address {}: ParseAddr({}): unable "
                                                         "to parse IP",
                                                         textfmt::Quote(entry), textfmt::Quote(entry)));
        }
        // A single address becomes a prefix of full length, which matches just itself.
        return IPPrefix{*a, a->v6 ? 128 : 32};
    }
    auto bad = [&] {
        return tellan::fail("CLIENT_IP", fmt::format("invalid trusted proxy CIDR {}: netip.ParsePrefix({}): invalid "
                                                     "prefix",
                                                     textfmt::Quote(entry), textfmt::Quote(entry)));
    };
    // Parsed without normalising, because the length counts against the form as written: a mapped
    // address may have up to 128 bits, not 32.
    auto addr = parse_raw(entry.substr(0, slash), false);
    auto len = textfmt::ParseDecimal(entry.substr(slash + 1));
    // The sign checks refuse lengths such as "+8", whatever number they parse to.
    if (!addr || !len || entry.substr(slash + 1).starts_with('+') || entry.substr(slash + 1).starts_with('-') ||
        *len < 0 || *len > (addr->v6 ? 128 : 32)) {
        return bad();
    }
    IPPrefix p{*addr, static_cast<int>(*len)};
    auto norm = normalise(*addr);
    if (addr->v6 && !norm.v6) {
        // The mapping takes up the first 96 bits, so /104 on a mapped address becomes /8 on IPv4,
        // while a shorter length has no IPv4 equivalent.
        if (p.bits < 96) {
            // A mapped prefix shorter than the mapping stays IPv6.
        } else {
            p = IPPrefix{norm, p.bits - 96};
        }
    }
    int total = p.addr.v6 ? 16 : 4;
    for (int i = 0; i < total; ++i) {
        // Number of prefix bits in this byte. Length 12 gives 8, 4, 0, 0, so the second byte is
        // masked with 0xf0 and the last two are cleared, as Contains requires.
        int keep = std::clamp(p.bits - i * 8, 0, 8);
        p.addr.bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : (0xff << (8 - keep)));
    }
    return p;
}

tellan::Result<ClientIPResolver> NewClientIPResolver(std::string_view source, std::string_view header,
                                                     const std::vector<std::string>& trusted) {
    auto mode = textfmt::ToLower(textfmt::TrimSpace(source));
    ClientIPResolver r;
    // Socket mode returns before the header and proxies are looked at, so malformed proxy entries
    // are not reported in this mode.
    if (mode.empty() || mode == "socket") return r;
    if (mode != "header") {
        return tellan::fail("CLIENT_IP", fmt::format("invalid client IP source {}: must be {} or {}",
                                                     textfmt::Quote(source), textfmt::Quote("socket"),
                                                     textfmt::Quote("header")));
    }
    r.use_header_ = true;
    r.header_ = std::string(textfmt::TrimSpace(header));
    if (r.header_.empty()) r.header_ = "X-Real-IP";
    for (const auto& t : trusted) {
        auto p = parseTrustedProxy(t);
        if (!p) return std::unexpected(p.error());
        r.trusted_.push_back(*p);
    }
    // Header mode without a proxy is a configuration error, because Resolve would then ignore the
    // header for every peer.
    if (r.trusted_.empty()) {
        return tellan::fail("CLIENT_IP",
                            fmt::format("client IP source is {} but no trusted proxies are configured; a forwarding "
                                        "header can only be trusted when it arrives from a known proxy",
                                        textfmt::Quote("header")));
    }
    return r;
}

bool ClientIPResolver::isTrusted(const IPAddr& a) const {
    for (const auto& p : trusted_) {
        if (p.Contains(a)) return true;
    }
    return false;
}

std::string ClientIPResolver::Resolve(const web::Request& r) const {
    auto peer = parseCandidateAddr(r.remote_addr);
    // A peer that is not an IP address is returned as trimmed text, so the result need not parse
    // as an address.
    if (!peer) return std::string(textfmt::TrimSpace(r.remote_addr));
    // The header counts just when the direct peer is a trusted proxy, since any client can send
    // one.
    if (!use_header_ || !isTrusted(*peer)) return peer->String();
    std::vector<std::string_view> pieces;
    // Values of repeated headers are joined into one list in order, with empty pieces skipped.
    auto values = r.headers.Values(header_);
    for (const auto& v : values) {
        std::string_view rest = v;
        while (true) {
            auto comma = rest.find(',');
            auto piece = textfmt::TrimSpace(rest.substr(0, comma));
            if (!piece.empty()) pieces.push_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Walks from the right, where the nearest proxy appends. With "A, B, P" and P trusted, P is
    // skipped and B returned; A is not considered, as B could have made it up.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        auto a = parseCandidateAddr(*it);
        // An unreadable piece ends the walk, because what stands to its left can no longer be tied
        // to a trusted proxy.
        if (!a) return peer->String();
        if (isTrusted(*a)) continue;
        return a->String();
    }
    // Reached when there were no pieces or all of them were trusted.
    return peer->String();
}

std::string ExtractIPAddress(const web::Request& r) { return ClientIPResolver().Resolve(r); }

// The pointer is captured, not the resolver, so a resolver passed here must outlive the handlers
// built from it.
web::Middleware ClientIPMiddleware(const ClientIPResolver* resolver) {
    return [resolver](web::Handler next) -> web::Handler {
        return [resolver, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
            r.ctx.ip_address = resolver ? resolver->Resolve(r) : ExtractIPAddress(r);
            next(w, r);
        };
    };
}

}  // namespace movrel::auth
