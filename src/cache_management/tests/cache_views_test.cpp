// The cache inventory and the relocation preflight over real cache trees.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/tests/imagery_plan_fixture.hpp"
#include "cache_management/cache_views.hpp"
#include "tellan/core/shared_tile_cache.hpp"
#include "tellan/base/json/reader.hpp"
#include "cache_state_fixture.hpp"

namespace tellan::cache_management {
namespace {

using testing::CacheState;
using testing::code_of;
using testing::kJobA;
using testing::kJobB;
using testing::kRevision;
using testing::message_of;
namespace fs = std::filesystem;

const std::string kSame = "目标不能与当前目录相同或互相包含";
const std::string kExists = "目标目录已经存在，请选择新的目录名称";
const std::string kSpace = "目标磁盘空间不足，需要缓存大小及 32 MB 余量";

// Adds up regular file sizes at any depth, giving the tests a total that does not come from the
// code under test. A missing folder makes the iterator throw, so the tree has to exist before this
// is called.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// The fixture creates only the data folder, so the cache directory itself does not exist here.
// That has to count as an empty cache, neither as an error nor as an unreadable entry.
TEST(CacheInventory, AFreshInstallationHasAnEmptyCacheBesideTheLedger) {
    CacheState s;
    auto status = cache_inventory(s.state);
    ASSERT_TRUE(status) << status.error();
    // Comparing the whole text also pins the declared member order and shows that an absent
    // operation is written as null, not left out.
    EXPECT_EQ(json::to_text(*status),
              R"({"directory":")" + s.cache.string() +
                  R"(","inventory":{"jobCaches":[],"sharedCaches":[],"totalBytes":0,"unreadableEntries":0},)"
                  R"("activeJobs":[],"operation":null,"contents":[]})");
    s.sign_out();
    EXPECT_EQ(code_of(cache_inventory(s.state)), "AUTH_REQUIRED");
}

// Each cache is listed by what the user downloaded into it: the source's name, the area and
// the levels; a shared cache by every download that filled it. Another account's download
// names nothing.
TEST(CacheInventory, NamesEachCacheByTheSourceAreaAndLevelsOfItsDownloads) {
    CacheState s;
    const auto& ledger_path = s.app().ledger_path;
    app::testing::ImageryPlans plans(ledger_path, "named");
    // The boxes read west, south, east, north. West and east meet at longitude 116.3 but differ in
    // latitude, so their union differs from each of them in at least two edges.
    const auto west = plans.approved("a", "user-1", "conv-0001", {116.2, 39.8, 116.3, 39.9});
    const auto east = plans.approved("b", "user-1", "conv-0001", {116.3, 39.85, 116.45, 40.0});
    const auto foreign = plans.approved("c", "user-2", "conv-0002");
    // The shared cache the runs keep tiles in: the one of the source as registered.
    auto ledger = task_engine::ledger_open(ledger_path).value();
    // The folder name has to be the key derived from the registered endpoint. With an arbitrary
    // revision such as kRevision the inventory could not tie the shared cache to these downloads.
    const std::string revision = core::shared_cache_key(
        task_engine::ledger_source_get(ledger, plans.source().id).value().value().endpoint, {});
    // Filled in the order west, east, foreign; the assertions below rely on indexes 0, 1 and 2.
    std::vector<std::string> jobs;
    for (const auto* plan : {&west, &east}) jobs.push_back(plans.job(*plan, "user-1").jobId);
    jobs.push_back(plans.job(foreign, "user-2", "conv-0002").jobId);
    for (const auto& job : jobs) core::testing::make_plan_cache(s.cache / job, core::testing::three_tiles(), std::nullopt);
    core::testing::make_shared_cache(s.cache / "shared" / revision, core::testing::three_tiles());

    auto status = cache_inventory(s.state).value();
    // Gives nullopt for a key that is not listed, so presence and absence can both be checked with
    // a plain comparison.
    auto content = [&](const std::string& key) -> std::optional<CacheContent> {
        for (const auto& c : status.contents)
            if (c.key == key) return c;
        return std::nullopt;
    };
    const std::vector<std::uint8_t> levels{10};
    EXPECT_EQ(content(jobs[0]), (CacheContent{jobs[0], "OSM", {116.2, 39.8, 116.3, 39.9}, levels, 1}));
    EXPECT_EQ(content(jobs[1]), (CacheContent{jobs[1], "OSM", {116.3, 39.85, 116.45, 40.0}, levels, 1}));
    // The shared entry spans both of the user's areas: the smaller of 116.2 and 116.3, of 39.8 and
    // 39.85, then the larger of 116.3 and 116.45, of 39.9 and 40.0. Its last member is 2, not 3,
    // because the other account's download is not counted.
    EXPECT_EQ(content(revision), (CacheContent{revision, "OSM", {116.2, 39.8, 116.45, 40.0}, levels, 2}));
    EXPECT_EQ(content(jobs[2]), std::nullopt);
    // Four caches are on disk but three are described. The size check also rules out the foreign
    // download appearing under some other key.
    EXPECT_EQ(status.contents.size(), 3u);
}

