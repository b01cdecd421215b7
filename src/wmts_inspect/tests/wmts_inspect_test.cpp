// WMTS capabilities inspection over hand-made documents: the native XYZ test of matrix sets,
// templates and candidates, time selection, paging and the query.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "wmts_inspect/wmts_inspect.hpp"

namespace tellan::wmts_inspect {
namespace {

// One TileMatrix to be written as XML. The defaults describe a correct Web Mercator level, so a
// test changes just the field it is about. The tests fill it by position, as in {id, level, 512},
// so the order of the fields matters.
struct Matrix {
    std::string id;
    int level;
    int tile = 256;
    double scale_factor = 1.0;  // multiplies the expected scale
    std::string corner = "-20037508.3427892 20037508.3427892";
    int height_level = -1;      // MatrixHeight's level when it differs
};

// Ten significant digits change a scale by less than one part in a billion, far below the
// deviations of 0.0005% and 0.002% tested further down.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Writes a square matrix of 2^level tiles a side, unless height_level gives the height a level of
// its own.
std::string matrix_xml(const Matrix& m) {
    const int hl = m.height_level < 0 ? m.level : m.height_level;
    // World width divided by the pixels across it and by the 0.28 mm pixel of WMTS. Level 0 with
    // 256-pixel tiles gives 40075016.69 / (256 * 0.00028), about 559082264; 512-pixel tiles give
    // half of that at the same level.
    const double scale = 40075016.68557849 / (std::ldexp(1.0, m.level) * m.tile * 0.00028) * m.scale_factor;
    return "<TileMatrix><ows:Identifier>" + m.id + "</ows:Identifier><ScaleDenominator>" + number(scale) +
           "</ScaleDenominator><TopLeftCorner>" + m.corner + "</TopLeftCorner><TileWidth>" + std::to_string(m.tile) +
           "</TileWidth><TileHeight>" + std::to_string(m.tile) + "</TileHeight><MatrixWidth>" +
           std::to_string(1ull << m.level) + "</MatrixWidth><MatrixHeight>" + std::to_string(1ull << hl) +
           "</MatrixHeight></TileMatrix>";
}

// Both ends are included, so levels(0, 18) makes 19 matrices. id turns a level into its
// identifier, by default the plain number.
std::vector<Matrix> levels(int from, int to, std::function<std::string(int)> id = [](int z) { return std::to_string(z); }) {
    std::vector<Matrix> out;
    for (int z = from; z <= to; ++z) out.push_back({id(z), z});
    return out;
}

// Keeps the matrices in the order given, which lets a test write them descending or with one
// repeated.
std::string set_xml(const std::string& id, const std::string& crs, const std::vector<Matrix>& matrices) {
    std::string xml = "<TileMatrixSet><ows:Identifier>" + id + "</ows:Identifier><ows:SupportedCRS>" + crs +
                      "</ows:SupportedCRS>";
    for (const auto& m : matrices) xml += matrix_xml(m);
    return xml + "</TileMatrixSet>";
}

// Either argument may be empty, which leaves out the layers or the sets but keeps a well-formed
// document with a Contents element.
std::string document(const std::string& layers, const std::string& sets) {
    return R"(<?xml version="1.0"?><Capabilities xmlns="http://www.opengis.net/wmts/1.0" xmlns:ows="http://www.opengis.net/ows/1.1"><Contents>)" +
           layers + sets + "</Contents></Capabilities>";
}

// The identifier is written with a space on each side. Tests that expect "Ortho" or "x" back
// therefore also check that it is trimmed.
std::string layer_xml(const std::string& id, const std::string& extra = "", const std::string& title = "Imagery") {
    return "<Layer>\n  <ows:Identifier> " + id + " </ows:Identifier><ows:Title>" + title + "</ows:Title>" + extra + "</Layer>";
}

// Gives the grid that the inspection recognised in the matrices, or nullopt when it marks the set
// as incompatible. The grid is put together again from the candidate in the record.
std::optional<WmtsMatrixGrid> grid_of(const std::string& crs, const std::vector<Matrix>& matrices) {
    const std::string xml = document("", set_xml("S", crs, matrices));
    // Read through the inspection: a link to the set tells whether it is compatible.
    auto record = inspect_wmts_capabilities(
        document(layer_xml("L", "<TileMatrixSetLink><TileMatrixSet>S</TileMatrixSet></TileMatrixSetLink>"
                                "<ResourceURL format=\"image/png\" resourceType=\"tile\" template=\"https://t/{TileMatrix}/{TileRow}/{TileCol}.png\"/>"),
                 set_xml("S", crs, matrices)),
        json::Value());
    EXPECT_TRUE(record) << record.error();
    const auto& layer = record->find("layers")->as_array().at(0);
    // The document has one layer with one link, so the first entries are the ones under test. The
    // candidate is read only after this check.
    if (!layer.find("matrixSets")->as_array().at(0).find("nativeXyzCompatible")->as_bool()) return std::nullopt;
    const auto& candidate = *layer.find("resources")->as_array().at(0).find("candidate");
    WmtsMatrixGrid grid;
    grid.tileSize = static_cast<std::uint16_t>(candidate.find("tileSize")->as_u64());
    grid.minZoom = static_cast<std::uint8_t>(candidate.find("minZoom")->as_u64());
    grid.maxZoom = static_cast<std::uint8_t>(candidate.find("maxZoom")->as_u64());
    const std::string url = candidate.find("urlTemplate")->as_string();
    grid.identifierPrefix = url.substr(std::string("https://t/").size(), url.find("{z}") - std::string("https://t/").size());
    return grid;
}

// First the sets that must be accepted, with the grid read from them, then a table in which most
// rows spoil one property of a correct set.
TEST(WmtsNativeGrid, TheWebMercatorQuadtreeAndItsNearMisses) {
    auto google = grid_of("urn:ogc:def:crs:EPSG::3857", levels(0, 18));
    ASSERT_TRUE(google);
    EXPECT_EQ(google->tileSize, 256);
    EXPECT_EQ(google->minZoom, 0);
    EXPECT_EQ(google->maxZoom, 18);
    EXPECT_EQ(google->identifierPrefix, "");
    // Identifiers may carry text before the level, provided that it is the same for the whole set.
    // The "mixed identifiers" row below has it on one matrix only and is refused.
    auto prefixed = grid_of("EPSG:3857", levels(0, 18, [](int z) { return "EPSG:3857:" + std::to_string(z); }));
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->identifierPrefix, "EPSG:3857:");
    // Written from level 10 down to 2: neither the order in the document nor a start above zero
    // may matter.
    auto descending = levels(2, 10);
    std::reverse(descending.begin(), descending.end());
    auto partial = grid_of("epsg:3857", descending);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->minZoom, 2);
    EXPECT_EQ(partial->maxZoom, 10);
    std::vector<Matrix> large;
    for (int z = 0; z <= 5; ++z) large.push_back({std::to_string(z), z, 512});
    // The CRS is written with a trailing colon here and is still taken as 3857.
    ASSERT_TRUE(grid_of("EPSG:3857:", large));
    EXPECT_EQ(grid_of("EPSG:3857:", large)->tileSize, 512);

