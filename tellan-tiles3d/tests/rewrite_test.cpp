// Tileset, glTF, GLB and tile format rewriting, and the listing of saved references.
#include <gtest/gtest.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/rewrite.hpp"
#include "tiles3d_fixtures.hpp"

namespace tellan::tiles3d {
namespace {

using tellan::tiles3d::testing::append_word;
using tellan::tiles3d::testing::b3dm;
using tellan::tiles3d::testing::cmpt;
using tellan::tiles3d::testing::glb2;
using tellan::tiles3d::testing::i3dm_uri;
using tellan::tiles3d::testing::nested_tileset;
using tellan::tiles3d::testing::put_word;

ReferenceContext rewrite_context(std::optional<core::Extent> bounds = std::nullopt) {
    ReferenceContext c;
    c.root_url = "https://a.example/tileset.json";
    c.current = root_request(c.root_url);
    c.selection_area.bounds = bounds;
    return c;
}

// Region volumes in radians around a longitude/latitude box in degrees.
std::string region(double w, double s, double e, double n) {
    constexpr double r = 3.14159265358979323846 / 180;
    // A region lists west, south, east, north, then the lowest and highest height. std::to_string
    // writes six decimals, so 10 degrees becomes 0.174533, slightly off the exact value; a test
    // should not depend on a corner lying exactly on the edge of the selection.
    return "{\"region\":[" + std::to_string(w * r) + "," + std::to_string(s * r) + "," + std::to_string(e * r) + "," +
           std::to_string(n * r) + ",0,10]}";
}

// The root box of 0 to 20 degrees surrounds the selection of 10 to 11, the first child lies in it
// and the second, at 50 to 51, is far off. That gives two selected tiles and two queued contents,
// while out.b3dm is never registered.
TEST(TilesetRewrite, SelectionPrunesAndCountsTiles) {
    auto c = rewrite_context(core::Extent{10, 10, 11, 11});
    const std::string tileset = "{\"asset\":{\"version\":\"1.1\"},\"geometricError\":5,\"root\":{\"boundingVolume\":" +
                                region(0, 0, 20, 20) + ",\"geometricError\":4,\"content\":{\"uri\":\"root.glb\",\"url\":\"x\"}," +
                                "\"children\":[{\"boundingVolume\":" + region(10, 10, 10.5, 10.5) +
                                ",\"geometricError\":0,\"content\":{\"url\":\"in.b3dm\"}},{\"boundingVolume\":" +
                                region(50, 50, 51, 51) + ",\"geometricError\":0,\"content\":{\"uri\":\"out.b3dm\"}}]}}";
    auto r = rewrite_resource(tileset, c, ResourceKind::Tileset);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, "tileset");
    EXPECT_EQ(c.selected_tiles, 2u);
    ASSERT_EQ(c.queue.size(), 2u);  // child content first, then the parent's
    EXPECT_EQ(c.queue[0].url, "https://a.example/in.b3dm");
    EXPECT_EQ(c.queue[1].url, "https://a.example/root.glb");
    auto doc = json::parse(r->bytes);
    const auto& root = (*doc)["root"];
    // `uri` decides when both members are present: root.glb was queued and "x" was not. The new
    // local name is then written to both, so a reader of either member finds the saved file. The
    // child had `url` alone and gets no `uri` added.
    EXPECT_EQ(root["content"]["uri"], root["content"]["url"]);
    EXPECT_EQ(root["children"].as_array().size(), 1u);
    EXPECT_EQ(root["children"].as_array()[0]["content"].as_object().count("uri"), 0u);
    // Written compactly with sorted keys.
    EXPECT_TRUE(r->bytes.starts_with("{\"asset\":{\"version\":\"1.1\"},\"geometricError\":5,\"root\":"));

