/*
 * Checks how a bundle manifest and a cache location record are written as JSON text and read back.
 * The manifest tests turn one sample value into text, edit that text in a single place and hand it
 * to read_manifest, so a refusal can be tied to the edit. A table entry pairs an input with either
 * acceptance or part of the expected error. The quality rule is checked on values directly,
 * without going through text.
 */
#include <gtest/gtest.h>

#include "tellan/core/bundle_manifest.hpp"
#include "tellan/core/cache_location.hpp"

namespace tellan::core {
namespace {

// Between them the two assets show each optional member both set and absent: the image has a width
// and height, the boundary a CRS definition and a transform.
Manifest sample_manifest() {
    Manifest m;
    m.schemaVersion = "1.0";
    m.kind = "tellan-bundle";
    m.id = "tellan-agent-job-1";
    m.name = "Imagery";
    m.createdAt = "2026-01-02T03:04:05Z";
    m.bounds = {100, 20, 110, 30};
    Asset image{"image", "raster", "analysis", "image.tif", "image/tiff", 12, std::string(64, 'a'), "EPSG:3857",
                std::nullopt, std::nullopt, {100, 20, 110, 30}, 256, 256};
    Asset boundary{"boundary", "vector", "input", "boundary.geojson", "application/geo+json", 3, std::string(64, 'b'),
                   "EPSG:4326", "GEOGCS[...]", std::array<double, 6>{1, 0, 100, 0, -1, 30}, {100, 20, 110, 30},
                   std::nullopt, std::nullopt};
    m.assets = {image, boundary};
    m.quality = {"complete", 0, {}, {}};
    m.provenance = {{"Imagery", "(c) someone", "2026-01-02T03:04:05Z"}};
    return m;
}

TEST(Manifest, WritesIndentedInDeclaredOrderAndReadsBack) {
    Manifest m = sample_manifest();
    std::string text = write_manifest(m);
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": \"1.0\",\n  \"kind\": \"tellan-bundle\",\n")) << text;
    // An empty `layers` is still written as [], unlike an empty `missing`, which is dropped.
    EXPECT_NE(text.find("\"layers\": [],"), std::string::npos) << text;
    // Absent optional members and an empty `missing` are left out.
    EXPECT_EQ(text.find("\"crsDefinition\"", text.find("\"image.tif\"")), text.find("\"crsDefinition\": \"GEOGCS"));
    EXPECT_EQ(text.find("\"missing\""), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto back = read_manifest(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(json::to_text(*back), json::to_text(m));
}

TEST(Manifest, ReadingRules) {
    std::string base = json::to_text(sample_manifest());
    // Replaces the first match. The edits of `bounds` include the following "assets" key so that
    // they hit the manifest's own bounds and not those of an asset.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = base;
        auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        t.replace(at, from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        const char* error;  // part of the refusal; nullptr when accepted
    };
    // Three bounds are too few and a fifth is trailing input, while whole numbers do for
    // coordinates. Tile positions are range checked by type: zoom 256 is one past u8, and x = -1
    // does not fit u32. A null is refused for the `missing` list but accepted for the optional
    // `width`. Blank space after the closing brace is allowed, an extra letter is not.
    const Case cases[] = {
        {with(R"("retrievedAt":)", R"("license":"x","retrievedAt":)"), "license"},
        {with(R"("kind":"tellan-bundle",)", R"("kind":"tellan-bundle","kind":"x",)"), "kind"},
        {with(R"("missingTiles":0,)", R"("missingTiles":0,"missing":null,)"), "null, expected a sequence"},
        {with(R"("crs":"EPSG:3857",)", ""), "crs"},
        {with(R"("bounds":[100.0,20.0,110.0,30.0],"assets")", R"("bounds":[100,20,110],"assets")"), "invalid length 3"},
        {with(R"("bounds":[100.0,20.0,110.0,30.0],"assets")", R"("bounds":[100,20,110,30,1],"assets")"), "trailing characters"},
        {with(R"("bytes":12)", R"("bytes":12.5)"), "`12.5`, expected u64"},
        {with(R"("missingTiles":0,)", R"("missingTiles":0,"missing":[{"zoom":256,"x":0,"y":0}],)"), "`256`, expected u8"},
        {with(R"("missingTiles":0,)", R"("missingTiles":0,"missing":[{"zoom":1,"x":-1,"y":0}],)"), "`-1`, expected u32"},
        {base + "x", "trailing characters"},
        {with(R"("bounds":[100.0,20.0,110.0,30.0],"assets")", R"("bounds":[100,20,110,30],"assets")"), nullptr},
        {with(R"("width":256)", R"("width":null)"), nullptr},
        {with(R"("assets":[{)", R"("assets":[],"unused":[{)"), "unused"},
        {base + "\n  ", nullptr},
    };
    for (const auto& c : cases) {
        auto read = read_manifest(c.text);
        if (!c.error) {
            EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
            continue;
        }
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        EXPECT_NE(read.error().find("line 1 column"), std::string::npos) << read.error();
    }
    auto widthless = read_manifest(with(R"("width":256)", R"("width":null)"));
    EXPECT_FALSE(widthless->assets[0].width.has_value());
    // The replaced part runs from `assets` to the end of the text, so the new text has to supply
    // the remaining members and the closing brace.
    auto empty_assets = read_manifest(with(base.substr(base.find("\"assets\":[")), R"("assets":[],"layers":[],)"
                                                                                    R"("quality":{"status":"complete","missingTiles":0,"warnings":[]},"provenance":[]})"));
    ASSERT_TRUE(empty_assets.has_value()) << empty_assets.error();
    EXPECT_TRUE(empty_assets->assets.empty());
}

TEST(Manifest, SequenceForm) {
    // A record may also be given as an array in member order, here zoom 3, x 1, y 2. It has to be
    // full length: two elements are refused.
    auto tile = json::from_text<MissingTile>("[3, 1, 2]");
    ASSERT_TRUE(tile.has_value()) << tile.error();
    EXPECT_EQ(*tile, (MissingTile{3, 1, 2}));
    auto shorter = json::from_text<MissingTile>("[3, 1]");
    ASSERT_FALSE(shorter.has_value());
    EXPECT_NE(shorter.error().find("struct MissingTile with 3 elements"), std::string::npos) << shorter.error();
}

TEST(Manifest, QualityConsistency) {
    struct Case {
        Quality quality;
        bool consistent;
    };
    // "complete" needs a zero count and an empty list. "partial" needs a count of at least one
    // that equals the number of listed tiles, without repeats and inside their zoom: at zoom 3 x
    // ends at 7, so 3/8/0 fails. Position 0/0 exists at any zoom, so 23/0/0 fails for its zoom.
    const Case cases[] = {
        {{"complete", 0, {}, {}}, true},
        {{"complete", 1, {}, {}}, false},
        {{"complete", 0, {{1, 0, 0}}, {}}, false},
        {{"partial", 2, {{3, 1, 2}, {3, 2, 2}}, {}}, true},
        {{"partial", 2, {{3, 1, 2}, {3, 1, 2}}, {}}, false},
        {{"partial", 2, {{3, 1, 2}}, {}}, false},
        {{"partial", 0, {}, {}}, false},
        {{"partial", 1, {{3, 8, 0}}, {}}, false},
        {{"partial", 1, {{23, 0, 0}}, {}}, false},
        {{"done", 0, {}, {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_quality_consistent(c.quality), c.consistent) << json::to_text(c.quality);
}

TEST(CacheLocationRecord, ReadingAndWriting) {
    struct Case {
        const char* text;
        std::optional<CacheLocation> expected;
    };
    // Unknown members are skipped here, nested ones included, whereas the manifest refuses them.
    // The object form may omit previousDirectory, but the array form needs both elements. A
    // repeated key is refused even when both values agree.
    const Case cases[] = {
        {R"({"directory":"/c","other":{"a":[1,{"b":null}]}})", CacheLocation{"/c", std::nullopt}},
        {R"({"directory":"/c","previousDirectory":"/old"})", CacheLocation{"/c", "/old"}},
        {R"({"directory":"/c","previousDirectory":null} )", CacheLocation{"/c", std::nullopt}},
        {R"(["/c", null])", CacheLocation{"/c", std::nullopt}},
        {R"({"previousDirectory":"/old"})", std::nullopt},
        {R"({"directory":"/c","directory":"/c"})", std::nullopt},
        {R"({"directory":null})", std::nullopt},
        {R"({"directory":5})", std::nullopt},
        {R"(["/c"])", std::nullopt},
        {R"({"directory":"/c"}x)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_cache_location(c.text);
        EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.text;
        if (read && c.expected) {
            EXPECT_EQ(*read, *c.expected) << c.text;
        }
    }
    EXPECT_NE(read_cache_location(R"({"previousDirectory":"/old"})").error().find("directory"), std::string::npos);
    EXPECT_NE(read_cache_location(R"({"directory":"/c","directory":"/c"})").error().find("duplicate"), std::string::npos);

    // A missing previous directory is written as null, not left out. The raw string holds two
    // backslashes because JSON escapes the single one in the path.
    EXPECT_EQ(write_cache_location({"C:\\cache", std::nullopt}), R"({"directory":"C:\\cache","previousDirectory":null})");
    EXPECT_EQ(write_cache_location({"/new", "/old"}), R"({"directory":"/new","previousDirectory":"/old"})");
}

}  // namespace
}  // namespace tellan::core
