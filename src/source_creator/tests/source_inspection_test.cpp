// `inspect_source` against an HTTPS stand-in for public map services: the argument rules,
// sample tiles of XYZ templates, the national-map layers, ArcGIS REST descriptions with their
// catalogue footprints, WMTS capabilities through the cache, and documentation pages.
#include <gtest/gtest.h>

#include <mutex>

#include "helpers/tls_service.hpp"
#include "source_creator/source_inspection.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace {

using json::Value;

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
std::string png(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5);
}
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

std::string shown(const Result<Value>& r) { return r ? json::to_text(*r) : r.error().code + " " + r.error().message; }

struct Served {
    int status = 200;
    std::string type;
    std::string body;
};

class SourceInspection : public ::testing::Test {
protected:
    void SetUp() override {
        service_.server().Get(".*", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back(req.get_header_value("Host") + req.target);
            const auto it = served_.find(req.path);
            if (it == served_.end()) {
                res.status = 404;
                res.set_content("<h1>Not found</h1>", "text/html");
                return;
            }
            res.status = it->second.status;
            res.set_content(it->second.body, it->second.type);
        });
        service_.start();
        fetch_.lookup = [this](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
            std::lock_guard lock(mutex_);
            looked_up_.push_back(host);
            if (host.ends_with("example.com")) return std::vector<std::string>{::tellan::testing::TlsService::kPublicAddress};
            return std::unexpected("no such host");
        };
        for (const char* host : {"gis.example.com", "a.tiles.example.com", "b.tiles.example.com"})
            fetch_.connect_to.push_back(service_.connect_to(host));
        fetch_.extra_ca_file = service_.ca_file();
    }
    void serve(const std::string& path, Served answer) {
        std::lock_guard lock(mutex_);
        served_[path] = std::move(answer);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }
    Result<Value> inspect(const std::string& arguments) {
        auto parsed = json::parse(arguments);
        EXPECT_TRUE(parsed) << arguments;
        return inspect_source(*parsed, fetch_, cache_);
    }
    Value answer(const std::string& arguments) {
        auto r = inspect(arguments);
        EXPECT_TRUE(r) << arguments << ": " << shown(r);
        return r ? *r : Value();
    }

    ::tellan::testing::TlsService service_{"gis.example.com", {"a.tiles.example.com", "b.tiles.example.com"}};
    http::GuardedFetchOptions fetch_;
    std::chrono::steady_clock::time_point now_{};
    CapabilitiesCache cache_{[this] { return now_; }};
    std::mutex mutex_;
    std::map<std::string, Served> served_;
    std::vector<std::string> requests_, looked_up_;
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
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
    seventeen += "]";
    const std::string tiles = R"("url":"https://gis.example.com/tiles/{z}/{x}/{y}.png")";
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
        EXPECT_EQ(got.substr(0, expected.size()), expected) << arguments;
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(looked_up_.empty());
}

