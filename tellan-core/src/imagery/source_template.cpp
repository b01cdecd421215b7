// Source address rules: template expansion, validation, tile addresses, credentials.
#include "tellan/core/imagery/source_template.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "tellan/base/digest.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/imagery/history_template.hpp"

namespace tellan::core {
namespace {

// Stands in for {s} while expand_source_urls parses a template, so that the parsed host shows
// whether the placeholder sat there. Its letters and hyphens form a valid DNS label, which lets
// the URL parse like an ordinary one.
constexpr std::string_view kShardMarker = "tellan-shard-marker";
// Side of the square EPSG:3857 world in metres. kHalfWorld is the distance from its centre to an
// edge, so x and y both run from -kHalfWorld to +kHalfWorld.
constexpr double kWorldWidth = 40075016.68557849;
constexpr double kHalfWorld = 20037508.342789244;

// ASCII only and independent of the locale: bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower_name(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower_char);
    return out;
}
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower_char(x) == lower_char(y); });
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, because an empty search text matches at every position
// and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Letters, digits and inner hyphens, 1 to 63 of them. Since dots, slashes, colons and @ are
// refused, putting a label into the hostname cannot add a port, a path or credentials: "t0"
// passes, "a.b" and "-a" do not.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Judges the form only, not the range of the numbers. "127.1" has two numeric parts and "0x7f.1" a
// hexadecimal one, so both count as literals; "a.1" fails at its first part, and "1.2.3.4.5" fails
// the final limit of four parts.
bool is_ip_literal(std::string_view host) {
    if (host.starts_with('[')) return true;
    // Dotted (or shortened) IPv4 forms: digits and dots only, or a hexadecimal part.
    if (host.empty()) return false;
    auto parts = 0;
    size_t start = 0;
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) {
            if (dot == std::string_view::npos && parts > 0) break;  // trailing dot
            return false;
        }
        bool numeric = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        bool hex = part.size() > 2 && (part.starts_with("0x") || part.starts_with("0X")) &&
                   std::all_of(part.begin() + 2, part.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (!numeric && !hex) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts >= 1 && parts <= 4;
}

// Writes the shortest plain decimal that reads back as the same double, without an exponent and
// without regard to the locale. The zero case also catches negative zero, which would otherwise
// come out as "-0".
std::string format_coordinate(double v) {
    if (v == 0) return "0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, end);
}

// The token characters HTTP allows in a field name. Spaces, colons and line breaks are not among
// them, so a name that passes can be joined with ": " and a value and still form a single header
// line.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    constexpr std::string_view tchar_extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || contains(tchar_extra, std::string_view(&c, 1));
    });
}

// Refuses control characters other than tab, above all CR and LF, which would end the header line
// early. Bytes from 0x80 up pass, and so does an empty value.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
    });
}

}  // namespace

// An address with any brace is taken as a tile template, even if its path matches. The path test
// is case-sensitive and ignores the query, so fixed parameters may follow exportImage.
bool is_image_server_export_url(std::string_view url_template) {
    if (contains(url_template, "{") || contains(url_template, "}")) return false;
    auto url = http::parse_url(url_template);
    return url && url->path.ends_with("/ImageServer/exportImage");
}

// Expects a name that is already percent-decoded and compares it whole, ignoring case: "Token"
// matches, "tokens" does not.
bool is_secret_query_key(std::string_view decoded_name) {
    static constexpr std::array<std::string_view, 9> kSecret{"tk",        "key",          "sig",
                                                             "token",     "apikey",       "api_key",
                                                             "signature", "access_token", "authorization"};
    auto name = lower_name(decoded_name);
    return std::find(kSecret.begin(), kSecret.end(), name) != kSecret.end();
}

bool is_history_template(std::string_view url_template) {
    return url_template.starts_with(earth_history::kHistoryScheme);
}

