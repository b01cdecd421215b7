// map_preview_tile by command name: a saved source against the loopback tile server, a
// description passed with the call, a historical source against the globe service stand-in,
// and plain addresses through the guarded fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "app/map_preview_tile.hpp"
#include "app_fixture.hpp"
#include "globe_fixture.hpp"
#include "helpers/tls_service.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/tile_image.hpp"
#include "tellan/earth_history/history_client.hpp"
#include "tellan/core/imagery/history_template.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"
#include "tellan/platform/credential_store.hpp"
#include "source_auth/source_credentials.hpp"
#include "tile_server_fixture.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;
using testing::Resolved;

// Two local servers stand behind the command: tiles_ serves the saved source over plain HTTP, and
// service_ answers plain addresses over TLS. The saved source needs the tile server's address, so
// plans_ is filled in SetUp rather than at construction.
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
        // The tile server speaks plain HTTP, which the public_https policy refuses.
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        // Registers the source with the same validation and fingerprint functions that core
        // provides, so the stored record is a source the real checks accept.
        plans_.emplace(harness_.app().ledger_path, source.id, source,
                       task_engine::SourceEndpointChecks{[](const task_engine::HttpSource& s) -> Result<void> {
                                                             // The core error is turned into a command error, the
                                                             // kind this callback's Result carries.
                                                             if (auto ok = core::validate_source(s); !ok)
                                                                 return std::unexpected(ok.error().command_error());
                                                             return {};
                                                         },
                                                         [](const task_engine::HttpSource& s) {
                                                             return core::source_fingerprint(s);
                                                         }});

        auto& web = service_.server();
        web.Get("/tile.png", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_content(png_, "image/png"); });
        web.Get("/tiny.jpg", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            // Only the three opening bytes of a JPEG, not a decodable picture. The length is given
            // explicitly, so the string holds exactly these bytes.
            res.set_content(std::string("\xff\xd8\xff", 3), "image/jpeg");
        });
        web.Get("/page", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 404;
            res.set_content("<html>missing</html>", "text/html");
        });
        service_.start();
        // Lets the guarded fetch run its own checks against a local server: each host name
        // resolves to a public address, the connection is then led to service_, and its
        // certificate authority is accepted.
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
    // The command replies with a JSON string of base64. That alphabet needs no JSON escaping, so
    // adding quotes gives the exact reply text.
    std::string answer_of(const std::string& bytes) { return "\"" + base64::encode(bytes) + "\""; }

    static inline int counter_ = 0;
    // Members are destroyed in reverse order, so both servers outlive the harness and the plans
    // that may still refer to them.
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
    // Nothing on port 1 serves the fixture's image, so getting that image back shows that the
    // saved template was used.
    other.urlTemplate = "http://127.0.0.1:1/{z}/{x}/{y}.png";
    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"sourceId", id}, {"endpoint", json::to_value(other)}})), answer_of(png_)));
    // Zoom 20 is within the general limit of 22, so the refusal comes from the source's own zoom
    // range and carries its own message.
    EXPECT_TRUE(Rejected(tile(at(20, 1, 2, {{"sourceId", id}})), "MAP_TILE_INVALID", "缩放超出图源范围"));
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"sourceId", "nope"}})), "SOURCE_NOT_FOUND", "图源不存在"));

    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"endpoint", json::to_value(plans_->source())}})), answer_of(png_)));
    // The three refusals that follow must happen before any request; the count is compared again
    // at the end.
    const int before = tiles_.total_hits();
    EXPECT_TRUE(Rejected(tile(at(23, 0, 0, {{"endpoint", json::to_value(plans_->source())}})), "MAP_TILE_INVALID",
                         "Invalid viewport tile coordinate"));
    // Zoom 3 has 2^3 = 8 columns, numbered 0 to 7, so column 8 is the first one outside.
    EXPECT_TRUE(Rejected(tile(at(3, 8, 0, {{"endpoint", json::to_value(plans_->source())}})), "MAP_TILE_INVALID",
                         "Invalid viewport tile coordinate"));
    // The loopback HTTP template is fetched only for a description the user allowed HTTP for.
    auto public_only = plans_->source();
    public_only.networkPolicy = core::NetworkPolicy::public_https;
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"endpoint", json::to_value(public_only)}})), "SOURCE_UNAUTHORIZED",
                         "Public sources require a public HTTPS endpoint"));
    EXPECT_EQ(tiles_.total_hits(), before);
}