TEST_F(SourceInspection, OneSampleTileJudgesATemplate) {
    serve("/tiles/0/0/0.png", {200, "image/png", png(256, 256)});
    EXPECT_EQ(json::to_text(answer(R"({"url":"https://gis.example.com/tiles/{z}/{x}/{y}.png"})")),
              R"({"candidate":{"subdomains":[],"tileSize":256,"urlTemplate":"https://gis.example.com/tiles/{z}/{x}/{y}.png"},)"
              R"("compatibility":"compatible","httpStatus":200,"kind":"tile-template","missing":["XYZ/TMS 行方向","缩放级别和覆盖范围"],)"
              R"("next":"整理服务参数后保存配置；缺失瓦片或未验证样本不代表整个服务不可用","sample":{"contentType":"image/png",)"
              R"("dimensions":[256,256],"x":0,"y":0,"z":0},"sampleImageVerified":true,"url":"https://gis.example.com/tiles/{z}/{x}/{y}.png"})");
    EXPECT_EQ(requests(), std::vector<std::string>{"gis.example.com/tiles/0/0/0.png"});

    struct Case {
        const char* what;
        Served tile;
        const char* compatibility;
        const char* dimensions;
        const char* tile_size;
    };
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
        const Value a = answer(R"({"url":"https://gis.example.com/tiles/{z}/{x}/{y}.png","sampleZ":22,"sampleX":4194303,"sampleY":5})");
        EXPECT_EQ(a.find("compatibility")->as_string(), c.compatibility) << c.what;
        EXPECT_EQ(a.find("sampleImageVerified")->as_bool(), std::string(c.compatibility) == "compatible") << c.what;
        EXPECT_EQ(a.find("httpStatus")->as_u64(), std::uint64_t(c.tile.status)) << c.what;
        EXPECT_EQ(json::to_text(*a.find("sample")->find("dimensions")), c.dimensions) << c.what;
        EXPECT_EQ(json::to_text(*a.find("candidate")->find("tileSize")), c.tile_size) << c.what;
        EXPECT_EQ(json::to_text(*a.find("sample")), std::string(R"({"contentType":")") + c.tile.type + R"(","dimensions":)" +
                                                       c.dimensions + R"(,"x":4194303,"y":5,"z":22})") << c.what;
    }
}

TEST_F(SourceInspection, ASubdomainTemplateFetchesOnTheFirstSubdomainAndKeepsThePlaceholder) {
    serve("/3/1/2.jpg", {200, "image/jpeg", kJpeg});
    const Value a = answer(R"({"url":"https://{s}.tiles.example.com/{z}/{x}/{y}.jpg","subdomains":["a","b"],"sampleZ":3,"sampleX":1,"sampleY":2})");
    EXPECT_EQ(requests(), std::vector<std::string>{"a.tiles.example.com/3/1/2.jpg"});
    EXPECT_EQ(a.find("url")->as_string(), "https://{s}.tiles.example.com/{z}/{x}/{y}.jpg");
    EXPECT_EQ(json::to_text(*a.find("candidate")),
              R"({"subdomains":["a","b"],"tileSize":null,"urlTemplate":"https://{s}.tiles.example.com/{z}/{x}/{y}.jpg"})");
    EXPECT_EQ(a.find("compatibility")->as_string(), "compatible");

    // A failed sample request is the call's error, not an answer.
    const auto refused = inspect(R"({"url":"https://tiles.elsewhere.org/{z}/{x}/{y}.png"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SOURCE_DNS_FAILED");
}

TEST_F(SourceInspection, NationalMapLayersAnswerWithoutARequest) {
    const Value a = answer(R"({"url":"https://t3.tianditu.gov.cn//img_w/wmts?SERVICE=WMTS&REQUEST=GetCapabilities","sampleZ":-1})");
    EXPECT_EQ(json::to_text(a),
              R"({"candidate":{"authenticationMode":"queryToken","authenticationParameter":"tk","maxZoom":18,"minZoom":1,"scheme":"XYZ",)"
              R"("subdomains":["0","1","2","3","4","5","6","7"],"tileSize":256,"urlTemplate":"https://t{s}.tianditu.gov.cn/img_w/wmts?)"
              R"(SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=img&STYLE=default&TILEMATRIXSET=w&FORMAT=tiles&TILEMATRIX={z}&TILEROW={y}&TILECOL={x}"},)"
              R"("compatibility":"compatible","credentialRequired":true,"kind":"wmts-preset",)"
              R"("next":"可保存参数；用户在图源管理填写天地图 Key 后预览和下载，未实测时不要声称已连接成功","sampleImageVerified":false})");
    const std::string cta = answer(R"({"url":"https://t0.tianditu.gov.cn/cta_w/wmts"})")["candidate"]["urlTemplate"].as_string();
    EXPECT_TRUE(cta.starts_with("https://t{s}.tianditu.gov.cn/cta_w/wmts?") && cta.find("LAYER=cta&") != std::string::npos) << cta;
    EXPECT_TRUE(looked_up_.empty());

    // Other letter case, another matrix set or another domain go on to the later steps (a fetch).
    for (const char* url : {"https://t0.tianditu.gov.cn/IMG_w/wmts", "https://t0.tianditu.gov.cn/img_c/wmts",
                            "https://t0.tianditu.gov.cn.evil.net/img_w/wmts", "https://tianditu.gov.cn/img_w/wmts"}) {
        looked_up_.clear();
        const auto r = inspect(std::string(R"({"url":")") + url + "\"}");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().code, "SOURCE_DNS_FAILED") << url;
        EXPECT_EQ(looked_up_.size(), 1u) << url;
    }
}

}  // namespace
}  // namespace tellan::source_creator
