// Tileset documents rewritten from their text without building their tile tree.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/tiles3d/resource.hpp"

namespace tellan::tiles3d::detail {

// None when `text` is one JSON value nested at most `max_depth` - 1 deep (the value
// reader's rule), else the reader's message.
std::optional<std::string> check_json_text(std::string_view text, int max_depth);

// A checked JSON object's members but `root`, which stays text.
struct TilesetText {
    json::Object members;
    std::string_view root;
};

// The document as a tileset: none unless it is an object with `root` and `asset`.
std::optional<TilesetText> read_tileset_text(std::string_view text);

// The rewritten document, as `rewrite_tileset` writes it for the same tree; with a
// `context.spill`, only the text that did not leave through it.
std::expected<std::string, std::string> stream_tileset(TilesetText document, ReferenceContext& context);

// The references a checked tileset document holds, in the order the tree listing gives,
// each handed to `each` as it is met; false from it stops the listing (and is returned).
bool tileset_text_references(std::string_view text, const std::function<bool(std::string_view)>& each);

// One `content` object or `contents` entry of a tile: false when it is dropped.
std::expected<bool, std::string> rewrite_tile_content(json::Value& content, const WorldTransform& transform,
                                                      ReferenceContext& context);

}  // namespace tellan::tiles3d::detail
