// Subtree files (binary and JSON), their buffers and views, availability and indices.
#include <bit>
#include <cstring>
#include <limits>

#include "implicit/json_numbers.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/implicit.hpp"

namespace tellan::tiles3d {
namespace {

// Reads a subtree, given as JSON or as a binary container, and answers questions about which of
// its items are available. load_subtree expands a URI template, fetches through the counted and
// cancellable fetch_implicit_resource, and lets parse_subtree split the bytes into JSON and
// binary. It then resolves the buffers, cuts the views out of them, and returns both views and
// JSON in a shared Subtree. The index functions turn tile coordinates into bit numbers, which
// availability_bit and availability_rank look up in those views. Failures travel back as text in
// std::expected.
std::uint64_t le64(std::string_view bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Goes from the highest byte down, so the result does not depend on the host's byte order: 01 00
// 00 00 gives 1. The caller must already have checked that four bytes exist from `at` on.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

void replace_all(std::string& text, std::string_view word, const std::string& value) {
    // The search resumes after the inserted value, so inserted text is not scanned again.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
}

// The view an availability reads bits from, or why there is none.
std::expected<const std::string*, std::string> availability_view(const json::Value& availability,
                                                                 const std::vector<std::string>& views) {
    // Both member names are accepted, and "bitstream" wins when both are present.
    const json::Value* member = availability.find("bitstream");
    if (!member) member = availability.find("bufferView");
    const auto index = implicit::non_negative(member);
    if (!index || *index >= views.size()) return std::unexpected("Availability bitstream missing");
    // The pointer borrows from `views`, so it holds only while that vector lives and is not
    // changed.
    return &views[*index];
}

// Interleaves the low `levels` bits of the coordinates, x lowest, then y, then z when `bits` is 3.
// With bits 2 and levels 3, x = 5 (101) and y = 2 (010) set bits 0, 4 and 3, giving 25. Higher
// coordinate bits are ignored, so global coordinates can be passed as they are. bits * levels must
// not exceed 64, or the shifts run past the result.
std::uint64_t morton_index(const TileCoord& c, unsigned bits, std::uint32_t levels) {
    std::uint64_t out = 0;
    for (std::uint32_t i = 0; i < levels; ++i) {
        out |= static_cast<std::uint64_t>((c.x >> i) & 1u) << (bits * i);
        out |= static_cast<std::uint64_t>((c.y >> i) & 1u) << (bits * i + 1);
        if (bits == 3) out |= static_cast<std::uint64_t>((c.z >> i) & 1u) << (bits * i + 2);
    }
    return out;
}

}  // namespace

// A null flag means the work cannot be cancelled.
std::expected<void, std::string> check_cancelled(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) return std::unexpected("3D Tiles download cancelled");
    return {};
}

std::expected<SubtreeFile, std::string> parse_subtree(std::string_view bytes) {
    if (bytes.size() < 4 || bytes.substr(0, 4) != "subt") {
        // Without the magic, the whole input is taken as JSON and the binary part stays empty. An
        // internal buffer in such a file therefore passes only with a byteLength of 0.
        auto json = json::parse(bytes);
        if (!json) return std::unexpected("Invalid subtree JSON");
        return SubtreeFile{std::move(*json), {}};
    }
    if (bytes.size() < 8 || le32(bytes, 4) != 1) return std::unexpected("Invalid subtree version");
    if (bytes.size() < 24) return std::unexpected("Truncated subtree header");
    const std::uint64_t json_length = le64(bytes, 8), binary_length = le64(bytes, 16);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tests by subtraction because the sum itself could wrap: lengths of 2^64 - 1 and 7 plus 24
    // would come out as 30 and match a 30-byte file. The second test relies on the first, which
    // keeps kMax - 24 - json_length from wrapping.
    if (json_length > kMax - 24 || binary_length > kMax - 24 - json_length)
        return std::unexpected("Subtree length overflow");
    // The match must be exact, so trailing bytes are refused too, and the rest after the JSON
    // chunk is exactly the binary chunk.
    if (24 + json_length + binary_length != bytes.size())
        return std::unexpected("Subtree declared length does not match bytes");
    auto json = json::parse(bytes.substr(24, json_length));
    if (!json) return std::unexpected("Invalid subtree JSON chunk");
    return SubtreeFile{std::move(*json), std::string(bytes.substr(24 + json_length))};
}

std::expected<std::string, std::string> fetch_implicit_resource(const std::string& url, ImplicitContext& context) {
    // Counted before the test, so a limit of 2 lets two requests through and refuses the third.
    // The count lives in the context, so subtree files and their external buffers draw on the same
    // allowance.
    ++context.resources_fetched;
    if (context.resources_fetched > context.options.max_subtree_resources)
        return std::unexpected("Implicit subtree resources exceed configured limit");
    if (auto live = check_cancelled(context.cancel); !live) return std::unexpected(live.error());
    return context.fetch(url);
}

std::expected<SubtreePtr, std::string> load_subtree(const TileCoord& root, std::string_view uri_template,
                                                    ImplicitContext& context) {
    auto address = resolve_implicit_resource_url(context.options, context.base_url, context.root_url,
                                                 expand_template(uri_template, root));
    if (!address) return std::unexpected(address.error());
    auto bytes = fetch_implicit_resource(*address, context);
    if (!bytes) return std::unexpected(bytes.error());
    auto file = parse_subtree(*bytes);
    if (!file) return std::unexpected(file.error());
    bytes->clear();

    std::vector<std::string> buffers;
    if (const auto* list = file->json.find("buffers"); list && list->is_array()) {
        for (const auto& entry : list->as_array()) {
            std::string data;
            if (const auto* uri = entry.find("uri"); uri && uri->is_string()) {
                auto resolved =
                    resolve_implicit_resource_url(context.options, *address, context.root_url, uri->as_string());
                if (!resolved) return std::unexpected(resolved.error());
                auto fetched = fetch_implicit_resource(*resolved, context);
                if (!fetched) return std::unexpected(fetched.error());
                data = std::move(*fetched);
            } else if (buffers.empty()) {
                data = file->binary;
            } else {
                return std::unexpected("Only first subtree buffer may be internal");
            }
            const auto length = implicit::non_negative(entry.find("byteLength"));
            if (!length) return std::unexpected("Subtree buffer length missing");
            // Only data shorter than declared is refused; longer data is kept whole.
            if (data.size() < *length) return std::unexpected("Truncated subtree buffer");
            buffers.push_back(std::move(data));
        }
    }
    auto subtree = std::make_shared<Subtree>();
    if (const auto* list = file->json.find("bufferViews"); list && list->is_array()) {
        for (const auto& entry : list->as_array()) {
            const auto buffer = implicit::non_negative(entry.find("buffer"));
            if (!buffer) return std::unexpected("Subtree buffer index missing");
            if (*buffer >= buffers.size()) return std::unexpected("Subtree buffer missing");
            // A missing byteOffset means the view starts at the beginning of its buffer.
            const std::uint64_t offset = implicit::non_negative(entry.find("byteOffset")).value_or(0);
            const auto length = implicit::non_negative(entry.find("byteLength"));
            if (!length) return std::unexpected("Subtree buffer view length missing");
            // Must come before the sum below, which could otherwise wrap to a small number and
            // pass the bounds test.
            if (offset > std::numeric_limits<std::uint64_t>::max() - *length)
                return std::unexpected("Subtree view length overflow");
            const std::string& data = buffers[*buffer];
            if (offset + *length > data.size()) return std::unexpected("Subtree view exceeds its buffer");
            // Each view is a copy, so the buffers can be dropped on return. No entry is skipped,
            // which keeps positions in `views` equal to the indices the JSON uses.
            subtree->views.push_back(data.substr(offset, *length));
        }
    }
    // Moved only now, because the loops above walk lists that live inside file->json.
    subtree->json = std::move(file->json);
    return subtree;
}

// Replaces each occurrence of a placeholder; a template lacking one, such as {z} for a quadtree,
// is simply left without it.
std::string expand_template(std::string_view uri_template, const TileCoord& coord) {
    std::string out(uri_template);
    replace_all(out, "{level}", std::to_string(coord.level));
    replace_all(out, "{x}", std::to_string(coord.x));
    replace_all(out, "{y}", std::to_string(coord.y));
    replace_all(out, "{z}", std::to_string(coord.z));
    return out;
}

std::expected<bool, std::string> availability_bit(const json::Value& availability, std::uint64_t index,
                                                  const std::vector<std::string>& views) {
    // A constant answers for all indices, so neither a view nor the range of `index` is looked at.
    if (const auto constant = implicit::non_negative(availability.find("constant"))) {
        if (*constant > 1) return std::unexpected("Invalid availability constant");
        return *constant == 1;
    }
    auto view = availability_view(availability, views);
    if (!view) return std::unexpected(view.error());
    if (index / 8 >= (*view)->size()) return std::unexpected("Availability bitstream truncated");
    // Bits are numbered from the lowest of each byte: index 10 is bit 2 of byte 1.
    return ((static_cast<unsigned char>((**view)[index / 8]) >> (index % 8)) & 1u) != 0;
}

// Counts the set bits before `index`, leaving out the bit at `index` itself. For an available item
// this is its zero-based position among the available ones.
std::expected<std::uint64_t, std::string> availability_rank(const json::Value& availability, std::uint64_t index,
                                                            const std::vector<std::string>& views) {
    // Nothing lies before index 0, so no view is needed, and index - 1 below cannot wrap.
    if (index == 0) return 0;
    if (const auto constant = implicit::non_negative(availability.find("constant"))) {
        if (*constant > 1) return std::unexpected("Invalid availability constant");
        return *constant == 1 ? index : 0;
    }
    auto view = availability_view(availability, views);
    if (!view) return std::unexpected(view.error());
    const std::string& bytes = **view;
    // Every bit below `index` is read, so the last one must lie inside the view.
    if ((index - 1) / 8 >= bytes.size()) return std::unexpected("Availability bitstream truncated");
    std::uint64_t count = 0;
    for (std::uint64_t byte = 0; byte < index / 8; ++byte) count += std::popcount(static_cast<unsigned char>(bytes[byte]));
    // Whole bytes are counted first, then the low `rest` bits of the next. For bytes 00000101
    // 00000111 and index 10, that is 2 plus 2 under mask 3, so 4. When `rest` is 0 the next byte
    // is not touched, as it may lie past the end: index 16 is valid on a two-byte view.
    if (const unsigned rest = index % 8)
        count += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(bytes[index / 8]) & ((1u << rest) - 1)));
    return count;
}