// On success there is one probe URL per subdomain label in list order, or a single one without
// labels, so the result is not empty and callers may take front(). The probes have 0 for z, x and
// y and serve for checking host, path and query.
CoreResult<std::vector<http::Url>> expand_source_urls(const HttpSource& source) {
    const std::string& tpl = source.urlTemplate;
    const bool has_s = contains(tpl, "{s}");
    const auto n = source.subdomains.size();
    // Fails in both directions: labels without {s} would go unused, and {s} without labels could
    // not be filled.
    if ((n > 0) != has_s || n > 16)
        return core_fail("INVALID_SOURCE_SUBDOMAINS", "{s} requires an explicit list of 1 to 16 subdomain labels");
    for (size_t i = 0; i < n; ++i) {
        const auto& label = source.subdomains[i];
        bool repeated = false;
        // Hostnames ignore case, so "A" and "a" would name the same host and count as a repeat.
        for (size_t j = 0; j < i; ++j) repeated = repeated || iequals(source.subdomains[j], label);
        if (!valid_label(label) || repeated)
            return core_fail("INVALID_SOURCE_SUBDOMAINS",
                             "Subdomains must be unique DNS labels without dots, slashes or credentials");
    }
    std::string base = replace_all(replace_all(replace_all(tpl, "{z}", "0"), "{x}", "0"), "{y}", "0");
    std::vector<std::string> labels;
    if (has_s) {
        auto probe = http::parse_url(replace_all(base, "{s}", kShardMarker));
        if (!probe) return core_fail("INVALID_SOURCE", "Invalid URL template");
        const auto first = tpl.find("{s}");
        // The second search is needed because the host test alone would accept a template with one
        // {s} in the host and another in the path. The step of 3 is the length of "{s}".
        if (tpl.find("{s}", first + 3) != std::string::npos || !contains(probe->host, kShardMarker))
            return core_fail("INVALID_SOURCE_SUBDOMAINS", "{s} may appear once in the URL hostname only");
        labels = source.subdomains;
    } else {
        // One empty label makes the loop below run once; without {s} in the text, the replacement
        // changes nothing.
        labels.emplace_back();
    }
    std::vector<http::Url> probes;
    for (const auto& label : labels) {
        auto text = replace_all(base, "{s}", label);
        // The known placeholders are filled by now, so a remaining brace comes from one that
        // tile_url would not fill either, such as "{q}".
        if (contains(text, "{") || contains(text, "}")) return core_fail("INVALID_SOURCE", "Unsupported template placeholder");
        auto url = http::parse_url(text);
        if (!url) return core_fail("INVALID_SOURCE", "Invalid tile URL template");
        probes.push_back(std::move(*url));
    }
    return probes;
}

