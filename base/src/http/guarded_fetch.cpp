// The address check and the guarded fetch of outside service addresses.
#include "tellan/base/http/guarded_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "tellan/base/http/client.hpp"

namespace tellan::http {

namespace {

using namespace std::chrono_literals;

// Both limits are set anew on each hop, so they bound one hop of a fetch and not the whole chain
// of redirects.
constexpr auto kLookupLimit = 5s;
constexpr auto kRequestLimit = 25s;
// Counts requests, not redirects: three redirects are followed, and a redirect answered to the
// fourth request ends in SOURCE_REDIRECT_LIMIT.
constexpr int kMaxHops = 4;

constexpr std::string_view kNotPublic = "图源检查仅支持不含凭证的公开 HTTPS 网址";

// Folds only ASCII letters, whatever the locale; bytes of a UTF-8 sequence pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first: with a longer tail the unsigned subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Keeps line breaks, other control bytes and non-ASCII out of header values before they are stored
// or resolved. Where char is signed, bytes from 0x80 up are negative and fail the lower bound.
// Empty text passes.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Takes four bytes in network order, as inet_pton writes them, so the ranges can be tested byte by
// byte. The last test of the first line covers multicast, the reserved block and broadcast.
bool public_v4(const std::uint8_t* b) {
    const std::uint8_t a = b[0];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && (b[1] & 0xC0) == 64) return false;
    if (a == 169 && b[1] == 254) return false;
    // The mask keeps the high four bits, so second bytes 16 to 31 are refused; 172.32 gives 32 and
    // passes.
    if (a == 172 && (b[1] & 0xF0) == 16) return false;
    if (a == 192 && b[1] == 168) return false;
    return true;
}

bool public_v6(const std::uint8_t* b) {
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped.begin(), kMapped.end(), b)) return public_v4(b + 12);
    if (std::all_of(b, b + 15, [](std::uint8_t v) { return v == 0; }) && b[15] <= 1) return false;  // :: and ::1
    // Forms that carry an IPv4 address are judged by it: IPv4-compatible (::a.b.c.d),
    // NAT64 (64:ff9b::/96) and 6to4 (2002::/16, the address in bytes 2-5).
    if (std::all_of(b, b + 12, [](std::uint8_t v) { return v == 0; })) return public_v4(b + 12);
    static constexpr std::array<std::uint8_t, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(kNat64.begin(), kNat64.end(), b)) return public_v4(b + 12);
    if (b[0] == 0x20 && b[1] == 0x02) return public_v4(b + 2);
    if ((b[0] & 0xFE) == 0xFC) return false;                    // fc00::/7
    // Wider than link-local fe80::/10 by one bit, so that the old site-local range fec0::/10 is
    // refused too.
    if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;    // fe80::/9
    if (b[0] == 0xFF) return false;                             // ff00::/8
    return true;
}

// The host's addresses from the system resolver, within the lookup limit. The lookup runs
// on its own thread, which is left to finish by itself when the limit passes.
std::expected<std::vector<std::string>, CommandError> system_lookup(const std::string& host) {
    // libcurl answers these names itself, so the resolver's answer would not be where it connects.
    if (!host.ends_with('.') && is_localhost_name(host)) return std::vector<std::string>{"127.0.0.1", "::1"};
    // Shared by the waiting caller and the lookup thread. Each holds a shared_ptr, so the state
    // outlives whichever of them ends first.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int status = 0;
        std::vector<std::string> addresses;
    };
    auto pending = std::make_shared<Pending>();
    // getaddrinfo cannot be cancelled, hence the detached thread. It captures copies only, because
    // the caller may have returned on a time-out while it still runs.
    std::thread([pending, host] {
        addrinfo hints{};
        // Both families are asked for, since public_address_pin has to test each address the
        // client might connect to.
        hints.ai_family = AF_UNSPEC;
        // Without a socket type the resolver would list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(host.c_str(), "443", &hints, &found);
        std::vector<std::string> addresses;
        for (addrinfo* a = found; status == 0 && a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = a->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            // The family test comes before inet_ntop, so other families are skipped unread.
            // Duplicates are dropped and the resolver's order is kept; that order matters, because
            // a proxy tunnel goes to the first address.
            if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, raw, text, sizeof text))
                if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
        }
        if (found) ::freeaddrinfo(found);
        // Taken only after the slow lookup, so the caller can wait and time out meanwhile. The
        // results are stored before `finished` is set, under the same lock.
        std::lock_guard lock(pending->mutex);
        pending->status = status;
        pending->addresses = std::move(addresses);
        pending->finished = true;
        pending->done.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // After a time-out the thread still fills Pending, but nobody reads it.
    if (!pending->done.wait_for(lock, kLookupLimit, [&] { return pending->finished; }))
        return std::unexpected(CommandError("SOURCE_DNS_TIMEOUT", "图源域名解析超时"));
    if (pending->status != 0) return std::unexpected(CommandError("SOURCE_DNS_FAILED", "图源域名无法解析"));
    return std::move(pending->addresses);
}

