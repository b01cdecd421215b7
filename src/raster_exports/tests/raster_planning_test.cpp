// Raster export planning, the snapshot derived from service metadata and the revision digest.
#include <gtest/gtest.h>

#include <functional>

#include "raster_exports/raster_export_plan.hpp"
#include "raster_exports/raster_snapshot.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::raster_exports {
namespace {

namespace fs = std::filesystem;
using records::RasterSpec;

// A runtime that cannot start: EPSG:3857 targets never need it.
const runtime_components::GisRuntime kNoRuntime{"/nonexistent/python3"};

// A request the planner accepts as it stands. Tests change single members of it, so a refusal can
// be put down to that change. The EPSG:3857 target lets it be planned with kNoRuntime.
RasterSpec base_spec() {
    RasterSpec spec;
    spec.sourceUrl = "https://images.example/arcgis/rest/services/Elevation/ImageServer";
    spec.bounds = {116.0, 39.8, 116.4, 40.0};
    spec.rasterFunction = "None";
    spec.targetCrs = "EPSG:3857";
    return spec;
}

// Applies one change per row to a fresh base request and compares the complete error, code and
// message. The row "outputs before CRS" carries two faults and expects the one about outputs,
// which fixes the order of those checks.
TEST(RasterExportPlan, RefusesTheFirstFailingStep) {
    struct Case {
        std::string name;
        std::function<void(RasterSpec&)> change;
        std::string code;  // empty: accepted
        std::string message;
    };
    const std::string plan = "RASTER_PLAN_INVALID";
    const std::string image_server = "原始数值栅格需要公开的 ArcGIS ImageServer 服务地址";
    const std::string bounds = "Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian";
    const std::string function = "请使用服务真实元数据中已核实的数值栅格函数名称";
    // The length limit on the function name counts bytes before trimming: 256 letters pass, but
    // 256 letters and a space are 257 and fail. An ideographic space counts as blank, and control
    // characters are refused inside the name or at its end. Operation paths after ImageServer and
    // a lower-case spelling are refused too. A period may start and end on the same day, but 30
    // February is rejected as a date, not as a wrong order.
    const std::vector<Case> cases = {
        {"plain", [](RasterSpec&) {}, "", ""},
        {"http", [](RasterSpec& s) { s.sourceUrl = "http://images.example/ImageServer"; }, "INVALID_SOURCE_URL",
         "图源检查仅支持不含凭证的公开 HTTPS 网址"},
        {"token", [](RasterSpec& s) { s.sourceUrl += "?token=x"; }, "SOURCE_TOKEN_IN_URL",
         "请将 Token 填入应用的图源认证设置，图源检查使用不含凭证的网址"},
        {"operation", [](RasterSpec& s) { s.sourceUrl += "/exportImage"; }, plan, image_server},
        {"lower case", [](RasterSpec& s) { s.sourceUrl = "https://images.example/imageserver"; }, plan, image_server},
        {"west equals east", [](RasterSpec& s) { s.bounds = {10, 20, 10, 30}; }, plan, bounds},
        {"antimeridian", [](RasterSpec& s) { s.bounds = {170, -10, -170, 10}; }, plan, bounds},
        {"south above north", [](RasterSpec& s) { s.bounds = {10, 30, 11, 20}; }, plan, bounds},
        {"blank function", [](RasterSpec& s) { s.rasterFunction = " \u3000 "; }, plan, function},
        {"tab in function", [](RasterSpec& s) { s.rasterFunction = "Raw\tValues"; }, plan, function},
        {"C1 control", [](RasterSpec& s) { s.rasterFunction = "Raw\u0085"; }, plan, function},
        {"257 bytes", [](RasterSpec& s) { s.rasterFunction = std::string(256, 'a') + " "; }, plan, function},
        {"256 bytes", [](RasterSpec& s) { s.rasterFunction = std::string(256, 'a'); }, "", ""},
        {"outputs cased", [](RasterSpec& s) { s.outputs = {"GeoTIFF"}; }, plan, "原始浮点栅格当前导出 GeoTIFF"},
        {"outputs empty", [](RasterSpec& s) { s.outputs = {}; }, plan, "原始浮点栅格当前导出 GeoTIFF"},
        {"outputs extra", [](RasterSpec& s) { s.outputs = {"geotiff", "png"}; }, plan, "原始浮点栅格当前导出 GeoTIFF"},
        {"17 bands",
         [](RasterSpec& s) {
             // Adds bands 0 to 16, one more than the 16 allowed. They are all different because
             // the planner drops repeats, and 17 copies of one band would shrink to a single one.
             for (std::uint16_t i = 0; i < 17; ++i) s.bandIds.push_back(i);
         },
         plan, "单次原始栅格最多选择 16 个真实波段"},
        {"outputs before CRS",
         [](RasterSpec& s) {
             s.outputs = {"png"};
             s.targetCrs.reset();
         },
         plan, "原始浮点栅格当前导出 GeoTIFF"},
        {"no CRS", [](RasterSpec& s) { s.targetCrs.reset(); }, "OUTPUT_CRS_REQUIRED", "请确认原始栅格成果坐标系。请用 ask_user 询问用户选择成果坐标系；用户也可在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）"},
        {"bad CRS", [](RasterSpec& s) { s.targetCrs = "UTM 50"; }, "INVALID_OUTPUT_CRS",
         "请提供有效的 EPSG 编号；投影带号或中央经线不明确时先询问用户"},
        {"same day", [](RasterSpec& s) { s.timeRange = std::array<std::string, 2>{"2024-03-01", "2024-03-01"}; }, "", ""},
        {"reversed dates", [](RasterSpec& s) { s.timeRange = std::array<std::string, 2>{"2024-03-02", "2024-03-01"}; },
         plan, "数据时期起止顺序无效"},
        {"30 February", [](RasterSpec& s) { s.timeRange = std::array<std::string, 2>{"2024-02-30", "2024-03-01"}; }, plan,
         "数据时期请使用 YYYY-MM-DD 日期范围"},
        {"slashes", [](RasterSpec& s) { s.timeRange = std::array<std::string, 2>{"2024/01/01", "2024-03-01"}; }, plan,
         "数据时期请使用 YYYY-MM-DD 日期范围"},
    };
    for (const auto& c : cases) {
        RasterSpec spec = base_spec();
        c.change(spec);
        // Kept to show that planning returns a new spec and leaves the caller's unchanged, whether
        // it accepts or refuses.
        const RasterSpec before = spec;
        auto planned = raster_export_plan(spec, kNoRuntime);
        EXPECT_EQ(spec, before) << c.name;
        if (c.code.empty()) {
            EXPECT_TRUE(planned) << c.name << ": " << planned.error();
        } else {
            ASSERT_FALSE(planned) << c.name;
            EXPECT_EQ(planned.error(), CommandError(c.code, c.message)) << c.name;
        }
    }
}

TEST(RasterExportPlan, NormalisesAndIsStable) {
    RasterSpec spec = base_spec();
    // The host is lower-cased while the path keeps its case, and the trailing slash and the query
    // are dropped.
    spec.sourceUrl = "https://Images.Example/arcgis/rest/services/Elevation/ImageServer/?f=json";
    spec.outputs = {"geotiff", "geotiff"};
    // Bands come back sorted and without repeats: 3, 1, 3, 0, 1 becomes 0, 1, 3.
    spec.bandIds = {3, 1, 3, 0, 1};
    // Blanks, letter case and the leading zero all disappear, giving "EPSG:3857".
    spec.targetCrs = " epsg:03857 ";
    // The boundary's own box replaces the requested bounds: 116.0 to 116.4 by 39.8 to 40.0 shrinks
    // to 116.1 to 116.2 by 39.85 to 39.95. The ring repeats its first point at the end to close
    // it.
    spec.boundary = core::BoundaryGeometry{{{{{116.1, 39.85}, {116.2, 39.85}, {116.2, 39.95}, {116.1, 39.95}, {116.1, 39.85}}}}};
    // An existing snapshot passes through planning untouched; only its item id is set here, to
    // have something to compare.
    spec.prepared = records::RasterSnapshot{};
    spec.prepared->itemId = 9;
    auto planned = raster_export_plan(spec, kNoRuntime);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(planned->sourceUrl, "https://images.example/arcgis/rest/services/Elevation/ImageServer");
    EXPECT_EQ(planned->outputs, std::vector<std::string>{"geotiff"});
    EXPECT_EQ(planned->bandIds, (std::vector<std::uint16_t>{0, 1, 3}));
    EXPECT_EQ(planned->targetCrs, "EPSG:3857");
    EXPECT_EQ(planned->bounds, (records::Bounds{116.1, 39.85, 116.2, 39.95}));
    EXPECT_EQ(planned->boundary, spec.boundary);
    EXPECT_EQ(planned->prepared, spec.prepared);
    // Planning a planned spec must change nothing, so a stored plan can be planned again and still
    // compare equal.
    auto again = raster_export_plan(*planned, kNoRuntime);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *planned);
}

