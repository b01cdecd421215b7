// The compiled-in configuration values.
#include "tellan/embedded/app_config.hpp"

#include <charconv>

#include "tellan/embedded/csp.hpp"

namespace tellan::embedded {
namespace {

constexpr std::string_view kProductName = "Tellan Agent";
constexpr std::string_view kVersion = "0.2.17";
constexpr std::string_view kIdentifier = "dev.tellan-agent.desktop";
constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";

// The maker's update service; the Linux build asks for its own platform's manifest.
constexpr std::string_view kUpdateEndpoint = "https://updates.tellan-agent.app/agent-updates/linux-x86_64/latest.json";
// Base64 of the minisign public-key file against which update packages are verified.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEI3NjYxNzkwNEM5QkFFQUEKUldTcXJwdE1rQmRtdDdS"
    "UGJHaGlVRVRUYWloT0JRQkg3QTgxVjM1UW84aVZJYnVrWm1LQURGeEMK";

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

WindowSpec main_window() {
    WindowSpec window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Tellan Agent";
    window.width = 1440;
    window.height = 900;
    window.min_width = 960;
    window.min_height = 660;
    window.create = true;
    window.visible = false;
    window.decorations = false;
    window.shadow = true;
    window.drag_drop_enabled = true;
    window.background_color = Rgba{4, 10, 19, 255};
    return window;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = text.substr(plus + 1);
        if (!valid_identifiers(version.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = text.substr(dash + 1);
        if (!valid_identifiers(version.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, first));
    auto minor = parse_number(text.substr(first + 1, second - first - 1));
    auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

ShellConfig build_shell_config() {
    ShellConfig config;
    config.identity = Identity{std::string(kProductName), std::string(kVersion), std::string(kIdentifier),
                               std::nullopt, std::nullopt};
    config.windows.push_back(main_window());
    config.security.production_policy = std::string(kProductionPolicy);
    config.security.development_policy = std::string(kDevelopmentPolicy);
    config.build.dev_url = http::parse_url(kDevUrl).value();
    config.build.frontend_dist = "../dist";
    // The Windows icon file has no use here; the largest PNG takes its place.
    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};

    json::Object updater;
    updater.emplace("dangerousInsecureTransportProtocol", false);
    updater.emplace("endpoints", json::Array{json::Value(kUpdateEndpoint)});
    updater.emplace("pubkey", kUpdatePublicKey);
    updater.emplace("requireSignedVersion", true);
    config.plugins.emplace("updater", json::Value(std::move(updater)));
    return config;
}

PackageIdentity build_package_identity() {
    PackageIdentity identity;
    identity.name = std::string(kProductName);
    identity.version = parse_semantic_version(kVersion).value();
    identity.authors = "";
    identity.description = "Independent Tellan Agent desktop application";
    identity.package_name = "tellan-agent-desktop";
    return identity;
}

}  // namespace tellan::embedded
