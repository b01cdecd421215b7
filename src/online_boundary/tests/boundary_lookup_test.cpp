// Lookups and the neighbour search over a generated library.
#include <gtest/gtest.h>

#include "online_boundary/boundary_library_build.hpp"
#include "online_boundary/boundary_lookup.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::online_boundary {
namespace {

// A square ring, clockwise, in GCJ-02 degrees.
json::Value square(double west, double south, double size) {
    // std::to_string writes six decimals, so a corner reached from two different squares is
    // printed as the same text and their edges can match exactly. The fifth point repeats the
    // first to close the ring.
    return json::parse("[[[" + std::to_string(west) + "," + std::to_string(south) + "],[" + std::to_string(west) + "," +
                       std::to_string(south + size) + "],[" + std::to_string(west + size) + "," +
                       std::to_string(south + size) + "],[" + std::to_string(west + size) + "," +
                       std::to_string(south) + "],[" + std::to_string(west) + "," + std::to_string(south) + "]]]")
        .value();
}

// A null polygon gives a null geometry, which makes a region that can be found by name but has no
// border.
json::Value region_feature(const char* id, const char* parent, int level, const char* name, json::Value polygon) {
    json::Value geometry = polygon.is_null() ? json::Value()
                                             : json::object({{"coordinates", std::move(polygon)}, {"type", "Polygon"}});
    return json::object({{"geometry", std::move(geometry)},
                         {"properties", json::object({{"id", id},
                                                      {"level", static_cast<std::uint64_t>(level)},
                                                      {"name", name},
                                                      {"parent", parent}})},
                         {"type", "Feature"}});
}

// Builds a small library with the real converter and loads it afresh before each test. The regions
// are chosen for their relations: twins with one geometry, equal names in different provinces,
// edges that match or nearly match, one region without a border, and more equal names than a
// candidate list holds.
class BoundaryLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        json::Array f;
        // Regions 11 and 1101 have the same name and square, so they share one blob range and only
        // the higher one should answer for 北京市.
        f.push_back(region_feature("11", "0", 0, "北京市", square(116.0, 39.5, 1.0)));
        f.push_back(region_feature("1101", "11", 1, "北京市", square(116.0, 39.5, 1.0)));
        // Covers 116.0 to 116.25 east and 39.5 to 39.75 north; the next three regions are placed
        // around these edges.
        f.push_back(region_feature("110101", "1101", 2, "东城区", square(116.0, 39.5, 0.25)));
        // Shares the east edge of 东城区, stored in the opposite direction.
        f.push_back(region_feature("110102", "1101", 2, "西城区",
                                   json::parse("[[[116.25,39.5],[116.5,39.5],[116.5,39.75],[116.25,39.75],[116.25,39.5]]]").value()));
        // Touches 东城区 at one corner only.
        f.push_back(region_feature("110105", "1101", 2, "朝阳区", square(116.25, 39.75, 0.25)));
        // Runs along 东城区's north edge without sharing its endpoints.
        f.push_back(region_feature("110106", "1101", 2, "丰台区", square(116.05, 39.75, 0.1)));
        f.push_back(region_feature("110199", "1101", 2, "空区", json::Value()));
        f.push_back(region_feature("13", "0", 0, "河北省", square(114.0, 37.0, 1.0)));
        f.push_back(region_feature("1301", "13", 1, "石家庄市", square(114.0, 37.0, 0.5)));
        // The second 朝阳区, in another province, makes that name ambiguous unless a parent is given.
        f.push_back(region_feature("130105", "1301", 2, "朝阳区", square(114.0, 37.0, 0.2)));
        f.push_back(region_feature("44", "0", 0, "广东省", square(113.0, 22.5, 1.0)));
        // Region 4419 and region 441900 both have the adcode 441900, so even a code finds two
        // entries here.
        f.push_back(region_feature("4419", "44", 1, "东莞市", square(113.5, 22.8, 0.2)));
        f.push_back(region_feature("441900", "4419", 2, "东莞市", square(113.5, 22.8, 0.2)));
        // Thirteen equal names are one more than kMaxCandidates.
        for (int i = 0; i < 13; ++i) {
            static std::vector<std::string> ids;
            ids.push_back("4401" + std::to_string(10 + i));
            // back() is the id just added, so ids run from 440110 to 440122 even though the static
            // vector keeps those of earlier tests. Squares 0.005 wide at steps of 0.01 stay apart.
            f.push_back(region_feature(ids.back().c_str(), "44", 2, "同名区", square(113.0 + 0.01 * i, 23.0, 0.005)));
        }
        auto built = build_boundary_library(
            json::object({{"features", std::move(f)}, {"type", "FeatureCollection"}}),
            json::object({{"collectedAt", "2026-04-03"},
                          {"knownMissing", json::Array{"甲县", "乙县"}},
                          {"source", "https://example.invalid/AreaCity"},
                          {"version", "2026.250403.250403"}}));
        ASSERT_TRUE(built) << built.error();
        // The move comes before the load, which then reads the pieces from the fixture's own
        // strings.
        files_ = std::move(*built);
        library_ = load_boundary_library({files_.manifest, files_.index, files_.blob});
        ASSERT_FALSE(library_.failure);
    }

    // Expects a value, which includes answers with found false. After an error it records the
    // failure and returns null.
    json::Value lookup(json::Value arguments) {
        auto result = lookup_boundary_region(arguments, library_);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : json::Value();
    }
    // A missing or non-text member gives a marker that matches no expected text, so the comparison
    // fails instead of a null pointer being read.
    static std::string text(const json::Value& v, std::string_view name) {
        const json::Value* m = v.find(name);
        return m && m->is_string() ? m->as_string() : std::string("<none>");
    }

    // Members are destroyed in reverse order, so the library goes before the strings it was loaded
    // from.
    BoundaryLibraryFiles files_;
    BoundaryLibrary library_;
};