TEST_F(MapPreviewTileTest, AHistoricalSourceShowsItsSnapshotsTileOrItsFailure) {
    earth_history::testing::GlobeFixture globe;
    earth_history::testing::use_globe(globe);
    // Zoom 3, tile (6, 3): north-east China, made of level-4 cells.
    const auto cells = earth_history::tile_cells(3, 6, 3);
    // Each cell under the tile gets a version, because a tile with incomplete coverage is reported
    // as missing.
    for (const auto& path : cells.paths) globe.add(path, {"2019-06-14", 260, 12});
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    const auto client = http::Client::create(options).value();
    auto root = earth_history::fetch_history_root(client);
    ASSERT_TRUE(root) << root.error();
    // The date asked for lies after the one version added, 2019-06-14, so the snapshot has imagery
    // to show for these cells.
    auto snapshot = earth_history::fix_history_snapshot(root->id, "2020-01-01");
    ASSERT_TRUE(snapshot) << snapshot.error();

    core::HttpSource history;
    history.id = "history-1";
    history.name = "History";
    // The template carries the snapshot's id, and that is how the command finds which history to
    // read.
    history.urlTemplate = earth_history::history_template(snapshot->id);
    history.networkPolicy = core::NetworkPolicy::public_https;
    auto reply = tile(at(3, 6, 3, {{"endpoint", json::to_value(history)}}));
    ASSERT_TRUE(reply.ok) << reply.json;
    // The expected bytes come from fetching the same tile directly with the same template, so the
    // command must pass them on unchanged. Decoding them afterwards shows that they are a real
    // 256-pixel image and not merely equal bytes.
    const auto expected = earth_history::history_tile_fetch(history.urlTemplate, 3, 6, 3, client);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(reply.json, answer_of(*expected));
    auto image = core::decode_image(*expected);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 256u);

    // A tile whose cells have no version is missing, never a blank image; a snapshot this
    // program does not hold leaves it without its history context.
    EXPECT_TRUE(Rejected(tile(at(3, 0, 3, {{"endpoint", json::to_value(history)}})), "SOURCE_TILE_MISSING",
                         "所选历史版本在此瓦片没有完整覆盖；未将空白记为下载成功"));
    history.urlTemplate = earth_history::history_template(std::string(64, 'a'));
    EXPECT_TRUE(Rejected(tile(at(3, 6, 3, {{"endpoint", json::to_value(history)}})), "HISTORY_CONTEXT_UNAVAILABLE",
                         "本机历史版本记录不可用，请重新查询日期并保留已有任务"));
}

TEST_F(MapPreviewTileTest, PlainAddressesGoThroughTheGuardedFetch) {
    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"url", service_.url("/tile.png")}})), answer_of(png_)));
    // The reply holds just the three bytes served, so this route returns what it received without
    // needing a complete image.
    EXPECT_TRUE(Resolved(tile(at(3, 1, 2, {{"url", service_.url("/tiny.jpg")}})), answer_of("\xff\xd8\xff")));
    // The page is neither PNG nor JPEG, and the message includes the HTTP status to tell the user
    // why.
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"url", service_.url("/page")}})), "MAP_TILE_UNAVAILABLE",
                         "图源没有返回 PNG/JPEG 瓦片（HTTP 404）"));
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2, {{"url", "http://tiles.example/tile.png"}})), "INVALID_SOURCE_URL",
                         "图源检查仅支持不含凭证的公开 HTTPS 网址"));
    // With no saved id, description or address, there is nothing to fetch from.
    EXPECT_TRUE(Rejected(tile(at(3, 1, 2)), "MAP_TILE_URL_INVALID", "缺少瓦片地址"));
    // This address has no placeholders, yet the coordinates are still checked. The limit is zoom
    // 22, and the wording differs from that of the description route.
    EXPECT_TRUE(Rejected(tile(at(23, 0, 0, {{"url", service_.url("/tile.png")}})), "MAP_TILE_INVALID", "瓦片坐标无效"));
    // The last valid column at the highest zoom: 2^22 - 1 = 4,194,303.
    EXPECT_TRUE(Resolved(tile(at(22, 4'194'303, 0, {{"url", service_.url("/tile.png")}})), answer_of(png_)));
}

