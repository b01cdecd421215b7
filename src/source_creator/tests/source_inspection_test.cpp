// `inspect_source` against an HTTPS stand-in for public map services: the argument rules,
// sample tiles of XYZ templates, the national-map layers, ArcGIS REST descriptions with their
// catalogue footprints, WMTS capabilities through the cache, and documentation pages.
#include <gtest/gtest.h>

#include <mutex>

#include "public_stand_in.hpp"
#include "source_creator/source_inspection.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace {

using json::Value;

// Drives `inspect_source` with JSON arguments and compares its answers, mostly as exact text, with
// what a local HTTPS service was told to serve. Small builders make the bodies: image headers, an
// image service description, footprints and capabilities. The fixture records host lookups and
// requests, so a test can prove not only the answer but also how many requests it took and where
// they went. Reading the request log empties it, so a count covers what happened since the
// previous reading. The capabilities cache runs on a clock that moves only when a test moves it.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// The start of a PNG file, 29 bytes without a checksum or pixels: 8 bytes of signature, the chunk
// length 13, `IHDR`, then width and height as big-endian numbers from offset 16, so 256 becomes 00
// 00 01 00. The explicit lengths 16 and 5 are needed because the literals contain zero bytes.
std::string png(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5);
}
// Ten bytes that mark a JPEG but carry no frame header, so there is no size to read from it. The
// explicit length keeps the zero byte and what follows.
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

// Turns either outcome into one string, the answer as JSON or `code message`, so a table can hold
// expected answers and errors in the same form.
std::string shown(const Result<Value>& r) { return r ? json::to_text(*r) : r.error().code + " " + r.error().message; }

using testing::Served;

class SourceInspection : public ::testing::Test {
protected:
    void SetUp() override {
        fetch_ = service_.fetch;
        fetch_.lookup = [this](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
            std::lock_guard lock(mutex_);
            looked_up_.push_back(host);
            if (host.ends_with("example.com")) return std::vector<std::string>{::tellan::testing::TlsService::kPublicAddress};
            return std::unexpected("no such host");
        };
    }
    // Serving a path again replaces its earlier answer, which the tables below use to run several
    // cases on one address.
    void serve(const std::string& path, Served answer) { service_.serve(path, std::move(answer)); }
    // Hands over the log and leaves it empty; tests also call it just to discard what came before.
    std::vector<std::string> requests() { return service_.requests(); }
    // Arguments are written as JSON text, and text that does not parse is reported as a mistake in
    // the test. Calls within one test share `cache_`, so an earlier answer can serve a later call.
    Result<Value> inspect(const std::string& arguments) {
        auto parsed = json::parse(arguments);
        EXPECT_TRUE(parsed) << arguments;
        return inspect_source(*parsed, fetch_, cache_);
    }
    // For calls that must succeed: a refusal is recorded as a failure with its error text, and a
    // null value is returned.
    Value answer(const std::string& arguments) {
        auto r = inspect(arguments);
        EXPECT_TRUE(r) << arguments << ": " << shown(r);
        return r ? *r : Value();
    }

    // The two `tiles` hosts are for templates with `{s}`; having both shows which subdomain a
    // sample is fetched from.
    testing::PublicStandIn service_{{"gis.example.com", "a.tiles.example.com", "b.tiles.example.com"}};
    http::GuardedFetchOptions fetch_;
    // The time the cache sees. It stands still unless a test adds to it, so expiry can be tested
    // without waiting.
    std::chrono::steady_clock::time_point now_{};
    CapabilitiesCache cache_{[this] { return now_; }};
    std::mutex mutex_;
    std::vector<std::string> looked_up_;
};

