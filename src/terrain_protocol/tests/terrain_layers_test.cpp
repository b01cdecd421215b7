// Tile paths, Accept extensions, references, layer document rewriting and the endpoint
// refresh of terrain sessions, in memory.
#include <gtest/gtest.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "terrain_protocol/terrain_fetch.hpp"
#include "terrain_protocol/terrain_layers.hpp"

namespace tellan::terrain_protocol {
namespace {

using F = TerrainFailure;

// Level z has 2^(z+1) columns and 2^z rows. Level 0 therefore takes x 0 and 1 but y 0 alone, and
// level 30 ends at x = 2^31 - 1 = 2147483647 and y = 2^30 - 1 = 1073741823.
TEST(TerrainTilePath, OnlyCheckedNumbersOfTheGeographicGridPass) {
    struct Case {
        std::string path;
        // Empty means the path must be refused; `failure` is read in that case alone.
        std::optional<TileCoordinate> tile;
        F failure = F::bad_coordinate;
    };
    // The failures tell apart what went wrong. Level 31 is a readable number beyond the grid,
    // while 4294967296 (2^32) is refused as a number. One leading plus is accepted, two are not.
    // An empty piece blames its own coordinate, but a wrong number of pieces is `bad_coordinate`.
    // Escapes and hexadecimal are not decoded.
    const Case cases[] = {
        {"0/0/0.terrain", TileCoordinate{0, 0, 0}},
        {"0/1/0.terrain", TileCoordinate{0, 1, 0}},
        {"0/2/0.terrain", std::nullopt, F::bad_coordinate},
        {"0/0/1.terrain", std::nullopt, F::bad_coordinate},
        {"30/2147483647/1073741823.terrain", TileCoordinate{30, 2147483647, 1073741823}},
        {"31/0/0.terrain", std::nullopt, F::bad_coordinate},
        {"4294967296/0/0.terrain", std::nullopt, F::bad_level},
        {"+5/+3/+1.terrain", TileCoordinate{5, 3, 1}},
        {"++5/3/1.terrain", std::nullopt, F::bad_level},
        {"-5/3/1.terrain", std::nullopt, F::bad_level},
        {"5/-3/1.terrain", std::nullopt, F::bad_x},
        {"5/3/-1.terrain", std::nullopt, F::bad_y},
        {"5/3/1.png", std::nullopt, F::bad_tile_path},
        {"5/3/1.terrain/", std::nullopt, F::bad_coordinate},
        {"", std::nullopt, F::bad_coordinate},
        {"5//1.terrain", std::nullopt, F::bad_x},
        {"5/3/.terrain", std::nullopt, F::bad_y},
        {"5/3/0x1.terrain", std::nullopt, F::bad_y},
        {"5/3/1%2e.terrain", std::nullopt, F::bad_y},
        {"5/18446744073709551616/1.terrain", std::nullopt, F::bad_x},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto tile = terrain_tile_coordinate(c.path);
        if (c.tile) {
            // Stops the case here, because the lines below read the value.
            ASSERT_TRUE(tile.has_value());
            EXPECT_EQ(tile->level, c.tile->level);
            EXPECT_EQ(tile->x, c.tile->x);
            EXPECT_EQ(tile->y, c.tile->y);
        } else {
            ASSERT_FALSE(tile.has_value());
            EXPECT_EQ(tile.error(), c.failure);
        }
    }
}

TEST(TerrainAcceptExtensions, OnlyKnownNonEmptyPiecesAreForwarded) {
    // A value ends at a comma, semicolon or space, and quotes around it are removed. One empty or
    // unknown piece voids the whole list: "bogus-watermask" yields nothing, not "watermask". Of
    // two extension parameters the first counts.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"application/vnd.quantized-mesh;extensions=octvertexnormals-watermask,application/json;q=0.9",
         "octvertexnormals-watermask"},
        {"application/vnd.quantized-mesh;extensions=\"metadata\";q=0.9", "metadata"},
        {"application/vnd.quantized-mesh;extensions=octvertexnormals--watermask", std::nullopt},
        {"application/vnd.quantized-mesh;extensions=bogus-watermask", std::nullopt},
        {"application/vnd.quantized-mesh;extensions=", std::nullopt},
        {"application/json", std::nullopt},
        {"a;extensions=vertexnormals extensions=watermask", "vertexnormals"},
    };
    for (const auto& [accept, expected] : cases) EXPECT_EQ(terrain_extensions(accept), expected) << accept;
}