    // The latitudes overlap the root's box and the longitudes, 100 to 101 against 0 to 20, do not,
    // so missing one axis is enough to be outside. The root tile itself survives with its bounding
    // volume, since a tileset without a root would not be valid.
    auto outside = rewrite_context(core::Extent{100, 10, 101, 11});
    auto pruned = rewrite_resource(tileset, outside, ResourceKind::Tileset);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(outside.selected_tiles, 0u);
    EXPECT_TRUE(outside.queue.empty());
    auto pruned_root = (*json::parse(pruned->bytes))["root"];
    EXPECT_FALSE(pruned_root.find("children") || pruned_root.find("content"));
    EXPECT_TRUE(pruned_root.find("boundingVolume"));
}

TEST(TilesetRewrite, DocumentRefusals) {
    // The same bytes can fail differently by kind: empty input has its own message as an auxiliary
    // resource but fails the magic header check as content. A version given as a number counts as
    // missing, a `uri` that is not a string is not replaced by `url`, and a transform whose last
    // element is 2 instead of 1 is not affine.
    struct Case {
        std::string bytes;
        ResourceKind kind;
        std::string error;
    } cases[] = {
        {"", ResourceKind::Auxiliary, "Empty external resource"},
        {"", ResourceKind::Content, "Tile content has an unsupported or invalid magic header"},
        {"[1]", ResourceKind::Content, "Tile content has an unsupported or invalid magic header"},
        {"{\"a\":", ResourceKind::Content, "Invalid 3D Tiles JSON"},
        {"{\"asset\":{\"version\":1.0},\"root\":{}}", ResourceKind::Tileset, "Tileset asset version missing"},
        {"{\"asset\":{\"version\":\"1.2\"},\"root\":{}}", ResourceKind::Tileset, "Unsupported 3D Tiles asset version"},
        {"{\"asset\":{\"version\":\"2.0\"}}", ResourceKind::Tileset, "Source JSON is not a 3D Tiles tileset"},
        {"{\"asset\":{\"version\":\"1.1\"}}", ResourceKind::Content, "Tile content JSON is neither a tileset nor glTF 1/2"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"geometricError\":1}}", ResourceKind::Tileset,
         "Tile is missing its bounding volume"},
        // A tile that is not an object has no bounding volume either, at the root or below it.
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":[]}", ResourceKind::Tileset, "Tile is missing its bounding volume"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":{},\"children\":[{\"boundingVolume\":{}},7]}}",
         ResourceKind::Tileset, "Tile is missing its bounding volume"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":{},\"implicitTiling\":{}}}", ResourceKind::Tileset,
         "Implicit 3D Tiles require subtree expansion and are not yet supported by this exporter"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":{},\"children\":{}}}", ResourceKind::Tileset,
         "Tile children is not an array"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":{},\"content\":{\"uri\":3,\"url\":\"x\"}}}",
         ResourceKind::Tileset, "Tile content has no URI"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":{},\"transform\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,2]}}",
         ResourceKind::Tileset, "3D Tiles transform must be affine"},
        {"{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":{\"sphere\":[1,2,3,-1]}}}", ResourceKind::Tileset,
         "Negative bounding sphere radius"},
    };
    for (const auto& c : cases) {
        // A fresh context for each case keeps whatever a failed rewriting has queued or counted
        // out of the next one.
        auto context = rewrite_context();
        auto r = rewrite_resource(c.bytes, context, c.kind);
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error(), c.error) << c.bytes;
    }
    // Auxiliary resources are judged loosely: the array that was refused as tile content above
    // passes as a plain "resource", and an object without an asset is "json".
    auto context = rewrite_context();
    EXPECT_EQ(rewrite_resource("[1]", context, ResourceKind::Auxiliary)->kind, "resource");
    EXPECT_EQ(rewrite_resource("{\"a\":1}", context, ResourceKind::Auxiliary)->kind, "json");
}

TEST(TilesetRewrite, AdmitsOneHundredTwentyEightTileLevels) {
    auto c = rewrite_context();
    auto deep = rewrite_resource(nested_tileset(128), c, ResourceKind::Tileset);
    ASSERT_TRUE(deep) << deep.error();
    // The limit counts levels below the root: 128 of them plus the root tile make 129 selected
    // tiles.
    EXPECT_EQ(c.selected_tiles, 129u);
    // Listing has to accept the same depth as rewriting, or a tileset could be saved and then not
    // be read back.
    auto saved = list_saved_references(deep->bytes, "tileset");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->size(), 1u);
    // One level more is the first depth refused, which fixes the limit from both sides.
    auto c2 = rewrite_context();
    EXPECT_EQ(rewrite_resource(nested_tileset(129), c2, ResourceKind::Tileset).error(),
              "Tileset hierarchy exceeds 128 levels");
}

