// The Wayback and history-date tools: their argument readers, the capture-metadata comparison
// and its boundary, and the three Wayback tools against HTTPS stand-ins for the catalogue
// configuration and the releases' metadata layers, with the catalogue cached in a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "public_stand_in.hpp"
#include "globe_fixture.hpp"
#include "source_creator/wayback_tools.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace wayback_tools_test {

using testing::Served;

// One string for both outcomes, so a table can list answers and refusals side by side.
std::string shown(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : r.error().code + " " + r.error().message;
}
// For results whose value is not a json::Value and so has no JSON text here. Success collapses to
// "accepted", and a test that cares about the value has to read it separately.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("accepted") : r.error().code + " " + r.error().message;
}
// A malformed literal is reported as a failure of the running test, and a default value is
// returned so that the caller can go on without dereferencing an empty result.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A footprint over a rectangle.
CaptureFootprint box(double w, double s, double e, double n, std::optional<std::string> date, std::string provider,
                     std::optional<double> resolution = std::nullopt) {
    // Region, provider and date come straight from the arguments. Leaving out the resolution means
    // it is unknown, which the comparison treats as different from a known one.
    return {std::move(date), std::move(provider), resolution, rectangle_region(w, s, e, n)};
}

TEST(WaybackArguments, DatesAreExactCalendarDays) {
    const std::string refused = "WAYBACK_ARGUMENTS 日期须为 YYYY-MM-DD";
    // The text must be exactly ten characters in the form YYYY-MM-DD and name a day that exists:
    // 2000 is a leap year because 400 divides it, 1900 is not. An absent member is allowed and
    // reads as no date, whereas an explicit null is refused.
    const std::pair<std::string, std::string> rows[] = {
        {R"({"fromDate":"2024-02-29"})", "2024-02-29"},
        {R"({"fromDate":"2000-02-29"})", "2000-02-29"},
        {R"({})", "none"},
        {R"({"fromDate":"2023-02-29"})", refused},
        {R"({"fromDate":"1900-02-29"})", refused},
        {R"({"fromDate":"2024-2-9"})", refused},
        {R"({"fromDate":"2024-02-09T00:00"})", refused},
        {R"({"fromDate":" 2024-02-09"})", refused},
        {R"({"fromDate":"+2024-02-09"})", refused},
        {R"({"fromDate":"12024-02-09"})", refused},
        {R"({"fromDate":"2024-13-01"})", refused},
        {R"({"fromDate":"2024-04-31"})", refused},
        {R"({"fromDate":20240209})", refused},
        {R"({"fromDate":null})", refused},
    };
    for (const auto& [arguments, expected] : rows) {
        const auto read = wayback_date_argument(parsed(arguments), "fromDate");
        // An absent date is a successful read without a value. Mapping it to "none" keeps it apart
        // from a refusal and from a real date in the same table.
        EXPECT_EQ(read ? read->value_or("none") : read.error().code + " " + read.error().message, expected) << arguments;
    }
    // The history reader applies the same date rule under its own error code.
    EXPECT_EQ(error_of(history_date_argument(parsed(R"({"toDate":"2024-2-9"})"), "toDate")),
              "INVALID_HISTORY_ARGUMENTS 日期须为 YYYY-MM-DD");
    // Arguments that are no object behave like an object without the member, so the reader
    // succeeds with no date.
    EXPECT_EQ(wayback_date_argument(json::Value("2024-02-09"), "fromDate").value(), std::nullopt) << "no object";
}

TEST(WaybackArguments, AreasStayWithinOneSideOfTheAntimeridianAndTheMercatorLatitudes) {
    const std::string four = "WAYBACK_ARGUMENTS 请提供四个 WGS84 边界坐标";
    const std::string range = "WAYBACK_ARGUMENTS 区域范围无效，跨日期变更线的范围需拆分";
    const std::string zoom = "WAYBACK_ARGUMENTS 请提供 0–22 的缩放级别";
    // Both latitude limits and zoom 22 are inclusive. The width must stay below 180 degrees: -180
    // to -0.1 passes with 179.9, while -180 to 0 and -90 to 90 are refused at exactly 180. West
    // beyond east and zero height fail as well. Bounds are read before the zoom, so the row with
    // both wrong reports the bounds. A zoom written 5.0 is refused because it is not an integer in
    // the JSON.
    const std::pair<std::string, std::string> rows[] = {
        {R"({"bounds":[116.3,39.9,116.5,40.1],"zoom":17})", "accepted"},
        {R"({"bounds":[-180,-85.05112878,-0.1,85.05112878],"zoom":22})", "accepted"},
        {R"({"bounds":[-180,0,0,1],"zoom":3})", range},
        {R"({"bounds":[170,0,-170,10],"zoom":3})", range},
        {R"({"bounds":[-90,0,90,10],"zoom":3})", range},
        {R"({"bounds":[0,10,1,10],"zoom":3})", range},
        {R"({"bounds":[0,-86,1,10],"zoom":3})", range},
        {R"({"bounds":[0,0,1,86],"zoom":3})", range},
        {R"({"bounds":[0,0,1],"zoom":3})", four},
        {R"({"bounds":[0,0,1,"2"],"zoom":3})", four},
        {R"({"bounds":null,"zoom":3})", four},
        {R"({"zoom":3})", four},
        {R"({"bounds":[0,0,1,"2"],"zoom":30})", four},
        {R"({"bounds":[0,0,1,1],"zoom":23})", zoom},
        {R"({"bounds":[0,0,1,1],"zoom":5.0})", zoom},
        {R"({"bounds":[0,0,1,1],"zoom":"5"})", zoom},
        {R"({"bounds":[0,0,1,1],"zoom":-1})", zoom},
        {R"({"bounds":[0,0,1,1]})", zoom},
    };
    for (const auto& [arguments, expected] : rows)
        EXPECT_EQ(error_of(wayback_area_arguments(parsed(arguments))), expected) << arguments;
    const auto area = wayback_area_arguments(parsed(R"({"bounds":[116.3,39.9,116.5,40.1],"zoom":17})")).value();
    // Checks that the four numbers land in west, south, east, north order; a swapped pair would
    // otherwise surface only in later geometry.
    EXPECT_EQ((std::array{area.west, area.south, area.east, area.north}), (std::array{116.3, 39.9, 116.5, 40.1}));
    EXPECT_EQ(area.zoom, 17);
}

