// Unscrambling, inflating and reading the globe service's packets.
#include "tellan/earth_history/keyhole_packets.hpp"

#include <zlib.h>

#include <protozero/pbf_reader.hpp>

#include "tellan/base/digest.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"

namespace tellan::earth_history {
namespace {

using protozero::pbf_wire_type;
using protozero::tag_and_type;

// Larger plain packets are refused before any memory is taken for them.
constexpr std::uint32_t kMaxPlainPacket = 32u << 20;
// Compared with field 1 of each layer message in read_node; the dates of a layer of another type
// are passed over.
constexpr std::uint32_t kHistoryLayer = 3;

// Built byte by byte, so neither the host's byte order nor alignment matters. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended into the higher bits. The caller must
// make sure that four bytes exist from `at`. The bytes 01 02 00 00 give 513.
std::uint32_t little_endian(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
std::uint32_t byte_swapped(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Text carried in the credit itself wins over the translation table, and the string id is looked
// up only when that text is empty. An id absent from the table yields an empty credit, not an
// error.
std::string credit_text(protozero::pbf_reader credit, const std::map<std::uint32_t, std::string>& translations) {
    std::string text;
    std::optional<std::uint32_t> string_id;
    while (credit.next()) {
        switch (credit.tag_and_type()) {
            case tag_and_type(1, pbf_wire_type::fixed32): string_id = credit.get_fixed32(); break;
            case tag_and_type(2, pbf_wire_type::length_delimited): text = credit.get_string(); break;
            default: credit.skip();
        }
    }
    if (text.empty() && string_id)
        if (auto it = translations.find(*string_id); it != translations.end()) text = it->second;
    return text;
}

// Files each entry under its id. A repeated id keeps the last text, and an entry without an id
// lands under 0.
void read_translations(protozero::pbf_reader table, std::map<std::uint32_t, std::string>& out) {
    while (table.next(1, pbf_wire_type::length_delimited)) {
        auto entry = table.get_message();
        std::uint32_t id = 0;
        std::string text;
        while (entry.next()) {
            switch (entry.tag_and_type()) {
                case tag_and_type(1, pbf_wire_type::fixed32): id = entry.get_fixed32(); break;
                case tag_and_type(2, pbf_wire_type::length_delimited): text = entry.get_string(); break;
                default: entry.skip();
            }
        }
        out[id] = std::move(text);
    }
}

std::expected<Root, std::string> read_root_data(std::string_view plain, Root root) {
    // Credits are held as views into `plain` until the whole message is read, because the
    // translation table they may refer to can come after them. `plain` must therefore stay alive
    // until the credits are resolved below.
    std::vector<std::pair<std::uint32_t, protozero::data_view>> credits;
    std::map<std::uint32_t, std::string> translations;
    std::optional<std::uint32_t> epoch;
    bool versioned = false;
    protozero::pbf_reader data(plain.data(), plain.size());
    while (data.next()) {
        switch (data.tag_and_type()) {
            case tag_and_type(3, pbf_wire_type::length_delimited): {
                auto provider = data.get_message();
                std::int32_t number = 0;
                protozero::data_view credit;
                while (provider.next()) {
                    switch (provider.tag_and_type()) {
                        case tag_and_type(1, pbf_wire_type::varint): number = provider.get_int32(); break;
                        case tag_and_type(2, pbf_wire_type::length_delimited): credit = provider.get_view(); break;
                        default: provider.skip();
                    }
                }
                // A provider whose number is missing, 0 or negative is dropped here; date_record
                // refuses provider 0 as well.
                if (number > 0) credits.emplace_back(static_cast<std::uint32_t>(number), credit);
                break;
            }
            case tag_and_type(8, pbf_wire_type::length_delimited): read_translations(data.get_message(), translations); break;
            case tag_and_type(13, pbf_wire_type::length_delimited): {
                versioned = true;
                auto version = data.get_message();
                while (version.next()) {
                    if (version.tag_and_type() == tag_and_type(1, pbf_wire_type::varint)) epoch = version.get_uint32();
                    else version.skip();
                }
                break;
            }
            default: data.skip();
        }
    }
    // A missing version message and a version message without a usable epoch are told apart, so
    // each gets its own error text. The epoch must be nonzero because root_from refuses a stored
    // root with epoch 0.
    if (!versioned) return std::unexpected(std::string("EARTH_PROTOCOL: legacy database version"));
    if (!epoch || *epoch == 0) return std::unexpected(std::string("EARTH_PROTOCOL: legacy root epoch"));
    root.epoch = *epoch;
    // Runs only after the full pass, when the translations are complete. If a provider number
    // occurs twice, the later credit replaces the earlier one.
    for (const auto& [number, credit] : credits)
        root.providers[number] = credit_text(protozero::pbf_reader(credit), translations);
    return root;
}

// Appends the dated versions in the order of the packet. A field that is absent stays 0, which
// date_record refuses for the epoch and the provider and cannot turn into a real date, so
// incomplete entries are dropped without failing the packet.
void read_dates(protozero::pbf_reader dates, QuadtreeNode& node) {
    while (dates.next(1, pbf_wire_type::length_delimited)) {
        auto version = dates.get_message();
        std::uint32_t packed = 0, epoch = 0, provider = 0;
        while (version.next()) {
            switch (version.tag_and_type()) {
                case tag_and_type(1, pbf_wire_type::varint): packed = version.get_uint32(); break;
                case tag_and_type(2, pbf_wire_type::varint): epoch = version.get_uint32(); break;
                case tag_and_type(3, pbf_wire_type::varint): provider = version.get_uint32(); break;
                default: version.skip();
            }
        }
        if (auto record = date_record(packed, epoch, provider)) node.dated.push_back(std::move(*record));
    }
}

QuadtreeNode read_node(protozero::pbf_reader message) {
    QuadtreeNode node;
    while (message.next()) {
        switch (message.tag_and_type()) {
            // Only the low four bits are kept: a value of 0x4f is stored as 0x0f.
            case tag_and_type(1, pbf_wire_type::varint): node.children = message.get_uint32() & 15; break;
            case tag_and_type(3, pbf_wire_type::length_delimited): {
                auto layer = message.get_message();
                std::optional<std::uint32_t> type;
                // The dates are kept as a view until the layer has been read to its end, since the
                // type that decides whether they are wanted may follow them. If the field repeats
                // within one layer, the last one counts.
                protozero::data_view dates;
                bool has_dates = false;
                while (layer.next()) {
                    switch (layer.tag_and_type()) {
                        case tag_and_type(1, pbf_wire_type::varint): type = layer.get_uint32(); break;
                        case tag_and_type(4, pbf_wire_type::length_delimited):
                            dates = layer.get_view();
                            has_dates = true;
                            break;
                        default: layer.skip();
                    }
                }
                // An absent type compares unequal to kHistoryLayer, so an untyped layer is
                // ignored. Several history layers in one node would all add to the same list.
                if (type == kHistoryLayer && has_dates) read_dates(protozero::pbf_reader(dates), node);
                break;
            }
            default: message.skip();
        }
    }
    return node;
}

}  // namespace

// XORs in place, so applying it twice with the same key restores the bytes. A key shorter than
// kShortestKey, the empty one included, leaves them as they are; read_database_root turns a short
// but nonempty key into an error before it gets here.
void unscramble(std::string& bytes, const std::vector<std::uint8_t>& key) {
    if (key.size() < kShortestKey) return;
    std::size_t off = 16;
    for (char& c : bytes) {
        c = static_cast<char>(static_cast<unsigned char>(c) ^ key[off++]);
        // Eight key bytes are used, then sixteen skipped: 16 to 23, 40 to 47 and so on.
        if (off % 8 == 0) off += 16;
        // Each wrap shifts the starting point so that the next pass takes bytes the last one
        // skipped. With a 96-byte key the passes start at 16, 0 and 8, then at 16 again. The
        // result is an index from 0 to 23 that is used without a further test, so kShortestKey
        // must not drop below 24.
        if (off >= key.size()) off = (off + 8) % 24;
    }
}

// A packet is a four-byte magic number, a four-byte plain size and then a zlib stream. The bytes
// must already be unscrambled, or the magic number will not match.
std::expected<std::string, std::string> inflate_packet(std::string_view packet) {
    if (packet.size() < 8) return std::unexpected(std::string("EARTH_PROTOCOL: packet truncated"));
    std::uint32_t size = little_endian(packet, 4);
    const std::uint32_t magic = little_endian(packet, 0);
    // A magic number that matches only when swapped shows that the header was written in the other
    // byte order, so the size has to be swapped too.
    if (magic == byte_swapped(kPacketMagic)) size = byte_swapped(size);
    else if (magic != kPacketMagic) return std::unexpected(std::string("EARTH_UNSUPPORTED: packet compression"));
    // The size is the packet's own claim, so it is checked before the buffer is allocated. Exactly
    // 32 MiB still passes.
    if (size > kMaxPlainPacket) return std::unexpected(std::string("EARTH_PROTOCOL: packet too large"));
    std::string plain(size, '\0');
    uLongf length = size;
    const auto* source = reinterpret_cast<const Bytef*>(packet.data() + 8);
    // `length` goes in as the room available and comes out as the bytes written. A stream longer
    // than the declared size fails in zlib, and a shorter one is caught by comparing the lengths.
    if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &length, source, packet.size() - 8) != Z_OK ||
        length != size)
        return std::unexpected(std::string("EARTH_PROTOCOL: packet truncated"));
    return plain;
}

std::expected<Root, std::string> read_database_root(std::string_view response) {
    Root root;
    // The id is the digest of the response as received, before any decoding, so the same bytes
    // give the same id.
    root.id = sha256_hex(response);
    try {
        // The data is set aside until the envelope has been read through, because the key needed
        // to unscramble it may come after it.
        std::optional<std::string> data;
        protozero::pbf_reader envelope(response.data(), response.size());
        while (envelope.next()) {
            switch (envelope.tag_and_type()) {
                case tag_and_type(1, pbf_wire_type::varint):
                    // An envelope without this field is treated like type 0.
                    if (const auto type = envelope.get_uint32(); type != 0)
                        return std::unexpected("EARTH_UNSUPPORTED: root encryption " + std::to_string(type));
                    break;
                case tag_and_type(2, pbf_wire_type::length_delimited): {
                    const auto key = envelope.get_view();
                    root.key.assign(key.data(), key.data() + key.size());
                    break;
                }
                case tag_and_type(3, pbf_wire_type::length_delimited): data = envelope.get_string(); break;
                default: envelope.skip();
            }
        }
        if (!data) return std::unexpected(std::string("EARTH_PROTOCOL: database root without data"));
        // An empty key is accepted and leaves the data unchanged. A short one must be refused
        // here, as unscramble would skip it silently and the failure would show up later as a
        // wrong magic number.
        if (!root.key.empty() && root.key.size() < kShortestKey)
            return std::unexpected(std::string("EARTH_UNSUPPORTED: packet key too short"));
        unscramble(*data, root.key);
        auto plain = inflate_packet(*data);
        if (!plain) return std::unexpected(plain.error());
        // Called inside the try block so that protozero's exceptions from the inner messages also
        // end as an error value.
        return read_root_data(*plain, std::move(root));
    } catch (const protozero::exception&) {
        return std::unexpected(std::string("EARTH_PROTOCOL: database root unreadable"));
    }
}

std::expected<QuadtreePacket, std::string> read_quadtree_packet(std::string_view response,
                                                                const std::vector<std::uint8_t>& key) {
    // A copy is needed because unscramble works in place and the response is only viewed.
    std::string bytes(response);
    unscramble(bytes, key);
    auto plain = inflate_packet(bytes);
    if (!plain) return std::unexpected(plain.error());
    QuadtreePacket packet;
    try {
        protozero::pbf_reader message(*plain);
        while (message.next()) {
            if (message.tag_and_type() != tag_and_type(2, pbf_wire_type::length_delimited)) {
                message.skip();
                continue;
            }
            auto sparse = message.get_message();
            // Declared inside the loop so that an index or a node cannot carry over from one entry
            // to the next.
            std::optional<std::uint32_t> index;
            std::optional<QuadtreeNode> node;
            while (sparse.next()) {
                switch (sparse.tag_and_type()) {
                    case tag_and_type(3, pbf_wire_type::varint): index = sparse.get_uint32(); break;
                    case tag_and_type(4, pbf_wire_type::length_delimited): node = read_node(sparse.get_message()); break;
                    default: sparse.skip();
                }
            }
            // An entry needs both an index and a node, and the index must be below kPacketNodes.
            // The emplace comes last and fails on a duplicate index, so one bad entry rejects the
            // whole packet.
            if (!index || !node || *index >= kPacketNodes || !packet.emplace(*index, std::move(*node)).second)
                return std::unexpected(std::string("EARTH_PROTOCOL: quadtree node out of form"));
        }
    } catch (const protozero::exception&) {
        return std::unexpected(std::string("EARTH_PROTOCOL: quadtree packet unreadable"));
    }
    return packet;
}

}  // namespace tellan::earth_history
