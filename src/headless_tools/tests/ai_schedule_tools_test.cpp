// The AI schedule tools through the executor: creation with the call's execution key, and the
// conversation check that comes before the arguments of the tools naming a schedule or a run,
// which finds any record of the conversation by its id.
#include <gtest/gtest.h>

#include "ai_schedules/ai_schedule_commands.hpp"
#include "ai_schedules/tests/schedule_fixture.hpp"
#include "headless_fixture.hpp"

namespace tellan::headless_tools {
namespace ai_schedule_tools_test {

using testing::shown;

// The calls go through the shared fixture, on the AI schedule harness's process state.
class AiScheduleTools : public testing::HeadlessTest {
protected:
    // The base fixture must be set up first; `attach` then points it at the harness's state,
    // workspace and conversation, so that calls and direct harness changes work on the same
    // records.
    void SetUp() override {
        HeadlessTest::SetUp();
        attach(h.state(), h.folder() / "workspace", h.conversation);
    }
    // The execution key is fixed, so two creations within one test count as the same call
    // delivered twice. Only the conversation can be varied.
    Result<json::Value> call(std::string tool, std::string_view args, std::string conversation = "conversation-1") {
        return run_json(std::move(tool), args, std::move(conversation), "ai:run-1:call-1");
    }

    // Each test gets a new fixture object and with it a new harness, so schedules made in one test
    // do not count in another.
    ai_schedules::testing::ScheduleHarness h;
};

TEST_F(AiScheduleTools, CreateUsesTheCallsKeyAndNoHistory) {
    // The time carries an offset of eight hours: 18:00+08:00 is 10:00 in UTC, which is the form
    // expected back in `nextRunAt`.
    constexpr std::string_view args = R"({"name":"daily","prompt":"check","nextRunAt":"2026-03-01T18:00:00+08:00"})";
    auto made = call("ai_schedules_create", args);
    ASSERT_TRUE(made) << shown(made);
    // The id is computed again from the account, the conversation and the execution key. This ties
    // the schedule to its call, which is why a repeated delivery can find it.
    EXPECT_EQ((*made)["scheduleId"].as_string(), ai_schedules::ai_schedule_id("user-1", h.conversation, "ai:run-1:call-1"));
    EXPECT_EQ(json::to_text((*made)["history"]), "[]");
    EXPECT_TRUE((*made)["repeatSeconds"].is_null());
    EXPECT_EQ((*made)["nextRunAt"].as_string(), "2026-03-01T10:00:00Z");
    // The same call delivered again answers the same schedule.
    EXPECT_EQ(shown(call("ai_schedules_create", args)), shown(made));
    // The key is the one already used, but the missing `nextRunAt` is reported all the same: the
    // argument check is not skipped for a known key.
    EXPECT_EQ(shown(call("ai_schedules_create", R"({"name":"daily","prompt":"check"})")),
              "TOOL_INPUT_INVALID 参数 nextRunAt 无效");
    auto listed = call("ai_schedules_list", "{}");
    ASSERT_TRUE(listed);
    // Three creations were sent. The repeated one added nothing and the refused one left nothing
    // behind, so one schedule remains.
    EXPECT_EQ((*listed)["schedules"].as_array().size(), 1u);
}

TEST_F(AiScheduleTools, ARecordOutsideTheConversationsListingIsRefusedBeforeArgumentsAreRead) {
    auto mine = h.made("mine", h.now().plus_seconds(60), 60u);
    auto run = h.run_of(mine, "failed", mine.nextRunAt);
    h.put_run(run);
    h.bind("conversation-2");
    // The closing brace is left off on purpose, so that each case can add its own `enabled` member
    // or close the object without one.
    const std::string schedule = R"({"scheduleId":")" + mine.scheduleId + R"(")";
    const std::string run_id = R"({"runId":")" + run.runId + R"("})";
    struct Case {
        const char* tool;
        std::string args;
        const char* conversation;
        std::string expected;
    };
    // The first three cases show the order of the checks: a missing, a numeric and an unknown
    // `runId` all get the conversation refusal, not an argument error. Only the last two name a
    // schedule of their own conversation, so only they get as far as the complaint about
    // `enabled`.
    const Case cases[] = {
        {"ai_schedules_cancel_run", "{}", "conversation-1", "RUN_NOT_IN_CONVERSATION 执行记录不属于当前会话"},
        {"ai_schedules_cancel_run", R"({"runId":7})", "conversation-1", "RUN_NOT_IN_CONVERSATION 执行记录不属于当前会话"},
        {"ai_schedules_cancel_run", R"({"runId":"run-unknown"})", "conversation-1",
         "RUN_NOT_IN_CONVERSATION 执行记录不属于当前会话"},
        {"ai_schedules_set_enabled", R"({"scheduleId":"schedule-unknown","enabled":true})", "conversation-1",
         "SCHEDULE_NOT_IN_CONVERSATION 定时任务不属于当前会话"},
        {"ai_schedules_retry_run", run_id, "conversation-2", "RUN_NOT_IN_CONVERSATION 执行记录不属于当前会话"},
        {"ai_schedules_run_events", run_id, "conversation-2", "RUN_NOT_IN_CONVERSATION 执行记录不属于当前会话"},
        {"ai_schedules_set_enabled", schedule + R"(,"enabled":false})", "conversation-2",
         "SCHEDULE_NOT_IN_CONVERSATION 定时任务不属于当前会话"},
        {"ai_schedules_set_enabled", schedule + "}", "conversation-1", "TOOL_INPUT_INVALID 参数 enabled 无效"},
        {"ai_schedules_set_enabled", schedule + R"(,"enabled":"true"})", "conversation-1",
         "TOOL_INPUT_INVALID 参数 enabled 无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(call(c.tool, c.args, c.conversation)), c.expected) << c.tool << c.args;

    // These steps build on each other: the failed run is queued again, the queued run is
    // cancelled, and the events then show the cancelled state. The retry is accepted, so the
    // refused calls above did not use up the failed run.
    auto retried = call("ai_schedules_retry_run", run_id);
    ASSERT_TRUE(retried) << shown(retried);
    EXPECT_EQ((*retried)["state"].as_string(), "queued");
    EXPECT_EQ((*call("ai_schedules_cancel_run", run_id))["state"].as_string(), "cancelled");
    EXPECT_EQ((*call("ai_schedules_run_events", run_id))["run"]["state"].as_string(), "cancelled");
    auto paused = call("ai_schedules_set_enabled", schedule + R"(,"enabled":false})");
    ASSERT_TRUE(paused) << shown(paused);
    EXPECT_FALSE((*paused)["enabled"].as_bool());

    // A store that cannot be opened ends the check with its error.
    std::filesystem::remove_all(h.folder() / "data" / ai_schedules::kStoreFile);
    // A directory under the store's file name makes opening it fail. The same `{}` was refused
    // with RUN_NOT_IN_CONVERSATION while the store could be read, so the changed code shows that a
    // storage error is not reported as a foreign run.
    std::filesystem::create_directories(h.folder() / "data" / ai_schedules::kStoreFile);
    EXPECT_EQ(shown(call("ai_schedules_cancel_run", "{}")), "AI_SCHEDULE_STORAGE AI 定时任务记录暂不可用");
}

TEST_F(AiScheduleTools, RecordsOfTheConversationBeyondItsListingAreFoundByTheirIds) {
    // The listing shows the hundred newest runs and the hundred schedules due first.
    auto first = h.made("first", h.now().plus_seconds(60), 60u);
    auto oldest = h.run_of(first, "failed", first.nextRunAt);
    h.put_run(oldest);
    // These runs are 60 to 6000 seconds later than `oldest`. They fill the hundred places of the
    // listing and push `oldest` out as number 101.
    for (int i = 1; i <= 100; ++i) h.put_run(h.run_of(first, "succeeded", first.nextRunAt.plus_seconds(60 * i)));
    // Paused ones, since an account keeps at most a hundred enabled.
    for (int i = 1; i <= 100; ++i) {
        // Due in 30 seconds, and so ahead of `first` at 60 seconds and `late` at 86400. A hundred
        // of them take up the whole schedule listing.
        auto soon = h.made("soon " + std::to_string(i), h.now().plus_seconds(30), 60u);
        // Each one is paused before the next is made, so at most two schedules, `first` and the
        // newest, are enabled at a time and the account limit is not reached.
        ASSERT_TRUE(ai_schedules::ai_schedules_set_enabled(h.state(), soon.scheduleId, false, std::nullopt));
    }
    auto late = h.made("late", h.now().plus_seconds(86400), 60u);
    auto listed = call("ai_schedules_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    // Checks the setup itself: if `oldest` or `late` were still listed, the calls below would
    // prove nothing about finding records by id.
    for (const auto& run : (*listed)["runs"].as_array()) ASSERT_NE(run["runId"].as_string(), oldest.runId);
    for (const auto& schedule : (*listed)["schedules"].as_array())
        ASSERT_NE(schedule["scheduleId"].as_string(), late.scheduleId);

    const std::string run_id = R"({"runId":")" + oldest.runId + R"("})";
    auto events = call("ai_schedules_run_events", run_id);
    ASSERT_TRUE(events) << shown(events);
    EXPECT_EQ((*events)["run"]["runId"].as_string(), oldest.runId);
    // A retry changes the run, so the lookup by id has to work for writing tools as well as for
    // reading the events.
    auto retried = call("ai_schedules_retry_run", run_id);
    ASSERT_TRUE(retried) << shown(retried);
    EXPECT_EQ((*retried)["state"].as_string(), "queued");
    // The same check for schedules: `late` is due last and unlisted, yet it can still be paused by
    // its own conversation.
    auto paused = call("ai_schedules_set_enabled", R"({"scheduleId":")" + late.scheduleId + R"(","enabled":false})");
    ASSERT_TRUE(paused) << shown(paused);
    EXPECT_FALSE((*paused)["enabled"].as_bool());
}

}  // namespace ai_schedule_tools_test
}  // namespace tellan::headless_tools
