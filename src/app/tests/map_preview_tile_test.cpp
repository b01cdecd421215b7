// map_preview_tile by command name: a saved source against the loopback tile server, a
// description passed with the call, a historical source, and plain addresses through the
// guarded fetch.
#include <gtest/gtest.h>

#include "app/map_preview_tile.hpp"
#include "app_fixture.hpp"
#include "helpers/tls_service.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;
using testing::Resolved;

class MapPreviewTileTest : public ::testing::Test {
protected:
    void SetUp() override {
        png_ = core::testing::test_image(core::testing::TestFormat::png, 256);
        tiles_.answer("/3/1/2.png", 200, "image/png", png_);
        core::HttpSource source;
        source.id = "preview-" + std::to_string(++counter_);
        source.name = "Loopback tiles";
        source.attribution = "fixture";
        source.urlTemplate = tiles_.url("/{z}/{x}/{y}.png");
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        plans_.emplace(harness_.app().ledger_path, source.id, source,
                       task_engine::SourceEndpointChecks{[](const task_engine::HttpSource& s) -> Result<void> {
                                                             if (auto ok = core::validate_source(s); !ok)
                                                                 return std::unexpected(ok.error().command_error());
                                                             return {};
                                                         },
                                                         [](const task_engine::HttpSource& s) {
                                                             return core::source_fingerprint(s);
                                                         }});

        auto& web = service_.server();
        web.Get("/tile.png", [this](const httplib::Request&, httplib::Response& res) { res.set_content(png_, "image/png"); });
        web.Get("/tiny.jpg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("\xff\xd8\xff", 3), "image/jpeg");
        });
        web.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>missing</html>", "text/html");
        });
        service_.start();
        auto& seam = harness_.state().emplace<MapPreviewSeam>();
        seam.address_fetch.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{tellan::testing::TlsService::kPublicAddress};
        };
        seam.address_fetch.connect_to = {service_.connect_to()};
        seam.address_fetch.extra_ca_file = service_.ca_file();
    }

    InvokeReply tile(json::Value args) { return harness_.call("map_preview_tile", std::move(args)); }
    json::Value at(unsigned z, unsigned x, unsigned y, json::Object more = {}) {
        more.emplace("z", z);
        more.emplace("x", x);
        more.emplace("y", y);
        return json::Value(std::move(more));
    }
    std::string answer_of(const std::string& bytes) { return "\"" + base64::encode(bytes) + "\""; }

    static inline int counter_ = 0;
    core::testing::TileServer tiles_;
    tellan::testing::TlsService service_{"tiles.example"};
    testing::AppHarness harness_;
    std::optional<testing::ImageryPlans> plans_;
    std::string png_;
};

TEST_F(MapPreviewTileTest, SavedSourcesAndDescriptions) {
    const std::string id = plans_->source().id;
    // The saved source wins over a description passed beside it.
    auto other = plans_->source();
    other.urlTemplate = "http://127.0.0.1:1/{z}/{x}/{y}.png";
    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"sourceId", id}, {"endpoint", json::to_value(other)}})), answer_of(png_)));
    EXPECT_TRUE(Rejected(tile(at(20, 1, 2, {{"sourceId", id}})), "MAP_TILE_INVALID", "缩放超出图源范围"));
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"sourceId", "nope"}})), "SOURCE_NOT_FOUND", "图源不存在"));

    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"endpoint", json::to_value(plans_->source())}})), answer_of(png_)));
    const int before = tiles_.total_hits();
    EXPECT_TRUE(Rejected(tile(at(23, 0, 0, {{"endpoint", json::to_value(plans_->source())}})), "MAP_TILE_INVALID",
                         "Invalid viewport tile coordinate"));
    EXPECT_TRUE(Rejected(tile(at(3, 8, 0, {{"endpoint", json::to_value(plans_->source())}})), "MAP_TILE_INVALID",
                         "Invalid viewport tile coordinate"));
    EXPECT_EQ(tiles_.total_hits(), before);
}

TEST_F(MapPreviewTileTest, AHistoricalSourceGetsItsFailureNeverAnImage) {
    core::HttpSource history;
    history.id = "history-1";
    history.name = "History";
    history.urlTemplate = "tellan-earth-history://" + std::string(64, 'a') + "/{z}/{x}/{y}";
    history.networkPolicy = core::NetworkPolicy::public_https;
    auto reply = tile(at(3, 1, 2, {{"endpoint", json::to_value(history)}}));
    ASSERT_FALSE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, json::to_text(json::to_value(core::history_error_to_core_error(
                              "EARTH_CACHE: history storage is not initialized").command_error())));
}

TEST_F(MapPreviewTileTest, PlainAddressesGoThroughTheGuardedFetch) {
    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"url", service_.url("/tile.png")}})), answer_of(png_)));
    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"url", service_.url("/tiny.jpg")}})), answer_of("\xff\xd8\xff")));
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"url", service_.url("/page")}})), "MAP_TILE_UNAVAILABLE",
                         "图源没有返回 PNG/JPEG 瓦片（HTTP 404）"));
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"url", "http://tiles.example/tile.png"}})), "INVALID_SOURCE_URL",
                         "图源检查仅支持不含凭证的公开 HTTPS 网址"));
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2)), "MAP_TILE_URL_INVALID", "缺少瓦片地址"));
    EXPECT_TRUE(Rejected(tile(at(23, 0, 0, {{"url", service_.url("/tile.png")}})), "MAP_TILE_INVALID", "瓦片坐标无效"));
    EXPECT_TRUE(Resolved(tile(at(22, 4'194'303, 0, {{"url", service_.url("/tile.png")}})), answer_of(png_)));
}

}  // namespace
}  // namespace tellan::app
