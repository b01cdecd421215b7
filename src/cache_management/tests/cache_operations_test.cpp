// The cache operations over real cache trees: admission, the one running operation, the
// end states, cancellation around the switch, the bounded table and migration planning.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache_state_fixture.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/cache_maintenance/cache_busy.hpp"
#include "tellan/core/cache_maintenance/cache_location_store.hpp"

namespace tellan::cache_management {
namespace {

using testing::CacheState;
using testing::code_of;
using testing::kJobA;
using testing::message_of;
namespace fs = std::filesystem;

const std::string kBusy = "已有缓存维护正在进行";

TEST(CacheOperations, OneOperationIsAdmittedAtATimeAndImageryJobsComeFirst) {
    CacheState s;
    s.make_tree();

    auto admitted = cache_operation_begin(s.app(), "verify", std::nullopt);
    ASSERT_TRUE(admitted) << admitted.error();
    const auto& id = admitted->operationId;
    EXPECT_EQ(admitted->directory, s.cache);
    // The record as first read: declared order in the direct answer, key order as a value.
    auto record = cache_maintenance_status(s.state, id).value();
    EXPECT_EQ(json::to_text(record),
              fmt::format(R"({{"operationId":"{}","action":"verify","state":"running","progress":{{"phase":"preparing",)"
                          R"("total":0,"checked":0,"migrated":0,"skipped":0,"invalid":0,"bytes":0,"currentJob":null,)"
                          R"("warnings":[]}},"error":null,"sourcePath":"{}","targetPath":null}})",
                          id, s.cache.string()));
    EXPECT_EQ(json::to_text(json::to_value(record)),
              fmt::format(R"({{"action":"verify","error":null,"operationId":"{}","progress":{{"bytes":0,"checked":0,)"
                          R"("currentJob":null,"invalid":0,"migrated":0,"phase":"preparing","skipped":0,"total":0,)"
                          R"("warnings":[]}},"sourcePath":"{}","state":"running","targetPath":null}})",
                          id, s.cache.string()));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');

    // Every other start is refused while it runs; the gate of job starts fails too.
    EXPECT_EQ(message_of(ensure_idle()), "下载缓存正在维护，请完成或取消后再开始下载");
    EXPECT_EQ(code_of(ensure_idle()), "CACHE_BUSY");
    auto second = cache_maintenance_start(s.state, MaintenanceAction::migrate, std::nullopt);
    EXPECT_EQ(code_of(second), "CACHE_BUSY");
    EXPECT_EQ(message_of(second), kBusy);
    EXPECT_EQ(message_of(cache_relocation_start(s.state, (s.root / "moved").string())), kBusy);
    EXPECT_EQ(running_cache_operation()->operationId, id);

    // A registered imagery job is reported before the running operation.
    s.app().running_jobs->jobs.emplace("job-1", std::make_shared<app::JobControl>());
    auto in_use = cache_maintenance_start(s.state, MaintenanceAction::verify, std::nullopt);
    EXPECT_EQ(code_of(in_use), "CACHE_IN_USE");
    EXPECT_EQ(message_of(in_use), "仍有影像下载在运行，请先暂停或等待完成");

    cache_operation_finish(id, CacheProgress{.phase = "completed"}, false);
    EXPECT_TRUE(ensure_idle());
    EXPECT_FALSE(running_cache_operation());
    EXPECT_EQ(cache_maintenance_status(s.state, id)->state, "completed");
    // Without an operation the running job alone refuses, and nothing is admitted.
    EXPECT_EQ(code_of(cache_relocation_start(s.state, (s.root / "moved").string())), "CACHE_IN_USE");
    EXPECT_TRUE(ensure_idle());
    EXPECT_FALSE(running_cache_operation());
    s.app().running_jobs->jobs.clear();

    // A location that cannot be read refuses before the flag is taken.
    core::testing::write_bytes(s.data / "cache-location.json", R"({"directory":"relative/cache"})");
    auto unreadable = cache_maintenance_start(s.state, MaintenanceAction::verify, std::nullopt);
    EXPECT_EQ(code_of(unreadable), "CACHE_ERROR");
    EXPECT_EQ(message_of(unreadable), "缓存设置路径无效");
    EXPECT_TRUE(ensure_idle());
    fs::remove(s.data / "cache-location.json");

    // Signed out, every command answers the account's error first.
    s.sign_out();
    EXPECT_EQ(code_of(cache_maintenance_start(s.state, MaintenanceAction::verify, std::nullopt)), "AUTH_REQUIRED");
    EXPECT_EQ(code_of(cache_relocation_start(s.state, (s.root / "moved").string())), "AUTH_REQUIRED");
    EXPECT_EQ(code_of(cache_maintenance_status(s.state, id)), "AUTH_REQUIRED");
    EXPECT_EQ(code_of(cache_maintenance_cancel(s.state, id)), "AUTH_REQUIRED");
    EXPECT_TRUE(ensure_idle());
}

// Each end state with its cause; the busy flag is clear after every one.
TEST(CacheOperations, TheEndStateFollowsTheOutcome) {
    CacheState s;
    s.make_tree();

    // A verify through its command; the job ids are ignored.
    auto verify = cache_maintenance_start(s.state, MaintenanceAction::verify, std::vector<std::string>{"x"});
    ASSERT_TRUE(verify) << verify.error();
    auto verified = s.wait_end(*verify);
    EXPECT_EQ(verified.state, "completed");
    EXPECT_EQ(verified.progress.phase, "completed");
    EXPECT_EQ(verified.progress.checked, 9u);
    EXPECT_EQ(verified.progress.invalid, 0u);
    EXPECT_EQ(verified.error, std::nullopt);
    EXPECT_TRUE(ensure_idle());
    // Cancelling a finished operation answers null and changes nothing.
    EXPECT_TRUE(cache_maintenance_cancel(s.state, *verify));
    EXPECT_EQ(cache_maintenance_status(s.state, *verify).value(), verified);

    // A relocation whose target the preflight rejects is admitted and fails.
    fs::create_directories(s.root / "taken");
    auto refused = cache_relocation_start(s.state, (s.root / "taken").string());
    ASSERT_TRUE(refused) << refused.error();
    auto failed = s.wait_end(*refused);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.action, "relocate");
    EXPECT_EQ(failed.targetPath, (s.root / "taken").string());
    EXPECT_EQ(failed.error, "目标目录已经存在，请选择新的目录名称");
    fs::create_directories(s.cache / "inner");
    auto both = cache_relocation_start(s.state, (s.cache / "inner").string());
    EXPECT_EQ(s.wait_end(*both).error, "目标不能与当前目录相同或互相包含；目标目录已经存在，请选择新的目录名称");
    fs::remove(s.cache / "inner");
    EXPECT_TRUE(ensure_idle());