// Puts the single-object and array forms into one list, so callers can loop either way; a missing
// member gives an empty list. The values are copies.
std::vector<json::Value> content_availability_list(const json::Value& subtree) {
    const auto* member = subtree.find("contentAvailability");
    if (!member) return {};
    if (member->is_array()) return member->as_array();
    return {*member};
}

std::uint64_t tile_availability_index(const TileCoord& coord, unsigned bits, std::uint32_t subtree_levels) {
    const std::uint32_t d = coord.level % subtree_levels;
    // Number of tiles on the levels above this one inside the subtree, as a geometric sum. With
    // bits 2, subtree_levels 3 and level 5, d is 2 and the sum is (16 - 1) / 3 = 5, so that level
    // fills indices 5 to 20. subtree_levels must not be 0, and bits * d must stay below 64.
    const std::uint64_t shallower = ((1ULL << (bits * d)) - 1) / ((1ULL << bits) - 1);
    return shallower + morton_index(coord, bits, d);
}

// Expects the root tile of a child subtree, which lies just below this subtree's last level. There
// is no offset for shallower levels, as these bits cover one level only: 0 to 63 for a quadtree
// with three levels.
std::uint64_t child_subtree_index(const TileCoord& child, unsigned bits, std::uint32_t subtree_levels) {
    return morton_index(child, bits, subtree_levels);
}

}  // namespace tellan::tiles3d
