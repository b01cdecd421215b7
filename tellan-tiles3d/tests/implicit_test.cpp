// Implicit tiling: subtree files, availability, metadata, the expansion of quadtrees and
// octrees, and whole downloads of implicit tilesets from a loopback server.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <map>
#include <numbers>
#include <set>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/bundle_download.hpp"
#include "tellan/tiles3d/implicit.hpp"
#include "tellan/tiles3d/rewrite.hpp"
#include "nginx_site.hpp"
#include "tiles3d_fixtures.hpp"

namespace tellan::tiles3d {
namespace {

namespace stdfs = std::filesystem;
using testing::glb2;
using testing::NginxSite;
using testing::TilesetServer;

// A text that fails to parse is recorded as a test failure, but the test goes on with a default
// Value, because gtest's fatal ASSERT macros can't be used in a function that returns something.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Writes the low byte first, whatever the byte order of the machine, as subtree headers need. The
// value 258 becomes 02 01 followed by six zero bytes.
void append_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A binary subtree file: header, JSON chunk as given, binary chunk.
std::string subtree_file(const std::string& json, const std::string& binary = "", std::uint32_t version = 1) {
    // The header is 24 bytes: the magic, a 32-bit version and two 64-bit chunk lengths. The
    // lengths come from the strings as given and no padding is added, so the result is consistent
    // with itself. Tests that want a mismatch add a byte or cut the result afterwards.
    std::string out = "subt";
    testing::append_word(out, version);
    append_u64(out, json.size());
    append_u64(out, binary.size());
    return out + json + binary;
}

// Bits least significant first, as availability bitstreams store them.
std::string bitstream(const std::vector<int>& set_bits, std::size_t bytes) {
    std::string out(bytes, '\0');
    // Bit b sits in byte b / 8 under the mask 1 << (b % 8), so bits {0, 2, 4} in one byte give
    // 0x15 and bits {0, 15} in two bytes give 0x01 0x80. A bit must lie below bytes * 8, since the
    // string isn't grown here.
    for (int b : set_bits) out[b / 8] = static_cast<char>(out[b / 8] | (1 << (b % 8)));
    return out;
}

// An expansion over a map of addresses to answers, recording what it fetched.
struct Fixture {
    std::map<std::string, std::string> files;
    std::vector<std::string> fetched;
    SelectionArea area;
    ImplicitContext context;
    // The context points back into this object: selection_area holds the address of `area`, and
    // the fetch lambda captures `this`. A Fixture must therefore stay where it was built; a copy
    // or a move would leave both pointing at the old one.
    Fixture() {
        // The root address has a query and the base address has none, so a fetched address shows
        // by itself whether the query was carried along. Files stored with put() have no query and
        // match the requests made without it.
        context.root_url = "https://h.test/set/tileset.json?k=1";
        context.base_url = "https://h.test/set/tileset.json";
        context.selection_area = &area;
        context.fetch = [this](const std::string& url) -> std::expected<std::string, std::string> {
            // Recorded before the lookup, so addresses that end in a 404 are listed too. Tests
            // that compare `fetched` thereby see requests for files they didn't provide.
            fetched.push_back(url);
            auto it = files.find(url);
            if (it == files.end()) return std::unexpected("3D Tiles server returned HTTP 404");
            return it->second;
        };
    }
    void put(const std::string& path, std::string bytes) { files["https://h.test/set/" + path] = std::move(bytes); }
    // Parses the tile and expands it in place, returning the changed tile or the expansion's
    // message. Counters such as tiles_produced stay in `context`, where a test can read them after
    // the call.
    std::expected<json::Value, std::string> expand(const std::string& tile_json) {
        json::Value tile = parsed(tile_json);
        if (auto done = expand_implicit_tiles(context, tile, kIdentity, 0); !done) return std::unexpected(done.error());
        return tile;
    }
};

// With three available levels and two per subtree, the root subtree covers levels 0 and 1, and
// level 2 needs child subtrees named by level, x and y. The region is 0.04 radians wide, so tiles
// are 0.02 wide on level 1 and 0.01 on level 2.
constexpr const char* kQuadRoot =
    R"({"boundingVolume":{"region":[0,0,0.04,0.04,0,10]},"geometricError":512,"refine":"ADD",
        "content":{"uri":"c/{level}/{x}/{y}.glb"},
        "implicitTiling":{"subdivisionScheme":"QUADTREE","availableLevels":3,"subtreeLevels":2,
                          "subtrees":{"uri":"s/{level}/{x}/{y}.subtree"}}})";

TEST(ImplicitSubtree, ParsingBinaryAndJsonFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: parses
    };
    const std::string json = R"({"tileAvailability":{"constant":1}})";
    // The JSON length is 2^64 - 11 and the binary length 20, so their 64-bit sum wraps round to 9.
    // The parser must report the overflow itself instead of comparing a wrapped total with the
    // size of the file.
    std::string overflow = "subt";
    testing::append_word(overflow, 1);
    append_u64(overflow, ~0ULL - 10);
    append_u64(overflow, 20);
    // The cases fix which check answers first. Fewer than four bytes can't hold the magic, so
    // "sub" is taken as JSON and fails there, while the bare magic fails on its version. A file
    // cut at 20 bytes still has its version but lacks part of the lengths. Spaces inside the
    // declared JSON chunk pass, but one space behind the declared end doesn't.
    const std::vector<Case> cases{
        {"json file", json, ""},
        {"short json", "{}", ""},
        {"not json", "sub", "Invalid subtree JSON"},
        {"binary", subtree_file(json, "ab"), ""},
        {"version 2", subtree_file(json, "", 2), "Invalid subtree version"},
        {"magic only", "subt", "Invalid subtree version"},
        {"header cut", subtree_file(json).substr(0, 20), "Truncated subtree header"},
        {"overflow", overflow, "Subtree length overflow"},
        {"one byte more", subtree_file(json) + " ", "Subtree declared length does not match bytes"},
        {"empty json chunk", subtree_file(""), "Invalid subtree JSON chunk"},
        {"trailing spaces", subtree_file(json + "   "), ""},
    };
    for (const auto& c : cases) {
        auto file = parse_subtree(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(file) << c.name << ": " << file.error();
            // The file "{}" is let through by its bytes, as it is the one accepted case without a
            // tileAvailability member.
            EXPECT_TRUE(file->json.find("tileAvailability") || c.bytes == "{}") << c.name;
        } else {
            ASSERT_FALSE(file) << c.name;
            EXPECT_EQ(file.error(), c.error) << c.name;
        }
    }
    // The binary chunk starts right behind the JSON chunk and comes back unchanged, without any
    // alignment bytes being expected between the two.
    EXPECT_EQ(parse_subtree(subtree_file(json, "ab"))->binary, "ab");
}