// A preview of a source ends at its time limit with TIMEOUT however long the source keeps it
// waiting: here a server that takes the request and never answers (until the test ends), with
// a short limit standing for the command's own.
TEST_F(MapPreviewTileTest, APreviewEndsAtItsTimeLimitWhenTheSourceKeepsItWaiting) {
    // The handler may still be waiting when the test ends, so it shares the flag.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The image is captured by value along with the flag, so a handler that is still waiting
    // touches nothing of the fixture.
    tiles_.on("/3/1/3.png", [released, png = png_](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        // An upper bound of 8 s, so that the handler ends even if the flag is never set.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!*released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res.set_content(png, "image/png");
    });
    // Sets the flag on every way out of the test, including the return made by a failed ASSERT, so
    // the server is not left with a waiting handler when the fixture is torn down.
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } release{released};
    const auto limit = std::chrono::milliseconds(600);
    const auto started = std::chrono::steady_clock::now();
    // Called directly because the command offers no way to pass a shorter limit. The limit counts
    // from started, which is taken before the call, so the measured time can be compared with it.
    auto preview = map_preview_description_tile(harness_.state(), plans_->source(), std::nullopt, 3, 1, 3,
                                                core::JobControl{nullptr, nullptr, started, limit});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), CommandError("TIMEOUT", "Job deadline exceeded before publication"));
    // The accepted span is 600 ms up to 1600 ms. Anything shorter is not the time limit at work,
    // and the upper end is far below the handler's 8 s, so waiting for the answer would fail here.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(1));
    // One hit shows that the request did reach the server before time ran out, and that it was not
    // repeated.
    EXPECT_EQ(tiles_.hits("/3/1/3.png"), 1);
}

// The command's own limit is 90 s: a source that asks for 91 s before a second try is not
// waited for, and its answer is the preview's failure.
TEST_F(MapPreviewTileTest, TheCommandGivesThePreviewNinetySeconds) {
    static_assert(kMapPreviewTimeLimit == std::chrono::seconds(90));
    // Atomic because the handler runs on a thread of the server while the test reads the count.
    std::atomic<int> asked{0};
    tiles_.on("/3/2/2.png", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        // The first request sees 0 and gets the 503; any later one gets the image. A retry would
        // therefore turn the expected failure into a success.
        if (asked++ > 0) {
            res.set_content(png_, "image/png");
            return;
        }
        res.status = 503;
        res.set_header("Retry-After", "91");
    });
    const auto asked_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(Rejected(tile(at(3, 2, 2, {{"endpoint", json::to_value(plans_->source())}})), "SOURCE_TEMPORARY",
                         "Tile service returned HTTP 503"));
    // A bound of 5 s shows that the command gives up at once when the wait cannot fit, instead of
    // sleeping until its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(5));
    EXPECT_EQ(asked, 1);
}


// The published WGS84 to GCJ-02 offset in its textbook form, written apart from the
// program's own.
std::pair<double, double> textbook_gcj02(double lon, double lat) {
    // a is the ellipsoid's semi-major axis in metres and ee its squared eccentricity. No test for
    // the region is made here, so the function suits only positions where the offset applies.
    constexpr double pi = 3.14159265358979324, a = 6378245.0, ee = 0.00669342162296594323;
    // The series below take degrees east of 105 and north of 35 and yield offsets in metres.
    const double x = lon - 105.0, y = lat - 35.0;
    double dlat = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::abs(x));
    dlat += (20.0 * std::sin(6.0 * x * pi) + 20.0 * std::sin(2.0 * x * pi)) * 2.0 / 3.0;
    dlat += (20.0 * std::sin(y * pi) + 40.0 * std::sin(y / 3.0 * pi)) * 2.0 / 3.0;
    dlat += (160.0 * std::sin(y / 12.0 * pi) + 320 * std::sin(y * pi / 30.0)) * 2.0 / 3.0;
    double dlon = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::abs(x));
    dlon += (20.0 * std::sin(6.0 * x * pi) + 20.0 * std::sin(2.0 * x * pi)) * 2.0 / 3.0;
    dlon += (20.0 * std::sin(x * pi) + 40.0 * std::sin(x / 3.0 * pi)) * 2.0 / 3.0;
    dlon += (150.0 * std::sin(x / 12.0 * pi) + 300.0 * std::sin(x / 30.0 * pi)) * 2.0 / 3.0;
    const double rad = lat / 180.0 * pi;
    double magic = std::sin(rad);
    // Now 1 - ee * sin²(lat), the term from which both radii of curvature are formed.
    magic = 1 - ee * magic * magic;
    const double root = std::sqrt(magic);
    // Metres become degrees: the latitude offset is divided by the meridian radius, the longitude
    // offset by the radius of the parallel, which shrinks with cos(lat).
    dlat = (dlat * 180.0) / ((a * (1 - ee)) / (magic * root) * pi);
    dlon = (dlon * 180.0) / (a / root * std::cos(rad) * pi);
    return {lon + dlon, lat + dlat};
}