TEST(WaybackArguments, AReleaseRegistersAsAnXyzSourceOnTheAlternateHost) {
    const records::Release release{"R7", "2024-05-01", "W", "https://m.example.com/7",
                                   "https://wayback.maptiles.arcgis.com/tile/7/{z}/{y}/{x}", std::nullopt};
    // Only the host of the tile address changes, from wayback to waybackcdn; the path and its
    // {z}/{y}/{x} order stay. The id and the name come from the release id and its date.
    EXPECT_EQ(json::to_text(wayback_source_parameters(release)),
              R"({"attribution":"Esri, Maxar, Earthstar Geographics, and the GIS User Community","id":"wayback-R7",)"
              R"("license":"","maxZoom":22,"minIntervalMs":0,"minZoom":0,"name":"Esri 历史影像 2024-05-01","scheme":"XYZ",)"
              R"("tileSize":256,"urlTemplate":"https://waybackcdn.maptiles.arcgis.com/tile/7/{z}/{y}/{x}"})");
    // Finer zooms read lower layers, but not by a plain subtraction: 11 and 12 share layer 9, 14
    // and 15 share 6, 18 and 19 share 3, and 8 is skipped between zooms 12 and 13. Zooms 0 and 8
    // both give 12.
    const std::pair<unsigned, unsigned> layers[] = {{0, 12}, {8, 12}, {9, 11}, {10, 10}, {11, 9}, {12, 9}, {13, 7},
                                                    {14, 6}, {15, 6}, {16, 5}, {17, 4}, {18, 3}, {19, 3}, {20, 2},
                                                    {21, 1}, {22, 0}};
    for (const auto& [zoom, layer] : layers) EXPECT_EQ(metadata_layer(static_cast<std::uint8_t>(zoom)), layer) << zoom;
}

TEST(WaybackRegions, OnlyMatchingDatedMetadataLeavesTheChangeRegion) {
    // The area is 2 by 1 degrees, so the expected figures are square degrees: 2 is the whole area
    // and 1 is half of it.
    const MultiPolygon area = rectangle_region(0, 0, 2, 1);
    const auto a = box(0, 0, 2, 1, "2023-01-01", "Maxar", 0.3);
    struct Row {
        const char* what;
        std::vector<CaptureFootprint> before, after;
        // The changed area is expected to be the same in both directions. The covered figures
        // count footprints that have both a date and a provider.
        double changed, covered_before, covered_after;
    };
    // Two footprints match when date, provider and resolution are all equal, and a resolution
    // absent on one side is a difference. Without a date or a provider even identical lists stay
    // changed over the full 2, because equal unknowns prove nothing. Footprints with one key are
    // joined first, so two halves equal one whole. A newer capture on the right half leaves that
    // half, area 1.
    const std::vector<Row> rows = {
        {"same metadata over the whole area", {a}, {a}, 0, 2, 2},
        {"resolutions differ", {a}, {box(0, 0, 2, 1, "2023-01-01", "Maxar", 0.5)}, 2, 2, 2},
        {"resolution absent in one", {a}, {box(0, 0, 2, 1, "2023-01-01", "Maxar")}, 2, 2, 2},
        {"dates differ on half", {a}, {box(0, 0, 1, 1, "2023-01-01", "Maxar", 0.3), box(1, 0, 2, 1, "2024-01-01", "Maxar", 0.3)}, 1, 2, 2},
        {"no provider in both", {box(0, 0, 2, 1, "2023-01-01", "")}, {box(0, 0, 2, 1, "2023-01-01", "")}, 2, 0, 0},
        {"no date in both", {box(0, 0, 2, 1, std::nullopt, "Maxar")}, {box(0, 0, 2, 1, std::nullopt, "Maxar")}, 2, 0, 0},
        {"first list empty", {}, {a}, 2, 0, 2},
        {"pieces of one key merge", {box(0, 0, 1, 1, "2023-01-01", "Maxar", 0.3), box(1, 0, 2, 1, "2023-01-01", "Maxar", 0.3)}, {a}, 0, 2, 2},
        {"a footprint outside the area", {a}, {a, box(5, 5, 6, 6, "2023-01-01", "Maxar", 0.3)}, 0, 2, 2},
    };
    for (const auto& row : rows) {
        EXPECT_NEAR(multipolygon_area(changed_capture_region(row.before, row.after, area)), row.changed, 1e-12) << row.what;
        // Swapping the lists must not alter the region, since the comparison asks where the
        // metadata agrees and not which side is newer.
        EXPECT_NEAR(multipolygon_area(changed_capture_region(row.after, row.before, area)), row.changed, 1e-12)
            << row.what << ", swapped";
        EXPECT_NEAR(multipolygon_area(known_capture_coverage(row.before)), row.covered_before, 1e-12) << row.what;
        // Coverage is not limited to the area by itself. In the last row it would be 2 plus 1 for
        // the footprint at 5 to 6 degrees, so the test cuts it to the area first.
        EXPECT_NEAR(multipolygon_area(region_intersection(known_capture_coverage(row.after), area)), row.covered_after, 1e-12)
            << row.what;
    }
    // Areas follow the rings as given: holes are taken off, open rings count nothing.
    EXPECT_EQ(multipolygon_area({{{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}}}), 15);
    // The same 4 by 4 square without its repeated first point counts as 0 instead of 16, so
    // callers have to close their rings.
    EXPECT_EQ(multipolygon_area({{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}}}), 0);
}

TEST(WaybackRegions, TheChangeRegionBecomesAValidatedRoundedBoundary) {
    // The west edge 0.123456789 is rounded to eight decimals, 0.12345679. The second polygon has
    // sides of about 1e-8 and an area near 1e-16, too little to keep.
    auto boundary = changed_region_boundary(
        {rectangle_region(0.123456789, 0, 1, 1)[0], rectangle_region(5, 5, 5 + 1e-8, 5 + 1e-8)[0]});
    ASSERT_TRUE(boundary) << boundary.error().message;
    ASSERT_EQ(boundary->size(), 1u) << "the negligible polygon is dropped";
    // The indices are polygon, ring and position, so this is the south-west corner after rounding.
    EXPECT_EQ((*boundary)[0][0][0], (core::Position{0.12345679, 0}));
    core::Polygons copy = *boundary;
    // The rounded polygons must still pass the core validation, and the extent is taken from them,
    // so its west edge is the rounded one.
    EXPECT_EQ(changed_region_extent(core::validate_boundary(copy)).value(), (core::Extent{0.12345679, 0, 1, 1}));

    // When dropping negligible polygons leaves none, the result is an error and not an empty
    // boundary.
    EXPECT_EQ(error_of(changed_region_boundary({rectangle_region(5, 5, 5 + 1e-8, 5 + 1e-8)[0]})),
              "WAYBACK_GEOMETRY_INVALID Boundary polygon count is unsupported");
    MultiPolygon many;
    // The strips are 0.05 wide with gaps of 0.05, so they stay 1025 separate polygons that cannot
    // be joined to lower the count.
    for (int i = 0; i < 1025; ++i) many.push_back(rectangle_region(i * 0.1, 0, i * 0.1 + 0.05, 1)[0]);
    EXPECT_EQ(error_of(changed_region_boundary(many)), "WAYBACK_GEOMETRY_INVALID Boundary polygon count is unsupported");
    // A validation failure keeps its message and gains the tool's error code.
    EXPECT_EQ(error_of(changed_region_extent(std::unexpected(std::string("Boundary ring is degenerate")))),
              "WAYBACK_GEOMETRY_INVALID Boundary ring is degenerate");
}