TEST(CacheInventory, ReportsTheTreeTheRunningJobsAndTheRunningOperation) {
    CacheState s;
    s.make_tree();
    // One stale tile in the shared revision, an unreadable job cache and a foreign folder.
    core::testing::make_shared_cache(s.cache / "shared" / std::string(64, 'c'), {core::testing::three_tiles()[0]},
                                     {"2000-01-01T00:00:00+00:00"});
    fs::create_directories(s.cache / "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    // Of these two empty folders only one raises unreadableEntries, which is expected to be 1: a
    // folder whose name is not that of a cache is passed over. Neither adds to totalBytes.
    fs::create_directories(s.cache / "notes");
    // Jobs registered after the admission (none may run at it).
    auto admitted = cache_operation_begin(s.app(), "relocate", (s.root / "moved").string()).value();
    // Registered in descending order on purpose, since the answer has to list the ids ascending.
    s.app().running_jobs->jobs.emplace("job-2", std::make_shared<app::JobControl>());
    s.app().running_jobs->jobs.emplace("job-1", std::make_shared<app::JobControl>());

    auto status = cache_inventory(s.state).value();
    EXPECT_EQ(status.activeJobs, (std::vector<std::string>{"job-1", "job-2"}));
    ASSERT_TRUE(status.operation);
    EXPECT_EQ(status.operation->operationId, admitted.operationId);
    EXPECT_EQ(status.operation->state, "running");
    EXPECT_EQ(status.operation->targetPath, (s.root / "moved").string());

    // Sizes are measured on disk instead of written as constants. Admission alone starts no
    // routine, so the tree is still the one the inventory has just counted.
    const auto a = folder_bytes(s.cache / kJobA), b = folder_bytes(s.cache / kJobB);
    const auto shared = folder_bytes(s.cache / "shared" / kRevision),
               stale = folder_bytes(s.cache / "shared" / std::string(64, 'c'));
    // Both lists are expected in ascending order of their names: 0f8f before 7c9e, and the b
    // revision before the c one. The first job was bound with "p:" and 64 letters a, and its
    // sourceRevision is reported without that prefix. Braces are doubled because fmt would
    // otherwise take them for placeholders.
    const std::string inventory = fmt::format(
        R"({{"jobCaches":[{{"jobId":"{}","tileCount":3,"bytes":{},"sourceRevision":"{}","bindingPresent":true}},)"
        R"({{"jobId":"{}","tileCount":3,"bytes":{},"sourceRevision":null,"bindingPresent":false}}],)"
        R"("sharedCaches":[{{"revision":"{}","tileCount":3,"bytes":{},"expiredTiles":0}},)"
        R"({{"revision":"{}","tileCount":1,"bytes":{},"expiredTiles":1}}],"totalBytes":{},"unreadableEntries":1}})",
        kJobA, a, std::string(64, 'a'), kJobB, b, kRevision, shared, std::string(64, 'c'), stale, a + b + shared + stale);
    // The operation id is generated on each run, so its text is taken from the answer itself; the
    // fields that matter were checked above.
    const std::string operation = json::to_text(*status.operation);
    // The contents stay empty although four caches are listed, because no download in this ledger
    // accounts for them.
    EXPECT_EQ(json::to_text(status), R"({"directory":")" + s.cache.string() + R"(","inventory":)" + inventory +
                                         R"(,"activeJobs":["job-1","job-2"],"operation":)" + operation +
                                         R"(,"contents":[]})");
    // The value form keeps every object's members in ascending order of their keys.
    const std::string sorted = json::to_text(json::to_value(status));
    EXPECT_TRUE(sorted.starts_with(R"({"activeJobs":["job-1","job-2"],"contents":[],"directory":")")) << sorted;
    EXPECT_NE(sorted.find(R"({"bindingPresent":true,"bytes":)" + std::to_string(a) + R"(,"jobId":")"),
              std::string::npos)
        << sorted;
    EXPECT_NE(sorted.find(R"(],"totalBytes":)" + std::to_string(a + b + shared + stale) + R"(,"unreadableEntries":1})"),
              std::string::npos)
        << sorted;

    // Once finished the operation is no longer reported, though its record is kept.
    cache_operation_finish(admitted.operationId, "stopped", false);
    // A finish with a message and a false flag ends the operation as failed. The inventory shows
    // only a running operation, while the status command still finds the record by its id.
    EXPECT_FALSE(cache_inventory(s.state)->operation);
    EXPECT_EQ(cache_maintenance_status(s.state, admitted.operationId)->state, "failed");
    s.app().running_jobs->jobs.clear();

    // A location that names a link is an error of the whole inventory.
    fs::create_directory_symlink(s.cache, s.root / "link");
    // The link leads to the real, readable cache, so the refusal can only come from the link
    // itself and not from a missing directory.
    core::testing::write_bytes(s.data / "cache-location.json", R"({"directory":")" + (s.root / "link").string() + R"("})");
    auto linked = cache_inventory(s.state);
    EXPECT_EQ(code_of(linked), "CACHE_ERROR");
    EXPECT_EQ(message_of(linked), "缓存目录不能是链接");
}

TEST(CacheRelocationPreflight, ReportsEveryBlockerInOrderBesideTheCounts) {
    CacheState s;
    s.make_tree();
    fs::create_directories(s.root / "existing");
    core::testing::write_bytes(s.root / "file", "x");
    std::uint64_t files = 0;
    // Adds one for each regular file and zero for each directory, as the bool converts to a
    // number.
    for (const auto& e : fs::recursive_directory_iterator(s.cache)) files += e.is_regular_file();

    // Nesting is refused in both directions: kJobA lies inside the cache, while the data folder
    // contains it. The inner folder does not exist, so it gets only the first blocker. A plain
    // file at the target counts as existing just like a directory.
    const struct {
        fs::path target;
        std::vector<std::string> blockers;
    } cases[] = {
        {s.root / "moved", {}},
        {s.cache, {kSame, kExists}},
        {s.cache / "inner", {kSame}},
        {s.cache / kJobA, {kSame, kExists}},
        {s.data, {kSame, kExists}},
        {s.root / "existing", {kExists}},
        {s.root / "file", {kExists}},
    };
    // A blocked target still gets a successful answer with full counts, so a caller has to look at
    // the blockers and not just at success.
    for (const auto& c : cases) {
        auto checked = cache_relocation_preflight(s.state, c.target.string());
        ASSERT_TRUE(checked) << c.target << ": " << checked.error();
        EXPECT_EQ(checked->blockers, c.blockers) << c.target;
        EXPECT_EQ(checked->sourcePath, s.cache.string());
        EXPECT_EQ(checked->targetPath, c.target.string());
        EXPECT_EQ(checked->fileCount, files);
        EXPECT_EQ(checked->bytes, folder_bytes(s.cache));
        EXPECT_GT(checked->availableBytes, 0u);
    }
    auto fine = cache_relocation_preflight(s.state, (s.root / "moved").string()).value();
    // Free space can change between two calls, so the expected text takes its byte numbers from
    // this same answer.
    EXPECT_EQ(json::to_text(fine),
              fmt::format(R"({{"sourcePath":"{}","targetPath":"{}","fileCount":{},"bytes":{},"availableBytes":{},)"
                          R"("blockers":[]}})",
                          s.cache.string(), (s.root / "moved").string(), files, fine.bytes, fine.availableBytes));

    // A name whose bytes are no UTF-8 is answered with U+FFFD in their place.
    auto odd = cache_relocation_preflight(s.state, (s.root / "moved\xff").string()).value();
    // The one byte FF becomes the three bytes EF BF BD, so this targetPath is fit for display but
    // no longer names the requested path.
    EXPECT_EQ(odd.targetPath, (s.root / "moved\xEF\xBF\xBD").string());
    EXPECT_TRUE(json::parse(json::to_text(odd)).has_value());

    // Rules on the target text are errors, never blockers.
    const struct {
        std::string target;
        std::string message;
    } errors[] = {
        {"relative/target", "目标必须是绝对路径"},
        {(s.root / "a" / ".." / "b").string(), "目标必须是绝对路径"},
        {"/", "目标不能是磁盘根目录"},
        {(s.root / "file" / "below").string(), "缓存目录不能是链接"},
    };
    // An absolute path with a dot-dot segment gets the same message as a relative one. A target
    // below a regular file is answered with the link message, although no link is involved.
    for (const auto& e : errors) {
        auto r = cache_relocation_preflight(s.state, e.target);
        EXPECT_EQ(code_of(r), "CACHE_ERROR") << e.target;
        EXPECT_EQ(message_of(r), e.message) << e.target;
    }
    EXPECT_EQ(code_of(cache_relocation_preflight(s.state, (s.root / "missing" / "target").string())), "CACHE_ERROR");

    // A source that does not exist yet: nothing to count, and the path as configured.
    const auto planned = s.root / "later" / "cache";
    core::testing::write_bytes(s.data / "cache-location.json", R"({"directory":")" + planned.string() + R"("})");
    // Neither path exists on disk, so the overlap has to be found from the paths alone: the target
    // is the parent of the configured cache. For the same reason the existing-target blocker is
    // absent.
    auto empty = cache_relocation_preflight(s.state, (s.root / "later").string()).value();
    EXPECT_EQ(empty.sourcePath, planned.string());
    EXPECT_EQ(empty.fileCount, 0u);
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_EQ(empty.blockers, std::vector<std::string>{kSame});

    s.sign_out();
    EXPECT_EQ(code_of(cache_relocation_preflight(s.state, (s.root / "moved").string())), "AUTH_REQUIRED");
}

// The free-space rule at its boundary, on a 64 MiB memory file system mounted in a mount
// namespace of a child process (skipped where mounting is not permitted).
TEST(CacheRelocationPreflight, NeedsTheCacheSizeAndThirtyTwoMebibytesFree) {
    CacheState s;
    // The boundary is 64 - 32 = 32 MiB of cache: 33554432 bytes still fit, 33554433 do not.
    constexpr std::uint64_t kVolume = 64ull << 20, kHeadroom = 32ull << 20;
    fs::create_directories(s.cache);
    fs::create_directories(s.root / "volume");
    const auto sparse = s.cache / "blob";
    // Runs one preflight in a child and returns its exit code: 0 for no blocker, 1 for the space
    // blocker alone, 2 for other blockers, 3 for an error or unexpected numbers, 77 when mounting
    // is refused, and -1 when the child did not exit normally.
    auto preflight_blocked = [&](std::uint64_t cache_bytes) -> int {
        // Sets only the file's length, so the cache appears to have this size without its data
        // being written.
        fs::resize_file(sparse, cache_bytes);
        pid_t child = ::fork();
        if (child == 0) {
            // The order matters: first a namespace of its own, then private propagation so that
            // the mount does not reach the parent's namespace, and only then the tmpfs. The mount
            // goes away with the child. Leaving through _exit skips destructors, so the child's
            // copy of the fixture cleans up nothing the parent still uses.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", (s.root / "volume").c_str(), "tmpfs", 0, "size=64m") != 0)
                ::_exit(77);
            auto r = cache_relocation_preflight(s.state, (s.root / "volume" / "moved").string());
            // The whole volume must still be free, which also shows that the preflight left
            // nothing on the target disk.
            if (!r || r->availableBytes != kVolume || r->bytes != cache_bytes) ::_exit(3);
            ::_exit(r->blockers == std::vector<std::string>{kSpace} ? 1 : r->blockers.empty() ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The file has to exist before resize_file can set its length.
    core::testing::write_bytes(sparse, "");
    const int equal = preflight_blocked(kVolume - kHeadroom);
    if (equal == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(equal, 0) << "free space equal to the size plus 32 MiB is enough";
    EXPECT_EQ(preflight_blocked(kVolume - kHeadroom + 1), 1) << "one byte less is not";
}

}  // namespace
}  // namespace tellan::cache_management