// The colour of a world pixel of the shifted source: steep in both directions, so that a
// sample a tenth of a pixel off shows.
std::array<int, 4> world_pixel(std::int64_t gx, std::int64_t gy) {
    // Masking with 255 wraps each channel into a byte. One pixel east raises the first channel by
    // 37 except at a wrap, so an error of a tenth of a pixel shifts it by about 4 levels, above
    // the tolerance of 1 used below.
    return {static_cast<int>((gx * 37 + gy * 11) & 255), static_cast<int>((gy * 29 + gx * 5) & 255),
            static_cast<int>((gx ^ gy) & 255), 255};
}

std::string world_tile_png(std::uint32_t column, std::uint32_t row) {
    core::RgbaImage image{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) {
            // Colours depend on the position in the whole world and not in the tile, so the
            // pattern runs on across tile borders and a sample taken from the wrong tile shows.
            // PNG is lossless, so the exact values survive encoding.
            auto c = world_pixel(std::int64_t{column} * 256 + i, std::int64_t{row} * 256 + j);
            for (int k = 0; k < 4; ++k) image.pixels[(j * 256 + i) * 4 + k] = static_cast<std::uint8_t>(c[k]);
        }
    return core::encode_png(image).value();
}

TEST(MapPreviewGcj02, FetchesTheShiftedSourceTilesAndResamplesAtTheOffsetPositions) {
    core::testing::TileServer tiles;
    testing::AppHarness harness;
    // Zoom 12 over Beijing, where the offset moves the source a few pixels east and north.
    const std::uint8_t z = 12;
    // The world's width in pixels at this zoom: 256 * 4096 = 1,048,576.
    const double world = 256.0 * (1 << z);
    // 296.4 / 360 * 4096 is about 3372.4, so the column is 3372.
    const auto x = static_cast<std::uint32_t>((116.40 + 180.0) / 360.0 * (1 << z));
    const double phi = 39.91 * M_PI / 180.0;
    const auto y = static_cast<std::uint32_t>((1.0 - std::asinh(std::tan(phi)) / M_PI) / 2.0 * (1 << z));

    // Every output pixel's source position, and the source tiles its neighbours lie in.
    std::vector<std::array<double, 2>> positions;
    std::set<std::pair<std::int64_t, std::int64_t>> needed;
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c) {
            // The half puts the position at the pixel's centre. The 0.5 taken off below turns a
            // centre back into a sample index, so with no offset sx would be just x * 256 + c.
            const double X = x * 256.0 + c + 0.5, Y = y * 256.0 + r + 0.5;
            const double lon = X / world * 360.0 - 180.0;
            const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * Y / world))) * 180.0 / M_PI;
            auto [glon, glat] = textbook_gcj02(lon, lat);
            const double sx = (glon + 180.0) / 360.0 * world - 0.5;
            const double sy = (1.0 - std::asinh(std::tan(glat * M_PI / 180.0)) / M_PI) / 2.0 * world - 0.5;
            // Pushed row by row, so the index in this list is also the pixel's index in the
            // decoded image.
            positions.push_back({sx, sy});
            // Bilinear sampling reads a 2 by 2 block, which may straddle a tile border. Shifting
            // right by 8 divides by 256: pixel 863,487 lies in column 3372 and pixel 863,488 in
            // column 3373.
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    needed.emplace((static_cast<std::int64_t>(std::floor(sx)) + dx) >> 8,
                                   (static_cast<std::int64_t>(std::floor(sy)) + dy) >> 8);
        }
    // Without this the test could pass on a single tile and prove nothing about joining
    // neighbours.
    ASSERT_GT(needed.size(), 1u) << "the offset must carry samples into neighbouring tiles";
    // All nine tiles around the target are served, including ones that no sample needs, so a
    // superfluous fetch succeeds and is caught by the comparison of requests below.
    for (std::uint32_t tx = x - 1; tx <= x + 1; ++tx)
        for (std::uint32_t ty = y - 1; ty <= y + 1; ++ty)
            tiles.answer("/12/" + std::to_string(tx) + "/" + std::to_string(ty) + ".png", 200, "image/png",
                         world_tile_png(tx, ty));

    core::HttpSource source;
    source.id = "gcj-preview";
    source.name = "Shifted tiles";
    source.urlTemplate = tiles.url("/{z}/{x}/{y}.png");
    source.networkPolicy = core::NetworkPolicy::user_trusted_http;
    // This setting is what makes the command resample; the template and the rest of the source are
    // ordinary.
    source.coordinateSystem = core::SourceCoordinateSystem::gcj02;
    // z is a uint8_t, a character type, so it is passed as an unsigned number.
    json::Object args{{"endpoint", json::to_value(source)}, {"z", unsigned{z}}, {"x", x}, {"y", y}};
    auto reply = harness.call("map_preview_tile", json::Value(std::move(args)));
    ASSERT_TRUE(reply.ok) << reply.json;

    std::set<std::string> requested, expected;
    // The second part of insert's result is false when the target was already there, which is how
    // a repeated fetch is noticed.
    for (const auto& seen : tiles.seen()) EXPECT_TRUE(requested.insert(seen.target).second) << "fetched twice: " << seen.target;
    for (auto [tx, ty] : needed) expected.insert("/12/" + std::to_string(tx) + "/" + std::to_string(ty) + ".png");
    // Equality works both ways: no needed tile left out and no other tile asked for.
    EXPECT_EQ(requested, expected);

    auto png = base64::decode(json::parse(reply.json).value().as_string());
    ASSERT_TRUE(png);
    ASSERT_TRUE(png->starts_with("\x89PNG"));
    auto image = core::decode_image(*png);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 256u);
    int worst = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto [sx, sy] = positions[i];
        // a and b are the fractions of a pixel past the upper left neighbour. With a = 0.25 and b
        // = 0.5 the four weights are 0.375, 0.125, 0.375 and 0.125, which add up to 1.
        const double fx = std::floor(sx), fy = std::floor(sy), a = sx - fx, b = sy - fy;
        const auto gx = static_cast<std::int64_t>(fx), gy = static_cast<std::int64_t>(fy);
        for (int k = 0; k < 4; ++k) {
            const double blend = (1 - a) * (1 - b) * world_pixel(gx, gy)[k] + a * (1 - b) * world_pixel(gx + 1, gy)[k] +
                                 (1 - a) * b * world_pixel(gx, gy + 1)[k] + a * b * world_pixel(gx + 1, gy + 1)[k];
            worst = std::max(worst, std::abs(image->pixels[i * 4 + k] - static_cast<int>(std::lround(blend))));
        }
    }
    // One level is allowed for differences in rounding. Keeping only the largest deviation gives
    // one report instead of one for each of 262,144 channel values.
    EXPECT_LE(worst, 1) << "resampled colours off the offset positions";
}