// ---- the tools against the stand-ins ---------------------------------------------------

constexpr const char* kConfigPath = "/config.maptiles.arcgis.com/waybackconfig.json";

// Writes one member of the catalogue object, without outer braces. The release date appears only
// inside the title, and the tile address uses {level}/{row}/{col}, which the tools have to turn
// into {z}/{y}/{x}. The raw strings need the x delimiter because the text contains a parenthesis
// followed by a quote, which would end a plain raw string.
std::string config_entry(const std::string& id, const std::string& date, const std::string& layer) {
    return "\"" + id + R"x(":{"itemID":"item)x" + id + R"x(","itemTitle":"World Imagery (Wayback )x" + date +
           R"x()","itemURL":"https://wayback.maptiles.arcgis.com/arcgis/rest/services/World_Imagery/WMTS/1.0.0/default028mm/MapServer/tile/)x" +
           id + R"x(/{level}/{row}/{col}","metadataLayerUrl":"https://metadata.maptiles.arcgis.com/arcgis/rest/services/)x" +
           layer + R"x(/MapServer","layerIdentifier":"WB")x" + "}";
}

// A feature whose clockwise ring covers the rectangle.
std::string feature(double w, double s, double e, double n, const std::string& attributes) {
    // Positions run south-west, north-west, north-east, south-east and back. This clockwise,
    // closed order matters: the footprint reader takes a counter-clockwise ring for a hole, and
    // the feature would vanish.
    auto p = [](double x, double y) { return "[" + json::to_text(json::Value(x)) + "," + json::to_text(json::Value(y)) + "]"; };
    return R"({"attributes":)" + attributes + R"(,"geometry":{"rings":[[)" + p(w, s) + "," + p(w, n) + "," + p(e, n) + "," +
           p(e, s) + "," + p(w, s) + "]]}}";
}
// The transfer flag is left out unless asked for, so most answers here also test that its absence
// means a complete list.
std::string features(const std::vector<std::string>& list, bool exceeded = false) {
    std::string out = R"({"features":[)";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out + "]" + (exceeded ? R"(,"exceededTransferLimit":true)" : "") + "}";
}
// Dates are milliseconds since 1970 in UTC: 1672531200000 is the start of 2023-01-01. The 2024
// constant below is the start of 2024-03-15.
constexpr const char* kMaxar2023 = R"({"SRC_DATE2":1672531200000,"NICE_NAME":"Maxar","SRC_DESC":"WV02","SRC_RES":0.3})";
constexpr const char* kMaxar2024 = R"({"SRC_DATE2":1710460800000,"NICE_NAME":"Maxar","SRC_RES":0.3})";

TEST(WaybackFootprints, AttributesAndRingsAreReadAsTheMetadataLayerWritesThem) {
    const WaybackArea area{0, 0, 2, 1, 17};
    struct Row {
        std::string attributes;
        std::string view;  // footprint_view without bounds and polygonCount
    };
    // The provider is NICE_NAME, or SRC_DESC when that is null. The second row is the last
    // millisecond of 2024-03-15 and keeps that day, and -1 falls on the day before 1970, so days
    // are rounded down and not toward zero. A date has to be a JSON integer: fractions, strings
    // and integers beyond the usable range give no date. Unreadable attributes become unknown,
    // never an error.
    const std::vector<Row> rows = {
        {R"({"SRC_DATE2":1710460800000,"NICE_NAME":"Maxar","SRC_DESC":"WV02","SRC_RES":0.5})",
         R"({"captureDate":"2024-03-15","provider":"Maxar","resolutionMeters":0.5})"},
        {R"({"SRC_DATE2":1710547199999,"NICE_NAME":null,"SRC_DESC":"WV02","SRC_RES":1})",
         R"({"captureDate":"2024-03-15","provider":"WV02","resolutionMeters":1.0})"},
        {R"({"SRC_DATE2":-1})", R"({"captureDate":"1969-12-31","provider":"","resolutionMeters":null})"},
        {R"({"SRC_DATE2":1710460800000.0,"SRC_RES":"0.5"})", R"({"captureDate":null,"provider":"","resolutionMeters":null})"},
        {R"({"SRC_DATE2":"1710460800000"})", R"({"captureDate":null,"provider":"","resolutionMeters":null})"},
        {R"({"SRC_DATE2":18446744073709551615})", R"({"captureDate":null,"provider":"","resolutionMeters":null})"},
        {R"({"SRC_DATE2":-9223372036854775807})", R"({"captureDate":null,"provider":"","resolutionMeters":null})"},
        {R"(null)", R"({"captureDate":null,"provider":"","resolutionMeters":null})"},
    };
    for (const auto& row : rows) {
        const auto read = footprints_from_answer(
            R"({"features":[{"attributes":)" + row.attributes + R"(,"geometry":{"rings":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]}}]})", area);
        // The footprint survives even when its attributes are null, so its place can still be
        // reported as having unknown metadata.
        ASSERT_TRUE(read && read->size() == 1) << row.attributes;
        json::Value view = footprint_view((*read)[0]);
        // Bounds and polygon count come from the ring, which is the same in all rows; without them
        // the rows need to state just the attributes.
        view.as_object().erase("bounds");
        view.as_object().erase("polygonCount");
        EXPECT_EQ(json::to_text(view), row.view) << row.attributes;
    }

    // Clockwise rings are exteriors, the others holes; what is left after clipping must count.
    const std::pair<std::string, double> shapes[] = {
        {R"([[[0,0],[0,1],[1,1],[1,0],[0,0]],[[0.25,0.25],[0.75,0.25],[0.75,0.75],[0.25,0.75],[0.25,0.25]]])", 0.75},
        {R"([[[0,0],[0,1],[1,1],[1,0]]])", 1},
        {R"([[[0,0],[1,0],[1,1],[0,1],[0,0]]])", -1},
        {R"([[[5,5],[5,6],[6,6],[6,5],[5,5]]])", -1},
        {R"([[[2,0],[2,1],[3,1],[3,0],[2,0]]])", -1},
        {R"([[[0,0],[0,1e-8],[1e-8,1e-8],[1e-8,0],[0,0]]])", -1},
        {R"([[[0,0],[0,"1"],[1,1],[1,0],[0,0]]])", -1},
        {R"("rings")", -1},
    };
    // A negative figure means that no footprint is expected. The hole takes 0.5 by 0.5 from the
    // unit square, leaving 0.75, and a ring without its closing point is closed by the reader.
    // Nothing is left of a lone counter-clockwise ring, a square outside the area, one touching it
    // only along longitude 2, one with sides of 1e-8, or a ring with a position that is not
    // numeric.
    for (const auto& [rings, expected] : shapes) {
        const auto read = footprints_from_answer(R"({"features":[{"attributes":{},"geometry":{"rings":)" + rings + "}}]}", area);
        ASSERT_TRUE(read) << rings;
        if (expected < 0) {
            EXPECT_TRUE(read->empty()) << rings;
        } else {
            ASSERT_EQ(read->size(), 1u) << rings;
            EXPECT_DOUBLE_EQ(multipolygon_area((*read)[0].geometry), expected) << rings;
        }
    }
    // A wrong shape is an error here, unlike an unreadable ring, because skipping it would pass
    // for an area without captures. The transfer flag refuses the answer even with an empty list,
    // as the rest of the footprints would be unknown.
    const std::pair<std::string, std::string> answers[] = {
        {R"({"features":[5]})", "WAYBACK_METADATA_INVALID Wayback 影像元数据格式无效"},
        {R"({"features":{}})", "WAYBACK_METADATA_INVALID Wayback 影像元数据格式无效"},
        {R"([])", "WAYBACK_METADATA_INVALID Wayback 影像元数据格式无效"},
        {R"({"features":[],"exceededTransferLimit":true})", "WAYBACK_REGION_TOO_LARGE 此范围包含超过 2048 个影像覆盖面，请按地区拆分查询"},
        {R"({"features":[],"exceededTransferLimit":false})", "accepted"},
    };
    for (const auto& [body, expected] : answers) EXPECT_EQ(error_of(footprints_from_answer(body, area)), expected) << body;
    std::string many = R"({"features":[)";
    // These features carry no geometry and would yield no footprints, yet 2049 of them are
    // refused: the limit of 2048 applies to the features received, before they are read.
    for (int i = 0; i < 2049; ++i) many += std::string(i ? "," : "") + "{}";
    EXPECT_EQ(error_of(footprints_from_answer(many + "]}", area)),
              "WAYBACK_REGION_TOO_LARGE 此范围包含超过 2048 个影像覆盖面，请按地区拆分查询");
}