// The first failing check decides the error code. The token matters here only for history sources,
// which must have none; its content is checked later by authenticate_tile_request.
CoreResult<void> validate_source(const HttpSource& source, const std::optional<std::string>& token) {
    if (is_history_template(source.urlTemplate)) {
        if (auto parsed = earth_history::parse_history_template(source.urlTemplate); !parsed)
            return std::unexpected(history_error_to_core_error(parsed.error()));
        // A history source has a fixed grid and endpoint, so the settings that would change the
        // grid, the coordinates or the way requests are made must stay at these values.
        const bool canonical = !blank(source.id) && source.scheme == TileScheme::xyz && source.tileSize == 256 &&
                               !source.authentication && !token && source.subdomains.empty() &&
                               source.coordinateSystem != SourceCoordinateSystem::gcj02 && !source.elevationEncoding &&
                               !blank(source.name) && source.networkPolicy == NetworkPolicy::public_https;
        if (!canonical)
            return core_fail("INVALID_SOURCE",
                             "Google Earth history requires its saved native snapshot and canonical WGS84/XYZ grid");
        return {};
    }
    const auto& tpl = source.urlTemplate;
    const bool image_server = is_image_server_export_url(tpl);
    // An ImageServer address holds no braces by definition and is therefore exempt from the {z},
    // {x}, {y} rule; tile_url gives it a bounding box instead.
    if (blank(source.id) || blank(source.name) || (source.tileSize != 256 && source.tileSize != 512) ||
        !(image_server || (contains(tpl, "{z}") && contains(tpl, "{x}") && contains(tpl, "{y}"))))
        return core_fail("INVALID_SOURCE", "Source metadata or XYZ template is incomplete");
    // Terrarium spreads one height over the colour channels, so rounding each blended channel by
    // itself ruins it. Halfway between 255 m (red 128, green 255) and 256 m (red 129, green 0),
    // the averages round to 129 and 128, which reads as 384 m.
    if (source.coordinateSystem == SourceCoordinateSystem::gcj02 && source.elevationEncoding)
        return core_fail("SOURCE_COORDINATES_UNSUPPORTED",
                         "Terrarium elevation cannot use colour-channel bilinear coordinate resampling");
    auto probes = expand_source_urls(source);
    if (!probes) return std::unexpected(probes.error());
    const std::string reference_origin = http::url_origin(probes->front());
    bool binding_checked = false;
    for (const auto& probe : *probes) {
        if (!probe.username.empty() || probe.password || probe.host.empty() || probe.fragment)
            return core_fail("INVALID_SOURCE", "Source template must not contain embedded credentials or fragments");
        // Names are compared after decoding, so "%6bey" is recognised as "key".
        const auto pairs = http::form_decode(probe.query.value_or(""));
        for (const auto& [name, value] : pairs)
            if (is_secret_query_key(name))
                return core_fail("SOURCE_TOKEN_IN_URL", "Enter the token in the separate authentication field");
        if (const auto& auth = source.authentication) {
            // Nothing in this block depends on the probe, since the bound origin is compared with
            // the first probe's origin. It runs once, while the checks after it are repeated for
            // each probe.
            if (!binding_checked) {
                binding_checked = true;
                const bool parameter_ok =
                    !auth->parameter.empty() && auth->parameter.size() <= 80 &&
                    std::all_of(auth->parameter.begin(), auth->parameter.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                               c == '-';
                    });
                if (auth->origin != reference_origin || auth->credentialRef.empty() || auth->version.empty() ||
                    !parameter_ok)
                    return core_fail("INVALID_SOURCE_AUTH", "Invalid source authentication binding");
                static constexpr std::array<std::string_view, 5> kReserved{"host", "cookie", "proxy-authorization",
                                                                           "content-length", "connection"};
                // These headers govern the routing, framing or session of the request itself, so a
                // token must not be written into them. The limit applies to header mode; a query
                // parameter may carry such a name.
                if (auth->mode == AuthenticationMode::header_token &&
                    std::find(kReserved.begin(), kReserved.end(), lower_name(auth->parameter)) != kReserved.end())
                    return core_fail("INVALID_SOURCE_AUTH", "Unsupported authentication header");
            }
            // The fixed list above knows common names only. This loop also catches the source's
            // own parameter name, whatever it is, in upper or lower case.
            for (const auto& [name, value] : pairs)
                if (iequals(name, auth->parameter))
                    return core_fail("SOURCE_TOKEN_IN_URL", "Authentication parameter must be stored separately");
            // A key sent over plain HTTP can be read on the way, except to this machine directly.
            if (probe.scheme == "http" && !http::is_direct_local_host(probe.host))
                return core_fail("INVALID_SOURCE_AUTH", "Source authentication requires HTTPS or a loopback address");
        }
        if (image_server && source.scheme == TileScheme::tms)
            return core_fail("INVALID_SOURCE", "ArcGIS ImageServer uses XYZ tile coordinates");
        const std::string host = lower_name(probe.host);
        if (host.ends_with(kTiandituHostSuffix) && probe.path.ends_with("_c/wmts"))
            return core_fail("SOURCE_GRID_UNSUPPORTED", "天地图经纬度网格尚未适配，请使用图源预设中的 Web Mercator 服务");
        if (source.networkPolicy == NetworkPolicy::public_https) {
            // The suffixes begin with a dot so that only whole labels match: "a.localhost" is
            // refused, "mylocalhost" is not. The bare name therefore needs its own comparison.
            if (probe.scheme != "https" || host == "localhost" || host.ends_with(".localhost") || is_ip_literal(host) ||
                host.ends_with(".local") || host.ends_with(".internal"))
                return core_fail("SOURCE_UNAUTHORIZED", "Public sources require a public HTTPS endpoint");
        } else if (probe.scheme != "http" && probe.scheme != "https") {
            return core_fail("INVALID_SOURCE", "Trusted sources require HTTP or HTTPS");
        }
    }
    return {};
}