TEST(BoundaryNames, Normalisation) {
    // 延边朝鲜族自治州 loses only 自治州, since one suffix is removed and this one does not include the
    // ethnic name. A name that is nothing but a suffix becomes empty, and text outside the tables
    // comes back unchanged.
    for (auto [in, out] : {std::pair{"北京市", "北京"}, {"新疆维吾尔自治区", "新疆"}, {"香港特别行政区", "香港"},
                           {"延边朝鲜族自治州", "延边朝鲜族"}, {"海淀区", "海淀"}, {"Beijing", "北京"},
                           {" CHONGQING ", "重庆"}, {"广西壮族自治区", "广西"}, {"市", ""}, {"abc", "abc"}}) {
        EXPECT_EQ(normalize_region_name(in), out) << in;
    }
}

TEST_F(BoundaryLookupTest, NamesAndCodesResolveToTheHigherOfTwinEntries) {
    // The names match both 11 and 1101, and the lower twin is dropped. The codes match only region
    // 11, because 1101 has the adcode 110100. The last query also needs the ideographic space
    // U+3000 trimmed.
    for (const char* query : {"北京", "北京市", "beijing", "BEIJING", "110000", "11", "\u3000 北京市 "}) {
        auto found = lookup(json::object({{"query", query}}));
        EXPECT_EQ(found.find("found")->as_bool(), true) << query;
        EXPECT_EQ(text(found, "adcode"), "110000") << query;
    }
    auto dongguan = lookup(json::object({{"query", "441900"}}));
    EXPECT_EQ(text(dongguan, "adcode"), "441900");
    // Both entries have the same adcode, so the path shows which one won: two names mean the city
    // 4419, where its child would have three.
    EXPECT_EQ(text(dongguan, "path"), "广东省 东莞市");
}