TEST_F(SourceInspection, ArgumentsAreRefusedBeforeAnyRequest) {
    const std::string list = "INVALID_SOURCE_SAMPLE 子域应为最多16项的列表";
    const std::string chars = "INVALID_SOURCE_SAMPLE 子域只能包含字母、数字和短横线";
    const std::string needs = "INVALID_SOURCE_SAMPLE 带 {s} 的瓦片模板需要同时提供 subdomains";
    const std::string integer = "INVALID_SOURCE_SAMPLE 样本瓦片坐标须为非负整数";
    const std::string range = "INVALID_SOURCE_SAMPLE 样本瓦片坐标超出范围";
    const auto empty = http::validate_source_url("");
    ASSERT_FALSE(empty);
    std::string seventeen = "[";
    // Builds `"s0"` to `"s16"`, 17 valid names and so one more than the 16 the message allows;
    // only the count can be the reason for the refusal.
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
    seventeen += "]";
    const std::string tiles = R"("url":"https://gis.example.com/tiles/{z}/{x}/{y}.png")";
    // The subdomain list is checked even when the template has no `{s}`, and an explicit null is
    // refused where an absent argument is not. Sample coordinates must lie below 2^z: at zoom 22
    // that is 4194304, refused here, while 4194303 is accepted in the next test. At zoom 1 only 0
    // and 1 exist, so 2 is refused. Zoom 23 is out of range by itself.
    const std::pair<std::string, std::string> cases[] = {
        {tiles + R"(,"subdomains":null)", list},
        {tiles + R"(,"subdomains":"a")", list},
        {tiles + R"(,"subdomains":)" + seventeen, list},
        {tiles + R"(,"subdomains":["a","b_c"])", chars},
        {tiles + R"(,"subdomains":[""])", chars},
        {tiles + R"(,"subdomains":[")" + std::string(33, 'a') + "\"]", chars},
        {tiles + R"(,"subdomains":[7])", chars},
        {R"("url":"https://{s}.tiles.example.com/{z}/{x}/{y}.png","subdomains":[])", needs},
        {R"("url":"https://{s}.tiles.example.com/{z}/{x}/{y}.png")", needs},
        {tiles + R"(,"sampleZ":null)", integer},
        {tiles + R"(,"sampleZ":-1)", integer},
        {tiles + R"(,"sampleX":1.5)", integer},
        {tiles + R"(,"sampleY":"1")", integer},
        {tiles + R"(,"sampleZ":23)", range},
        {tiles + R"(,"sampleZ":22,"sampleX":4194304)", range},
        {tiles + R"(,"sampleZ":1,"sampleY":2)", range},
        {R"("url":7)", empty.error().code + " " + empty.error().message},
        {R"("url":"http://gis.example.com/tiles/{z}/{x}/{y}.png")", "INVALID_SOURCE_URL"},
        {R"("url":"https://gis.example.com/MapServer?token=abc")", "SOURCE_TOKEN_IN_URL"},
    };
    for (const auto& [arguments, expected] : cases) {
        const std::string got = shown(inspect("{" + arguments + "}"));
        // Compares only as many characters as the expectation has, so the last two cases can name
        // the code without the message.
        EXPECT_EQ(got.substr(0, expected.size()), expected) << arguments;
    }
    // Neither a request nor a lookup took place, so a refused argument causes no network traffic
    // of any kind.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(looked_up_.empty());
}

// One downloaded tile decides whether a template is called compatible, and the answer lists what a
// single tile cannot show, such as row direction and coverage.
TEST_F(SourceInspection, OneSampleTileJudgesATemplate) {
    serve("/tiles/0/0/0.png", {200, "image/png", png(256, 256)});
    // Without sample arguments the tile 0/0/0 is fetched. The template is returned with its
    // placeholders, not the address that was fetched.
    EXPECT_EQ(json::to_text(answer(R"({"url":"https://gis.example.com/tiles/{z}/{x}/{y}.png"})")),
              R"({"candidate":{"subdomains":[],"tileSize":256,"urlTemplate":"https://gis.example.com/tiles/{z}/{x}/{y}.png"},)"
              R"("compatibility":"compatible","httpStatus":200,"kind":"tile-template","missing":["XYZ/TMS 行方向","缩放级别和覆盖范围"],)"
              R"("next":"整理服务参数后保存配置；缺失瓦片或未验证样本不代表整个服务不可用","sample":{"contentType":"image/png",)"
              R"("dimensions":[256,256],"x":0,"y":0,"z":0},"sampleImageVerified":true,"url":"https://gis.example.com/tiles/{z}/{x}/{y}.png"})");
    // Exactly one request is made, and reading the log clears it for the cases that follow.
    EXPECT_EQ(requests(), std::vector<std::string>{"gis.example.com/tiles/0/0/0.png"});

    struct Case {
        const char* what;
        Served tile;
        const char* compatibility;
        const char* dimensions;
        const char* tile_size;
    };
    // A compatible verdict takes status 200 and a recognised image; the JPEG passes with unknown
    // dimensions. The 512 tile is recognised and measured, but its 404 keeps it unconfirmed. Sizes
    // 256x128 and 128x128 are reported as dimensions but give no tile size. The PNG cut to 20
    // bytes ends right after the width, so no dimensions are given.
    const Case cases[] = {
        {"JPEG", {200, "image/jpeg", kJpeg}, "compatible", "null", "null"},
        {"512 PNG with 404", {404, "image/png", png(512, 512)}, "unconfirmed", "[512,512]", "512"},
        {"256x128 PNG", {200, "image/png", png(256, 128)}, "unconfirmed", "[256,128]", "null"},
        {"128 PNG", {200, "image/png", png(128, 128)}, "unconfirmed", "[128,128]", "null"},
        {"PNG of 20 bytes", {200, "image/png", png(256, 256).substr(0, 20)}, "unconfirmed", "null", "null"},
        {"WebP", {200, "image/webp", "RIFF\x10\0\0\0WEBPVP8 "}, "unconfirmed", "null", "null"},
        {"GIF", {200, "image/gif", "GIF89a\x01\0\x01\0"}, "unconfirmed", "null", "null"},
        {"two bytes", {200, "image/jpeg", "\xFF\xD8"}, "unconfirmed", "null", "null"},
    };
    for (const auto& c : cases) {
        serve("/tiles/22/4194303/5.png", c.tile);
        // x 4194303 is 2^22 - 1, the last column at zoom 22, which shows that the upper limit
        // itself is allowed.
        const Value a = answer(R"({"url":"https://gis.example.com/tiles/{z}/{x}/{y}.png","sampleZ":22,"sampleX":4194303,"sampleY":5})");
        EXPECT_EQ(a.find("compatibility")->as_string(), c.compatibility) << c.what;
        EXPECT_EQ(a.find("sampleImageVerified")->as_bool(), std::string(c.compatibility) == "compatible") << c.what;
        // The served status is passed on as it is, so a readable image under a 404 can be told
        // from a normal tile.
        EXPECT_EQ(a.find("httpStatus")->as_u64(), std::uint64_t(c.tile.status)) << c.what;
        EXPECT_EQ(json::to_text(*a.find("sample")->find("dimensions")), c.dimensions) << c.what;
        EXPECT_EQ(json::to_text(*a.find("candidate")->find("tileSize")), c.tile_size) << c.what;
        // The sample repeats the requested coordinates and the declared content type, so the
        // reader can see which tile the verdict rests on.
        EXPECT_EQ(json::to_text(*a.find("sample")), std::string(R"({"contentType":")") + c.tile.type + R"(","dimensions":)" +
                                                       c.dimensions + R"(,"x":4194303,"y":5,"z":22})") << c.what;
    }
}

// The sample needs a real host, but the saved configuration needs the placeholder, so the two must
// not be mixed up.
TEST_F(SourceInspection, ASubdomainTemplateFetchesOnTheFirstSubdomainAndKeepsThePlaceholder) {
    serve("/3/1/2.jpg", {200, "image/jpeg", kJpeg});
    const Value a = answer(R"({"url":"https://{s}.tiles.example.com/{z}/{x}/{y}.jpg","subdomains":["a","b"],"sampleZ":3,"sampleX":1,"sampleY":2})");
    // `{s}` became `a`, the first list entry, and z 3, x 1, y 2 became `/3/1/2.jpg`. The second
    // subdomain is not contacted.
    EXPECT_EQ(requests(), std::vector<std::string>{"a.tiles.example.com/3/1/2.jpg"});
    EXPECT_EQ(a.find("url")->as_string(), "https://{s}.tiles.example.com/{z}/{x}/{y}.jpg");
    EXPECT_EQ(json::to_text(*a.find("candidate")),
              R"({"subdomains":["a","b"],"tileSize":null,"urlTemplate":"https://{s}.tiles.example.com/{z}/{x}/{y}.jpg"})");
    EXPECT_EQ(a.find("compatibility")->as_string(), "compatible");

    // A failed sample request is the call's error, not an answer.
    const auto refused = inspect(R"({"url":"https://tiles.elsewhere.org/{z}/{x}/{y}.png"})");
    // The host does not end in `example.com`, so its lookup fails. With no response at all there
    // is no status to report, unlike the 404 tile above.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_DNS_FAILED");
}

// Known layers are recognised from the address alone and answered with a ready configuration,
// since reading the service would need the user's key.
TEST_F(SourceInspection, NationalMapLayersAnswerWithoutARequest) {
    // The address is deliberately untidy, with a double slash, subdomain 3 and a GetCapabilities
    // query, and it still matches. The sample zoom of -1, which a tile template refuses, is not
    // looked at on this route.
    const Value a = answer(R"({"url":"https://t3.tianditu.gov.cn//img_w/wmts?SERVICE=WMTS&REQUEST=GetCapabilities","sampleZ":-1})");
    // The configuration is built anew, not copied from the input: `img` from the path becomes
    // `LAYER=img`, the host becomes `t{s}` with subdomains 0 to 7, and the request becomes
    // GetTile. The answer says a key is required and that no image was verified.
    EXPECT_EQ(json::to_text(a),
              R"({"candidate":{"authenticationMode":"queryToken","authenticationParameter":"tk","maxZoom":18,"minZoom":1,"scheme":"XYZ",)"
              R"("subdomains":["0","1","2","3","4","5","6","7"],"tileSize":256,"urlTemplate":"https://t{s}.tianditu.gov.cn/img_w/wmts?)"
              R"(SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=img&STYLE=default&TILEMATRIXSET=w&FORMAT=tiles&TILEMATRIX={z}&TILEROW={y}&TILECOL={x}"},)"
              R"("compatibility":"compatible","credentialRequired":true,"kind":"wmts-preset",)"
              R"("next":"可保存参数；用户在图源管理填写天地图 Key 后预览和下载，未实测时不要声称已连接成功","sampleImageVerified":false})");
    // A second layer shows that the code in the path and the `LAYER` value change together.
    const std::string cta = answer(R"({"url":"https://t0.tianditu.gov.cn/cta_w/wmts"})")["candidate"]["urlTemplate"].as_string();
    EXPECT_TRUE(cta.starts_with("https://t{s}.tianditu.gov.cn/cta_w/wmts?") && cta.find("LAYER=cta&") != std::string::npos) << cta;
    // No host was looked up for either answer.
    EXPECT_TRUE(looked_up_.empty());

    // Other letter case, another matrix set or another domain go on to the later steps (a fetch).
    for (const char* url : {"https://t0.tianditu.gov.cn/IMG_w/wmts", "https://t0.tianditu.gov.cn/img_c/wmts",
                            "https://t0.tianditu.gov.cn.evil.net/img_w/wmts", "https://tianditu.gov.cn/img_w/wmts"}) {
        // Cleared for each address so that the count below belongs to this one alone.
        looked_up_.clear();
        const auto r = inspect(std::string(R"({"url":")") + url + "\"}");
        ASSERT_FALSE(r) << url;
        // The lookup knows only `example.com` hosts, so this error together with one recorded
        // lookup shows that the address was treated as an ordinary one. The layer name is matched
        // with its letter case, and the host as a whole: a longer host that merely begins with the
        // known name does not match, nor does the bare domain.
        EXPECT_EQ(r.error().code, "SOURCE_DNS_FAILED") << url;
        EXPECT_EQ(looked_up_.size(), 1u) << url;
    }
}

// Describes an image service with more than the answer keeps: 100 fields named `f0` to `f99`, of
// which only the first has an alias and a length. `extra` is inserted just before the closing
// brace, so it has to begin with a comma.
std::string image_service(const std::string& extra = "") {
    std::string fields;
    for (int i = 0; i < 100; ++i)
        fields += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","type":"esriFieldTypeString")" +
                  (i == 0 ? R"(,"alias":"First","length":9)" : "") + "}";
    // The capabilities have uneven case and spacing, the texts contain HTML, and only `fullExtent`
    // is given, not `extent`. Each of these is expected to come out tidied or replaced in the
    // answer.
    return R"({"name":"Img","capabilities":"catalog , image,Metadata","pixelType":"F64","bandCount":3,"objectIdField":"OID",)"
           R"("description":"<p>Scenes &amp; mosaics</p>","copyrightText":"<b>Agency</b>",)"
           R"("fullExtent":{"xmin":1,"ymin":2,"xmax":3,"ymax":4},"spatialReference":{"wkid":3857},"fields":[)" +
           fields + "]" + extra + "}";
}

// A footprint with three corners and the first one repeated. The fourth corner is left out, but
// the smallest and largest coordinates are still those of the rectangle. `std::to_string` writes
// six decimals, so the values are read as decimals and come back as `2.0`, not `2`.
std::string feature(double west, double south, double east, double north) {
    auto n = [](double v) { return std::to_string(v); };
    return R"({"attributes":{"OID":1},"geometry":{"rings":[[[)" + n(west) + "," + n(south) + "],[" + n(east) + "," + n(south) +
           "],[" + n(east) + "," + n(north) + "],[" + n(west) + "," + n(south) + "]]]}}";
}

TEST_F(SourceInspection, AnImageServerIsReadWithItsCatalogueFootprints) {
    serve("/arcgis/rest/services/Img/ImageServer", {200, "application/json", image_service()});
    // The areas in order are 4, 1, one across 180 degrees, one without geometry, 1, 9, 1, 16 and
    // 0.25. The last is the smallest, so it would head the sorted list if it were read.
    std::string features = feature(0, 0, 2, 2) + "," + feature(0, 0, 1, 1) + "," + feature(170, 0, 190, 1) + "," +
                           R"({"geometry":null},)" + feature(5, 5, 6, 6) + "," + feature(0, 0, 3, 3) + "," + feature(1, 1, 2, 2) +
                           "," + feature(0, 0, 4, 4) + "," + feature(0, 0, 0.5, 0.5);
    serve("/arcgis/rest/services/Img/ImageServer/query", {200, "application/json", R"({"features":[)" + features + "]}"});
    // The address carries an operation name, a trailing slash, a query and a fragment, all of
    // which must be separated from the service address before anything is appended to it.
    const Value a = answer(
        R"({"url":"https://gis.example.com/arcgis/rest/services/Img/ImageServer/exportImage/?bbox=1,2,3,4#view","thumbnail":true})");
    // The description is asked for with the caller's query kept and `f=json` added; the fragment
    // is gone. The footprint query starts from the bare service address, asks for 8 records, and
    // names the object id field found in the description, here `OID`.
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "gis.example.com/arcgis/rest/services/Img/ImageServer?bbox=1,2,3,4&f=json",
                              "gis.example.com/arcgis/rest/services/Img/ImageServer/query?f=json&where=1%3D1&resultRecordCount=8"
                              "&returnGeometry=true&outSR=4326&outFields=OID",
                          }));
    const std::string service = "https://gis.example.com/arcgis/rest/services/Img/ImageServer";
    EXPECT_EQ(a.find("kind")->as_string(), "ArcGIS ImageServer");
    // `url` is the bare service address to be saved, while `metadataUrl` is the address that was
    // really read, including the query.
    EXPECT_EQ(a.find("url")->as_string(), service);
    EXPECT_EQ(a.find("metadataUrl")->as_string(), service + "?bbox=1,2,3,4&f=json");
    EXPECT_EQ(a.find("compatibility")->as_string(), "compatible");
    EXPECT_EQ(json::to_text(*a.find("candidate")), R"({"maxZoom":18,"minIntervalMs":0,"minZoom":0,"scheme":"XYZ","tileSize":256,)"
                                                   R"("urlTemplate":")" + service + R"(/exportImage"})");
    // Tags are removed and `&amp;` is decoded, so the agent gets plain text.
    EXPECT_EQ(a.find("description")->as_string(), "Scenes & mosaics");
    EXPECT_EQ(a.find("copyrightText")->as_string(), "Agency");
    EXPECT_EQ(json::to_text(*a.find("extent")), R"({"xmax":3,"xmin":1,"ymax":4,"ymin":2})") << "fullExtent stands in";
    // The route to the raw values is offered for pixel type `F64` and points to the service
    // itself, not to `exportImage`.
    EXPECT_EQ(a.find("rawRasterRoute")->find("sourceUrl")->as_string(), service);
    EXPECT_EQ(a.find("rasterMetadata")->find("bandCount")->as_u64(), 3u);
    // The description gives no pixel size; the member is still there, with null for unknown.
    EXPECT_TRUE(a.find("rasterMetadata")->find("pixelSizeX")->is_null());
    const auto& fields = a.find("catalogFields")->as_array();
    // The 100 fields are cut to the first 64, `f0` to `f63`. A field keeps its name, type and
    // alias, with null where there is no alias, and its length is dropped.
    ASSERT_EQ(fields.size(), 64u);
    EXPECT_EQ(json::to_text(fields[0]), R"({"alias":"First","name":"f0","type":"esriFieldTypeString"})");
    EXPECT_EQ(json::to_text(fields[63]), R"({"alias":null,"name":"f63","type":"esriFieldTypeString"})");
    EXPECT_TRUE(a.find("metadataVerified")->as_bool());
    EXPECT_TRUE(a.find("untrustedContent")->as_bool());
    // The first 8 features: the one crossing 180 degrees and the one without geometry are left
    // out, the rest sorted by area with equal areas in feature order; the ninth is never read.
    std::vector<std::string> extents;
    // Each extent is flattened to `xmin,ymin,xmax,ymax`, so the comparison covers both the values
    // and the sorted order.
    for (const auto& e : a.find("thumbnailExtents")->as_array())
        extents.push_back(json::to_text(*e.find("xmin")) + "," + json::to_text(*e.find("ymin")) + "," +
                          json::to_text(*e.find("xmax")) + "," + json::to_text(*e.find("ymax")));
    EXPECT_EQ(extents, (std::vector<std::string>{"0.0,0.0,1.0,1.0", "5.0,5.0,6.0,6.0", "1.0,1.0,2.0,2.0", "0.0,0.0,2.0,2.0",
                                                 "0.0,0.0,3.0,3.0", "0.0,0.0,4.0,4.0"}));
}

// Runs service descriptions of different quality through one loop and checks only the members that
// matter for each.
TEST_F(SourceInspection, ArcgisDescriptionsAreJudged) {
    // A tile cache in the standard Web Mercator grid: 256-pixel tiles, the origin at the top left
    // corner of the world, and a resolution that halves from level 0 to level 1. Its two levels
    // are where the cached MapServer's `minZoom` 0 and `maxZoom` 1 come from.
    const std::string cache = R"({"capabilities":"Map,Query","tileInfo":{"cols":256,"rows":256,"format":"PNG",)"
                              R"("spatialReference":{"wkid":102100},"origin":{"x":-20037508.342787,"y":20037508.342787},)"
                              R"("lods":[{"level":0,"resolution":156543.03392804097},{"level":1,"resolution":78271.51696402048}]}})";
    struct Case {
        const char* what;
        std::string path;
        Served description;
        // An item named `error` is compared with the call's error text and `whole` with the
        // complete answer; any other name is a path into the answer, with dots between its levels.
        // A value must not contain a semicolon, because the text is split there; an equals sign is
        // allowed, since only the first one separates.
        std::string check;  // "member=compact JSON" pairs joined by ";"
        bool thumbnail = true;
        // When empty, no answer is registered for the footprint query, and the loop expects that
        // none is sent.
        std::string footprints = "";
    };
    const std::string unsupported_next = "next=\"服务没有兼容的 Image 接口或标准 Web Mercator 栅格瓦片网格\"";
    // The capability is compared without regard to case or outer spaces, so ` IMAGE ` counts,
    // while the pixel type must match exactly, so `f64` gives no raw route. A tile cache does not
    // make up for an ImageServer without `Image`. A cached MapServer's template has the row before
    // the column, `{z}/{y}/{x}`. An error object inside a 200 response and a status of 500 are
    // answers; a body that is not JSON is the call's error.
    const std::vector<Case> cases = {
        {"a FeatureServer", "/rest/F/FeatureServer", {200, "application/json", R"({"capabilities":"Query"})"},
         "kind=\"unsupported ArcGIS service\";compatibility=\"unsupported\";candidate=null;" + unsupported_next},
        {"an ImageServer without Image, with a tile cache", "/rest/I/ImageServer",
         {200, "application/json", R"({"capabilities":"Catalog,Metadata",)" + cache.substr(std::string(R"({"capabilities":"Map,Query",)").size())},
         "kind=\"unsupported ArcGIS service\";candidate=null;rawRasterRoute=null;thumbnailExtents=[]"},
        {"a cached MapServer", "/rest/M/MapServer", {200, "application/json", cache},
         "kind=\"ArcGIS cached MapServer\";compatibility=\"compatible\";rawRasterRoute=null;candidate="
         R"({"maxZoom":1,"minIntervalMs":0,"minZoom":0,"scheme":"XYZ","tileSize":256,"urlTemplate":"https://gis.example.com/rest/M/MapServer/tile/{z}/{y}/{x}"})"
         ";next=\"使用 candidate 的参数保存图源配置，署名和备注选填\""},
        {"pixel type f64 in lower case", "/rest/L/ImageServer", {200, "application/json", R"({"capabilities":"Image","pixelType":"f64"})"},
         "kind=\"ArcGIS ImageServer\";rawRasterRoute=null;extent=null"},
        {"Image without Catalog", "/rest/N/ImageServer", {200, "application/json", R"({"capabilities":" IMAGE ","pixelType":"F32"})"},
         "thumbnailExtents=[];rawRasterRoute.kind=\"raster\""},
        {"a footprint query that is not JSON", "/rest/Q/ImageServer",
         {200, "application/json", R"({"capabilities":"Image,Catalog","extent":{"a":1},"fullExtent":{"b":2}})"},
         "kind=\"ArcGIS ImageServer\";thumbnailExtents=[];extent={\"a\":1}", true, "<html>"},
        {"no thumbnail asked", "/rest/T/ImageServer", {200, "application/json", R"({"capabilities":"Image,Catalog"})"},
         "thumbnailExtents=[]", false, R"({"features":[{"geometry":{"rings":[[[0,0],[1,1]]]}}]})"},
        {"a service error", "/rest/E/MapServer", {200, "application/json", R"({"error":{"code":498,"message":"<b>Invalid</b> token"}})"},
         "whole={\"compatibility\":\"unconfirmed\",\"serviceError\":{\"code\":498,\"message\":\"Invalid token\"},"
         "\"untrustedContent\":true,\"url\":\"https://gis.example.com/rest/E/MapServer?x=1\"}"},
        {"an error without code", "/rest/C/MapServer", {200, "application/json", R"({"error":"broken"})"},
         "serviceError={\"code\":null,\"message\":\"\"}"},
        {"status 500", "/rest/S/MapServer", {500, "application/json", "{}"},
         "whole={\"compatibility\":\"unconfirmed\",\"httpStatus\":500,\"url\":\"https://gis.example.com/rest/S/MapServer?x=1\"}"},
        {"not JSON", "/rest/J/MapServer", {200, "text/html", "<html>"}, "error=SOURCE_METADATA_INVALID 服务未返回可识别的 ArcGIS 元数据"},
    };
    for (const auto& c : cases) {
        serve(c.path, c.description);
        if (!c.footprints.empty()) serve(c.path + "/query", {200, "application/json", c.footprints});
        // Discards what the previous case left in the log.
        requests();
        // A negative sample zoom is sent with each case; a service address is not sampled, so it
        // must not lead to a refusal here.
        const auto r = inspect(R"({"url":"https://gis.example.com)" + c.path + R"(?x=1","sampleZ":-1,"thumbnail":)" +
                               (c.thumbnail ? "true" : "false") + "}");
        const auto sent = requests();
        // One request reads the description. A second is expected only when footprints are
        // registered and a thumbnail was asked for, so the case without a thumbnail must leave its
        // registered footprints unread.
        EXPECT_EQ(sent.size(), c.footprints.empty() || !c.thumbnail ? 1u : 2u) << c.what;
        std::string_view rest = c.check;
        while (!rest.empty()) {
            const std::string_view item = rest.substr(0, rest.find(';'));
            // Drops the item and its semicolon. The last item has no semicolon, so item size plus
            // one would run past the end without the `min`.
            rest.remove_prefix(std::min(rest.size(), item.size() + 1));
            // Splits at the first equals sign, so `?x=1` inside an expected address stays in the
            // value.
            const std::string name(item.substr(0, item.find('='))), expected(item.substr(item.find('=') + 1));
            if (name == "error") {
                // Handled before the result is required to be a success, because this is the one
                // kind of item that expects a refusal.
                EXPECT_EQ(shown(r), expected) << c.what;
                continue;
            }
            ASSERT_TRUE(r) << c.what << ": " << shown(r);
            if (name == "whole") {
                EXPECT_EQ(json::to_text(*r), expected) << c.what;
                continue;
            }
            const Value* v = &*r;
            // Walks one key at a time: `rawRasterRoute.kind` finds `rawRasterRoute` and then looks
            // for `kind` inside it. An absent member gives a null pointer, which ends the loop and
            // fails the assertion after it. A member that is present with a JSON null passes and
            // is compared as `null`.
            for (std::string_view path = name; v && !path.empty();) {
                const std::string_view key = path.substr(0, path.find('.'));
                v = v->find(key);
                path.remove_prefix(std::min(path.size(), key.size() + 1));
            }
            ASSERT_TRUE(v) << c.what << ": " << name;
            EXPECT_EQ(json::to_text(*v), expected) << c.what << ": " << name;
        }
    }
}

// A small document with a single layer. It is served at five addresses in the cache test, so the
// answers cannot show whether the cache was used; only the request counts can.
const std::string kCapabilities =
    R"(<?xml version="1.0"?><Capabilities xmlns="http://www.opengis.net/wmts/1.0" xmlns:ows="http://www.opengis.net/ows/1.1">)"
    R"(<Contents><Layer><ows:Identifier>roads</ows:Identifier><ows:Title>Roads</ows:Title></Layer></Contents></Capabilities>)";

// Shows when capabilities are fetched and when they are reused, by moving the clock and counting
// requests.
TEST_F(SourceInspection, CapabilitiesAreReadThroughTheCache) {
    for (const char* path : {"/wmts/1.0.0/WMTSCapabilities.XML/", "/a.xml", "/b.xml", "/c.xml", "/d.xml"})
        serve(path, {200, "text/xml", kCapabilities});
    const std::string first = R"({"url":"https://gis.example.com/wmts/1.0.0/WMTSCapabilities.XML/"})";
    // The ending is in capitals and followed by a slash, yet the address is read as capabilities
    // and is returned exactly as given.
    const Value a = answer(first);
    EXPECT_EQ(a.find("url")->as_string(), "https://gis.example.com/wmts/1.0.0/WMTSCapabilities.XML/");
    ASSERT_TRUE(a.find("layers"));
    EXPECT_EQ(a.find("layers")->as_array().at(0).find("id")->as_string(), "roads");
    EXPECT_EQ(answer(first), a) << "answered from the cache";
    EXPECT_EQ(requests().size(), 1u);

    // Still fresh just before 300 seconds, fetched again at 300.
    now_ += std::chrono::seconds(299);
    answer(first);
    EXPECT_TRUE(requests().empty());
    now_ += std::chrono::seconds(1);
    answer(first);
    EXPECT_EQ(requests().size(), 1u);

    // A fifth address empties the cache, so the first is fetched again.
    for (const char* path : {"/a.xml", "/b.xml", "/c.xml"}) answer(std::string(R"({"url":"https://gis.example.com)") + path + "\"}");
    // The cache now holds four addresses, the first and the three just read. The clock has not
    // moved since the first was fetched again, so this call adds no request and the total stays at
    // three.
    answer(first);
    EXPECT_EQ(requests().size(), 3u) << "four entries are kept";
    // The fourth file is the fifth address and makes the cache start over. Both this call and the
    // next one therefore go to the service, which gives two requests.
    answer(R"({"url":"https://gis.example.com/d.xml"})");
    answer(first);
    EXPECT_EQ(requests().size(), 2u);

    // A status other than 200 is an answer and is never kept.
    const std::string missing = R"({"url":"https://gis.example.com/wmts?Request=getCapabilities&service=WMTS"})";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(json::to_text(answer(missing)),
                  R"({"compatibility":"unconfirmed","httpStatus":404,"url":"https://gis.example.com/wmts?Request=getCapabilities&service=WMTS"})");
    EXPECT_EQ(requests().size(), 2u);
}

// Separates three failures a caller may need to tell apart: bytes that are not UTF-8, XML that is
// not well formed, and sound XML that holds no capabilities.
TEST_F(SourceInspection, CapabilitiesMustBeUtf8Wmts) {
    // The first document declares ISO-8859-1 and is correct in it, but the lone byte E9 is not
    // UTF-8 and the declaration does not help. The second is UTF-16 and needs its explicit length
    // of 6 because of the zero bytes. The third leaves its elements open. The fourth is well
    // formed and has the right root name but nothing inside.
    const std::pair<Served, std::string> cases[] = {
        {{200, "text/xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Capabilities><Title>Caf\xE9</Title></Capabilities>"},
         "SOURCE_XML_INVALID WMTS XML 不是有效 UTF-8"},
        {{200, "text/xml", std::string("\xFF\xFE<\0C\0", 6)}, "SOURCE_XML_INVALID WMTS XML 不是有效 UTF-8"},
        {{200, "text/xml", "<Capabilities><Contents>"}, "SOURCE_XML_INVALID 服务未返回有效的 WMTS XML 元数据"},
        {{200, "text/xml", "<Capabilities/>"}, "WMTS_CAPABILITIES_REQUIRED 该 XML 不是 WMTS GetCapabilities，无法据此配置瓦片来源"},
    };
    int n = 0;
    for (const auto& [served, expected] : cases) {
        // A new path for each case, so that none can be answered from what was served for another.
        const std::string path = "/broken" + std::to_string(n++) + ".xml";
        serve(path, served);
        EXPECT_EQ(shown(inspect(R"({"url":"https://gis.example.com)" + path + "\"}")), expected) << path;
    }
}

// Any other readable address is treated as documentation: the agent gets its plain text and its
// links and is told to read on from there.
TEST_F(SourceInspection, PagesAreReducedToTextAndLinks) {
    // The page holds one of each thing to be reduced: a script whose content must vanish, an
    // entity, a byte that is not valid UTF-8, and one relative and one absolute link.
    serve("/docs", {200, "text/html; charset=utf-8",
                    "<html><script>x()</script><h1>Imagery</h1><p>Tiles &amp; \xFF more</p>"
                    "<a href=\"services/World/MapServer\">s</a><a href=\"https://other.example.com/\">o</a></html>"});
    // The byte FF comes out as EF BF BD, the UTF-8 form of the replacement character, so the
    // answer stays valid text. The relative link is resolved against `/docs` and becomes
    // `/services/World/MapServer`. The link labels `s` and `o` remain part of the text.
    EXPECT_EQ(json::to_text(answer(R"({"url":"https://gis.example.com/docs"})")),
              R"({"compatibility":"unconfirmed","contentType":"text/html; charset=utf-8","httpStatus":200,"kind":"documentation",)"
              R"("links":["https://gis.example.com/services/World/MapServer","https://other.example.com/"],)"
              R"("next":"从服务说明中识别接口和参数，继续读取具体服务链接","text":"Imagery Tiles & )" "\xEF\xBF\xBD" R"( more s o",)"
              R"("untrustedContent":true,"url":"https://gis.example.com/docs"})");

    struct Case {
        const char* type;
        bool unsupported;
    };
    // The declared type is compared with its letter case: `image/png` is turned away, but
    // `Image/png` is read as a page.
    const Case cases[] = {
        {"application/pdf", true}, {"image/png", true}, {"application/octet-stream", true},
        {"Image/png", false},      {"text/plain", false},
    };
    for (const auto& c : cases) {
        // The body is the same for all five types, so the verdict follows the declared content
        // type and not the bytes.
        serve("/file", {200, c.type, "%PDF-1.4"});
        const Value a = answer(R"({"url":"https://gis.example.com/file"})");
        EXPECT_EQ(a.find("kind")->as_string(), c.unsupported ? "unsupported document" : "documentation") << c.type;
        // An unsupported document is described without an HTTP status; a page that was read always
        // carries one here.
        EXPECT_EQ(a.find("httpStatus") == nullptr, c.unsupported) << c.type;
        if (c.unsupported)
            EXPECT_EQ(json::to_text(a), R"({"compatibility":"unsupported","kind":"unsupported document",)"
                                        R"("next":"请使用服务地址、瓦片模板或 HTML／文本格式的服务说明页","url":"https://gis.example.com/file"})");
    }
    // A missing page is still read; a template without {y} is an ordinary address.
    for (const char* url : {"https://gis.example.com/gone", "https://gis.example.com/t/{z}/{x}.png"}) {
        const Value a = answer(std::string(R"({"url":")") + url + "\"}");
        EXPECT_EQ(a.find("kind")->as_string(), "documentation") << url;
        EXPECT_EQ(a.find("httpStatus")->as_u64(), 404u) << url;
        EXPECT_EQ(a.find("text")->as_string(), "Not found") << url;
    }
}

}  // namespace
}  // namespace tellan::source_creator
