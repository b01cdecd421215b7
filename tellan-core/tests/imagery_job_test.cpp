#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/tile_grid.hpp"
#include "gdal_tools.hpp"
#include "tile_server_fixture.hpp"

using namespace std::chrono_literals;
using tellan::core::testing::TestFormat;
using tellan::core::testing::TileServer;
using tellan::core::testing::test_image;
namespace stdfs = std::filesystem;

namespace tellan::core {
namespace {

// A 3 × 3 block of zoom-5 tiles and the 2 × 2 block of zoom 4 covering it.
const std::array<double, 4> kJobBounds{10.5, 45.1, 31.5, 60.6};

// Output goes below root_/work and the cache below root_/cache, so a search for leftover staging
// folders sees nothing of the cache. Tests steer the running server and job through the atomic
// flags.
class ImageryJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random name keeps tests that run at the same time out of each other's folders.
        root_ = stdfs::temp_directory_path() / ("imagery-job-" + random_uuid_v4());
        stdfs::create_directories(root_ / "work");
        server_.on("/tiles", [](const ::tellan::testing::Request&, ::tellan::testing::Response&) {});
        for (std::uint8_t z : {4, 5}) {
            auto grid = tile_range_for_bounds(kJobBounds, z, 256).value();
            grids_.push_back(grid);
            for (auto x = grid.xMin; x <= grid.xMax; ++x)
                for (auto y = grid.yMin; y <= grid.yMax; ++y) {
                    const auto path = "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
                    // The last argument differs between the tiles of a grid, since a grid spans
                    // fewer than 7 rows: column 16, row 9 gives 121 and column 17, row 9 gives
                    // 128.
                    const auto body = test_image(TestFormat::png, 256, x * 7 + y);
                    server_.on(path, [this, body](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                        // The flag is read when a request is handled, so a test can slow the
                        // server halfway through a job. The counter rises after the sleep and
                        // therefore counts slow answers that have run their full delay, not those
                        // still held.
                        if (slow_) {
                            std::this_thread::sleep_for(2s);
                            ++slow_answers_;
                        }
                        res.set_content(body, "image/png");
                    });
                }
        }
    }
    void TearDown() override { stdfs::remove_all(root_); }

    // Job id and output name are separate: the same id finds the tiles an earlier run stored,
    // while a new name gives a new bundle. Runs point at the fixture's cancel and pause flags, so
    // a test that sets one must clear it before the next run.
    ImageryRun run(const std::string& job_id, const std::string& out) {
        ImageryRun r;
        r.source.id = "fixture";
        r.source.name = "Fixture tiles";
        r.source.attribution = "fixture";
        r.source.urlTemplate = server_.url("/{z}/{x}/{y}.png");
        r.source.networkPolicy = NetworkPolicy::user_trusted_http;
        r.request.sourceName = r.source.name;
        r.request.tileGrids = grids_;
        r.request.wantsMbtiles = true;
        r.request.tileFormats = {TileFormat::gpkg, TileFormat::tiles};
        r.request.outputDirectory = root_ / "work" / out;
        r.request.timeLimit = 1h;
        r.request.bounds = kJobBounds;
        r.request.maxTiles = 1000;
        r.request.maxDecodedRgbaBytes = 1ull << 32;
        r.cancel = &cancel_;
        r.pause = &pause_;
        // The last field is the plan hash, a placeholder of 64 characters; a test that wants
        // another plan replaces it.
        r.cache = JobCacheBinding{root_ / "cache", job_id, std::string(64, 'e')};
        r.sink = [this](const AcquisitionEvent& e) -> CoreResult<void> {
            // Events of successive runs pile up in one list, so a test that counts them must do so
            // before a second run or clear it.
            events_.push_back(e);
            return {};
        };
        return r;
    }
    // 4 tiles at zoom 4 and 9 at zoom 5, 13 in all.
    std::uint64_t tile_count() const {
        std::uint64_t n = 0;
        for (const auto& g : grids_) n += g.tileCount;
        return n;
    }
    // Staging folders are looked for in the output folder's parent, by their name prefix.
    static bool no_staging(const stdfs::path& dir) {
        for (const auto& e : stdfs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(kStagingPrefix)) return false;
        return true;
    }

