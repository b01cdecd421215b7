// The imagery source endpoint and the approved request of one imagery job, as the
// export checks and the imagery acquisition read them; the endpoint's JSON form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/tile_grid.hpp"

namespace tellan::core {

// Plain data for an imagery source's endpoint and for one job's approved request, with the JSON
// form of the endpoint parts. Each `json_enum` or `json_record` overload is picked by its tag
// argument and ties C++ values to JSON names. The HttpSource record builds on the enum mappings
// and on the SourceAuthentication record. ImageryJobRequest has no JSON mapping here; it carries
// overlay endpoints and overlay references by value.
enum class TileScheme { xyz, tms };
enum class NetworkPolicy { public_https, user_trusted_http };
enum class SourceCoordinateSystem { wgs84, gcj02 };
enum class ElevationEncoding { terrarium };
enum class AuthenticationMode { query_token, bearer_token, header_token };

// The strings are the JSON spelling. An enumerator can be renamed freely, but changing a string
// changes how a source is stored and compared.
constexpr auto json_enum(json::tag<TileScheme>) {
    return json::enumeration<TileScheme>("TileScheme", {{TileScheme::xyz, "XYZ"}, {TileScheme::tms, "TMS"}});
}
constexpr auto json_enum(json::tag<NetworkPolicy>) {
    return json::enumeration<NetworkPolicy>(
        "NetworkPolicy",
        {{NetworkPolicy::public_https, "PublicHttps"}, {NetworkPolicy::user_trusted_http, "UserTrustedHttp"}});
}
constexpr auto json_enum(json::tag<SourceCoordinateSystem>) {
    return json::enumeration<SourceCoordinateSystem>(
        "CoordinateSystem", {{SourceCoordinateSystem::wgs84, "wgs84"}, {SourceCoordinateSystem::gcj02, "gcj02"}});
}
constexpr auto json_enum(json::tag<ElevationEncoding>) {
    return json::enumeration<ElevationEncoding>("ElevationEncoding", {{ElevationEncoding::terrarium, "terrarium"}});
}
constexpr auto json_enum(json::tag<AuthenticationMode>) {
    return json::enumeration<AuthenticationMode>("AuthenticationMode",
                                                 {{AuthenticationMode::query_token, "queryToken"},
                                                  {AuthenticationMode::bearer_token, "bearerToken"},
                                                  {AuthenticationMode::header_token, "headerToken"}});
}

// How a source's credential is sent; the secret itself lives in the credential store.
struct SourceAuthentication {
    // Decides where the secret travels: a query token becomes part of the request address, the
    // other two modes put it in a header.
    AuthenticationMode mode = AuthenticationMode::query_token;
    std::string parameter;
    // Only a reference. The secret is handed separately to `authenticate_tile_request`, so this
    // struct can be written as JSON without exposing it.
    std::string credentialRef;
    std::string version;
    std::string origin;
};
constexpr auto json_record(json::tag<SourceAuthentication>) {
    using namespace json::decl;
    using A = SourceAuthentication;
    return record<A>("SourceAuthentication", rejecting, field("mode", &A::mode), field("parameter", &A::parameter),
                     field("credentialRef", &A::credentialRef), field("version", &A::version),
                     field("origin", &A::origin));
}

// The technical endpoint of an imagery source.
struct HttpSource {
    std::string id;
    std::string name;
    std::string attribution;
    std::string license;
    std::string urlTemplate;
    // XYZ counts tile rows from the north, TMS from the south: at zoom 3, with 8 rows, XYZ row 2
    // is TMS row 5 (8 - 1 - 2).
    TileScheme scheme = TileScheme::xyz;
    std::uint16_t tileSize = 256;
    NetworkPolicy networkPolicy = NetworkPolicy::public_https;
    std::uint64_t minIntervalMs = 0;
    std::vector<std::string> subdomains;
    // Unset is not the same as wgs84: unset leaves the key out of the JSON, so the two compare as
    // different endpoints.
    std::optional<SourceCoordinateSystem> coordinateSystem;
    // Terrarium packs a height in metres as red x 256 + green + blue / 256 - 32768, so the pixel
    // (128, 0, 0) is 0 m.
    std::optional<ElevationEncoding> elevationEncoding;
    std::optional<SourceAuthentication> authentication;
};
// Compared as JSON value trees by the registry, so this one declaration also fixes what
// "the same endpoint" means.
constexpr auto json_record(json::tag<HttpSource>) {
    using namespace json::decl;
    using S = HttpSource;
    // Only the last four keys may be missing, and they are left out when empty or unset. The
    // others are written even at their default values, such as a `minIntervalMs` of 0.
    return record<S>("HttpSource", rejecting, field("id", &S::id), field("name", &S::name),
                     field("attribution", &S::attribution), field("license", &S::license),
                     field("urlTemplate", &S::urlTemplate), field("scheme", &S::scheme),
                     field("tileSize", &S::tileSize), field("networkPolicy", &S::networkPolicy),
                     field("minIntervalMs", &S::minIntervalMs),
                     field("subdomains", &S::subdomains).defaulted().skip_if_empty(),
                     field("coordinateSystem", &S::coordinateSystem).defaulted().skip_if_none(),
                     field("elevationEncoding", &S::elevationEncoding).defaulted().skip_if_none(),
                     field("authentication", &S::authentication).defaulted().skip_if_none());
}

// One annotation overlay of an imagery export.
struct OverlaySourceRef {
    std::string sourceId;
    std::string configRevision;
    // Both members must match, so another revision of the same source is a different overlay.
    friend bool operator==(const OverlaySourceRef&, const OverlaySourceRef&) = default;
};
constexpr auto json_record(json::tag<OverlaySourceRef>) {
    using namespace json::decl;
    return record<OverlaySourceRef>("OverlaySourceRef", rejecting, field("sourceId", &OverlaySourceRef::sourceId),
                                    field("configRevision", &OverlaySourceRef::configRevision));
}

enum class TileFormat { png, jpeg, gpkg, tiles };
enum class TiffCompression { none, lzw, deflate };

// The approved request of one imagery job, assembled from its stored plan.
struct ImageryJobRequest {
    std::string sourceName;
    std::vector<PlanTileGrid> tileGrids;
    bool wantsGeotiff = false;
    bool wantsMbtiles = false;
    std::vector<TileFormat> tileFormats;
    std::vector<OverlaySourceRef> overlays;
    // Endpoints of the overlays only; for the base layer this request holds just `sourceName`.
    std::vector<HttpSource> overlaySources;
    std::optional<std::string> targetCrs;
    bool reuseVerifiedCache = false;
    bool cacheOnly = false;
    bool wantsElevationEncoding = false;
    std::uint8_t jpegQuality = 90;
    TiffCompression compression = TiffCompression::none;
    bool buildPyramid = false;
    bool generateSidecars = false;
    std::filesystem::path outputDirectory;
    std::optional<BoundaryGeometry> boundary;
    // Zero unless filled in, whereas `JobControl::limit` starts at 365 days.
    std::chrono::nanoseconds timeLimit{0};
    // The braces zero all four values; without them a default-initialised request would hold
    // indeterminate numbers.
    std::array<double, 4> bounds{};
    std::uint64_t maxTiles = 0;
    // Counts decoded pixels at 4 bytes each, not the encoded download: one 256 x 256 tile takes
    // 262144 bytes, so 16384 of them already exceed a 32-bit count.
    std::uint64_t maxDecodedRgbaBytes = 0;
};

}  // namespace tellan::core