TEST(ImplicitSubtree, BuffersViewsAndTheirRefusals) {
    struct Case {
        const char* name;
        std::string json;
        std::string binary;
        std::string error;
        std::vector<std::string> views;
    };
    // Negative and fractional byteOffsets count as 0, so the views of "abcd" are "ab", "a" and
    // "cd". The overflow case has offset 2^64 - 1 and length 1, whose wrapped sum of 0 would
    // otherwise seem to fit the empty buffer. A buffer without a uri takes its bytes from the
    // binary chunk, and just the first buffer may do so.
    const std::vector<Case> cases{
        {"empty internal buffer", R"({"buffers":[{"byteLength":0}]})", "", "", {}},
        {"internal buffer cut", R"({"buffers":[{"byteLength":1}]})", "", "Truncated subtree buffer", {}},
        {"second internal", R"({"buffers":[{"byteLength":0},{"byteLength":0}]})", "", "Only first subtree buffer may be internal", {}},
        {"no length", R"({"buffers":[{}]})", "", "Subtree buffer length missing", {}},
        {"odd offsets start at 0", R"({"buffers":[{"byteLength":4}],"bufferViews":[{"buffer":0,"byteOffset":-5,"byteLength":2},{"buffer":0,"byteOffset":2.5,"byteLength":1},{"buffer":0,"byteOffset":2,"byteLength":2}]})",
         "abcd", "", {"ab", "a", "cd"}},
        {"external buffer", R"({"buffers":[{"uri":"../../../b/x.bin","byteLength":3}],"bufferViews":[{"buffer":0,"byteOffset":1,"byteLength":2}]})", "", "", {"yz"}},
        {"view past buffer", R"({"buffers":[{"byteLength":2}],"bufferViews":[{"buffer":0,"byteOffset":1,"byteLength":2}]})", "ab", "Subtree view exceeds its buffer", {}},
        {"view index missing", R"({"buffers":[{"byteLength":0}],"bufferViews":[{"byteLength":0}]})", "", "Subtree buffer index missing", {}},
        {"view buffer missing", R"({"bufferViews":[{"buffer":0,"byteLength":0}]})", "", "Subtree buffer missing", {}},
        {"view length missing", R"({"buffers":[{"byteLength":0}],"bufferViews":[{"buffer":0}]})", "", "Subtree buffer view length missing", {}},
        {"view overflow", R"({"buffers":[{"byteLength":0}],"bufferViews":[{"buffer":0,"byteOffset":18446744073709551615,"byteLength":1}]})", "", "Subtree view length overflow", {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The address {1, 0, 1, 0} is level 1, x 0, y 1, which the template turns into
        // s/1/0/1.subtree. From there "../../../b/x.bin" climbs out of 0, 1 and s to set/b/x.bin,
        // so external buffers are resolved against the subtree's own address and not the
        // tileset's.
        f.put("s/1/0/1.subtree", subtree_file(c.json, c.binary));
        f.put("b/x.bin", "xyz");
        auto subtree = load_subtree({1, 0, 1, 0}, "s/{level}/{x}/{y}.subtree", f.context);
        if (c.error.empty()) {
            ASSERT_TRUE(subtree) << c.name << ": " << subtree.error();
            EXPECT_EQ((*subtree)->views, c.views) << c.name;
        } else {
            ASSERT_FALSE(subtree) << c.name;
            EXPECT_EQ(subtree.error(), c.error) << c.name;
        }
    }
    // The subtree and its external buffer are both implicit resources, within one limit; the
    // root's query travels with them.
    Fixture f;
    f.context.options.carry_query = true;
    f.context.options.max_subtree_resources = 1;
    // Stored with ?k=1, so the subtree is found only if carry_query puts the root's query on the
    // request.
    f.files["https://h.test/set/s/0/0/0.subtree?k=1"] = R"({"buffers":[{"uri":"x.bin","byteLength":1}]})";
    auto limited = load_subtree({}, "s/{level}/{x}/{y}.subtree", f.context);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "Implicit subtree resources exceed configured limit");
    // The subtree uses up the limit of one, so its buffer is refused before a request goes out and
    // just one address is recorded. The counter still reads 2, because it is raised for the
    // refused resource as well.
    EXPECT_EQ(f.fetched, (std::vector<std::string>{"https://h.test/set/s/0/0/0.subtree?k=1"}));
    EXPECT_EQ(f.context.resources_fetched, 2u);
}

TEST(ImplicitSubtree, AvailabilityRanksAndIndices) {
    // In view 0 the second byte is 0x02, so bit 9 is the one set bit among 16. View 1 has its
    // eight bits set. The lengths are given because the first literal starts with a zero byte,
    // which would end a plain C string.
    const std::vector<std::string> views{std::string("\x00\x02", 2), std::string("\xff", 1)};
    struct Case {
        const char* availability;
        std::uint64_t index;
        std::string bit;  // "1", "0" or the message
        std::string rank;
    };
    // The rank is the number of set bits before the index. It therefore works one past the end, at
    // 16, where the bit itself is out of reach, and fails at 17, which would need bit 16. At index
    // 0 nothing is counted, so even a bad constant or a missing view gives 0. A "bufferView"
    // member serves in place of "bitstream", but not when "bitstream" is present with a wrong
    // type.
    const std::vector<Case> cases{
        {R"({"constant":1})", 7, "1", "7"},
        {R"({"constant":0})", 7, "0", "0"},
        {R"({"constant":2})", 3, "Invalid availability constant", "Invalid availability constant"},
        {R"({"constant":2})", 0, "Invalid availability constant", "0"},
        {R"({"bitstream":0})", 9, "1", "0"},
        {R"({"bitstream":0})", 10, "0", "1"},
        {R"({"bitstream":0})", 16, "Availability bitstream truncated", "1"},
        {R"({"bitstream":0})", 17, "Availability bitstream truncated", "Availability bitstream truncated"},
        {R"({"bufferView":1})", 5, "1", "5"},
        {R"({"bitstream":"0","bufferView":0})", 9, "Availability bitstream missing", "Availability bitstream missing"},
        {R"({"bitstream":2})", 0, "Availability bitstream missing", "0"},
        {R"(7)", 1, "Availability bitstream missing", "Availability bitstream missing"},
    };
    // The two functions return different types, a bool and a count. Turning both into text, with
    // the message standing for a failure, lets one table hold values and errors alike.
    auto text = [](const auto& r) -> std::string {
        if (!r) return r.error();
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) return *r ? "1" : "0";
        else return std::to_string(*r);
    };
    for (const auto& c : cases) {
        const json::Value a = parsed(c.availability);
        EXPECT_EQ(text(availability_bit(a, c.index, views)), c.bit) << c.availability << " @" << c.index;
        EXPECT_EQ(text(availability_rank(a, c.index, views)), c.rank) << c.availability << " @" << c.index;
    }
    // A single object counts as a list of one and a missing member as an empty list, so callers
    // can handle both forms of contentAvailability in the same way.
    EXPECT_EQ(content_availability_list(parsed(R"({"contentAvailability":{"constant":1}})")).size(), 1u);
    EXPECT_EQ(content_availability_list(parsed(R"({"contentAvailability":[{"constant":1},{"constant":0}]})")).size(), 2u);
    EXPECT_TRUE(content_availability_list(parsed("{}")).empty());

    // Octree, level 2 inside the subtree, local x 1, y 2, z 3: 9 shallower tiles + 0b110101.
    EXPECT_EQ(tile_availability_index({2, 1, 2, 3}, 3, 3), 62u);
    // The shallower tiles are 1 + 8 = 9, and 0b110101 is 53, which makes 62. The index is local to
    // the subtree, so a tile on level 5 with three levels per subtree is counted as level 5 % 3 =
    // 2.
    EXPECT_EQ(tile_availability_index({5, 1, 2, 3}, 3, 3), 62u);  // level 5 is level 2 of its subtree
    EXPECT_EQ(tile_availability_index({0, 0, 0, 0}, 2, 4), 0u);
    EXPECT_EQ(tile_availability_index({1, 1, 1, 0}, 2, 4), 4u);
    // Child subtrees lie on one level, so their index is the interleaved position alone, with no
    // offset for shallower tiles. With x = 0b11 and y = 0b10, the bits taken as y, x pairs from
    // the top give 11 then 01.
    EXPECT_EQ(child_subtree_index({2, 3, 2, 0}, 2, 2), 0b1101u);
    EXPECT_EQ(expand_template("{level}/{x}/{y}/{z}.subtree", {3, 5, 2, 0}), "3/5/2/0.subtree");
    // A placeholder may occur more than once. Unknown names and a capital {Z} are left in the text
    // as they are, without an error.
    EXPECT_EQ(expand_template("t/{x}{x}/{other}/{Z}", {1, 12, 0, 0}), "t/1212/{other}/{Z}");
}