    // Takes the matrices by value and returns the changed copy, so each row of the table reads as
    // a correct set plus one change.
    auto with = [](std::vector<Matrix> m, std::function<void(std::vector<Matrix>&)> change) {
        change(m);
        return m;
    };
    // The pairs of rows show where the limits lie. A scale off by a factor of 1.000005 passes and
    // 1.00002 does not; "07" is accepted for level 7, but "300" is not for level 0. The "gap" row
    // drops index 2 and leaves levels 0, 1 and 3, and "repeated level" appends level 5 a second
    // time.
    const struct {
        const char* what;
        std::string crs;
        std::vector<Matrix> matrices;
        bool compatible;
    } cases[] = {
        {"geographic", "EPSG:4326", levels(0, 3), false},
        {"web uri", "http://www.opengis.net/def/crs/EPSG/0/3857", levels(0, 3), false},
        {"versioned urn", "urn:ogc:def:crs:EPSG:6.18.3:3857", levels(0, 3), true},
        {"mixed identifiers", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[1].id = "EPSG:3857:1"; }), false},
        {"gap", "EPSG:3857", with(levels(0, 3), [](auto& m) { m.erase(m.begin() + 2); }), false},
        {"repeated level", "EPSG:3857", with(levels(4, 6), [](auto& m) { m.push_back(m[1]); }), false},
        {"level 23", "EPSG:3857", levels(20, 23), false},
        {"no matrices", "EPSG:3857", {}, false},
        {"mixed sizes", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[1].tile = 512; }), false},
        {"scale 0.002% off", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[1].scale_factor = 1.00002; }), false},
        {"scale 0.0005% off", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[1].scale_factor = 1.000005; }), true},
        {"corner rounded", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[0].corner = "-20037508.34 20037508.34"; }), true},
        {"corner northing first", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[0].corner = "20037508.34 -20037508.34"; }), false},
        {"corner with a word", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[0].corner = "-20037508.34 x 20037508.34"; }), true},
        {"corner of three", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[0].corner = "-20037508.34 20037508.34 0"; }), false},
        {"corner of NaN", "EPSG:3857", with(levels(0, 1), [](auto& m) { m[0].corner = "nan nan"; }), false},
        {"height one level short", "EPSG:3857", with(levels(0, 2), [](auto& m) { m[2].height_level = 1; }), false},
        {"identifier 300", "EPSG:3857", with(levels(0, 0), [](auto& m) { m[0].id = "300"; }), false},
        {"leading zeros", "EPSG:3857", with(levels(6, 7), [](auto& m) { m[1].id = "07"; }), true},
    };
    for (const auto& c : cases) EXPECT_EQ(grid_of(c.crs, c.matrices).has_value(), c.compatible) << c.what;
}