// The order follows the subdomain list, and authenticate_tile_request relies on that: the first
// origin is the one a token is bound to. Ordinary sources are expanded here but not fully
// validated; history sources are validated.
CoreResult<std::vector<std::string>> source_request_origins(const HttpSource& source) {
    if (is_history_template(source.urlTemplate)) {
        if (auto valid = validate_source(source); !valid) return std::unexpected(valid.error());
        std::string endpoint = earth_history::history_endpoint();
        while (endpoint.ends_with('/')) endpoint.pop_back();
        return std::vector<std::string>{endpoint};
    }
    auto probes = expand_source_urls(source);
    if (!probes) return std::unexpected(probes.error());
    std::vector<std::string> origins;
    for (const auto& probe : *probes) origins.push_back(http::url_origin(probe));
    return origins;
}

// Yields the first origin of the source, not a complete tile address.
CoreResult<std::string> source_primary_url(const HttpSource& source) {
    auto origins = source_request_origins(source);
    if (!origins) return std::unexpected(origins.error());
    if (origins->empty()) return core_fail("INVALID_SOURCE", "图源网址无效");
    return std::move(origins->front());
}

// Expects a validated source and x and y below 2^z, with y counted from the north. It does not
// check these itself; viewport_tile_url does so before calling.
CoreResult<http::Url> tile_url(const HttpSource& source, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    if (is_image_server_export_url(source.urlTemplate)) {
        auto url = http::parse_url(source.urlTemplate);
        if (!url) return core_fail("INVALID_SOURCE", "Invalid ArcGIS ImageServer URL");
        // The world is split into 2^z equal spans per axis. For z=1, x=1, y=0 the span is about
        // 20037508.34, so minx is 0, maxx and maxy are 20037508.34 and miny is 0. maxy falls as y
        // grows, because rows count southwards.
        const double span = kWorldWidth / std::ldexp(1.0, z);
        const double minx = x * span - kHalfWorld;
        const double maxx = minx + span;
        const double maxy = kHalfWorld - y * span;
        const double miny = maxy - span;
        // Parameters already in the address are kept, and those for the tile are appended after
        // them.
        auto pairs = http::form_decode(url->query.value_or(""));
        const auto size = std::to_string(source.tileSize);
        pairs.emplace_back("bbox", format_coordinate(minx) + "," + format_coordinate(miny) + "," +
                                       format_coordinate(maxx) + "," + format_coordinate(maxy));
        pairs.emplace_back("bboxSR", "3857");
        pairs.emplace_back("imageSR", "3857");
        pairs.emplace_back("size", size + "," + size);
        pairs.emplace_back("format", "png32");
        pairs.emplace_back("f", "image");
        url->query = http::form_encode(pairs);
        return *url;
    }
    std::string label;
    // The label depends on the tile alone, so a tile keeps its address on each request while
    // neighbours spread over the hosts. With four labels, x=5, y=3, z=3 gives 11 % 4 = 3, the
    // fourth label. The 64-bit sum cannot wrap.
    if (!source.subdomains.empty())
        label = source.subdomains[(std::uint64_t(x) + y + z) % source.subdomains.size()];
    // TMS counts rows from the south: at z=3, row 1 becomes 8 - 1 - 1 = 6. A y of 2^z or more
    // would wrap around in this unsigned subtraction.
    const std::uint64_t row = source.scheme == TileScheme::tms ? ((std::uint64_t(1) << z) - 1 - y) : y;
    auto text = replace_all(source.urlTemplate, "{s}", label);
    text = replace_all(std::move(text), "{z}", std::to_string(z));
    text = replace_all(std::move(text), "{x}", std::to_string(x));
    text = replace_all(std::move(text), "{y}", std::to_string(row));
    auto url = http::parse_url(text);
    if (!url) return core_fail("INVALID_SOURCE", "Invalid generated tile URL");
    return *url;
}

