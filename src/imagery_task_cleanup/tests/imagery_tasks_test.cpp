// The imagery plans of a conversation through the commands: the list with marks and first
// jobs, and clean-up with its refusals plan by plan.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/imagery_plan_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "app/command_vocabulary.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"

namespace tellan::imagery_task_cleanup {
namespace {

using app::testing::Rejected;
namespace engine = task_engine;

// Sets up plans in the ledger through `plans_` and reaches the list and the clean-up only as
// commands, so replies are checked as the JSON a caller sees.
class ImageryTasks : public ::testing::Test {
protected:
    ImageryTasks() {
        add_imagery_task_commands(harness_.table());
        harness_.state().emplace<app::AccountSource>(
            app::AccountSource{[]() -> Result<std::string> { return std::string("alice"); }});
    }
    // Plans of one request would be one plan: each key asks for its own area.
    app::testing::ApprovedPlan approved(const std::string& key, const std::string& suffix = "") {
        // The counter moves each area 0.01 degrees east and an area is 0.005 wide: the first spans
        // 116.01 to 116.015 and the next starts at 116.02, so they don't overlap.
        const double west = 116.0 + 0.01 * (++areas_);
        return plans_.approved(key, "alice", conv_ + suffix, {west, 39.9, west + 0.005, 40.0});
    }
    // One plan is enough here: the fixture's plans share a workspace, and the conversation has a
    // single saved directory. It must run before the list or a clean-up, which read that setting.
    void bind(const app::testing::ApprovedPlan& p) {
        const std::string& conversation = conv_;
        auto bound = harness_.call_json("workspace_set",
                                        fmt::format(R"({{"conversationId":"{}","directory":"{}","permission":"confirmEach"}})",
                                                    conversation, p.workspace.string()));
        ASSERT_TRUE(bound.ok) << bound.json;
    }
    void sql(const std::string& statement) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        ASSERT_TRUE(ledger.db.exec(statement)) << statement;
    }
    json::Value list() {
        auto reply = harness_.call_json("imagery_tasks_list", R"({"conversationId":")" + conv_ + R"("})");
        // EXPECT, because ASSERT can be used only in functions returning void.
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::parse(reply.json).value();
    }
    app::InvokeReply cleanup(const std::vector<std::string>& ids, std::string_view action) {
        return harness_.call_json("imagery_tasks_cleanup",
                                  fmt::format(R"({{"conversationId":"{}","planIds":{},"action":"{}"}})", conv_,
                                              json::to_text(json::to_value(ids)), action));
    }