// Gives each test its own cache folder, a clock it can move and a served catalogue of three usable
// releases. A test changes the served answers or the time and then calls a tool through run, so
// the age of the cache is under its control.
class WaybackTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time from sharing a
        // cached catalogue.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tellan-wayback-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run could hold a catalogue, which would answer in place of
        // the first request that the tests count.
        std::filesystem::remove_all(folder_);
        // The entries are not in date order, so the newest-first order must come from sorting.
        // Entry 99 has no date in its title and drops out, which is why totals are 3.
        catalogue({config_entry("10", "2014-02-20", "M10"), config_entry("31144", "2024-05-01", "M31144"),
                   config_entry("20", "2023-01-05", "M20"), R"("99":{"itemTitle":"no date here"})"});
        // The clock reads now_ at each call, so moving now_ is enough to age the cache. The folder
        // is not created here; the tools make it when they store the catalogue.
        sources_ = {folder_ / "wayback", stand_in_.fetch, [this] { return now_; }};
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Changes only what the host would answer. A tool sees the new catalogue once the cached one
    // is removed, an hour old or bypassed with "refresh".
    void catalogue(const std::vector<std::string>& entries, int status = 200) {
        std::string body = "{";
        for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
        stand_in_.serve(kConfigPath, {status, "application/json", body + "}"});
    }
    // The layer name has to equal the third argument of config_entry, and the index is the
    // metadata layer for the zoom: a call at zoom 15 reads index 6.
    void metadata(const std::string& layer, unsigned index, const std::string& body, int status = 200) {
        stand_in_.serve("/arcgis/rest/services/" + layer + "/MapServer/" + std::to_string(index) + "/query",
                        {status, "application/json", body});
    }
    // The three Wayback tools share one signature, so the type of wayback_versions fits all of
    // them.
    Result<json::Value> run(decltype(&wayback_versions) tool, std::string_view arguments) {
        return tool(parsed(arguments), sources_);
    }

    std::filesystem::path folder_;
    // This instant is 2025-12-17 19:33:20.250 UTC. The quarter second shows that fractions survive
    // both in the cache and in the answers.
    UtcTime now_ = UtcTime::from_unix(1766000000, 250000000);
    testing::PublicStandIn stand_in_{{"s3-us-west-2.amazonaws.com", "metadata.maptiles.arcgis.com"}};
    WaybackSources sources_;
};

TEST_F(WaybackTools, TheCatalogueIsReadNewestFirstAndCachedForAnHour) {
    auto answer = run(&wayback_versions, "{}");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(stand_in_.requests(), std::vector<std::string>{"s3-us-west-2.amazonaws.com" + std::string(kConfigPath)});
    EXPECT_EQ((*answer)["total"].as_u64(), 3u);
    EXPECT_EQ((*answer)["fetchedAt"].as_string(), "2025-12-17 19:33:20.250 UTC");
    EXPECT_EQ((*answer)["catalogUrl"].as_string(), std::string(kWaybackCatalogUrl));
    EXPECT_EQ((*answer)["staleCache"].as_bool(), false);
    EXPECT_EQ((*answer)["dateMeaning"].as_string(), "releaseDate 是版本发布日期；实际拍摄时间由区域元数据提供");
    // Covers a whole entry, including the rewritten tile placeholders. Loading the catalogue for
    // the expected text is answered by the fresh cache; a request here would break the later check
    // that none was made.
    EXPECT_EQ(json::to_text((*answer)["versions"].as_array()[0]),
              R"({"catalogTileUrl":"https://wayback.maptiles.arcgis.com/arcgis/rest/services/World_Imagery/WMTS/1.0.0/default028mm/)"
              R"(MapServer/tile/31144/{z}/{y}/{x}","metadataUrl":"https://metadata.maptiles.arcgis.com/arcgis/rest/services/)"
              R"(M31144/MapServer","releaseDate":"2024-05-01","releaseId":"31144","source":)" +
                  json::to_text(wayback_source_parameters(find_wayback_release(
                      load_wayback_catalog(sources_, false)->releases, "31144").value())) + "}");
    std::vector<std::string> dates;
    for (const auto& v : (*answer)["versions"].as_array()) dates.push_back(v["releaseDate"].as_string());
    EXPECT_EQ(dates, (std::vector<std::string>{"2024-05-01", "2023-01-05", "2014-02-20"}));
    const std::string cached = fs::read_file(sources_.folder / "catalog.json").value();
    // The file keeps the time in ISO form with T and Z, while the answer shows it with a space and
    // "UTC". Releases are stored already sorted, newest first.
    EXPECT_TRUE(cached.starts_with(R"({"fetchedAt":"2025-12-17T19:33:20.250Z","releases":[{"releaseId":"31144",)")) << cached;

    // Within the hour the cache answers; `refresh` or an older cache asks again.
    now_ = now_.plus_seconds(3599);
    // The cache is 3599 seconds old and still valid. The text "yes" is not the boolean true, so it
    // does not force a refresh.
    ASSERT_TRUE(run(&wayback_versions, R"({"refresh":"yes"})"));
    EXPECT_TRUE(stand_in_.requests().empty());
    // A forced refresh also restarts the hour, because the catalogue is stored again with the
    // current time.
    ASSERT_TRUE(run(&wayback_versions, R"({"refresh":true})"));
    EXPECT_EQ(stand_in_.requests().size(), 1u);
    // Exactly 3600 seconds after the refresh the cache is too old: its age must be below an hour.
    now_ = now_.plus_seconds(3600);
    catalogue({config_entry("40", "2025-01-01", "M40")});
    answer = run(&wayback_versions, "{}");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(stand_in_.requests().size(), 1u);
    // The new catalogue replaces the cached one entirely; merging would have given four releases.
    EXPECT_EQ((*answer)["total"].as_u64(), 1u);

    // A catalogue that cannot be read again leaves the cached list, marked stale.
    now_ = now_.plus_seconds(7200);
    // Covers a failed status, a wrong shape and a catalogue with no usable release. None of them
    // may overwrite the cache, so the time shown stays that of the last good read: the start plus
    // 3599 and 3600 seconds, 21:33:19.250.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{503, "{}"}, {200, "[]"}, {200, "{}"}}) {
        stand_in_.serve(kConfigPath, {status, "application/json", body});
        answer = run(&wayback_versions, "{}");
        ASSERT_TRUE(answer) << shown(answer);
        EXPECT_EQ((*answer)["staleCache"].as_bool(), true) << status << body;
        EXPECT_EQ((*answer)["fetchedAt"].as_string(), "2025-12-17 21:33:19.250 UTC");
    }
    std::filesystem::remove(sources_.folder / "catalog.json");
    // With no cache to fall back on, the error itself comes back. The host still serves the last
    // body of the loop, an empty object, hence the format error and not an unavailable one.
    EXPECT_EQ(shown(run(&wayback_versions, "{}")), "WAYBACK_CATALOG_INVALID Wayback 目录格式无效");
    stand_in_.serve(kConfigPath, {503, "application/json", "{}"});
    EXPECT_EQ(shown(run(&wayback_versions, "{}")), "WAYBACK_CATALOG_UNAVAILABLE Wayback 目录暂时不可用");
}