    TileServer server_;
    stdfs::path root_;
    std::vector<PlanTileGrid> grids_;
    // Atomic because the server's handlers and the helper threads of some tests use them while the
    // job runs.
    std::atomic<bool> cancel_{false}, pause_{false}, slow_{false};
    std::atomic<int> slow_answers_{0};
    std::vector<AcquisitionEvent> events_;
};

// The two ids differ in their first character only, which is enough to make them separate jobs.
const std::string kImageryJobA = "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";
const std::string kImageryJobB = "1b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";

TEST_F(ImageryJobTest, PublishesAVerifiedBundleInEveryTileContainer) {
    auto r = run(kImageryJobA, "bundle");
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->id, "tellan-agent-job-" + kImageryJobA);
    EXPECT_EQ(manifest->quality.status, "complete");
    EXPECT_EQ(manifest->quality.missingTiles, 0u);
    std::vector<std::string> ids;
    for (const auto& a : manifest->assets) ids.push_back(a.id);
    // The list is in manifest order: MBTiles comes before the formats given in tileFormats.
    EXPECT_EQ(ids, (std::vector<std::string>{"imagery-mbtiles", "imagery-gpkg", "raw-tiles-index"}));
    auto verified = verify_bundle(r.request.outputDirectory);
    ASSERT_TRUE(verified) << verified.error();
    // The manifest read back from disk must equal the one the job returned, so no field may be
    // lost in writing or parsing.
    EXPECT_EQ(*verified, *manifest);
    EXPECT_TRUE(no_staging(root_ / "work"));
    // Exactly one request for each tile: 13 hits, with no repeat for the second or third
    // container.
    EXPECT_EQ(server_.total_hits(), static_cast<int>(tile_count()));

    // Progress counts every tile; the stages frame each zoom level and the export.
    std::vector<std::uint64_t> completed;
    int stages = 0;
    for (const auto& e : events_) {
        if (e.kind == AcquisitionEvent::Kind::progress) completed.push_back(e.completed);
        stages += e.kind == AcquisitionEvent::Kind::stage;
    }
    // One progress event for each tile, and the last one carries the full count.
    ASSERT_EQ(completed.size(), tile_count());
    EXPECT_EQ(completed.back(), tile_count());
    EXPECT_EQ(stages, 3);

    // A second job of another plan on the same source is served by the shared cache.
    events_.clear();
    auto other = run(kImageryJobB, "bundle-b");
    // Both job id and plan hash now differ from the first run, yet the server's hit count must
    // stay at 13.
    other.cache->plan_hash = std::string(64, 'f');
    ASSERT_TRUE(execute_imagery_job(other));
    EXPECT_EQ(server_.total_hits(), static_cast<int>(tile_count()));

    // Tampering with a published file is found.
    std::ofstream(r.request.outputDirectory / "imagery.mbtiles", std::ios::app) << "x";
    // The stream in the line above is a temporary, so it is closed and its byte written before the
    // check reads the file.
    auto tampered = verify_bundle(r.request.outputDirectory);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message, "Asset hash or length mismatch: imagery.mbtiles");
}

TEST_F(ImageryJobTest, MissingTilesMakeAPartialBundle) {
    // Index 1 is zoom 5, the second level SetUp adds. Two opposite corners of its block are taken
    // away, one with 404 and one with 410, and both must count as missing rather than fail the
    // job.
    const auto& g = grids_[1];
    server_.answer("/5/" + std::to_string(g.xMin) + "/" + std::to_string(g.yMin) + ".png", 404, "", "");
    server_.answer("/5/" + std::to_string(g.xMax) + "/" + std::to_string(g.yMax) + ".png", 410, "", "");
    auto r = run(kImageryJobA, "partial");
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->quality.status, "partial");
    EXPECT_EQ(manifest->quality.missingTiles, 2u);
    ASSERT_EQ(manifest->quality.missing.size(), 2u);
    // The tile at the lowest column and row is reported first.
    EXPECT_EQ(manifest->quality.missing[0], (MissingTile{5, g.xMin, g.yMin}));
    EXPECT_TRUE(manifest->quality.warnings.back().starts_with("2 tile(s) were unavailable"));
    EXPECT_TRUE(verify_bundle(r.request.outputDirectory)) << verify_bundle(r.request.outputDirectory).error();
}