    // Cancelled before the routine looked: it stops at its first check.
    struct Case {
        std::string name;
        bool cancel;
        bool throws;
        std::string state;
        std::string error;
    };
    const Case cases[] = {
        {"cancelled", true, false, "cancelled", "缓存操作已取消"},
        {"fault", false, true, "failed", "缓存维护异常退出，原缓存保留"},
    };
    for (const auto& c : cases) {
        auto admitted = cache_operation_begin(s.app(), "verify", std::nullopt).value();
        if (c.cancel) EXPECT_TRUE(cache_maintenance_cancel(s.state, admitted.operationId)) << c.name;
        run_cache_maintenance({s.app().ledger_path, admitted.directory, admitted.operationId, admitted.cancel,
                               MaintenanceAction::verify, std::nullopt},
                              [&](const CacheProgress&) {
                                  if (c.throws) throw std::runtime_error("publisher fault");
                              });
        auto ended = cache_maintenance_status(s.state, admitted.operationId).value();
        EXPECT_EQ(ended.state, c.state) << c.name;
        EXPECT_EQ(ended.error, c.error) << c.name;
        EXPECT_EQ(ended.progress.phase, "preparing") << c.name << ": the progress stays as last published";
        EXPECT_TRUE(ensure_idle()) << c.name;
    }

