// The Web Mercator tile-cache test of a MapServer description, the envelope writer and the
// ring envelope of a catalogue item; HTML reduced to text and the service links of a page.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "source_creator/arcgis_tile_scheme.hpp"
#include "source_creator/page_text.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace {

// Width of the Web Mercator world in metres, 2π × 6378137. Half of it, about 20037508.34, is the
// distance from the centre to the grid origin used below.
constexpr double kFull = 40075016.68557849;

// Builds levels exactly as listed, so a case can have gaps, duplicates or a wrong order.
// Resolution is metres per pixel: 256-pixel tiles give about 156543.03 at level 0 and half of that
// at level 1.
json::Value lods(std::initializer_list<int> levels, double cols = 256) {
    json::Array out;
    for (int level : levels)
        out.push_back(json::object({{"level", level}, {"resolution", kFull / cols / std::ldexp(1.0, level)}}));
    return json::Value(std::move(out));
}

// Both ends are included, so 0 to 19 gives 20 entries. When `first` is 0 an entry's index equals
// its level, which the cases that edit `lods[3]`, `[5]` or `[15]` rely on.
json::Value levels_from(int first, int last, double cols = 256) {
    json::Array out;
    for (int level = first; level <= last; ++level)
        out.push_back(json::object({{"level", level}, {"resolution", kFull / cols / std::ldexp(1.0, level)}}));
    return json::Value(std::move(out));
}

// A description that qualifies in every respect. It is built anew on each call, so a case can
// spoil one detail without affecting the next.
json::Value web_mercator_cache() {
    return json::object({{"tileInfo", json::object({
                                          {"cols", 256},
                                          {"rows", 256},
                                          {"format", "JPEG"},
                                          {"spatialReference", json::object({{"wkid", 102100}, {"latestWkid", 3857}})},
                                          {"origin", json::object({{"x", -20037508.342787}, {"y", 20037508.342787}})},
                                          {"lods", levels_from(0, 19)},
                                      })}});
}

