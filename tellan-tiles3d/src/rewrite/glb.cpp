// GLB containers (versions 1 and 2) and the references of glTF documents.
#include <cstring>

#include "rewrite/binary_formats.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace detail {
namespace {

constexpr std::string_view kTruncated = "Truncated 3D content header";

// Only the exact string "1.0" counts as version 1. With v1 false the answer is the plain opposite,
// so a document with no asset or no version passes as not version 1.
bool is_glb_version(const json::Value& document, bool v1) {
    const auto* asset = document.is_object() ? document.find("asset") : nullptr;
    const auto* version = asset && asset->is_object() ? asset->find("version") : nullptr;
    const bool one = version && version->is_string() && version->as_string() == "1.0";
    return v1 ? one : !one;
}

// Tells whether the first buffer describes the BIN chunk itself: it has no uri and its byteLength
// equals the chunk length exactly. read_glb2 needs this before it accepts an unaligned chunk as
// repairable.
bool buffer0_is_bin_chunk(std::uint32_t length, const json::Value& document) {
    const auto* buffers = document.is_object() ? document.find("buffers") : nullptr;
    if (!buffers || !buffers->is_array() || buffers->as_array().empty()) return false;
    const auto& first = buffers->as_array().front();
    if (!first.is_object() || first.find("uri")) return false;
    const auto* size = first.find("byteLength");
    return size && size->kind() == json::Kind::unsigned_integer && size->as_u64() == length;
}

}  // namespace

std::expected<std::uint32_t, std::string> read_header_word(std::string_view bytes, std::size_t offset) {
    // Testing the offset first keeps the subtraction from wrapping around when it lies past the
    // end.
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(std::string(kTruncated));
    std::uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 02 01 00 00 give 258 whatever the byte order
    // of the machine.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return v;
}

// Takes 64 bits so that a size too large for the field is refused here and not silently cut to its
// low 32 bits.
std::expected<void, std::string> write_header_word(std::string& bytes, std::size_t offset, std::uint64_t value) {
    if (value >= (1ULL << 32)) return std::unexpected("3D content exceeds 32-bit container size");
    if (offset + 4 > bytes.size()) return std::unexpected(std::string(kTruncated));
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return {};
}

// Checks the 12-byte header, then the JSON chunk, then walks the remaining chunks to the end. The
// size tests grow step by step, so each dereferenced header word is known to be within the bytes.
std::expected<Glb2, std::string> read_glb2(std::string_view bytes, bool allow_repair) {
    const std::string header_error = "Invalid glTF 2 binary header or byte length";
    if (bytes.size() < 4 || bytes.substr(0, 4) != "glTF") return std::unexpected(header_error);
    if (bytes.size() < 8) return std::unexpected(std::string(kTruncated));
    if (*read_header_word(bytes, 4) != 2) return std::unexpected(header_error);
    if (bytes.size() < 12) return std::unexpected(std::string(kTruncated));
    if (*read_header_word(bytes, 8) != bytes.size()) return std::unexpected(header_error);
    if (bytes.size() < 16) return std::unexpected(std::string(kTruncated));
    // The size test must come first: it short-circuits before the chunk type and length are read.
    if (bytes.size() < 20 || bytes.substr(16, 4) != "JSON" || *read_header_word(bytes, 12) % 4 != 0)
        return std::unexpected("Invalid GLB JSON chunk");
    const std::uint64_t json_length = *read_header_word(bytes, 12);
    // The sum is done in 64 bits, so a JSON length near the 32-bit limit cannot wrap and pass.
    if (20 + json_length > bytes.size()) return std::unexpected("Truncated GLB JSON");
    auto document = json::parse(bytes.substr(20, json_length));
    if (!document) return std::unexpected("Invalid GLB JSON document");
    Glb2 glb{std::move(*document), static_cast<std::size_t>(20 + json_length), 0, 0};
    std::size_t offset = glb.json_end;
    bool bin_seen = false;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 8) return std::unexpected("Truncated GLB chunk header");
        const std::uint64_t length = *read_header_word(bytes, offset);
        // The chunk header is the length followed by the type, and the length does not count these
        // eight bytes.
        const std::string_view type = bytes.substr(offset + 4, 4);
        const std::uint64_t end = offset + 8 + length;
        if (end < offset) return std::unexpected("GLB length overflow");
        if (end > bytes.size()) return std::unexpected("Truncated GLB data chunk");
        // The length is given because the type ends in a zero byte, which a plain literal would
        // drop.
        const bool bin = type == std::string_view("BIN\0", 4);
        // A BIN chunk may stand only directly after the JSON chunk and only once, and a second
        // JSON chunk is refused. Chunks of other types are passed over.
        if (type == "JSON" || (bin && (bin_seen || offset != glb.json_end)))
            return std::unexpected("Invalid GLB chunk order");
        if (length % 4 != 0) {
            // Repair is limited to a BIN chunk that ends the container and matches the first
            // buffer. Padding can then go at the very end without moving other chunks, and at most
            // one chunk is ever recorded.
            if (!allow_repair || !bin || end != bytes.size() ||
                !buffer0_is_bin_chunk(static_cast<std::uint32_t>(length), glb.document))
                return std::unexpected("Unaligned GLB chunk");
            glb.repair_offset = offset;
            // A length of 13 gives a padding of 3; aligned lengths do not get here, so the result
            // is 1 to 3.
            glb.padding = static_cast<std::uint32_t>(4 - length % 4);
        }
        bin_seen = bin_seen || bin;
        offset = static_cast<std::size_t>(end);
    }
    return glb;
}