TEST_F(BoundaryLookupTest, FoundResultCarriesTheConvertedBoundaryAndItsSource) {
    auto found = lookup(json::object({{"query", "  东城区 "}}));
    ASSERT_EQ(found.find("found")->as_bool(), true);
    // The address is put together from the manifest's source and version.
    EXPECT_EQ(text(found, "sourceUrl"), "https://example.invalid/AreaCity/releases/tag/2026.250403.250403");
    EXPECT_EQ(text(found, "crs"), "EPSG:4326");
    EXPECT_EQ(text(found, "sourceCrs"), "GCJ-02");
    EXPECT_EQ(found.find("knownMissing")->as_array().size(), 2u);
    const json::Value& boundary = *found.find("boundary");
    EXPECT_EQ(text(boundary, "name"), "东城区-AreaCity-20260403.geojson");
    // Walks to the first point of the first ring of the first polygon, which was stored as (116.0,
    // 39.5).
    const auto& point = boundary.find("geometry")->find("polygons")->as_array()[0].as_array()[0].as_array()[0].as_array();
    // The expected point comes from the same inverse transform, so this checks that the lookup
    // applies it once to the stored point, within one storage unit.
    const auto expected = gcj02_to_wgs84(116.0, 39.5);
    EXPECT_NEAR(point[0].to_f64(), expected[0], 1e-8);
    EXPECT_NEAR(point[1].to_f64(), expected[1], 1e-8);
    EXPECT_LT(point[0].to_f64(), 116.0);  // WGS84 lies west of GCJ-02 here
    EXPECT_EQ(found.find("bounds")->as_array().size(), 4u);
}

TEST_F(BoundaryLookupTest, AmbiguousMissingAndEmptyRegionsAreAnswersNotErrors) {
    // Matches 110105 and 130105, which have different geometry and no common line of descent, so
    // neither hides the other.
    auto twin = lookup(json::object({{"query", "朝阳区"}}));
    EXPECT_EQ(twin.find("found")->as_bool(), false);
    EXPECT_EQ(text(twin, "reason"), "存在同名区域，请指定所属省市");
    EXPECT_EQ(twin.find("candidates")->as_array().size(), 2u);
    // The parent may be a short name, an adcode, an id or a full name. 110000 and 11 match only
    // region 11, two steps above 110105.
    for (const char* parent : {"北京", "110000", "11", "北京市"}) {
        auto one = lookup(json::object({{"parent", parent}, {"query", "朝阳区"}}));
        EXPECT_EQ(text(one, "adcode"), "110105") << parent;
    }
    auto many = lookup(json::object({{"query", "同名区"}}));
    // Thirteen regions match but the list stops at twelve.
    EXPECT_EQ(many.find("candidates")->as_array().size(), 12u);
    auto none = lookup(json::object({{"query", "不存在"}}));
    EXPECT_EQ(text(none, "reason"), "未找到区域，请核对名称");
    EXPECT_TRUE(none.find("candidates")->as_array().empty());
    // The region is known, so the answer carries the dataset's date, but there is no boundary
    // member.
    auto empty = lookup(json::object({{"query", "空区"}}));
    EXPECT_EQ(empty.find("found")->as_bool(), false);
    EXPECT_EQ(text(empty, "collectedAt"), "2026-04-03");
    EXPECT_EQ(empty.find("boundary"), nullptr);
}

TEST_F(BoundaryLookupTest, QueryLimits) {
    std::string chars;
    // Eighty characters of three UTF-8 bytes each are 240 bytes, which shows that the limit counts
    // characters. The query is accepted and merely finds nothing.
    for (int i = 0; i < 80; ++i) chars += "区";
    EXPECT_TRUE(lookup_boundary_region(json::object({{"query", chars}}), library_));
    // In turn: 81 characters, a number instead of text, a blank query and a parent of 81
    // characters. All four get the same code and message.
    for (json::Value args : {json::object({{"query", chars + "区"}}), json::object({{"query", 110000u}}),
                             json::object({{"query", " "}}), json::object({{"parent", chars + "x"}, {"query", "北京"}})}) {
        auto refused = lookup_boundary_region(args, library_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "INVALID_BOUNDARY_QUERY");
        EXPECT_EQ(refused.error().message, "请输入行政区域名称或六位区划编码");
    }
}