// The uncompressed GeoTIFF, written tile by tile as tiles arrive, carries the digest of the
// file as published and the pixels the strip writer gives the same tiles (here compressed).
TEST_F(ImageryJobTest, GeoTiffWrittenAsTilesArriveMatchesTheStripWriter) {
    // One absent tile makes both writers deal with a gap, so the comparison covers the pixels they
    // put there as well.
    const auto& g = grids_[1];
    server_.answer("/5/" + std::to_string(g.xMin + 1) + "/" + std::to_string(g.yMin) + ".png", 404, "", "");
    // Compression stays at its default here and is set to deflate for the other run; that choice
    // decides which writer is used.
    auto placed = run(kImageryJobA, "placed");
    placed.request.wantsGeotiff = true;
    placed.request.buildPyramid = true;
    auto manifest = execute_imagery_job(placed);
    ASSERT_TRUE(manifest) << manifest.error();
    auto verified = verify_bundle(placed.request.outputDirectory);
    ASSERT_TRUE(verified) << verified.error();
    auto strips = run(kImageryJobB, "strips");
    strips.request.wantsGeotiff = true;
    strips.request.buildPyramid = true;
    strips.request.compression = TiffCompression::deflate;
    ASSERT_TRUE(execute_imagery_job(strips));
    int rasters = 0;
    for (const auto& asset : manifest->assets) {
        if (asset.mimeType != "image/tiff") continue;
        ++rasters;
        const auto file = placed.request.outputDirectory / asset.path;
        // The digest in the manifest must match the finished file, though its tiles were written
        // in arrival order and overviews were asked for.
        EXPECT_EQ(asset.sha256, sha256_hex(tellan::fs::read_file(file).value()));
        // GDAL's checksums are taken over decoded pixels, so files that differ in compression can
        // still be compared.
        EXPECT_EQ(testing::gdal_checksums(file), testing::gdal_checksums(strips.request.outputDirectory / asset.path))
            << asset.path;
    }
    // One GeoTIFF for each zoom level. Without the count, a manifest with no GeoTIFF would skip
    // the loop and pass.
    EXPECT_EQ(rasters, static_cast<int>(grids_.size()));
}

TEST_F(ImageryJobTest, PauseStopsQuicklyAndResumeFetchesOnlyTheRest) {
    auto r = run(kImageryJobA, "paused");
    // A GeoTIFF is written alongside the download: its writer waits for rows that never come.
    r.request.wantsGeotiff = true;
    // The first tiles come at once, then every answer is slow.
    std::atomic<int> done{0};
    // Replaces the fixture's sink, so events_ stays empty in this run. The fifth finished tile
    // turns the server slow.
    r.sink = [&](const AcquisitionEvent& e) -> CoreResult<void> {
        if (e.kind == AcquisitionEvent::Kind::progress && ++done == 5) slow_ = true;
        return {};
    };
    // With one download at a time, the sixth request is the one held by the slow server, and five
    // tiles are finished when the pause comes.
    r.concurrency = 1;
    std::thread pauser([&] {
        while (!slow_) std::this_thread::sleep_for(5ms);
        // A slow answer is in flight when the pause comes.
        while (server_.total_hits() < 6) std::this_thread::sleep_for(5ms);
        // Set while that request waits out its two seconds.
        pause_ = true;
    });
    auto first = execute_imagery_job(r);
    // Read before the join, directly after the job returns. Zero means the held request had not
    // finished its delay, so the job did not wait for it.
    const int slow_answered_at_stop = slow_answers_.load();
    pauser.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, "PAUSED");
    // The pause does not wait for the answer in flight: the job is back while it is held.
    EXPECT_EQ(slow_answered_at_stop, 0);
    EXPECT_FALSE(stdfs::exists(r.request.outputDirectory));
    EXPECT_TRUE(no_staging(root_ / "work"));
    // The baseline for the resumed run. It must add 13 - 5 = 8 requests: the tiles never asked for
    // and the one that was cut off.
    const int fetched = server_.total_hits();

    slow_ = false;
    // Both runs watch the same flag; left set, it would pause the resumed job as well.
    pause_ = false;
    // The same job id leads back to the tiles stored before the pause.
    auto resumed = run(kImageryJobA, "paused");
    resumed.request.wantsGeotiff = true;
    auto manifest = execute_imagery_job(resumed);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(std::count_if(manifest->assets.begin(), manifest->assets.end(),
                            [](const Asset& a) { return a.mimeType == "image/tiff"; }),
              static_cast<long>(grids_.size()));
    // Tiles saved before the pause are not asked for again (the one cut off in flight is).
    EXPECT_EQ(server_.total_hits() - fetched, static_cast<int>(tile_count()) - 5);
}

