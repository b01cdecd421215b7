// Rewriting downloaded 3D Tiles resources so that every reference points inside the bundle,
// and listing the references a saved resource holds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/tiles3d/resource.hpp"

namespace tellan::tiles3d {

// Tilesets may hold 128 tile levels below the root; each level nests two JSON values and a
// tile's volume two more, so documents are read with room for that.
inline constexpr int kMaxTileLevels = 128;
inline constexpr int kTilesetJsonDepth = 2 * (kMaxTileLevels + 1) + 12;

struct RewrittenResource {
    std::string bytes;
    std::string kind;  // "tileset", "gltf", "glb", "b3dm", "i3dm", "pnts", "cmpt", "json", "resource"
};

std::expected<RewrittenResource, std::string> rewrite_resource(std::string_view bytes, ReferenceContext& context,
                                                               ResourceKind kind);

// A parsed tileset document (the entry tileset after its implicit tiling is expanded).
std::expected<RewrittenResource, std::string> rewrite_tileset(json::Value document, ReferenceContext& context);

// Parts used on their own by tests and the listing.
std::expected<std::string, std::string> rewrite_tile_format(std::string_view bytes, ReferenceContext& context);
std::expected<std::string, std::string> rewrite_glb(std::string_view bytes, ReferenceContext& context);
std::expected<bool, std::string> rewrite_gltf_references(json::Value& document, ReferenceContext& context);

std::expected<std::vector<std::string>, std::string> list_saved_references(std::string_view bytes,
                                                                           std::string_view kind);
// The same references handed to `each` in order (a tileset document's as they are met, so
// that they are never all held); false from it stops them, and false is answered.
std::expected<bool, std::string> for_each_saved_reference(std::string_view bytes, std::string_view kind,
                                                         const std::function<bool(std::string_view)>& each);

// Compact JSON with the members of every object in key order.
std::string compact_json(const json::Value& value);

}  // namespace tellan::tiles3d