// `value()` throws on an address that does not parse, so a mistyped fixture fails the test at
// once.
http::Url url(std::string_view text) { return http::parse_url(text).value(); }

TEST(TerrainReferences, ResolveWithTheDocumentsAccessPairsOnItsOwnOriginOnly) {
    const auto document = url("https://assets.example/1/layer.json?access=tok");
    // The access pair is added after the reference's own pairs, and a reference that already has
    // `access` keeps its own value. Another host or another port is another origin and gets no
    // token. A step down from https to http, a fragment, or a user name even without a password is
    // refused.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"{z}/{x}/{y}.terrain?v={version}", "https://assets.example/1/{z}/{x}/{y}.terrain?v={version}&access=tok"},
        {"https://other.example/t/{z}/{x}/{y}.terrain?k=1", "https://other.example/t/{z}/{x}/{y}.terrain?k=1"},
        {"t/{z}?access=mine", "https://assets.example/1/t/{z}?access=mine"},
        {"../parent/", "https://assets.example/parent/?access=tok"},
        {"https://assets.example:8443/t", "https://assets.example:8443/t"},
        {"http://assets.example/t", std::nullopt},
        {"t#part", std::nullopt},
        {"https://user:pw@assets.example/t", std::nullopt},
        {"https://user@assets.example/t", std::nullopt},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        auto resolved = terrain_reference_resolve(document, reference);
        if (expected) {
            ASSERT_TRUE(resolved.has_value());
            EXPECT_EQ(*resolved, *expected);
        } else {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(resolved.error(), F::invalid_reference);
        }
    }
    // A plain-http document may lead to http.
    EXPECT_EQ(terrain_reference_resolve(url("http://plain.example/layer.json"), "t/{z}").value(), "http://plain.example/t/{z}");
}

// Holds one session in the state an open leaves it in before the root document is rewritten: both
// endpoints equal and "root" registered as a layer. No client or network is involved.
class TerrainLayerTest : public ::testing::Test {
protected:
    TerrainLayerTest() {
        session_.endpoint = url("https://assets.example/1/layer.json?access=tok");
        session_.currentEndpoint = session_.endpoint;
        // The two values probe the search for credentials in documents: one is long and has a
        // scheme word before the token, the other is exactly 8 characters and so just too short to
        // be looked for.
        session_.requestHeaders = {{"Authorization", "Bearer secret-token-123"}, {"X-Short", "12345678"}};
        session_.registry.resources["root"] = {"https://assets.example/1/layer.json?access=tok", "", true};
    }
    TerrainResult<std::string> rewrite(const std::string& document, const std::string& id = "root") {
        return terrain_layer_rewrite(session_, id, document, session_.endpoint);
    }
    static std::string with_templates(std::size_t n) {
        std::string tiles;
        // The comma goes before each entry but the first: for n = 2 the list is
        // "t0/{z}/{x}/{y}.terrain","t1/{z}/{x}/{y}.terrain", and for n = 0 it is empty.
        for (std::size_t i = 0; i < n; ++i) tiles += (i ? ",\"t" : "\"t") + std::to_string(i) + "/{z}/{x}/{y}.terrain\"";
        return R"({"format":"quantized-mesh-1.0","tiles":[)" + tiles + "]}";
    }
    TerrainSession session_;
};