// Each case makes a small change to the qualifying description or the address, then states the
// zoom range expected or that no template may come back. A failure therefore points at one rule.
TEST(ArcgisXyzTemplate, OnlyTheStandardWebMercatorGridQualifies) {
    const std::string service = "https://gis.example.com/arcgis/rest/services/World/MapServer";
    struct Case {
        const char* what;
        std::function<void(json::Value&)> change;
        std::optional<std::pair<int, int>> zooms;  // nothing: no template
        // Empty means the common `service` address.
        std::string address = "";
        int tile_size = 256;
    };
    // The explicit reference return type matters: plain `auto` would return a copy, and the edits
    // would never reach the description.
    const auto info = [](json::Value& d) -> json::Value& { return d["tileInfo"]; };
    // Rules the cases pin down: `latestWkid` wins over `wkid`; `cols` must be the integer 256, not
    // 256.0 or text; the origin may be off by less than a metre but not by two. Levels may be
    // unsorted or repeated, so {2,0,1,1} gives 0 to 2, but the gap in {0,1,2,4} refuses the
    // service. Levels above 22 are cut off, and numeric `minLOD` and `maxLOD` narrow the range. A
    // `levelValue`, where present, must match its level as the integer 5 or the exact text "5".
    const std::vector<Case> cases = {
        {"the standard grid", [](json::Value&) {}, std::pair{0, 19}},
        {"three trailing slashes", [](json::Value&) {}, std::pair{0, 19}, service + "///"},
        {"slashes only", [](json::Value&) {}, std::nullopt, "///"},
        {"MapServer in lower case", [](json::Value&) {}, std::nullopt, "https://gis.example.com/rest/mapserver"},
        {"an ImageServer", [](json::Value&) {}, std::nullopt, "https://gis.example.com/rest/ImageServer"},
        {"512-pixel tiles", [&](json::Value& d) { info(d)["cols"] = 512; info(d)["rows"] = 512; info(d)["lods"] = levels_from(0, 3, 512); },
         std::pair{0, 3}, "", 512},
        {"cols 256 rows 512", [&](json::Value& d) { info(d)["rows"] = 512; }, std::nullopt},
        {"cols 256.0", [&](json::Value& d) { info(d)["cols"] = 256.0; }, std::nullopt},
        {"cols as text", [&](json::Value& d) { info(d)["cols"] = "256"; }, std::nullopt},
        {"format png32", [&](json::Value& d) { info(d)["format"] = "png32"; }, std::pair{0, 19}},
        {"format Mixed", [&](json::Value& d) { info(d)["format"] = "Mixed"; }, std::pair{0, 19}},
        {"format PNG 32", [&](json::Value& d) { info(d)["format"] = "PNG 32"; }, std::nullopt},
        {"latestWkid 4326 over wkid 102100", [&](json::Value& d) { info(d)["spatialReference"]["latestWkid"] = 4326; }, std::nullopt},
        {"wkid 102113 alone",
         [&](json::Value& d) { info(d)["spatialReference"] = json::object({{"wkid", 102113}}); }, std::pair{0, 19}},
        {"origin x within a metre", [&](json::Value& d) { info(d)["origin"]["x"] = -20037508.34; }, std::pair{0, 19}},
        {"origin x two metres out", [&](json::Value& d) { info(d)["origin"]["x"] = -20037510.34; }, std::nullopt},
        {"levels 0 to 23", [&](json::Value& d) { info(d)["lods"] = levels_from(0, 23); }, std::pair{0, 22}},
        {"minLOD 3 and maxLOD 18", [](json::Value& d) { d["minLOD"] = 3; d["maxLOD"] = 18; }, std::pair{3, 18}},
        {"minLOD as text is ignored", [](json::Value& d) { d["minLOD"] = "3"; }, std::pair{0, 19}},
        {"a gap", [&](json::Value& d) { info(d)["lods"] = lods({0, 1, 2, 4}); }, std::nullopt},
        {"unsorted with a duplicate", [&](json::Value& d) { info(d)["lods"] = lods({2, 0, 1, 1}); }, std::pair{0, 2}},
        {"all levels above 22", [&](json::Value& d) { info(d)["lods"] = lods({23, 24}); }, std::nullopt},
        {"no levels", [&](json::Value& d) { info(d)["lods"] = json::Array{}; }, std::nullopt},
        {"levelValue text 5", [&](json::Value& d) { info(d)["lods"].as_array()[5]["levelValue"] = "5"; }, std::pair{0, 19}},
        {"levelValue number 5", [&](json::Value& d) { info(d)["lods"].as_array()[5]["levelValue"] = 5; }, std::pair{0, 19}},
        {"levelValue text 05", [&](json::Value& d) { info(d)["lods"].as_array()[5]["levelValue"] = "05"; }, std::nullopt},
        {"levelValue 5.0", [&](json::Value& d) { info(d)["lods"].as_array()[5]["levelValue"] = 5.0; }, std::nullopt},
        {"levelValue null", [&](json::Value& d) { info(d)["lods"].as_array()[5]["levelValue"] = nullptr; }, std::nullopt},
        {"a bad resolution outside maxLOD",
         [&](json::Value& d) {
             // Level 15 lies outside the range this leaves, yet its resolution must still count:
             // levels are to be checked before the range is narrowed.
             d["maxLOD"] = 10;
             auto& r = info(d)["lods"].as_array()[15]["resolution"];
             // A relative error of 0.00002, about 0.0001 metres per pixel at level 15, is already
             // too much.
             r = r.to_f64() * 1.00002;
         },
         std::nullopt},
        {"a level without a number", [&](json::Value& d) { info(d)["lods"].as_array()[3]["level"] = "3"; }, std::nullopt},
    };
    for (const auto& c : cases) {
        json::Value description = web_mercator_cache();
        c.change(description);
        const auto found = arcgis_xyz_template(description, c.address.empty() ? service : c.address);
        // Stops the whole test at the first mismatch, so later cases are not reported.
        ASSERT_EQ(found.has_value(), c.zooms.has_value()) << c.what;
        if (!found) continue;
        // Trailing slashes must be gone from the template, so the "///" case expects the bare
        // service address.
        const std::string base = c.address.empty() || c.address.ends_with("///") ? service : c.address;
        // Compares the full text, so an extra member fails too. Members come out in alphabetical
        // order, and the tile path puts the row `{y}` before the column `{x}`.
        EXPECT_EQ(json::to_text(*found), R"({"maxZoom":)" + std::to_string(c.zooms->second) + R"(,"minIntervalMs":0,"minZoom":)" +
                                             std::to_string(c.zooms->first) + R"(,"scheme":"XYZ","tileSize":)" +
                                             std::to_string(c.tile_size) + R"(,"urlTemplate":")" + base + R"(/tile/{z}/{y}/{x}"})")
            << c.what;
    }
}

// Arguments run xmin, ymin, xmax, ymax, and whole numbers must be written as floats: 5 becomes
// 5.0.
TEST(ArcgisEnvelope, BoundsAreFloatsAndRingsMustBeWellFormed) {
    EXPECT_EQ(json::to_text(arcgis_envelope(-10, 40, 5, 51)),
              R"({"spatialReference":{"wkid":4326},"xmax":5.0,"xmin":-10.0,"ymax":51.0,"ymin":40.0})");
    // JSON has no NaN, so such a bound has to become null.
    EXPECT_TRUE(arcgis_envelope(NAN, 0, 1, 1).find("xmin")->is_null());

    struct Case {
        const char* geometry;
        const char* envelope;  // nullptr: none
    };
    // In the first case the points span x 1 to 3 and y 2 to 5, and the empty second ring is
    // ignored; in the second the third coordinate, 9, is ignored. The rest must give nothing:
    // longitude 190, latitude 91, a box of zero width (x is 1 twice), a point with one coordinate,
    // a coordinate as text, a ring that is no array, no points at all, and a geometry without
    // rings.
    const Case cases[] = {
        {R"({"rings":[[[1,2],[3,2],[3,5],[1,2]],[]]})", R"({"spatialReference":{"wkid":4326},"xmax":3.0,"xmin":1.0,"ymax":5.0,"ymin":2.0})"},
        {R"({"rings":[[[1,2,9],[3.5,4]]]})", R"({"spatialReference":{"wkid":4326},"xmax":3.5,"xmin":1.0,"ymax":4.0,"ymin":2.0})"},
        {R"({"rings":[[[190,2],[3,4]]]})", nullptr},
        {R"({"rings":[[[1,91],[3,4]]]})", nullptr},
        {R"({"rings":[[[1,2],[1,4]]]})", nullptr},
        {R"({"rings":[[[1],[3,4]]]})", nullptr},
        {R"({"rings":[[["1",2],[3,4]]]})", nullptr},
        {R"({"rings":[7]})", nullptr},
        {R"({"rings":[]})", nullptr},
        {R"({"rings":[[]]})", nullptr},
        {R"({"x":1,"y":2})", nullptr},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each geometry above must be valid JSON.
        const auto found = rings_envelope(*json::parse(c.geometry));
        if (!c.envelope) {
            EXPECT_FALSE(found) << c.geometry;
            continue;
        }
        ASSERT_TRUE(found) << c.geometry;
        EXPECT_EQ(json::to_text(*found), c.envelope) << c.geometry;
    }
}

