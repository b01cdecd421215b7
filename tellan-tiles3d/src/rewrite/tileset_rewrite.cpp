// The dispatch of downloaded resources by content, tileset documents and their tile trees.
#include "rewrite/binary_formats.hpp"
#include "rewrite/tileset_stream.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {

// Sorts downloaded bytes by leading magic and then by JSON shape, and hands them to the rewriter
// that swaps references for local names. Tileset text found this way goes to the streaming
// rewriter, while a tileset already parsed goes through rewrite_tileset, which walks its tree
// depth first, composing transforms on the way down and pruning on the way up. Both tileset paths
// share the content step here, where false means the content is dropped and an error ends the
// whole document. The ReferenceContext passed along holds the selection area, the current
// transform and the count of selected tiles.
std::expected<bool, std::string> detail::rewrite_tile_content(json::Value& content, const WorldTransform& transform,
                                                      ReferenceContext& context) {
    if (!content.is_object()) return std::unexpected("Tile content has no URI");
    if (const auto* volume = content.find("boundingVolume")) {
        auto selected = select_volume(context.selection_area, *volume, transform);
        if (!selected) return std::unexpected(selected.error());
        if (!*selected) return false;
    }
    const bool has_uri = content.find("uri") != nullptr;
    json::Value* reference = has_uri ? content.find("uri") : content.find("url");
    if (!reference || !reference->is_string()) return std::unexpected("Tile content has no URI");
    auto local = register_resource_reference(context, reference->as_string(), transform, ResourceKind::Content);
    if (!local) return std::unexpected(local.error());
    *reference = json::Value(*local);
    if (has_uri)
        if (auto* url = content.find("url")) *url = json::Value(std::move(*local));
    return true;
}

