/*
 * Checks how a tile count becomes byte budgets, how those budgets are grouped by disk volume, and
 * when a short volume becomes an error. Budgets go into preflight_storage, and its volume list
 * goes on to require_sufficient_storage and to the JSON form. The tests call each stage directly,
 * so the later ones work on hand-made figures. Those on the Preflight fixture use a real temporary
 * folder and the real file systems.
 */
#include "tellan/core/storage_preflight.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tellan::core {
namespace {

namespace fs = std::filesystem;

// Each expected pair is workspace bytes, then cache bytes. The larger of 2 and copies plus extra
// multiplies the decoded size; 32,768 bytes a tile go on top of the cache figure, or of the
// workspace figure without a cache. For 1,000 tiles of 256 pixels that is 2 x 262,144,000 =
// 524,288,000, and 557,056,000 with the allowance.
TEST(DiskBudget, CopiesCacheAndOverflow) {
    struct Case {
        std::uint64_t tiles;
        std::uint16_t size;
        std::uint64_t copies;
        bool extra, cache;
        DiskBudget expected;
    };
    const std::uint64_t d = 1000ull * 256 * 256 * 4;  // decoded bytes of 1,000 tiles
    const Case cases[] = {
        {1000, 256, 1, false, true, {524288000, 557056000}},
        {1000, 256, 1, false, false, {557056000, 0}},
        {1000, 256, 0, false, false, {2 * d + 32768000, 0}},
        {1000, 256, 2, false, false, {2 * d + 32768000, 0}},
        {1000, 256, 3, false, false, {3 * d + 32768000, 0}},
        {1000, 256, 9, false, true, {9 * d, 2 * d + 32768000}},
        {1000, 256, 9, true, true, {10 * d, 2 * d + 32768000}},
        {0, 512, 1, false, true, {0, 0}},
    };
    for (const auto& c : cases) {
        auto budget = disk_budget(c.tiles, c.size, c.copies, c.extra, c.cache);
        ASSERT_TRUE(budget.has_value()) << c.tiles << "/" << c.copies;
        EXPECT_EQ(*budget, c.expected) << c.tiles << "/" << c.copies;
    }

    const CommandError overflow("RESOURCE_LIMIT", "Disk budget overflow");
    // Dividing by 2^18 pixels a tile gives 2^44 tiles. Their pixel count fits 64 bits, but four
    // bytes a pixel make 2^64, one past the largest value.
    const std::uint64_t max_pixels_tiles = (std::uint64_t{1} << 62) / (512 * 512);  // exactly 2^62 pixels
    const struct {
        std::uint64_t tiles, copies;
        bool extra;
    } refused[] = {
        {max_pixels_tiles, 2, false},           // 2^62 pixels
        {UINT64_MAX / 2, 2, false},             // pixel product overflows
        {1, UINT64_MAX, true},                  // copies + 1 overflows
        {max_pixels_tiles / 2, 8, false},       // 8 x 2^63 bytes
    };
    for (const auto& r : refused) {
        auto budget = disk_budget(r.tiles, 512, r.copies, r.extra, false);
        ASSERT_FALSE(budget.has_value()) << r.tiles;
        EXPECT_EQ(budget.error(), overflow);
    }
    // 2^49 tiles are refused in both branches, 2^48 fit.
    EXPECT_EQ(disk_budget(std::uint64_t{1} << 49, 1, 1, false, true).error(), overflow);
    // With one pixel a tile it is the allowance that overflows: 2^49 x 2^15 = 2^64. For 2^48 tiles
    // it is 2^63, which leaves room for the 2^51 decoded bytes.
    EXPECT_EQ(disk_budget(std::uint64_t{1} << 49, 1, 1, false, false).error(), overflow);
    EXPECT_TRUE(disk_budget(std::uint64_t{1} << 48, 1, 1, false, true).has_value());
}

class Preflight : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        root = fs::temp_directory_path() / ("tellan-core-preflight-" + std::to_string(::getpid()));
        fs::create_directories(root / "workspace");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(Preflight, OneVolumeAddsBudgetsAndOneReserve) {
    auto preflight = preflight_storage(root / "workspace", root / "cache" / "tiles", 524288000, 557056000);
    ASSERT_TRUE(preflight.has_value()) << preflight.error().message;
    ASSERT_EQ(preflight->volumes.size(), 1u);
    const auto& volume = preflight->volumes[0];
    ASSERT_EQ(volume.locations.size(), 2u);
    EXPECT_EQ(volume.locations[0].role, "workspace");
    EXPECT_EQ(volume.locations[1].role, "cache");
    // The cache folder does not exist, so its path is the resolved existing part with the missing
    // part appended. The plain root would not match where the temporary folder is reached through
    // a symlink.
    EXPECT_EQ(volume.locations[1].path, (fs::canonical(root) / "cache" / "tiles").string());
    // 524,288,000 + 557,056,000 plus one reserve of 16,777,216; a reserve for each location would
    // give 1,114,898,432.
    EXPECT_EQ(volume.requiredBytes, 1098121216u);
    // Other processes write to the same disk meanwhile, so the reading is compared loosely.
    const double free_now = static_cast<double>(*free_disk_space(root));
    EXPECT_NEAR(static_cast<double>(volume.availableBytes), free_now, 256.0 * 1024 * 1024);
    EXPECT_EQ(volume.sufficient, volume.availableBytes >= volume.requiredBytes);

    auto without_cache = preflight_storage(root / "workspace", std::nullopt, 557056000, 0);
    ASSERT_TRUE(without_cache.has_value());
    ASSERT_EQ(without_cache->volumes.size(), 1u);
    EXPECT_EQ(without_cache->volumes[0].locations.size(), 1u);
    EXPECT_EQ(without_cache->volumes[0].requiredBytes, 573833216u);
}

TEST_F(Preflight, TwoVolumesGetTwoChecks) {
    struct stat a {}, b {};
    // Volumes are told apart by device number. Where /dev/shm is missing or on the same device,
    // two volumes cannot be expected.
    if (::stat(root.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second volume";
    }
    auto preflight = preflight_storage(root / "workspace", fs::path("/dev/shm/tellan-never-created"), 100, 200);
    ASSERT_TRUE(preflight.has_value()) << preflight.error().message;
    ASSERT_EQ(preflight->volumes.size(), 2u);
    EXPECT_EQ(preflight->volumes[0].requiredBytes, 100 + kVolumeReserveBytes);
    EXPECT_EQ(preflight->volumes[1].requiredBytes, 200 + kVolumeReserveBytes);
    EXPECT_EQ(preflight->volumes[1].locations[0].path, "/dev/shm/tellan-never-created");
}

TEST_F(Preflight, Refusals) {
    const CommandError relative("DISK_CHECK_FAILED", "存储目录必须是绝对路径。");
    EXPECT_EQ(preflight_storage("relative/dir", std::nullopt, 1, 0).error(), relative);
    EXPECT_EQ(preflight_storage(root, fs::path("cache"), 1, 1).error(), relative);
    EXPECT_EQ(preflight_storage(root, std::nullopt, UINT64_MAX - kVolumeReserveBytes + 1, 0).error(),
              CommandError("RESOURCE_LIMIT", "Disk budget overflow"));
    // Either budget fits together with the reserve; their sum on the one volume is what passes the
    // limit, by one byte.
    EXPECT_EQ(preflight_storage(root, root / "c", UINT64_MAX - kVolumeReserveBytes, 1).error(),
              CommandError("RESOURCE_LIMIT", "Disk budget overflow"));
    // A need that no disk meets is still a valid answer with sufficient false, not an error of the
    // preflight.
    auto huge = preflight_storage(root, std::nullopt, UINT64_MAX / 2, 0);
    ASSERT_TRUE(huge.has_value());
    EXPECT_FALSE(huge->volumes[0].sufficient);
}

// Derives sufficient from the totals, with equality counting as enough. The locations carry zero
// bytes of their own, so they do not add up to required.
DiskVolumeCheck volume(std::vector<std::string> roles, std::uint64_t required, std::uint64_t available) {
    DiskVolumeCheck v;
    for (auto& role : roles) v.locations.push_back({role, "/x/" + role, 0});
    v.requiredBytes = required;
    v.availableBytes = available;
    v.sufficient = available >= required;
    return v;
}

TEST(RequireSufficientStorage, NamesTheFirstShortVolume) {
    EXPECT_TRUE(require_sufficient_storage({{volume({"workspace"}, 100, 100)}}).has_value());
    EXPECT_TRUE(require_sufficient_storage({}).has_value());

    // GB means 10^9 bytes, rounded to two decimals: 1,098,121,216 reads 1.10 and 5,000,000 reads
    // 0.01. The message covers the first short volume and joins its roles, while the error carries
    // both volumes.
    DiskPreflight both_short{{volume({"workspace", "cache"}, 1098121216, 5000000), volume({"cache"}, 10, 1)}};
    auto result = require_sufficient_storage(both_short);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.code, "DISK_INSUFFICIENT");
    EXPECT_EQ(result.error().error.message,
              "保存及导出临时目录、缓存目录所在磁盘空间不足：保守预算需 1.10 GB，实际可用 0.01 GB。"
              "请调整对应目录后恢复原任务；已下载瓦片保留。");
    EXPECT_EQ(result.error().volumes.size(), 2u);

    DiskPreflight second_short{{volume({"workspace"}, 1, 2), volume({"cache"}, 2000000000, 1994999999)}};
    EXPECT_EQ(require_sufficient_storage(second_short).error().error.message,
              "缓存目录所在磁盘空间不足：保守预算需 2.00 GB，实际可用 1.99 GB。请调整对应目录后恢复原任务；已下载瓦片保留。");
}

TEST(DiskPreflightJson, WritesMembersInOrder) {
    DiskPreflight preflight{{volume({"workspace"}, 20, 30)}};
    EXPECT_EQ(json::to_text(preflight),
              R"({"volumes":[{"locations":[{"role":"workspace","path":"/x/workspace","requiredBytes":0}],)"
              R"("requiredBytes":20,"availableBytes":30,"sufficient":true}]})");
    auto back = json::from_text<DiskPreflight>(json::to_text(preflight));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(json::to_text(*back), json::to_text(preflight));
}

}  // namespace
}  // namespace tellan::core