TEST_F(ImageryJobTest, RefusalsAndFailuresAreCoded) {
    // Each case changes a run that would otherwise succeed. A null message means that only the
    // code is checked.
    struct Case {
        const char* name;
        std::function<void(ImageryRun&)> change;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"concurrency 0", [](ImageryRun& r) { r.concurrency = 0; }, "INVALID_SPEC",
         "Download concurrency must be between 1 and 100"},
        {"concurrency 101", [](ImageryRun& r) { r.concurrency = 101; }, "INVALID_SPEC",
         "Download concurrency must be between 1 and 100"},
        {"reprojection", [](ImageryRun& r) {
             // The tile containers are switched off, leaving a GeoTIFF in another coordinate
             // system as the sole output. No reprojection callback is set, so the job cannot
             // deliver it.
             r.request.targetCrs = "EPSG:4326";
             r.request.wantsMbtiles = false;
             r.request.tileFormats = {};
             r.request.wantsGeotiff = true;
         },
         "GIS_SKILL_NOT_INSTALLED", "请先安装栅格转换技能，再导出指定坐标系"},
        {"cache only, empty cache", [](ImageryRun& r) { r.request.cacheOnly = true; }, "SOURCE_UNAVAILABLE",
         "No imagery tiles were available for the approved plan"},
        {"refused source", [&](ImageryRun& r) { r.source.urlTemplate = server_.url("/denied/{z}/{x}/{y}.png"); },
         "SOURCE_UNAUTHORIZED", nullptr},
        // The containers keep a PNG as served without its pixels, but a tile that does not
        // decode is still refused.
        {"undecodable tile", [&](ImageryRun& r) { r.source.urlTemplate = server_.url("/damaged/{z}/{x}/{y}.png"); },
         "INVALID_TILE", nullptr},
        {"history source", [](ImageryRun& r) {
             r.source.urlTemplate = "tellan-earth-history://" + std::string(64, 'a') + "/{z}/{x}/{y}";
         },
         "HISTORY_CONTEXT_UNAVAILABLE", nullptr},
    };
    {
        // A 256-pixel PNG whose image data is no deflate stream, its checksums right.
        auto chunk = [](const std::string& type, const std::string& body) {
            auto be32 = [](std::uint32_t v) {
                return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                                   static_cast<char>(v)};
            };
            const std::string typed = type + body;
            return be32(static_cast<std::uint32_t>(body.size())) + typed +
                   be32(static_cast<std::uint32_t>(
                       ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
        };
        // Explicit lengths keep the zero bytes that a plain literal would end at. The header gives
        // 0, 0, 1, 0 = 256 for width and height. In the data, 78 9c is a valid zlib header, but
        // the 0xff after it announces the reserved block type 3, so inflating fails at the first
        // block.
        const std::string damaged = std::string("\x89PNG\r\n\x1a\n", 8) +
                                    chunk("IHDR", std::string("\0\0\1\0\0\0\1\0\x08\x06\0\0\0", 13)) +
                                    chunk("IDAT", "\x78\x9c" + std::string(64, '\xff')) + chunk("IEND", "");
        for (const auto& grid : grids_)
            for (auto x = grid.xMin; x <= grid.xMax; ++x)
                for (auto y = grid.yMin; y <= grid.yMax; ++y)
                    server_.answer("/damaged/" + std::to_string(grid.zoom) + "/" + std::to_string(x) + "/" +
                                       std::to_string(y) + ".png",
                                   200, "image/png", damaged);
    }
    // The two rules cover both tiles in the first column of zoom 4.
    server_.answer("/denied/4/8/5.png", 403, "", "");
    server_.answer("/denied/4/8/4.png", 403, "", "");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(kImageryJobA, "refused-" + std::to_string(++n));
        // The case number replaces the first character, so each case has its own job id and cache
        // folder. The id keeps its 36 characters for up to nine cases; a tenth would make it
        // longer.
        r.cache->job_id = std::to_string(n) + kImageryJobA.substr(1);
        c.change(r);
        auto result = execute_imagery_job(r);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        if (c.message) {
            EXPECT_EQ(result.error().message, c.message);
        }
        // Whatever stopped the job, neither an output folder nor a staging folder may remain.
        EXPECT_FALSE(stdfs::exists(r.request.outputDirectory));
        EXPECT_TRUE(no_staging(root_ / "work"));
    }
}