TEST_F(BoundaryLookupTest, NeighboursShareWholeEdgesOnly) {
    auto result = lookup_neighbors_tool(json::object({{"query", "东城区"}}), library_);
    ASSERT_TRUE(result) << result.error();
    const auto& neighbours = result->find("neighbors")->as_array();
    // Only the edge at 116.25 from 39.5 to 39.75 has both ends in common. 朝阳区 meets just the point
    // (116.25, 39.75), and the edge of 丰台区 from 116.05 to 116.15 lies inside the north edge from
    // 116.0 to 116.25 without matching its ends.
    ASSERT_EQ(neighbours.size(), 1u);
    EXPECT_EQ(text(neighbours[0], "name"), "西城区");
    EXPECT_EQ(neighbours[0].find("sharedSegmentCount")->as_u64(), 1u);
    EXPECT_EQ(text(*result, "relationship"), "shared-boundary-segment");

    // When the lookup finds nothing the tool passes that answer on as a value, while the direct
    // search for an unknown code is an error.
    auto missing = lookup_neighbors_tool(json::object({{"query", "不存在"}}), library_);
    ASSERT_TRUE(missing);
    EXPECT_EQ(text(*missing, "reason"), "未找到区域，请核对名称");
    EXPECT_EQ(find_neighbor_regions("999999", library_).error().code, "BOUNDARY_NOT_FOUND");
    // Twins sharing the target's range are neither the target's neighbours nor repeated.
    auto province = find_neighbor_regions("110000", library_);
    ASSERT_TRUE(province);
    // The other regions of level 0 lie far from 北京市, and 1101 is excluded by its level before its
    // range is compared.
    EXPECT_TRUE(province->as_array().empty());
}

TEST_F(BoundaryLookupTest, BatchLookups) {
    // The unknown name still takes a place in items, so three are requested and returned but two
    // are found.
    auto batch = lookup_boundaries_tool(json::object({{"queries", json::Array{"东城区", "不存在", "441900"}}}), library_);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->find("requestedCount")->as_u64(), 3u);
    EXPECT_EQ(batch->find("foundCount")->as_u64(), 2u);
    EXPECT_EQ(batch->find("items")->as_array().size(), 3u);

    // One more than kMaxBatchQueries.
    json::Array thirty_three(33, json::Value("北京"));
    // The first three fail on the list itself and the fourth on the type of an entry. In the last,
    // the empty string passes the type check and is refused by its own lookup, which fails the
    // whole batch although 北京 was found.
    const struct {
        json::Value args;
        const char* message;
    } refused[] = {
        {json::object({{"queries", json::Array{}}}), "请提供 1 至 32 个区域名称或编码"},
        {json::object({{"queries", thirty_three}}), "请提供 1 至 32 个区域名称或编码"},
        {json::object({{"queries", "北京"}}), "请提供 1 至 32 个区域名称或编码"},
        {json::object({{"queries", json::Array{"北京", 1u}}}), "区域名称必须是文本"},
        {json::object({{"queries", json::Array{"北京", ""}}}), "请输入行政区域名称或六位区划编码"},
    };
    for (const auto& c : refused) {
        auto r = lookup_boundaries_tool(c.args, library_);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(BoundaryLookupWithoutLibrary, RefusesInsteadOfInventing) {
    // Empty pieces make the load fail, and both entry points must report the library as invalid
    // rather than say the region was not found.
    auto lib = load_boundary_library({});
    EXPECT_EQ(lookup_boundary_region(json::object({{"query", "北京"}}), lib).error().message, "本地行政边界库无效");
    EXPECT_EQ(find_neighbor_regions("110000", lib).error().code, "BOUNDARY_LIBRARY_INVALID");
}

}  // namespace
}  // namespace tellan::online_boundary