// Tilesets are rewritten from their text; the tree rewriting of the same document is the
// reference: the same bytes, the same queue in the same order, the same count and failures.
TEST(TilesetRewrite, TextRewritingMatchesTheTreeRewriting) {
    // A box is a centre followed by three half axes. Against the selection of 10 to 11 degrees
    // used below, `in` lies inside, `out` lies far outside and `wide` surrounds it; `shift` is a
    // translation by 5, 6, 7.
    const std::string box = "{\"box\":[0,0,0,1,0,0,0,1,0,0,0,1]}";
    const std::string in = region(10, 10, 10.5, 10.5), out = region(50, 50, 51, 51), wide = region(0, 0, 20, 20);
    const std::string shift = "[1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1]";
    const std::string cases[] = {
        // Members after `children` that the children need (`transform`), unknown members on
        // both sides of it, numbers and escaped text kept as written back.
        "{\"root\":{\"children\":[{\"content\":{\"uri\":\"a.b3dm\"},\"boundingVolume\":" + box +
            ",\"geometricError\":0.1,\"Zed\":\"\\u00e9\\n\"}],\"boundingVolume\":" + box +
            ",\"transform\":" + shift + ",\"_a\":-0.0,\"zz\":1e300,\"geometricError\":2},"
            "\"asset\":{\"version\":\"1.0\"},\"extensions\":{\"x\":[1,2.5]},\"geometricError\":9,\"schemaUri\":\"s.json\"}",
        // Pruning: a parent outside with one child inside, dropped children, contents judged
        // one by one, an empty contents array, an empty children array.
        "{\"asset\":{\"version\":\"1.1\"},\"geometricError\":5,\"root\":{\"boundingVolume\":" + out +
            ",\"content\":{\"uri\":\"p.glb\"},\"children\":[{\"boundingVolume\":" + out + ",\"children\":[]},{\"boundingVolume\":" +
            in + ",\"contents\":[{\"uri\":\"c1.b3dm\",\"boundingVolume\":" + out + "},{\"url\":\"c2.b3dm\"}],\"children\":[]},"
            "{\"boundingVolume\":" + wide + ",\"contents\":[{\"uri\":\"c3.b3dm\",\"boundingVolume\":" + out + "}]}]}}",
        // A root outside the area stays as a bare tile; a key given twice keeps its last value.
        "{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":" + out + ",\"extras\":{\"k\":1},\"children\":[{\"boundingVolume\":" +
            out + "}],\"content\":{\"uri\":\"r.b3dm\"}},\"root\":{\"boundingVolume\":" + out +
            ",\"children\":[{\"boundingVolume\":" + out + "}],\"children\":[{\"boundingVolume\":" + in +
            ",\"content\":{\"uri\":\"last.b3dm\",\"url\":\"x\"},\"content\":{\"uri\":\"twice.b3dm\"}}]}}",
        // Failures: in a child after the parent's own members, in contents, in the version.
        "{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":" + box + ",\"children\":[{\"boundingVolume\":" + box +
            ",\"content\":{\"uri\":\"ok.b3dm\"}},{\"geometricError\":1}]}}",
        "{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":" + box + ",\"contents\":{\"uri\":\"x\"}}}",
        "{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":" + box + ",\"children\":[1]}}",
        "{\"asset\":{\"version\":\"1.0\"},\"root\":[]}",
        "{\"asset\":{},\"root\":{}}",
    };
    // The loop variable has to be a reference, because `&text - cases` below takes the position in
    // the array from its address. Positions 0 to 2 must rewrite and later ones must fail, so a new
    // case has to go on the right side of that border or move it.
    for (const auto& text : cases) {
        auto streamed = rewrite_context(core::Extent{10, 10, 11, 11});
        auto tree = rewrite_context(core::Extent{10, 10, 11, 11});
        auto a = rewrite_resource(text, streamed, ResourceKind::Tileset);
        // The parse result is dereferenced unchecked, so each case has to be well-formed JSON; the
        // failures tested here are those of the tileset's structure.
        auto b = rewrite_tileset(*json::parse(text), tree);
        ASSERT_EQ(a.has_value(), b.has_value()) << text;
        // The first three rewrite, the rest fail.
        EXPECT_EQ(a.has_value(), &text - cases < 3) << text;
        if (a) {
            // Guards against an empty comparison: if pruning removed everything, two empty queues
            // would match and prove little.
            EXPECT_FALSE(tree.queue.empty()) << text;
            EXPECT_EQ(a->bytes, b->bytes) << text;
            EXPECT_EQ(a->kind, b->kind);
        } else {
            EXPECT_EQ(a.error(), b.error()) << text;
        }
        // These comparisons run after failures too. Both ways therefore have to stop with the same
        // tiles counted and the same references queued, not just with the same message.
        EXPECT_EQ(streamed.selected_tiles, tree.selected_tiles) << text;
        // The loop below indexes both queues by the length of one, so different lengths must end
        // the test here.
        ASSERT_EQ(streamed.queue.size(), tree.queue.size()) << text;
        for (std::size_t i = 0; i < tree.queue.size(); ++i) {
            EXPECT_EQ(streamed.queue[i].asset_path, tree.queue[i].asset_path) << text;
            EXPECT_EQ(streamed.queue[i].url, tree.queue[i].url) << text;
        }
    }
}