// Version 1 has no chunks: a 20-byte header is followed by the JSON text and then the binary body.
// The declared total must equal the size of the bytes, as in read_glb2.
std::expected<Glb1, std::string> read_glb1(std::string_view bytes) {
    const std::string header_error = "Invalid glTF 1 binary header";
    if (bytes.size() < 4 || bytes.substr(0, 4) != "glTF") return std::unexpected(header_error);
    if (bytes.size() < 8) return std::unexpected(std::string(kTruncated));
    if (*read_header_word(bytes, 4) != 1) return std::unexpected(header_error);
    if (bytes.size() < 12) return std::unexpected(std::string(kTruncated));
    if (*read_header_word(bytes, 8) != bytes.size()) return std::unexpected(header_error);
    if (bytes.size() < 20) return std::unexpected(std::string(kTruncated));
    if (*read_header_word(bytes, 16) != 0) return std::unexpected(header_error);
    // A JSON length of 100 gives an end of 120, which is also where the binary body starts.
    const std::uint64_t end = 20 + static_cast<std::uint64_t>(*read_header_word(bytes, 12));
    if (end > bytes.size()) return std::unexpected("Truncated GLB 1 JSON");
    auto document = json::parse(bytes.substr(20, end - 20));
    if (!document) return std::unexpected("Invalid GLB 1 JSON");
    if (!is_glb_version(*document, true)) return std::unexpected("GLB 1 asset version missing");
    const auto* buffers = document->is_object() ? document->find("buffers") : nullptr;
    // In version 1 the buffers are an object keyed by name, and the entry binary_glTF stands for
    // the body inside the container. A document without it is accepted.
    const auto* binary = buffers && buffers->is_object() ? buffers->find("binary_glTF") : nullptr;
    if (binary) {
        const auto* length = binary->is_object() ? binary->find("byteLength") : nullptr;
        if (!length || length->kind() != json::Kind::unsigned_integer)
            return std::unexpected("GLB 1 binary buffer length missing");
        // Since end is within the bytes, the subtraction cannot wrap. Adding the 64-bit length
        // from the JSON to end instead could overflow.
        if (bytes.size() - end < length->as_u64()) return std::unexpected("Truncated GLB 1 binary buffer");
    }
    return Glb1{std::move(*document), static_cast<std::size_t>(end)};
}

// Collects uri strings in list order and keeps duplicates. It is more lenient than
// rewrite_gltf_references: a list of the wrong shape for the version is skipped here but is an
// error there.
void gltf_references(const json::Value& document, std::vector<std::string>& out) {
    if (!document.is_object()) return;
    const bool v1 = is_glb_version(document, true);
    for (std::string_view list_name : {"buffers", "images", "shaders"}) {
        const auto* list = document.find(list_name);
        if (!list) continue;
        auto visit = [&](const json::Value& entry) {
            const auto* uri = entry.is_object() ? entry.find("uri") : nullptr;
            if (!uri || !uri->is_string()) return;
            // This name points at the binary body of the same container, so it is not a resource
            // to look for.
            if (v1 && list_name == "buffers" && uri->as_string() == "binary_glTF") return;
            out.push_back(uri->as_string());
        };
        if (v1 && list->is_object())
            for (const auto& [name, entry] : list->as_object()) visit(entry);
        else if (!v1 && list->is_array())
            for (const auto& entry : list->as_array()) visit(entry);
    }
}

}  // namespace detail

