/*
 * Checks the packet layer from raw bytes upwards: scrambling with a key, the compressed packet
 * with its header, the database root, and the nodes of a quadtree packet. GlobeFixture supplies
 * the key, the root answers and the packing, while two helpers write quadtree messages field by
 * field. A quadtree message is therefore packed with the globe's key and must be read with the
 * same one.
 */
#include <gtest/gtest.h>

#include <protozero/pbf_writer.hpp>

#include "globe_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/earth_history/keyhole_packets.hpp"

namespace tellan::earth_history {
namespace {

using testing::GlobeFixture;
using testing::RootForm;

TEST(KeyholePackets, ScramblingTakesEightKeyBytesInEveryTwentyFour) {
    // Each key byte has a different value, so an output byte tells which key offset it came from.
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 100);
    // Scrambling is an XOR, so zeros turn into the very key bytes that were used.
    std::string zeros(40, '\0');
    unscramble(zeros, key);
    std::string expected;
    // Five blocks of eight make the 40 bytes. The offsets jump 16, 0, 24, 8, and the fifth block
    // is back at 16.
    for (std::size_t start : {16, 0, 24, 8, 16})
        for (std::size_t i = start; i < start + 8; ++i) expected += static_cast<char>(key[i]);
    EXPECT_EQ(zeros, expected);
    // Scrambling again restores the bytes; a key too short for the offsets leaves them.
    unscramble(zeros, key);
    EXPECT_EQ(zeros, std::string(40, '\0'));
    std::string plain = "plain";
    // One byte below the shortest usable length, to test the limit itself.
    unscramble(plain, std::vector<std::uint8_t>(kShortestKey - 1, 9));
    EXPECT_EQ(plain, "plain");
}

TEST(KeyholePackets, PacketsInflateOnlyWithTheirHeader) {
    const std::string magic("\xad\xde\x68\x74", 4), swapped("\x74\x68\xde\xad", 4);
    GlobeFixture globe;
    std::string packed = globe.packet_of("hello");
    // packet_of returns the packet scrambled, and inflate_packet expects it already unscrambled.
    unscramble(packed, globe.key());
    EXPECT_EQ(inflate_packet(packed), "hello");
    // A big-endian header: the magic and the size byte-swapped.
    std::string big = swapped + std::string("\0\0\0\x05", 4) + packed.substr(8);
    EXPECT_EQ(inflate_packet(big), "hello");
    struct Case {
        const char* name;
        std::string packet;
        const char* error;
    };
    // The header is four bytes of magic and four of size. The declared sizes are little-endian:
    // the large one is 0x40000000, about a billion bytes, and the 6 is one more than the stream
    // yields.
    const Case cases[] = {
        {"shorter than its header", magic + "\x05", "EARTH_PROTOCOL: packet truncated"},
        {"another magic", std::string("\x78\x9c\0\0\0\0\0\0", 8), "EARTH_UNSUPPORTED: packet compression"},
        {"too large", magic + std::string("\0\0\0\x40", 4) + packed.substr(8), "EARTH_PROTOCOL: packet too large"},
        {"size not the stream's", magic + std::string("\x06\0\0\0", 4) + packed.substr(8),
         "EARTH_PROTOCOL: packet truncated"},
        {"stream cut", packed.substr(0, packed.size() - 3), "EARTH_PROTOCOL: packet truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = inflate_packet(c.packet);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error(), c.error);
    }
}

TEST(KeyholePackets, DatabaseRootCarriesItsEpochKeyAndCredits) {
    GlobeFixture globe;
    const RootForm form = globe.root_form();
    const std::string answer = GlobeFixture::root_answer(form);
    auto root = read_database_root(answer);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->id, sha256_hex(answer));
    EXPECT_EQ(root->epoch, GlobeFixture::kEpoch);
    EXPECT_EQ(root->key, globe.key());
    auto credits = form.credits;
    // Map insert keeps entries that are already there, so the expected map holds both kinds of
    // credit, with form.credits first.
    credits.insert(form.translated.begin(), form.translated.end());
    EXPECT_EQ(credits.at(7), "© CNES");
    EXPECT_EQ(root->providers, credits);

    RootForm plain = form;
    // A root without a key is accepted and gives an empty key, whereas a key that is present but
    // too short is refused below.
    plain.key.clear();
    auto unscrambled = read_database_root(GlobeFixture::root_answer(plain));
    ASSERT_TRUE(unscrambled) << unscrambled.error();
    EXPECT_TRUE(unscrambled->key.empty());

    struct Case {
        const char* name;
        std::function<void(RootForm&)> change;
        const char* error;
    };
    // A missing epoch and an epoch of 0 are refused alike.
    const Case cases[] = {
        {"no database version", [](RootForm& f) { f.versioned = false; }, "EARTH_PROTOCOL: legacy database version"},
        {"a version without epoch", [](RootForm& f) { f.epoch.reset(); }, "EARTH_PROTOCOL: legacy root epoch"},
        {"epoch 0", [](RootForm& f) { f.epoch = 0; }, "EARTH_PROTOCOL: legacy root epoch"},
        {"another encryption", [](RootForm& f) { f.encryption = 1; }, "EARTH_UNSUPPORTED: root encryption 1"},
        {"a key too short", [](RootForm& f) { f.key.resize(10); }, "EARTH_UNSUPPORTED: packet key too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so the faults do not add up.
        RootForm changed = form;
        c.change(changed);
        auto read = read_database_root(GlobeFixture::root_answer(changed));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    // Empty input is a valid protobuf message without fields, so the error is about missing data,
    // not about reading.
    EXPECT_EQ(read_database_root("").error(), "EARTH_PROTOCOL: database root without data");
    // The first byte opens field 3 with a length, and the second claims 127 bytes where none
    // follow.
    EXPECT_EQ(read_database_root("\x1a\x7f").error(), "EARTH_PROTOCOL: database root unreadable");
}

// Builds the message from the inside out, because a nested message is added as finished bytes. The
// field numbers have to match those read_quadtree_packet looks for.
std::string sparse_node(std::uint32_t index, std::uint32_t children, std::uint32_t layer_type,
                        std::vector<std::array<std::uint32_t, 3>> versions) {
    std::string dates, layer, node, sparse;
    protozero::pbf_writer d(dates);
    for (const auto& [date, epoch, provider] : versions) {
        std::string tile;
        protozero::pbf_writer t(tile);
        t.add_uint32(1, date);
        t.add_uint32(2, epoch);
        t.add_uint32(3, provider);
        d.add_message(1, tile);
    }
    protozero::pbf_writer l(layer);
    l.add_uint32(1, layer_type);
    l.add_message(4, dates);
    protozero::pbf_writer n(node);
    n.add_uint32(1, children);
    n.add_message(3, layer);
    protozero::pbf_writer s(sparse);
    s.add_uint32(3, index);
    s.add_message(4, node);
    return sparse;
}

// Gives the plain message only; packet_of still has to pack it before it can be read.
std::string packet(const std::vector<std::string>& nodes) {
    std::string plain;
    protozero::pbf_writer p(plain);
    p.add_uint32(1, 977);
    for (const auto& n : nodes) p.add_message(2, n);
    return plain;
}

TEST(KeyholePackets, QuadtreeNodesKeepTheirValidDatedVersions) {
    GlobeFixture globe;
    const std::uint32_t june = 1033934;
    // Of three versions one survives: the second has epoch 0, and the third packs 2019-02-30,
    // which is no calendar day. Bad versions are dropped without failing the packet.
    auto read = read_quadtree_packet(
        globe.packet_of(packet({sparse_node(0, 0b1010, 3, {{june, 977, 12}, {june + 1, 0, 12}, {2019 * 512 + 2 * 32 + 30, 1, 1}}),
                                sparse_node(84, 0, 0, {{june, 977, 12}})})),
        globe.key());
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(read->at(0).children, 0b1010u);
    EXPECT_EQ(read->at(0).dated, (std::vector<DateRecord>{{"2019-06-14", june, 977, 12}}));
    EXPECT_TRUE(read->at(84).dated.empty());  // dates of another layer type

    // Index 84 was accepted above, so 85 tests the first one beyond the limit. The other packet
    // names node 3 twice. Both fail the whole packet.
    for (const auto& nodes : {std::vector{sparse_node(85, 0, 3, {})}, std::vector{sparse_node(3, 0, 3, {}), sparse_node(3, 0, 3, {})}}) {
        auto refused = read_quadtree_packet(globe.packet_of(packet(nodes)), globe.key());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "EARTH_PROTOCOL: quadtree node out of form");
    }
    // Packed correctly, so it inflates, but its field 2 claims 127 bytes that are not there.
    EXPECT_EQ(read_quadtree_packet(globe.packet_of("\x12\x7f"), globe.key()).error(),
              "EARTH_PROTOCOL: quadtree packet unreadable");
    EXPECT_EQ(read_quadtree_packet("not a packet", globe.key()).error(), "EARTH_UNSUPPORTED: packet compression");
}

}  // namespace
}  // namespace tellan::earth_history