// One layer with many features: the default style is the second one, TIME is an interval, one of
// the two linked sets is not defined, and only two of the four resource URLs are usable tiles.
TEST(WmtsInspection, ResourcesTemplatesAndTime) {
    const std::string layer = layer_xml(
        "Ortho",
        R"(<Style><ows:Identifier>first</ows:Identifier></Style><Style isDefault="true"><ows:Identifier>chosen</ows:Identifier></Style>)"
        R"(<Dimension><ows:Identifier>Time</ows:Identifier><Default>2021-01-01</Default><Value>2020-01-01/2020-12-31/P1D</Value></Dimension>)"
        R"(<TileMatrixSetLink><TileMatrixSet>GoogleMapsCompatible</TileMatrixSet></TileMatrixSetLink>)"
        R"(<TileMatrixSetLink><TileMatrixSet>missing</TileMatrixSet></TileMatrixSetLink>)"
        R"(<ResourceURL format="image/png" resourceType="tile" template="https://t/{Layer}/{Style}/{Time}/{TileMatrixSet}/{TileMatrix}/{TileRow}/{TileCol}.png"/>)"
        R"(<ResourceURL format="image/webp" resourceType="tile" template="https://t/{TileMatrix}/{TileRow}/{TileCol}.webp"/>)"
        R"(<ResourceURL format="text/plain" resourceType="FeatureInfo" template="https://t/info"/>)"
        R"(<ResourceURL format="image/png" resourceType="Tile" template="https://t/upper"/>)");
    const std::string doc = document(layer, set_xml("GoogleMapsCompatible", "urn:ogc:def:crs:EPSG::3857", levels(0, 18)));

    // Returns a copy of the layer, since the record it comes from ends with the lambda.
    auto with_time = [&](json::Value time) {
        auto record = inspect_wmts_capabilities(doc, json::object({{"time", std::move(time)}}));
        EXPECT_TRUE(record) << record.error();
        return record->find("layers")->as_array().at(0);
    };
    auto advertised = with_time("2020-06-15");
    EXPECT_EQ(advertised.find("style")->as_string(), "chosen");
    EXPECT_EQ(advertised.find("id")->as_string(), "Ortho");
    const auto& sets = advertised.find("matrixSets")->as_array();
    // A link to a set that the document does not define is still reported, with a null CRS, and is
    // not an error.
    EXPECT_EQ(json::to_text(sets[1]), R"({"crs":null,"id":"missing","nativeXyzCompatible":false})");
    const auto& resources = advertised.find("resources")->as_array();
    // One compatible set times two tile templates. FeatureInfo is left out, and so is "Tile" with
    // a capital, because the resource type is compared exactly.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].find("candidate")->find("urlTemplate")->as_string(),
              "https://t/Ortho/chosen/2020-06-15/GoogleMapsCompatible/{z}/{y}/{x}.png");
    EXPECT_EQ(resources[0].find("timeSelectionAdvertised")->as_bool(), true);
    // The same placeholders in a PNG template do give a candidate in the next test, so it is the
    // webp format that withholds it here.
    EXPECT_TRUE(resources[1].find("candidate")->is_null());
    EXPECT_TRUE(resources[1].find("pixelMeaning")->as_string().starts_with("unverified binary encoding"));

    // 2021-01-01 lies outside the interval but is the Default, which counts as advertised.
    // 2019-12-31 is one day too early, and a timestamp does not match an interval given in days,
    // even at midnight of a day within it.
    for (auto [time, is_advertised] : {std::pair{"2021-01-01", true}, {"2019-12-31", false}, {"2020-06-15T00:00:00Z", false}}) {
        const auto layer_entry = with_time(time);
        const auto& first = layer_entry.find("resources")->as_array()[0];
        EXPECT_EQ(first.find("timeSelectionAdvertised")->as_bool(), is_advertised) << time;
        EXPECT_EQ(first.find("requiresTimeSelection")->as_bool(), !is_advertised) << time;
        EXPECT_EQ(first.find("candidate")->is_null(), !is_advertised) << time;
    }
    // Values that are not usable as a time, because of slashes, spaces, a length of 41 characters
    // or a numeric type, are treated as if no time had been asked for. The call itself still
    // succeeds.
    for (json::Value ignored : {json::Value("2020/06/15"), json::Value("2020 06 15"), json::Value(std::string(41, '1')),
                                json::Value(20200615u)}) {
        const auto layer_entry = with_time(ignored);
        const auto& first = layer_entry.find("resources")->as_array()[0];
        EXPECT_TRUE(first.find("selectedTime")->is_null());
        EXPECT_TRUE(first.find("requiresTimeSelection")->as_bool());
    }
    const auto dimensions = advertised.find("dimensions");
    // The interval is counted and listed as the one value written in the document, not expanded
    // into its 366 days.
    EXPECT_EQ(json::to_text(*dimensions),
              R"([{"default":"2021-01-01","id":"Time","valueCount":1,"values":["2020-01-01/2020-12-31/P1D"]}])");
}