// Replaces each uri in place with the name that register_resource_reference returns. The result is
// true only when at least one uri differs, which lets rewrite_glb keep the original JSON text
// otherwise. An error can leave the document partly rewritten.
std::expected<bool, std::string> rewrite_gltf_references(json::Value& document, ReferenceContext& context) {
    if (!document.is_object()) return false;
    const bool v1 = detail::is_glb_version(document, true);
    bool changed = false;
    for (std::string_view list_name : {"buffers", "images", "shaders"}) {
        auto* list = document.find(list_name);
        if (!list) continue;
        auto visit = [&](json::Value& entry) -> std::expected<void, std::string> {
            auto* uri = entry.is_object() ? entry.find("uri") : nullptr;
            if (!uri || !uri->is_string()) return {};
            if (v1 && list_name == "buffers" && uri->as_string() == "binary_glTF") return {};
            auto local = register_resource_reference(context, uri->as_string(), context.current.transform,
                                                     ResourceKind::Auxiliary);
            if (!local) return std::unexpected(local.error());
            // The comparison has to come before the move below, which leaves the local string with
            // unspecified content.
            if (*local != uri->as_string()) changed = true;
            *uri = json::Value(std::move(*local));
            return {};
        };
        if (v1) {
            // The container shape follows the asset version: objects keyed by name for version 1,
            // arrays for the rest.
            if (!list->is_object()) return std::unexpected("glTF 1 resource list is not an object");
            for (auto& [name, entry] : list->as_object())
                if (auto r = visit(entry); !r) return std::unexpected(r.error());
        } else {
            if (!list->is_array()) return std::unexpected("glTF 2 resource list is not an array");
            for (auto& entry : list->as_array())
                if (auto r = visit(entry); !r) return std::unexpected(r.error());
        }
    }
    return changed;
}

// Reads the container, rewrites the references in its JSON and builds a new container around the
// result. The bytes after the JSON are copied as they are, and the length fields are then written
// to fit the new sizes.
std::expected<std::string, std::string> rewrite_glb(std::string_view bytes, ReferenceContext& context) {
    if (bytes.size() < 8) return std::unexpected("Truncated 3D content header");
    // Any version other than 1 goes to read_glb2, which refuses all but 2.
    const bool v1 = *detail::read_header_word(bytes, 4) == 1;
    json::Value document;
    std::size_t json_end = 0, repair_offset = 0;
    std::uint32_t padding = 0;
    if (v1) {
        auto glb = detail::read_glb1(bytes);
        if (!glb) return std::unexpected(glb.error());
        document = std::move(glb->document);
        json_end = glb->json_end;
    } else {
        auto glb = detail::read_glb2(bytes, true);
        if (!glb) return std::unexpected(glb.error());
        document = std::move(glb->document);
        json_end = glb->json_end;
        repair_offset = glb->repair_offset;
        padding = glb->padding;
    }
    auto changed = rewrite_gltf_references(document, context);
    if (!changed) return std::unexpected(changed.error());
    // Unchanged JSON is copied byte for byte, so its formatting survives. Either text is then
    // filled with spaces to a multiple of four, which JSON allows after the document.
    std::string json_text = *changed ? compact_json(document) : std::string(bytes.substr(20, json_end - 20));
    while (json_text.size() % 4 != 0) json_text += ' ';
    std::string out;
    out.reserve(20 + json_text.size() + (bytes.size() - json_end) + padding);
    out = bytes.substr(0, 20);
    out += json_text;
    out += bytes.substr(json_end);
    // The first 20 bytes still carry the old JSON length, and in both versions it sits at offset
    // 12.
    if (auto w = detail::write_header_word(out, 12, json_text.size()); !w) return std::unexpected(w.error());
    if (padding) {
        // The BIN header moves with the size of the JSON. With json_end and repair_offset both 120
        // and a new text of 108 bytes, it is now at 0 + 20 + 108 = 128.
        const std::size_t moved = repair_offset - json_end + 20 + json_text.size();
        const std::uint64_t old_length = *detail::read_header_word(out, moved);
        // An old length of 13 with padding 3 becomes 16. The byteLength in the document stays 13,
        // as the added zero bytes are not part of the buffer.
        if (auto w = detail::write_header_word(out, moved, old_length + padding); !w) return std::unexpected(w.error());
        out.append(padding, '\0');
    }
    // Comes last because the padding above still changes the total size.
    if (auto w = detail::write_header_word(out, 8, out.size()); !w) return std::unexpected(w.error());
    return out;
}

}  // namespace tellan::tiles3d