CoreResult<http::Url> viewport_tile_url(const HttpSource& source, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    if (auto valid = validate_source(source); !valid) return std::unexpected(valid.error());
    // The zoom limit is tested first, because shifting a 64-bit value by 64 or more is undefined
    // and z can hold up to 255.
    if (z > 22 || x >= (std::uint64_t(1) << z) || y >= (std::uint64_t(1) << z))
        return core_fail("MAP_TILE_INVALID", "Invalid viewport tile coordinate");
    return tile_url(source, z, x, y);
}

CoreResult<void> ensure_bulk_download_allowed(const HttpSource& source) {
    if (auto valid = validate_source(source); !valid) return std::unexpected(valid.error());
    auto probes = expand_source_urls(source);
    if (!probes) return std::unexpected(probes.error());
    const auto host = lower_name(probes->front().host);
    // The added dot matches true subdomains of the host, not longer names that merely end in the
    // same letters.
    if (host == kOsmStandardTileHost || host.ends_with("." + std::string(kOsmStandardTileHost)))
        return core_fail("SOURCE_UNAUTHORIZED", "The OSM standard tile service does not permit bulk download jobs");
    return {};
}

CoreResult<TileHttpRequest> authenticate_tile_request(const http::Url& address, const HttpSource& source,
                                                      const std::optional<std::string>& token) {
    if (!source.authentication) return TileHttpRequest{http::url_serialize(address), {}};
    const auto& auth = *source.authentication;
    auto origins = source_request_origins(source);
    if (!origins) return std::unexpected(origins.error());
    const auto origin = http::url_origin(address);
    // Two conditions: the binding must still name the source's first origin, and the address must
    // lie on one of the source's origins. A token is therefore not attached to an address
    // elsewhere, even if the caller passes one.
    if (origins->empty() || origins->front() != auth.origin ||
        std::find(origins->begin(), origins->end(), origin) == origins->end())
        return core_fail("INVALID_SOURCE_AUTH", "Authentication origin changed");
    // An absent token means that none is saved and has its own error code; an empty one is an
    // invalid token.
    if (!token) return core_fail("SOURCE_CREDENTIAL_REQUIRED", "Save the source token before requesting tiles");
    if (token->empty() || token->size() > 4096 || text::has_control_char(*token))
        return core_fail("INVALID_SOURCE_AUTH", "Invalid token");
    switch (auth.mode) {
        case AuthenticationMode::query_token: {
            // Any pair that already has the parameter's name is dropped, so the token appears
            // once. Decoding and encoding the whole query also escapes characters such as & in the
            // token.
            http::Url rebuilt = address;
            http::FormPairs kept;
            for (auto& pair : http::form_decode(address.query.value_or("")))
                if (pair.first != auth.parameter) kept.push_back(std::move(pair));
            kept.emplace_back(auth.parameter, *token);
            rebuilt.query = http::form_encode(kept);
            return TileHttpRequest{http::url_serialize(rebuilt), {}};
        }
        case AuthenticationMode::bearer_token:
            return TileHttpRequest{http::url_serialize(address), {"Authorization: Bearer " + *token}};
        case AuthenticationMode::header_token:
            // Checked here as well because this method does not run validate_source on an ordinary
            // source.
            if (!valid_header_name(auth.parameter)) return core_fail("INVALID_SOURCE_AUTH", "Invalid authentication header");
            if (!valid_header_value(*token)) return core_fail("INVALID_SOURCE_AUTH", "Invalid header token");
            return TileHttpRequest{http::url_serialize(address), {auth.parameter + ": " + *token}};
    }
    return core_fail("INVALID_SOURCE_AUTH", "Invalid source authentication binding");
}

