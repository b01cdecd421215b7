/*
 * Exercises the tile cache on disk: a folder for each job with tile files and a SQLite index, and
 * beside it a shared cache that keeps image bytes as blobs named by their digest. A store writes
 * the file at once or behind the caller, and its row appears in the index with the next flush. A
 * lookup verifies the job's own entry first and then falls back to the shared cache. The tests
 * watch this from outside by opening the databases on connections of their own, and by damaging
 * files and tables between calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tellan/base/digest.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tile_server_fixture.hpp"

using tellan::core::testing::TestFormat;
using tellan::core::testing::test_image;
namespace stdfs = std::filesystem;

namespace tellan::core {
namespace {

const std::string kCachePlanHash(64, 'a');
const std::string kJob = "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";

class TileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("tile-cache-" + random_uuid_v4());
        stdfs::create_directories(root_);
        source_.id = "osm-like";
        source_.name = "Tiles";
        source_.urlTemplate = "https://tiles.example.com/{z}/{x}/{y}.png";
    }
    void TearDown() override { stdfs::remove_all(root_); }

    // Braced initializers are evaluated left to right, so root_ / job has read the name before the
    // last element gives it away.
    TileCacheConfig config(std::string job = kJob, std::string hash = kCachePlanHash) {
        return {root_ / job, std::move(hash), std::move(job)};
    }
    PlanTileCache open(std::vector<OverlaySourceRef> overlays = {}, std::string job = kJob, bool stale = false) {
        auto cache = PlanTileCache::open(config(job), source_, overlays, stale);
        EXPECT_TRUE(cache) << cache.error();
        return std::move(*cache);
    }
    // Looks for names left over from unfinished writes. Tests expect none, even after a store that
    // failed.
    static std::vector<stdfs::path> temp_files(const stdfs::path& dir) {
        std::vector<stdfs::path> out;
        for (const auto& e : stdfs::recursive_directory_iterator(dir))
            if (e.path().filename().string().starts_with(".tile-") || e.path().filename().string().starts_with(".tmp"))
                out.push_back(e.path());
        return out;
    }
    // Uses a separate connection, so it sees committed rows and not what the cache still holds in
    // its queue.
    static std::int64_t count(const stdfs::path& db, const char* sql) {
        auto conn = sqlite::Database::open(db).value();
        auto stmt = conn.prepare(sql).value();
        EXPECT_TRUE(stmt.step().value());
        return stmt.column_int64(0);
    }

    stdfs::path root_;
    HttpSource source_;
};

TEST_F(TileCacheTest, OpeningChecksTheFolderAndTheBinding) {
    struct Case {
        const char* name;
        TileCacheConfig config;
        const char* message;
    };
    stdfs::create_directories(root_ / "real");
    stdfs::create_symlink(root_ / "real", root_ / "link");
    // Each case spoils one thing and keeps the rest valid, so the refusal can be put down to that
    // one field.
    const Case refused[] = {
        {"relative", {"cache/" + kJob, kCachePlanHash, kJob}, "Cache path or plan hash is invalid"},
        {"dot-dot", {root_ / ".." / kJob, kCachePlanHash, kJob}, "Cache path or plan hash is invalid"},
        {"short hash", {root_ / kJob, std::string(63, 'a'), kJob}, "Cache path or plan hash is invalid"},
        {"not hex", {root_ / kJob, std::string(63, 'a') + "g", kJob}, "Cache path or plan hash is invalid"},
        {"job id", {root_ / kJob, kCachePlanHash, "job-1"}, "Cache path or plan hash is invalid"},
        {"symlink", {root_ / "link", kCachePlanHash, kJob}, "Cache root must not be a symlink"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto cache = PlanTileCache::open(c.config, source_, {}, false);
        ASSERT_FALSE(cache);
        EXPECT_EQ(cache.error().code, "INVALID_CACHE");
        EXPECT_EQ(cache.error().message, c.message);
    }
    // The three spellings open the same folder in turn. The later ones meet the binding left by
    // the first, so how the job id is written must not be part of what is compared.
    for (const char* id : {"0B6A2F4E1D774B8F9D7A0C1E2F3A4B5C", "{0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c}",
                           "urn:uuid:0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c"})
        EXPECT_TRUE(PlanTileCache::open({root_ / "forms", kCachePlanHash, id}, source_, {}, false)) << id;

    const std::vector<OverlaySourceRef> overlays{{"labels", "r1"}, {"roads", "r2"}};
    { auto first = open(overlays); }
    EXPECT_EQ(count(root_ / kJob / "tiles.sqlite", "SELECT count(*) FROM metadata WHERE key='binding'"), 1);
    // Reopening with the same plan, source and overlays is accepted; this is how a job resumes on
    // its earlier tiles.
    EXPECT_TRUE(PlanTileCache::open(config(), source_, overlays, false));
    struct Stale {
        const char* name;
        std::string hash;
        HttpSource source;
        std::vector<OverlaySourceRef> overlays;
    };
    auto other_source = source_;
    other_source.tileSize = 512;
    // The cache holds no tiles yet, and still a different binding is refused. Upper-case hex
    // passes the format check but is compared as text, so it counts as another plan; the same
    // overlays in another order count as another source.
    const Stale stale[] = {
        {"plan", std::string(64, 'b'), source_, overlays},
        {"upper case plan", std::string(64, 'A'), source_, overlays},
        {"source", kCachePlanHash, other_source, overlays},
        {"overlay order", kCachePlanHash, source_, {overlays[1], overlays[0]}},
        {"no overlays", kCachePlanHash, source_, {}},
    };
    for (const auto& c : stale) {
        SCOPED_TRACE(c.name);
        auto cache = PlanTileCache::open(config(kJob, c.hash), c.source, c.overlays, false);
        ASSERT_FALSE(cache);
        EXPECT_EQ(cache.error().code, "PLAN_STALE");
        EXPECT_EQ(cache.error().message, "Tile cache belongs to another plan or source");
    }

    // Tiles without a binding are refused; an emptied cache is bound anew.
    {
        auto conn = sqlite::Database::open(root_ / kJob / "tiles.sqlite").value();
        // Builds a state in which tiles exist but nothing tells which plan they belong to.
        ASSERT_TRUE(conn.exec("DELETE FROM metadata; INSERT INTO tiles VALUES(1,0,0,1,'x')"));
    }
    auto missing = PlanTileCache::open(config(), source_, overlays, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Tile cache metadata is missing");
    {
        auto conn = sqlite::Database::open(root_ / kJob / "tiles.sqlite").value();
        ASSERT_TRUE(conn.exec("DELETE FROM tiles"));
    }
    // With neither tiles nor binding there is nothing to mistake, so another plan hash and an
    // empty overlay list are taken.
    EXPECT_TRUE(PlanTileCache::open(config(kJob, std::string(64, 'c')), source_, {}, false));
}

TEST_F(TileCacheTest, StoresAreIndexedOnlyOnceFlushedAndReadBackVerified) {
    auto cache = open();
    const auto tile = test_image(TestFormat::jpeg, 256, 3);
    ASSERT_TRUE(cache.put(4, 5, 6, tile, true));
    const auto db = root_ / kJob / "tiles.sqlite";
    // The file is already written, but its row waits in the queue. A crash before the flush
    // therefore loses the index entry and does not leave a row without a durable file.
    EXPECT_EQ(count(db, "SELECT count(*) FROM tiles"), 0);
    EXPECT_EQ(cache.queued(), 1u);
    ASSERT_TRUE(cache.flush());
    EXPECT_EQ(count(db, "SELECT count(*) FROM tiles"), 1);
    EXPECT_EQ(count(cache.shared().root() / "index.sqlite", "SELECT count(*) FROM tiles"), 1);
    // The name comes from the position alone: it ends in .png although the bytes are a JPEG, and
    // it is given for a tile that was not stored as well.
    EXPECT_EQ(cache.tile_path(4, 5, 6), root_ / kJob / "z4-x5-y6.png");
    EXPECT_EQ(cache.tile_path(9, 9, 9), root_ / kJob / "z9-x9-y9.png");

    auto hit = cache.get(4, 5, 6, 256).value();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, tile);
    EXPECT_EQ(hit->image.width, 256u);
    // A tile that is absent is a successful lookup with an empty result, not an error.
    EXPECT_FALSE(cache.get(4, 5, 7, 256).value());

    // Sixteen MiB exactly is a tile; a byte more is not.
    const auto png = test_image(TestFormat::png, 256);
    // Zero bytes after the end of the PNG bring it to the limit. The image still decodes, so size
    // is the one thing that differs between this store and the refused one.
    const std::string exact = png + std::string(kMaxTileBodyBytes - png.size(), '\0');
    EXPECT_TRUE(cache.put(1, 0, 0, exact, false));
    auto over = cache.put(1, 0, 1, exact + "x", false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "INVALID_TILE");
    EXPECT_EQ(over.error().message, "Encoded tile exceeds 16 MiB");

    // A store that cannot take the tile's name leaves no temporary file.
    stdfs::create_directories(root_ / kJob / "z2-x0-y0.png" / "inside");
    // A folder with something in it holds the tile's name, so a file cannot be moved into its
    // place.
    auto blocked = cache.put(2, 0, 0, png, false);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "IO_ERROR");
    EXPECT_TRUE(temp_files(root_).empty());
}

// Stores behind the caller reach both caches at the flush, and come back whole; without
// pixels a PNG hit is only proven to decode, other images are decoded all the same. A store
// that fails behind is the answer of the flush and of every later store.
TEST_F(TileCacheTest, StoresBehindTheCallerAreFlushedAndFailuresComeBack) {
    auto cache = open();
    constexpr std::uint32_t kTiles = 80;  // more than the queue holds
    for (std::uint32_t x = 0; x < kTiles; ++x)
        ASSERT_TRUE(cache.put_behind(6, x, 0, test_image(TestFormat::png, 256, x)));
    const auto jpeg = test_image(TestFormat::jpeg, 256, 1);
    ASSERT_TRUE(cache.put_behind(6, 0, 1, jpeg));
    ASSERT_TRUE(cache.flush());
    // The 80 PNG tiles and the one JPEG; waiting for the flush must cover all of them, including
    // those that had not fitted in the queue at first.
    EXPECT_EQ(count(root_ / kJob / "tiles.sqlite", "SELECT count(*) FROM tiles"), kTiles + 1);
    EXPECT_EQ(count(cache.shared().root() / "index.sqlite", "SELECT count(*) FROM tiles"), kTiles + 1);
    for (std::uint32_t x = 0; x < kTiles; ++x) {
        auto hit = cache.get(6, x, 0, 256, false).value();
        ASSERT_TRUE(hit) << x;
        EXPECT_EQ(hit->bytes, test_image(TestFormat::png, 256, x));
        EXPECT_EQ(hit->image.width, 256u);
        // The width is known without pixels, so a caller that needs just the encoded bytes can
        // skip the cost of a full image.
        EXPECT_TRUE(hit->image.pixels.empty());
    }
    auto with_pixels = cache.get(6, 3, 0, 256).value();
    ASSERT_TRUE(with_pixels);
    EXPECT_EQ(with_pixels->image.pixels.size(), 256u * 256 * 4);
    auto jpeg_hit = cache.get(6, 0, 1, 256, false).value();
    ASSERT_TRUE(jpeg_hit);
    EXPECT_EQ(jpeg_hit->image.pixels.size(), 256u * 256 * 4);

    stdfs::create_directories(root_ / kJob / "z7-x0-y0.png" / "inside");
    const auto png = test_image(TestFormat::png, 256);
    ASSERT_TRUE(cache.put_behind(7, 2, 0, png));
    // Accepted although it cannot succeed, because the write happens later. The failure first
    // shows in the flush below.
    ASSERT_TRUE(cache.put_behind(7, 0, 0, png));
    auto flushed = cache.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().code, "IO_ERROR");
    EXPECT_TRUE(cache.get(7, 2, 0, 256).value());  // stored before the failure: indexed
    // The failure stays with the cache: flush has reported it once, and a store at a free position
    // is still refused, before a file is written for it.
    auto later = cache.put_behind(7, 1, 0, png);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, "IO_ERROR");
    EXPECT_TRUE(temp_files(root_).empty());
    EXPECT_FALSE(stdfs::exists(root_ / kJob / "z7-x1-y0.png"));
}

// A background flush indexes its batch while stores go on; its failure comes back with the
// next call, and the rows it could not write are never written afterwards.
TEST_F(TileCacheTest, BackgroundFlushesIndexTheirBatchAndReportFailuresLater) {
    const auto db = root_ / kJob / "tiles.sqlite";
    {
        auto cache = open();
        for (std::uint32_t x = 0; x < 3; ++x) ASSERT_TRUE(cache.put(5, x, 0, test_image(TestFormat::png, 256, x), true));
        ASSERT_TRUE(cache.flush_in_background());
        // The batch leaves the queue when it is handed over, not when it is done, so the store
        // that follows belongs to the next batch.
        EXPECT_EQ(cache.queued(), 0u);
        ASSERT_TRUE(cache.put(5, 3, 0, test_image(TestFormat::png, 256, 3), true));
        ASSERT_TRUE(cache.flush());
        // Three rows from the background batch and one from the later store; the flush has to wait
        // for the first before it can answer for both.
        EXPECT_EQ(count(db, "SELECT count(*) FROM tiles"), 4);
        EXPECT_EQ(count(cache.shared().root() / "index.sqlite", "SELECT count(*) FROM tiles"), 4);
        for (std::uint32_t x = 0; x < 4; ++x) {
            auto hit = cache.get(5, x, 0, 256).value();
            ASSERT_TRUE(hit) << x;
            EXPECT_EQ(hit->bytes, test_image(TestFormat::png, 256, x));
        }

        ASSERT_TRUE(cache.put(5, 4, 0, test_image(TestFormat::png, 256, 4), false));
        // Takes the table away from under the cache, so that writing the row for x=4 must fail.
        ASSERT_TRUE(sqlite::Database::open(db).value().exec("ALTER TABLE tiles RENAME TO gone"));
        // Succeeds because the failure is not known yet. The second call has to wait for the first
        // batch and hands back its error.
        ASSERT_TRUE(cache.flush_in_background());
        auto failed = cache.flush_in_background();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, "IO_ERROR");
        ASSERT_TRUE(sqlite::Database::open(db).value().exec("ALTER TABLE gone RENAME TO tiles"));
        // The error was reported once and is then cleared, unlike a failed put_behind, which is
        // repeated on later stores.
        ASSERT_TRUE(cache.flush());
    }
    // Counted after the cache is closed, so this also covers rows that closing might have written.
    // The tile at x=4 is lost to the index although its table is back.
    EXPECT_EQ(count(db, "SELECT count(*) FROM tiles"), 4);
    EXPECT_EQ(count(db, "SELECT count(*) FROM tiles WHERE x=4"), 0);
}

TEST_F(TileCacheTest, TamperedEntriesAreDroppedAndFallBackToTheSharedCache) {
    const auto good = test_image(TestFormat::png, 256, 1);
    const auto other = test_image(TestFormat::png, 256, 2);
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> tamper;
    };
    // The altered file is a complete image of the right dimensions, so decoding alone would not
    // notice it; it takes a comparison with what was stored. The 512 pixel image also differs in
    // its dimensions.
    const Case cases[] = {
        {"truncated", [](const stdfs::path& p) { stdfs::resize_file(p, stdfs::file_size(p) / 2); }},
        {"altered", [&](const stdfs::path& p) { std::ofstream(p, std::ios::binary) << other; }},
        {"another size", [](const stdfs::path& p) { std::ofstream(p, std::ios::binary) << test_image(TestFormat::png, 512); }},
        {"deleted", [](const stdfs::path& p) { stdfs::remove(p); }},
    };
    std::uint32_t x = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a column of its own, since the cases share one job folder and would
        // otherwise meet each other's rows.
        ++x;
        auto cache = open();
        // Not shared: the lookup misses once the entry is dropped.
        ASSERT_TRUE(cache.put(3, x, 0, good, false));
        ASSERT_TRUE(cache.flush());
        c.tamper(cache.tile_path(3, x, 0));
        // A bad entry is a miss, not an error, and both its file and its row go, so that the tile
        // can simply be fetched again.
        EXPECT_FALSE(cache.get(3, x, 0, 256).value());
        EXPECT_FALSE(stdfs::exists(cache.tile_path(3, x, 0)));
        EXPECT_EQ(count(root_ / kJob / "tiles.sqlite",
                        ("SELECT count(*) FROM tiles WHERE x=" + std::to_string(x)).c_str()),
                  0);
        // Shared: the shared copy answers and is written back.
        ASSERT_TRUE(cache.put(3, x, 1, good, true));
        ASSERT_TRUE(cache.flush());
        c.tamper(cache.tile_path(3, x, 1));
        auto hit = cache.get(3, x, 1, 256).value();
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->bytes, good);
        // The copy written back is a store like others, and its row needs a flush too.
        ASSERT_TRUE(cache.flush());
        EXPECT_EQ(stdfs::file_size(cache.tile_path(3, x, 1)), good.size());
    }
}

TEST_F(TileCacheTest, SharedCacheAcrossJobsAgesAndBlobs) {
    const std::string job_b = "1c6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";
    auto a = open();
    auto b = open({}, job_b);
    auto with_overlays = open({{"labels", "r1"}, {"roads", "r2"}}, "2c6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c");
    auto reordered = open({{"roads", "r2"}, {"labels", "r1"}}, "3c6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c");
    // The shared folder sits beside the job folders and is named by the source, so jobs with other
    // plans meet in it.
    EXPECT_EQ(a.shared().root(), root_ / "shared" / source_fingerprint(source_));
    EXPECT_EQ(a.shared().root(), b.shared().root());
    EXPECT_NE(with_overlays.shared().root(), a.shared().root());
    // Overlays and their order are part of the name. Stacking them the other way could give a
    // different picture, so such tiles must not be mixed.
    EXPECT_NE(with_overlays.shared().root(), reordered.shared().root());

    // Job A downloads; job B of another plan finds the tile without a request.
    const auto tile = test_image(TestFormat::webp, 256, 4);
    ASSERT_TRUE(a.put(5, 1, 1, tile, true));
    ASSERT_TRUE(a.put(5, 1, 2, tile, true));
    ASSERT_TRUE(a.flush());
    // Job B was opened before the tile was stored, so the lookup must read the shared index as it
    // is now and not a copy made at opening.
    auto hit = b.get(5, 1, 1, 256).value();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, tile);
    const auto index = a.shared().root() / "index.sqlite";
    EXPECT_EQ(count(index, "SELECT count(*) FROM tiles"), 2);
    // Two positions hold the same bytes, and the blob is named by its digest, so there are two
    // rows and one file.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(a.shared().root() / "blobs"), stdfs::directory_iterator()), 1);

    struct Age {
        const char* saved_at;
        bool accept_stale;
        bool hit;
    };
    auto& shared = a.shared();
    const auto now = UtcTime::from_unix(1767225600);  // 2026-01-01T00:00:00Z
    // A fixed clock makes the age limit exact to the second, which the real time would not allow.
    shared.set_clock([&] { return now; });
    // An entry is fresh while its age is below 604,800 seconds, that is seven days; at exactly
    // that age it is stale. A date that cannot be read counts as stale, one in the future as
    // fresh, and accept_stale lets the stale ones through.
    const Age ages[] = {
        {"2025-12-25T00:00:01+00:00", false, true},     // 604,799 s
        {"2025-12-25T00:00:00.999+00:00", false, false}, // 604,800 s once the fraction is dropped
        {"2025-12-25T00:00:00+00:00", true, true},
        {"yesterday", false, false},
        {"yesterday", true, true},
        {"2026-02-01 00:00:00Z", false, true},  // from the future
    };
    for (const auto& age : ages) {
        SCOPED_TRACE(age.saved_at);
        auto conn = sqlite::Database::open(index).value();
        ASSERT_TRUE(conn.prepare("UPDATE tiles SET saved_at=?1").value().bind(1, age.saved_at).run());
        auto got = shared.get(5, 1, 1, 256, age.accept_stale);
        // The lookup itself must succeed in every case; age decides merely whether it finds
        // something.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), age.hit);
    }
    {
        auto conn = sqlite::Database::open(index).value();
        // The new date is one day old, so age cannot be the reason for the miss that follows.
        ASSERT_TRUE(conn.exec("UPDATE tiles SET saved_at='2025-12-31T00:00:00+00:00', hash=upper(hash) WHERE y=2"));
    }
    EXPECT_FALSE(shared.get(5, 1, 2, 256, false).value());  // an upper-case digest never matches
    {
        auto conn = sqlite::Database::open(index).value();
        ASSERT_TRUE(conn.exec("UPDATE tiles SET bytes=-1 WHERE y=2"));
    }
    // The digest is still in upper case, yet the answer is now an error and no longer a miss: a
    // negative size means a damaged index, which is not passed off as an absent tile.
    auto negative = shared.get(5, 1, 2, 256, true);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().code, "IO_ERROR");

    // A blob removed by hand is a miss for every position naming it; the rows stay.
    stdfs::remove(shared.root() / "blobs" / sha256_hex(tile));
    // Stale entries are accepted here, so the missing blob is the one reason left for the miss.
    EXPECT_FALSE(shared.get(5, 1, 1, 256, true).value());
    EXPECT_EQ(count(index, "SELECT count(*) FROM tiles"), 2);
    EXPECT_TRUE(temp_files(root_).empty());
}

}  // namespace
}  // namespace tellan::core
