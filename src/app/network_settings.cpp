// Loading network-settings.json and deciding the proxy of one target address.
#include "network_settings.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/imagery/history_template.hpp"
#include "tellan/core/imagery/source_template.hpp"

namespace tellan::app {
namespace {

constexpr std::string_view kReadFailed = "读取网络设置失败：";
constexpr std::string_view kDamaged = "网络设置文件损坏";
constexpr std::string_view kTargetInvalid = "网络请求地址无效";
constexpr std::string_view kManualMissing = "请填写代理地址";
constexpr std::string_view kProxyInvalid = "代理地址无效";
constexpr std::string_view kProxyRules = "请填写不含账号、密码和路径的 HTTP 代理地址（含端口）";

// The order in which automatic detection reads the environment.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"};

// Decodes one UTF-8 code point at `i`; -1 when the bytes are not valid UTF-8.
long decode_utf8(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a character. For
    // E3 80 80, E3 >> 4 is 14, so three bytes are read: 3, then 0xC0, then 0x3000, the ideographic
    // space.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    long cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2) return -1;
        cp = (cp << 6) | (c & 0x3f);
    }
    // Moved only on success; after -1 the caller's index still points at the bad byte.
    i += len;
    return cp;
}

// These are the code points with Unicode's White_Space property. The zero-width space U+200B is
// not among them and stays in the text.
bool unicode_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t next = start;
        long cp = decode_utf8(s, next);
        if (cp < 0 || !unicode_space(cp)) break;
        start = next;
    }
    // Scans forward, as characters are decoded from their first byte, and remembers the end of the
    // last non-space. For " a b " start is 1 and last_kept ends at 4, which leaves "a b". Blank
    // text gives an empty view.
    size_t end = start, last_kept = start;
    while (end < s.size()) {
        long cp = decode_utf8(s, end);
        if (cp < 0) return s.substr(start);  // not reached for valid text
        if (!unicode_space(cp)) last_kept = end;
    }
    return s.substr(start, last_kept - start);
}

