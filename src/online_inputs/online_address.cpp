/*
 * Checks, takes apart and rewrites the addresses of online services. The query helpers decode the
 * whole query into name and value pairs, work on that list, and the ones that change it encode the
 * list again, so the rest of the query may come back spelled differently but with the same
 * meaning. Parameter names are matched without regard to ASCII case. Nothing is kept between
 * calls: rewrites either return a new address or edit the one passed in.
 */
#include "online_inputs/online_address.hpp"

#include <algorithm>

#include "tellan/base/http/url.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_inputs {

namespace {

// Changes only A to Z and ignores the locale, so bytes of UTF-8 text pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

bool address_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// Percent-encodes for one path segment: the path set of the URL standard plus '/' and '%'.
std::string encode_segment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give table indexes of 0 to 15. Byte
    // 0xC3 yields 12 and 3, written as %C3; a slash inside a segment becomes %2F and cannot split
    // it in two.
    for (unsigned char c : s) {
        bool keep = c > 0x20 && c < 0x7F && c != '"' && c != '#' && c != '<' && c != '>' && c != '?' && c != '`' &&
                    c != '{' && c != '}' && c != '/' && c != '%';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void write_pairs(http::Url& url, const http::FormPairs& pairs) {
    // An empty list removes the query altogether, so no bare question mark is left at the end of
    // the address.
    if (pairs.empty()) url.query.reset();
    else url.query = http::form_encode(pairs);
}

http::FormPairs pairs_of(const http::Url& url) { return url.query ? http::form_decode(*url.query) : http::FormPairs{}; }

}  // namespace

Result<http::Url> parse_http_url(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url) return fail("INPUT_URL_INVALID", "请输入有效的数据网址");
    if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || url->password ||
        url->fragment || url->host.empty())
        return fail("INPUT_URL_INVALID", "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址");
    return *url;
}

// The path "/a/b/" gives "a", "b" and a final empty segment, and "/" gives one empty segment. A
// path without a leading slash gives an empty list.
std::vector<std::string> path_segments(const http::Url& url) {
    std::vector<std::string> out;
    std::string_view path = url.path;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

Result<http::Url> url_with_path_segments(const http::Url& base, const std::vector<std::string>& segments) {
    if (base.path.empty() || base.path.front() != '/') return fail("INPUT_URL_INVALID", "服务网址无效");
    http::Url out = base;
    // Each segment brings its own slash, so "/svc/" plus "0" must first become "/svc" to give
    // "/svc/0" and not "/svc//0". The query of the base is kept.
    if (out.path.ends_with('/')) out.path.pop_back();
    for (const auto& segment : segments) out.path += "/" + encode_segment(segment);
    return out;
}

// Either sign is enough: a service=wfs pair in any case, or a last path segment that is exactly
// wfs. "/geo/WFS/" matches after lowering and trimming, "/geo/mywfs" does not.
bool is_wfs_url(const http::Url& url) {
    for (const auto& [name, value] : pairs_of(url))
        if (address_iequal(name, "service") && address_iequal(value, "wfs")) return true;
    std::string path = ascii_lower(url.path);
    while (path.ends_with('/')) path.pop_back();
    return path.size() >= 4 && path.ends_with("/wfs");
}

bool is_query_defining_name(std::string_view name) {
    // Entries must be written in lower case, because the name is lowered before the lookup.
    static constexpr std::string_view kNames[] = {"bbox",     "filter",     "sortby",     "srsname",
                                                  "bbox-crs", "datetime",   "typename",   "typenames",
                                                  "filter-crs", "properties", "cql_filter", "filter-lang"};
    return std::ranges::find(kNames, ascii_lower(name)) != std::end(kNames);
}

bool is_sensitive_query_name(std::string_view name) { return task_engine::is_credential_query_key(name); }

std::optional<std::string> query_param(const http::Url& url, std::string_view name) {
    // The first match wins when a name is repeated. A parameter present with an empty value
    // returns an empty string, which differs from nullopt for an absent one.
    for (auto& [k, v] : pairs_of(url))
        if (address_iequal(k, name)) return v;
    return std::nullopt;
}

void set_query_param(http::Url& url, std::string_view name, std::string_view value) {
    http::FormPairs kept;
    for (auto& pair : pairs_of(url))
        if (!address_iequal(pair.first, name)) kept.push_back(std::move(pair));
    kept.emplace_back(std::string(name), std::string(value));
    write_pairs(url, kept);
}

void remove_query_param(http::Url& url, std::string_view name) {
    if (!url.query) return;
    http::FormPairs kept;
    for (auto& pair : pairs_of(url))
        if (!address_iequal(pair.first, name)) kept.push_back(std::move(pair));
    write_pairs(url, kept);
}

std::pair<http::Url, SensitiveQuery> split_sensitive_query(const http::Url& url) {
    http::Url out = url;
    SensitiveQuery secret;
    if (!url.query) return {out, secret};
    http::FormPairs kept;
    for (auto& [k, v] : pairs_of(url)) {
        // A repeated sensitive name keeps only its last value, since the map holds one value for
        // each spelling.
        if (is_sensitive_query_name(k)) secret[k] = v;
        else kept.emplace_back(std::move(k), std::move(v));
    }
    write_pairs(out, kept);
    return {out, secret};
}

// Sensitive pairs are left out whole, name included, and not masked.
std::string redacted_address_text(const http::Url& url) { return http::url_serialize(split_sensitive_query(url).first); }

Result<void> check_credential_transport(const http::Url& url) {
    if (url.scheme == "https" || http::is_direct_local_host(url.host)) return {};
    return fail("INPUT_AUTH_INVALID", "认证信息只能通过 HTTPS 发送");
}

}  // namespace tellan::online_inputs