// Works on its own copy, so the caller's URL keeps its fragment.
std::string without_fragment(Url url) {
    url.fragment.reset();
    return url_serialize(url);
}

}  // namespace

Result<std::vector<std::string>> lookup_host_addresses(const std::string& host) { return system_lookup(host); }

// Builds a lookup that can be set as GuardedFetchOptions::lookup. Entries have the form
// "host:port:address[,address...]"; the first one for the host wins, its port is not compared, and
// a host without an entry goes to the system resolver. The addresses are not tested here but in
// public_address_pin.
std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup_with_entries(
    std::vector<std::string> entries) {
    return [entries = std::move(entries)](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        for (const std::string& entry : entries) {
            const auto host_end = entry.find(':');
            const auto port_end = host_end == std::string::npos ? host_end : entry.find(':', host_end + 1);
            if (port_end == std::string::npos || entry.compare(0, host_end, host) != 0) continue;
            std::vector<std::string> addresses;
            std::string_view rest = std::string_view(entry).substr(port_end + 1);
            for (std::size_t at = 0; at <= rest.size();) {
                const auto comma = std::min(rest.find(',', at), rest.size());
                std::string_view one = rest.substr(at, comma - at);
                // inet_pton does not accept brackets, so an IPv6 address is stored bare;
                // public_address_pin puts them back in the pin.
                if (one.size() > 2 && one.front() == '[' && one.back() == ']') one = one.substr(1, one.size() - 2);
                addresses.emplace_back(one);
                at = comma + 1;
            }
            return addresses;
        }
        auto found = system_lookup(host);
        // Only the message fits this lookup's error type. public_address_pin reports
        // SOURCE_DNS_FAILED for any failure here, a time-out included.
        if (!found) return std::unexpected(found.error().message);
        return std::move(*found);
    };
}

// Ignores case and one trailing dot, so "LocalHost." counts. The leading dot in the suffix keeps
// "notlocalhost" out.
bool is_localhost_name(std::string_view host) {
    std::string name(host);
    if (name.ends_with('.')) name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), lower);
    return name == "localhost" || ends_with(name, ".localhost");
}