TEST_F(WaybackTools, VersionsAreFilteredByReleaseDateAndPaged) {
    std::vector<std::string> entries;
    // Makes one release a month from 2010-01-01 to 2019-12-01. For i = 119 the year is 10 + 9 and
    // the month 1 + 11. Sorted newest first, position 0 is 2019-12-01 and position 119 is
    // 2010-01-01.
    for (int i = 0; i < 120; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "20%02d-%02d-01", 10 + i / 12, 1 + i % 12);
        entries.push_back(config_entry(std::to_string(1000 + i), date, "M"));
    }
    catalogue(entries);
    struct Row {
        std::string arguments;
        std::uint64_t total, offset, count;
        std::string next;  // JSON
        std::string first;
    };
    // The limit defaults to 30 and is held between 1 and 100; a string, a fraction or a negative
    // number counts as not given. Both ends of the date range are inclusive: 2017-01 to 2019-07 is
    // 12 + 12 + 7 = 31 releases, so a second page holds one. The largest 64-bit offset plus a
    // limit would wrap round to a small number, yet the page must be empty with no next offset.
    const std::vector<Row> rows = {
        {"{}", 120, 0, 30, "30", "2019-12-01"},
        {R"({"limit":0})", 120, 0, 1, "1", "2019-12-01"},
        {R"({"limit":500})", 120, 0, 100, "100", "2019-12-01"},
        {R"({"limit":"10"})", 120, 0, 30, "30", "2019-12-01"},
        {R"({"limit":10.5})", 120, 0, 30, "30", "2019-12-01"},
        {R"({"limit":-3,"offset":-1})", 120, 0, 30, "30", "2019-12-01"},
        {R"({"offset":110,"limit":30})", 120, 110, 10, "null", "2010-10-01"},
        {R"({"offset":120})", 120, 120, 0, "null", ""},
        {R"({"offset":18446744073709551615,"limit":5})", 120, 18446744073709551615u, 0, "null", ""},
        {R"({"fromDate":"2017-01-01","toDate":"2019-07-01"})", 31, 0, 30, "30", "2019-07-01"},
        {R"({"fromDate":"2017-01-01","toDate":"2019-07-01","offset":30})", 31, 30, 1, "null", "2017-01-01"},
        {R"({"fromDate":"2015-03-01","toDate":"2015-03-01"})", 1, 0, 1, "null", "2015-03-01"},
        {R"({"fromDate":"2015-03-02","toDate":"2015-03-31"})", 0, 0, 0, "null", ""},
    };
    for (const auto& row : rows) {
        const auto answer = run(&wayback_versions, row.arguments);
        ASSERT_TRUE(answer) << row.arguments << ": " << shown(answer);
        // The total counts the releases after the date filter but before paging, so it does not
        // shrink on the last page.
        EXPECT_EQ((*answer)["total"].as_u64(), row.total) << row.arguments;
        EXPECT_EQ((*answer)["offset"].as_u64(), row.offset) << row.arguments;
        EXPECT_EQ((*answer)["versions"].as_array().size(), row.count) << row.arguments;
        EXPECT_EQ(json::to_text((*answer)["nextOffset"]), row.next) << row.arguments;
        if (row.count) EXPECT_EQ((*answer)["versions"].as_array()[0]["releaseDate"].as_string(), row.first) << row.arguments;
        // The limit in force is not echoed, so a caller learns of an adjusted limit from the page
        // size and nextOffset.
        EXPECT_EQ(answer->find("limit"), nullptr);
    }
    stand_in_.requests();
    // Each date is valid by itself; the pair is refused because an inverted range would otherwise
    // look like a search without matches.
    EXPECT_EQ(shown(run(&wayback_versions, R"({"fromDate":"2019-01-02","toDate":"2019-01-01"})")),
              "WAYBACK_ARGUMENTS 起始日期晚于结束日期");
    EXPECT_EQ(shown(run(&wayback_versions, R"({"fromDate":"2019-01-01","toDate":null})")),
              "WAYBACK_ARGUMENTS 日期须为 YYYY-MM-DD");
}

