// Implicit tiling: subtree files and their availability, tile metadata from property tables,
// and the expansion of implicit roots into the explicit tiles a bundle needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/tiles3d/resource.hpp"
#include "tellan/tiles3d/spatial.hpp"

namespace tellan::tiles3d {

struct TileCoord {
    std::uint32_t level = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
};

struct SubtreeFile {
    json::Value json;
    std::string binary;
};

// One loaded subtree: its JSON and a copy of every buffer view, in `bufferViews` order.
struct Subtree {
    json::Value json;
    std::vector<std::string> views;
};
using SubtreePtr = std::shared_ptr<const Subtree>;

// The download's fetch of one resource (retries, redirects, size limit, cancellation).
using ImplicitFetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;

// The state of one download's expansion, shared by all its tiles.
struct ImplicitContext {
    std::optional<json::Value> schema;
    std::string root_url;
    std::string base_url;
    DownloadOptions options;
    const SelectionArea* selection_area = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t resources_fetched = 0;
    std::uint64_t tiles_produced = 0;
    ImplicitFetch fetch;
};

std::expected<void, std::string> check_cancelled(const std::atomic<bool>* cancel);

// Subtrees.
std::expected<SubtreeFile, std::string> parse_subtree(std::string_view bytes);
std::expected<std::string, std::string> fetch_implicit_resource(const std::string& url, ImplicitContext& context);
std::expected<SubtreePtr, std::string> load_subtree(const TileCoord& root, std::string_view uri_template,
                                                    ImplicitContext& context);
std::string expand_template(std::string_view uri_template, const TileCoord& coord);
std::expected<bool, std::string> availability_bit(const json::Value& availability, std::uint64_t index,
                                                  const std::vector<std::string>& views);
std::expected<std::uint64_t, std::string> availability_rank(const json::Value& availability, std::uint64_t index,
                                                            const std::vector<std::string>& views);
std::vector<json::Value> content_availability_list(const json::Value& subtree);
std::uint64_t tile_availability_index(const TileCoord& coord, unsigned bits, std::uint32_t subtree_levels);
std::uint64_t child_subtree_index(const TileCoord& child, unsigned bits, std::uint32_t subtree_levels);

// Metadata.
enum class MetadataTarget { Tile, Content };
std::expected<json::Value, std::string> read_metadata_entity(const Subtree& subtree, std::uint64_t table,
                                                             std::uint64_t row, ImplicitContext& context);
std::expected<void, std::string> apply_metadata_semantics(json::Value& target, const json::Value& entity,
                                                          const json::Value* schema, MetadataTarget kind);
std::expected<json::Value, std::string> semantic_number(const json::Value& value, const json::Value& definition);
std::expected<std::uint64_t, std::string> read_metadata_offset(std::string_view view, std::uint64_t index,
                                                               std::string_view type);

// Expansion.
bool tileset_uses_implicit_tiling(const json::Value& tile);
std::expected<void, std::string> expand_implicit_tiles(ImplicitContext& context, json::Value& tile,
                                                       const WorldTransform& parent, std::uint64_t depth);

// The bundle download's step for the entry tileset: the schema into the context (inline, or
// fetched from `schemaUri`), the expansion of its root, and the schema written back.
std::expected<void, std::string> expand_implicit_tileset(json::Value& document, ImplicitContext& context,
                                                         const WorldTransform& transform);

}  // namespace tellan::tiles3d