    // Declared before `plans_`, which takes the ledger path from it while being built.
    app::testing::AppHarness harness_;
    // A conversation of each test's own: the harness keeps one data folder for the whole run.
    const std::string conv_ = std::string("conv-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A source and workspace of each test's own.
    app::testing::ImageryPlans plans_{harness_.app().ledger_path,
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    int areas_ = 0;
};

// Keeps the registered parameters and the vocabulary row from drifting apart.
TEST_F(ImageryTasks, CommandsFollowTheirRows) {
    for (std::string name : {"imagery_tasks_list", "imagery_tasks_cleanup"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

// Binds plans in a known order and expects that order back, with marks and jobs. The plan of the
// other conversation and the one moved to another folder must be missing from the list.
TEST_F(ImageryTasks, TheListShowsEachBoundPlanWithItsMarkAndFirstJob) {
    auto unstarted = approved("a");
    auto started = approved("b");
    auto job = plans_.job(started, "alice", conv_);
    auto cleaned = approved("c");
    auto moved = approved("d");
    approved("e", "-other");
    bind(unstarted);
    // Marked through the command, so the list is seen to read what the clean-up wrote.
    ASSERT_TRUE(cleanup({cleaned.plan.planId}, "clean").ok);
    // Bound while the conversation used another folder; and a binding whose plan is gone.
    sql("UPDATE imagery_plan_owners SET workspace='/elsewhere' WHERE plan_id='" + moved.plan.planId + "'");
    sql("PRAGMA foreign_keys=OFF; INSERT INTO imagery_plan_owners VALUES('gone','alice','conv-0001','" +
        unstarted.workspace.string() + "','2020-01-01T00:00:00+00:00')");

    auto entries = list();
    // ASSERT, since the loop below indexes three entries.
    ASSERT_EQ(entries.as_array().size(), 3u) << json::to_text(entries);
    const std::pair<const app::testing::ApprovedPlan*, std::string_view> expected[] = {
        {&unstarted, "visible"}, {&started, "visible"}, {&cleaned, "cleaned"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& entry = entries.as_array()[i];
        EXPECT_EQ(json::to_text(*entry.find("stored")), json::to_text(json::to_value(expected[i].first->plan)));
        EXPECT_EQ(entry.find("recordState")->as_string(), expected[i].second);
    }
    // A plan without a job carries a null `job`; the field isn't left out.
    EXPECT_TRUE(entries.as_array()[0].find("job")->is_null());
    EXPECT_EQ(json::to_text(*entries.as_array()[1].find("job")), json::to_text(json::to_value(job)));
}

// First sends requests refused as a whole, then one mixed request decided plan by plan, then
// cleans and restores. The steps build on each other: the registry entry made on the way stays
// until the end.
TEST_F(ImageryTasks, CleanUpDecidesPlanByPlan) {
    auto unstarted = approved("a");
    auto finished = approved("b");
    auto finished_job = plans_.job(finished, "alice", conv_);
    plans_.set_state(finished_job.jobId, engine::JobState::completed);
    auto running = approved("c");
    auto running_job = plans_.job(running, "alice", conv_);
    auto others = approved("d", "-other");
    bind(unstarted);

    // Counts just outside 1 to 1000, with one id repeated 1001 times, then a valid count with a
    // wrongly cased and an unknown action.
    for (auto [count, action] : {std::pair{0, "clean"}, {1001, "clean"}, {1, "Clean"}, {1, "delete"}}) {
        std::vector<std::string> ids(count, unstarted.plan.planId);
        EXPECT_TRUE(Rejected(cleanup(ids, action), "INVALID_SPEC", "请选择 1–1000 项任务及有效的清理操作"))
            << count << " " << action;
    }
    EXPECT_EQ(list().as_array()[0].find("recordState")->as_string(), "visible");

    {
        auto& registry = *harness_.app().running_jobs;
        // Released with the block: the clean-up locks the same mutex, and this thread must not
        // hold it then.
        std::lock_guard lock(registry.mutex);
        registry.jobs.emplace(running_job.jobId, std::make_shared<app::JobControl>());
    }
    const std::string not_owned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";
    // Six ids give five answers, as the repeat is dropped. An unknown id is refused like a foreign
    // plan. `finished` has no registry entry, so its refusal comes from the ledger's rule on
    // discarding; `running` is stopped by the registry check before that.
    auto discarded = cleanup({unstarted.plan.planId, others.plan.planId, unstarted.plan.planId, "missing",
                              finished.plan.planId, running.plan.planId},
                             "discard");
    ASSERT_TRUE(discarded.ok) << discarded.json;
    EXPECT_EQ(discarded.json,
              fmt::format(R"({{"changed":["{}"],"rejected":[)"
                          R"({{"planId":"{}","code":"PLAN_NOT_OWNED","message":"{}"}},)"
                          R"({{"planId":"missing","code":"PLAN_NOT_OWNED","message":"{}"}},)"
                          R"({{"planId":"{}","code":"JOB_STATE_CONFLICT","message":"请先停止任务；丢弃仅适用于未启动计划"}},)"
                          R"({{"planId":"{}","code":"JOB_STATE_CONFLICT","message":"任务仍在运行或停止中，请稍后清理"}}],)"
                          R"("filesPreserved":true}})",
                          unstarted.plan.planId, others.plan.planId, not_owned, not_owned, finished.plan.planId,
                          running.plan.planId));

    // A finished job blocks discarding, not cleaning; restoring never looks at jobs.
    EXPECT_EQ(cleanup({finished.plan.planId, unstarted.plan.planId}, "clean").json,
              fmt::format(R"({{"changed":["{}","{}"],"rejected":[],"filesPreserved":true}})", finished.plan.planId,
                          unstarted.plan.planId));
    // The running job is still registered, yet its plan is accepted and counted as changed, though
    // it had no mark to remove.
    EXPECT_EQ(cleanup({running.plan.planId, unstarted.plan.planId}, "restore").json,
              fmt::format(R"({{"changed":["{}","{}"],"rejected":[],"filesPreserved":true}})", running.plan.planId,
                          unstarted.plan.planId));
    // Entries come in binding order: `unstarted` first, now restored, then `finished`, still
    // cleaned.
    auto entries = list();
    EXPECT_EQ(entries.as_array()[0].find("recordState")->as_string(), "visible");
    EXPECT_EQ(entries.as_array()[1].find("recordState")->as_string(), "cleaned");
    {
        auto& registry = *harness_.app().running_jobs;
        std::lock_guard lock(registry.mutex);
        registry.jobs.clear();
    }
}

}  // namespace
}  // namespace tellan::imagery_task_cleanup