    // Ids never issued.
    auto unknown = cache_maintenance_status(s.state, "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(code_of(unknown), "CACHE_OPERATION_MISSING");
    EXPECT_EQ(message_of(unknown), "未找到缓存维护记录");
    auto not_cancelled = cache_maintenance_cancel(s.state, "nothing");
    EXPECT_EQ(code_of(not_cancelled), "CACHE_OPERATION_MISSING");
    EXPECT_EQ(message_of(not_cancelled), "未找到缓存维护记录");
}

// A cancel reaches a relocation in every phase but the switch; a relocation that has
// passed its last check ends completed whatever is asked of it afterwards.
TEST(CacheOperations, ARelocationIsCancelledBeforeItsSwitchOnly) {
    CacheState s;
    s.make_tree();
    const auto target = (s.root / "moved").string();

    auto first = cache_operation_begin(s.app(), "relocate", target).value();
    std::vector<std::string> answers;
    run_cache_relocation(s.app().ledger_path, target, first.operationId, first.cancel, [&](const CacheProgress& p) {
        cache_operation_progress(first.operationId, p);
        if (answers.empty())
            answers.push_back(code_of(cache_maintenance_cancel(s.state, first.operationId)));
    });
    auto cancelled = cache_maintenance_status(s.state, first.operationId).value();
    EXPECT_EQ(answers, std::vector<std::string>{"ok"});
    EXPECT_EQ(cancelled.state, "cancelled");
    EXPECT_EQ(cancelled.error, "缓存操作已取消");
    EXPECT_EQ(cancelled.progress.phase, "relocating");
    EXPECT_EQ(core::cache_location_load(s.app().ledger_path).value(), s.cache);
    EXPECT_TRUE(ensure_idle());

    auto second = cache_operation_begin(s.app(), "relocate", target).value();
    std::vector<std::string> phases;
    run_cache_relocation(s.app().ledger_path, target, second.operationId, second.cancel, [&](const CacheProgress& p) {
        cache_operation_progress(second.operationId, p);
        if (!phases.empty() && phases.back() == p.phase) return;
        phases.push_back(p.phase);
        if (p.phase != "switching") return;
        EXPECT_EQ(cache_maintenance_status(s.state, second.operationId)->progress.phase, "switching");
        auto refused = cache_maintenance_cancel(s.state, second.operationId);
        EXPECT_EQ(code_of(refused), "CACHE_COMMITTING");
        EXPECT_EQ(message_of(refused), "正在切换缓存位置，请稍候");
        EXPECT_FALSE(second.cancel->load());
        // A closing window still sets the flag.
        cancel_running_cache_operations();
        EXPECT_TRUE(second.cancel->load());
    });
    EXPECT_EQ(phases, (std::vector<std::string>{"relocating", "switching", "completed"}));
    auto done = cache_maintenance_status(s.state, second.operationId).value();
    EXPECT_EQ(done.state, "completed");
    EXPECT_EQ(done.error, std::nullopt);
    EXPECT_EQ(done.progress.phase, "completed");
    EXPECT_EQ(done.sourcePath, s.cache.string());
    EXPECT_EQ(core::cache_location_load(s.app().ledger_path).value(), fs::path(target));
    EXPECT_TRUE(ensure_idle());
}

// Finished records are kept until an admission finds 32 of them, then all go at once.
TEST(CacheOperations, TheTableIsPrunedAtThirtyTwoRecords) {
    CacheState s;
    auto admit_and_finish = [&] {
        auto a = cache_operation_begin(s.app(), "verify", std::nullopt).value();
        cache_operation_finish(a.operationId, "stopped", false);
        return a.operationId;
    };
    auto present = [&](const std::string& id) { return cache_maintenance_status(s.state, id).has_value(); };
    // Admit until a marker disappears: the table then holds exactly the newest record.
    const auto marker = admit_and_finish();
    std::string newest;
    for (int i = 0; i < 40 && present(marker); ++i) newest = admit_and_finish();
    ASSERT_FALSE(present(marker));
    // 31 more admissions fill the table to 32 without pruning.
    for (int i = 0; i < 31; ++i) admit_and_finish();
    EXPECT_TRUE(present(newest));
    // The 33rd finds 32 and removes them all before it is inserted.
    auto running = cache_operation_begin(s.app(), "verify", std::nullopt).value();
    EXPECT_FALSE(present(newest));
    EXPECT_EQ(cache_maintenance_status(s.state, running.operationId)->state, "running");
    cache_operation_finish(running.operationId, "stopped", true);
    EXPECT_EQ(cache_maintenance_status(s.state, running.operationId)->state, "cancelled");
    EXPECT_TRUE(ensure_idle());
}

}  // namespace
}  // namespace tellan::cache_management
