// The references a saved bundle resource holds, as the bundle verification checks them.
#include "rewrite/binary_formats.hpp"
#include "rewrite/tileset_stream.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace {

// Picks the reader by the version word. Unlike rewrite_glb it allows no repair, so a saved
// container with an unaligned chunk is an error here.
std::expected<void, std::string> glb_references(std::string_view bytes, std::vector<std::string>& out) {
    if (bytes.size() < 8) return std::unexpected("Truncated 3D content header");
    if (*detail::read_header_word(bytes, 4) == 1) {
        auto glb = detail::read_glb1(bytes);
        if (!glb) return std::unexpected(glb.error());
        detail::gltf_references(glb->document, out);
    } else {
        auto glb = detail::read_glb2(bytes, false);
        if (!glb) return std::unexpected(glb.error());
        detail::gltf_references(glb->document, out);
    }
    return {};
}

// Appends the references of one resource to out, calling itself for the children of a composite. A
// kind it does not know adds nothing and is not an error.
std::expected<void, std::string> collect(std::string_view bytes, std::string_view kind, std::vector<std::string>& out) {
    if (kind == "glb") return glb_references(bytes, out);
    if (kind == "gltf") {
        auto document = json::parse(bytes, kTilesetJsonDepth);
        if (!document) return std::unexpected("Invalid saved JSON");
        detail::gltf_references(*document, out);
        return {};
    }
    if (kind != "b3dm" && kind != "i3dm" && kind != "pnts" && kind != "cmpt") return {};
    auto header = detail::read_tile_header(bytes);
    if (!header) return std::unexpected(header.error());
    if (kind == "cmpt") {
        if (bytes.size() < 16) return std::unexpected("Truncated 3D content header");
        const std::uint32_t count = *detail::read_header_word(bytes, 12);
        std::size_t offset = 16;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The offset never passes the end of the bytes, as each child's end is checked before
            // the offset moves there, so this subtraction cannot wrap.
            if (bytes.size() - offset < 12) return std::unexpected("Truncated 3D content header");
            const std::uint64_t length = *detail::read_header_word(bytes, offset + 8);
            const std::uint64_t end = offset + length;
            if (end < offset) return std::unexpected("Composite length overflow");
            if (end > bytes.size()) return std::unexpected("Truncated composite tile");
            // At least four bytes are needed for the magic, which serves as the kind in the nested
            // call. It also keeps a zero length from leaving the offset in place.
            if (length <= 3) return std::unexpected("Truncated composite child");
            const std::string_view inner = bytes.substr(offset, length);
            if (auto r = collect(inner, inner.substr(0, 4), out); !r) return r;
            offset = static_cast<std::size_t>(end);
        }
        return {};
    }
    // A point cloud adds no references, but its header and tables have been checked by now.
    if (kind == "pnts") return {};
    // A zero word here means that the tables are followed by a URI and not by an embedded model.
    if (kind == "i3dm" && *detail::read_header_word(bytes, 28) == 0) {
        std::string_view uri = bytes.substr(header->tables_end);
        if (!text::valid_utf8(uri)) return std::unexpected("Invalid i3dm URI");
        const auto first = uri.find_first_not_of(std::string_view("\0 ", 2));
        if (first == std::string_view::npos) {
            // A URI made up only of fill bytes is passed on as an empty reference, so the caller
            // still sees that the tile has one.
            out.emplace_back();
            return {};
        }
        uri = uri.substr(first);
        // Drops the fill at the end too: "a.glb" followed by three zero bytes gives "a.glb". A
        // kept character is known to exist, so the search cannot come back empty.
        out.emplace_back(uri.substr(0, uri.find_last_not_of(std::string_view("\0 ", 2)) + 1));
        return {};
    }
    auto glb = detail::embedded_glb(bytes, header->tables_end);
    if (!glb) return std::unexpected(glb.error());
    return glb_references(*glb, out);
}

}  // namespace

// Returns true when all references were handed over, false when the callback stopped the walk by
// returning false, and an error when the resource cannot be read.
std::expected<bool, std::string> for_each_saved_reference(std::string_view bytes, std::string_view kind,
                                                         const std::function<bool(std::string_view)>& each) {
    if (kind == "tileset") {
        // A large tileset document holds many references: each goes on as it is met.
        if (detail::check_json_text(bytes, kTilesetJsonDepth)) return std::unexpected("Invalid saved JSON");
        return detail::tileset_text_references(bytes, each);
    }
    // The other kinds are collected in full first, so an error in a late composite child also
    // comes before the first callback.
    std::vector<std::string> out;
    if (auto r = collect(bytes, kind, out); !r) return std::unexpected(r.error());
    for (const auto& reference : out)
        if (!each(reference)) return false;
    return true;
}

std::expected<std::vector<std::string>, std::string> list_saved_references(std::string_view bytes,
                                                                           std::string_view kind) {
    std::vector<std::string> out;
    auto listed = for_each_saved_reference(bytes, kind, [&](std::string_view reference) {
        // Stores its own copy, so the result does not depend on how long the view stays valid.
        out.emplace_back(reference);
        return true;
    });
    // The callback above never stops the walk, so only an error has to be told apart here.
    if (!listed) return std::unexpected(listed.error());
    return out;
}

}  // namespace tellan::tiles3d