TEST_F(TerrainLayerTest, RefusesWhatIsNoUsableLayerDocument) {
    // Valid JSON that is not an object fails as an unsupported format, not as an invalid layer. A
    // missing or non-array `tiles` differs from an array of the wrong length, here 0 or 17. In the
    // last case the note holds the token without "Bearer", so the part after the scheme word is
    // searched for by itself.
    const std::pair<std::string, F> cases[] = {
        {"not json", F::invalid_layer},
        {R"(["format"])", F::unsupported_format},
        {R"({"tiles":["a"]})", F::unsupported_format},
        {R"({"format":"quantized-mesh-1.1","tiles":["a"]})", F::unsupported_format},
        {R"({"format":"heightmap-2.0","tiles":["a"]})", F::unsupported_format},
        {R"({"format":"quantized-mesh-1.0"})", F::no_tile_templates},
        {R"({"format":"quantized-mesh-1.0","tiles":"a"})", F::no_tile_templates},
        {R"({"format":"quantized-mesh-1.0","tiles":[]})", F::invalid_tile_templates},
        {with_templates(17), F::invalid_tile_templates},
        {R"({"format":"quantized-mesh-1.0","tiles":[1]})", F::invalid_template},
        {R"({"format":"heightmap-1.0","tiles":["http://assets.example/{z}"]})", F::invalid_reference},
        {R"({"format":"heightmap-1.0","tiles":["a"],"note":"secret-token-123"})", F::credential_in_document},
    };
    for (const auto& [document, failure] : cases) {
        SCOPED_TRACE(document);
        // Uses an id of its own, so the check after the loop can tell whether one of these
        // documents was cached.
        auto written = rewrite(document, "doc");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), failure);
    }
    EXPECT_FALSE(session_.registry.layerDocuments.contains("doc")) << "a refused document is never cached";
    // 16 templates is the largest accepted list, against the 17 refused above.
    EXPECT_TRUE(rewrite(with_templates(16)).has_value());
    EXPECT_TRUE(rewrite(R"({"format":"heightmap-1.0","tiles":["a"],"note":"12345678"})").has_value())
        << "values shorter than 9 characters are not looked for";
}

TEST_F(TerrainLayerTest, HoldsAtMost128Resources) {
    // Fills the registry to 112 entries, "root" included. Each name comes from the current size,
    // so the names never collide.
    while (session_.registry.resources.size() < 112)
        session_.registry.resources["r" + std::to_string(session_.registry.resources.size())] = {"https://a.example/", "", false};
    // 112 + 16 would reach 128 and is refused; 112 + 15 = 127 passes.
    auto refused = rewrite(with_templates(16));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), F::nesting_too_large);
    EXPECT_TRUE(rewrite(with_templates(15)).has_value());
    // Exactly 127 also shows that the refused document left no entries behind.
    EXPECT_EQ(session_.registry.resources.size(), 127u);
}

TEST_F(TerrainLayerTest, RegistersEveryUpstreamAddressAndShowsOnlyRelativeOnes) {
    // The session's texts, joined by a space, must replace the document's own attribution "old".
    session_.attributions = {"© Ion", "© Data"};
    auto written = rewrite(R"({"format":"quantized-mesh-1.0","version":"1.2.0","bounds":[-180,-90,180,90],)"
                           R"("tiles":["{z}/{x}/{y}.terrain?v={version}","https://other.example/t/{z}/{x}/{y}.terrain?k=1"],)"
                           R"("parentUrl":"../parent/","attribution":"old"})");
    ASSERT_TRUE(written.has_value()) << static_cast<int>(written.error());
    EXPECT_EQ(written->find("assets.example"), std::string::npos);
    // Looks for the name of the query pair, so neither the pair nor its token may show in the
    // rewritten text.
    EXPECT_EQ(written->find("access"), std::string::npos);
    auto layer = json::parse(*written).value();
    EXPECT_EQ(layer["attribution"].as_string(), "© Ion © Data");
    // Members that hold no address have to come through the rewrite unchanged.
    EXPECT_EQ(json::to_text(layer["bounds"]), "[-180,-90,180,90]");

    const auto& resources = session_.registry.resources;
    // Takes the id out of a relative address by cutting the 3 characters of "../" and the tail:
    // "../ID/" with tail "/" leaves "ID". The document is read as SESSION/root/layer.json, so
    // "../ID/" leads to SESSION/ID/.
    auto id_of = [](const std::string& relative, std::string_view tail) {
        EXPECT_TRUE(relative.starts_with("../") && relative.ends_with(tail)) << relative;
        return relative.substr(3, relative.size() - 3 - tail.size());
    };
    const auto& tiles = layer["tiles"].as_array();
    ASSERT_EQ(tiles.size(), 2u);
    // The visible address has lost its query; the `v={version}` pair stays in the registered
    // template, checked below.
    const std::string first = id_of(tiles[0].as_string(), "/{z}/{x}/{y}.terrain");
    const std::string second = id_of(tiles[1].as_string(), "/{z}/{x}/{y}.terrain");
    const std::string parent = id_of(layer["parentUrl"].as_string(), "/");
    // The length of a hyphenated UUID, a form the scheme accepts.
    EXPECT_EQ(first.size(), 36u);
    // Checked first because `at` throws on a missing id.
    ASSERT_TRUE(resources.contains(first) && resources.contains(second) && resources.contains(parent));
    EXPECT_EQ(resources.at(first).url_template, "https://assets.example/1/{z}/{x}/{y}.terrain?v={version}&access=tok");
    EXPECT_EQ(resources.at(first).version, "1.2.0");
    EXPECT_FALSE(resources.at(first).isLayer);
    EXPECT_EQ(resources.at(second).url_template, "https://other.example/t/{z}/{x}/{y}.terrain?k=1");
    // "../parent/" names a directory, so the registered address gets "layer.json" added and the
    // entry is marked as a layer. Its version stays empty: "1.2.0" belongs to the child document's
    // tiles.
    EXPECT_EQ(resources.at(parent).url_template, "https://assets.example/parent/layer.json?access=tok");
    EXPECT_TRUE(resources.at(parent).isLayer);
    EXPECT_EQ(resources.at(parent).version, "");
    // The cached text is the rewritten one, identical to what the caller received.
    EXPECT_EQ(session_.registry.layerDocuments.at("root"), *written);
}

