// b3dm, i3dm, pnts and cmpt tiles: header checks, legacy b3dm upgrade, 8-byte alignment of
// embedded GLBs and the rewriting of what they reference.
#include "rewrite/binary_formats.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace detail {

// Checks the header shared by the tile formats and finds where the tables end. The magic is
// returned as read and not checked against a list, so choosing the format is up to the caller.
std::expected<TileHeader, std::string> read_tile_header(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected("Truncated tile content");
    TileHeader header{std::string(bytes.substr(0, 4)), 0};
    if (bytes.size() < 8) return std::unexpected("Truncated 3D content header");
    const std::string invalid = "Invalid " + header.magic + " version or byte length";
    if (*read_header_word(bytes, 4) != 1) return std::unexpected(invalid);
    if (bytes.size() < 12) return std::unexpected("Truncated 3D content header");
    if (*read_header_word(bytes, 8) != bytes.size()) return std::unexpected(invalid);
    if (header.magic == "cmpt") {
        // A composite has no tables, and its children start at 16. The bytes may still be shorter
        // than that, so callers test the size before they read the child count.
        header.tables_end = 16;
        return header;
    }
    // An i3dm header has one more word, at offset 28, which tells whether a URI or a model
    // follows.
    const std::size_t header_length = header.magic == "i3dm" ? 32 : 28;
    if (bytes.size() < 28) return std::unexpected("Truncated 3D content header");
    if (bytes.size() < header_length) return std::unexpected("Truncated 3D content header");
    std::uint64_t end = header_length;
    // Adds the four table lengths at 12, 16, 20 and 24 in 64 bits, where they cannot overflow.
    // Lengths of 20, 0, 100 and 48 after a 28-byte header give an end of 196.
    for (std::size_t offset = 12; offset < 28; offset += 4) end += *read_header_word(bytes, offset);
    if (end > bytes.size()) return std::unexpected("Truncated tile feature or batch table");
    const std::uint32_t feature_json = *read_header_word(bytes, 12);
    // Only the feature table JSON is parsed; the batch table is checked for its length alone.
    if (feature_json != 0 && !json::parse(bytes.substr(header_length, feature_json)))
        return std::unexpected("Invalid feature table JSON");
    header.tables_end = static_cast<std::size_t>(end);
    return header;
}

// Cuts out the model by the length in its own header at start + 8. Whether it is a valid container
// is left to read_glb1 and read_glb2.
std::expected<std::string_view, std::string> embedded_glb(std::string_view bytes, std::size_t start) {
    if (start > bytes.size()) return std::unexpected("Truncated embedded GLB");
    if (bytes.size() - start < 12) return std::unexpected("Truncated 3D content header");
    const std::uint32_t length = *read_header_word(bytes, start + 8);
    if (length > bytes.size() - start) return std::unexpected("Truncated embedded GLB");
    const std::string_view rest = bytes.substr(start + length);
    // Up to seven zero bytes may follow, which is as much as aligning a tile to eight bytes can
    // need.
    if (rest.size() > 7 || rest.find_first_not_of('\0') != std::string_view::npos)
        return std::unexpected("Invalid tile padding after embedded GLB");
    return bytes.substr(start, length);
}

}  // namespace detail