namespace {

using detail::rewrite_tile_content;

// Edits the tile in place and returns true when it stays: either its own volume is selected or at
// least one descendant was kept. An error leaves the tree partly rewritten, so the document must
// then be discarded.
std::expected<bool, std::string> rewrite_tile(json::Value& tile, const WorldTransform& parent, ReferenceContext& context,
                                              int depth) {
    // The root has depth 0 and the test is strict, so depth kMaxTileLevels itself still passes.
    // This also bounds the recursion.
    if (depth > kMaxTileLevels) return std::unexpected("Tileset hierarchy exceeds 128 levels");
    // A tile that is not an object has no bounding volume.
    if (!tile.is_object()) return std::unexpected("Tile is missing its bounding volume");
    const auto* extensions = tile.find("extensions");
    if (tile.find("implicitTiling") ||
        (extensions && extensions->is_object() && extensions->find("3DTILES_implicit_tiling")))
        return std::unexpected("Implicit 3D Tiles require subtree expansion and are not yet supported by this exporter");
    // Composed before the volume test, because the volume, the contents and the children all take
    // this tile's own transform.
    auto transform = compose_transform(parent, tile.find("transform"));
    if (!transform) return std::unexpected(transform.error());
    const auto* volume = tile.find("boundingVolume");
    if (!volume) return std::unexpected("Tile is missing its bounding volume");
    // The result is only acted on after the children are visited: a child can be kept even when
    // its parent's volume is not selected.
    auto selected = select_volume(context.selection_area, *volume, *transform);
    if (!selected) return std::unexpected(selected.error());
    json::Array kept;
    if (auto* children = tile.find("children")) {
        if (!children->is_array()) return std::unexpected("Tile children is not an array");
        // The array is moved out so that kept children can be moved over in their order; the
        // member is replaced or erased below.
        json::Array taken = std::move(children->as_array());
        for (auto& child : taken) {
            auto retained = rewrite_tile(child, *transform, context, depth + 1);
            if (!retained) return std::unexpected(retained.error());
            if (*retained) kept.push_back(std::move(child));
        }
    }
    auto& members = tile.as_object();
    // An empty children array is never written, even if the source had one.
    if (kept.empty())
        members.erase("children");
    else
        members["children"] = json::Value(std::move(kept));
    // An unselected tile survives only as a link to kept descendants. Its content goes without
    // being registered as a reference.
    if (!*selected) {
        members.erase("content");
        members.erase("contents");
        // The member exists here only if some child was kept, so this is the answer for an
        // unselected tile.
        return members.contains("children");
    }
    // Counts tiles by their own volume, including those whose content is dropped just below.
    ++context.selected_tiles;
    if (auto* content = tile.find("content")) {
        auto retained = rewrite_tile_content(*content, *transform, context);
        if (!retained) return std::unexpected(retained.error());
        if (!*retained) members.erase("content");
    }
    // Unlike a dropped content, a contents array that loses its entries stays as an empty array.
    if (auto* contents = tile.find("contents")) {
        if (!contents->is_array()) return std::unexpected("Tile contents is not an array");
        json::Array retained_entries;
        for (auto& entry : contents->as_array()) {
            auto retained = rewrite_tile_content(entry, *transform, context);
            if (!retained) return std::unexpected(retained.error());
            if (*retained) retained_entries.push_back(std::move(entry));
        }
        *contents = json::Value(std::move(retained_entries));
    }
    return true;
}

// The four whitespace characters JSON allows between tokens. A byte order mark is not one, so text
// that begins with it is not taken for JSON below.
bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<RewrittenResource, std::string> rewrite_tileset(json::Value document, ReferenceContext& context) {
    const auto* asset = document.find("asset");
    const auto* version = asset && asset->is_object() ? asset->find("version") : nullptr;
    if (!version || !version->is_string()) return std::unexpected("Tileset asset version missing");
    if (version->as_string() != "1.0" && version->as_string() != "1.1")
        return std::unexpected("Unsupported 3D Tiles asset version");
    json::Value& root = document["root"];
    auto retained = rewrite_tile(root, context.current.transform, context, 0);
    if (!retained) return std::unexpected(retained.error());
    // A tileset must have a root, so a dropped one stays as a bare tile with its volume instead of
    // being removed.
    if (!*retained) {
        if (!root.is_object()) return std::unexpected("Invalid tile object");
        root.as_object().erase("content");
        root.as_object().erase("contents");
        root.as_object().erase("children");
    }
    // Registered after the tree, as in the streaming rewriter, where root sorts before schemaUri.
    // A schemaUri that is not a string is left alone.
    if (auto* schema = document.find("schemaUri"); schema && schema->is_string()) {
        auto local = register_resource_reference(context, schema->as_string(), context.current.transform,
                                                 ResourceKind::Auxiliary);
        if (!local) return std::unexpected(local.error());
        *schema = json::Value(std::move(*local));
    }
    return RewrittenResource{compact_json(document), "tileset"};
}

std::string compact_json(const json::Value& value) { return json::to_text(value); }

// The tests run from the most specific to the least: binary magic, then tileset, then glTF. The
// kind mainly decides what happens to bytes that match none of them.
std::expected<RewrittenResource, std::string> rewrite_resource(std::string_view bytes, ReferenceContext& context,
                                                               ResourceKind kind) {
    if (bytes.size() > 3 && bytes.substr(0, 4) == "glTF") {
        auto glb = rewrite_glb(bytes, context);
        if (!glb) return std::unexpected(glb.error());
        return RewrittenResource{std::move(*glb), "glb"};
    }
    if (bytes.size() > 3) {
        const std::string_view magic = bytes.substr(0, 4);
        if (magic == "b3dm" || magic == "i3dm" || magic == "cmpt" || magic == "pnts") {
            auto tile = rewrite_tile_format(bytes, context);
            if (!tile) return std::unexpected(tile.error());
            // The four magic characters double as the type name of the result.
            return RewrittenResource{std::move(*tile), std::string(magic)};
        }
    }
    constexpr std::string_view kBadMagic = "Tile content has an unsupported or invalid magic header";
    if (bytes.empty())
        return std::unexpected(std::string(kind == ResourceKind::Auxiliary ? "Empty external resource" : kBadMagic));
    std::size_t first = 0;
    while (first < bytes.size() && json_blank(bytes[first])) ++first;
    // Only an object counts as JSON here. An auxiliary resource starting with anything else, such
    // as an array or an image, passes through byte for byte, while other kinds fail.
    if (first == bytes.size() || bytes[first] != '{') {
        if (kind == ResourceKind::Auxiliary) return RewrittenResource{std::string(bytes), "resource"};
        return std::unexpected(std::string(kBadMagic));
    }
    // Must come before read_tileset_text, whose readers run without a nesting limit and rely on
    // the text being well formed.
    if (detail::check_json_text(bytes, kTilesetJsonDepth)) return std::unexpected("Invalid 3D Tiles JSON");
    // Tilesets are rewritten from their text, tile by tile; other documents are small.
    if (auto tileset = detail::read_tileset_text(bytes)) {
        auto text = detail::stream_tileset(std::move(*tileset), context);
        if (!text) return std::unexpected(text.error());
        return RewrittenResource{std::move(*text), "tileset"};
    }
    auto document = json::parse(bytes, kTilesetJsonDepth);
    if (!document) return std::unexpected("Invalid 3D Tiles JSON");
    // Anything with both root and asset was taken above, so a document expected to be a tileset
    // fails here.
    if (kind == ResourceKind::Tileset) return std::unexpected("Source JSON is not a 3D Tiles tileset");
    const auto* asset = document->find("asset");
    const auto* version = asset && asset->is_object() ? asset->find("version") : nullptr;
    // With no root, an asset version means glTF: "1.0", "2.0" and "2.1" match, while "1.1" and a
    // plain "2" do not.
    const bool gltf = version && version->is_string() &&
                      (version->as_string() == "1.0" ||
                       (version->as_string().size() >= 2 && version->as_string().starts_with("2.")));
    if (gltf) {
        auto changed = rewrite_gltf_references(*document, context);
        if (!changed) return std::unexpected(changed.error());
        return RewrittenResource{compact_json(*document), "gltf"};
    }
    if (kind == ResourceKind::Content) return std::unexpected("Tile content JSON is neither a tileset nor glTF 1/2");
    // Other auxiliary JSON keeps its original bytes and is not compacted.
    return RewrittenResource{std::string(bytes), "json"};
}

}  // namespace tellan::tiles3d