TEST_F(WaybackTools, MetadataListsTheFootprintsOfTheLayerForTheZoom) {
    // Zoom 15 reads layer 6. The first footprint lies inside the area, the second sticks out to
    // the south and east and has an unreadable date and resolution, and the third is far away.
    metadata("M31144", 6,
             features({feature(0, 0, 1, 1, kMaxar2024),
                       feature(0.5, -1, 3, 0.5, R"({"SRC_DATE2":"soon","SRC_DESC":"Vivid","SRC_RES":"fine"})"),
                       feature(10, 10, 11, 11, kMaxar2023)}));
    auto answer = run(&wayback_metadata, R"({"releaseId":"31144","bounds":[0,0,2,1],"zoom":15})");
    ASSERT_TRUE(answer) << shown(answer);
    const auto requests = stand_in_.requests();
    // The catalogue comes first, since the address of the metadata layer is known only from the
    // release found in it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("metadata.maptiles.arcgis.com/arcgis/rest/services/M31144/MapServer/6/query?f=json&"))
        << requests[1];
    // One more than the 2048 allowed is asked for, so that an area with too many footprints shows
    // itself instead of being cut off at the limit.
    EXPECT_NE(requests[1].find("resultRecordCount=2049"), std::string::npos) << requests[1];
    EXPECT_EQ(json::to_text((*answer)["footprints"]),
              R"([{"bounds":[0.0,0.0,1.0,1.0],"captureDate":"2024-03-15","polygonCount":1,"provider":"Maxar","resolutionMeters":0.3},)"
              R"({"bounds":[0.5,0.0,2.0,0.5],"captureDate":null,"polygonCount":1,"provider":"Vivid","resolutionMeters":null}])")
        << "clipped to the area; the footprint outside it is not listed";
    // The first footprint covers 1, the clipped second one 1.5 by 0.5 = 0.75, and they share 0.5
    // by 0.5 = 0.25, so 1.5 of 2 is covered. The second has no date and counts all the same,
    // unlike in known_capture_coverage.
    EXPECT_DOUBLE_EQ((*answer)["metadataCoverageFraction"].as_f64(), (1 + 0.75 - 0.25) / 2) << "overlaps count once";
    EXPECT_EQ(json::to_text((*answer)["bounds"]), "[0.0,0.0,2.0,1.0]");
    EXPECT_EQ((*answer)["zoom"].as_u64(), 15u);
    EXPECT_EQ((*answer)["metadataLayer"].as_u64(), 6u);
    EXPECT_EQ((*answer)["release"]["releaseId"].as_string(), "31144");
    EXPECT_EQ((*answer)["staleCatalog"].as_bool(), false);
    EXPECT_EQ((*answer)["catalogFetchedAt"].as_string(), "2025-12-17 19:33:20.250 UTC");

    // An empty layer is a valid answer with coverage 0, not a failure.
    metadata("M31144", 9, features({}));
    answer = run(&wayback_metadata, R"({"releaseId":"31144","bounds":[0,0,2,1],"zoom":12})");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(json::to_text((*answer)["footprints"]), "[]");
    EXPECT_EQ((*answer)["metadataCoverageFraction"].to_f64(), 0);
    EXPECT_EQ((*answer)["metadataLayer"].as_u64(), 9u);
    // Empties the request list, so the counts in the rows below start from zero.
    stand_in_.requests();

    struct Row {
        std::string arguments, expected;
        std::size_t requests;
    };
    // Four zooms lead to four differently failing layers: 17 reads layer 4, 18 reads 3, 20 reads 2
    // and 21 reads 1. An error object sent with status 200 counts as invalid metadata, while a
    // failed status counts as unavailable.
    metadata("M31144", 4, features({feature(0, 0, 1, 1, kMaxar2024)}, true));
    metadata("M31144", 3, "<html>");
    metadata("M31144", 2, R"({"error":{"code":498}})");
    metadata("M31144", 1, "{}", 500);
    // A request count of 0 shows that the release and the bounds are settled before the metadata
    // host is asked. The id "3114" is the beginning of a known one and still unknown, because ids
    // must match in full.
    const std::vector<Row> rows = {
        {R"({"bounds":[0,0,2,1],"zoom":15})", "WAYBACK_RELEASE_UNKNOWN 此版本不在真实 Wayback 目录中，请先查询版本", 0},
        {R"({"releaseId":"3114","bounds":[0,0,2,1],"zoom":15})", "WAYBACK_RELEASE_UNKNOWN 此版本不在真实 Wayback 目录中，请先查询版本", 0},
        {R"({"releaseId":"31144","bounds":[0,0,2],"zoom":15})", "WAYBACK_ARGUMENTS 请提供四个 WGS84 边界坐标", 0},
        {R"({"releaseId":"31144","bounds":[0,0,2,1],"zoom":17})",
         "WAYBACK_REGION_TOO_LARGE 此范围包含超过 2048 个影像覆盖面，请按地区拆分查询", 1},
        {R"({"releaseId":"31144","bounds":[0,0,2,1],"zoom":18})", "WAYBACK_METADATA_INVALID Wayback 影像元数据格式无效", 1},
        {R"({"releaseId":"31144","bounds":[0,0,2,1],"zoom":20})", "WAYBACK_METADATA_INVALID Wayback 影像元数据格式无效", 1},
        {R"({"releaseId":"31144","bounds":[0,0,2,1],"zoom":21})", "WAYBACK_METADATA_UNAVAILABLE Wayback 影像元数据暂时不可用", 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(shown(run(&wayback_metadata, row.arguments)), row.expected) << row.arguments;
        EXPECT_EQ(stand_in_.requests().size(), row.requests) << row.arguments << " (the catalogue is cached)";
    }
    // Without a cache, bad bounds still ask nothing, and a call without a release id loads
    // the catalogue first.
    std::filesystem::remove(sources_.folder / "catalog.json");
    EXPECT_EQ(run(&wayback_metadata, R"({"releaseId":"31144","bounds":[0,0,2],"zoom":15})").error().code, "WAYBACK_ARGUMENTS");
    EXPECT_TRUE(stand_in_.requests().empty());
    EXPECT_EQ(run(&wayback_metadata, R"({"bounds":[0,0,2,1],"zoom":15})").error().code, "WAYBACK_RELEASE_UNKNOWN");
    EXPECT_EQ(stand_in_.requests().size(), 1u);
}

TEST_F(WaybackTools, ChangesOutlineWhereTheNewerReleaseHasOtherCaptures) {
    const std::string area = R"("bounds":[0,0,2,1],"zoom":17)";
    // Zoom 17 reads layer 4 in both releases. The older one has a single 2023 capture over the
    // whole area; the newer one keeps it on the left half and has a 2024 capture on the right.
    metadata("M20", 4, features({feature(0, 0, 2, 1, kMaxar2023)}));
    metadata("M31144", 4, features({feature(0, 0, 1, 1, kMaxar2023), feature(1, 0, 2, 1, kMaxar2024)}));
    auto answer = run(&wayback_changes, R"({"fromReleaseId":"20","toReleaseId":"31144",)" + area + "}");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ((*answer)["found"].as_bool(), true);
    // Only the right half differs, an area of 1 out of 2.
    EXPECT_DOUBLE_EQ((*answer)["changedFraction"].as_f64(), 0.5);
    EXPECT_EQ((*answer)["unknownMetadataFraction"].to_f64(), 0);
    const json::Value& boundary = (*answer)["boundary"];
    // The file name is made of the two release dates, older first, not of capture dates.
    EXPECT_EQ(boundary["name"].as_string(), "Wayback-2023-01-05-至-2024-05-01-更新范围.geojson");
    EXPECT_EQ(json::to_text(boundary["bounds"]), "[1.0,0.0,2.0,1.0]");
    EXPECT_EQ(boundary["polygonCount"].as_u64(), 1u);
    const auto geometry = json::from_value<core::BoundaryGeometry>(boundary["geometry"]);
    ASSERT_TRUE(geometry) << geometry.error();
    ASSERT_EQ(geometry->polygons.size(), 1u);
    // Four corners and the repeated first one: the cut along longitude 1 leaves no extra points.
    EXPECT_EQ(geometry->polygons[0][0].size(), 5u);
    EXPECT_DOUBLE_EQ(multipolygon_area(geometry->polygons), 1);
    // The source offered is that of the newer release, because the new captures have to be fetched
    // from there.
    EXPECT_EQ((*answer)["source"], (*answer)["toRelease"]["source"]);
    EXPECT_EQ((*answer)["fromRelease"]["releaseId"].as_string(), "20");
    EXPECT_EQ((*answer)["before"].as_array().size(), 1u);
    EXPECT_EQ((*answer)["after"].as_array().size(), 2u);
    EXPECT_EQ((*answer)["comparison"].as_string(), "capture metadata footprint difference");
    EXPECT_EQ((*answer)["dateMeaning"].as_string(), "比较拍摄日期、提供方、分辨率与覆盖几何；未知元数据范围保留在增量范围中");

    // The same captures over the whole area: nothing to download again, no boundary.
    metadata("M31144", 4, features({feature(0, 0, 2, 1, kMaxar2023)}));
    answer = run(&wayback_changes, R"({"fromReleaseId":"20","toReleaseId":"31144",)" + area + "}");
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ((*answer)["found"].as_bool(), false);
    EXPECT_EQ((*answer)["changedFraction"].to_f64(), 0);
    // The member is absent when nothing changed, so a caller has to look at "found" before reading
    // the boundary.
    EXPECT_EQ(answer->find("boundary"), nullptr);

    // A place without dated metadata in one release stays in the region, counted as unknown.
    metadata("M31144", 4, features({feature(0, 0, 1, 1, kMaxar2023), feature(1, 0, 2, 1, R"({"NICE_NAME":"Maxar"})")}));
    answer = run(&wayback_changes, R"({"fromReleaseId":"20","toReleaseId":"31144",)" + area + "}");
    ASSERT_TRUE(answer) << shown(answer);
    // The right half has a provider but no date, so it cannot be shown to match and stays in the
    // region. The same half appears in both fractions, which therefore overlap and must not be
    // added up.
    EXPECT_DOUBLE_EQ((*answer)["changedFraction"].as_f64(), 0.5);
    EXPECT_DOUBLE_EQ((*answer)["unknownMetadataFraction"].as_f64(), 0.5);
    stand_in_.requests();

    const std::string order = "WAYBACK_ARGUMENTS 增量比较需要从较旧版本到较新版本";
    // Layer 5 belongs to zoom 16, so the failing answer reaches just the last row below.
    metadata("M20", 5, "{}", 500);
    // Comparing a release with itself is refused like a reversed pair: the first must be strictly
    // older. If either metadata read fails the comparison fails too, since an absent side would
    // look like a change over the whole area.
    const std::pair<std::string, std::string> rows[] = {
        {R"({"fromReleaseId":"31144","toReleaseId":"31144",)" + area + "}", order},
        {R"({"fromReleaseId":"31144","toReleaseId":"20",)" + area + "}", order},
        {R"({"fromReleaseId":"20","toReleaseId":7,)" + area + "}", "WAYBACK_RELEASE_UNKNOWN 此版本不在真实 Wayback 目录中，请先查询版本"},
        {R"({"fromReleaseId":"20","toReleaseId":"31144","bounds":[0,0,2,1]})", "WAYBACK_ARGUMENTS 请提供 0–22 的缩放级别"},
        {R"({"fromReleaseId":"20","toReleaseId":"31144","bounds":[0,0,2,1],"zoom":16})",
         "WAYBACK_METADATA_UNAVAILABLE Wayback 影像元数据暂时不可用"},
    };
    for (const auto& [arguments, expected] : rows) EXPECT_EQ(shown(run(&wayback_changes, arguments)), expected) << arguments;
}

TEST(HistoryTools, ArgumentsAreCheckedBeforeTheGlobeServiceIsAsked) {
    earth_history::testing::GlobeFixture globe;
    earth_history::testing::use_globe(globe);
    // Longitude is read before latitude and zoom, so the first row, wrong in all three, reports
    // the longitude. Numbers written as strings are refused, and as in the Wayback tools a zoom of
    // 5.0 is no integer.
    const std::pair<std::string, std::string> dates[] = {
        {R"({"longitude":"116","latitude":"x"})", "INVALID_HISTORY_ARGUMENTS 请提供经度"},
        {R"({"latitude":40,"zoom":3})", "INVALID_HISTORY_ARGUMENTS 请提供经度"},
        {R"({"longitude":116.4,"latitude":null,"zoom":3})", "INVALID_HISTORY_ARGUMENTS 请提供纬度"},
        {R"({"longitude":116.4,"latitude":40,"zoom":23})", "INVALID_HISTORY_ARGUMENTS 请提供 0–22 的缩放级别"},
        {R"({"longitude":116.4,"latitude":40,"zoom":5.0})", "INVALID_HISTORY_ARGUMENTS 请提供 0–22 的缩放级别"},
        {R"({"longitude":116.4,"latitude":40,"zoom":5,"fromDate":"2020-1-1"})", "INVALID_HISTORY_ARGUMENTS 日期须为 YYYY-MM-DD"},
        {R"({"longitude":116.4,"latitude":40,"zoom":5,"fromDate":"2021-01-01","toDate":"2020-01-01"})",
         "INVALID_HISTORY_ARGUMENTS 起始日期晚于结束日期"},
        // The tool tests no range; the history query refuses a point off its grid.
        {R"({"longitude":500,"latitude":-100,"zoom":5,"fromDate":"2020-01-01","toDate":"2020-01-01"})",
         "INVALID_HISTORY_ARGUMENTS 经纬度须在历史影像范围内（经度 ±180，纬度 ±85.05112878）"},
    };
    http::GuardedFetchOptions fetch;
    for (const auto& [arguments, expected] : dates)
        EXPECT_EQ(shown(google_history_dates(parsed(arguments), fetch)), expected) << arguments;
    // Holds for all rows above, including the point off the grid, which is refused inside the
    // history query but still before the globe service is contacted.
    EXPECT_EQ(globe.root_hits(), 0);
    std::vector<std::string> asked;
    // Records which address a proxy is looked up for and then fails, which ends the call before a
    // connection is made.
    fetch.proxy_for = [&asked](const std::string& url) -> std::expected<std::optional<std::string>, std::string> {
        asked.push_back(url);
        return std::unexpected("manual proxy without an address");
    };
    // The reason given by the lookup is replaced by a fixed message under the proxy error code.
    EXPECT_EQ(shown(google_history_dates(parsed(R"({"longitude":116.4,"latitude":40,"zoom":5})"), fetch)),
              "NETWORK_PROXY_INVALID 代理设置不可用");
    // The lookup ran once, for the base address of the globe service.
    EXPECT_EQ(asked, std::vector<std::string>{globe.base()});
    // Here the lookup succeeds but returns a SOCKS address, which is refused with the same error
    // as a failed lookup.
    fetch.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::optional<std::string>("socks5://proxy.example:1080");
    };
    EXPECT_EQ(shown(google_history_dates(parsed(R"({"longitude":116.4,"latitude":40,"zoom":5})"), fetch)),
              "NETWORK_PROXY_INVALID 代理设置不可用");

    // Has the accepted form of a catalogue id: 64 characters, with letters in lower case. The rows
    // below show that 63 characters or upper-case letters are refused, that the id is judged
    // before the date, and that a well-formed id still needs a local record.
    const std::string id(64, 'a');
    const std::pair<std::string, std::string> sources[] = {
        {R"({"date":"2020-01-01"})", "INVALID_HISTORY_ARGUMENTS 请提供 google_history_dates 返回的 catalogId"},
        {R"({"catalogId":")" + std::string(63, 'a') + R"(","date":"2020-01-01"})",
         "INVALID_HISTORY_ARGUMENTS 请提供 google_history_dates 返回的 catalogId"},
        {R"({"catalogId":")" + std::string(64, 'A') + R"(","date":"2020-01-01"})",
         "INVALID_HISTORY_ARGUMENTS 请提供 google_history_dates 返回的 catalogId"},
        {R"({"catalogId":")" + id + R"("})", "INVALID_HISTORY_ARGUMENTS 日期须为 YYYY-MM-DD"},
        {R"({"catalogId":")" + id + R"(","date":"2020-02-30"})", "INVALID_HISTORY_ARGUMENTS 日期须为 YYYY-MM-DD"},
        // A catalogue this program never read.
        {R"({"catalogId":")" + id + R"(","date":"2020-02-29"})",
         "HISTORY_CONTEXT_UNAVAILABLE 本机历史版本记录不可用，请重新查询日期并保留已有任务"},
    };
    for (const auto& [arguments, expected] : sources)
        EXPECT_EQ(shown(google_history_source(parsed(arguments))), expected) << arguments;
}