TEST(ImplicitExpansion, RootSettingsAreChecked) {
    struct Case {
        std::string settings;  // members of implicitTiling
        std::string volume;
        std::string error;
    };
    const std::string subtrees = R"("subtrees":{"uri":"s/{level}.subtree"})";
    const std::string quad = R"("subdivisionScheme":"QUADTREE",)";
    const std::string box = R"({"box":[0,0,0,1,0,0,0,1,0,0,0,1]})";
    // The cases pin the limits from both sides: 0 and 32 available levels are refused and 31 is
    // accepted; 11 levels per subtree are refused and 10 accepted. A "maximumLevel" member is
    // accepted where availableLevels is missing. Box and region arrays are checked for their
    // length, and box entries for being numbers, so "1" as text is refused.
    const std::vector<Case> cases{
        {R"("subdivisionScheme":"TRIANGLES","availableLevels":1,"subtreeLevels":1,)" + subtrees, box, "Unknown implicit subdivision scheme"},
        {quad + R"("subtreeLevels":1,)" + subtrees, box, "Implicit availableLevels missing"},
        {quad + R"("availableLevels":1,)" + subtrees, box, "Implicit subtreeLevels missing"},
        {quad + R"("availableLevels":0,"subtreeLevels":1,)" + subtrees, box, "Implicit tree levels exceed supported integer addressing"},
        {quad + R"("availableLevels":32,"subtreeLevels":1,)" + subtrees, box, "Implicit tree levels exceed supported integer addressing"},
        {quad + R"("availableLevels":3,"subtreeLevels":11,)" + subtrees, box, "Implicit tree levels exceed supported integer addressing"},
        {quad + R"("availableLevels":1,"subtreeLevels":1,)" + subtrees, R"({"sphere":[0,0,0,1]})", "Implicit tiling requires a region, box or S2 bounding volume"},
        {quad + R"("availableLevels":1,"subtreeLevels":1,"subtrees":{"uri":3})", box, "Implicit subtree template missing"},
        {quad + R"("availableLevels":1,"subtreeLevels":1,)" + subtrees, R"({"region":[0,0,1,1,0]})", "Implicit region requires six values"},
        {quad + R"("availableLevels":1,"subtreeLevels":1,)" + subtrees, R"({"box":[0,0,0,1,0,0,0,1,0,0,0]})", "Implicit box requires twelve values"},
        {quad + R"("availableLevels":1,"subtreeLevels":1,)" + subtrees, R"({"box":[0,0,0,1,0,0,0,1,0,0,0,"1"]})", "Invalid implicit box"},
        {quad + R"("maximumLevel":4,"subtreeLevels":10,)" + subtrees, box, ""},
        {quad + R"("availableLevels":31,"subtreeLevels":10,)" + subtrees, box, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        // A subtree with no available tile, so that the accepted settings end after this one file
        // even when they declare 31 levels.
        f.put("s/0.subtree", R"({"tileAvailability":{"constant":0}})");
        auto out = f.expand(R"({"geometricError":1,"boundingVolume":)" + c.volume + R"(,"implicitTiling":{)" + c.settings + "}}");
        if (c.error.empty()) {
            EXPECT_TRUE(out) << c.settings << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.settings;
            EXPECT_EQ(out.error(), c.error) << c.settings;
        }
    }
    Fixture f;
    // A null implicitTiling still marks the tile as an implicit root, so it is refused for its
    // missing scheme and not passed over as an explicit tile.
    EXPECT_EQ(f.expand(R"({"implicitTiling":null})").error(), "Unknown implicit subdivision scheme");
    EXPECT_EQ(f.expand(R"({"geometricError":1,"implicitTiling":{)" + quad + R"("availableLevels":1,"subtreeLevels":1,)" + subtrees + "}}").error(),
              "Implicit bounding volume missing");
    EXPECT_EQ(f.expand(R"({"boundingVolume":)" + box + R"(,"implicitTiling":{)" + quad + R"("availableLevels":1,"subtreeLevels":1,)" + subtrees + "}}").error(),
              "Implicit geometric error missing");
}

TEST(ImplicitExpansion, QuadtreeWithBitstreamsAndChildSubtrees) {
    Fixture f;
    // Root subtree (levels 0-1): every tile, content on the root and on tiles x=1 of level 1
    // (availability indices 2 and 4); child subtrees at level 2 for (2,0,0) and (2,3,3) only.
    const std::string json = R"({"buffers":[{"byteLength":3}],"bufferViews":[{"buffer":0,"byteLength":1},{"buffer":0,"byteOffset":1,"byteLength":2}],
        "tileAvailability":{"constant":1},"contentAvailability":[{"bitstream":0}],"childSubtreeAvailability":{"bitstream":1}})";
    // The binary chunk is three bytes: one for content bits 0, 2 and 4, then two for the 16 child
    // subtrees. Bits 0 and 15 are the first and last places on level 2, which are (0,0) and (3,3)
    // in the 4 by 4 grid.
    f.put("s/0/0/0.subtree", subtree_file(json, bitstream({0, 2, 4}, 1) + bitstream({0, 15}, 2)));
    f.put("s/2/0/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
    f.put("s/2/3/3.subtree", R"({"tileAvailability":{"constant":0},"contentAvailability":{"constant":0}})");
    auto tile = f.expand(kQuadRoot);
    ASSERT_TRUE(tile) << tile.error();
    const auto& root = *tile;
    EXPECT_FALSE(root.find("implicitTiling"));
    EXPECT_EQ(root["refine"].as_string(), "ADD");
    EXPECT_EQ(root["geometricError"].to_f64(), 512.0);
    EXPECT_EQ(root["content"]["uri"].as_string(), "c/0/0/0.glb");
    const auto& level1 = root["children"].as_array();
    ASSERT_EQ(level1.size(), 4u);
    // Children in order (0,0), (1,0), (0,1), (1,1); content on x = 1 only.
    EXPECT_FALSE(level1[0].find("content"));
    EXPECT_EQ(level1[1]["content"]["uri"].as_string(), "c/1/1/0.glb");
    EXPECT_FALSE(level1[2].find("content"));
    EXPECT_EQ(level1[3]["content"]["uri"].as_string(), "c/1/1/1.glb");
    // The geometric error halves with each level down: 512 at the root, 256 here and 128 on level
    // 2.
    EXPECT_EQ(level1[1]["geometricError"].to_f64(), 256.0);
    // The tile (1, 0) is the south-east quarter of the root's region. Its bounds are computed, so
    // they print as decimals such as 0.0, and the heights stay whole because a quadtree doesn't
    // split them.
    EXPECT_EQ(compact_json(level1[1]["boundingVolume"]), R"({"region":[0.02,0.0,0.04,0.02,0.0,10.0]})");
    // Only (2,0,0) has a subtree with tiles; (2,3,3) is fetched but has none; the clear bits
    // are never fetched.
    ASSERT_EQ(level1[0]["children"].as_array().size(), 1u);
    EXPECT_EQ(level1[0]["children"].as_array()[0]["content"]["uri"].as_string(), "c/2/0/0.glb");
    EXPECT_EQ(level1[0]["children"].as_array()[0]["geometricError"].to_f64(), 128.0);
    // A tile without children has no "children" member at all, and not an empty array. This one's
    // child subtree was fetched but offered no tile.
    EXPECT_FALSE(level1[3].find("children"));
    EXPECT_EQ(f.fetched, (std::vector<std::string>{"https://h.test/set/s/0/0/0.subtree", "https://h.test/set/s/2/0/0.subtree",
                                                   "https://h.test/set/s/2/3/3.subtree"}));
    // One root, four tiles on level 1 and one on level 2. The fetched subtree without tiles adds
    // nothing.
    EXPECT_EQ(f.context.tiles_produced, 6u);
}