// The Windows ProxyServer rules applied to the desktop's setting.
std::optional<std::string> from_system_setting(const platform::SystemProxySetting& setting) {
    if (!setting.enabled) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = setting.server;
    for (;;) {
        auto semi = rest.find(';');
        pieces.push_back(rest.substr(0, semi));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    // An "https=" entry wins wherever it stands in the list. If its address is unusable the result
    // is no proxy, without a try at the other entries.
    for (auto piece : pieces) {
        if (piece.starts_with("https=")) {
            auto normalized = normalize_proxy_url(piece.substr(6));
            return normalized ? std::optional(*normalized) : std::nullopt;
        }
    }
    // An entry without "=" serves all schemes. A list holding only entries such as
    // "http=proxy:8080" gives no proxy.
    for (auto piece : pieces) {
        if (piece.find('=') == std::string_view::npos) {
            auto normalized = normalize_proxy_url(piece);
            return normalized ? std::optional(*normalized) : std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

const ProxyEnvironment& ProxyEnvironment::real() {
    static const ProxyEnvironment env{
        [] { return platform::read_system_proxy(); },
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
    };
    return env;
}

std::string resolve_earth_history_url_alias(std::string_view target) {
    // Whatever follows the prefix is dropped: the whole target becomes the endpoint's address.
    if (!target.starts_with(kEarthHistoryPrefix)) return std::string(target);
    return earth_history::history_endpoint();
}

std::string network_settings_text(const NetworkSettings& settings) { return json::to_text(settings); }

std::expected<NetworkSettings, std::string> load_network_settings() {
    auto path = process_paths().network_settings.get();
    // Before app_setup has set the path, and when the file does not exist, the defaults apply.
    // Other failures are errors, so a saved Manual or Direct choice is not silently replaced by
    // Auto.
    if (!path) return NetworkSettings{};
    bool not_found = false;
    auto text = fs::read_file(*path, &not_found);
    if (!text) {
        if (not_found) return NetworkSettings{};
        return std::unexpected(fmt::format("{}{}", kReadFailed, text.error()));
    }
    auto settings = json::from_text<NetworkSettings>(*text);
    if (!settings) return std::unexpected(std::string(kDamaged));
    return *settings;
}

std::expected<std::string, std::string> normalize_proxy_url(std::string_view input) {
    std::string text(trim_unicode(input));
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto url = http::parse_url(text);
    if (!url) return std::unexpected(std::string(kProxyInvalid));
    // Anything beyond scheme, host and port is refused rather than cut off, so a user who typed
    // credentials or a path learns that they would not be used.
    const bool ok = (url->scheme == "http" || url->scheme == "https") && !url->host.empty() && url->port &&
                    url->username.empty() && !url->password && url->path == "/" && !url->query && !url->fragment;
    if (!ok) return std::unexpected(std::string(kProxyRules));
    return fmt::format("{}://{}:{}", url->scheme, url->host, *url->port);
}

ProxyResult resolve_proxy(const NetworkSettings& settings, std::string_view target_text, const ProxyEnvironment& env) {
    std::string target = resolve_earth_history_url_alias(target_text);
    auto url = http::parse_url(target);
    if (!url) return std::unexpected(std::string(kTargetInvalid));
    // Comes before the mode, so local requests go direct even under Manual, and even when Manual
    // has no address.
    if (http::is_direct_local_host(url->host)) return ProxyResolution{std::nullopt, proxy_source::kLocal};

    switch (settings.mode) {
        case ProxyMode::Manual: {
            if (!settings.manualUrl) return std::unexpected(std::string(kManualMissing));
            // A bad manual address is an error; it does not fall back to detection or a direct
            // connection.
            auto normalized = normalize_proxy_url(*settings.manualUrl);
            if (!normalized) return std::unexpected(normalized.error());
            return ProxyResolution{*normalized, proxy_source::kManual};
        }
        case ProxyMode::Direct:
            return ProxyResolution{std::nullopt, proxy_source::kDirect};
        case ProxyMode::Auto:
            break;
    }
    if (env.system_proxy) {
        // A setting that is disabled or unusable falls through to the environment.
        if (auto setting = env.system_proxy()) {
            if (auto proxy = from_system_setting(*setting)) return ProxyResolution{*proxy, proxy_source::kSystem};
        }
    }
    for (const char* name : kProxyVariables) {
        auto value = env.variable ? env.variable(name) : std::nullopt;
        // An unusable value is skipped and the next variable tried. The UTF-8 test comes first
        // because trim_unicode relies on valid text.
        if (!value || !text::valid_utf8(*value)) continue;
        if (auto normalized = normalize_proxy_url(*value)) return ProxyResolution{*normalized, proxy_source::kEnvironment};
    }
    return ProxyResolution{std::nullopt, proxy_source::kNone};
}

std::expected<std::optional<std::string>, std::string> network_proxy_for_url(std::string_view target) {
    auto settings = load_network_settings();
    if (!settings) return std::unexpected(settings.error());
    auto resolution = resolve_proxy(*settings, target);
    if (!resolution) return std::unexpected(resolution.error());
    // An empty optional is a success that means direct; failures travel in the expected's error.
    return resolution->proxy;
}

std::string source_proxy_target(const core::HttpSource& source) {
    auto first = core::source_primary_url(source);
    return first ? std::move(*first) : source.urlTemplate;
}

std::expected<std::optional<std::string>, std::string> download_network_proxy(std::string_view target,
                                                                             std::string_view phase) {
    auto settings = load_network_settings();
    if (!settings) return std::unexpected(settings.error());
    auto resolution = resolve_proxy(*settings, target);
    if (!resolution) return std::unexpected(resolution.error());
    // Indexed by the enum's value, so the order must match ProxyMode.
    static constexpr std::string_view kModeNames[] = {"Auto", "Manual", "Direct"};
    auto url = http::parse_url(resolve_earth_history_url_alias(target));
    std::string host = url && !url->host.empty() ? url->host : "unknown";
    // Only the host and whether a proxy is used are logged, which keeps the target's path and
    // query and the proxy's address out of stderr.
    std::string line = fmt::format("Tellan download network: phase={}, mode={}, source={}, proxied={}, host={}\n", phase,
                                   kModeNames[static_cast<int>(settings->mode)], resolution->source,
                                   resolution->proxy ? "true" : "false", host);
    std::fputs(line.c_str(), stderr);
    return resolution->proxy;
}

}  // namespace tellan::app
