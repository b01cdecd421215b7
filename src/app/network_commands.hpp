// The network commands of the settings screen and the HTTP client builders that install
// the decided proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "command_table.hpp"
#include "network_settings.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::app {

struct NetworkView {
    NetworkSettings settings;
    std::optional<std::string> effectiveProxy;
    std::string source;
};

constexpr auto json_record(json::tag<NetworkView>) {
    using namespace json::decl;
    return record<NetworkView>("NetworkView", rejecting, field("settings", &NetworkView::settings),
                               field("effectiveProxy", &NetworkView::effectiveProxy),
                               field("source", &NetworkView::source));
}

struct NetworkTestResult {
    std::string source;
    std::optional<std::string> effectiveProxy;
    std::uint64_t elapsedMs = 0;
};

constexpr auto json_record(json::tag<NetworkTestResult>) {
    using namespace json::decl;
    return record<NetworkTestResult>("NetworkTestResult", rejecting, field("source", &NetworkTestResult::source),
                                     field("effectiveProxy", &NetworkTestResult::effectiveProxy),
                                     field("elapsedMs", &NetworkTestResult::elapsedMs));
}

// The census boundary service: its root decides the proxy, its county layer is the test document.
struct NetworkProbe {
    std::string root = "https://tigerweb.geo.census.gov/";
    std::string document_path = "/arcgis/rest/services/TIGERweb/State_County/MapServer/11?f=json";
    // Test seam for the loopback fixture; no user setting reaches it.
    std::string extra_ca_file;
};

// Clears every proxy of the options and installs exactly `proxy` (none: direct) for every
// scheme; "代理地址不可用" when the library cannot use the address.
std::expected<http::ClientOptions, std::string> http_client_with_proxy(http::ClientOptions options,
                                                                      const std::optional<std::string>& proxy);
std::expected<http::Client, std::string> http_client_build(http::ClientOptions options,
                                                           const std::optional<std::string>& proxy);
// A ready client for `url`: its decided proxy, no redirects, 55 s per request.
Result<http::Client> network_http_client(std::string_view url);

Result<NetworkView> network_get(CommandContext& ctx);
Result<NetworkView> network_set(CommandContext& ctx, NetworkSettings settings);
Result<NetworkTestResult> network_test(CommandContext& ctx, NetworkSettings settings);

void add_network_commands(CommandTable& table);

}  // namespace tellan::app