TEST(ImplicitExpansion, AreaLimitsAndRootFallback) {
    // An area over the west half: tiles of the east half and their subtrees are not reached.
    {
        Fixture f;
        // The bounds are in degrees while tile regions are in radians. A level 2 tile is 0.01
        // radians, about 0.573 degrees, so an east edge of 0.5 stays in the first column. The
        // fourth row starts at 0.03 radians, about 1.72 degrees, so a north edge of 2.2 reaches
        // all four rows.
        f.area.bounds = core::Extent{0.0, 0.0, 0.5, 2.2};
        f.put("s/0/0/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1},"childSubtreeAvailability":{"constant":1}})");
        f.put("s/2/0/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
        f.put("s/2/0/1.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
        f.put("s/2/0/2.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
        f.put("s/2/0/3.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
        auto tile = f.expand(kQuadRoot);
        ASSERT_TRUE(tile) << tile.error();
        // The root subtree and the four of column x = 0. East of it no subtree file exists, so a
        // request for one would appear in this list with a 404 as its answer.
        EXPECT_EQ(f.fetched.size(), 5u);
        for (const auto& url : f.fetched) EXPECT_TRUE(url.find("/s/2/0/") != std::string::npos || url.ends_with("0/0/0.subtree")) << url;
        EXPECT_EQ((*tile)["children"].as_array().size(), 2u);  // (1,0,0) and (1,0,1)
    }
    // Nothing available: the root stays, stripped of its contents, settings and children.
    {
        Fixture f;
        f.put("s/0/0/0.subtree", R"({"tileAvailability":{"constant":0}})");
        std::string root = kQuadRoot;
        // Inserted right behind the opening brace, so the implicit root also has an explicit child
        // and two extensions. The child and the implicit extension have to go, while the unrelated
        // extension must survive.
        root.insert(1, R"("children":[{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":1}],"extensions":{"3DTILES_implicit_tiling":{},"other":{}},)");
        auto tile = f.expand(root);
        ASSERT_TRUE(tile) << tile.error();
        EXPECT_EQ(compact_json(*tile),
                  R"({"boundingVolume":{"region":[0,0,0.04,0.04,0,10]},"extensions":{"other":{}},"geometricError":512,"refine":"ADD"})");
    }
    // Two produced tiles against a limit of one.
    {
        Fixture f;
        // The limit for fetched resources also bounds the tiles produced. The one subtree fits
        // within it, and the second tile goes over.
        f.context.options.max_subtree_resources = 1;
        f.put("s/0/0/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
        auto tile = f.expand(kQuadRoot);
        ASSERT_FALSE(tile);
        EXPECT_EQ(tile.error(), "Expanded implicit tiles exceed configured resource limit");
    }
    // A malformed subtree ends the expansion with its message; so do missing content entries.
    {
        Fixture f;
        f.put("s/0/0/0.subtree", subtree_file(R"({"tileAvailability":{"constant":1}})") + "x");
        EXPECT_EQ(f.expand(kQuadRoot).error(), "Subtree declared length does not match bytes");
        // Replaces the file under the same address. The root has a content template here, so a
        // subtree that offers tiles without saying which contents exist is refused.
        f.put("s/0/0/0.subtree", R"({"tileAvailability":{"constant":1}})");
        EXPECT_EQ(f.expand(kQuadRoot).error(), "Missing implicit content availability");
    }
    // Explicit depth beyond 128 levels, once any implicit root lies in the tree.
    {
        Fixture f;
        std::string deep = R"({"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":1})";
        // Wraps the innermost tile 129 times, which puts it 129 levels below the root and past the
        // limit of 128.
        for (int i = 0; i < 129; ++i) deep = R"({"geometricError":1,"children":[)" + deep + "]}";
        // Parsed directly with a nesting limit of 400, because the 129 wrappers nest an object and
        // an array apiece. That makes 258 levels of JSON, and the innermost tile adds three more.
        json::Value tile = *json::parse(deep, 400);
        auto done = expand_implicit_tiles(f.context, tile, kIdentity, 0);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "Implicit tileset tree exceeds 128 levels");
    }
}

TEST(ImplicitExpansion, OctreeBoxesAndRegionsAcrossTheAntimeridian) {
    Fixture f;
    // Octree, subtree of 2 levels: the root and children 1 and 6 (indices 2 and 7).
    f.put("s/0.subtree", subtree_file(R"({"buffers":[{"byteLength":2}],"bufferViews":[{"buffer":0,"byteLength":2}],
        "tileAvailability":{"bitstream":0},"contentAvailability":[{"constant":0},{"bitstream":0}]})",
                                      bitstream({0, 2, 7}, 2)));
    // The single "content" comes first in the list of contents and "contents" follow it, matching
    // the availability entries by position. The first entry is constant 0, so the a/ template is
    // not used; the b/ template follows the bitstream. The subtree template is given as "url",
    // which is accepted like "uri".
    auto tile = f.expand(R"({"boundingVolume":{"box":[0,0,0,2,0,0,0,2,0,0,0,2],"sphere":[0,0,0,4]},"geometricError":8,
        "content":{"uri":"a/{level}-{x}-{y}-{z}.b3dm"},"contents":[{"uri":"b/{level}-{x}-{y}-{z}.glb","group":0}],
        "implicitTiling":{"subdivisionScheme":"OCTREE","availableLevels":2,"subtreeLevels":2,"subtrees":{"url":"s/{level}.subtree"}}})");
    ASSERT_TRUE(tile) << tile.error();
    // With one content left it is written as a single "content" object, and its other members,
    // here "group", are kept from the template.
    EXPECT_EQ(compact_json((*tile)["content"]), R"({"group":0,"uri":"b/0-0-0-0.glb"})");
    ASSERT_EQ((*tile)["children"].as_array().size(), 2u);
    const auto& one = (*tile)["children"].as_array()[0];
    const auto& six = (*tile)["children"].as_array()[1];
    // The parent's half axes of 2 shrink to 1 and the centre moves by 1 along every axis, up where
    // the child's coordinate is 1. Child 1 is x = 1, y = 0, z = 0. The root's sphere is not
    // carried into the children, whose box alone describes them.
    EXPECT_EQ(compact_json(one["boundingVolume"]), R"({"box":[1.0,-1.0,-1.0,1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0]})");
    EXPECT_EQ(one["content"]["uri"].as_string(), "b/1-1-0-0.glb");
    EXPECT_EQ(compact_json(six["boundingVolume"]), R"({"box":[-1.0,1.0,1.0,1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0]})");
    EXPECT_EQ(six["geometricError"].to_f64(), 4.0);

    // Quadtree boxes keep the third axis; regions across the antimeridian wrap.
    Fixture q;
    q.put("s/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":0}})");
    auto quad = q.expand(R"({"boundingVolume":{"region":[3.0,0,-3.0,1,0,100]},"geometricError":2,"content":{"uri":"x"},
        "implicitTiling":{"subdivisionScheme":"QUADTREE","availableLevels":2,"subtreeLevels":2,"subtrees":{"uri":"s/{level}.subtree"}}})");
    ASSERT_TRUE(quad) << quad.error();
    const auto& east = (*quad)["children"].as_array()[1]["boundingVolume"]["region"].as_array();
    // From 3.0 eastwards to -3.0 the way round is 2 pi - 6, about 0.283 radians, and a child gets
    // half of that. The east child thus starts at 3.0 + 0.1416, which is pi. As pi and -pi are the
    // same meridian, the check on its west edge ignores the sign.
    const double width = (2 * std::numbers::pi - 6) / 2;
    EXPECT_NEAR(std::fabs(east[0].to_f64()), 3.0 + width, 1e-12);  // about pi, either side
    EXPECT_NEAR(east[2].to_f64(), -3.0, 1e-12);
    // The upper height is still the root's 100, since a quadtree divides the ground area and
    // leaves the height range whole.
    EXPECT_EQ(east[5].to_f64(), 100.0);
    Fixture b;
    b.put("s/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":0},"childSubtreeAvailability":{"constant":0}})");
    // The volume has a box and a region, and the result keeps the region alone, so the region
    // takes precedence. With one level per subtree the root subtree holds just the root, and level
    // 1 would have to come from a child subtree.
    auto boxes = b.expand(R"({"boundingVolume":{"box":[0,0,0,2,0,0,0,2,0,0,0,2],"region":[0,0,1,1,0,1]},"geometricError":2,"content":{"uri":"x"},
        "implicitTiling":{"subdivisionScheme":"QUADTREE","availableLevels":2,"subtreeLevels":1,"subtrees":{"uri":"s/{level}.subtree"}}})");
    ASSERT_TRUE(boxes) << boxes.error();
    EXPECT_FALSE(boxes->find("children"));  // no child subtree: nothing below
    EXPECT_EQ(compact_json((*boxes)["boundingVolume"]), R"({"region":[0.0,0.0,1.0,1.0,0.0,1.0]})");
}

