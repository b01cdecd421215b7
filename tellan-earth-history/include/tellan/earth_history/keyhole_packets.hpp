// The globe service's packets. Each is scrambled with the key the database root carries,
// most are compressed behind a small header (a 32-bit magic number and the plain size,
// then a zlib stream), and inside lie protocol-buffer messages:
//
//   database root:  1 encryption type (0: the key's scrambling), 2 key bytes, 3 root data
//   root data:      3 provider {1 number, 2 credit {1 string id, 2 text}},
//                   8 translation table {1 entry {1 string id, 2 text}},
//                   13 database version {1 imagery epoch}
//   quadtree:       1 packet epoch, 2 node {3 number in the packet, 4 node:
//                   1 flags (bits 0-3: the children present), 3 layer {1 type (3: dated
//                   imagery), 2 epoch, 3 provider, 4 dates {1 dated version {1 packed date,
//                   2 epoch, 3 provider}}}}
//
// Failures are texts beginning with their kind: "EARTH_PROTOCOL:" for packets out of form,
// "EARTH_UNSUPPORTED:" for forms this client does not read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/earth_history/keyhole_records.hpp"

namespace tellan::earth_history {

inline constexpr std::uint32_t kPacketMagic = 0x7468DEAD;
// A key of fewer bytes cannot carry the scrambling's offsets; no key means no scrambling.
inline constexpr std::size_t kShortestKey = 24;

// Scrambles or unscrambles in place (the step is its own inverse).
void unscramble(std::string& bytes, const std::vector<std::uint8_t>& key);
// The plain bytes of a compressed packet.
std::expected<std::string, std::string> inflate_packet(std::string_view packet);

// The root of a database root response as received: its id (the SHA-256 of the bytes),
// epoch, key and provider credits. A root without a database version fails with
// "EARTH_PROTOCOL: legacy database version", one whose epoch is missing or 0 with
// "EARTH_PROTOCOL: legacy root epoch".
std::expected<Root, std::string> read_database_root(std::string_view response);

struct QuadtreeNode {
    std::uint32_t children = 0;     // bit d: the child of digit d exists
    std::vector<DateRecord> dated;  // the valid dated imagery versions, as listed
};
// The nodes of one quadtree packet by their number in it.
using QuadtreePacket = std::map<std::uint32_t, QuadtreeNode>;
std::expected<QuadtreePacket, std::string> read_quadtree_packet(std::string_view response,
                                                                const std::vector<std::uint8_t>& key);

}  // namespace tellan::earth_history