// A registered source whose token lives in the credential store, and a recording server
// that answers for two hosts of this machine: the source's own ("localhost") and another one.
class MapPreviewCredentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaced before the source is saved, so that the token goes into memory and not into the
        // machine's own credential store.
        harness_.state().get<source_auth::SourceCredentialStore>().store =
            std::make_shared<platform::MemoryCredentialStore>();
        png_ = core::testing::test_image(core::testing::TestFormat::png, 256);
        for (const char* path : {"/own/3/1/2.png", "/own/3/2/2.png", "/own/3/1/3.png"})
            tiles_.answer(path, 200, "image/png", png_);
        core::HttpSource source = at_host("localhost");
        json::Object args{{"endpoint", json::to_value(source)},
                          {"minZoom", 0},
                          {"maxZoom", 18},
                          {"credential", json::object({{"mode", "bearerToken"}, {"token", kStored}})}};
        // Saved through the command, so that the token is stored and bound to the source in the
        // way the application does it.
        auto saved = harness_.call("sources_save", json::Value(std::move(args)));
        ASSERT_TRUE(saved.ok) << saved.json;
        auto ledger = task_engine::ledger_open(harness_.app().ledger_path).value();
        // Read back from the ledger because the registered endpoint carries the authentication
        // binding, which the description built above does not have.
        registered_ = task_engine::ledger_source_get(ledger, "keyed").value().value().endpoint;
        // The test changes the origin inside this binding, so it has to exist.
        ASSERT_TRUE(registered_.authentication);
    }

    // The id, port and path are the same for every host, so two descriptions differ only in the
    // host name the request goes to.
    core::HttpSource at_host(const std::string& host) const {
        core::HttpSource source;
        source.id = "keyed";
        source.name = "Keyed tiles";
        source.urlTemplate = "http://" + host + ":" + std::to_string(tiles_.port()) + "/own/{z}/{x}/{y}.png";
        source.networkPolicy = core::NetworkPolicy::user_trusted_http;
        return source;
    }

    // Each request the server saw, as its host name and what it carried of the stored token.
    std::vector<std::pair<std::string, bool>> requests() const {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& seen : tiles_.seen()) {
            auto host = seen.headers.find("Host");
            bool stored = seen.target.find(kStored) != std::string::npos;
            // Looks for the token inside the target and every header value, so it is found
            // wherever it travels, also behind a scheme prefix.
            for (const auto& [name, value] : seen.headers) stored = stored || value.find(kStored) != std::string::npos;
            // The port is cut off, so "localhost:8080" becomes "localhost". A request without a
            // Host header is listed under an empty name.
            out.emplace_back(host == seen.headers.end() ? "" : host->second.substr(0, host->second.find(':')), stored);
        }
        return out;
    }

    static constexpr const char* kStored = "stored-secret-0123456789";
    core::testing::TileServer tiles_;
    testing::AppHarness harness_;
    core::HttpSource registered_;
    std::string png_;
};