TEST(ImplicitExpansion, S2OctreesAndCancellation) {
    Fixture f;
    f.put("s/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":0}})");
    auto tile = f.expand(R"({"boundingVolume":{"extensions":{"3DTILES_bounding_volume_S2":{"token":"1","minimumHeight":0,"maximumHeight":100}},"extras":{"k":1}},
        "geometricError":2,"content":{"uri":"x"},
        "implicitTiling":{"subdivisionScheme":"OCTREE","availableLevels":2,"subtreeLevels":2,"subtrees":{"uri":"s/{level}.subtree"}}})");
    ASSERT_TRUE(tile) << tile.error();
    const auto& children = (*tile)["children"].as_array();
    ASSERT_EQ(children.size(), 8u);
    std::set<std::string> tokens;
    // Children 0 to 3 and 4 to 7 are the lower and upper halves of the height range, 0 to 50 and
    // 50 to 100. A child and the one four places later share a cell, so eight tiles have four
    // distinct tokens.
    for (std::size_t c = 0; c < 8; ++c) {
        const auto& volume = children[c]["boundingVolume"];
        const auto& s2 = volume["extensions"]["3DTILES_bounding_volume_S2"];
        tokens.insert(s2["token"].as_string());
        EXPECT_EQ(s2["minimumHeight"].to_f64(), c < 4 ? 0.0 : 50.0) << c;
        EXPECT_EQ(s2["maximumHeight"].to_f64(), c < 4 ? 50.0 : 100.0) << c;
        EXPECT_EQ(volume["extras"]["k"].as_u64(), 1u);  // the root volume's other members stay
        EXPECT_EQ(s2["token"], children[c % 4]["boundingVolume"]["extensions"]["3DTILES_bounding_volume_S2"]["token"]);
    }
    EXPECT_EQ(tokens.size(), 4u);

    Fixture cancelled;
    // Already set before the expansion begins, which shows that the flag is looked at before the
    // first subtree is requested.
    std::atomic<bool> cancel{true};
    cancelled.context.cancel = &cancel;
    cancelled.put("s/0/0/0.subtree", R"({"tileAvailability":{"constant":1}})");
    EXPECT_EQ(cancelled.expand(kQuadRoot).error(), "3D Tiles download cancelled");
    EXPECT_TRUE(cancelled.fetched.empty());
}