TEST_F(TerrainLayerTest, ARefreshMovesTheAccessPairsAndHeadersOnTheEndpointsOrigin) {
    auto& resources = session_.registry.resources;
    resources["tile"] = {"https://assets.example/1/{z}/{x}/{y}.terrain?v={version}&access=tok", "1.0", false};
    // Carries the same `access=tok` on another host, to show that a refresh goes by origin and not
    // by matching text.
    resources["other"] = {"https://other.example/t/{z}?access=tok", "", false};
    const auto before = resources;

    // An address on another host, or on the same host with another path, counts as a moved
    // endpoint even though it parses.
    const std::pair<std::string, F> refused[] = {
        {"not a url", F::invalid_endpoint},
        {"https://elsewhere.example/1/layer.json?access=new", F::endpoint_moved},
        {"https://assets.example/2/layer.json?access=new", F::endpoint_moved},
    };
    for (const auto& [address, failure] : refused) {
        auto done = terrain_endpoint_refresh(session_, IonEndpoint{address, {{"Authorization", "Bearer x"}}, {}});
        ASSERT_FALSE(done.has_value()) << address;
        EXPECT_EQ(done.error(), failure);
    }
    // The refused endpoints came with new headers, and none of them may have been installed.
    EXPECT_EQ(session_.requestHeaders.at("Authorization"), "Bearer secret-token-123");

    ASSERT_TRUE(terrain_endpoint_refresh(
        session_, IonEndpoint{"https://assets.example/1/layer.json?access=new", {{"Authorization", "Bearer fresh-token"}}, {}}));
    // The access value changes in place; the version pair and the braces stay as they were.
    EXPECT_EQ(resources.at("tile").url_template, "https://assets.example/1/{z}/{x}/{y}.terrain?v={version}&access=new");
    EXPECT_EQ(resources.at("root").url_template, "https://assets.example/1/layer.json?access=new");
    EXPECT_EQ(resources.at("other").url_template, before.at("other").url_template);
    // The header map is replaced as a whole, not merged, so "X-Short" is gone.
    EXPECT_EQ(session_.requestHeaders, (HeaderMap{{"Authorization", "Bearer fresh-token"}}));
    EXPECT_EQ(http::url_serialize(session_.currentEndpoint), "https://assets.example/1/layer.json?access=new");
    // The address fixed at open keeps the old token; the current endpoint alone has moved on.
    EXPECT_EQ(http::url_serialize(session_.endpoint), "https://assets.example/1/layer.json?access=tok");
}

}  // namespace
}  // namespace tellan::terrain_protocol