TEST(HtmlToText, TagsEntitiesAndWhiteSpace) {
    struct Case {
        std::string html;
        std::string text;
        // Longer than any text below that does not set its own limit, so those cases never test
        // truncation.
        std::size_t limit = 100;
    };
    // The entity case fixes the decoding order: `&amp;quot;` becomes `&quot;` and then a quote,
    // while `&amp;nbsp;` stops at `&nbsp;`. `&lt;` and `&gt;` stay encoded. Anything between angle
    // brackets counts as a tag, so "a < b > c" loses its middle, and an unclosed tag is cut to the
    // end. Ideographic and no-break spaces count as white space. The limit counts characters, not
    // bytes: 4 keeps four Chinese characters.
    const std::vector<Case> cases = {
        {"<b>Imagery</b>&nbsp;world &amp; more", "Imagery world & more"},
        {"<style>p{color:red}</style>Word", "Word"},
        {"<SCRIPT type=x>alert(1)</script>after", "after"},
        {"&amp;quot; and &amp;nbsp;", "\" and &nbsp;"},
        {"&lt;kept&gt;", "&lt;kept&gt;"},
        {"one<br>two", "one two"},
        {"text <a href", "text"},
        {"a < b > c", "a c"},
        {"\u3000 全角\u00a0空格 ", "全角 空格"},
        {std::string(701, 'x'), std::string(700, 'x'), 700},
        {"影像服务说明", "影像服务", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html, c.limit), c.text) << c.html;
}

// Covers which links are taken, how they are resolved and in which order they come back.
TEST(ExtractPageLinks, QuotedPublicLinksOnceWithServicesFirst) {
    // Links that must be dropped: the unquoted one, the bare fragment, plain http, the private
    // network address, the one with a token in its query and the one whose quote never closes. An
    // attribute ending in `href`, such as `data-href`, still counts.
    const std::string page =
        R"(<a href = 'guide.html'>guide</a> <a href=unquoted>x</a> <a href="#top">top</a>)"
        R"(<a HREF="https://gis.example.com/arcgis/rest/services/A/MapServer?f=json&amp;x=1">a</a>)"
        R"(<a href="/docs/guide.html#part">again</a> <a href="http://plain.example.com/">plain</a>)"
        R"(<a href="https://10.0.0.1/ImageServer">private</a> <a href="https://gis.example.com/B/ImageServer">b</a>)"
        R"(<link data-href="https://cdn.example.com/x.css"> <a href="https://gis.example.com/p?token=abc">tok</a>)"
        R"(<a href="unterminated)";
    const auto links = extract_page_links(page, "https://www.example.com/docs/index.html");
    // The two services move ahead of the guide, although it comes first on the page; within each
    // group page order holds. `guide.html` resolves against the page's folder and
    // `/docs/guide.html#part` loses its fragment, so both become one entry. `&amp;` in an address
    // is decoded.
    const std::vector<std::string> expected = {
        "https://gis.example.com/arcgis/rest/services/A/MapServer?f=json&x=1",
        "https://gis.example.com/B/ImageServer",
        "https://www.example.com/docs/guide.html",
        "https://cdn.example.com/x.css",
    };
    EXPECT_EQ(links, expected);

    // Two limits meet here: the service link is the 141st and lies beyond the part that is read,
    // otherwise it would come first. Of the links that are read, only 16 are returned, numbers 0
    // to 15.
    std::string many;
    for (int i = 0; i < 140; ++i) many += "<a href=\"https://e.example.com/" + std::to_string(i) + "\">";
    many += "<a href=\"https://e.example.com/late/MapServer\">";
    const auto first = extract_page_links(many, "https://e.example.com/");
    // Must be an ASSERT, since `front()` and `back()` on an empty vector are undefined.
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first.front(), "https://e.example.com/0") << "after 128 links the page is no longer read";
    EXPECT_EQ(first.back(), "https://e.example.com/15");
}

}  // namespace
}  // namespace tellan::source_creator