TEST(ImplicitMetadata, PropertyTablesAndSemantics) {
    Fixture f;
    f.context.schema = parsed(R"({"classes":{"Height":{"properties":{
        "h":{"type":"SCALAR","componentType":"UINT8","semantic":"TILE_GEOMETRIC_ERROR"},
        "v":{"type":"VEC3","componentType":"UINT8"},
        "flag":{"type":"BOOLEAN"},
        "name":{"type":"STRING"},
        "kind":{"type":"ENUM","enumType":"Kind"},
        "pair":{"type":"SCALAR","componentType":"FLOAT32","array":true,"count":2},
        "list":{"type":"SCALAR","componentType":"UINT8","array":true},
        "top":{"type":"SCALAR","componentType":"UINT8","normalized":true,"scale":10,"offset":1,"semantic":"TILE_MAXIMUM_HEIGHT"}}}},
        "enums":{"Kind":{"values":[{"name":"low","value":1},{"name":"high","value":2}]}}})");
    auto subtree = std::make_shared<Subtree>();
    // Builds little-endian 16-bit values, low byte first, to match the enum column.
    auto u16 = [](std::initializer_list<int> v) {
        std::string out;
        for (int x : v) out += {static_cast<char>(x & 0xff), static_cast<char>(x >> 8)};
        return out;
    };
    // Copies the floats as they lie in memory, so the bytes are little-endian only on a
    // little-endian machine.
    auto f32 = [](std::initializer_list<float> v) {
        std::string out;
        for (float x : v) out.append(reinterpret_cast<const char*>(&x), 4);
        return out;
    };
    // The views are addressed by position from the property tables below. View 2 is 0x02, so the
    // flag is false in row 0 and true in row 1. View 4 holds the string offsets 0, 2 and 4, which
    // cut view 3 into "ab" and the two-byte "é". View 8 holds the array offsets 0, 2 and 3, so the
    // lists are [9,8] and [7]. View 10 is not valid UTF-8.
    subtree->views = {std::string("\x05\x07", 2), std::string("\x01\x02\x03\x04\x05\x06", 6), std::string("\x02", 1),
                      "ab\xc3\xa9", std::string("\x00\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00", 12), u16({2, 1}),
                      f32({0, 0, 1.5f, 2.5f}), std::string("\x09\x08\x07", 3), std::string("\x00\x02\x03", 3),
                      std::string("\xff\x00", 2), "\xff\xfe"};
    subtree->json = parsed(R"({"propertyTables":[{"class":"Height","count":2,"properties":{
        "h":{"values":0},"v":{"values":1},"flag":{"values":2},"name":{"values":3,"stringOffsets":4},
        "kind":{"values":5},"pair":{"values":6},"list":{"values":7,"arrayOffsets":8,"arrayOffsetType":"UINT8"},"top":{"values":9}}},
        {"class":"Height","count":1,"properties":{"h":{"values":0,"scale":2}}},
        {"class":"Height","count":1,"properties":{"name":{"values":10,"stringOffsets":4}}},
        {"class":"Nope","count":1},{"count":1}]})");
    auto row1 = read_metadata_entity(*subtree, 0, 1, f.context);
    ASSERT_TRUE(row1) << row1.error();
    // The row holds the stored numbers as they are: "top" is 0 here although the schema declares
    // it normalized with a scale and an offset. Those are applied later, when a semantic is
    // carried over to a tile.
    EXPECT_EQ(compact_json(*row1),
              R"({"class":"Height","properties":{"flag":true,"h":7,"kind":"low","list":[7],"name":"é","pair":[1.5,2.5],"top":0,"v":[4,5,6]}})");
    auto row0 = read_metadata_entity(*subtree, 0, 0, f.context);
    ASSERT_TRUE(row0) << row0.error();
    EXPECT_EQ(compact_json((*row0)["properties"]["kind"]), R"("high")");
    json::Value tile = parsed(R"({"boundingVolume":{"region":[0,0,1,1,0,5]},"geometricError":3})");
    // For row 0, "h" is 5 and becomes the geometric error. The stored 255 of "top" normalizes to
    // 1.0, and 1.0 * 10 + 1 = 11 replaces the region's maximum height, its sixth value.
    ASSERT_TRUE(apply_metadata_semantics(tile, *row0, &*f.context.schema, MetadataTarget::Tile));
    EXPECT_EQ(compact_json(tile), R"({"boundingVolume":{"region":[0,0,1,1,0,11.0]},"geometricError":5.0})");
    json::Value content = parsed(R"({"uri":"x"})");
    // The same row applied to a content changes nothing, because its semantics are those of tiles
    // and the target selects which ones count.
    ASSERT_TRUE(apply_metadata_semantics(content, *row0, &*f.context.schema, MetadataTarget::Content));
    EXPECT_EQ(compact_json(content), R"({"uri":"x"})");

    // A table's own scale makes a derived class, the same for every row.
    auto scaled = read_metadata_entity(*subtree, 1, 0, f.context);
    ASSERT_TRUE(scaled) << scaled.error();
    const std::string derived = (*scaled)["class"].as_string();
    EXPECT_TRUE(derived.starts_with("tellan_Height_")) << derived;
    EXPECT_EQ(derived.size(), std::string("tellan_Height_").size() + 16);
    // The derived class is added to the schema in the context, so reading a row can change that
    // shared schema. Whoever writes the schema out must do so after the rows have been read.
    EXPECT_EQ((*f.context.schema)["classes"][derived]["properties"]["h"]["scale"].as_u64(), 2u);

    struct Refusal {
        std::uint64_t table, row;
        const char* error;
    };
    for (const auto& r : std::vector<Refusal>{{0, 2, "Metadata table row out of range"},
                                              {2, 0, "Metadata string is not UTF8"},
                                              {3, 0, "Implicit metadata schema class missing"},
                                              {4, 0, "Metadata class missing"},
                                              {9, 0, "Implicit metadata table missing"}}) {
        auto entity = read_metadata_entity(*subtree, r.table, r.row, f.context);
        ASSERT_FALSE(entity) << r.error;
        EXPECT_EQ(entity.error(), r.error);
    }
    // Two bytes hold one UINT16 offset, so index 1 would need bytes 2 and 3. The length is given
    // because the literal contains a zero byte.
    EXPECT_EQ(read_metadata_offset(std::string_view("\x01\x00", 2), 1, "UINT16").error(), "Metadata offsets truncated");
    EXPECT_EQ(read_metadata_offset("\x01\x00", 0, "INT16").error(), "Invalid metadata offset type");
    // -128 / 127 is slightly below -1, so the result is held at -1.0. Signed normalized values
    // thus stay within -1 to 1.
    EXPECT_EQ(semantic_number(json::Value(-128), parsed(R"({"componentType":"INT8","normalized":true})"))->to_f64(), -1.0);
    EXPECT_EQ(semantic_number(json::Value(1), parsed(R"({"componentType":"FLOAT32","normalized":true})")).error(),
              "Invalid normalized metadata component");
    // A single scale applies to every component, while an offset array applies by position and
    // counts as 0 where it ends: 1 * 2 + 10, 2 * 2 + 20 and 3 * 2 + 0.
    EXPECT_EQ(compact_json(*semantic_number(parsed("[1,2,3]"), parsed(R"({"offset":[10,20],"scale":2})"))), "[12.0,24.0,6.0]");

    // Through the expansion: tile rows by rank, subtree metadata on the subtree's root.
    Fixture e;
    e.context.schema = parsed(R"({"classes":{"T":{"properties":{"e":{"type":"SCALAR","componentType":"UINT8","semantic":"TILE_GEOMETRIC_ERROR"}}}}})");
    // Tiles 0 and 3 are available and the table has two rows. Tile 3 has one available tile before
    // it, so its rank is 1 and it takes row 1, with the value 5. Its index used as the row would
    // run past the end of the table.
    e.put("s/0.subtree", subtree_file(R"({"buffers":[{"byteLength":3}],"bufferViews":[{"buffer":0,"byteLength":1},{"buffer":0,"byteOffset":1,"byteLength":2}],
        "tileAvailability":{"bitstream":0},"contentAvailability":{"constant":0},"tileMetadata":0,
        "propertyTables":[{"class":"T","count":2,"properties":{"e":{"values":1}}}],"subtreeMetadata":{"class":"S"}})",
                                      bitstream({0, 3}, 1) + "\x09\x05"));
    auto tile2 = e.expand(R"({"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":100,"content":{"uri":"x"},
        "implicitTiling":{"subdivisionScheme":"QUADTREE","availableLevels":2,"subtreeLevels":2,"subtrees":{"uri":"s/{level}.subtree"}}})");
    ASSERT_TRUE(tile2) << tile2.error();
    // The metadata replaces the declared error of 100 with 9, and below it the child gets 5 from
    // its own row instead of the halved value.
    EXPECT_EQ((*tile2)["geometricError"].to_f64(), 9.0);
    EXPECT_EQ(compact_json((*tile2)["extras"]), R"({"tellanSubtreeMetadata":{"class":"S"}})");
    ASSERT_EQ((*tile2)["children"].as_array().size(), 1u);
    EXPECT_EQ((*tile2)["children"].as_array()[0]["geometricError"].to_f64(), 5.0);
    EXPECT_EQ(compact_json((*tile2)["children"].as_array()[0]["metadata"]), R"({"class":"T","properties":{"e":5}})");
}

