/*
 * Runs the tile cache upkeep code on real folders: path and blob checks, the record of where the
 * cache lies, scanning, verifying, relocating, and merging per-plan tiles into shared caches.
 * Tests build small trees in temporary folders, damage or change them, and compare counts and full
 * messages. Progress callbacks do more than record: they are the hook through which a test
 * cancels, rewrites a file, creates a folder or kills the process in the middle of a run. After a
 * relocation the location record decides which folder is read, so later checks go through
 * cache_location_load.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cache_tree_fixture.hpp"
#include "gdal_tools.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/cache_maintenance/cache_location_store.hpp"
#include "tellan/core/cache_maintenance/cache_maintenance.hpp"
#include "tellan/core/cache_maintenance/cache_migration.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tellan/core/shared_tile_cache.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

namespace fs = std::filesystem;
using testing::make_plan_cache;
using testing::make_shared_cache;
using testing::read_bytes;
using testing::three_tiles;
using testing::Tile;
using testing::tile_png;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

// Job A sorts before job B, and the expected order of caches, reports and warnings below depends
// on that.
constexpr const char* kJobA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kJobB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kFingerprint(64, 'a');
const std::string kSharedKey(64, 'b');

sqlite::Database open_rw(const fs::path& p) { return sqlite::Database::open(p).value(); }

// Gives a UTC timestamp shifted by an SQLite modifier such as "-8 days", in whole seconds and with
// an explicit +00:00 offset.
std::string sqlite_now(const std::string& modifier) {
    auto db = sqlite::Database::open(":memory:").value();
    auto st = db.prepare("SELECT strftime('%Y-%m-%dT%H:%M:%S', 'now', ?1) || '+00:00'").value();
    st.bind(1, modifier);
    EXPECT_TRUE(st.step().value());
    return st.column_text(0);
}

// A cache folder with two per-plan caches and one shared cache, nine tiles in all.
struct CacheTree {
    // Members are initialised in declared order and each path is built from an earlier one, so
    // `dir` has to stay first.
    TempDir dir{"tellan-cache"};
    fs::path data = dir.path() / "data";
    // The constructor creates no file here. The location functions take this path to find the data
    // folder that holds the record and the default cache.
    fs::path ledger = data / "ledger.sqlite";
    fs::path cache = data / "tile-cache";
    CacheTree() {
        fs::create_directories(data);
        // Job A gets a binding and job B none, so both states are present in each test that uses
        // the tree.
        make_plan_cache(cache / kJobA, three_tiles(), "p:" + kFingerprint);
        make_plan_cache(cache / kJobB, three_tiles(), std::nullopt);
        make_shared_cache(cache / "shared" / kSharedKey, three_tiles());
    }
};

// Shared by the runs that are not meant to be cancelled. Setting it would affect later tests in
// the same process.
std::atomic<bool> not_cancelled{false};

TEST(CacheSafety, FoldersFilesAndLinksAtDepth) {
    TempDir dir("tellan-safety");
    // Resolves links in the temporary path itself, so that a link reported below is one this test
    // made.
    const auto root = fs::canonical(dir.path());
    fs::create_directories(root / "a/b/c");
    write_bytes(root / "a/b/c/file", "12345");
    write_bytes(root / "top", "1");
    fs::create_symlink(root / "a", root / "link-to-a");

    // A path with ".." is refused like a relative one, even though it would resolve to an existing
    // folder. A plain file gets the same message as a link.
    const struct {
        fs::path path;
        std::string message;
    } dirs[] = {
        {"relative/path", "缓存目录必须是绝对路径"},
        {root / "a/../a", "缓存目录必须是绝对路径"},
        {root / "top", "缓存目录不能是链接"},
        {root / "link-to-a", "缓存目录不能是链接"},
        {root / "missing", "No such file or directory"},
    };
    for (const auto& d : dirs) {
        auto r = safe_cache_dir(d.path);
        ASSERT_FALSE(r) << d.path;
        EXPECT_EQ(r.error().code, "CACHE_ERROR");
        EXPECT_EQ(r.error().message, d.message) << d.path;
    }
    EXPECT_EQ(safe_cache_dir(root / "a/b").value(), root / "a/b");
    // The link is refused although it lies inside the root and points inside it. The second call
    // fails on place alone: `top` is a regular file, but outside `a`.
    EXPECT_EQ(safe_cache_file(root, root / "link-to-a").error().message, "缓存文件不能是链接");
    EXPECT_EQ(safe_cache_file(root / "a", root / "top").error().message, "缓存文件超出目录");
    // Any link stops the listing, so this one has to go before the clean listing below.
    fs::remove(root / "link-to-a");

    std::vector<CacheFileEntry> files;
    ASSERT_TRUE(collect_cache_files(root, root, files));
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (const auto& f : files) listed.emplace_back(f.relative.string(), f.size);
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{{"a/b/c/file", 5}, {"top", 1}}));

    // A link to a file or to a folder, at any depth, stops the listing.
    for (const fs::path& at : {root / "a/b/c/file-link", root / "a/dir-link", root / "top-link"}) {
        // `dir-link` points to a folder and the other two to a file, which covers both kinds of
        // target.
        fs::create_symlink(at.filename() == "dir-link" ? root / "a/b" : root / "top", at);
        std::vector<CacheFileEntry> again;
        auto r = collect_cache_files(root, root, again);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().message, "缓存目录含链接，不能迁移") << at;
        // Removes the link and not its target, so each round has exactly one link in the tree.
        fs::remove(at);
    }

    // Sizes count the files directly in a folder and its `blobs` folders only.
    fs::create_directories(root / "s/blobs");
    fs::create_directories(root / "s/tmp");
    // Differs from `blobs` in case alone. Its 1000 bytes would show in the sum if names were
    // matched loosely.
    fs::create_directories(root / "s/Blobs");
    write_bytes(root / "s/index.sqlite", std::string(100, 'x'));
    write_bytes(root / "s/blobs/one", std::string(10, 'x'));
    write_bytes(root / "s/blobs/two", std::string(20, 'x'));
    write_bytes(root / "s/tmp/skip", std::string(1000, 'x'));
    write_bytes(root / "s/Blobs/skip", std::string(1000, 'x'));
    // 100 for the index plus 10 and 20 for the two blobs. Counting either skipped folder would add
    // 1000.
    EXPECT_EQ(cache_dir_size(root, root / "s").value(), 130u);
    // A link in a counted folder makes the size an error instead of being left out of the sum.
    fs::create_symlink(root / "top", root / "s/blobs/link");
    EXPECT_EQ(cache_dir_size(root, root / "s").error().message, "缓存包含链接");
    EXPECT_EQ(cache_dir_size(root / "a", root / "s").error().message, "缓存目录超出根目录");

    CacheProgress progress;
    // The count goes on to 25 while the messages stop at 20, so the last one kept is "19", the
    // twentieth.
    for (int i = 0; i < 25; ++i) record_invalid(progress, std::to_string(i));
    EXPECT_EQ(progress.invalid, 25u);
    ASSERT_EQ(progress.warnings.size(), 20u);
    EXPECT_EQ(progress.warnings.back(), "19");

    std::atomic<bool> cancel{true};
    EXPECT_EQ(ensure_not_cancelled(cancel).error().code, "CANCELLED");
    EXPECT_EQ(ensure_not_cancelled(cancel).error().message, "缓存操作已取消");
}

TEST(CacheSafety, StoredTileChecks) {
    TempDir dir("tellan-blob");
    const auto root = fs::canonical(dir.path());
    const auto png = tile_png(256, 256, 1);
    const auto wide = tile_png(256, 128, 1);
    write_bytes(root / "tile", png);
    write_bytes(root / "wide", wide);
    write_bytes(root / "text", "not an image at all");
    const auto hash = sha256_hex(png);
    std::string upper = hash;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto n = png.size();
    // The four cases with an invalid hash or size name a file that does not exist. Getting the
    // index message instead of "No such file" shows that those values are checked before the file
    // is opened. The limit is 16 * 1048576 = 16777216 bytes, so 16777217 is one too many. Upper
    // case digits pass that first check but do not match the computed hash.
    const struct {
        const char* name;
        fs::path file;
        std::string hash;
        std::uint64_t size;
        // Without a side the image still has to be square, as the 256 by 128 case shows.
        std::optional<std::uint16_t> side;
        std::string message;  // empty: passes
    } cases[] = {
        {"good", root / "tile", hash, n, std::nullopt, ""},
        {"good with side", root / "tile", hash, n, 256, ""},
        {"63 digits", root / "missing", hash.substr(1), n, std::nullopt, "瓦片索引的哈希或大小无效"},
        {"letter g", root / "missing", "g" + hash.substr(1), n, std::nullopt, "瓦片索引的哈希或大小无效"},
        {"size 0", root / "missing", hash, 0, std::nullopt, "瓦片索引的哈希或大小无效"},
        {"over 16 MiB", root / "missing", hash, 16777217, std::nullopt, "瓦片索引的哈希或大小无效"},
        {"upper case", root / "tile", upper, n, std::nullopt, "瓦片 SHA-256 不匹配"},
        {"wrong size", root / "tile", hash, n + 1, std::nullopt, "瓦片大小不匹配"},
        {"other side", root / "tile", hash, n, 512, "瓦片像素尺寸不匹配"},
        {"not square", root / "wide", sha256_hex(wide), wide.size(), std::nullopt, "瓦片像素尺寸不匹配"},
        {"missing", root / "missing", hash, n, std::nullopt, "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = verify_tile_blob(root, c.file, c.hash, c.size, c.side);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // Success hands back the bytes that were checked, so a caller need not read the file
            // again.
            EXPECT_EQ(*r, png);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
        }
    }
    // Size 19 and the hash both fit this text, so the failure comes from its not being an image.
    auto text = verify_tile_blob(root, root / "text", sha256_hex("not an image at all"), 19, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, "CACHE_ERROR");

    // A folder swapped for a link after the check is never followed: the file is opened
    // beneath the root without links.
    TempDir outside("tellan-outside");
    fs::create_directories(root / "d");
    write_bytes(outside.path() / "tile", png);
    // The link takes the place of a folder in the middle of the path. A check of the last name
    // alone would follow it to a real tile.
    fs::create_symlink(outside.path(), root / "swapped");
    auto beneath = open_inside(root, "swapped/tile");
    ASSERT_FALSE(beneath);
    EXPECT_EQ(beneath.error().code, "CACHE_ERROR");

    // The binding row, or none; no metadata table is an error.
    auto db = open_rw(root / "b.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    EXPECT_EQ(read_cache_binding(db).value(), std::nullopt);
    ASSERT_TRUE(db.exec("INSERT INTO metadata VALUES('binding','x:y')"));
    EXPECT_EQ(read_cache_binding(db).value(), std::optional<std::string>("x:y"));
    auto bare = open_rw(root / "c.sqlite");
    EXPECT_FALSE(read_cache_binding(bare));
}

TEST(CacheLocationStore, LoadAndPreflight) {
    TempDir dir("tellan-location");
    const auto data = fs::canonical(dir.path());
    const auto ledger = data / "ledger.sqlite";
    const auto record = data / "cache-location.json";
    // Without a record the answer is `tile-cache` beside the ledger, even though that folder does
    // not exist yet.
    EXPECT_EQ(cache_location_load(ledger).value(), data / "tile-cache");
    // A bare file name has no folder part from which the data folder could be taken.
    EXPECT_EQ(cache_location_load("ledger.sqlite").error().message, "数据库目录无效");
    fs::create_directories(data / "real");
    write_bytes(data / "file", "x");
    fs::create_symlink(data / "real", data / "link");
    // The array form works as well as the object form. A recorded folder that does not exist yet,
    // like `new`, is still answered, but one that is a file or a link is refused.
    const struct {
        std::string text;
        std::string answer;   // the path answered, or
        std::string message;  // the failure
    } records[] = {
        {R"({"directory":")" + (data / "real").string() + R"(","previousDirectory":null})", (data / "real").string(), ""},
        {R"([")" + (data / "new").string() + R"(", "/old"])", (data / "new").string(), ""},
        {R"({"directory":"relative"})", "", "缓存设置路径无效"},
        {R"({"directory":")" + (data / "a/../b").string() + R"("})", "", "缓存设置路径无效"},
        {R"({"directory":")" + (data / "file").string() + R"("})", "", "缓存目录不能是链接"},
        {R"({"directory":")" + (data / "link").string() + R"("})", "", "缓存目录不能是链接"},
    };
    for (const auto& r : records) {
        write_bytes(record, r.text);
        auto loaded = cache_location_load(ledger);
        if (r.message.empty()) {
            ASSERT_TRUE(loaded) << r.text << ": " << loaded.error();
            EXPECT_EQ(loaded->string(), r.answer);
        } else {
            ASSERT_FALSE(loaded) << r.text;
            EXPECT_EQ(loaded.error().message, r.message) << r.text;
        }
    }
    // A broken record is an error and does not fall back to the default folder. The wording is
    // left open, since just the code and a non-empty message are checked.
    for (const std::string bad : {"", "{}"}) {
        write_bytes(record, bad);
        auto loaded = cache_location_load(ledger);
        ASSERT_FALSE(loaded) << bad;
        EXPECT_EQ(loaded.error().code, "CACHE_ERROR");
        EXPECT_FALSE(loaded.error().message.empty());
    }
    // With the record gone, the preflight below measures the default `tile-cache`.
    fs::remove(record);

    // Two files at different depths, 1000 + 24 = 1024 bytes. The preflight counts files at depth,
    // unlike cache_dir_size.
    fs::create_directories(data / "tile-cache/sub");
    write_bytes(data / "tile-cache/sub/f", std::string(1000, 'x'));
    write_bytes(data / "tile-cache/g", std::string(24, 'x'));
    auto fine = relocation_preflight(ledger, data / "moved");
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->sourcePath, (data / "tile-cache").string());
    EXPECT_EQ(fine->targetPath, (data / "moved").string());
    EXPECT_EQ(fine->fileCount, 2u);
    EXPECT_EQ(fine->bytes, 1024u);
    EXPECT_GT(fine->availableBytes, 0u);
    EXPECT_TRUE(fine->blockers.empty());
    const std::string inside = "目标不能与当前目录相同或互相包含", exists = "目标目录已经存在，请选择新的目录名称";
    // Conditions that merely rule a target out come back as blockers in a successful answer, while
    // unusable paths are errors. `sub/deeper` does not exist, so it has one blocker where `sub`
    // has two. `tile-cache-2` has none, because containment goes by path parts and not by a common
    // string prefix. The parent of the target has to exist already.
    const struct {
        fs::path target;
        std::vector<std::string> blockers;
        std::string message;
    } targets[] = {
        {data / "tile-cache", {inside, exists}, ""},
        {data / "tile-cache/sub/deeper", {inside}, ""},
        {data / "tile-cache/sub", {inside, exists}, ""},
        {data / "real", {exists}, ""},
        {data / "tile-cache-2", {}, ""},
        {"relative", {}, "目标必须是绝对路径"},
        {"/", {}, "目标不能是磁盘根目录"},
        {data / "link/child", {}, "缓存目录不能是链接"},
        {data / "missing/child", {}, "No such file or directory"},
    };
    for (const auto& t : targets) {
        auto p = relocation_preflight(ledger, t.target);
        if (t.message.empty()) {
            ASSERT_TRUE(p) << t.target << ": " << p.error();
            EXPECT_EQ(p->blockers, t.blockers) << t.target;
        } else {
            ASSERT_FALSE(p) << t.target;
            EXPECT_EQ(p.error().message, t.message) << t.target;
        }
    }
    EXPECT_EQ(json::to_text(*fine).substr(0, 14), R"({"sourcePath":)");
}

TEST(CacheInventoryScan, ListsCountsAndSkips) {
    CacheTree tree;
    // Ends in 8 where job B ends in 7, so it is a different UUID and not job B in other letters.
    const std::string upper = "7C9E6679-7425-40DE-944B-E07FC1F90AE8";
    // The source revision is the part between the first colon and the next, so ":overlays" must
    // not end up in it.
    make_plan_cache(tree.cache / upper, {three_tiles()[0]}, "p:" + kFingerprint + ":overlays");
    // The braced form of a UUID is accepted too. Its binding has no colon, so it counts as present
    // but yields no source revision.
    make_plan_cache(tree.cache / "{7c9e6679-7425-40de-944b-e07fc1f90ae9}", {}, "no-colon");
    make_plan_cache(tree.cache / "7c9e667974254 0de944be07fc1f90ae9", {}, std::nullopt);  // not a UUID: ignored
    fs::create_directories(tree.cache / "tmp");
    fs::create_directories(tree.cache / "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90aea");  // no tiles.sqlite
    write_bytes(tree.cache / "7c9e6679742540de944be07fc1f90aeb", "a file");
    // The name is a valid UUID, but the entry is a link, so it is counted as unreadable and job A
    // is not listed twice.
    fs::create_symlink(tree.cache / kJobA, tree.cache / "7c9e6679-7425-40de-944b-e07fc1f90aec");
    const std::string upper_key(64, 'C');
    make_shared_cache(tree.cache / "shared" / upper_key, three_tiles(),
                      {sqlite_now("+0 seconds"), sqlite_now("-8 days"), "not a date"});
    make_shared_cache(tree.cache / "shared" / std::string(63, 'd'), three_tiles());  // ignored
    // The seven-day boundary: two seconds inside counts as fresh, exactly seven days as expired.
    make_shared_cache(tree.cache / "shared" / std::string(64, 'e'), three_tiles(),
                      {sqlite_now("-604798 seconds"), sqlite_now("-604800 seconds"), sqlite_now("-6 days")});
    auto inventory = scan_cache_inventory(tree.cache);
    ASSERT_TRUE(inventory) << inventory.error();
    std::vector<std::string> jobs;
    for (const auto& j : inventory->jobCaches) jobs.push_back(j.jobId);
    // Byte order again: "0", then "7C" before "7c", then the brace, which follows the digits and
    // letters. Names are reported as they stand on disk.
    EXPECT_EQ(jobs, (std::vector<std::string>{kJobA, upper, kJobB, "{7c9e6679-7425-40de-944b-e07fc1f90ae9}"}));
    // The urn folder without an index, the plain file and the link, each with a UUID for its name.
    // `tmp` and the malformed names are ignored without being counted.
    EXPECT_EQ(inventory->unreadableEntries, 3u);
    const auto& a = inventory->jobCaches[0];
    EXPECT_EQ(a.tileCount, 3u);
    EXPECT_EQ(a.sourceRevision, kFingerprint);
    EXPECT_TRUE(a.bindingPresent);
    EXPECT_EQ(inventory->jobCaches[1].sourceRevision, kFingerprint);
    EXPECT_FALSE(inventory->jobCaches[2].bindingPresent);
    EXPECT_TRUE(inventory->jobCaches[3].bindingPresent);
    EXPECT_EQ(inventory->jobCaches[3].sourceRevision, std::nullopt);
    // Names sort by their bytes: upper case first.
    ASSERT_EQ(inventory->sharedCaches.size(), 3u);
    EXPECT_EQ(inventory->sharedCaches[0].revision, upper_key);
    EXPECT_EQ(inventory->sharedCaches[0].tileCount, 3u);
    // The tile that is eight days old and the one whose date cannot be read. An unreadable date
    // counts as expired.
    EXPECT_EQ(inventory->sharedCaches[0].expiredTiles, 2u);
    EXPECT_EQ(inventory->sharedCaches[1].revision, kSharedKey);
    EXPECT_EQ(inventory->sharedCaches[1].expiredTiles, 0u);
    // Seven days are 7 * 86400 = 604800 seconds, so the middle tile has expired. The first has
    // 604798 and stays fresh as long as the scan runs within about two seconds of the setup.
    EXPECT_EQ(inventory->sharedCaches[2].expiredTiles, 1u);
    std::uint64_t sum = 0;
    for (const auto& j : inventory->jobCaches) sum += j.bytes;
    for (const auto& s : inventory->sharedCaches) sum += s.bytes;
    EXPECT_EQ(inventory->totalBytes, sum);
    // The size of a per-plan cache is its index plus its tile files, summed here from the three
    // tiles.
    EXPECT_EQ(inventory->jobCaches[0].bytes, fs::file_size(tree.cache / kJobA / "tiles.sqlite") +
                                                 [&] {
                                                     std::uint64_t n = 0;
                                                     for (const auto& t : three_tiles()) n += t.bytes.size();
                                                     return n;
                                                 }());

    // A folder that does not exist gives an empty inventory and not an error.
    EXPECT_EQ(scan_cache_inventory(tree.dir.path() / "nothing").value(), CacheInventory{});
    fs::create_symlink(tree.cache, tree.dir.path() / "cache-link");
    EXPECT_EQ(scan_cache_inventory(tree.dir.path() / "cache-link").error().message, "缓存目录不能是链接");

    // An inventory while a job writes its shared cache answers a consistent count.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto db = open_rw(tree.cache / "shared" / kSharedKey / "index.sqlite");
        // In WAL mode a reader sees a stable snapshot while another connection writes, which is
        // what the scans below depend on.
        db.exec("PRAGMA journal_mode=WAL");
        // Each pass adds a row with a new x. No blob stands behind it, which is enough here
        // because the scan counts rows without opening tiles.
        for (int i = 0; !stop; ++i) {
            auto st = db.prepare("INSERT OR REPLACE INTO tiles VALUES(20,?1,0,'h',1,'2999-01-01T00:00:00+00:00')").value();
            st.bind(1, i).run();
        }
    });
    for (int round = 0; round < 20; ++round) {
        auto during = scan_cache_inventory(tree.cache);
        ASSERT_TRUE(during) << during.error();
        EXPECT_EQ(during->unreadableEntries, 3u);
        // The exact count depends on timing. Rows are added and none removed, so the three
        // original tiles are the lower bound.
        EXPECT_GE(during->sharedCaches[1].tileCount, 3u);
    }
    // Has to come before the join, or the writer's loop would not end.
    stop = true;
    writer.join();
}

TEST(CacheVerification, GoodTamperedAndMissingTiles) {
    CacheTree tree;
    std::vector<CacheProgress> published;
    auto publish = [&](const CacheProgress& p) { published.push_back(p); };
    auto clean = verify_tile_caches(tree.cache, not_cancelled, publish);
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_EQ(clean->phase, "completed");
    // Three caches with three tiles each. The byte total below is therefore three times the size
    // of the sample tiles.
    EXPECT_EQ(clean->total, 9u);
    EXPECT_EQ(clean->checked, 9u);
    EXPECT_EQ(clean->invalid, 0u);
    std::uint64_t bytes = 0;
    for (const auto& t : three_tiles()) bytes += 3 * t.bytes.size();
    EXPECT_EQ(clean->bytes, bytes);
    // One report per tile and one more for the run.
    EXPECT_EQ(published.size(), 10u);
    EXPECT_EQ(published.front().currentJob, std::optional<std::string>(kJobA));

    // A deleted file, a blob with other content of the same length, a link planted in a
    // per-plan cache (which makes that whole cache unreadable: its tiles are not read).
    fs::remove(tree.cache / kJobA / "z3-x1-y2.png");
    const auto blob = tree.cache / "shared" / kSharedKey / "blobs" / sha256_hex(three_tiles()[1].bytes);
    std::string tampered = read_bytes(blob);
    // Changes one byte and keeps the length, so the size check passes and the hash has to catch
    // it.
    tampered[40] ^= 0x55;
    write_bytes(blob, tampered);
    TempDir outside("tellan-outside");
    write_bytes(outside.path() / "t.png", three_tiles()[2].bytes);
    fs::remove(tree.cache / kJobB / "z4-x5-y6.png");
    // The link leads to the very bytes the removed tile had. They would pass the hash check, so it
    // is the link alone that makes the cache unreadable.
    fs::create_symlink(outside.path() / "t.png", tree.cache / kJobB / "z4-x5-y6.png");
    auto found = verify_tile_caches(tree.cache, not_cancelled, {});
    ASSERT_TRUE(found) << found.error();
    // Three tiles of job A and three shared ones. The tiles of job B are not part of the total.
    EXPECT_EQ(found->total, 6u);
    EXPECT_EQ(found->checked, 6u);
    // The missing file, the tampered blob, and job B's whole cache counted once. The unreadable
    // cache adds to this number but not to the warnings, which hold two entries.
    EXPECT_EQ(found->invalid, 3u);
    EXPECT_THAT(found->warnings, ::testing::ElementsAre(std::string(kJobA) + " 3/1/2：No such file or directory",
                                                        kSharedKey + " 3/2/2：瓦片 SHA-256 不匹配"));

    std::atomic<bool> cancel{true};
    EXPECT_EQ(verify_tile_caches(tree.cache, cancel, {}).error().code, "CANCELLED");
    auto missing = verify_tile_caches(tree.dir.path() / "none", not_cancelled, publish);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->phase, "completed");
    EXPECT_EQ(missing->total, 0u);
}

TEST(CacheVerification, ManyThreadsFindWhatOneFinds) {
    // Enough rows for several windows of rows per thread, with damage spread through them.
    TempDir dir("tellan-parallel");
    const auto cache = dir.path() / "tile-cache";
    // Seeds repeat every 251 tiles, so tile 480 has the same content as tile 229 (480 - 251), and
    // in the shared cache both rows name one blob.
    std::vector<Tile> tiles;
    for (std::uint32_t i = 0; i < 700; ++i)
        tiles.push_back({9, i, 7, tile_png(8, 8, static_cast<std::uint8_t>(i % 251))});
    make_plan_cache(cache / kJobA, tiles, "p:" + kFingerprint);
    make_shared_cache(cache / "shared" / kSharedKey, tiles);
    const auto plan = cache / kJobA;
    fs::remove(plan / "z9-x5-y7.png");
    {
        // The index row is updated to the size and hash of this image, so those checks pass and
        // the shape is what fails.
        const auto oblong = tile_png(8, 4, 1);  // indexed as it is, but not square
        write_bytes(plan / "z9-x300-y7.png", oblong);
        auto db = open_rw(plan / "tiles.sqlite");
        auto st = db.prepare("UPDATE tiles SET bytes=?1, sha256=?2 WHERE x=300").value();
        ASSERT_TRUE(st.bind(1, static_cast<std::int64_t>(oblong.size())).bind(2, sha256_hex(oblong)).run());
    }
    for (const std::uint32_t x : {301u, 699u}) {  // other bytes of the same length
        auto bytes = read_bytes(plan / fmt::format("z9-x{}-y7.png", x));
        // Flips one bit in the middle, which leaves the length as indexed.
        bytes[bytes.size() / 2] ^= 0x40;
        write_bytes(plan / fmt::format("z9-x{}-y7.png", x), bytes);
    }
    const auto blob = cache / "shared" / kSharedKey / "blobs" / sha256_hex(tiles[480].bytes);
    write_bytes(blob, read_bytes(blob).substr(0, 20));  // a short blob

    struct Run {
        std::vector<CacheProgress> published;
        CacheProgress result;
    };
    // The callback appends without a lock and so relies on reports arriving one at a time,
    // whatever the number of workers. EXPECT is used because a gtest ASSERT cannot stand in a
    // lambda that returns a value.
    auto run = [&](std::size_t workers) {
        Run r;
        auto done = verify_tile_caches(cache, not_cancelled,
                                       [&](const CacheProgress& p) { r.published.push_back(p); }, workers);
        EXPECT_TRUE(done) << done.error();
        if (done) r.result = *done;
        return r;
    };
    const auto one = run(1);
    // Tiles whose blobs other tiles share count once per row; tile 480's content recurs.
    std::uint64_t damaged_blob_rows = 0;
    for (const auto& t : tiles) damaged_blob_rows += t.bytes == tiles[480].bytes;
    EXPECT_EQ(one.result.checked, 1400u);
    // Four damaged files in the per-plan cache, x = 5, 300, 301 and 699, plus each shared row that
    // names the short blob.
    EXPECT_EQ(one.result.invalid, 4 + damaged_blob_rows);
    ASSERT_GE(one.result.warnings.size(), 4u);
    // Per-plan caches are checked before shared ones and rows in order of x, so the four damaged
    // files fill the first four places.
    EXPECT_THAT(one.result.warnings[0], HasSubstr(" 9/5/7："));
    EXPECT_THAT(one.result.warnings[1], HasSubstr("9/300/7：瓦片像素尺寸不匹配"));
    EXPECT_THAT(one.result.warnings[2], HasSubstr("9/301/7：瓦片 SHA-256 不匹配"));
    EXPECT_THAT(one.result.warnings[3], HasSubstr("9/699/7：瓦片 SHA-256 不匹配"));
    EXPECT_EQ(one.published.size(), 1401u);
    for (const std::size_t workers : {2u, 7u, 16u}) {
        SCOPED_TRACE(workers);
        const auto many = run(workers);
        // Threads must not show in the outcome: counts, warnings and the whole sequence of reports
        // have to equal those of a single worker.
        EXPECT_EQ(many.result, one.result);
        EXPECT_TRUE(many.published == one.published);
    }
    // Leaves out the worker count, so the default is held to the same result.
    EXPECT_EQ(verify_tile_caches(cache, not_cancelled, {}).value(), one.result);

    // A row out of range after good ones: the rows before it are counted, then the run fails.
    {
        auto db = open_rw(plan / "tiles.sqlite");
        ASSERT_TRUE(db.exec("INSERT INTO tiles(zoom,x,y,bytes,sha256) VALUES (300,1,1,1,'x')"));
    }
    for (const std::size_t workers : {1u, 8u}) {
        std::vector<CacheProgress> published;
        auto failed = verify_tile_caches(cache, not_cancelled,
                                         [&](const CacheProgress& p) { published.push_back(p); }, workers);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, "CACHE_ERROR");
        // One report for each of the 700 good rows ahead of the bad one. The shared cache is not
        // reached and there is no closing report, with one worker or eight.
        EXPECT_EQ(published.size(), 700u) << workers;
    }
}

// Total tile count of the cache `cache_location_load` answers, after verifying it whole.
std::uint64_t verified_tiles(const fs::path& ledger) {
    auto cache = cache_location_load(ledger);
    // gtest's ASSERT macros return without a value, so a function with a result can use only
    // EXPECT.
    EXPECT_TRUE(cache) << cache.error();
    auto result = verify_tile_caches(*cache, not_cancelled, {});
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(result->invalid, 0u) << ::testing::PrintToString(result->warnings);
    return result->checked;
}

TEST(CacheRelocation, CopiesChecksSwitchesAndKeepsTheOldFolder) {
    CacheTree tree;
    // The target does not exist yet and canonical needs an existing path, so the parent is
    // resolved and the name added.
    const auto target = fs::canonical(tree.dir.path()) / "moved";
    // Keeps a phase only when it differs from the last one, which reduces the many copy reports to
    // three entries.
    std::vector<std::string> phases;
    auto done = relocate_tile_cache(tree.ledger, target, not_cancelled,
                                    [&](const CacheProgress& p) { if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(phases, (std::vector<std::string>{"relocating", "switching", "completed"}));
    EXPECT_EQ(done->checked, done->total);
    EXPECT_EQ(cache_location_load(tree.ledger).value(), target);
    // The record names the old folder as the previous directory in its canonical form. The next
    // check shows that the old files are still on disk.
    EXPECT_EQ(read_bytes(tree.data / "cache-location.json"),
              R"({"directory":")" + target.string() + R"(","previousDirectory":")" +
                  fs::canonical(tree.cache).string() + R"("})");
    EXPECT_TRUE(fs::exists(tree.cache / kJobA / "tiles.sqlite"));
    // Copies keep their modification time. It carries meaning later, because a migration takes a
    // tile's saved_at from it.
    EXPECT_EQ(fs::last_write_time(target / kJobA / "z3-x1-y2.png"), fs::last_write_time(tree.cache / kJobA / "z3-x1-y2.png"));
    EXPECT_EQ(verified_tiles(tree.ledger), 9u);
    for (const auto& e : fs::directory_iterator(tree.dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tellan-cache-move-"));

    // Refusals carry the preflight's blockers; nothing is created.
    auto refused = relocate_tile_cache(tree.ledger, target, not_cancelled, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "目标不能与当前目录相同或互相包含；目标目录已经存在，请选择新的目录名称");
}

TEST(CacheRelocation, ChangesCancelsAndLateTargetsStopTheSwitch) {
    CacheTree tree;
    const auto parent = fs::canonical(tree.dir.path());
    // The fresh tree has no record. The comparison after each case shows that a failed relocation
    // does not write one.
    const auto record_before = fs::exists(tree.data / "cache-location.json");
    // Looks beside the target, where the staging folder is made under a name with this prefix.
    auto staging_left = [&] {
        for (const auto& e : fs::directory_iterator(parent))
            if (e.path().filename().string().starts_with(".tellan-cache-move-")) return true;
        return false;
    };
    // A file of several copy chunks, rewritten while its copy is under way.
    const fs::path rewritten = tree.cache / "big.bin";
    // Three full chunks of 1 MiB and one last byte, so that the copy reports progress several
    // times within this one file.
    write_bytes(rewritten, std::string(3 * 1048576 + 1, 'b'));
    std::uint64_t last_bytes = 0;
    struct Case {
        const char* name;
        // Runs inside the progress callback, which places the disturbance in the middle of the
        // relocation.
        std::function<void(const CacheProgress&, std::atomic<bool>&)> during;
        std::string code, message;
    };
    const Case cases[] = {
        {"file rewritten mid-copy",
         [&](const CacheProgress& p, std::atomic<bool>&) {
             // A whole 1 MiB chunk was just copied: only the big file has one.
             if (p.bytes - last_bytes == 1048576) {
                 // Same length, new content and modification time.
                 std::fstream f(rewritten, std::ios::in | std::ios::out | std::ios::binary);
                 // Opened for reading and writing, so the file is not truncated and one byte is
                 // replaced in place.
                 f.seekp(10);
                 f.put('c');
                 f.close();
                 // Moves the time explicitly, because the write itself could fall within the
                 // resolution of the old timestamp.
                 fs::last_write_time(rewritten, fs::last_write_time(rewritten) + std::chrono::seconds(5));
             }
             last_bytes = p.bytes;
         },
         "CACHE_ERROR", "复制过程中源缓存变化，未切换目录"},
        {"cancel during the copy",
         [&](const CacheProgress& p, std::atomic<bool>& cancel) {
             if (p.checked == 3) cancel = true;
         },
         "CANCELLED", "缓存操作已取消"},
        {"target created after the preflight",
         [&](const CacheProgress& p, std::atomic<bool>&) {
             // The preflight has already passed by now. A plain rename may replace an empty
             // folder, so this checks that the switch refuses instead of taking over a folder that
             // someone else made.
             if (p.phase == "switching") fs::create_directories(parent / "late");
         },
         "CACHE_ERROR", "File exists"},
    };
    for (const auto& c : cases) {
        // A new flag for each case, because the second one leaves its own set.
        std::atomic<bool> cancel{false};
        const auto target = parent / "late";
        fs::remove_all(target);
        auto result = relocate_tile_cache(tree.ledger, target, cancel,
                                          [&](const CacheProgress& p) { c.during(p, cancel); });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
        EXPECT_FALSE(staging_left()) << c.name;
        EXPECT_EQ(fs::exists(tree.data / "cache-location.json"), record_before) << c.name;
        EXPECT_EQ(cache_location_load(tree.ledger).value(), tree.cache) << c.name;
    }

    // A cancel set once the switch has begun does not stop it.
    std::atomic<bool> cancel{false};
    // The last case left this folder behind, and the preflight would refuse an existing target.
    fs::remove_all(parent / "late");
    auto switched = relocate_tile_cache(tree.ledger, parent / "late", cancel, [&](const CacheProgress& p) {
        if (p.phase == "switching") cancel = true;
    });
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(cache_location_load(tree.ledger).value(), parent / "late");

    // A fault escaping the relocation ends it with the fixed message.
    auto outcome = relocation_task(tree.ledger, parent / "later", not_cancelled,
                                   [](const CacheProgress&) { throw std::runtime_error("fault"); });
    EXPECT_FALSE(outcome.progress);
    EXPECT_EQ(outcome.failure, "缓存迁移异常退出，原目录保留");
    EXPECT_EQ(cache_location_load(tree.ledger).value(), parent / "late");
}

// Relocation in a child process killed at many points: the cache answered afterwards is
// always whole, and a later relocation to a fresh folder succeeds.
TEST(CacheRelocation, KilledAtAnyPointLeavesAWholeCache) {
    CacheTree tree;
    // More files, so that kills land during the copy as well.
    for (int i = 0; i < 12; ++i)
        make_plan_cache(tree.cache / fmt::format("{:08x}-0000-4000-8000-000000000000", i), three_tiles(),
                        "p:" + kFingerprint);
    const auto parent = fs::canonical(tree.dir.path());
    const std::uint64_t tiles = verified_tiles(tree.ledger);
    // Nine tiles from the tree and 12 * 3 = 36 from the added caches.
    ASSERT_EQ(tiles, 45u);
    int generation = 0;
    std::set<std::string> outcomes;
    // Deterministic points (the n-th progress report) and timed ones.
    for (int point = 0; point < 40; ++point) {
        // A new name each round, so that a folder left by an earlier kill cannot block the next
        // relocation.
        const auto target = parent / fmt::format("target-{}", generation++);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child holds a copy of the fixture. It has to leave through SIGKILL or _exit, since a
        // normal return would run the destructors and delete the folder the parent still uses.
        if (child == 0) {
            int reports = 0;
            std::atomic<bool> cancel{false};
            auto r = relocate_tile_cache(tree.ledger, target, cancel, [&](const CacheProgress& p) {
                // Points 0 to 29 die at report 1, 4, 7 and so on up to 29 * 3 + 1 = 88. SIGKILL
                // cannot be caught, so no cleanup runs.
                if (point < 30 && ++reports == point * 3 + 1) ::raise(SIGKILL);
                // Points 30 to 39 die between 0 and 9 * 150 = 1350 microseconds after the switch
                // is announced, or slightly later, as a sleep may overrun.
                if (point >= 30 && p.phase == "switching") {
                    // Die a little after the switch began: during the rename or the record.
                    std::thread([us = (point - 30) * 150] {
                        std::this_thread::sleep_for(std::chrono::microseconds(us));
                        ::raise(SIGKILL);
                    }).detach();
                }
            });
            // Keeps the process alive after the relocation returns, so that the detached thread
            // still gets to kill it when the switch was faster than the delay.
            if (point >= 30) std::this_thread::sleep_for(std::chrono::seconds(5));
            ::_exit(r ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        outcomes.insert(WIFSIGNALED(status) ? "killed" : "finished");
        // Whichever folder the record names has to hold the full set. A kill that comes after the
        // record was written makes this target the source of the next round.
        EXPECT_EQ(verified_tiles(tree.ledger), tiles) << "point " << point;
        if (cache_location_load(tree.ledger).value() == target) outcomes.insert("switched");
    }
    // Only a kill is required. Whether a run also finished or switched depends on timing.
    EXPECT_TRUE(outcomes.contains("killed"));
    // Runs with whatever the killed children left in the parent folder, and still has to succeed.
    auto fresh = relocate_tile_cache(tree.ledger, parent / "fresh", not_cancelled, {});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(cache_location_load(tree.ledger).value(), parent / "fresh");
    EXPECT_EQ(verified_tiles(tree.ledger), tiles);
}

HttpSource test_source() {
    HttpSource source;
    source.id = "osm";
    source.name = "Test";
    source.urlTemplate = "https://tiles.example/{z}/{x}/{y}.png";
    // A migration for this source expects tiles of this side and refuses the 512-pixel one.
    source.tileSize = 256;
    return source;
}

const std::string kPlanHash(64, '1');

struct MigrationTree {
    TempDir dir{"tellan-migrate"};
    fs::path cache = fs::canonical(dir.path()) / "tile-cache";
    HttpSource source = test_source();
    // Derived from the source with the same key function the test expects the migration to use, so
    // the folder is known in advance. It needs `cache` and `source` declared before it.
    fs::path shared = cache / "shared" / shared_cache_key(source, {});
    MigrationJob job(const std::string& id) const { return {id, kPlanHash, source, {}}; }
    // The binding a per-plan cache must carry to match job(). Both use the same plan hash and
    // source, so they have to change together.
    std::string binding() const { return tile_cache_binding(kPlanHash, source, {}); }
};

TEST(CacheMigration, VerifiedTilesReachTheSharedCacheOnce) {
    MigrationTree tree;
    auto tiles = three_tiles();
    make_plan_cache(tree.cache / kJobA, tiles, tree.binding());
    // Carries a different plan hash, so it does not match the job built for this tree.
    make_plan_cache(tree.cache / kJobB, tiles, std::string(64, '2') + ":stale");
    // Rows the migration refuses: a position outside its zoom, a tampered file, a 512-pixel tile.
    {
        auto extra = three_tiles();
        // Zoom 31 is refused while 30 is the highest allowed, and 1073741823 = 2^30 - 1 is the
        // last column there. At zoom 3 the columns end at 7, so x = 8 lies outside.
        std::vector<Tile> bad{{31, 0, 0, tiles[0].bytes}, {3, 8, 0, tiles[0].bytes}, {5, 1, 1, tiles[1].bytes},
                              {5, 2, 2, tile_png(512, 512, 3)}, {30, 1073741823, 0, tiles[2].bytes}};
        // Adds five rows to the three already there. Passing no binding leaves the first one in
        // force, as the successful migration below shows.
        make_plan_cache(tree.cache / kJobA, bad, std::nullopt);
        std::string tampered = read_bytes(tree.cache / kJobA / "z5-x1-y1.png");
        tampered[30] ^= 1;
        write_bytes(tree.cache / kJobA / "z5-x1-y1.png", tampered);
    }

    // A stale binding is reported and leaves the shared cache alone.
    auto stale = migrate_plan_caches(tree.cache, {tree.job(kJobB)}, not_cancelled, {});
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_EQ(stale->invalid, 1u);
    EXPECT_EQ(stale->warnings, std::vector<std::string>{std::string(kJobB) + "：计划或图源版本已改变，未迁移"});
    // The tiles of a stale cache are not even counted, and the cache as a whole is one invalid
    // entry.
    EXPECT_EQ(stale->total, 0u);
    EXPECT_FALSE(fs::exists(tree.cache / "shared"));

    std::vector<CacheProgress> published;
    // The second job has no cache folder. It is passed over without a warning and without adding
    // to the counts.
    auto first = migrate_plan_caches(tree.cache, {tree.job(kJobA), tree.job("7c9e6679-7425-40de-944b-e07fc1f90aff")},
                                     not_cancelled, [&](const CacheProgress& p) { published.push_back(p); });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->phase, "completed");
    EXPECT_EQ(first->total, 8u);
    EXPECT_EQ(first->checked, 8u);
    EXPECT_EQ(first->migrated, 4u);  // three tiles and the one at zoom 30
    EXPECT_EQ(first->invalid, 4u);
    EXPECT_THAT(first->warnings,
                ::testing::UnorderedElementsAre(std::string(kJobA) + "：无效瓦片坐标 31/0/0",
                                                std::string(kJobA) + "：无效瓦片坐标 3/8/0",
                                                std::string(kJobA) + " 5/1/1：瓦片 SHA-256 不匹配",
                                                std::string(kJobA) + " 5/2/2：瓦片像素尺寸不匹配"));
    // The closing report is the same value as the returned result.
    EXPECT_EQ(published.back(), *first);
    auto verified = verify_tile_caches(tree.cache, not_cancelled, {});
    ASSERT_TRUE(verified);
    auto inventory = scan_cache_inventory(tree.cache).value();
    ASSERT_EQ(inventory.sharedCaches.size(), 1u);
    EXPECT_EQ(inventory.sharedCaches[0].tileCount, 4u);
    EXPECT_EQ(inventory.sharedCaches[0].expiredTiles, 0u) << "saved_at is the tile file's time";

    auto again = migrate_plan_caches(tree.cache, {tree.job(kJobA)}, not_cancelled, {});
    ASSERT_TRUE(again);
    // The shared cache already has these four tiles, so a repeated run writes nothing. The refused
    // rows are refused again and do not count as skipped.
    EXPECT_EQ(again->migrated, 0u);
    EXPECT_EQ(again->skipped, 4u);

    // Shared entries of other content: a later good one stays, an earlier or undated one is
    // replaced; a damaged blob of the right name is written again.
    auto db = open_rw(tree.shared / "index.sqlite");
    const auto other = tile_png(256, 256, 99);
    // The blob is stored before rows name it, so the altered entries are whole and differ from the
    // per-plan tiles in content and date alone.
    write_bytes(tree.shared / "blobs" / sha256_hex(other), other);
    const struct {
        int zoom, x, y;
        std::string saved_at;
    } rows[] = {{3, 1, 2, "2999-01-01T00:00:00+00:00"}, {3, 2, 2, "2000-01-01T00:00:00Z"}, {4, 5, 6, "yesterday"}};
    for (const auto& r : rows) {
        auto st = db.prepare("UPDATE tiles SET hash=?1, bytes=?2, saved_at=?3 WHERE zoom=?4 AND x=?5 AND y=?6").value();
        ASSERT_TRUE(st.bind(1, sha256_hex(other))
                        .bind(2, static_cast<std::int64_t>(other.size()))
                        .bind(3, r.saved_at)
                        .bind(4, r.zoom)
                        .bind(5, r.x)
                        .bind(6, r.y)
                        .run());
    }
    // Right name and right length but wrong bytes. Since the row for 3/2/2 is replaced too, a
    // check for mere presence or size would leave it pointing at this damage.
    write_bytes(tree.shared / "blobs" / sha256_hex(tiles[1].bytes), std::string(tiles[1].bytes.size(), 'x'));
    auto mixed = migrate_plan_caches(tree.cache, {tree.job(kJobA)}, not_cancelled, {});
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(mixed->skipped, 2u);  // the later entry and the zoom 30 tile
    // Tile 3/2/2, whose shared entry dates from 2000, and 4/5/6, whose date cannot be read.
    EXPECT_EQ(mixed->migrated, 2u);
    EXPECT_EQ(read_bytes(tree.shared / "blobs" / sha256_hex(tiles[1].bytes)), tiles[1].bytes);
    // Verification has no expected side to compare with, so the 512-pixel tile that the migration
    // refuses passes here.
    EXPECT_EQ(verify_tile_caches(tree.cache, not_cancelled, {}).value().invalid, 1u);  // the tampered per-plan file

    // Cancelled between rows: what was migrated stays, each blob with its row.
    fs::remove_all(tree.cache / "shared");
    std::atomic<bool> cancel{false};
    auto cancelled = migrate_plan_caches(tree.cache, {tree.job(kJobA)}, cancel, [&](const CacheProgress& p) {
        // The flag is set from the report of the second migrated tile and takes effect before a
        // third is written, hence two rows below.
        if (p.migrated == 2) cancel = true;
    });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "CANCELLED");
    EXPECT_EQ(scan_cache_inventory(tree.cache).value().sharedCaches[0].tileCount, 2u);

    // A malformed job is an error for the whole call, unlike a stale binding, which is a warning.
    // The second hash has 63 digits instead of 64.
    const struct {
        MigrationJob job;
        std::string message;
    } refused[] = {
        {{"not-a-uuid", kPlanHash, tree.source, {}}, "任务绑定无效"},
        {{kJobA, kPlanHash.substr(1), tree.source, {}}, "任务绑定无效"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(migrate_plan_caches(tree.cache, {r.job}, not_cancelled, {}).error().message, r.message);
    // Having no jobs, or no cache folder at all, counts as finished work and not as a failure.
    auto empty = migrate_plan_caches(tree.cache, {}, not_cancelled, {});
    EXPECT_EQ(empty.value().phase, "completed");
    EXPECT_EQ(migrate_plan_caches(tree.dir.path() / "none", {tree.job(kJobA)}, not_cancelled, {}).value().phase,
              "completed");
}

// Two migrations writing the same blobs at once both succeed: a blob another writer put in
// place first holds the same bytes.
TEST(CacheMigration, TwoWritersOfOneBlob) {
    MigrationTree tree;
    std::vector<Tile> tiles;
    // Both jobs get the same 40 tiles and the same binding, so they write to one shared folder and
    // want the same blob names.
    for (std::uint32_t i = 0; i < 40; ++i) tiles.push_back({6, i, 1, tile_png(256, 256, static_cast<std::uint8_t>(i))});
    make_plan_cache(tree.cache / kJobA, tiles, tree.binding());
    make_plan_cache(tree.cache / kJobB, tiles, tree.binding());
    for (int round = 0; round < 5; ++round) {
        // Every round starts from an empty shared cache, so the two threads compete for each tile
        // again.
        fs::remove_all(tree.cache / "shared");
        fs::create_directories(tree.shared / "blobs");
        auto init = open_rw(tree.shared / "index.sqlite");
        // The journal mode is stored in the database file. Setting it before the threads start
        // keeps them from having to create the index or switch its mode against each other.
        ASSERT_TRUE(init.exec("PRAGMA journal_mode=WAL"));
        CoreResult<CacheProgress> a, b;
        std::thread ta([&] { a = migrate_plan_caches(tree.cache, {tree.job(kJobA)}, not_cancelled, {}); });
        std::thread tb([&] { b = migrate_plan_caches(tree.cache, {tree.job(kJobB)}, not_cancelled, {}); });
        // The results are written by the threads and may be read only after both joins.
        ta.join();
        tb.join();
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        // Which thread stores a given tile is a matter of timing, so the sum is checked and not
        // the split.
        EXPECT_EQ(a->migrated + a->skipped, 40u);
        EXPECT_EQ(b->migrated + b->skipped, 40u);
        auto verified = verify_tile_caches(tree.cache, not_cancelled, {}).value();
        EXPECT_EQ(verified.invalid, 0u);
        // 40 tiles in each per-plan cache and 40 in the shared one, where the two writers must not
        // have left duplicates.
        EXPECT_EQ(verified.checked, 120u);
    }
}

}  // namespace
}  // namespace tellan::core
