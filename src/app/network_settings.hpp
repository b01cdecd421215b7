// Network settings (network-settings.json) and the proxy decision that every outbound
// HTTP client of the program takes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/system_proxy.hpp"

namespace tellan::core {
struct HttpSource;
}

namespace tellan::app {

enum class ProxyMode { Auto, Manual, Direct };

constexpr auto json_enum(json::tag<ProxyMode>) {
    return json::enumeration<ProxyMode>(
        "ProxyMode", {{ProxyMode::Auto, "auto"}, {ProxyMode::Manual, "manual"}, {ProxyMode::Direct, "direct"}});
}

struct NetworkSettings {
    ProxyMode mode = ProxyMode::Auto;
    std::optional<std::string> manualUrl;

    friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

constexpr auto json_record(json::tag<NetworkSettings>) {
    using namespace json::decl;
    return record<NetworkSettings>("NetworkSettings", skipping, field("mode", &NetworkSettings::mode),
                                   field("manualUrl", &NetworkSettings::manualUrl));
}

// Source labels of a decision, shown to the user as they are.
namespace proxy_source {
inline constexpr std::string_view kLocal = "本机直连";
inline constexpr std::string_view kManual = "手动代理";
inline constexpr std::string_view kDirect = "直连";
inline constexpr std::string_view kSystem = "Windows 系统代理";
inline constexpr std::string_view kEnvironment = "环境变量代理";
inline constexpr std::string_view kNone = "未检测到代理，直连";
}  // namespace proxy_source

struct ProxyResolution {
    std::optional<std::string> proxy;
    std::string_view source;
};

// Where automatic detection looks: the desktop's proxy setting and the environment.
// Tests replace both; the program uses the real ones.
struct ProxyEnvironment {
    std::function<std::optional<platform::SystemProxySetting>()> system_proxy;
    std::function<std::optional<std::string>(const char* name)> variable;

    static const ProxyEnvironment& real();
};

// Errors are plain message texts; callers wrap them in their own coded errors.
using ProxyResult = std::expected<ProxyResolution, std::string>;

// The public globe service's base address stands for targets that begin with this prefix.
inline constexpr std::string_view kEarthHistoryPrefix = "tellan-earth-history:";
std::string resolve_earth_history_url_alias(std::string_view target);

std::expected<NetworkSettings, std::string> load_network_settings();
std::expected<std::string, std::string> normalize_proxy_url(std::string_view text);
ProxyResult resolve_proxy(const NetworkSettings& settings, std::string_view target,
                          const ProxyEnvironment& env = ProxyEnvironment::real());
std::expected<std::optional<std::string>, std::string> network_proxy_for_url(std::string_view target);
// The address whose proxy a source's requests take: the first they go to, as a template's own
// host may be a placeholder ("{s}") that no request names; the template when it has none.
std::string source_proxy_target(const core::HttpSource& source);
// As network_proxy_for_url, and on success one "Tellan download network: ..." line on stderr.
std::expected<std::optional<std::string>, std::string> download_network_proxy(std::string_view target,
                                                                             std::string_view phase);

// The settings file's text: {"mode":...,"manualUrl":...}.
std::string network_settings_text(const NetworkSettings& settings);

}  // namespace tellan::app
