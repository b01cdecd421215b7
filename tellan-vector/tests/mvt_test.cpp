// MVT decoding: protobuf faults naming message and field, command geometry, ring winding,
// gzip limits, and tiles cut by GDAL decoding to the features they were cut from.
#include <gtest/gtest.h>

#include <protozero/pbf_writer.hpp>

#include <cmath>
#include <map>
#include <set>

#include "helpers/gzip_members.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/mvt.hpp"
#include "vector_fixture.hpp"

namespace tellan::vector::mvt_tests {

// One scalar of a TileValue message. The field number also picks which member is read: 1 takes
// text, 2 and 3 take number, 4 to 7 take integer. Any other number writes a plain uint32 of 1
// under that field.
struct Value {
    int field = 1;  // which TileValue member
    std::string text;
    double number = 0;
    std::int64_t integer = 0;
};

// The raw wire content of a feature. An unset optional or an empty vector writes no field at all,
// and tags and geometry are already encoded integers, so a test can put invalid sequences in them.
struct Feature {
    std::optional<std::uint64_t> id;
    std::optional<int> kind;
    std::vector<std::uint32_t> tags;
    std::vector<std::uint32_t> geometry;
};

// The defaults give a layer that the decoder accepts once its features are sound. An unset extent
// is left out of the bytes, which is allowed, while an unset version is a fault.
struct Layer {
    std::string name = "roads";
    std::optional<std::uint32_t> version = 2;
    std::optional<std::uint32_t> extent;
    std::vector<Feature> features;
    std::vector<std::string> keys;
    std::vector<std::vector<Value>> values;  // each value: its members (normally one)
};

// Encodes the layers without checking anything, so broken input reaches the decoder as written.
// Features go out before the keys and values that their tags point to, and the version comes last,
// so decoding cannot rely on having seen those first.
std::string tile_bytes(const std::vector<Layer>& layers) {
    std::string out;
    protozero::pbf_writer tile(out);
    for (const auto& l : layers) {
        // A nested writer fills in its length prefix when it is destroyed, and the parent must not
        // be written to while the child is open. The scope of each loop body closes the child in
        // time.
        protozero::pbf_writer layer(tile, 3);
        layer.add_string(1, l.name);
        for (const auto& f : l.features) {
            protozero::pbf_writer feature(layer, 2);
            if (f.id) feature.add_uint64(1, *f.id);
            if (!f.tags.empty()) feature.add_packed_uint32(2, f.tags.begin(), f.tags.end());
            // The enum goes out as a signed varint, so a kind of -1 survives encoding and reaches
            // the decoder as a negative number.
            if (f.kind) feature.add_enum(3, *f.kind);
            if (!f.geometry.empty()) feature.add_packed_uint32(4, f.geometry.begin(), f.geometry.end());
        }
        for (const auto& k : l.keys) layer.add_string(3, k);
        for (const auto& members : l.values) {
            protozero::pbf_writer value(layer, 4);
            for (const auto& v : members) {
                switch (v.field) {
                    case 1: value.add_string(1, v.text); break;
                    case 2: value.add_float(2, static_cast<float>(v.number)); break;
                    case 3: value.add_double(3, v.number); break;
                    case 4: value.add_int64(4, v.integer); break;
                    case 5: value.add_uint64(5, static_cast<std::uint64_t>(v.integer)); break;
                    case 6: value.add_sint64(6, v.integer); break;
                    case 7: value.add_bool(7, v.integer != 0); break;
                    // The "no scalar" case uses field 8 to get here: the value message is not
                    // empty, yet it holds none of the seven scalar fields.
                    default: value.add_uint32(static_cast<protozero::pbf_tag_type>(v.field), 1);  // not a scalar field
                }
            }
        }
        if (l.extent) layer.add_uint32(5, *l.extent);
        if (l.version) layer.add_uint32(15, *l.version);
    }
    return out;
}

// Packs a geometry command: the id in the low three bits, the repeat count above them. cmd(2, 3),
// a LineTo with three points, is 3 * 8 + 2 = 26.
std::uint32_t cmd(std::uint32_t id, std::uint32_t count) { return (count << 3) | id; }
// Zigzag encoding keeps small negative deltas small: 0, -1, 1, -2 become 0, 1, 2, 3, and so zz(4)
// is 8 and zz(-4) is 7. The right shift spreads the sign bit over the whole word.
std::uint32_t zz(std::int32_t v) { return static_cast<std::uint32_t>((v << 1) ^ (v >> 31)); }

// A square ring from (x, y) with side s, drawn clockwise in tile coordinates (y down),
// which is an exterior ring.
std::vector<std::uint32_t> square(std::int32_t x, std::int32_t y, std::int32_t s, bool hole = false) {
    // Negating only the horizontal step mirrors the square, which reverses its winding. A hole
    // therefore extends to the left of x, not to the right, while it still goes down from y.
    const std::int32_t d = hole ? -s : s;
    // One MoveTo, three LineTo deltas and a ClosePath. Each delta is relative to the point before
    // it, and ClosePath draws the fourth side, so the start must not be repeated.
    return {cmd(1, 1), zz(x), zz(y), cmd(2, 3), zz(d), zz(0), zz(0), zz(s), zz(-d), zz(0), cmd(7, 1)};
}

Layer one_feature(Feature f) {
    Layer l;
    l.features.push_back(std::move(f));
    return l;
}

// Each case breaks one thing in a small tile. The result must be an error for the whole tile,
// never a partial list of features.
TEST(MvtDecode, FaultsRejectTheWholeTile) {
    // Starts from a valid layer with a single point at (1, 1), applies the change and encodes it,
    // so the change is the only source of the fault.
    auto layer_with = [](auto change) {
        Layer l = one_feature({std::nullopt, 1, {}, {cmd(1, 1), zz(1), zz(1)}});
        change(l);
        return tile_bytes({l});
    };
    std::string truncated = tile_bytes({one_feature({1, 2, {}, {cmd(1, 1), 0, 0, cmd(2, 1), 2, 2}})});
    // The cut takes the two version bytes and the last geometry byte. The layer's declared length
    // is then longer than what remains, so the fault is reported against Tile.layers and not
    // against an inner field.
    truncated.resize(truncated.size() - 3);
    std::string bad_utf8 = tile_bytes({one_feature({std::nullopt, 1, {0, 0}, {cmd(1, 1), 0, 0}})});
    {
        Layer l = one_feature({std::nullopt, 1, {0, 0}, {cmd(1, 1), 0, 0}});
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The tags and
        // the value are sound here, so only the key can fail.
        l.keys = {std::string("\xC3\x28", 2)};
        l.values = {{Value{1, "x"}}};
        bad_utf8 = tile_bytes({l});
    }
    // One integer over the limit. The zeros after the first MoveTo would be faults themselves if
    // read as commands, so the expected message also shows that the size is checked before the
    // commands are walked.
    std::vector<std::uint32_t> huge(kMaxGeometryIntegers + 1, 0);
    huge[0] = cmd(1, 1);
    struct Case {
        const char* name;
        std::string bytes;
        // Holds the error's own text. The loop adds the "Invalid vector data: " prefix that the
        // display function puts before errors of this kind.
        std::string message;
    };
    // Some cases need tracing. "close after return to start" moves by (4, 0), (0, 4) and (-4, -4),
    // so it is already back at (0, 0) when ClosePath arrives. "coordinate range" moves to
    // 2147483647 and then by 1 more, past the 32-bit maximum. "key index" has tags 0, 0 but no
    // keys, and "value index" asks for value 1 when only value 0 exists.
    const Case cases[] = {
        {"truncated", truncated, "Invalid MVT protobuf: Tile.layers: truncated value"},
        {"not utf-8", bad_utf8, "Invalid MVT protobuf: Layer.keys: string is not valid UTF-8"},
        {"layer without version", layer_with([](Layer& l) { l.version.reset(); }),
         "MVT layer version, name or extent is invalid"},
        {"extent zero", layer_with([](Layer& l) { l.extent = 0; }), "MVT layer version, name or extent is invalid"},
        {"empty name", layer_with([](Layer& l) { l.name.clear(); }), "MVT layer version, name or extent is invalid"},
        {"kind 4", tile_bytes({one_feature({std::nullopt, 4, {}, {cmd(1, 1), 0, 0}})}), "Unknown MVT geometry type"},
        {"kind -1", tile_bytes({one_feature({std::nullopt, -1, {}, {cmd(1, 1), 0, 0}})}), "Unknown MVT geometry type"},
        {"too many integers", tile_bytes({one_feature({std::nullopt, 2, {}, huge})}), "MVT geometry exceeds vertex limit"},
        {"count zero", tile_bytes({one_feature({std::nullopt, 1, {}, {cmd(1, 0)}})}), "MVT command count is zero"},
        {"starts with LineTo", tile_bytes({one_feature({std::nullopt, 2, {}, {cmd(2, 1), 0, 0}})}),
         "Invalid MVT move/line command"},
        {"line MoveTo count 2", tile_bytes({one_feature({std::nullopt, 2, {}, {cmd(1, 2), 0, 0, 2, 2}})}),
         "Invalid MVT move/line command"},
        {"close on a line", tile_bytes({one_feature({std::nullopt, 2, {}, {cmd(1, 1), 0, 0, cmd(2, 1), 2, 2, cmd(7, 1)}})}),
         "Unsupported or misplaced MVT geometry command"},
        {"command 3", tile_bytes({one_feature({std::nullopt, 1, {}, {cmd(3, 1), 0, 0}})}),
         "Unsupported or misplaced MVT geometry command"},
        {"close after return to start",
         tile_bytes({one_feature({std::nullopt, 3, {}, {cmd(1, 1), 0, 0, cmd(2, 3), zz(4), 0, 0, zz(4), zz(-4), zz(-4), cmd(7, 1)}})}),
         "Invalid MVT polygon close command"},
        {"coordinate range",
         tile_bytes({one_feature({std::nullopt, 1, {}, {cmd(1, 1), zz(2147483647), 0, cmd(1, 1), zz(1), 0}})}),
         "MVT coordinate exceeds supported range"},
        {"line of one position", tile_bytes({one_feature({std::nullopt, 2, {}, {cmd(1, 1), 0, 0}})}),
         "MVT line needs two positions"},
        {"hole first", tile_bytes({one_feature({std::nullopt, 3, {}, square(10, 10, 5, true)})}),
         "MVT interior ring precedes exterior"},
        {"unpaired tags", tile_bytes({one_feature({std::nullopt, 1, {0}, {cmd(1, 1), 0, 0}})}), "MVT feature has unpaired tags"},
        {"key index", tile_bytes({one_feature({std::nullopt, 1, {0, 0}, {cmd(1, 1), 0, 0}})}), "MVT key index out of range"},
        {"value index", layer_with([](Layer& l) { l.features[0].tags = {0, 1}, l.keys = {"a"}, l.values = {{Value{1, "x"}}}; }),
         "MVT value index out of range"},
        {"two scalars",
         layer_with([](Layer& l) { l.features[0].tags = {0, 0}, l.keys = {"a"}, l.values = {{Value{4, "", 0, 1}, Value{5, "", 0, 1}}}; }),
         "MVT value must contain one scalar"},
        {"no scalar", layer_with([](Layer& l) { l.features[0].tags = {0, 0}, l.keys = {"a"}, l.values = {{Value{8}}}; }),
         "MVT value must contain one scalar"},
        {"infinite double",
         layer_with([](Layer& l) { l.features[0].tags = {0, 0}, l.keys = {"a"}, l.values = {{Value{3, "", INFINITY}}}; }),
         "Non-finite MVT value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_mvt_tile(c.bytes, 14, 8192, 5461);
        // A fatal assertion leaves the whole test, so error() is not read from a successful
        // result, and the cases after a failing one do not run.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, VectorErrorKind::InvalidData);
        EXPECT_EQ(vector_error_display(decoded.error()), "Invalid vector data: " + c.message);
    }
}

TEST(MvtDecode, AddressesAndBytes) {
    // Zoom 22 is accepted, and its last column and row are 2^22 - 1 = 4194303. Empty bytes are a
    // valid tile with no layers.
    EXPECT_TRUE(decode_mvt_tile("", 22, 4194303, 4194303).has_value());
    // Each address is one step too far: zoom 23 follows the accepted 22, and zoom 3 has 2^3 = 8
    // columns and rows, numbered 0 to 7.
    for (auto [z, x, y] : {std::tuple{23, 0u, 0u}, {3, 8u, 0u}, {3, 0u, 8u}}) {
        auto d = decode_mvt_tile("", static_cast<std::uint8_t>(z), x, y);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().message, "MVT tile address is outside its zoom level");
    }
    // One byte 0x1F is not gzip; a broken gzip stream is an Io error.
    auto one = decode_mvt_tile(std::string("\x1f", 1), 0, 0, 0);
    ASSERT_FALSE(one.has_value());
    // Any kind but Io shows that the byte was not handed to the gzip reader.
    EXPECT_NE(one.error().kind, VectorErrorKind::Io);
    // The explicit length of 11 is needed because the literal contains a NUL, at which the string
    // would otherwise end after three bytes.
    auto broken = decode_mvt_tile(std::string("\x1f\x8b\x08\x00garbage", 11), 0, 0, 0);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, VectorErrorKind::Io);
    // A small stream that inflates past 64 MiB stops at the cap.
    auto bomb = decode_mvt_tile(gzip::member(std::string(kMaxDecodedTileBytes + 1, '\0')), 0, 0, 0);
    ASSERT_FALSE(bomb.has_value());
    EXPECT_EQ(bomb.error().message, "Decoded MVT exceeds 64 MiB");
    // Exactly the cap is allowed. Unpacking is called directly because 64 MiB of zeros is not a
    // protobuf tile and decoding it would fail for another reason.
    auto exact = unpack_tile_bytes(gzip::member(std::string(kMaxDecodedTileBytes, '\0')));
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), kMaxDecodedTileBytes);
    // Every member is read, under the same cap; one cut after a whole tile is a broken stream.
    auto past = decode_mvt_tile(gzip::member(std::string(kMaxDecodedTileBytes, '\0')) + gzip::member("x"), 0, 0, 0);
    ASSERT_FALSE(past.has_value());
    // The cap holds for the sum of all members: the first fills it exactly and the single byte of
    // the second goes over.
    EXPECT_EQ(past.error().message, "Decoded MVT exceeds 64 MiB");
    const std::string empty = gzip::member("");
    // Twelve bytes are the ten-byte header and two more, so the second member plainly begins but
    // never ends.
    auto cut = decode_mvt_tile(empty + empty.substr(0, 12), 0, 0, 0);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, VectorErrorKind::Io);
    // Bytes after a member that begin none are a broken stream, not the end of the tile.
    for (const std::string& body : {empty + "XY" + empty, empty + "\x1e" + empty.substr(1)}) {
        // The first body has two stray bytes between whole members; the second has a member whose
        // first magic byte is 0x1E instead of 0x1F.
        auto corrupt = decode_mvt_tile(body, 0, 0, 0);
        ASSERT_FALSE(corrupt.has_value());
        EXPECT_EQ(corrupt.error().kind, VectorErrorKind::Io);
        EXPECT_EQ(vector_error_display(corrupt.error()), "gzip stream is corrupt");
    }
    // The gzip member's fixed header.
    EXPECT_EQ(gzip::member("abc").substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

TEST(MvtDecode, GeometryIdsPropertiesAndWinding) {
    Layer l;
    // Keys and values line up by index, so the tag pairs 0, 0, 1, 1 and so on join each key to its
    // own value. "_tile" is a name the decoder sets itself, and the tile tries to supply its own.
    l.keys = {"name", "_tile", "lanes", "open", "ratio", "count"};
    l.values = {{Value{1, "Main"}}, {Value{1, "spoof"}}, {Value{6, "", 0, -3}}, {Value{7, "", 0, 1}},
                {Value{2, "", 0.5}}, {Value{5, "", 0, 7}}};
    l.features = {
        {7, 2, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {cmd(1, 1), 0, 0, cmd(2, 1), zz(4096), zz(4096)}},
        {std::nullopt, 0, {}, {cmd(1, 1), 0, 0}},                                      // no kind: skipped
        {std::nullopt, 1, {}, {cmd(1, 3), zz(1), zz(1), zz(1), zz(1), zz(1), zz(1)}},  // MultiPoint
        {std::nullopt, 3, {}, [] {
             auto g = square(0, 0, 8);
             auto h = square(2, 2, 2, true);
             // A geometry is one flat run of commands, so the second ring is simply appended. Its
             // opposite winding is what marks it as a hole.
             g.insert(g.end(), h.begin(), h.end());
             return g;
         }()},
        {std::nullopt, 3, {}, {cmd(1, 1), 0, 0, cmd(2, 2), zz(4), 0, zz(4), 0, cmd(7, 1)}},  // zero area: skipped
    };
    auto decoded = decode_mvt_tile(tile_bytes({l}), 14, 8192, 5461);
    ASSERT_TRUE(decoded.has_value()) << vector_error_display(decoded.error());
    // Five features go in and three come out: the one of kind 0 and the polygon without area are
    // dropped without an error.
    ASSERT_EQ(decoded->size(), 3u);
    const auto& road = (*decoded)[0];
    EXPECT_EQ(road["id"].as_string(), "14/8192/5461/roads/7");
    // Properties print in key order, not in tag order. "_tile" holds the real address and not
    // "spoof", and the numeric id becomes a string.
    EXPECT_EQ(json::to_text(road["properties"]),
              R"({"_sourceId":"7","_sourceLayer":"roads","_tile":"14/8192/5461","count":7,"lanes":-3,"name":"Main","open":true,"ratio":0.5})");
    EXPECT_EQ(road["geometry"]["type"].as_string(), "LineString");
    // Without an id the feature is named "i" plus its index in the layer. The index counts skipped
    // features, so the second result is i2, not i1.
    EXPECT_EQ((*decoded)[1]["id"].as_string(), "14/8192/5461/roads/i2");
    EXPECT_EQ((*decoded)[1]["properties"].find("_sourceId"), nullptr);
    EXPECT_EQ((*decoded)[1]["geometry"]["type"].as_string(), "MultiPoint");
    EXPECT_EQ((*decoded)[1]["geometry"]["coordinates"].as_array().size(), 3u);
    // Exterior counter-clockwise, hole clockwise, in longitude and latitude.
    const auto& rings = (*decoded)[2]["geometry"]["coordinates"].as_array();
    ASSERT_EQ(rings.size(), 2u);
    // The shoelace sum, twice the signed area: positive means counter-clockwise with longitude to
    // the right and latitude up. Rings repeat their first position at the end, so stopping one
    // short still covers every edge.
    auto area = [](const json::Value& ring) {
        double sum = 0;
        const auto& p = ring.as_array();
        for (std::size_t i = 0; i + 1 < p.size(); ++i)
            sum += p[i].as_array()[0].as_f64() * p[i + 1].as_array()[1].as_f64() -
                   p[i + 1].as_array()[0].as_f64() * p[i].as_array()[1].as_f64();
        return sum;
    };
    // Tile y grows downward and latitude upward, so a ring that is clockwise in the tile is
    // counter-clockwise on the map with its positions in the same order.
    EXPECT_GT(area(rings[0]), 0);
    EXPECT_LT(area(rings[1]), 0);
}

TEST(MvtDecode, TilePointsMapToLongitudeAndLatitude) {
    // The corner of the zoom 0 tile lies at the Web Mercator limit, about 85.05 degrees. Longitude
    // is linear and compared exactly; latitude goes through transcendental functions and needs a
    // tolerance.
    auto [lon, lat] = tile_point_to_lon_lat(0, 0, 0, 0, 0, 4096);
    EXPECT_EQ(lon, -180);
    EXPECT_NEAR(lat, 85.0511287798066, 1e-13);
    // 2048 is half of the extent 4096, so this is the middle of the world tile, where the equator
    // meets the prime meridian.
    auto [clon, clat] = tile_point_to_lon_lat(2048, 2048, 0, 0, 0, 4096);
    EXPECT_EQ(clon, 0);
    EXPECT_NEAR(clat, 0, 1e-12);
}

// GDAL cuts the tiles; every source feature comes back in the right layer, inside its
// tile's neighbourhood, with its properties. A tile sent as gzip members decodes as the
// same tile plain.
TEST(MvtDecode, TilesCutByGdalDecodeToTheirSourceFeatures) {
    const auto dir = vector_testing::scratch("cut");
    vector_testing::cut_city_tiles(dir / "tiles", 14);
    std::map<std::string, std::set<std::string>> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "tiles")) {
        if (entry.path().extension() != ".pbf") continue;
        // Tiles are stored as x/y.pbf: the file's stem is the row and its parent directory the
        // column. Swapping them would place the features elsewhere.
        const auto y = static_cast<std::uint32_t>(std::stoul(entry.path().stem().string()));
        const auto x = static_cast<std::uint32_t>(std::stoul(entry.path().parent_path().filename().string()));
        const std::string tile = vector_testing::read_all(entry.path());
        auto decoded = decode_mvt_tile(tile, 14, x, y);
        ASSERT_TRUE(decoded.has_value()) << vector_error_display(decoded.error());
        for (std::size_t members : {1, 2, 3}) {
            auto inflated = decode_mvt_tile(testing::gzip_members(tile, members), 14, x, y);
            ASSERT_TRUE(inflated.has_value()) << members << ": " << vector_error_display(inflated.error());
            // The complete results are compared, so ids, properties and coordinates must all agree
            // however the tile was split.
            EXPECT_TRUE(*inflated == *decoded) << members;
        }
        for (const auto& f : *decoded) {
            const auto& p = f["properties"];
            // A feature that crosses a tile border comes back from several tiles; the set keeps
            // its name once.
            names[p["_sourceLayer"].as_string()].insert(p["name"].as_string());
            if (p["_sourceLayer"].as_string() == "parks" && p["name"].as_string() == "Lustgarten") {
                EXPECT_TRUE(p["open"].as_bool());
            }
        }
    }
    // Equality of the sets catches both a lost feature and one that landed in the wrong layer. A
    // layer that never appeared yields an empty set and fails here too.
    EXPECT_EQ(names["roads"], (std::set<std::string>{"Unter den Linden", "Friedrichstrasse"}));
    EXPECT_EQ(names["parks"], (std::set<std::string>{"Lustgarten", "Monbijou"}));
    EXPECT_EQ(names["places"], (std::set<std::string>{"Museum", "Station"}));
}

}  // namespace tellan::vector::mvt_tests