// Only the prefix decides, and the rest of the text is dropped. The choice of code matters to the
// fetch loop: SOURCE_NETWORK is retried there, while the other three end the fetch.
CoreError history_error_to_core_error(std::string_view text) {
    if (text.starts_with("EARTH_NO_DATA:"))
        return {"SOURCE_TILE_MISSING", "所选历史版本在此瓦片没有完整覆盖；未将空白记为下载成功"};
    if (text.starts_with("EARTH_NETWORK:"))
        return {"SOURCE_NETWORK", "Google Earth 历史影像服务暂时不可达，请检查网络与代理"};
    if (text.starts_with("EARTH_PROTOCOL:") || text.starts_with("EARTH_UNSUPPORTED:"))
        return {"SOURCE_PROTOCOL", "Google Earth 历史影像的数据格式暂时无法解析"};
    return {"HISTORY_CONTEXT_UNAVAILABLE", "本机历史版本记录不可用，请重新查询日期并保留已有任务"};
}

// Hashes a JSON text of the settings, so key order, spelling and separators are part of the value,
// and changing any of them changes existing fingerprints. The source's name is left out, so
// renaming keeps the fingerprint. Of the credentials, only the reference and version enter, not
// the token.
std::string source_fingerprint(const HttpSource& source) {
    std::string t = "[";
    json::append_string(t, source.id);
    t += ",";
    json::append_string(t, source.urlTemplate);
    t += source.scheme == TileScheme::xyz ? ",\"XYZ\"," : ",\"TMS\",";
    t += std::to_string(source.tileSize);
    t += source.networkPolicy == NetworkPolicy::public_https ? ",\"PublicHttps\"," : ",\"UserTrustedHttp\",";
    t += std::to_string(source.minIntervalMs) + "]";
    std::string fp = sha256_hex(t);
    // Folds one more setting into the hash of everything before it. Optional settings are chained
    // only when present, so a source without them keeps its base hash. The order of the calls
    // below is part of the result.
    auto chain = [&](const std::string& second_json) {
        std::string next = "[\"" + fp + "\"," + second_json + "]";
        fp = sha256_hex(next);
    };
    if (!source.subdomains.empty()) {
        std::string labels = "[";
        for (size_t i = 0; i < source.subdomains.size(); ++i) {
            if (i) labels += ",";
            json::append_string(labels, source.subdomains[i]);
        }
        chain(labels + "]");
    }
    if (source.coordinateSystem == SourceCoordinateSystem::gcj02) chain("\"gcj02\"");
    if (source.elevationEncoding) chain("\"terrarium\"");
    if (const auto& auth = source.authentication) {
        // Indexed by the enum's numeric value, so the names must stay in the order of
        // AuthenticationMode, starting at 0.
        static constexpr std::array<std::string_view, 3> kModes{"queryToken", "bearerToken", "headerToken"};
        std::string obj = "{\"mode\":\"" + std::string(kModes[static_cast<int>(auth->mode)]) + "\",\"parameter\":";
        json::append_string(obj, auth->parameter);
        obj += ",\"credentialRef\":";
        json::append_string(obj, auth->credentialRef);
        obj += ",\"version\":";
        json::append_string(obj, auth->version);
        obj += ",\"origin\":";
        json::append_string(obj, auth->origin);
        chain(obj + "}");
    }
    return fp;
}

}  // namespace tellan::core
