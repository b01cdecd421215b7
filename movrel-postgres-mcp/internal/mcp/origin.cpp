// Origin normalisation and the allowed-origin policy.
#include "mcp/origin.hpp"

#include <fmt/format.h>

#include "tellan/base/http/url.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::mcp {
namespace {

std::string bare_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return textfmt::ToLower(host);
}

}  // namespace

tellan::Result<std::string> normaliseOrigin(std::string_view origin) {
    auto colon = origin.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return tellan::fail("ORIGIN", fmt::format("not a valid URL: parse {}: missing protocol scheme",
                                                  textfmt::Quote(origin)));
    }
    auto scheme = textfmt::ToLower(origin.substr(0, colon));
    if (scheme != "http" && scheme != "https") {
        return tellan::fail("ORIGIN", fmt::format("scheme must be http or https, got {}", textfmt::Quote(scheme)));
    }
    auto url = tellan::http::parse_url(origin);
    if (!url) return tellan::fail("ORIGIN", fmt::format("not a valid URL: parse {}: invalid URL", textfmt::Quote(origin)));
    auto rest = origin.substr(colon + 1);
    // The raw text is tested for "//" as well, so a form such as "http:example.com" is refused
    // here even if the parser finds a host in it.
    if (!rest.starts_with("//") || url->host.empty()) return tellan::fail("ORIGIN", "no host");
    if (!url->path.empty() && url->path != "/") return tellan::fail("ORIGIN", "must not include a path");
    if (url->query || url->fragment) return tellan::fail("ORIGIN", "must not include a query or fragment");
    if (!url->username.empty() || url->password) return tellan::fail("ORIGIN", "must not include user information");
    auto host = bare_host(url->host);
    if (host.empty()) return tellan::fail("ORIGIN", "no host");
    auto port = url->port ? std::to_string(*url->port) : (scheme == "https" ? "443" : "80");
    // A colon left in the bare host means IPv6, which needs its brackets back to stay apart from
    // the port: "[::1]" on 8080 gives "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return scheme + "://" + host + ":" + port;
}

tellan::Result<OriginPolicy> NewOriginPolicy(const std::vector<std::string>& entries) {
    OriginPolicy p;
    if (entries.empty()) return p;
    // Any configured entry turns the loopback default off, so local origins must then be listed
    // like others.
    p.loopback_ = false;
    for (const auto& raw : entries) {
        auto entry = textfmt::TrimSpace(raw);
        if (entry.empty()) return tellan::fail("ORIGIN", "allowed_origins contains an empty entry");
        auto n = normaliseOrigin(entry);
        // One bad entry fails the whole policy, and the message quotes it as configured, before
        // trimming.
        if (!n) {
            return tellan::fail("ORIGIN",
                                fmt::format("allowed_origins entry {}: {}", textfmt::Quote(raw), n.error().message));
        }
        p.allowed_.insert(*n);
    }
    return p;
}

bool OriginPolicy::Allow(std::string_view origin) const {
    if (origin.empty()) return true;
    if (origin == "null") return false;
    auto n = normaliseOrigin(origin);
    if (!n) return false;
    if (allowed_.contains(*n)) return true;
    if (!loopback_) return false;
    auto url = tellan::http::parse_url(origin);
    if (!url) return false;
    auto host = bare_host(url->host);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string OriginPolicy::Describe() const {
    if (loopback_) return "loopback origins only (localhost, 127.0.0.1, ::1; any port)";
    std::string out;
    for (const auto& o : allowed_) out += (out.empty() ? "" : ", ") + o;
    return out;
}

}  // namespace movrel::mcp
