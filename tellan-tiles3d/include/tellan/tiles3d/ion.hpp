// Cesium ion asset resolution: the asset's endpoint from the ion REST API, checked and
// turned into an address and the headers that reach it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::tiles3d {

struct IonRequest {
    std::string origin;  // the ion REST origin, without a trailing slash
    std::string token;
    std::string expected_type;  // "3DTILES" or "TERRAIN"
    std::uint64_t asset_id = 0;
    std::optional<std::string> proxy;
    // Test seam, never filled from user settings.
    std::string extra_ca_file;
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
};

struct IonEndpoint {
    std::string url;
    std::map<std::string, std::string> headers;
    std::vector<std::string> attributions;
};

std::expected<IonEndpoint, std::string> request_ion_endpoint(const IonRequest& request);

bool is_authorization_header(std::string_view name);

}  // namespace tellan::tiles3d