// With a spill the rewritten text leaves as it is written: the pieces and the rest are the
// tree rewriting's bytes, whatever dropped tiles took back meanwhile, and a failing spill
// ends the rewriting with its message.
TEST(TilesetRewrite, SpilledTextIsTheTreeRewriting) {
    const std::string in = region(10, 10, 10.5, 10.5), out = region(50, 50, 51, 51), wide = region(0, 0, 20, 20);
    // Members before `children` in key order are written before a tile's children are judged.
    const std::string pad = "\"_pad\":\"" + std::string(300'000, 'p') + "\",";
    // Writes `count` selected tiles, each with a comma in front so that they can follow another
    // tile; the first use cuts that comma off with substr(1). Numbering from `from` keeps the
    // names of the two runs apart, k0 to k1999 and k2000 to k2499, so each tile has a reference of
    // its own.
    auto kept = [&](int from, int count) {
        std::string tiles;
        for (int i = from; i < from + count; ++i)
            tiles += ",{\"boundingVolume\":" + in + ",\"content\":{\"uri\":\"k" + std::to_string(i) + ".b3dm\"}}";
        return tiles;
    };
    // The parent and its child each carry 300,000 bytes of padding that come before `children` in
    // key order. By the time both prove to be outside, over 600,000 bytes have been written for
    // them and must be taken back.
    const std::string dropped_subtree = "{" + pad + "\"boundingVolume\":" + out + ",\"children\":[{" + pad +
                                        "\"boundingVolume\":" + out + ",\"content\":{\"uri\":\"gone.b3dm\"}}]}";
    const std::string documents[] = {
        // Selected tiles beyond the spill size around an outside parent whose grandchild is
        // inside (kept) and an outside subtree (dropped whole).
        "{\"asset\":{\"version\":\"1.0\"},\"root\":{\"boundingVolume\":" + wide + ",\"children\":[" +
            kept(0, 2000).substr(1) + ",{" + pad + "\"boundingVolume\":" + out + ",\"children\":[" + dropped_subtree +
            ",{" + pad + "\"boundingVolume\":" + out + ",\"children\":[{\"boundingVolume\":" + in +
            ",\"content\":{\"uri\":\"deep.b3dm\"}}]}]}," + dropped_subtree + kept(2000, 500) + "]}}",
        // An outside root whose children are all dropped stays as a bare tile.
        "{\"asset\":{\"version\":\"1.0\"},\"root\":{" + pad + "\"boundingVolume\":" + out + ",\"children\":[" +
            dropped_subtree + "," + dropped_subtree + "]}}",
    };
    for (const auto& text : documents) {
        auto spilled = rewrite_context(core::Extent{10, 10, 11, 11});
        std::string pieces;
        int count = 0;
        // A piece handed over cannot be recalled, so text of a tile that may still be dropped must
        // not reach this function. The sink joins the pieces in the order they arrive and expects
        // never to be called with nothing.
        spilled.spill = [&](std::string_view piece) -> std::expected<void, std::string> {
            EXPECT_FALSE(piece.empty());
            pieces += piece;
            ++count;
            return {};
        };
        auto tree = rewrite_context(core::Extent{10, 10, 11, 11});
        auto a = rewrite_resource(text, spilled, ResourceKind::Tileset);
        auto b = rewrite_tileset(*json::parse(text), tree);
        ASSERT_TRUE(a && b);
        // What is returned is only the part not yet spilled; the pieces followed by that rest make
        // up the document, in this order.
        EXPECT_EQ(pieces + a->bytes, b->bytes);
        EXPECT_EQ(spilled.selected_tiles, tree.selected_tiles);
        EXPECT_EQ(spilled.queue.size(), tree.queue.size());
        // Holds for the first document, which is large enough to spill more than once. Less than
        // half of it may remain in the returned bytes, which shows that the text really left
        // during the rewriting and was not gathered up to the end.
        if (&text == documents) {
            EXPECT_GT(count, 1);
            EXPECT_LT(a->bytes.size(), b->bytes.size() / 2);
            EXPECT_EQ(b->bytes.find("gone.b3dm"), std::string::npos);
            // substr(7) cuts off "assets/", seven characters. Finding the last queued name shows
            // that the tiles after the dropped subtrees were written too.
            EXPECT_NE(b->bytes.find(tree.queue.back().asset_path.substr(7)), std::string::npos);
        }
    }
    // Uses the first document because it is the one shown above to spill; a text that never calls
    // the sink could not fail this way.
    auto failing = rewrite_context(core::Extent{10, 10, 11, 11});
    failing.spill = [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("disk full"); };
    EXPECT_EQ(rewrite_resource(documents[0], failing, ResourceKind::Tileset).error(), "disk full");
}

TEST(GlbRewrite, ReferencesAlignmentAndRepair) {
    // An unaligned final BIN chunk that buffer 0 describes is padded; byteLength stays.
    const std::string json = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":10}],"images":[{"uri":"tex.png"}]})";
    auto c = rewrite_context();
    // Places the document inside assets/, so the references written into it are bare names without
    // that folder.
    c.current.asset_path = "assets/x.glb";
    auto out = rewrite_glb(glb2(json, std::string(10, 'b')), c);
    ASSERT_TRUE(out) << out.error();
    // Chunks are aligned to 4 bytes: the 10 bytes of binary data get two zero bytes and become 12.
    // The buffer may keep its byteLength of 10, as the chunk may be longer than the buffer by such
    // padding.
    EXPECT_EQ(out->size() % 4, 0u);
    EXPECT_EQ(out->substr(out->size() - 2), std::string(2, '\0'));
    ASSERT_EQ(c.queue.size(), 1u);
    EXPECT_EQ(c.queue[0].kind, ResourceKind::Auxiliary);
    // Listing refuses unaligned chunks, so reading the result back also proves that the repair is
    // complete. The name found is the asset path without its seven characters "assets/".
    auto listed = list_saved_references(*out, "glb");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at(0), c.queue[0].asset_path.substr(7));

    // Unchanged references and no repair: byte for byte the input.
    const std::string plain = glb2(R"({"asset":{"version":"2.0"},"images":[{"uri":"data:image/png;base64,AA"}]})");
    auto c2 = rewrite_context();
    // A data URI is left as it is, so there is nothing to replace and the JSON is not written
    // anew, which could have changed its spacing or key order.
    EXPECT_EQ(*rewrite_glb(plain, c2), plain);

    // In the first case the buffer claims 11 bytes and the chunk has 10. Padding would pass off a
    // zero byte as data, so the repair is refused; it needs a buffer that fits into what is there.
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {glb2(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":11}]})", std::string(10, 'b')), "Unaligned GLB chunk"},
        {"glTF", "Truncated 3D content header"},
        {glb2(R"({"asset":{"version":"2.0"},"images":{}})"), "glTF 2 resource list is not an array"},
        {glb2("{not json}"), "Invalid GLB JSON document"},
    };
    for (const auto& k : cases) {
        auto cx = rewrite_context();
        auto r = rewrite_glb(k.bytes, cx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
    }
    // The saved form is stricter: an unaligned chunk is not repaired when listed.
    EXPECT_EQ(list_saved_references(glb2(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":10}]})",
                                         std::string(10, 'b')),
                                    "glb")
                  .error(),
              "Unaligned GLB chunk");
}

