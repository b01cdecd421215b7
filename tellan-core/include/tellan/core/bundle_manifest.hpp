// The records of an imagery bundle's manifest.json: the bundle, its files with lengths and
// digests, its completeness and where its imagery came from.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::core {

inline constexpr std::size_t kMaxManifestBytes = 1048576;

struct Asset {
    std::string id;
    std::string kind;
    std::string role;
    std::string path;
    std::string mimeType;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string crs;
    std::optional<std::string> crsDefinition;
    std::optional<std::array<double, 6>> geoTransform;
    std::array<double, 4> bounds{};
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    friend bool operator==(const Asset&, const Asset&) = default;
};

struct MissingTile {
    std::uint8_t zoom = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;  // from the north edge
    friend auto operator<=>(const MissingTile&, const MissingTile&) = default;
};

struct Quality {
    std::string status;
    std::uint64_t missingTiles = 0;
    std::vector<MissingTile> missing;
    std::vector<std::string> warnings;
    friend bool operator==(const Quality&, const Quality&) = default;
};

struct Provenance {
    std::string source;
    std::string attribution;
    std::string retrievedAt;
    friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct Manifest {
    std::string schemaVersion;
    std::string kind;
    std::string id;
    std::string name;
    std::string createdAt;
    std::array<double, 4> bounds{};
    std::vector<Asset> assets;
    std::vector<json::Value> layers;
    Quality quality;
    std::vector<Provenance> provenance;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto json_record(json::tag<Asset>) {
    using namespace json::decl;
    using A = Asset;
    return record<A>("Asset", rejecting, field("id", &A::id), field("kind", &A::kind), field("role", &A::role),
                     field("path", &A::path), field("mimeType", &A::mimeType), field("bytes", &A::bytes),
                     field("sha256", &A::sha256), field("crs", &A::crs),
                     field("crsDefinition", &A::crsDefinition).skip_if_none(),
                     field("geoTransform", &A::geoTransform).skip_if_none(), field("bounds", &A::bounds),
                     field("width", &A::width).skip_if_none(), field("height", &A::height).skip_if_none());
}
constexpr auto json_record(json::tag<MissingTile>) {
    using namespace json::decl;
    return record<MissingTile>("MissingTile", rejecting, field("zoom", &MissingTile::zoom),
                               field("x", &MissingTile::x), field("y", &MissingTile::y));
}
constexpr auto json_record(json::tag<Quality>) {
    using namespace json::decl;
    using Q = Quality;
    return record<Q>("Quality", rejecting, field("status", &Q::status), field("missingTiles", &Q::missingTiles),
                     field("missing", &Q::missing).defaulted().skip_if_empty(), field("warnings", &Q::warnings));
}
constexpr auto json_record(json::tag<Provenance>) {
    using namespace json::decl;
    return record<Provenance>("Provenance", rejecting, field("source", &Provenance::source),
                              field("attribution", &Provenance::attribution),
                              field("retrievedAt", &Provenance::retrievedAt));
}
constexpr auto json_record(json::tag<Manifest>) {
    using namespace json::decl;
    using M = Manifest;
    return record<M>("Manifest", rejecting, field("schemaVersion", &M::schemaVersion), field("kind", &M::kind),
                     field("id", &M::id), field("name", &M::name), field("createdAt", &M::createdAt),
                     field("bounds", &M::bounds), field("assets", &M::assets), field("layers", &M::layers),
                     field("quality", &M::quality), field("provenance", &M::provenance));
}

// Strict reading of a manifest.json text; the error names the fault, member and position.
std::expected<Manifest, std::string> read_manifest(std::string_view text);
// The indented form the publication writes (two spaces a level, declared member order).
std::string write_manifest(const Manifest& manifest);

// The completeness rules between `status`, `missingTiles` and `missing`: "complete" with
// none missing, or "partial" listing exactly `missingTiles` distinct tiles of valid
// addresses (zoom at most 22, x and y inside the zoom's grid).
bool manifest_quality_consistent(const Quality& quality);

}  // namespace tellan::core
