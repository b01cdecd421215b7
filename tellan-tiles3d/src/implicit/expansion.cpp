// The expansion of implicit roots into explicit tiles: availability and the area decide
// which tiles exist; each gets its subdivided volume, geometric error, contents and metadata.
#include <cmath>
#include <numbers>

#include "implicit/json_numbers.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/implicit.hpp"
#include "tellan/tiles3d/s2.hpp"

namespace tellan::tiles3d {
namespace {

// Turns implicit tiling roots into ordinary tile trees in place. expand_implicit_tileset settles
// the metadata schema first, then expand_implicit_tiles walks the explicit tiles, composing
// transforms, until it meets an implicit root. implicit_root checks that root's settings, and
// expand_tile recurses from level 0, handing the subtree it loaded down to the tiles inside it.
// Cancellation, the tile count and the schema live in the shared ImplicitContext; reading metadata
// may add classes to that schema, so it is written back to the document only after the walk.
constexpr std::uint64_t kMaxExplicitDepth = 128;
constexpr double kPi = std::numbers::pi;
constexpr std::string_view kExtension = "3DTILES_implicit_tiling";

// The checked settings of one implicit root, fixed while its tree expands. The JSON members are
// copies, so they stay valid when the caller overwrites the tile they came from.
struct ImplicitRoot {
    std::string subtree_template;
    std::vector<json::Value> content_templates;
    json::Value root_tile;
    json::Value root_volume;
    // Already composed with the transforms of the ancestors; generated tiles carry none of their
    // own below level 0, so this one serves the area test at every level.
    WorldTransform transform = kIdentity;
    double geometric_error = 0;
    // Coordinate bits a level adds, which is also the number of split axes: 2 gives 4 children, 3
    // gives 8.
    unsigned bits = 2;
    std::uint32_t available_levels = 0;
    std::uint32_t subtree_levels = 0;
};

// The core member wins when a tile also carries the extension form.
const json::Value* implicit_settings(const json::Value& tile) {
    if (const auto* settings = tile.find("implicitTiling")) return settings;
    const auto* extensions = tile.find("extensions");
    return extensions ? extensions->find(kExtension) : nullptr;
}

// Other extensions of the tile stay; only the entry that would still announce implicit tiling
// goes.
void drop_extension(json::Value& tile) {
    if (auto* extensions = tile.find("extensions"); extensions && extensions->is_object())
        extensions->as_object().erase(std::string(kExtension));
}

// The caller must have checked that the value is an array, and checks its length too, since
// regions and boxes differ in it.
std::expected<std::vector<double>, std::string> implicit_volume_numbers(const json::Value& array, const char* message) {
    std::vector<double> out;
    for (const auto& item : array.as_array()) {
        if (!item.is_number()) return std::unexpected(message);
        out.push_back(item.to_f64());
    }
    return out;
}

std::expected<ImplicitRoot, std::string> implicit_root(const json::Value& tile, const json::Value& settings,
                                                       const WorldTransform& transform) {
    ImplicitRoot root;
    const auto* scheme = settings.find("subdivisionScheme");
    if (scheme && scheme->is_string() && scheme->as_string() == "QUADTREE")
        root.bits = 2;
    else if (scheme && scheme->is_string() && scheme->as_string() == "OCTREE")
        root.bits = 3;
    else
        return std::unexpected("Unknown implicit subdivision scheme");
    // availableLevels is a count and maximumLevel the index of the deepest level, hence the added
    // one: a maximumLevel of 5 means 6 levels. The largest 64-bit value would wrap to 0, which the
    // range check below refuses.
    auto available = implicit::non_negative(settings.find("availableLevels"));
    if (!available) {
        const auto maximum = implicit::non_negative(settings.find("maximumLevel"));
        if (!maximum) return std::unexpected("Implicit availableLevels missing");
        available = *maximum + 1;
    }
    const auto subtree_levels = implicit::non_negative(settings.find("subtreeLevels"));
    if (!subtree_levels) return std::unexpected("Implicit subtreeLevels missing");
    // With at most 31 levels the deepest level is 30, so a coordinate stays below 2^30 and
    // doubling it for the children cannot overflow 32 bits. The check also has to precede the
    // narrowing casts.
    if (*available < 1 || *available > 31 || *subtree_levels < 1 || *subtree_levels > 10)
        return std::unexpected("Implicit tree levels exceed supported integer addressing");
    root.available_levels = static_cast<std::uint32_t>(*available);
    root.subtree_levels = static_cast<std::uint32_t>(*subtree_levels);
    const auto* volume = tile.find("boundingVolume");
    if (!volume) return std::unexpected("Implicit bounding volume missing");
    const auto* volume_extensions = volume->find("extensions");
    // A sphere is refused because it cannot be divided into child volumes of its own kind.
    if (!volume->find("region") && !volume->find("box") &&
        !(volume_extensions && volume_extensions->find("3DTILES_bounding_volume_S2")))
        return std::unexpected("Implicit tiling requires a region, box or S2 bounding volume");
    // The order matters: a template's position in this list is the index of its availability and
    // of its metadata table in each subtree.
    if (const auto* content = tile.find("content")) root.content_templates.push_back(*content);
    if (const auto* contents = tile.find("contents"); contents && contents->is_array())
        for (const auto& entry : contents->as_array()) root.content_templates.push_back(entry);
    const auto* subtrees = settings.find("subtrees");
    const json::Value* uri = subtrees ? subtrees->find("uri") : nullptr;
    if (!uri && subtrees) uri = subtrees->find("url");
    if (!uri || !uri->is_string()) return std::unexpected("Implicit subtree template missing");
    root.subtree_template = uri->as_string();
    const auto* error = tile.find("geometricError");
    if (!error || !error->is_number()) return std::unexpected("Implicit geometric error missing");
    root.geometric_error = error->to_f64();
    root.root_tile = tile;
    root.root_volume = *volume;
    root.transform = transform;
    return root;
}

// Brings a longitude in radians back into the range from -pi to pi, leaving values already there
// untouched. For 3.5, fmod(6.642, 6.283) is 0.358, and subtracting pi gives -2.783.
double wrap(double v) {
    if (std::fabs(v) <= kPi) return v;
    double r = std::fmod(v + kPi, 2 * kPi);
    if (r < 0) r += 2 * kPi;
    return r - kPi;
}

// Works from the root's volume at every level rather than from the parent tile's, so a volume that
// metadata wrote into a parent does not alter its children.
std::expected<json::Value, std::string> implicit_tile_volume(const ImplicitRoot& root, const TileCoord& c) {
    const bool octree = root.bits == 3;
    const auto* extensions = root.root_volume.find("extensions");
    if (extensions && extensions->find("3DTILES_bounding_volume_S2"))
        return implicit_s2_volume(root.root_volume, static_cast<int>(c.level), c.x, c.y, octree, c.z);
    // Tiles along one axis at this level, 2^level; ldexp gives the power exactly.
    const double n = std::ldexp(1.0, static_cast<int>(c.level));
    if (const auto* region = root.root_volume.find("region"); region && region->is_array()) {
        if (region->as_array().size() != 6) return std::unexpected("Implicit region requires six values");
        auto r = implicit_volume_numbers(*region, "Invalid implicit region");
        if (!r) return std::unexpected(r.error());
        const double west = (*r)[0], south = (*r)[1], east = (*r)[2], north = (*r)[3];
        // A region whose east is below its west crosses the antimeridian, so a full turn is added
        // before measuring. From 3.0 to -3.0 the width is 3.283 - 3.0 = 0.283 rather than -6. The
        // tile edges may then pass pi, which is why they go through wrap below.
        const double width = ((east < west ? east + 2 * kPi : east) - west) / n;
        const double w0 = west + c.x * width;
        const double step = (north - south) / n;
        const double new_south = south + c.y * step;
        double minimum = (*r)[4], maximum = (*r)[5];
        // Only an octree splits the heights; quadtree tiles keep the root's whole height range.
        if (octree) {
            const double hstep = (maximum - minimum) / n;
            minimum = minimum + c.z * hstep;
            maximum = minimum + hstep;
        }
        return json::object({{"region", json::array({json::Value(wrap(w0)), json::Value(new_south),
                                                     json::Value(wrap(w0 + width)), json::Value(new_south + step),
                                                     json::Value(minimum), json::Value(maximum)})}});
    }
    const auto* box = root.root_volume.find("box");
    if (!box || !box->is_array()) return std::unexpected("Implicit box missing");
    if (box->as_array().size() != 12) return std::unexpected("Implicit box requires twelve values");
    auto b = implicit_volume_numbers(*box, "Invalid implicit box");
    if (!b) return std::unexpected(b.error());
    const auto& v = *b;
    // Position of a cell's centre along a half axis, from -1 to 1. With n = 2, cells 0 and 1 give
    // -0.5 and 0.5; with n = 1 the only cell gives 0, the root's own centre.
    auto factor = [n](std::uint32_t i) { return (i + 0.5) * 2 / n - 1; };
    json::Array out;
    for (int k = 0; k < 3; ++k) {
        double centre = v[k] + v[3 + k] * factor(c.x) + v[6 + k] * factor(c.y);
        if (octree) centre += v[9 + k] * factor(c.z);
        out.push_back(json::Value(centre));
    }
    // The box holds a centre and three half axes, so dividing the half axes by n shrinks the tile
    // to its cell.
    for (int k = 0; k < 3; ++k) out.push_back(json::Value(v[3 + k] / n));
    for (int k = 0; k < 3; ++k) out.push_back(json::Value(v[6 + k] / n));
    // A quadtree leaves the third axis undivided, so it keeps its full length.
    for (int k = 0; k < 3; ++k) out.push_back(json::Value(octree ? v[9 + k] / n : v[9 + k]));
    return json::object({{"box", json::Value(std::move(out))}});
}

// The metadata entity of a tile or content at the row its availability ranks it.
std::expected<void, std::string> attach_metadata(ImplicitContext& context, const Subtree& subtree,
                                                 std::uint64_t table, const json::Value& availability,
                                                 std::uint64_t index, json::Value& target, MetadataTarget kind) {
    // Property tables hold rows for available entries only, so the bit index cannot serve as the
    // row; the rank among the available ones does.
    auto row = availability_rank(availability, index, subtree.views);
    if (!row) return std::unexpected(row.error());
    auto entity = read_metadata_entity(subtree, table, *row, context);
    if (!entity) return std::unexpected(entity.error());
    // The schema is looked up after the entity is read, because that read may have added the very
    // class the entity names. The semantics must also be applied before the entity is moved into
    // the target.
    if (auto applied = apply_metadata_semantics(target, *entity, context.schema ? &*context.schema : nullptr, kind);
        !applied)
        return std::unexpected(applied.error());
    target["metadata"] = std::move(*entity);
    return {};
}

// Builds one tile with all its descendants, depth first. An empty optional means that the tile
// does not exist or lies outside the area, and the caller leaves it out; an error ends the whole
// expansion. `parent` is the subtree holding the parent tile, and is null only for the first call.
std::expected<std::optional<json::Value>, std::string> expand_tile(ImplicitContext& context, const ImplicitRoot& root,
                                                                   const TileCoord& coord, const SubtreePtr& parent) {
    if (auto live = check_cancelled(context.cancel); !live) return std::unexpected(live.error());
    if (coord.level >= root.available_levels) return std::nullopt;
    auto volume = implicit_tile_volume(root, coord);
    if (!volume) return std::unexpected(volume.error());
    // Tested before a subtree is loaded, so branches outside the area cost no download. The volume
    // tested is the subdivided one, as metadata has not been read yet.
    auto selected = select_volume(*context.selection_area, *volume, root.transform);
    if (!selected) return std::unexpected(selected.error());
    if (!*selected) return std::nullopt;
    // Depth inside the subtree. With 4 subtree levels, tiles at levels 0, 4 and 8 are subtree
    // roots and load a new one, while level 6 has depth 2 and uses its parent's.
    const std::uint32_t d = coord.level % root.subtree_levels;
    SubtreePtr subtree = parent;
    if (d == 0) {
        auto loaded = load_subtree(coord, root.subtree_template, context);
        if (!loaded) return std::unexpected(loaded.error());
        subtree = std::move(*loaded);
    } else if (!subtree) {
        return std::unexpected("Missing parent subtree");
    }
    const std::uint64_t index = tile_availability_index(coord, root.bits, root.subtree_levels);
    // Stands in for a missing member, so that availability_bit alone decides what its absence
    // means.
    static const json::Value kNone;
    const auto* found = subtree->json.find("tileAvailability");
    const json::Value& tile_availability = found ? *found : kNone;
    auto available = availability_bit(tile_availability, index, subtree->views);
    if (!available) return std::unexpected(available.error());
    if (!*available) return std::nullopt;
    // Counts only tiles that exist and were selected, over all implicit roots sharing the context.
    // Exactly the limit is allowed; the next tile fails.
    if (++context.tiles_produced > context.options.max_subtree_resources)
        return std::unexpected("Expanded implicit tiles exceed configured resource limit");

    json::Value tile = json::Value(json::Object{});
    tile["boundingVolume"] = std::move(*volume);
    // Halves with each level: a root error of 512 becomes 64 at level 3. Metadata applied further
    // down may replace it.
    tile["geometricError"] = json::Value(root.geometric_error / std::ldexp(1.0, static_cast<int>(coord.level)));
    // The level 0 tile takes the place of the original root, so it inherits the remaining members,
    // its transform among them. The excluded ones are either computed here or describe the
    // implicit tree.
    if (coord.level == 0) {
        if (!root.root_tile.is_object()) return std::unexpected("Invalid implicit root");
        for (const auto& [name, value] : root.root_tile.as_object())
            if (name != "implicitTiling" && name != "boundingVolume" && name != "geometricError" && name != "content" &&
                name != "contents" && name != "children")
                tile[name] = value;
        drop_extension(tile);
    }
    // Has to follow the volume and geometric error, because the tile semantics overwrite both.
    if (const auto table = implicit::non_negative(subtree->json.find("tileMetadata")))
        if (auto attached = attach_metadata(context, *subtree, *table, tile_availability, index, tile, MetadataTarget::Tile);
            !attached)
            return std::unexpected(attached.error());
    // Subtree metadata belongs to the subtree as a whole, so it is stored once, on its root tile.
    // Inherited extras are kept, and extras that are not an object fail rather than being
    // replaced.
    if (d == 0)
        if (const auto* metadata = subtree->json.find("subtreeMetadata")) {
            if (!tile.find("extras")) tile["extras"] = json::Value(json::Object{});
            if (!tile["extras"].is_object()) return std::unexpected("Implicit subtree root extras is not an object");
            tile["extras"]["tellanSubtreeMetadata"] = *metadata;
        }

    const auto availability = content_availability_list(subtree->json);
    const auto* content_tables = subtree->json.find("contentMetadata");
    json::Array contents;
    for (std::size_t i = 0; i < root.content_templates.size(); ++i) {
        // Every content template needs its own availability entry; the check comes before the
        // indexing below.
        if (i >= availability.size()) return std::unexpected("Missing implicit content availability");
        auto has = availability_bit(availability[i], index, subtree->views);
        if (!has) return std::unexpected(has.error());
        if (!*has) continue;
        // Each tile gets its own copy of the template, with members other than the address carried
        // over.
        json::Value content = root.content_templates[i];
        json::Value* uri = content.find("uri") ? content.find("uri") : content.find("url");
        if (!uri || !uri->is_string()) return std::unexpected("Implicit content template missing");
        *uri = json::Value(expand_template(uri->as_string(), coord));
        // A content without a table index at its position is kept, just without metadata.
        if (content_tables && content_tables->is_array() && i < content_tables->as_array().size())
            if (const auto table = implicit::non_negative(&content_tables->as_array()[i]))
                if (auto attached = attach_metadata(context, *subtree, *table, availability[i], index, content,
                                                    MetadataTarget::Content);
                    !attached)
                    return std::unexpected(attached.error());
        contents.push_back(std::move(content));
    }
    // One content uses the single member and several use the array; a tile with none gets neither
    // and still carries its children.
    if (contents.size() == 1)
        tile["content"] = std::move(contents.front());
    else if (contents.size() > 1)
        tile["contents"] = json::Value(std::move(contents));

    if (coord.level + 1 < root.available_levels) {
        json::Array children;
        // The bits of c choose the half on each axis: c = 3 under the tile at x 1, y 2 gives x 3,
        // y 5. Bit 2 picks the z half and matters only for octrees.
        for (std::uint32_t c = 0; c < (1u << root.bits); ++c) {
            TileCoord child{coord.level + 1, 2 * coord.x + (c & 1u), 2 * coord.y + ((c >> 1) & 1u),
                            root.bits == 3 ? 2 * coord.z + ((c >> 2) & 1u) : 0};
            // These children are roots of further subtrees, so the current one is asked whether
            // each exists before its file is requested. Within a subtree the child's own
            // availability bit answers instead.
            if (d + 1 == root.subtree_levels) {
                static const json::Value kNoChildren;
                const auto* child_availability = subtree->json.find("childSubtreeAvailability");
                auto exists = availability_bit(child_availability ? *child_availability : kNoChildren,
                                               child_subtree_index(child, root.bits, root.subtree_levels),
                                               subtree->views);
                if (!exists) return std::unexpected(exists.error());
                if (!*exists) continue;
            }
            auto expanded = expand_tile(context, root, child, subtree);
            if (!expanded) return std::unexpected(expanded.error());
            if (*expanded) children.push_back(std::move(**expanded));
        }
        if (!children.empty()) tile["children"] = json::Value(std::move(children));
    }
    return tile;
}

// Filters a list of extension names; a missing member or one that is not an array is left as it
// is.
void remove_extension_name(json::Value& document, const char* member) {
    auto* list = document.find(member);
    if (!list || !list->is_array()) return;
    std::erase_if(list->as_array(), [](const json::Value& v) { return v.is_string() && v.as_string() == kExtension; });
}

}  // namespace

// Searches the whole explicit tree, because an implicit root may sit below ordinary tiles.
bool tileset_uses_implicit_tiling(const json::Value& tile) {
    if (tile.find("implicitTiling")) return true;
    if (const auto* extensions = tile.find("extensions"); extensions && extensions->find(kExtension)) return true;
    if (const auto* children = tile.find("children"); children && children->is_array())
        for (const auto& child : children->as_array())
            if (tileset_uses_implicit_tiling(child)) return true;
    return false;
}

// `parent` is the composed transform of the tiles above, and `depth` counts explicit levels only;
// levels inside an implicit root are bounded by its own settings.
std::expected<void, std::string> expand_implicit_tiles(ImplicitContext& context, json::Value& tile,
                                                       const WorldTransform& parent, std::uint64_t depth) {
    if (auto live = check_cancelled(context.cancel); !live) return live;
    if (depth > kMaxExplicitDepth) return std::unexpected("Implicit tileset tree exceeds 128 levels");
    auto transform = compose_transform(parent, tile.find("transform"));
    if (!transform) return std::unexpected(transform.error());
    if (const auto* settings = implicit_settings(tile)) {
        auto root = implicit_root(tile, *settings, *transform);
        if (!root) return std::unexpected(root.error());
        auto expanded = expand_tile(context, *root, TileCoord{}, nullptr);
        if (!expanded) return std::unexpected(expanded.error());
        // Nothing of the tree was available or inside the area. The tile itself stays, with its
        // bounding volume, but loses the members that refer to templates, so no unexpanded address
        // survives.
        if (*expanded) {
            tile = std::move(**expanded);
        } else {
            auto& members = tile.as_object();
            for (const char* member : {"content", "contents", "implicitTiling", "children"}) members.erase(member);
            drop_extension(tile);
        }
        // An implicit root replaces its whole branch, so its original children are not walked.
        return {};
    }
    if (auto* children = tile.find("children"); children && children->is_array())
        for (auto& child : children->as_array())
            if (auto walked = expand_implicit_tiles(context, child, *transform, depth + 1); !walked) return walked;
    return {};
}

std::expected<void, std::string> expand_implicit_tileset(json::Value& document, ImplicitContext& context,
                                                         const WorldTransform& transform) {
    json::Value* root = document.find("root");
    // A document without implicit tiling is left untouched, and its schema is not fetched.
    if (!root || !tileset_uses_implicit_tiling(*root)) return {};
    // An embedded schema takes precedence over an external one. Either must be in the context
    // before the walk, since reading metadata entities depends on it.
    if (const auto* schema = document.find("schema")) {
        context.schema = *schema;
    } else if (const auto* address = document.find("schemaUri"); address && address->is_string()) {
        auto resolved = resolve_implicit_resource_url(context.options, context.base_url, context.root_url,
                                                      address->as_string());
        if (!resolved) return std::unexpected(resolved.error());
        auto bytes = fetch_implicit_resource(*resolved, context);
        if (!bytes) return std::unexpected(bytes.error());
        auto parsed = json::parse(*bytes);
        if (!parsed || !parsed->is_object()) return std::unexpected("Invalid 3D Tiles metadata schema");
        context.schema = std::move(*parsed);
    }
    if (auto expanded = expand_implicit_tiles(context, *root, transform, 0); !expanded) return expanded;
    // The schema may have gained classes during the walk, so the extended copy is embedded; the
    // external address would lead to a schema without them.
    if (context.schema) {
        document["schema"] = *context.schema;
        document.as_object().erase("schemaUri");
    }
    // Done last, once no tile uses the extension any more, so that readers without support for it
    // can open the document.
    remove_extension_name(document, "extensionsUsed");
    remove_extension_name(document, "extensionsRequired");
    return {};
}

}  // namespace tellan::tiles3d