// The copy supplies the terminating zero inet_pton needs, and 16 bytes hold either family.
// Bracketed text does not count as an address.
bool is_ip_text(std::string_view address) {
    const std::string text(address);
    std::uint8_t bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Text that is neither IPv4 nor IPv6 is refused, so a malformed resolver answer or entry never
// counts as public.
bool is_public_address(std::string_view address) {
    const std::string text(address);
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return public_v4(bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return public_v6(bytes);
    return false;
}

// Compares the whole key without regard to case: "Token" matches, "tokens" does not.
bool is_token_query_key(std::string_view key) {
    static constexpr std::array<std::string_view, 9> kKeys = {"tk",        "key",          "sig",          "token", "apikey",
                                                               "api_key", "signature", "access_token", "authorization"};
    std::string folded(key);
    std::transform(folded.begin(), folded.end(), folded.begin(), lower);
    return std::find(kKeys.begin(), kKeys.end(), folded) != kKeys.end();
}

// The value plays no part: a listed key with an empty value counts as well.
bool query_has_token_key(std::string_view query) {
    for (const auto& [key, value] : form_decode(query))
        if (is_token_query_key(key)) return true;
    return false;
}

// Judges the text alone, without a lookup; where a name leads is tested later by
// public_address_pin. Redirect targets pass through here too, so they meet the same rules as the
// first URL.
Result<Url> validate_source_url(std::string_view text) {
    // Tested before parsing, so overlong text costs no parse.
    if (text.size() > kMaxSourceUrlBytes) return fail("INVALID_SOURCE_URL", "图源网址过长");
    auto url = parse_url(text);
    if (!url) return fail("INVALID_SOURCE_URL", "图源网址无效");
    const std::string& host = url->host;
    std::uint8_t v4[4];
    const bool local_name = is_localhost_name(host) || ends_with(host, ".local") || ends_with(host, ".internal");
    // A password counts by being present, even when empty. A written port 443 is accepted. Only
    // IPv4 literals are judged here; IPv6 literals wait for public_address_pin.
    if (url->scheme != "https" || host.empty() || !url->username.empty() || url->password ||
        (url->port && *url->port != 443) || local_name ||
        (::inet_pton(AF_INET, host.c_str(), v4) == 1 && !public_v4(v4)))
        return fail("INVALID_SOURCE_URL", std::string(kNotPublic));
    if (query_has_token_key(url->query.value_or("")))
        return fail("SOURCE_TOKEN_IN_URL", "请将 Token 填入应用的图源认证设置，图源检查使用不含凭证的网址");
    url->fragment.reset();
    // Only 443 or no port gets this far, so dropping it leaves the destination unchanged.
    url->port.reset();
    return std::move(*url);
}

// Resolves the host once and returns the tested addresses as "host:port:address[,address...]" for
// pin_client_addresses. Connecting by that list matters: a second lookup could give another answer
// than the one tested. An empty string means that there is nothing to pin.
Result<std::string> public_address_pin(const Url& url, const GuardedFetchOptions& options) {
    std::string host = url.host;
    const bool literal = host.starts_with('[') || is_ip_text(host);
    // Brackets come off for the address test only; url.host keeps its form for the pin.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    std::expected<std::vector<std::string>, CommandError> addresses;
    // Names of this machine (RFC 6761), which clients answer without asking the resolver.
    if (is_localhost_name(host)) {
        // Given a loopback address on purpose: the public test below then refuses it like any
        // other local address.
        addresses = std::vector<std::string>{"127.0.0.1"};
    } else if (literal) {
        addresses = std::vector<std::string>{host};
    } else if (options.lookup) {
        auto seen = options.lookup(host);
        if (seen) addresses = std::move(*seen);
        else addresses = std::unexpected(CommandError("SOURCE_DNS_FAILED", "图源域名无法解析"));
    } else {
        addresses = system_lookup(host);
    }
    if (!addresses) return std::unexpected(addresses.error());
    // One local address among public ones refuses the host, since the client may pick any of them.
    // The empty case needs its own test because all_of is true for an empty list.
    if (addresses->empty() || !std::all_of(addresses->begin(), addresses->end(), is_public_address))
        return fail("SOURCE_PRIVATE_ADDRESS", "图源检查不会访问本机或内网地址");
    // An address in the URL itself is connected to as written; a name goes only to the
    // addresses just tested.
    if (literal) return std::string();
    const auto port = url.port_or_default();
    std::string pinned = url.host + ":" + std::to_string(port ? *port : 443) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& a = (*addresses)[i];
        if (i) pinned += ",";
        pinned += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    return pinned;
}

// Without a proxy the resolve entry is enough. A proxy would look the name up itself, so the
// tunnel is directed to a tested address instead.
void pin_client_addresses(ClientOptions& options, std::string_view pin) {
    if (pin.empty()) return;
    options.resolve.emplace_back(pin);
    if (!options.proxy || options.proxy->empty()) return;
    // "host:port:address[,address...]": the tunnel goes to the first tested address.
    const auto host_end = pin.find(':');
    // Without a first colon host_end + 1 wraps to 0; the result is not used, because the next line
    // tests both positions.
    const auto port_end = pin.find(':', host_end + 1);
    if (host_end == std::string_view::npos || port_end == std::string_view::npos) return;
    const std::string_view host_port = pin.substr(0, port_end);
    const std::string_view port = pin.substr(host_end + 1, port_end - host_end - 1);
    const std::string_view addresses = pin.substr(port_end + 1);
    const std::string_view first = addresses.substr(0, addresses.find(','));
    options.connect_to.push_back(std::string(host_port) + ":" + std::string(first) + ":" + std::string(port));
    options.proxy_tunnel = true;
}

// Follows redirects in its own loop, so that each target is validated, resolved and pinned before
// a connection is made. The first URL is not validated here; fetch_source_url does that. `cap`
// bounds the body in bytes.
Result<FetchedSource> fetch_source_guarded(const Url& first, std::size_t cap, const GuardedFetchOptions& options) {
    Url current = first;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        if (current.host.empty()) return fail("INVALID_SOURCE_URL", "图源网址缺少域名");
        auto pinned = public_address_pin(current, options);
        if (!pinned) return std::unexpected(pinned.error());

        const std::string target = without_fragment(current);
        std::optional<std::string> proxy;
        if (options.proxy_for) {
            auto chosen = options.proxy_for(target);
            if (!chosen) return fail("NETWORK_PROXY_INVALID", "代理设置不可用");
            proxy = std::move(*chosen);
        }

        ClientOptions client_options;
        client_options.timeout = kRequestLimit;
        client_options.user_agent = std::string(kSourceUserAgent);
        client_options.proxy = proxy;
        // Assigned before pin_client_addresses, which appends to this list; the other way round
        // its entry would be overwritten.
        client_options.connect_to = options.connect_to;
        client_options.extra_ca_file = options.extra_ca_file;
        pin_client_addresses(client_options, *pinned);
        // Pin and proxy belong to one hop, so each hop gets a client of its own.
        auto client = Client::create(std::move(client_options));
        if (!client) {
            if (proxy) return fail("NETWORK_PROXY_INVALID", "代理设置不可用");
            return fail("SOURCE_NETWORK_FAILED", "无法创建图源网络连接");
        }

        // The callbacks fill these locals by reference while stream() runs. A callback that
        // returns false ends the transfer, and the flags tell afterwards why.
        bool redirect = false, declared_too_large = false, too_large = false;
        std::optional<std::string> location;
        FetchedSource fetched;
        StreamReceiver receiver;
        receiver.head = [&](long status, const StreamReceiver::Headers& headers) {
            fetched.status = static_cast<std::uint16_t>(status);
            if (status >= 300 && status <= 399) {
                redirect = true;
                // The first location header wins. The comparison is exact, so it relies on
                // lower-case header names.
                for (const auto& [name, value] : headers)
                    if (name == "location") {
                        location = value;
                        break;
                    }
                return false;
            }
            for (const auto& [name, value] : headers) {
                if (name == "content-length") {
                    std::size_t declared = 0;
                    const char* end = value.data() + value.size();
                    auto parsed = std::from_chars(value.data(), end, declared);
                    // A number too large for size_t is certainly over the cap. Text that is not
                    // wholly a number, such as "12x", is ignored here, and the body callback still
                    // counts the bytes.
                    if (parsed.ec == std::errc::result_out_of_range ||
                        (parsed.ec == std::errc() && parsed.ptr == end && declared > cap)) {
                        declared_too_large = true;
                        return false;
                    }
                }
                if (name == "content-type" && fetched.content_type.empty() && visible_ascii(value))
                    fetched.content_type = value;
            }
            return true;
        };
        receiver.body = [&](std::string_view bytes) {
            // Tested before the append, so the stored body never exceeds the cap; a body of
            // exactly `cap` bytes is accepted.
            if (fetched.body.size() + bytes.size() > cap) {
                too_large = true;
                return false;
            }
            fetched.body.append(bytes);
            return true;
        };
        const StreamEnd end = client->stream("GET", target, nullptr, receiver);
        // Status 0 without a stop means that no answer came. A stop asked for by the callbacks is
        // sorted out below.
        if (end.status == 0 && !end.stopped) return fail("SOURCE_NETWORK_FAILED", "无法读取图源；请检查网络或代理设置");
        if (redirect) {
            if (hop == kMaxHops - 1) return fail("SOURCE_REDIRECT_LIMIT", "图源跳转次数过多");
            if (!location || !visible_ascii(*location)) return fail("SOURCE_REDIRECT_INVALID", "图源跳转地址无效");
            // A location may be relative: "/v2" is resolved against the URL just requested.
            auto resolved = resolve_reference(target, *location);
            if (!resolved) return fail("SOURCE_REDIRECT_INVALID", "图源跳转地址无效");
            auto accepted = validate_source_url(*resolved);
            if (!accepted) return std::unexpected(accepted.error());
            current = std::move(*accepted);
            continue;
        }
        // The size flags are tested before end.error, so a transfer cut off at the cap is reported
        // as too large and not as a read failure.
        if (declared_too_large)
            return fail("SOURCE_RESPONSE_TOO_LARGE", "服务说明或样本超过响应大小限制，请缩小查询范围");
        if (too_large) return fail("SOURCE_RESPONSE_TOO_LARGE", "服务说明或样本超过响应大小限制");
        if (end.error) return fail("SOURCE_NETWORK_FAILED", "图源返回内容读取失败");
        // The URL of the last hop, not the one first asked for. Statuses such as 404 also come
        // back as a fetched source, so callers must look at `status`.
        fetched.url = target;
        return fetched;
    }
    return fail("SOURCE_REDIRECT_LIMIT", "图源跳转次数过多");
}

Result<FetchedSource> fetch_source_url(std::string_view text, std::size_t cap, const GuardedFetchOptions& options) {
    auto url = validate_source_url(text);
    if (!url) return std::unexpected(url.error());
    return fetch_source_guarded(*url, cap, options);
}

}  // namespace tellan::http
