// A compact absolute-URL splitter after the WHATWG rules for scheme, authority and host.
#include "tellan/base/http/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tellan::http {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 6> kSpecialSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Leading and trailing C0 controls and spaces are dropped, tabs and newlines removed.
std::string clean(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

bool parse_host(std::string_view text, bool special, Url& url) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']') || text.size() < 3) return false;
        for (char c : text.substr(1, text.size() - 2))
            if (!(digit(c) || alpha(c) || c == ':' || c == '.')) return false;
        url.host.clear();
        for (char c : text) url.host.push_back(lower(c));
        return true;
    }
    for (char c : text)
        if (forbidden_domain_char(static_cast<unsigned char>(c)) && !(c == '%' && !special)) return false;
    url.host.clear();
    for (char c : text) url.host.push_back(special ? lower(c) : c);
    return true;
}

bool parse_authority(std::string_view auth, bool special, Url& url) {
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
        auto userinfo = auth.substr(0, at);
        auth.remove_prefix(at + 1);
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            url.username = std::string(userinfo.substr(0, colon));
            url.password = std::string(userinfo.substr(colon + 1));
        } else {
            url.username = std::string(userinfo);
        }
    }
    std::string_view host = auth;
    size_t bracket = auth.rfind(']');
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = auth.substr(0, colon);
        auto port = auth.substr(colon + 1);
        if (!port.empty()) {
            if (!std::all_of(port.begin(), port.end(), digit)) return false;
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (ec != std::errc() || value > 65535) return false;
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (host.empty()) return !special || url.scheme == "file";
    return parse_host(host, special, url);
}

}  // namespace

bool Url::special() const {
    return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                       [&](const auto& s) { return s.first == scheme; });
}

std::optional<std::uint16_t> Url::port_or_default() const {
    if (port) return port;
    for (const auto& [name, number] : kSpecialSchemes)
        if (name == scheme && number != 0) return number;
    return std::nullopt;
}

std::optional<Url> parse_url(std::string_view input) {
    std::string text = clean(input);
    std::string_view rest = text;
    if (rest.empty() || !alpha(rest.front())) return std::nullopt;
    size_t i = 1;
    while (i < rest.size() && (alpha(rest[i]) || digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    if (i >= rest.size() || rest[i] != ':') return std::nullopt;

    Url url;
    for (char c : rest.substr(0, i)) url.scheme.push_back(lower(c));
    rest.remove_prefix(i + 1);
    const bool special = url.special();

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        if (!parse_authority(rest.substr(0, end), special, url)) return std::nullopt;
        rest.remove_prefix(end);
    }
    url.path = std::string(rest);
    if (special) {
        std::replace(url.path.begin(), url.path.end(), '\\', '/');
        if (url.path.empty()) url.path = "/";
    }
    return url;
}

}  // namespace tellan::http
