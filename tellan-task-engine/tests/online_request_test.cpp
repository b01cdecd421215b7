/*
 * Checks how a request for online vector data is judged and rewritten before it is used. The
 * refusal table starts each case from one valid request, spoils it and compares the error with
 * online_spec_validate's answer; where a case breaks two rules, it also fixes which check comes
 * first. The remaining tests pin the normalised result and call the helpers for credential keys,
 * public addresses and paging limits directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tellan/task_engine/online_request.hpp"

using tellan::CommandError;

namespace tellan::task_engine {
namespace {

// Builds one polygon with one ring of five positions, the last repeating the first.
// request_square(1, 1, 1) runs (1,1), (2,1), (2,2), (1,2), (1,1), so its extent is {1, 1, 2, 2}.
BoundaryGeometry request_square(double x, double y, double size) {
    return {{{{{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}, {x, y}}}}};
}

// The valid starting point, with an address as its only source. CRS and outputs keep their
// defaults, and the case "GeoJSON in another CRS" needs GeoJSON to be among those outputs.
OnlineSpec public_request() {
    OnlineSpec spec;
    spec.sourceUrl = "https://example.org/wfs?service=WFS&typeName=roads";
    spec.layer = "roads";
    return spec;
}

// The stored bounds and polygon count describe the square below, so a change to one needs a change
// to the other.
StoredBoundary snapshot(std::string id) {
    StoredBoundary b;
    b.summary.boundaryId = std::move(id);
    b.summary.name = "Park";
    b.summary.bounds = {1, 1, 2, 2};
    b.summary.polygonCount = 1;
    b.geometry = request_square(1, 1, 1);
    return b;
}

// These errors are shared by several cases and compared character by character, so a new wording
// in the validator has to be repeated here.
const CommandError kChooseOne("DATA_PLAN_INVALID", "请选择已保存范围、在线连接或公开数据网址之一");
const CommandError kLayerOrCrs("DATA_PLAN_INVALID", "在线图层或坐标系无效");
const CommandError kFormats("DATA_PLAN_INVALID", "在线矢量数据支持 GeoJSON 和 GeoPackage 导出");
const CommandError kCrsConflict("OUTPUT_CRS_FORMAT_CONFLICT", "GeoJSON 固定为 WGS84；其他成果坐标系请使用 GeoPackage");
const CommandError kPaging("INPUT_INVALID", "要素上限为 1 至 10,000，分页大小为 1 至 1,000");
const CommandError kBox("INPUT_INVALID", "查询范围需要有效的 WGS84 边界框");
const CommandError kCredential("INPUT_CREDENTIAL_REQUIRED", "请在在线数据连接中保存认证信息，再使用连接创建下载任务");
const CommandError kUrlForm("INPUT_URL_INVALID", "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址");

}  // namespace

TEST(OnlineRequest, Refusals) {
    struct Case {
        const char* name;
        std::function<void(OnlineSpec&)> change;
        CommandError error;
    };
    // The longest layer name that is accepted. One case below adds a byte to be refused, and
    // NormalisedForm passes the 256 bytes.
    const std::string layer256(256, 'l');
    const Case cases[] = {
        {"two sources", [](OnlineSpec& s) { s.onlineConnectionId = "c"; s.connectionRevision = "r"; }, kChooseOne},
        {"no source", [](OnlineSpec& s) { s.sourceUrl.reset(); }, kChooseOne},
        {"connection without revision", [](OnlineSpec& s) { s.sourceUrl.reset(); s.onlineConnectionId = "c"; }, kChooseOne},
        {"revision without connection", [](OnlineSpec& s) { s.connectionRevision = "r"; }, kChooseOne},
        {"range id without snapshot", [](OnlineSpec& s) { s.sourceUrl.reset(); s.sourceBoundaryId = "range-a"; }, kChooseOne},
        {"snapshot of another range",
         [](OnlineSpec& s) {
             s.sourceUrl.reset();
             s.sourceBoundaryId = "range-a";
             // The ids differ only in the case of one letter, so the match between snapshot and
             // source must be exact.
             s.sourceBoundary = snapshot("range-A");
         },
         {"DATA_PLAN_INVALID", "范围快照与来源不一致"}},
        {"snapshot with a broken ring",
         [](OnlineSpec& s) {
             s.sourceUrl.reset();
             s.sourceBoundaryId = "range-a";
             s.sourceBoundary = snapshot("range-a");
             // Removing the fifth position leaves the ring open. The snapshot's id is right this
             // time, so the geometry check is the one that answers.
             s.sourceBoundary->geometry.polygons[0][0].pop_back();
         },
         {"DATA_PLAN_INVALID", "Boundary rings must be closed"}},
        {"address that does not parse", [](OnlineSpec& s) { s.sourceUrl = "not a url"; },
         {"INPUT_URL_INVALID", "请输入有效的数据网址"}},
        {"ftp address", [](OnlineSpec& s) { s.sourceUrl = "ftp://example.org/x"; }, kUrlForm},
        {"address with a user", [](OnlineSpec& s) { s.sourceUrl = "https://u:p@example.org/x"; }, kUrlForm},
        {"address with a fragment", [](OnlineSpec& s) { s.sourceUrl = "https://example.org/x#f"; }, kUrlForm},
        {"Token key", [](OnlineSpec& s) { s.sourceUrl = "https://example.org/x?a=1&Token=s"; }, kCredential},
        {"encoded api_key", [](OnlineSpec& s) { s.sourceUrl = "https://example.org/x?api%5Fkey=s"; }, kCredential},
        {"layer of spaces", [](OnlineSpec& s) { s.layer = "   "; }, kLayerOrCrs},
        {"layer of 257 bytes", [&](OnlineSpec& s) { s.layer = layer256 + "l"; }, kLayerOrCrs},
        {"layer with a control character", [](OnlineSpec& s) { s.layer = "a\u0085b"; }, kLayerOrCrs},
        {"source CRS of 129 bytes", [](OnlineSpec& s) { s.sourceCrs = std::string(129, 'c'); }, kLayerOrCrs},
        {"target CRS that does not parse", [](OnlineSpec& s) { s.targetCrs = "WGS84"; }, {"INVALID_OUTPUT_CRS", ""}},
        {"GeoJSON in another CRS", [](OnlineSpec& s) { s.targetCrs = "EPSG:3857"; }, kCrsConflict},
        {"unknown format in another CRS",
         [](OnlineSpec& s) {
             // This spec breaks two rules, an unknown format and a CRS that needs GeoPackage, and
             // the CRS conflict is reported first.
             s.targetCrs = "EPSG:3857";
             s.outputs = {"shp"};
         },
         kCrsConflict},
        {"empty outputs in another CRS",
         [](OnlineSpec& s) {
             // An empty list counts as a conflict too: outside WGS84 the outputs have to be
             // GeoPackage and nothing else.
             s.targetCrs = "EPSG:3857";
             s.outputs = {};
         },
         kCrsConflict},
        {"unknown format", [](OnlineSpec& s) { s.outputs = {"geojson", "shp"}; }, kFormats},
        {"upper-case format", [](OnlineSpec& s) { s.outputs = {"GPKG"}; }, kFormats},
        {"empty outputs", [](OnlineSpec& s) { s.outputs = {}; }, kFormats},
        {"unknown format in WGS84",
         [](OnlineSpec& s) {
             // In WGS84 there is no conflict to report, so the same kind of unknown format now
             // gets the format error.
             s.targetCrs = "EPSG:4326";
             s.outputs = {"kml"};
         },
         kFormats},
        {"boundary with a broken ring",
         [](OnlineSpec& s) {
             s.boundary = request_square(1, 1, 1);
             // Moves the closing position from (1, 1) to (1.5, 1), a gap far too large to vanish
             // in rounding.
             s.boundary->polygons[0][0][4] = {1.5, 1};
         },
         {"DATA_PLAN_INVALID", "Boundary rings must be closed"}},
        {"box off the boundary",
         [](OnlineSpec& s) {
             s.boundary = request_square(1, 1, 1);
             // The upper edge is off by 0.00001 degrees, ten times the tolerance of 0.000001.
             s.bounds = std::array<double, 4>{1, 1, 2, 2.00001};
         },
         {"DATA_PLAN_INVALID", "范围与保存的边界不一致"}},
        {"no features", [](OnlineSpec& s) { s.maxFeatures = 0; }, kPaging},
        {"too many features", [](OnlineSpec& s) { s.maxFeatures = 10001; }, kPaging},
        {"empty pages", [](OnlineSpec& s) { s.pageSize = 0; }, kPaging},
        {"pages too large", [](OnlineSpec& s) { s.pageSize = 1001; }, kPaging},
        {"paging before the box",
         [](OnlineSpec& s) {
             // Page size and box are both wrong, and the paging error has to win.
             s.pageSize = 0;
             s.bounds = std::array<double, 4>{2, 1, 1, 2};
         },
         kPaging},
        {"box turned around", [](OnlineSpec& s) { s.bounds = std::array<double, 4>{2, 1, 1, 2}; }, kBox},
        {"box beyond the pole", [](OnlineSpec& s) { s.bounds = std::array<double, 4>{1, 1, 2, 90.5}; }, kBox},
        {"box with NaN",
         [](OnlineSpec& s) { s.bounds = std::array<double, 4>{std::numeric_limits<double>::quiet_NaN(), 1, 2, 2}; },
         kBox},
    };
    // An accepted spec ends the whole test at the ASSERT, so the cases after it do not run. The
    // trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnlineSpec spec = public_request();
        c.change(spec);
        auto r = online_spec_validate(spec);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.error.code);
        // An empty expected message means that only the code is compared, as for the target CRS
        // that does not parse.
        if (!c.error.message.empty()) {
            EXPECT_EQ(r.error().message, c.error.message);
        }
    }
}

TEST(OnlineRequest, NormalisedForm) {
    OnlineSpec spec = public_request();
    // Each key contains a credential word without being one: token-id, my_token, api-key and
    // tokens must all pass, since whole keys are compared.
    spec.sourceUrl = "https://example.org/x?token-id=1&my_token=2&api-key=3&tokens=4";
    spec.layer = std::string(256, 'l');
    // An empty source CRS is accepted; the limit on its length is tested in the table above.
    spec.sourceCrs = "";
    // The repeated gpkg is dropped and the rest comes back sorted, so requests that differ only in
    // this way end up the same.
    spec.outputs = {"gpkg", "geojson", "gpkg"};
    spec.targetCrs = "epsg:4326";
    auto r = online_spec_validate(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->outputs, (std::vector<std::string>{"geojson", "gpkg"}));
    EXPECT_EQ(r->targetCrs, "EPSG:4326");
    EXPECT_EQ(r->layer, spec.layer);
    // A box or boundary that was not given stays absent and is not filled in with a default.
    EXPECT_FALSE(r->bounds);
    EXPECT_FALSE(r->boundary);

    // Only GeoPackage may leave WGS84.
    spec.outputs = {"gpkg", "gpkg"};
    spec.targetCrs = "EPSG:3857";
    r = online_spec_validate(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->outputs, std::vector<std::string>{"gpkg"});

    // A boundary is normalised and its extent replaces a box within 1e-6 degrees.
    spec = public_request();
    spec.boundary = request_square(1.000000001, 1, 1);
    // The ring now starts at x 1.000000001 and ends at 1.000000004, so it closes only once both
    // are rounded to 1.
    spec.boundary->polygons[0][0][4][0] = 1.000000004;
    // The west edge is 0.0000005 from the boundary's extent, half the tolerance, so the box is
    // accepted and then replaced by the exact extent.
    spec.bounds = std::array<double, 4>{1.0000005, 1, 2, 2};
    r = online_spec_validate(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->bounds, (std::array<double, 4>{1, 1, 2, 2}));
    EXPECT_EQ(r->boundary, request_square(1, 1, 1));

    // A saved range is exported as given; the snapshot is kept untouched.
    spec = OnlineSpec{};
    spec.sourceBoundaryId = "range-a";
    spec.sourceBoundary = snapshot("range-a");
    // First and last position move together, so the ring is closed as it stands. The odd digits
    // must come back unrounded, unlike those of the boundary above.
    spec.sourceBoundary->geometry.polygons[0][0][0][0] = 1.000000001;
    spec.sourceBoundary->geometry.polygons[0][0][4][0] = 1.000000001;
    r = online_spec_validate(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->sourceBoundary, spec.sourceBoundary);

    spec = OnlineSpec{};
    // A saved connection with its revision is enough by itself, without an address or a layer
    // being set here.
    spec.onlineConnectionId = "conn";
    spec.connectionRevision = "rev";
    EXPECT_TRUE(online_spec_validate(spec));
}

TEST(OnlineRequest, CredentialQueryKeys) {
    // Letter case is ignored. The refusal table also has an address with api%5Fkey, which shows
    // that keys are percent-decoded before this test.
    for (const char* key : {"tk", "KEY", "Sig", "auth", "Token", "apikey", "api_key", "SIGNATURE", "access_token",
                            "Password", "passwd", "secret", "CLIENT_SECRET", "X-Amz-Signature", "x-amz-security-token"})
        EXPECT_TRUE(is_credential_query_key(key)) << key;
    // Near misses stay allowed: a hyphen for an underscore, a trailing space, an added letter, and
    // full-width letters, which are not folded to ASCII.
    for (const char* key : {"", "api-key", "access-token", "mytoken", "token_", "keys", "tk ", "ＴＫ"})
        EXPECT_FALSE(is_credential_query_key(key)) << key;
}

TEST(OnlineRequest, PublicAddressIsWrittenBack) {
    // Scheme and host become lower case and the default port 443 is dropped. In the next check the
    // port 8080 is not the default and stays, while the empty path becomes a slash.
    EXPECT_EQ(public_data_url_check("HTTPS://Example.org:443/a?b=1").value(), "https://example.org/a?b=1");
    EXPECT_EQ(public_data_url_check("http://example.org:8080").value(), "http://example.org:8080/");
}

TEST(OnlineRequest, PagingDefaults) {
    auto p = validate_online_paging(std::nullopt, std::nullopt, std::nullopt).value();
    EXPECT_EQ(p.maxFeatures, 10000u);
    EXPECT_EQ(p.pageSize, 500u);
    // The box of the whole world lies exactly on the limits, which are inclusive, as are 1 feature
    // and pages of 1000.
    p = validate_online_paging(std::array<double, 4>{-180, -90, 180, 90}, 1, 1000).value();
    EXPECT_EQ(p.maxFeatures, 1u);
    EXPECT_EQ(p.pageSize, 1000u);
}

}  // namespace tellan::task_engine