TEST(TileFormatRewrite, EmbeddedGlbIsAlignedAndTilesChecked) {
    const std::string model = glb2(R"({"asset":{"version":"2.0"},"images":[{"uri":"t.png"}]})");
    // Feature table JSON of 16 bytes: tables end at 44, padded to 48 with spaces.
    auto c = rewrite_context();
    auto out = rewrite_tile_format(b3dm(R"({"BATCH_LENGTH":0})" "  " , model), c);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size() % 8, 0u);
    // The embedded GLB has to start on a multiple of 8: 28 bytes of header and 20 of table, 18
    // characters and two spaces, make 48.
    EXPECT_EQ(out->find("glTF"), 48u);
    auto listed = list_saved_references(*out, "b3dm");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);

    // A legacy 20-byte b3dm becomes the current layout.
    std::string legacy = "b3dm";
    append_word(legacy, 1);
    // Holds the place of the total length, which is known once the model is appended and is then
    // written at byte 8, behind the magic and the version.
    append_word(legacy, 0);
    append_word(legacy, 10);  // batchLength
    append_word(legacy, 0);   // batch table length
    legacy += model;
    put_word(legacy, 8, static_cast<std::uint32_t>(legacy.size()));
    auto c2 = rewrite_context();
    auto upgraded = rewrite_tile_format(legacy, c2);
    ASSERT_TRUE(upgraded) << upgraded.error();
    // The legacy header kept the batch length as a number; the current one has it in a feature
    // table, which starts behind the 28-byte header. The new JSON has 19 characters, and one space
    // brings the GLB to 28 + 20 = 48, a multiple of 8.
    EXPECT_EQ(upgraded->substr(28, 20), std::string(R"({"BATCH_LENGTH":10})") + " ");

    // An i3dm naming its glTF: the address is queued as content and the tile padded to 8.
    auto c3 = rewrite_context();
    // The tile is itself saved in assets/, which is why the name listed from it below is the asset
    // path without that prefix.
    c3.current.asset_path = "assets/i.i3dm";
    auto inst = rewrite_tile_format(i3dm_uri(R"({"INSTANCES_LENGTH":1})", "  m.gltf\0\0"), c3);
    ASSERT_TRUE(inst) << inst.error();
    EXPECT_EQ(inst->size() % 8, 0u);
    ASSERT_EQ(c3.queue.size(), 1u);
    EXPECT_EQ(c3.queue[0].kind, ResourceKind::Content);
    EXPECT_EQ(list_saved_references(*inst, "i3dm")->at(0), c3.queue[0].asset_path.substr(7));

    std::string points = "pnts";
    append_word(points, 1);
    append_word(points, 0);
    // Written as 5.0, the number is not taken for a count, and the tile is refused as if the
    // member were absent.
    const std::string table = R"({"POINTS_LENGTH":5.0})";
    append_word(points, static_cast<std::uint32_t>(table.size()));
    // Three zero words, for the lengths of the tables that are not there, complete the 28-byte
    // header; without them the JSON would be read from the wrong place.
    for (int i = 0; i < 3; ++i) append_word(points, 0);
    points += table;
    put_word(points, 8, static_cast<std::uint32_t>(points.size()));

    // Without a table the GLB would start at byte 28, which is no multiple of 8, and there is no
    // JSON to lengthen with spaces. A composite that announces two tiles and holds one runs out of
    // bytes at the second header; one that announces one and holds two is left with bytes over.
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {b3dm("", model), "Embedded GLB has no table available for alignment"},
        {b3dm(R"({"BATCH_LENGTH":0})" "  ", model + std::string(8, '\0')), "Invalid tile padding after embedded GLB"},
        {cmpt({b3dm(R"({"BATCH_LENGTH":0})" "  ", model)}, 2), "Truncated 3D content header"},
        {cmpt({b3dm(R"({"BATCH_LENGTH":0})" "  ", model), b3dm(R"({"BATCH_LENGTH":0})" "  ", model)}, 1),
         "Composite tile count does not match payload"},
        {points, "Point cloud has no POINTS_LENGTH"},
        {"b3d", "Truncated tile content"},
    };
    for (const auto& k : cases) {
        auto cx = rewrite_context();
        auto r = rewrite_tile_format(k.bytes, cx);
        ASSERT_FALSE(r) << k.error;
        EXPECT_EQ(r.error(), k.error);
    }
    // Composites nest.
    auto c4 = rewrite_context();
    auto nested = rewrite_tile_format(cmpt({cmpt({b3dm(R"({"BATCH_LENGTH":0})" "  ", model)}, 1)}, 1), c4);
    ASSERT_TRUE(nested) << nested.error();
    // The image of the innermost model is queued once, so the references are found through both
    // composite layers.
    EXPECT_EQ(c4.queue.size(), 1u);
}