TEST(RasterExportPlan, StagingFolderBesideTheOutput) {
    const fs::path root = fs::temp_directory_path() / ("tellan-staging-" + std::to_string(::getpid()));
    fs::create_directories(root / "ws");
    auto a = raster_staging_dir(root / "ws" / "out", "hash-a");
    auto b = raster_staging_dir(root / "ws" / "out", "hash-b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), fs::canonical(root / "ws"));
    // The name is the prefix and 24 characters that depend on the plan hash, so two plans for one
    // output do not share a folder.
    EXPECT_EQ(a->filename().string().size(), kStagingPrefix.size() + 24);
    EXPECT_TRUE(a->filename().string().starts_with(kStagingPrefix));
    EXPECT_NE(*a, *b);
    // The same output and hash must give the same folder each time, otherwise a later run could
    // not find the download an earlier one kept.
    EXPECT_EQ(*a, *raster_staging_dir(root / "ws" / "out", "hash-a"));
    // The root has no last path component to serve as an output folder. In the next check the
    // parent does not exist, so it cannot be resolved as a workspace.
    EXPECT_EQ(raster_staging_dir("/", "h").error(), "任务目录无效");
    EXPECT_EQ(raster_staging_dir(root / "missing" / "out", "h").error(), "工作区不可用");
    fs::remove_all(root);
}

// Gives valid service metadata with the patch laid over it. The patch works on top-level members
// only: one that is named is replaced whole, not merged, so a patched spatialReference keeps
// nothing of the default one.
json::Value metadata(std::string_view patch = "{}") {
    auto value = json::parse(R"({"pixelType":"F32","bandCount":1,"spatialReference":{"wkid":4326},)"
                             R"("pixelSizeX":0.25,"pixelSizeY":0.25,)"
                             R"("rasterFunctionInfos":[{"name":"None","help":"","description":"plain"}]})")
                     .value();
    const json::Value changes = json::parse(patch).value();
    for (const auto& [k, v] : changes.as_object()) value.as_object().insert_or_assign(k, v);
    return value;
}

const json::Value kItem = json::parse(R"({"OBJECTID":7,"Start":100,"End":200})").value();
// Names the members of an item that hold its id, start and end; kItem uses the same names.
const CatalogueFields kFields{"OBJECTID", "Start", "End"};

TEST(RasterSnapshot, FunctionCheck) {
    const auto infos = [](std::string_view entry) {
        return metadata(std::string(R"({"rasterFunctionInfos":[)") + std::string(entry) + "]}");
    };
    // A word such as "Stretched" in the help text does not refuse a function. The checks below
    // show that rendering words in the description do, whatever their case.
    EXPECT_TRUE(raster_function_check(infos(R"({"name":"A","help":"Stretched raw values"})"), "A"));
    EXPECT_EQ(raster_function_check(infos(R"({"name":"A","description":"Applies a color map"})"), "A").error().code,
              "RASTER_RENDERED_FUNCTION");
    EXPECT_EQ(raster_function_check(infos(R"({"name":"A","description":"Cartographic STRETCH"})"), "A").error().code,
              "RASTER_RENDERED_FUNCTION");
    EXPECT_TRUE(raster_function_check(infos(R"({"name":"A","description":"Elevation"})"), "A"));
    // Function names are compared with their case, so a published "ndvi" does not answer a request
    // for "NDVI".
    EXPECT_EQ(raster_function_check(infos(R"({"name":"ndvi"})"), "NDVI").error(),
              CommandError("RASTER_PLAN_INVALID", "所选函数不在提供方当前已公布的数值函数列表中"));
}

TEST(RasterSnapshot, SizesTheExportFromTheServiceGrid) {
    // One service grid and window with either the expected size or the refusal code. Rows that
    // expect a refusal leave width and height at 0, and these are not compared.
    struct Case {
        std::string name;
        std::string patch;
        records::Bounds bounds;
        std::vector<std::uint16_t> bands;
        std::string code;  // empty: accepted with width x height below
        std::uint32_t width = 0, height = 0;
    };
    // One degree square, so a pixel size of 0.25 gives 1 / 0.25 = 4 cells each way.
    const records::Bounds small = {10, 20, 11, 21};
    // Sizes round up: a degree of longitude is about 111319.5 m in Web Mercator, and at 30 m per
    // cell that is 3710.6, so 3711. Rows are more because the projection stretches northwards. A
    // side may have 4096 cells unless the service states a higher limit; 0.000244081034903588 is
    // 1/4097, one cell too many. The sample limit is 16 million: 4000 x 4000 passes and 4000 x
    // 4001 fails. With no bands chosen all are counted, so 2000 x 2000 x 5 = 20 million is
    // refused.
    const std::vector<Case> cases = {
        {"4326 quarter degree", "{}", small, {}, "", 4, 4},
        {"below one cell", "{}", {10, 20, 10.1, 20.1}, {}, "", 1, 1},
        {"rgb", R"({"pixelType":"U8"})", small, {}, "RASTER_TYPE_UNSUPPORTED"},
        {"17 bands", R"({"bandCount":17})", small, {0}, "RASTER_PLAN_INVALID"},
        {"band beyond", R"({"bandCount":3})", small, {0, 3}, "RASTER_PLAN_INVALID"},
        {"102100", R"({"spatialReference":{"wkid":102100},"pixelSizeX":30,"pixelSizeY":30})", small, {}, "", 3711, 3962},
        {"latest wins", R"({"spatialReference":{"latestWkid":2056,"wkid":3857}})", small, {}, "RASTER_CRS_UNSUPPORTED"},
        {"no pixel size", R"({"pixelSizeX":0})", small, {}, "RASTER_PLAN_INVALID"},
        {"mercator pole", R"({"spatialReference":{"wkid":3857}})", {10, 80, 11, 86}, {}, "RASTER_OUTSIDE_COVERAGE"},
        {"4326 pole", "{}", {10, 80, 11, 86}, {}, "", 4, 24},
        {"4096 wide", R"({"pixelSizeX":0.000244140625})", small, {}, "", 4096, 4},
        {"4097 wide", R"({"pixelSizeX":0.000244081034903588})", small, {}, "RASTER_EXPORT_TOO_LARGE"},
        {"raised limit", R"({"pixelSizeX":0.000244081034903588,"maxImageWidth":8000})", small, {}, "", 4097, 4},
        {"16M samples", R"({"pixelSizeX":0.00025,"pixelSizeY":0.00025})", small, {0}, "", 4000, 4000},
        {"over 16M", R"({"pixelSizeX":0.00025,"pixelSizeY":0.00024993751562109475})", small, {0}, "RASTER_EXPORT_TOO_LARGE"},
        {"all bands count", R"({"bandCount":5,"pixelSizeX":0.0005,"pixelSizeY":0.0005})", small, {}, "RASTER_EXPORT_TOO_LARGE"},
    };
    // Item and field names stay the same for every row, so the outcome depends on metadata, window
    // and bands. The service's own band count is limited as well: 17 bands are refused even when
    // only band 0 is requested, and with 3 bands the highest valid index is 2.
    for (const auto& c : cases) {
        RasterSpec spec = base_spec();
        spec.bounds = c.bounds;
        spec.bandIds = c.bands;
        auto snapshot = raster_snapshot_build(spec, metadata(c.patch), kItem, kFields);
        if (c.code.empty()) {
            ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error();
            EXPECT_EQ(snapshot->width, c.width) << c.name;
            EXPECT_EQ(snapshot->height, c.height) << c.name;
        } else {
            ASSERT_FALSE(snapshot) << c.name;
            EXPECT_EQ(snapshot.error().code, c.code) << c.name;
        }
    }
}

TEST(RasterSnapshot, FillsEveryMemberAndPinsTheRevision) {
    RasterSpec spec = base_spec();
    spec.bounds = {10, 20, 11, 21};
    auto snapshot = raster_snapshot_build(spec, metadata(), kItem, kFields);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->itemId, 7);
    EXPECT_EQ(snapshot->sourceCrs, "EPSG:4326");
    EXPECT_EQ(snapshot->pixelType, "F32");
    EXPECT_EQ(snapshot->sourceBandCount, 1);
    // Pixel sizes are kept as text with twelve decimals and bounds with nine. The revision below
    // contains the pixel size in this form, so a change in the formatting would change the digest
    // too.
    EXPECT_EQ(snapshot->nativePixelSize, (std::array<std::string, 2>{"0.250000000000", "0.250000000000"}));
    EXPECT_EQ(snapshot->sourceBounds,
              (std::array<std::string, 4>{"10.000000000", "20.000000000", "11.000000000", "21.000000000"}));
    EXPECT_EQ(snapshot->startTime, 100);
    EXPECT_EQ(snapshot->endTime, 200);
    // The digest of the sorted revision object, written out here member by member.
    const std::string revision =
        R"({"bands":1,"crs":4326,"function":{"description":"plain","help":"","name":"None"},)"
        R"("pixelSize":["0.250000000000","0.250000000000"],"pixelType":"F32","source":")" + spec.sourceUrl + R"("})";
    // Item id, times and window are not in the digested object. The digest therefore pins the
    // service's grid and function, and a changed item date has to be found by comparing the times
    // themselves.
    EXPECT_EQ(snapshot->sourceRevision, raster_json_digest(json::parse(revision).value()));

    // Member order inside the function entry does not matter; the service's band count does.
    auto reordered = metadata(R"({"rasterFunctionInfos":[{"description":"plain","name":"None","help":""}]})");
    EXPECT_EQ(raster_snapshot_build(spec, reordered, kItem, kFields)->sourceRevision, snapshot->sourceRevision);
    EXPECT_NE(raster_snapshot_build(spec, metadata(R"({"bandCount":2})"), kItem, kFields)->sourceRevision,
              snapshot->sourceRevision);

    // A negative id or a null item makes the whole plan invalid. A fractional time, a missing
    // start or an end before the start leaves the item without a usable period, which has its own
    // code.
    const std::vector<std::pair<std::string, std::string>> items = {
        {R"({"OBJECTID":-1,"Start":1,"End":2})", "RASTER_PLAN_INVALID"},
        {R"({"OBJECTID":1,"Start":1.5,"End":2})", "RASTER_TIME_UNAVAILABLE"},
        {R"({"OBJECTID":1,"End":2})", "RASTER_TIME_UNAVAILABLE"},
        {R"({"OBJECTID":1,"Start":3,"End":2})", "RASTER_TIME_UNAVAILABLE"},
        {R"(null)", "RASTER_PLAN_INVALID"},
    };
    for (const auto& [item, code] : items)
        EXPECT_EQ(raster_snapshot_build(spec, metadata(), json::parse(item).value(), kFields).error().code, code) << item;
    // Equal start and end are accepted. This must hold because a service with a single time field
    // gives the same value for both.
    EXPECT_TRUE(raster_snapshot_build(spec, metadata(), json::parse(R"({"OBJECTID":1,"Start":2,"End":2})").value(), kFields));
}

}  // namespace
}  // namespace tellan::raster_exports