TEST(HistoryTools, DatesArePagedAndTheirCatalogueFixesASource) {
    earth_history::testing::GlobeFixture globe;
    earth_history::testing::use_globe(globe);
    const double longitude = 116.39, latitude = 40.1;
    // The dates have to be added to the very cell that the tool derives from this point at zoom
    // 10, or the query would find none.
    const auto cell = earth_history::point_cell(longitude, latitude, 10).value();
    for (const char* date : {"2012-04-02", "2015-03-01", "2019-06-14", "2021-10-30", "2023-05-05"})
        globe.add(cell, {date, 250, 12});
    const std::string point = R"("longitude":116.39,"latitude":40.1,"zoom":10)";
    const http::GuardedFetchOptions fetch;

    // Three of the five dates lie in the range: 2015-03-01, 2019-06-14 and 2021-10-30, with the
    // lower end included. Offset 1 with limit 1 takes the middle one and leaves 2 as the next
    // offset. Dates run oldest first, the opposite of the Wayback versions.
    auto answer = google_history_dates(parsed("{" + point + R"(,"fromDate":"2015-03-01","toDate":"2023-01-01","offset":1,"limit":1})"), fetch);
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(json::to_text((*answer)["dates"]), R"(["2019-06-14"])");
    EXPECT_EQ((*answer)["total"].as_u64(), 3u);
    EXPECT_EQ((*answer)["offset"].as_u64(), 1u);
    EXPECT_EQ((*answer)["nextOffset"].as_u64(), 2u);
    EXPECT_EQ((*answer)["cellPath"].as_string(), cell);
    // Links the two tools: the dates answer names the catalogue it was read from, and the source
    // is then fixed against that catalogue.
    const std::string catalog = (*answer)["catalogId"].as_string();
    // Without a date range all five dates count, so offset 4 is the last one and there is no next
    // offset.
    auto last = google_history_dates(parsed("{" + point + R"(,"offset":4})"), fetch);
    ASSERT_TRUE(last) << shown(last);
    EXPECT_EQ(json::to_text((*last)["dates"]), R"(["2023-05-05"])");
    EXPECT_TRUE((*last)["nextOffset"].is_null());

    // No capture has this date. The request is still accepted, and the answer and the source id
    // keep the date as it was asked for.
    auto fixed = google_history_source(parsed(R"({"catalogId":")" + catalog + R"(","date":"2020-01-01"})"));
    ASSERT_TRUE(fixed) << shown(fixed);
    const auto snapshot = (*fixed)["snapshotId"].as_string();
    EXPECT_EQ((*fixed)["catalogId"].as_string(), catalog);
    EXPECT_EQ((*fixed)["requestedDate"].as_string(), "2020-01-01");
    const auto& source = (*fixed)["source"];
    // The template refers to the snapshot by its id under the program's own scheme, so the tiles
    // stay tied to this snapshot and not to a date that would be looked up anew.
    EXPECT_EQ(source["urlTemplate"].as_string(), "tellan-earth-history://" + snapshot + "/{z}/{x}/{y}");
    EXPECT_EQ(source["id"].as_string(), "google-earth-history-2020-01-01-" + snapshot.substr(0, 12));
    // The parameters register as a source of the canonical historical form.
    core::HttpSource registered;
    registered.id = source["id"].as_string();
    registered.name = source["name"].as_string();
    registered.urlTemplate = source["urlTemplate"].as_string();
    registered.tileSize = static_cast<std::uint16_t>(source["tileSize"].as_u64());
    EXPECT_TRUE(core::validate_source(registered));
    // Repeating the call gives an identical answer, snapshot id included, so asking twice does not
    // produce a second source.
    EXPECT_EQ(shown(google_history_source(parsed(R"({"catalogId":")" + catalog + R"(","date":"2020-01-01"})"))),
              shown(fixed));

    // With the service gone a new dates query fails, even for a point answered before; the error
    // names the network and not the arguments.
    globe.stop();
    EXPECT_EQ(shown(google_history_dates(parsed("{" + point + "}"), fetch)),
              "SOURCE_NETWORK Google Earth 历史影像服务暂时不可达，请检查网络与代理");
}

}  // namespace wayback_tools_test
}  // namespace tellan::source_creator