// Removed however the test ends.
struct TempFolder {
    // The random part keeps test runs at the same time out of one another's folders. The folder
    // isn't created here, and removing one that was never made does nothing.
    stdfs::path path = stdfs::temp_directory_path() / ("tiles3d-implicit-" + random_uuid_v4());
    ~TempFolder() { stdfs::remove_all(path); }
};

// A quadtree tileset: a binary root subtree with bitstreams, a JSON child subtree, contents
// by template and a schema by address, by path.
std::map<std::string, std::string> quadtree_site_files() {
    std::map<std::string, std::string> files;
    // Four available levels with two per subtree: the root subtree covers levels 0 and 1, and the
    // child subtrees cover levels 2 and 3. The schema is given by address, so the download has to
    // fetch it as well.
    files["/imp/tileset.json"] = R"({"asset":{"version":"1.1"},"geometricError":100,"schemaUri":"schema.json",
        "extensionsUsed":["3DTILES_implicit_tiling","X"],"root":{"boundingVolume":{"region":[0,0,0.04,0.04,0,10]},
        "geometricError":64,"refine":"REPLACE","content":{"uri":"content/{level}/{x}/{y}.glb"},
        "implicitTiling":{"subdivisionScheme":"QUADTREE","availableLevels":4,"subtreeLevels":2,
        "subtrees":{"uri":"subtrees/{level}/{x}/{y}.subtree"}}}})";
    files["/imp/schema.json"] = R"({"classes":{"C":{"properties":{"n":{"type":"SCALAR","componentType":"UINT8"}}}}})";
    // Content on level 1 only (indices 1-4); child subtrees at (2,0,0) and (2,1,1).
    const std::string json = R"({"buffers":[{"byteLength":3}],"bufferViews":[{"buffer":0,"byteLength":1},{"buffer":0,"byteOffset":1,"byteLength":2}],
        "tileAvailability":{"constant":1},"contentAvailability":[{"bitstream":0}],"childSubtreeAvailability":{"bitstream":1}})";
    files["/imp/subtrees/0/0/0.subtree"] = subtree_file(json, bitstream({1, 2, 3, 4}, 1) + bitstream({0, 3}, 2));
    // The table has five rows, one for the subtree's root and one for each of its four children,
    // with the values 10 to 14 from meta.bin. The buffer's address climbs three folders from
    // subtrees/2/0/ to /imp/meta.bin.
    files["/imp/subtrees/2/0/0.subtree"] =
        R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1},"tileMetadata":0,
            "buffers":[{"uri":"../../../meta.bin","byteLength":5}],"bufferViews":[{"buffer":0,"byteLength":5}],
            "propertyTables":[{"class":"C","count":5,"properties":{"n":{"values":0}}}]})";
    files["/imp/meta.bin"] = std::string("\x0a\x0b\x0c\x0d\x0e", 5);
    // Just the contents that the area in quadtree_options() should select. The other level 1
    // contents and the subtree at (2,1,1) are declared available but have no file, so a request
    // for one of them would not be answered with data.
    for (const char* path : {"1/0/0", "2/0/0", "3/0/0", "3/1/0", "3/0/1", "3/1/1"})
        files[std::string("/imp/content/") + path + ".glb"] = glb2(R"({"asset":{"version":"2.0"}})");
    return files;
}

// The download's options for the quadtree site at `url`: an area over one corner.
Tiles3dDownloadOptions quadtree_options(const std::string& url, const stdfs::path& out) {
    Tiles3dDownloadOptions o;
    o.tilesetUrl = url;
    o.output_dir = out;
    // In degrees. A level 2 tile is about 0.573 wide, so the east edge of 0.6 reaches just into
    // (2,1,0), while the north edge of 0.5 stays below (2,1,1). Level 3 tiles are about 0.286
    // wide, so the area meets the four children of (2,0,0). Changing these numbers changes the
    // counts in expect_quadtree_bundle().
    o.bounds = records::Bounds{0.0, 0.0, 0.6, 0.5};
    // Without retries a failed request isn't repeated, so the request counts of the tests stay
    // exact and a failing case ends at once.
    o.limits.max_retries = 0;
    return o;
}

// The quadtree site on a loopback server.
struct ImplicitSite {
    TilesetServer server;
    ImplicitSite() {
        for (auto& [path, bytes] : quadtree_site_files()) server.set(path, bytes);
    }
    Tiles3dDownloadOptions options(const stdfs::path& out) const {
        return quadtree_options(server.url("/imp/tileset.json"), out);
    }
};