namespace {

using detail::read_header_word;
using detail::write_header_word;

void pad_to_eight(std::string& out) {
    while (out.size() % 8 != 0) out += '\0';
}

// A legacy b3dm (20- or 24-byte header) in the current layout, or none when it is not one.
std::optional<std::expected<std::string, std::string>> upgrade_legacy_b3dm(std::string_view bytes) {
    // Returning none leaves the caller with the error from the regular header check.
    if (bytes.size() < 24 || *read_header_word(bytes, 4) != 1 || *read_header_word(bytes, 8) != bytes.size())
        return std::nullopt;
    std::uint64_t batch_length = 0, batch_json = 0, batch_binary = 0, glb_start = 0, tables_start = 0;
    const std::uint64_t w12 = *read_header_word(bytes, 12), w16 = *read_header_word(bytes, 16),
                        w20 = *read_header_word(bytes, 20);
    // The position of the model's magic tells the two old layouts apart. In the 20-byte one the
    // batch length comes first and the JSON length second, so a second word of 40 puts the model
    // at 60.
    if (24 + w16 <= bytes.size() && 20 + w16 + 4 <= bytes.size() && bytes.substr(20 + w16, 4) == "glTF") {
        batch_length = w12, batch_json = w16, tables_start = 20, glb_start = 20 + w16;
    } else if (w12 + w16 + 28 <= bytes.size() && bytes.substr(24 + w12 + w16, 4) == "glTF") {
        // In the 24-byte layout the two table lengths come first and the batch length last.
        // Lengths of 40 and 16 put the model at 24 + 40 + 16 = 80.
        batch_json = w12, batch_binary = w16, batch_length = w20, tables_start = 24, glb_start = 24 + w12 + w16;
    } else {
        return std::nullopt;
    }
    if (batch_json != 0) {
        auto table = json::parse(bytes.substr(tables_start, batch_json));
        if (!table || !table->is_object()) return std::unexpected("Invalid legacy batch table JSON");
    }
    // Keeps the fill bytes after the model, while the view from embedded_glb leaves them out and
    // is used only for checking.
    const std::string_view glb_bytes = bytes.substr(glb_start);
    auto glb = detail::embedded_glb(bytes, glb_start);
    if (!glb) return std::unexpected(glb.error());
    if (*read_header_word(*glb, 4) == 1) {
        if (auto read = detail::read_glb1(*glb); !read) return std::unexpected(read.error());
    } else if (auto read = detail::read_glb2(*glb, true); !read) {
        return std::unexpected(read.error());
    }
    // The batch length moves from the old header into a feature table. Its size is brought to 4
    // modulo 8 so that the 28-byte header and the table together end on a multiple of eight: a
    // batch length of 10 gives 19 characters, filled to 20, and 28 + 20 = 48.
    std::string feature = "{\"BATCH_LENGTH\":" + std::to_string(batch_length) + "}";
    while (feature.size() % 8 != 4) feature += ' ';
    // The full header is laid out first so that the word writes below stay in range. The word at 8
    // remains zero until the final size is known.
    std::string out(28, '\0');
    out.replace(0, 4, "b3dm");
    (void)write_header_word(out, 4, 1);
    (void)write_header_word(out, 12, feature.size());
    (void)write_header_word(out, 16, 0);
    (void)write_header_word(out, 20, batch_json);
    (void)write_header_word(out, 24, batch_binary);
    out += feature;
    out += bytes.substr(tables_start, batch_json + batch_binary);
    out += glb_bytes;
    if (auto w = write_header_word(out, 8, out.size()); !w) return std::unexpected(w.error());
    return out;
}

// Rebuilds a tile around its rewritten model, with the model starting on a multiple of eight. Any
// fill needed goes into the last table that has content, so the table lengths still add up to the
// start of the model.
std::expected<std::string, std::string> rewrite_embedded(std::string_view bytes, const detail::TileHeader& header,
                                                         ReferenceContext& context) {
    const std::size_t header_length = header.magic == "i3dm" ? 32 : 28;
    std::string out;
    // Room for the rewritten model too, mostly as long as the one read.
    out.reserve(bytes.size() + 16);
    out = bytes.substr(0, header.tables_end);
    if (header.tables_end % 8 != 0) {
        // Tables that end at 61 need 3 more bytes to reach 64.
        const std::size_t padding = 8 - header.tables_end % 8;
        // Tables in file order with their length fields and fill bytes.
        const std::size_t fields[4] = {12, 16, 20, 24};
        // JSON tables take spaces, which a parser skips, and binary tables take zero bytes.
        const char fill[4] = {' ', '\0', ' ', '\0'};
        // The value 4 is no valid index and means that no table with content was found.
        std::size_t table_end = header_length, chosen = 4, chosen_end = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint32_t length = *read_header_word(bytes, fields[i]);
            table_end += length;
            // The last non-empty table wins. Nothing but empty tables lies after it, so growing it
            // moves no other table.
            if (length != 0) chosen = i, chosen_end = table_end;
        }
        if (chosen == 4) return std::unexpected("Embedded GLB has no table available for alignment");
        out.insert(chosen_end, padding, fill[chosen]);
        // The length is taken from the input, and the field lies in the header ahead of the
        // insertion, so its offset still holds in the output.
        const std::uint64_t grown = static_cast<std::uint64_t>(*read_header_word(bytes, fields[chosen])) + padding;
        if (auto w = write_header_word(out, fields[chosen], grown); !w) return std::unexpected(w.error());
    }
    // Uses the input with its original table end, as the padding exists only in out.
    auto glb = detail::embedded_glb(bytes, header.tables_end);
    if (!glb) return std::unexpected(glb.error());
    auto rewritten = rewrite_glb(*glb, context);
    if (!rewritten) return std::unexpected(rewritten.error());
    out += *rewritten;
    pad_to_eight(out);
    // The model may have changed in length and fill was added, so the total is written once the
    // tile is complete.
    if (auto w = write_header_word(out, 8, out.size()); !w) return std::unexpected(w.error());
    return out;
}

}  // namespace