// Each template is checked twice: through the inspection, which decides whether a candidate is
// offered, and through wmts_xyz_template, which shows the text even when it is withheld.
TEST(WmtsInspection, PlaceholdersAnXyzClientCannotFillWithholdTheCandidate) {
    // A time is required only where the template has a time placeholder and no advertised time
    // fills it. {Elevation} and an unclosed "{" also withhold the candidate, but no choice of time
    // would help there. {tIme} is filled like {TIME}, so case does not matter.
    const struct {
        const char* templ;
        const char* time;  // nullptr: none asked
        const char* xyz;
        bool requires_time, candidate;
    } cases[] = {
        {"https://t/{TIME}/{TileMatrix}/{TileRow}/{TileCol}.png", nullptr, "https://t/{TIME}/{z}/{y}/{x}.png", true, false},
        {"https://t/{TIME}/{tIme}/{TileMatrix}/{TileRow}/{TileCol}.png", "2020-06-15",
         "https://t/2020-06-15/2020-06-15/{z}/{y}/{x}.png", false, true},
        {"https://t/{TIME}/{TileMatrix}/{TileRow}/{TileCol}.png", "2019-01-01", "https://t/2019-01-01/{z}/{y}/{x}.png",
         true, false},
        {"https://t/{Elevation}/{TileMatrix}/{TileRow}/{TileCol}.png", nullptr, "https://t/{Elevation}/{z}/{y}/{x}.png",
         false, false},
        {"https://t/{TileMatrix}/{TileRow}/{TileCol}.png?k={", nullptr, "https://t/{z}/{y}/{x}.png?k={", false, false},
        {"https://t/{TileMatrix}/{TileRow}/{TileCol}.png", "2020-06-15", "https://t/{z}/{y}/{x}.png", false, true},
    };
    for (const auto& c : cases) {
        // 2020-06-15 is the only advertised value and there is no Default, so 2019-01-01 is a time
        // that was asked for but not advertised.
        const std::string layer = layer_xml(
            "L",
            std::string(R"(<Dimension><ows:Identifier>TIME</ows:Identifier><Value>2020-06-15</Value></Dimension>)"
                        R"(<TileMatrixSetLink><TileMatrixSet>G</TileMatrixSet></TileMatrixSetLink>)"
                        R"(<ResourceURL format="image/png" resourceType="tile" template=")") +
                c.templ + "\"/>");
        auto record = inspect_wmts_capabilities(document(layer, set_xml("G", "EPSG:3857", levels(0, 2))),
                                                c.time ? json::object({{"time", c.time}}) : json::Value());
        ASSERT_TRUE(record) << record.error();
        const auto& r = record->find("layers")->as_array().at(0).find("resources")->as_array().at(0);
        EXPECT_EQ(r.find("requiresTimeSelection")->as_bool(), c.requires_time) << c.templ;
        EXPECT_EQ(!r.find("candidate")->is_null(), c.candidate) << c.templ;
        if (c.candidate) EXPECT_EQ(r.find("candidate")->find("urlTemplate")->as_string(), c.xyz) << c.templ;
        // The same grid that the inspection derives from levels(0, 2): 256-pixel tiles, zoom 0 to
        // 2 and no prefix.
        WmtsMatrixGrid grid{256, 0, 2, ""};
        // The substitution does not look at what is advertised: 2019-01-01 is filled in here
        // although the inspection withholds that candidate. The style "s" does not show up, as no
        // template here has a style placeholder.
        EXPECT_EQ(wmts_xyz_template(c.templ, "L", "s", "G", grid, c.time ? std::optional<std::string>(c.time) : std::nullopt),
                  c.xyz)
            << c.templ;
    }
}