// The bundle of the quadtree site: what was selected, fetched and written. `count` gives
// the requests the server saw for a path.
void expect_quadtree_bundle(const CheckedBundle& bundle, const stdfs::path& folder,
                            const std::function<std::size_t(const std::string&)>& count) {
    auto listed = verify_bundle(folder);
    ASSERT_TRUE(listed) << listed.error();
    // Root, (1,0,0), (2,0,0) and its four children: six contents, one model file each.
    EXPECT_EQ(bundle.manifest.selectedTiles, 7u);
    std::size_t models = 0;
    for (const auto& a : listed->resources) models += a.kind == "glb";
    EXPECT_EQ(models, 6u);
    // (2,1,0) meets the area but has no child subtree; (2,1,1) has one outside the area.
    EXPECT_EQ(count("/imp/subtrees/0/0/0.subtree"), 1u);
    EXPECT_EQ(count("/imp/subtrees/2/0/0.subtree"), 1u);
    EXPECT_EQ(count("/imp/subtrees/2/1/0.subtree"), 0u);
    EXPECT_EQ(count("/imp/subtrees/2/1/1.subtree"), 0u);
    // Declared available, but the tile begins at about 1.15 degrees east, outside the area.
    EXPECT_EQ(count("/imp/content/1/1/0.glb"), 0u);

    // A file that can't be read becomes an empty text, which fails to parse and is caught by the
    // next line. The wider nesting limit leaves room for the expanded tree.
    auto tileset = json::parse(tellan::fs::read_file(folder / "tileset.json").value_or(""), 400);
    ASSERT_TRUE(tileset);
    // The bundle has to stand alone: the schema fetched by address is written into the tileset,
    // and the implicit extension is dropped from extensionsUsed while "X" stays.
    EXPECT_FALSE(tileset->find("schemaUri"));
    EXPECT_EQ(compact_json((*tileset)["extensionsUsed"]), R"(["X"])");
    EXPECT_TRUE((*tileset)["schema"]["classes"].find("C"));
    const auto& root = (*tileset)["root"];
    EXPECT_FALSE(root.find("implicitTiling"));
    EXPECT_FALSE(root.find("content"));
    const auto& level2 = root["children"].as_array()[0]["children"].as_array()[0];
    // The subtree's root has rank 0 and reads row 0, which is 10. Its last child has index 4 and,
    // with all five tiles available, rank 4, which reads 14.
    EXPECT_EQ(compact_json(level2["metadata"]), R"({"class":"C","properties":{"n":10}})");
    EXPECT_EQ(compact_json(level2["children"].as_array()[3]["metadata"]), R"({"class":"C","properties":{"n":14}})");
    EXPECT_TRUE(level2["content"]["uri"].as_string().starts_with("assets/"));
}

TEST(ImplicitDownload, ExpandsWithinTheAreaIntoAVerifiedBundle) {
    ImplicitSite site;
    TempFolder temp;
    auto bundle = download_tiles3d_bundle(site.options(temp.path / "bundle"), nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error() << " " << ::testing::PrintToString(site.server.seen());
    expect_quadtree_bundle(*bundle, temp.path / "bundle", [&](const std::string& path) { return site.server.count(path); });
}

// Through nginx: the quadtree site, and an S2 quadtree whose root is the cell of face 0 with
// contents on both levels, under an area inside one of its four children.
TEST(ImplicitDownload, QuadtreeAndS2TreesFromNginx) {
    // Declared before the site, so it is destroyed after it and the folder is still there while
    // the site shuts down.
    TempFolder temp;
    NginxSite site(temp.path);
    for (const auto& [path, bytes] : quadtree_site_files()) site.put(path, bytes);
    site.put("/s2/tileset.json", R"({"asset":{"version":"1.1"},"geometricError":100,"root":{
        "boundingVolume":{"extensions":{"3DTILES_bounding_volume_S2":{"token":"1","minimumHeight":0,"maximumHeight":10}}},
        "geometricError":64,"refine":"REPLACE","content":{"uri":"content/{level}/{x}/{y}.glb"},
        "implicitTiling":{"subdivisionScheme":"QUADTREE","availableLevels":2,"subtreeLevels":2,
        "subtrees":{"uri":"subtrees/{level}/{x}/{y}.subtree"}}}})");
    site.put("/s2/subtrees/0/0/0.subtree", R"({"tileAvailability":{"constant":1},"contentAvailability":{"constant":1}})");
    const std::vector<std::string> children{"/s2/content/1/0/0.glb", "/s2/content/1/1/0.glb", "/s2/content/1/0/1.glb",
                                            "/s2/content/1/1/1.glb"};
    for (const auto& path : children) site.put(path, glb2(R"({"asset":{"version":"2.0"}})"));
    site.put("/s2/content/0/0/0.glb", glb2(R"({"asset":{"version":"2.0"}})"));
    // The files are put in place before nginx starts. An empty text means that it started;
    // otherwise the message shows in the failed comparison.
    ASSERT_EQ(site.start(), "");

    auto bundle = download_tiles3d_bundle(quadtree_options(site.url("/imp/tileset.json"), temp.path / "quad"), nullptr, {});
    ASSERT_TRUE(bundle) << bundle.error();
    expect_quadtree_bundle(*bundle, temp.path / "quad", [&](const std::string& path) { return site.count(path); });

    Tiles3dDownloadOptions o = quadtree_options(site.url("/s2/tileset.json"), temp.path / "s2");
    // Face 0 is centred on longitude 0 and latitude 0, where its four children meet. An area of 10
    // to 20 degrees in both directions therefore lies in one quarter.
    o.bounds = records::Bounds{10.0, 10.0, 20.0, 20.0};
    auto s2 = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_TRUE(s2) << s2.error();
    // The root and the one child that meets the area, each with a content of its own.
    EXPECT_EQ(s2->manifest.selectedTiles, 2u);
    auto listed = verify_bundle(o.output_dir);
    ASSERT_TRUE(listed) << listed.error();
    std::size_t models = 0;
    for (const auto& a : listed->resources) models += a.kind == "glb";
    EXPECT_EQ(models, 2u);
    // The requests are summed over the four children, so the test requires exactly one fetch
    // without fixing which child's coordinates belong to that quarter.
    std::size_t fetched = 0;
    for (const auto& path : children) fetched += site.count(path);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(site.count("/s2/content/0/0/0.glb"), 1u);
}

TEST(ImplicitDownload, AMalformedSubtreeFailsTheDownloadAndLeavesNothing) {
    struct Case {
        std::string subtree;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{subtree_file(R"({"tileAvailability":{"constant":1}})") + "!",
                                            "Subtree declared length does not match bytes"},
                                           {R"({"tileAvailability":{"constant":3}})", "Invalid availability constant"},
                                           {subtree_file("{}", "", 2), "Invalid subtree version"}}) {
        ImplicitSite site;
        // Replaces the good root subtree that the site's constructor stored under this path.
        site.server.set("/imp/subtrees/0/0/0.subtree", c.subtree);
        TempFolder temp;
        const stdfs::path out = temp.path;
        auto o = site.options(out / "bundle");
        auto bundle = download_tiles3d_bundle(o, nullptr, {});
        ASSERT_FALSE(bundle) << c.error;
        EXPECT_EQ(bundle.error(), c.error);
        // Neither the output folder nor the staging folder may remain after a failure. The content
        // is not requested either, as the error comes up while the tree is being expanded.
        EXPECT_FALSE(stdfs::exists(o.output_dir));
        EXPECT_FALSE(stdfs::exists(tiles3d_staging_dir(o.output_dir)));
        EXPECT_EQ(site.server.count("/imp/content/1/0/0.glb"), 0u);
    }
    // The resource limit covers the schema, the subtrees and their buffers.
    ImplicitSite site;
    TempFolder temp;
    auto o = site.options(temp.path / "bundle");
    // The schema, the root subtree and the subtree at (2,0,0) use up the three. The buffer
    // meta.bin would be the fourth and is refused before it is requested.
    o.limits.max_subtree_resources = 3;
    auto bundle = download_tiles3d_bundle(o, nullptr, {});
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), "Implicit subtree resources exceed configured limit");
    EXPECT_EQ(site.server.count("/imp/meta.bin"), 0u);
}

}  // namespace
}  // namespace tellan::tiles3d