TEST(SavedReferences, Listing) {
    // `url` counts where `uri` is absent, and `uri` wins where both are given, so "b" is listed
    // and "c" is not. The schema comes last.
    EXPECT_EQ(*list_saved_references(R"({"root":{"content":{"url":"a"},"children":[{"content":{"uri":"b","url":"c"}}]},"schemaUri":"s"})",
                                     "tileset"),
              (std::vector<std::string>{"a", "b", "s"}));
    // glTF 1 keeps its resources in objects by name. The buffer called binary_glTF stands for the
    // binary body of the file itself, so it names nothing to look for.
    EXPECT_EQ(*list_saved_references(R"({"asset":{"version":"1.0"},"buffers":{"binary_glTF":{"uri":"binary_glTF"},"b":{"uri":"x.bin"}}})",
                                     "gltf"),
              (std::vector<std::string>{"x.bin"}));
    // glTF 2 keeps these lists as arrays. An object in that place yields no references here,
    // whereas rewriting a GLB refuses it with an error.
    EXPECT_TRUE(list_saved_references(R"({"asset":{"version":"2.0"},"images":{"a":{"uri":"i"}}})", "gltf")->empty());
    // The kind "resource" has no references to look for, so text that is not even JSON passes with
    // an empty list.
    EXPECT_TRUE(list_saved_references("anything", "resource")->empty());
    EXPECT_EQ(list_saved_references("{", "tileset").error(), "Invalid saved JSON");
    // Tilesets are listed from their text: a tile's content, its contents, then its children
    // whatever order the members are in; the last of a key given twice counts.
    struct Case {
        // Listing is more lenient than rewriting: `children` that is an object, tiles or contents
        // that are numbers, and a document that is an array are passed over without an error and
        // contribute nothing.
        std::string text;
        std::vector<std::string> references;
    } tilesets[] = {
        {R"({"schemaUri":"s","root":{"children":[{"contents":[{"uri":"c1"},{"url":"c2"},7]},3,{"content":{"uri":4}}],)"
         R"("contents":[{"uri":"p1"}],"content":{"uri":"p0"}}})",
         {"p0", "p1", "c1", "c2", "s"}},
        {R"({"root":{"children":[{"content":{"uri":"old"}}],"children":[{"content":{"uri":"new"}}]},"schemaUri":5})", {"new"}},
        {R"({"root":{"children":{"content":{"uri":"x"}}}})", {}},
        // Members that name nothing are passed over, whatever they hold.
        {R"({"root":{"content":{"uri":"a"},"boundingVolume":{"box":[0,1e308,-2.5e-3]},"extras":{"content":{"uri":"no"},)"
         R"("children":[{"content":{"uri":"no"}}]},"geometricError":0,"content":{"uri":"b"},"refine":"ADD"}})",
         {"b"}},
        {R"([{"root":{"content":{"uri":"x"}}}])", {}},
    };
    for (const auto& c : tilesets) {
        auto listed = list_saved_references(c.text, "tileset");
        ASSERT_TRUE(listed) << c.text;
        // The order is compared as well. In the first text the parent's p0 and p1 come before c1
        // and c2 although `children` is written first, the entries 7 and 3 and the numeric `uri`
        // are skipped, and the schema closes the list.
        EXPECT_EQ(*listed, c.references) << c.text;
    }
}

}  // namespace
}  // namespace tellan::tiles3d