TEST_F(MapPreviewCredentialTest, TheStoredTokenGoesOnlyToTheRegisteredAddress) {
    using Requests = std::vector<std::pair<std::string, bool>>;
    auto moved = registered_;
    // Only the address changes; the authentication still names the registered origin.
    moved.urlTemplate = at_host("127.0.0.1").urlTemplate;
    auto moved_bound = moved;
    // The binding is changed to agree with the new address, so a check that merely compared the
    // two fields of the call would let this one through.
    moved_bound.authentication->origin = "http://127.0.0.1:" + std::to_string(tiles_.port());
    // The source's own host and another one behind "{s}": the primary origin is still the
    // registered one.
    auto sharded = registered_;
    sharded.urlTemplate = "http://{s}:" + std::to_string(tiles_.port()) + "/own/{z}/{x}/{y}.png";
    sharded.subdomains = {"localhost", "other"};
    auto unbound = moved;
    // No authentication is left in the description, so a token can come only from the credential
    // passed with the call.
    unbound.authentication.reset();
    // seen lists the requests expected for the case; an empty list means that the refusal must
    // come before anything is sent.
    struct Case {
        std::string name;
        json::Object args;
        bool ok;
        Requests seen;
    };
    const json::Value use_stored = json::object({{"mode", "bearerToken"}, {"token", ""}});
    // This token differs from the stored one, so its request is listed with false: the flag tells
    // of the stored token only, not of whether the request carried any.
    const json::Value typed = json::object({{"mode", "bearerToken"}, {"token", "typed-for-this-call"}});
    const Case cases[] = {
        {"saved id", {{"sourceId", "keyed"}}, true, {{"localhost", true}}},
        {"the registered description", {{"endpoint", json::to_value(registered_)}}, true, {{"localhost", true}}},
        {"saved id on another host", {{"endpoint", json::to_value(moved)}}, false, {}},
        {"saved id on another host, binding moved along", {{"endpoint", json::to_value(moved_bound)}}, false, {}},
        {"saved id with a second shard host (tile 2/2 picks it)", {{"endpoint", json::to_value(sharded)}}, false, {}},
        {"stored token asked for another host", {{"endpoint", json::to_value(unbound)}, {"credential", use_stored}}, false, {}},
        {"a typed token goes where the call says", {{"endpoint", json::to_value(unbound)}, {"credential", typed}}, true,
         {{"127.0.0.1", false}}},
        {"another host without authentication", {{"endpoint", json::to_value(unbound)}}, true, {{"127.0.0.1", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's record grows over all the cases, so each case compares only what was added
        // after this point.
        const std::size_t before = tiles_.seen().size();
        json::Object args = c.args;
        args.emplace("z", 3);
        // The case name chooses the tile: a name containing "shard" gets column 2, the others
        // column 1. Renaming a case can therefore change what it tests.
        args.emplace("x", c.name.find("shard") != std::string::npos ? 2 : 1);
        args.emplace("y", 2);
        auto reply = harness_.call("map_preview_tile", json::Value(std::move(args)));
        // A successful reply is a whole image in base64, so only its start is printed on failure.
        EXPECT_EQ(reply.ok, c.ok) << reply.json.substr(0, 160);
        auto all = requests();
        EXPECT_EQ(Requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.seen);
    }
}

}  // namespace
}  // namespace tellan::app
