// One resource of a terrain session fetched upstream: a layer document (rewritten for the
// web view) or one quantized-mesh tile. Only parsed numbers reach a tile address, and every
// upstream address must resolve to public addresses only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "terrain_protocol/terrain_sessions.hpp"

namespace tellan::terrain_protocol {

inline constexpr std::size_t kTerrainBodyCap = 16'777'216;
inline constexpr std::size_t kTerrainAcceptCap = 1023;
inline constexpr std::uint32_t kTerrainMaxLevel = 30;

// Failures of the fetch and of the layer documents; they carry no text.
enum class TerrainFailure {
    registry_unavailable,
    no_such_resource,
    bad_layer_path,
    bad_coordinate,
    bad_level,
    bad_x,
    bad_tile_path,
    bad_y,
    bad_resource_address,
    address_refused,  // the upstream name resolves to a local or private address
    request_failed,
    response_failed,
    response_too_large,
    invalid_layer,
    unsupported_format,
    no_tile_templates,
    invalid_tile_templates,
    invalid_template,
    nesting_too_large,
    invalid_parent,
    credential_in_document,
    invalid_reference,
    invalid_endpoint,
    endpoint_moved,
};

template <class T>
using TerrainResult = std::expected<T, TerrainFailure>;

struct TerrainAnswer {
    std::string body;
    bool isLayer = false;
    std::uint16_t status = 0;
};

struct TileCoordinate {
    std::uint32_t level = 0;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
};

// "level/x/y.terrain" of the geographic tiling scheme with two root tiles.
TerrainResult<TileCoordinate> terrain_tile_coordinate(std::string_view path);

// The `extensions` value an Accept text asks for, when every piece is a known extension.
std::optional<std::string> terrain_extensions(std::string_view accept);

TerrainResult<TerrainAnswer> terrain_resource_fetch(const std::optional<std::string>& accept, TerrainSession& session,
                                                    const std::string& sessionId, const std::string& resourceId,
                                                    const std::string& resourcePath);

}  // namespace tellan::terrain_protocol
