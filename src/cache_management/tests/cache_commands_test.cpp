// The cache commands in the command table, and the gate they hold over imagery job starts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/job_control.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/imagery_plan_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "cache_management/cache_commands.hpp"
#include "cache_management/cache_operations.hpp"

namespace tellan::cache_management {
namespace {

using app::testing::AppHarness;
using app::testing::Rejected;
using app::testing::Resolved;

// Drives the cache commands through the harness's command table as a client would, and checks the
// JSON they answer. The fixture registers the commands and a signed-in account, which their bodies
// require first. One test covers the table rows, argument checks and a full verification run; the
// other admits an operation by hand to see that imagery jobs are held back. The busy flag belongs
// to the process, not to the fixture, so a test has to leave it clear for the next one.
class CacheCommands : public ::testing::Test {
protected:
    CacheCommands() {
        add_cache_commands(harness_.table());
        harness_.state().emplace<app::AccountSource>(
            app::AccountSource{[]() -> Result<std::string> { return std::string("alice"); }});
    }
    AppHarness harness_;
};

TEST_F(CacheCommands, EachCommandFollowsItsRowAndAnswersThroughTheDispatcher) {
    for (std::string_view name : {"cache_inventory", "cache_relocation_preflight", "cache_maintenance_start",
                                  "cache_maintenance_status", "cache_maintenance_cancel", "cache_relocation_start"}) {
        SCOPED_TRACE(name);
        const auto* entry = harness_.table().find(name);
        ASSERT_NE(entry, nullptr);
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->routed);
        // The kind and parameters registered in the table must agree with the vocabulary's row, so
        // a change to one side alone fails here.
        EXPECT_EQ(entry->kind, row->kind);
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *app::vocabulary_params(*row)));
    }
    const auto cache = harness_.app().ledger_path.parent_path() / "tile-cache";
    // Compares the whole answer: an empty cache still lists every field, with a null operation and
    // empty arrays. The folder is the tile-cache directory beside the ledger.
    EXPECT_TRUE(Resolved(harness_.call("cache_inventory"),
                         R"({"directory":")" + cache.string() +
                             R"(","inventory":{"jobCaches":[],"sharedCaches":[],"totalBytes":0,"unreadableEntries":0},)"
                             R"("activeJobs":[],"operation":null,"contents":[]})"));
    EXPECT_TRUE(Rejected(harness_.call_json("cache_maintenance_status", R"({"operationId":"none"})"),
                         "CACHE_OPERATION_MISSING", "未找到缓存维护记录"));
    // Arguments of the wrong kind are refused before a body runs.
    EXPECT_FALSE(harness_.call("cache_relocation_preflight").ok);
    // Action names are case-sensitive, so "Verify" is refused although "verify" is accepted below.
    EXPECT_FALSE(harness_.call_json("cache_maintenance_start", R"({"action":"Verify"})").ok);
    EXPECT_FALSE(harness_.call_json("cache_maintenance_start", R"({"action":"verify","jobIds":[1]})").ok);
    // Shows that the refused calls left no operation admitted; a busy flag left set would also
    // make the start below fail.
    EXPECT_TRUE(ensure_idle());

    auto started = harness_.call_json("cache_maintenance_start", R"({"action":"verify","jobIds":null})");
    ASSERT_TRUE(started.ok) << started.json;
    auto id = json::from_text<std::string>(started.json).value();
    // Polls for at most 12,000 times 10 ms, about two minutes. Waiting for the idle state is
    // enough, because the final state is recorded before the flag clears.
    for (int i = 0; i < 12000 && !ensure_idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto status = harness_.call_json("cache_maintenance_status", R"({"operationId":")" + id + R"("})");
    EXPECT_TRUE(status.json.starts_with(R"({"operationId":")" + id + R"(","action":"verify","state":"completed",)"))
        << status.json;
    // Cancelling an operation that has already ended is accepted and answers null.
    EXPECT_TRUE(Resolved(harness_.call_json("cache_maintenance_cancel", R"({"operationId":")" + id + R"("})"), "null"));
}

// An imagery job start is refused while an operation is admitted, and admitted again after.
TEST_F(CacheCommands, AJobStartWaitsForTheRunningOperation) {
    auto& jobs = harness_.state().emplace<app::ImageryJobs>();
    // Stands in for the download and ends at once with an error, so a started job needs no
    // network.
    jobs.run = [](task_engine::Ledger&, const app::JobRun&) -> Result<void> { return fail("CANCELLED", "stopped"); };
    jobs.artifacts.cache_location = [](const std::filesystem::path& p) -> Result<std::filesystem::path> {
        return p.parent_path() / "tile-cache";
    };
    app::testing::ImageryPlans plans(harness_.app().ledger_path, "cache-gate");
    auto p = plans.approved("gate");
    const auto args = fmt::format(
        R"({{"planId":"{}","planHash":"{}","approvalId":"{}","idempotencyKey":"key-gate","conversationId":"conv-0001"}})",
        p.plan.planId, p.plan.plan.planHash, p.approval.approvalId);

    // Admitted directly, with no task behind it, so the operation stays "running" until the test
    // itself finishes it.
    auto admitted = cache_operation_begin(harness_.app(), "migrate", std::nullopt);
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_TRUE(Rejected(harness_.call_json("jobs_start", args), "CACHE_BUSY",
                         "下载缓存正在维护，请完成或取消后再开始下载"));
    cache_operation_finish(admitted->operationId, CacheProgress{.phase = "completed"}, false);
    // Uses the same arguments as the refused call: the refusal must not have used up the approval
    // or the idempotency key.
    auto started = harness_.call_json("jobs_start", args);
    EXPECT_TRUE(started.ok) << started.json;
    // The job's task ends by itself; the next admission waits for nothing else.
    auto& registry = *harness_.app().running_jobs;
    std::unique_lock lock(registry.mutex);
    // The predicate is checked under the lock before waiting, so a job that has already gone is
    // not missed. Without the wait, the job's task could still be using the harness while it is
    // torn down.
    registry.removed.wait(lock, [&] { return registry.jobs.empty(); });
}

}  // namespace
}  // namespace tellan::cache_management
