// Terrain layer documents: every upstream address a layer document names is registered as a
// resource of the session under a fresh id, and the document is rewritten to point at those
// ids through relative addresses, so the web view never sees an upstream address or a
// credential. A refreshed access token follows into the registered addresses.
#pragma once

#include <string>
#include <string_view>

#include "terrain_protocol/terrain_fetch.hpp"

namespace tellan::terrain_protocol {

inline constexpr std::size_t kTerrainMaxTemplates = 16;
inline constexpr std::size_t kTerrainMaxResources = 128;

// Checks, registers and rewrites one fetched layer document, and caches the result under
// `resourceId`.
TerrainResult<std::string> terrain_layer_rewrite(TerrainSession& session, const std::string& resourceId,
                                                 std::string_view document, const http::Url& documentAddress);

// `reference` resolved against `base`: no credentials, fragment or scheme downgrade; a
// same-origin result takes the base's query pairs it lacks; braces survive.
TerrainResult<std::string> terrain_reference_resolve(const http::Url& base, std::string_view reference);

// Installs a freshly resolved endpoint: same origin and path, new access query and headers.
TerrainResult<void> terrain_endpoint_refresh(TerrainSession& session, const IonEndpoint& endpoint);

}  // namespace tellan::terrain_protocol
