// What a cache flush makes durable: the files of its batch and their folders, before the rows
// that name them, and no one else's data. The flush calls of the C library are wrapped here
// to see which files they reach.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tellan/base/digest.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tile_server_fixture.hpp"

namespace stdfs = std::filesystem;

namespace {

// Limits recording to the stretch a test is interested in, so flushes made while opening or
// filling a cache do not count. It is atomic because the wrappers also run on the cache's flush
// threads.
std::atomic<bool> g_recording{false};
std::mutex g_mutex;
std::vector<std::string> g_flushed;  // paths, in the order their flushes began
int g_whole_system_flushes = 0;

// Runs before the real flush, so the list shows when flushes began, not when they ended. The link
// in /proc gives the file's present name: a tile opened under a temporary name and flushed after
// its rename appears under its final name, which is what the tests look for.
void record(int fd) {
    if (!g_recording) return;
    char target[4096];
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::lock_guard lock(g_mutex);
    // readlink writes no terminating zero, so the length has to come from its result.
    g_flushed.emplace_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
}

// Finds the next definition after this program's own, which is the C library's. A wrapper calling
// the function by its plain name would call itself without end.
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) noexcept {
    record(fd);
    static auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int fsync(int fd) {
    record(fd);
    static auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

// Counted apart from the paths, because it writes out a whole file system and so reaches other
// programs' data too.
extern "C" int syncfs(int fd) noexcept {
    if (g_recording) {
        std::lock_guard lock(g_mutex);
        ++g_whole_system_flushes;
    }
    static auto next = real<int (*)(int)>("syncfs");
    return next(fd);
}

namespace tellan::core {
namespace {

using testing::TestFormat;
using testing::test_image;

class TileCacheFlushTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorded names come from /proc with symlinks resolved, so the root must be canonical
        // for the paths to compare equal.
        root_ = stdfs::canonical(stdfs::temp_directory_path()) / ("tile-flush-" + random_uuid_v4());
        stdfs::create_directories(root_);
        source_.id = "flush";
        source_.name = "Tiles";
        source_.urlTemplate = "https://tiles.example.com/{z}/{x}/{y}.png";
        std::lock_guard lock(g_mutex);
        g_flushed.clear();
        g_whole_system_flushes = 0;
    }
    void TearDown() override {
        // A failed ASSERT leaves the test early with recording still on; it is switched off here
        // before the next test starts.
        g_recording = false;
        stdfs::remove_all(root_);
    }
    static std::vector<std::string> flushed() {
        std::lock_guard lock(g_mutex);
        return g_flushed;
    }
    // Gives the list's size for a path that was not flushed, so a missing file also fails the
    // "less than rows" checks.
    static std::ptrdiff_t first(const std::vector<std::string>& order, const std::string& path) {
        return std::find(order.begin(), order.end(), path) - order.begin();
    }

    stdfs::path root_;
    HttpSource source_;
};

TEST_F(TileCacheFlushTest, FlushReachesTheBatchFilesAndFoldersBeforeTheirRows) {
    const std::string job = "0b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";
    auto cache = PlanTileCache::open({root_ / job, std::string(64, 'a'), job}, source_, {}, false).value();
    // Somebody else's unwritten data on the same file system.
    { std::ofstream(root_ / "other-program.dat") << std::string(1 << 20, 'x'); }
    // Enough tiles that the flush runs on several threads.
    constexpr unsigned kTiles = 40;
    std::vector<std::string> tiles, blobs;
    for (unsigned i = 0; i < kTiles; ++i) {
        const auto bytes = test_image(TestFormat::png, 256, i);
        tiles.push_back(cache.tile_path(5, i, 7).string());
        blobs.push_back((cache.shared().root() / "blobs" / sha256_hex(bytes)).string());
        ASSERT_TRUE(cache.put(5, i, 7, bytes, true));
    }
    g_recording = true;
    ASSERT_TRUE(cache.flush_in_background());
    // The background call may return before its work is done. This flush has to wait for it, or
    // recording would stop before the rows' commit.
    ASSERT_TRUE(cache.flush());
    g_recording = false;

    const auto order = flushed();
    const std::set<std::string> reached(order.begin(), order.end());
    // The first flush of the write-ahead log stands for the commit of the rows. Whatever they name
    // must come earlier, or a power loss could leave rows pointing at files that are not there.
    const auto rows = first(order, (root_ / job / "tiles.sqlite-wal").string());
    ASSERT_LT(rows, static_cast<std::ptrdiff_t>(order.size())) << "the rows' commit was not flushed";
    for (const auto& file : tiles) EXPECT_LT(first(order, file), rows) << file;
    for (const auto& blob : blobs) EXPECT_LT(first(order, blob), rows) << blob;
    // The folders count as well: flushing a file does not make its name in the folder durable.
    EXPECT_LT(first(order, (root_ / job).string()), rows);
    EXPECT_LT(first(order, (cache.shared().root() / "blobs").string()), rows);
    EXPECT_EQ(g_whole_system_flushes, 0);
    // The slash after the job folder keeps siblings whose names merely begin alike from passing.
    // The unrelated 1 MiB file in the root matches none of the three forms.
    for (const auto& path : reached) EXPECT_TRUE(path.starts_with((root_ / job).string() + "/") ||
                                                 path == (root_ / job).string() ||
                                                 path.starts_with((root_ / "shared").string() + "/"))
        << path;
    // An empty batch flushes nothing.
    {
        std::lock_guard lock(g_mutex);
        g_flushed.clear();
    }
    g_recording = true;
    ASSERT_TRUE(cache.flush());
    g_recording = false;
    EXPECT_TRUE(flushed().empty());
}

TEST_F(TileCacheFlushTest, SharedCacheFlushesItsNewBlobsAndTheirFolderOnly) {
    const std::string job = "1b6a2f4e-1d77-4b8f-9d7a-0c1e2f3a4b5c";
    auto shared = SharedTileCache::open(root_ / job, source_, {}).value();
    const auto a = test_image(TestFormat::png, 256, 1), b = test_image(TestFormat::png, 256, 2);
    ASSERT_TRUE(shared.put(1, 0, 0, a));
    ASSERT_TRUE(shared.put(1, 0, 1, b));
    ASSERT_TRUE(shared.put(1, 1, 1, a));  // the same blob again: written once
    g_recording = true;
    ASSERT_TRUE(shared.flush());
    g_recording = false;
    const auto blobs = shared.root() / "blobs";
    auto order = flushed();
    // Drops the index database and its companion files, whose number of flushes is not of interest
    // here.
    std::erase_if(order, [](const std::string& p) { return p.find("index.sqlite") != std::string::npos; });
    std::sort(order.begin(), order.end());
    std::vector<std::string> expected{blobs.string(), (blobs / sha256_hex(a)).string(), (blobs / sha256_hex(b)).string()};
    std::sort(expected.begin(), expected.end());
    // Compares sorted lists, not sets, so flushing a blob or the folder twice would fail too.
    // Three stores leave two blobs and one folder.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(g_whole_system_flushes, 0);
}

}  // namespace
}  // namespace tellan::core
