// A compact absolute-URL splitter after the WHATWG rules for scheme, authority and host.
#include "tellan/base/http/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <curl/curl.h>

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

std::string url_origin(const Url& url) {
    static constexpr std::array<std::string_view, 5> kTupleSchemes{"http", "https", "ws", "wss", "ftp"};
    if (std::find(kTupleSchemes.begin(), kTupleSchemes.end(), url.scheme) == kTupleSchemes.end()) return "null";
    std::string out = url.scheme + "://" + url.host;
    Url bare = url;
    bare.port.reset();
    if (url.port && url.port != bare.port_or_default()) out += ":" + std::to_string(*url.port);
    return out;
}

std::string url_serialize(const Url& url) {
    std::string out = url.scheme + ":";
    if (!url.host.empty() || url.special()) {
        out += "//";
        if (!url.username.empty() || url.password) {
            out += url.username;
            if (url.password) out += ":" + *url.password;
            out += "@";
        }
        out += url.host;
        Url bare = url;
        bare.port.reset();
        if (url.port && url.port != bare.port_or_default()) out += ":" + std::to_string(*url.port);
    }
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    struct UrlDeleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string base_text(base), ref_text(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, ref_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* joined = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || !joined) return std::nullopt;
    std::string out(joined);
    curl_free(joined);
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void form_escape(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

}  // namespace

FormPairs form_decode(std::string_view query) {
    FormPairs pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(form_unescape(piece), std::string());
        else
            pairs.emplace_back(form_unescape(piece.substr(0, eq)), form_unescape(piece.substr(eq + 1)));
    }
    return pairs;
}

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        form_escape(name, out);
        out.push_back('=');
        form_escape(value, out);
    }
    return out;
}

}  // namespace tellan::http