// Returns the tile with its references rewritten. Composite children and upgraded b3dm tiles go
// through the same method again, so they get the same checks as a tile given directly.
std::expected<std::string, std::string> rewrite_tile_format(std::string_view bytes, ReferenceContext& context) {
    auto header = detail::read_tile_header(bytes);
    // The old layouts are tried only after the regular header check has failed, so a tile that
    // reads as current is never reinterpreted.
    if (!header && bytes.substr(0, 4) == "b3dm") {
        if (auto upgraded = upgrade_legacy_b3dm(bytes)) {
            if (!*upgraded) return std::unexpected(upgraded->error());
            return rewrite_tile_format(**upgraded, context);
        }
    }
    if (!header) return std::unexpected(header.error());
    if (header->magic == "pnts") {
        const std::uint32_t feature_json = *read_header_word(bytes, 12);
        auto table = json::parse(bytes.substr(28, feature_json));
        if (!table) return std::unexpected("Invalid point feature table");
        const auto* points = table->is_object() ? table->find("POINTS_LENGTH") : nullptr;
        if (!points || points->kind() != json::Kind::unsigned_integer)
            return std::unexpected("Point cloud has no POINTS_LENGTH");
        // Nothing is rewritten in a point cloud: once POINTS_LENGTH is found to be an unsigned
        // integer, the tile is returned as it came.
        return std::string(bytes);
    }
    if (header->magic == "cmpt") {
        if (bytes.size() < 16) return std::unexpected("Truncated 3D content header");
        // The child count at 12 can stay, as each child is replaced by exactly one. Only the total
        // length is written again at the end.
        std::string out(bytes.substr(0, 16));
        const std::uint32_t count = *read_header_word(bytes, 12);
        std::size_t offset = 16;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (bytes.size() - offset < 12) return std::unexpected("Truncated 3D content header");
            const std::uint64_t length = *read_header_word(bytes, offset + 8);
            // A child must hold at least its own magic, version and length, which also makes sure
            // that the offset moves forward.
            if (length < 12) return std::unexpected("Invalid composite inner tile length");
            const std::uint64_t end = offset + length;
            if (end < offset) return std::unexpected("Composite length overflow");
            if (end > bytes.size()) return std::unexpected("Truncated composite tile");
            auto inner = rewrite_tile_format(bytes.substr(offset, length), context);
            if (!inner) return std::unexpected(inner.error());
            out += *inner;
            // Moves by the length read from the input, since the rewritten child may have a
            // different size.
            offset = static_cast<std::size_t>(end);
        }
        // Bytes left over after the counted children are an error and are not dropped silently.
        if (offset != bytes.size()) return std::unexpected("Composite tile count does not match payload");
        if (auto w = write_header_word(out, 8, out.size()); !w) return std::unexpected(w.error());
        return out;
    }
    if (header->magic == "i3dm") {
        const std::uint32_t format = *read_header_word(bytes, 28);
        if (format == 0) {
            std::string_view uri = bytes.substr(header->tables_end);
            if (!text::valid_utf8(uri)) return std::unexpected("Invalid i3dm external glTF URI");
            const auto first = uri.find_first_not_of(std::string_view("\0\n\r ", 4));
            uri = first == std::string_view::npos ? std::string_view() : uri.substr(first);
            // With an empty view the search returns npos, and adding 1 wraps to 0, so the URI
            // stays empty.
            uri = uri.substr(0, uri.find_last_not_of(std::string_view("\0\n\r ", 4)) + 1);
            // The model is registered as content, while the buffers, images and shaders of a glTF
            // document are registered as auxiliary.
            auto local = register_resource_reference(context, uri, context.current.transform, ResourceKind::Content);
            if (!local) return std::unexpected(local.error());
            std::string out(bytes.substr(0, header->tables_end));
            // The new name takes the place of everything after the tables, including the old fill
            // bytes.
            out += *local;
            pad_to_eight(out);
            if (auto w = write_header_word(out, 8, out.size()); !w) return std::unexpected(w.error());
            return out;
        }
        if (format != 1) return std::unexpected("Invalid i3dm glTF format");
    }
    // Reached by b3dm, by i3dm with an embedded model and by any other magic that passed the
    // header check.
    return rewrite_embedded(bytes, *header, context);
}

}  // namespace tellan::tiles3d
