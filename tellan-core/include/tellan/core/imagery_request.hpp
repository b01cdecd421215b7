// The imagery source endpoint and the approved request of one imagery job, as the
// export checks and the imagery acquisition read them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/core/boundary.hpp"
#include "tellan/core/tile_grid.hpp"

namespace tellan::core {

enum class TileScheme { xyz, tms };
enum class NetworkPolicy { public_https, user_trusted_http };
enum class SourceCoordinateSystem { wgs84, gcj02 };
enum class ElevationEncoding { terrarium };
enum class AuthenticationMode { query_token, bearer_token, header_token };

// How a source's credential is sent; the secret itself lives in the credential store.
struct SourceAuthentication {
    AuthenticationMode mode = AuthenticationMode::query_token;
    std::string parameter;
    std::string credentialRef;
    std::string version;
    std::string origin;
};

// The technical endpoint of an imagery source.
struct HttpSource {
    std::string id;
    std::string name;
    std::string attribution;
    std::string license;
    std::string urlTemplate;
    TileScheme scheme = TileScheme::xyz;
    std::uint16_t tileSize = 256;
    NetworkPolicy networkPolicy = NetworkPolicy::public_https;
    std::uint64_t minIntervalMs = 0;
    std::vector<std::string> subdomains;
    std::optional<SourceCoordinateSystem> coordinateSystem;
    std::optional<ElevationEncoding> elevationEncoding;
    std::optional<SourceAuthentication> authentication;
};

// One annotation overlay of an imagery export.
struct OverlaySourceRef {
    std::string sourceId;
    std::string configRevision;
    friend bool operator==(const OverlaySourceRef&, const OverlaySourceRef&) = default;
};

enum class TileFormat { png, jpeg, gpkg, tiles };

// The approved request of one imagery job, assembled from its stored plan.
struct ImageryJobRequest {
    std::string sourceName;
    std::vector<PlanTileGrid> tileGrids;
    bool wantsGeotiff = false;
    bool wantsMbtiles = false;
    std::vector<TileFormat> tileFormats;
    std::vector<OverlaySourceRef> overlays;
    std::vector<HttpSource> overlaySources;
    std::optional<std::string> targetCrs;
    bool reuseVerifiedCache = false;
    bool cacheOnly = false;
    bool wantsElevationEncoding = false;
    std::uint8_t jpegQuality = 90;
    std::filesystem::path outputDirectory;
    std::optional<BoundaryGeometry> boundary;
    std::chrono::nanoseconds timeLimit{0};
    std::array<double, 4> bounds{};
    std::uint64_t maxTiles = 0;
    std::uint64_t maxDecodedRgbaBytes = 0;
};

}  // namespace tellan::core