TEST(WmtsInspection, PagingQueryAndRefusals) {
    std::string layers;
    // Only layer7 differs, with "ORTHO" in its title and "2020" in its abstract, so that a query
    // for both words has one layer to find.
    for (int i = 0; i < 30; ++i)
        layers += layer_xml("layer" + std::to_string(i), i == 7 ? "<ows:Abstract>flown in 2020</ows:Abstract>" : "",
                            i == 7 ? "ORTHO Imagery" : "Imagery");
    const std::string doc = document(layers, "");
    // Gives the page size, the next offset and the total. The offset is compared as text, so that
    // null and a number fit the same tuple.
    auto page = [&](json::Value args) {
        auto r = inspect_wmts_capabilities(doc, args);
        EXPECT_TRUE(r) << r.error();
        return std::tuple{r->find("layers")->as_array().size(), json::to_text(*r->find("nextOffset")),
                          r->find("totalMatches")->as_u64()};
    };
    // Without arguments a page has 12 layers. From offset 24 only 6 of the 30 remain, so
    // nextOffset is null, and an offset past the end gives an empty page with the total unchanged.
    EXPECT_EQ(page(json::Value()), std::tuple(12u, std::string("12"), 30u));
    EXPECT_EQ(page(json::object({{"offset", 24u}})), std::tuple(6u, std::string("null"), 30u));
    EXPECT_EQ(page(json::object({{"offset", 40u}})), std::tuple(0u, std::string("null"), 30u));
    // A limit of zero is raised to one layer.
    EXPECT_EQ(std::get<0>(page(json::object({{"limit", 0u}}))), 1u);
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += layer_xml("many" + std::to_string(i));
    // A limit of 100 is cut to 32. Of the 40 layers 8 are left, so the next page starts at 32.
    auto capped = inspect_wmts_capabilities(document(forty, ""), json::object({{"limit", 100u}}));
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->find("layers")->as_array().size(), 32u);
    EXPECT_EQ(capped->find("nextOffset")->as_u64(), 32u);
    // A string, a fraction and a negative number are ignored in favour of the default of 12; they
    // are not clamped as zero and 100 are.
    for (json::Value odd : {json::Value("5"), json::Value(2.5), json::Value::integer(-1)})
        EXPECT_EQ(std::get<0>(page(json::object({{"limit", odd}}))), 12u);
    // The words are looked for one by one, whatever their case, and may be found in different
    // fields. A query of spaces alone has no words and filters nothing.
    EXPECT_EQ(std::get<2>(page(json::object({{"query", "Ortho  2020"}}))), 1u);
    EXPECT_EQ(std::get<2>(page(json::object({{"query", "   "}}))), 30u);

    // Titles are cut to 2000 characters, here from 2500, and the layer is kept.
    std::string long_title(2500, 'a');
    auto titled = inspect_wmts_capabilities(document(layer_xml("x", "", long_title), ""), json::Value());
    ASSERT_TRUE(titled);
    EXPECT_EQ(titled->find("layers")->as_array()[0].find("title")->as_string().size(), 2000u);
    EXPECT_EQ(titled->find("layers")->as_array()[0].find("id")->as_string(), "x");

    // The first document would be well-formed, but its DOCTYPE is enough to refuse it; the second
    // never closes its elements. Both give the same code.
    for (const char* broken : {"<!DOCTYPE x><Capabilities><Contents/></Capabilities>", "<Capabilities><Contents>"})
        EXPECT_EQ(inspect_wmts_capabilities(broken, json::Value()).error().code, "SOURCE_XML_INVALID") << broken;
    // Well-formed XML without a Contents element gets a code of its own, so a server's exception
    // report is told apart from broken XML.
    EXPECT_EQ(inspect_wmts_capabilities("<ows:ExceptionReport xmlns:ows=\"urn:o\"/>", json::Value()).error().code,
              "WMTS_CAPABILITIES_REQUIRED");
    // Neither the name of the root nor the namespace is checked, only that a Contents element is
    // there. An empty one gives an empty list of layers and no error.
    auto empty = inspect_wmts_capabilities("<Any><w:Contents xmlns:w=\"urn:w\"/></Any>", json::Value());
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_text(*empty->find("layers")), "[]");
}

}  // namespace
}  // namespace tellan::wmts_inspect