TEST_F(ImageryJobTest, AFolderThatAppearsIsNeverReplaced) {
    auto r = run(kImageryJobA, "taken");
    r.sink = [&](const AcquisitionEvent& e) -> CoreResult<void> {
        // Creates the folder at the third tile, after the job has started and long before it can
        // publish.
        if (e.kind == AcquisitionEvent::Kind::progress && e.completed == 3) stdfs::create_directories(r.request.outputDirectory);
        return {};
    };
    auto result = execute_imagery_job(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "OUTPUT_CONFLICT");
    EXPECT_EQ(result.error().message, "Output directory appeared during processing");
    // The foreign folder must still be empty: the job neither removes it nor puts files in it.
    EXPECT_TRUE(stdfs::is_empty(r.request.outputDirectory));
    EXPECT_TRUE(no_staging(root_ / "work"));
}

TEST_F(ImageryJobTest, KilledMidDownloadLeavesOnlyGoodCacheRowsAndResumes) {
    auto r = run(kImageryJobA, "killed");
    r.concurrency = 2;
    // The child runs the job while the server's threads exist only in the parent. Hits are
    // therefore counted here, and setting slow_ here affects the answers the child receives.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the fixture's cleanup, which would delete the folders
    // the parent goes on to inspect.
    if (child == 0) {
        (void)execute_imagery_job(r);
        ::_exit(0);
    }
    // The first zoom level (4 tiles) is stored and indexed; then answers slow down so that
    // the kill lands while the next level is downloading.
    while (server_.total_hits() < 6) std::this_thread::sleep_for(1ms);
    slow_ = true;
    // Short against the 2 seconds a slow answer takes, so requests that arrived after the switch
    // are still being held when the kill comes.
    std::this_thread::sleep_for(300ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Shows that the signal ended the child. Had it finished first, it would have exited normally
    // and the rest would prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    slow_ = false;
    // Staging folders are not checked here, as a killed process gets no chance to remove its own.
    EXPECT_FALSE(stdfs::exists(r.request.outputDirectory));

    // Every row names a file whose bytes match it.
    const auto folder = root_ / "cache" / kImageryJobA;
    // The database is opened directly, without the job's own cache code, so the rows are seen as
    // the kill left them.
    auto db = sqlite::Database::open(folder / "tiles.sqlite").value();
    auto rows = db.prepare("SELECT zoom,x,y,bytes,sha256 FROM tiles").value();
    int indexed = 0;
    while (rows.step().value()) {
        ++indexed;
        // The file name follows from the row's keys: zoom 4, column 8, row 5 is z4-x8-y5.png.
        const auto file = folder / ("z" + std::to_string(rows.column_int64(0)) + "-x" + std::to_string(rows.column_int64(1)) +
                                    "-y" + std::to_string(rows.column_int64(2)) + ".png");
        auto bytes = tellan::fs::read_file(file);
        ASSERT_TRUE(bytes) << file;
        EXPECT_EQ(static_cast<std::int64_t>(bytes->size()), rows.column_int64(3));
        EXPECT_EQ(sha256_hex(*bytes), rows.column_text(4));
    }
    // The zoom-4 level alone gives 4 rows; how many more there are depends on timing. The lower
    // limit also keeps an empty table from passing.
    EXPECT_GE(indexed, 4);
    // The same id and output name as the killed run, so this job must cope with whatever it left
    // behind.
    auto resumed = run(kImageryJobA, "killed");
    auto manifest = execute_imagery_job(resumed);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_TRUE(verify_bundle(resumed.request.outputDirectory));
}

// A stand-in historical-imagery service: `answer` gives each tile's reply.
struct HistoryStandIn {
    std::function<HistoryService::TileAnswer(std::uint8_t, std::uint32_t, std::uint32_t)> answer;
    std::expected<json::Value, std::string> selection = json::object({{"cells", json::Array{}}, {"snapshot", "s"}});
    std::vector<std::function<void(HistoryService::TileAnswer)>> held;  // tiles left unanswered
    std::vector<std::array<std::uint32_t, 3>> selected;
    // Atomic because the pausing thread polls it while the job calls the service.
    std::atomic<int> asked{0};

    HistoryService service() {
        HistoryService s;
        s.tile_fetch = [this](const std::string&, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                              const http::Client&, std::function<void(HistoryService::TileAnswer)> reply) {
            ++asked;
            // push_back returns void, so this stores the callback and leaves in one statement
            // without replying.
            if (!answer) return held.push_back(std::move(reply));
            // Answers from another thread, as the real client does.
            std::thread([reply = std::move(reply), a = answer(z, x, y)] { reply(a); }).join();
        };
        s.select = [this](const std::string&, const std::vector<std::array<std::uint32_t, 3>>& tiles) {
            // Keeps the tile list as it was passed, so a test can check its order.
            selected = tiles;
            return selection;
        };
        return s;
    }
};

TEST_F(ImageryJobTest, HistoricalTilesComeFromTheHistoryService) {
    auto history_run = [&](const std::string& out, HistoryStandIn& stand_in) {
        auto r = run(kImageryJobA, out);
        r.cache.reset();
        r.source.urlTemplate = "tellan-earth-history://" + std::string(64, 'a') + "/{z}/{x}/{y}";
        r.source.networkPolicy = NetworkPolicy::public_https;
        r.history = stand_in.service();
        return r;
    };
    const auto tile = test_image(TestFormat::png, 256, 3);
    const auto big = test_image(TestFormat::png, 512, 3);

    // Only the first member is given; the selection keeps its default, a small JSON object that
    // ends up in the bundle.
    HistoryStandIn good{[&](std::uint8_t, std::uint32_t, std::uint32_t) { return HistoryService::TileAnswer(tile); }};
    auto r = history_run("history", good);
    auto manifest = execute_imagery_job(r);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(server_.total_hits(), 0);
    EXPECT_EQ(manifest->assets.back().id, "google-earth-history-0");
    EXPECT_EQ(manifest->assets.back().path, "google-earth-history-0.json");
    EXPECT_TRUE(manifest->quality.warnings.back().starts_with("Google Earth history index dates"));
    EXPECT_EQ(tellan::fs::read_file(r.request.outputDirectory / "google-earth-history-0.json").value(),
              "{\n  \"cells\": [],\n  \"snapshot\": \"s\"\n}");
    // Every plan tile, grid by grid, row by row, as (x, zoom, y).
    ASSERT_EQ(good.selected.size(), tile_count());
    // Columns run fastest: (8, 4, 4) is followed by (9, 4, 4), with the zoom in the middle.
    EXPECT_EQ(good.selected[0], (std::array<std::uint32_t, 3>{grids_[0].xMin, 4, grids_[0].yMin}));
    EXPECT_EQ(good.selected[1], (std::array<std::uint32_t, 3>{grids_[0].xMin + 1, 4, grids_[0].yMin}));
    EXPECT_TRUE(verify_bundle(r.request.outputDirectory));

    struct Case {
        const char* name;
        std::function<HistoryService::TileAnswer(std::uint8_t, std::uint32_t, std::uint32_t)> answer;
        // Empty keeps the default selection; otherwise the text becomes the error that `select`
        // returns after the tiles were answered.
        std::string selection_error;
        const char* code;
    };
    const Case cases[] = {
        {"another tile size", [&](auto, auto, auto) { return HistoryService::TileAnswer(big); }, "", "INVALID_TILE"},
        {"one tile of another size",
         [&](std::uint8_t z, std::uint32_t x, std::uint32_t y) {
             // Twelve of the 13 tiles are regular; the last one of zoom 5 alone must make the job
             // fail.
             const bool odd = z == 5 && x == grids_[1].xMax && y == grids_[1].yMax;
             return HistoryService::TileAnswer(odd ? big : tile);
         },
         "", "INVALID_TILE"},
        {"not an image", [](auto, auto, auto) { return HistoryService::TileAnswer("<html>"); }, "", "SOURCE_FORMAT"},
        {"no data anywhere",
         [](auto, auto, auto) { return HistoryService::TileAnswer(std::unexpected("EARTH_NO_DATA: none")); }, "",
         "SOURCE_TIME_UNAVAILABLE"},
        {"network", [](auto, auto, auto) { return HistoryService::TileAnswer(std::unexpected("EARTH_NETWORK: down")); },
         "", "SOURCE_NETWORK"},
        {"selection fails", [&](auto, auto, auto) { return HistoryService::TileAnswer(tile); },
         "EARTH_PLAN: frozen tile selection changed", "HISTORY_CONTEXT_UNAVAILABLE"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryStandIn stand_in{c.answer};
        // The service's lambda reads this member when it is called, so it can still be changed
        // after construction, as long as the job has not started.
        if (!c.selection_error.empty()) stand_in.selection = std::unexpected(c.selection_error);
        auto failed = history_run("history-" + std::to_string(++n), stand_in);
        auto result = execute_imagery_job(failed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_FALSE(stdfs::exists(failed.request.outputDirectory));
        EXPECT_TRUE(no_staging(root_ / "work"));
    }

    // A pause while the service has not answered ends the run at the next poll.
    HistoryStandIn silent{nullptr};
    auto paused = history_run("history-paused", silent);
    std::jthread pauser([&] {
        while (silent.asked.load() < 1) std::this_thread::yield();
        pause_ = true;
    });
    auto result = execute_imagery_job(paused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "PAUSED");
    EXPECT_FALSE(stdfs::exists(paused.request.outputDirectory));
    // These replies are called after the job has returned, so a reply callback must not depend on
    // anything that ended with the run.
    for (auto& reply : silent.held) reply(HistoryService::TileAnswer(tile));  // late answers go nowhere
}

TEST(ImageryCompositing, SourceOverWithStraightAlpha) {
    struct Case {
        std::array<std::uint8_t, 4> base, overlay, result;
    };
    // In the first case the overlay covers 128/255 of the pixel: red is 255 x 127/255 = 127 and
    // blue 255 x 128/255 = 128. An opaque overlay replaces the base and a fully transparent one
    // leaves it alone. Over a transparent base the overlay keeps its colour and alpha, and two
    // transparent pixels give zeros, the case where dividing by the resulting alpha would be a
    // division by zero.
    const Case cases[] = {
        {{255, 0, 0, 255}, {0, 0, 255, 128}, {127, 0, 128, 255}},
        {{10, 20, 30, 255}, {1, 2, 3, 255}, {1, 2, 3, 255}},
        {{10, 20, 30, 200}, {1, 2, 3, 0}, {10, 20, 30, 200}},
        {{10, 20, 30, 0}, {90, 80, 70, 128}, {90, 80, 70, 128}},
        {{10, 20, 30, 0}, {90, 80, 70, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        RgbaImage base{1, 1, {c.base.begin(), c.base.end()}};
        RgbaImage overlay{1, 1, {c.overlay.begin(), c.overlay.end()}};
        // The result is written into `base`; the overlay is only the second input.
        composite_over(base, overlay);
        EXPECT_EQ(base.pixels, (std::vector<std::uint8_t>{c.result.begin(), c.result.end()}));
    }
}

}  // namespace
}  // namespace tellan::core
