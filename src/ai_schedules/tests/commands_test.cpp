// The AI schedule commands: creation checks and replays, the limit, listing, switching a
// schedule under the gate, cancelling and retrying runs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai_schedules/tests/schedule_fixture.hpp"

namespace tellan::ai_schedules {
namespace {

using testing::at;
using testing::parsed;
using testing::ScheduleHarness;

// Joins code and message, so the comparisons below pin the exact wording too; tests that care only
// about the code cut the text with substr.
std::string code_of(const Result<json::Value>& r) { return r ? "ok" : r.error().code + " " + r.error().message; }

// Each row takes an acceptable request and pushes one argument to its limit or just past it. The
// execution ids differ from row to row, so an accepted row is a new schedule and not a replay of
// an earlier one.
TEST(AiScheduleCreate, ChecksEachArgumentAtItsBounds) {
    ScheduleHarness h;
    const UtcTime soon = h.now().plus_seconds(60);
    const std::string invalid = "AI_SCHEDULE_INVALID 请核对名称、指令、开始时间和重复频率";
    // Each of these characters takes 3 bytes in UTF-8, so the name is 120 characters but 360
    // bytes. Its acceptance shows that the name limit counts characters, while the prompt and
    // execution id rows use one-byte letters.
    std::string wide_name;
    for (int i = 0; i < 120; ++i) wide_name += "名";
    struct Case {
        const char* label;
        std::string name;
        std::string prompt;
        UtcTime next;
        std::optional<std::uint32_t> repeat;
        std::string execution_id;
        json::Value history;
        std::string expected;
    };
    // The interval may run from 60 s to 365 × 86,400 = 31,536,000 s, and the start may lie up to
    // 366 × 86,400 = 31,622,400 s ahead; both ends are inclusive. A blank name is refused but a
    // blank execution id is accepted: only a zero-length id is invalid.
    const Case cases[] = {
        {"120 wide characters", wide_name, "p", soon, {}, "a", {}, "ok"},
        {"121 characters", wide_name + "x", "p", soon, {}, "b", {}, invalid},
        {"a blank name", "   ", "p", soon, {}, "c", {}, invalid},
        {"60,000 bytes of prompt", "n", std::string(60'000, 'p'), soon, {}, "d", {}, "ok"},
        {"60,001 bytes of prompt", "n", std::string(60'001, 'p'), soon, {}, "e", {}, invalid},
        {"a 200-byte execution id", "n", "p", soon, {}, std::string(200, 'x'), {}, "ok"},
        {"a 201-byte execution id", "n", "p", soon, {}, std::string(201, 'x'), {}, invalid},
        {"an empty execution id", "n", "p", soon, {}, "", {}, invalid},
        {"a blank execution id", "n", "p", soon, {}, " ", {}, "ok"},
        {"59 s", "n", "p", soon, 59u, "f", {}, invalid},
        {"60 s", "n", "p", soon, 60u, "g", {}, "ok"},
        {"365 days", "n", "p", soon, 31'536'000u, "h", {}, "ok"},
        {"365 days and a second", "n", "p", soon, 31'536'001u, "i", {}, invalid},
        {"an object history", "n", "p", soon, {}, "j", json::Value(json::Object{}), "AI_HISTORY_INVALID 会话上下文过长或格式无效"},
        {"a second ago", "n", "p", h.now().plus_seconds(-1), {}, "k", {}, "AI_SCHEDULE_INVALID 开始时间无效"},
        {"366 days ahead", "n", "p", h.now().plus_seconds(31'622'400), {}, "l", {}, "ok"},
        {"366 days and a second", "n", "p", h.now().plus_seconds(31'622'401), {}, "m", {}, "AI_SCHEDULE_INVALID 开始时间无效"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(h.create(c.name, c.next, c.repeat, c.execution_id, c.history, c.prompt)), c.expected)
            << c.label;

    // Name and prompt are stored trimmed, and a history that was not given is stored as an empty
    // array.
    auto trimmed = json::from_value<records::AiSchedule>(h.create("  daily  ", soon, 3600u, "t", {}, " p ").value()).value();
    EXPECT_EQ(trimmed.name, "daily");
    EXPECT_EQ(trimmed.prompt, "p");
    EXPECT_EQ(trimmed.history, json::Value(json::Array{}));
    EXPECT_EQ(trimmed.initialNextRunAt, soon);
    // The id is computed from user, conversation and execution id, so repeating a request leads
    // back to the same schedule.
    EXPECT_EQ(trimmed.scheduleId, ai_schedule_id("user-1", h.conversation, "t"));
    // A conversation the workspace rules refuse ends the creation before its arguments are read.
    EXPECT_EQ(code_of(ai_schedules_create(h.state(), "bad id", "", "", soon, 1u, "", {})).substr(0, 17),
              "WORKSPACE_INVALID");
}

// The first request is stored and claimed once. Then it is sent again in an equivalent form, which
// must return the stored schedule, and in forms that differ in one value, which must be refused.
TEST(AiScheduleCreate, AReplayIsTheSameRequestByJsonEquality) {
    ScheduleHarness h;
    const UtcTime start = h.now().plus_seconds(60);
    const json::Value history = parsed(R"([{"role":"user","n":1,"tags":{"a":1,"b":2}}])");
    auto first = h.create("news", start, 3600u, "exec-1", history);
    ASSERT_TRUE(first) << code_of(first);

    // The schedule advances and time passes the start; a replay still answers it.
    h.set_now(start.plus_seconds(5));
    // The claim moves nextRunAt one interval on, so the replay cannot be recognised by comparing
    // the requested start with the current nextRunAt.
    ASSERT_TRUE(h.claim().value());
    h.set_now(start.plus_seconds(10));
    // The start is now 10 s in the past, which a new schedule would be refused for, yet the replay
    // is answered. Spaces around the name and the order of object keys make no difference.
    auto replay = h.create(" news ", start, 3600u, "exec-1", parsed(R"([{"tags":{"b":2,"a":1},"n":1,"role":"user"}])"));
    ASSERT_TRUE(replay) << code_of(replay);
    // This is the advanced time, not the requested one: start plus 3600 s. With the start at
    // 09:01:00.200, the next run falls at 10:01:00.200.
    EXPECT_EQ((*replay)["nextRunAt"].as_string(), "2026-03-01T10:01:00.200Z");

    const std::string conflict = "AI_IDEMPOTENCY_CONFLICT 相同执行标识对应了不同的定时指令";
    struct Case {
        const char* label;
        std::string name;
        std::string prompt;
        UtcTime next;
        std::optional<std::uint32_t> repeat;
        json::Value history;
    };
    // Each row changes one value of the original request. A start one nanosecond later already
    // conflicts, and so does 1.0 in place of 1, since the two count as different JSON values.
    const Case cases[] = {
        {"another prompt", "news", "other", start, 3600u, history},
        {"another name", "new", "summarise the news", start, 3600u, history},
        {"another start", "news", "summarise the news", start.plus_nanos(1), 3600u, history},
        {"another interval", "news", "summarise the news", start, 3601u, history},
        {"one time", "news", "summarise the news", start, std::nullopt, history},
        {"1.0 for 1", "news", "summarise the news", start, 3600u, parsed(R"([{"role":"user","n":1.0,"tags":{"a":1,"b":2}}])")},
        {"a shorter history", "news", "summarise the news", start, 3600u, parsed("[]")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(h.create(c.name, c.next, c.repeat, "exec-1", c.history, c.prompt)), conflict) << c.label;
    // The single run comes from the claim above; neither the replay nor the refused requests added
    // a run or a schedule.
    EXPECT_EQ(h.runs().size(), 1u);
    auto db = h.db();
    auto count = db.prepare("SELECT COUNT(*) FROM ai_schedules").value();
    ASSERT_TRUE(count.step().value());
    EXPECT_EQ(count.column_int64(0), 1);
}

// The clock stands still and the starts are 600 s ahead, so all hundred schedules stay enabled
// while the limit is tested.
TEST(AiScheduleCreate, TheHundredthEnabledScheduleIsTheLast) {
    ScheduleHarness h;
    const UtcTime start = h.now().plus_seconds(600);
    std::string last;
    for (int i = 0; i < 100; ++i) {
        auto made = h.create("s", start, 3600u, "exec-" + std::to_string(i));
        ASSERT_TRUE(made) << code_of(made);
        last = (*made)["scheduleId"].as_string();
    }
    EXPECT_EQ(code_of(h.create("s", start, 3600u, "exec-100")), "AI_SCHEDULE_LIMIT 请先暂停部分定时任务");
    // exec-99 already exists, so this is a replay and passes although the limit is reached.
    EXPECT_EQ(code_of(h.create("s", start, 3600u, "exec-99")), "ok");
    // Switching one schedule off frees a place. The same exec-100 request then succeeds, so its
    // earlier refusal left nothing behind that blocks the id.
    ASSERT_TRUE(ai_schedules_set_enabled(h.state(), last, false, std::nullopt));
    EXPECT_EQ(code_of(h.create("s", start, 3600u, "exec-100")), "ok");
}

// Lists are separated by conversation and records by account. The schedule and its run belong to
// the first user and conversation, and each later call looks at them from somewhere else.
TEST(AiScheduleCommands, OtherAccountsAndOtherConversationsSeeNothing) {
    ScheduleHarness h;
    auto s = h.made("mine", h.now().plus_seconds(60), std::nullopt);
    auto r = h.run_of(s, "failed", s.nextRunAt);
    h.put_run(r);
    // The second conversation needs its own binding to be listed at all; its exact empty answer
    // shows that neither the schedule nor the run leaks across.
    h.bind("conversation-2");
    auto other = ai_schedules_list(h.state(), "conversation-2").value();
    EXPECT_EQ(json::to_text(other), R"({"runs":[],"schedules":[],"windowRequired":false})");
    auto listed = ai_schedules_list(h.state(), h.conversation).value();
    EXPECT_EQ(listed["schedules"].as_array().size(), 1u);
    EXPECT_EQ(listed["runs"].as_array().at(0)["runId"].as_string(), r.runId);

    h.sign_in("user-2");
    // Another account's record gets the same answer as one that does not exist, so the reply does
    // not tell whether the id is in use.
    const std::string missing = "AI_SCHEDULE_NOT_FOUND 当前账号没有此记录";
    EXPECT_EQ(code_of(ai_schedules_set_enabled(h.state(), s.scheduleId, false, std::nullopt)), missing);
    EXPECT_EQ(code_of(ai_schedules_run_events(h.state(), r.runId)), missing);
    EXPECT_EQ(code_of(ai_schedules_cancel_run(h.state(), r.runId)), missing);
    EXPECT_EQ(code_of(ai_schedules_retry_run(h.state(), r.runId)), missing);
    h.sign_in("");
    EXPECT_EQ(code_of(ai_schedules_list(h.state(), h.conversation)).substr(0, 13), "AUTH_REQUIRED");
}

TEST(AiScheduleSetEnabled, AOneTimeScheduleNeedsANewStartToRunAgain) {
    ScheduleHarness h;
    auto s = h.made("once", h.now().plus_seconds(60), std::nullopt);
    h.set_now(s.nextRunAt.plus_seconds(1));
    ASSERT_TRUE(h.claim().value());
    // Claiming a one-time schedule switches it off, as it has no next slot to move to.
    EXPECT_FALSE(h.schedule(s.scheduleId).enabled);
    // The stored start has already been used, so switching on without a new one is refused, and a
    // new one must not lie in the past.
    EXPECT_EQ(code_of(ai_schedules_set_enabled(h.state(), s.scheduleId, true, std::nullopt)),
              "AI_SCHEDULE_INVALID 再次运行需设置新的开始时间");
    EXPECT_EQ(code_of(ai_schedules_set_enabled(h.state(), s.scheduleId, true, h.now().plus_seconds(-1))),
              "AI_SCHEDULE_INVALID 开始时间无效");
    auto again = ai_schedules_set_enabled(h.state(), s.scheduleId, true, h.now().plus_seconds(120)).value();
    EXPECT_TRUE(again["enabled"].as_bool());
    auto stored = h.schedule(s.scheduleId);
    EXPECT_EQ(stored.nextRunAt, h.now().plus_seconds(120));
    // Only nextRunAt takes the new start; initialNextRunAt keeps the one given at creation.
    EXPECT_EQ(stored.initialNextRunAt, s.initialNextRunAt);
}

// Switching waits for the gate, so it reads what a claim just wrote and never rewinds it.
// A schedule whose record cannot be read cannot run: switching it on is refused, switching it
// off removes it; a readable one is only switched.
TEST(AiScheduleSetEnabled, AnUnreadableScheduleIsRemovedBySwitchingItOff) {
    ScheduleHarness h;
    auto kept = h.made("kept", h.now().plus_seconds(60), 60u);
    auto broken = h.made("broken", h.now().plus_seconds(60), 60u);
    // The new body is valid JSON but not a valid schedule: scheduleId is a number and the other
    // fields are gone. The id column is untouched, so the row can still be found.
    h.exec("UPDATE ai_schedules SET body='{\"scheduleId\":1}' WHERE id='" + broken.scheduleId + "'");
    EXPECT_EQ(code_of(ai_schedules_set_enabled(h.state(), broken.scheduleId, true, std::nullopt)),
              "AI_SCHEDULE_STORAGE 任务记录无效");
    // Ownership still counts for an unreadable row: another account can neither remove it nor
    // learn that it exists.
    h.sign_in("user-2");
    EXPECT_EQ(code_of(ai_schedules_set_enabled(h.state(), broken.scheduleId, false, std::nullopt)),
              "AI_SCHEDULE_NOT_FOUND 当前账号没有此记录");
    h.sign_in("user-1");
    auto removed = ai_schedules_set_enabled(h.state(), broken.scheduleId, false, std::nullopt);
    ASSERT_TRUE(removed) << code_of(removed);
    EXPECT_EQ(json::to_text(*removed), R"({"enabled":false,"removed":true,"scheduleId":")" + broken.scheduleId + R"("})");
    // The first switch-off deleted the row, so a second one finds nothing.
    EXPECT_EQ(code_of(ai_schedules_set_enabled(h.state(), broken.scheduleId, false, std::nullopt)),
              "AI_SCHEDULE_NOT_FOUND 当前账号没有此记录");
    // The readable schedule takes the ordinary path: it is switched off, stays stored and is the
    // one entry still listed.
    ASSERT_TRUE(ai_schedules_set_enabled(h.state(), kept.scheduleId, false, std::nullopt));
    EXPECT_FALSE(h.schedule(kept.scheduleId).enabled);
    const json::Value listed = ai_schedules_list(h.state(), h.conversation).value();
    EXPECT_EQ(listed["schedules"].as_array().size(), 1u);
}

// The gate is taken before the switching thread starts, so the claim is written before the switch
// can read the schedule. A switch that worked from an older copy would put nextRunAt back to the
// slot just claimed.
TEST(AiScheduleSetEnabled, SwitchingAfterAClaimKeepsWhereTheClaimMovedIt) {
    ScheduleHarness h;
    auto s = h.made("hourly", h.now().plus_seconds(60), 3600u);
    h.set_now(s.nextRunAt.plus_seconds(5));
    // Declared outside the block so that the gate is released first, even if the assertion inside
    // fails. The destructor of a future from std::async waits for its task, which would never end
    // while this thread held the gate.
    std::future<Result<json::Value>> switched;
    {
        std::lock_guard hold(gate());
        switched = std::async(std::launch::async,
                              [&] { return ai_schedules_set_enabled(h.state(), s.scheduleId, true, std::nullopt); });
        ASSERT_TRUE(ai_schedule_claim_due(h.state(), h.user()).value());
    }
    // Waited for only after the block has released the gate; waiting inside it would deadlock.
    auto answer = switched.get();
    ASSERT_TRUE(answer) << code_of(answer);
    // The next slot is counted from the scheduled time, not from the claim 5 s later, so the
    // schedule does not drift.
    EXPECT_EQ(json::from_value<records::AiSchedule>(*answer)->nextRunAt, s.nextRunAt.plus_seconds(3600));
    EXPECT_EQ(h.schedule(s.scheduleId).nextRunAt, s.nextRunAt.plus_seconds(3600));
    // Nothing is due any more, so the slot already claimed cannot run twice.
    EXPECT_FALSE(h.claim().value());
}

// Every state is tried with two separate runs, one cancelled and one retried, because a cancel may
// change the state that the retry depends on.
TEST(AiRunCommands, CancelAndRetryFollowTheRunStates) {
    ScheduleHarness h;
    auto s = h.made("s", h.now().plus_seconds(60), 3600u);
    struct Case {
        const char* state;
        const char* after_cancel;
        const char* retry;
    };
    // The columns are the state before, the state after a cancel, and the outcome of a retry.
    // Cancelling leaves failed, succeeded and cancelled runs as they are; only waiting_input,
    // interrupted and failed runs can be retried.
    const Case cases[] = {
        {"queued", "cancelled", "AI_RUN_CONFLICT"},     {"running", "cancelled", "AI_RUN_CONFLICT"},
        {"waiting_input", "cancelled", "queued"},       {"interrupted", "cancelled", "queued"},
        {"failed", "failed", "queued"},                 {"succeeded", "succeeded", "AI_RUN_CONFLICT"},
        {"cancelled", "cancelled", "AI_RUN_CONFLICT"},
    };
    // Gives each run its own scheduled time: seven states with two runs each use the offsets 1 to
    // 14 s.
    int slot = 0;
    for (const auto& c : cases) {
        auto cancelled = h.run_of(s, c.state, s.nextRunAt.plus_seconds(++slot));
        cancelled.error = parsed(R"({"code":"X","message":"y"})");
        h.put_run(cancelled);
        auto answer = ai_schedules_cancel_run(h.state(), cancelled.runId).value();
        EXPECT_EQ(answer["state"].as_string(), c.after_cancel) << c.state;
        EXPECT_EQ(h.run(cancelled.runId).state, c.after_cancel) << c.state;
        // finishedAt is set only when the cancel changed the state. A run that was already over
        // keeps the empty value it was stored with, so the two sides of the comparison agree.
        EXPECT_EQ(answer["finishedAt"].is_null(), std::string(c.after_cancel) == c.state) << c.state;

        auto retried = h.run_of(s, c.state, s.nextRunAt.plus_seconds(++slot));
        retried.error = parsed(R"({"code":"X","message":"y"})");
        // Result, error and finish time are filled in beforehand so that the retry has something
        // to clear.
        retried.result = parsed(R"({"status":"failed"})");
        retried.finishedAt = h.now();
        retried.startedAt = h.now();
        h.put_run(retried);
        auto again = ai_schedules_retry_run(h.state(), retried.runId);
        if (std::string(c.retry) == "queued") {
            ASSERT_TRUE(again) << c.state;
            auto stored = h.run(retried.runId);
            EXPECT_EQ(stored.state, "queued");
            // A retry reuses the same run: it counts one attempt and keeps startedAt, but drops
            // the outcome of the previous attempt.
            EXPECT_EQ(stored.attempt, 1u);
            EXPECT_EQ(stored.startedAt, h.now());
            EXPECT_FALSE(stored.result || stored.error || stored.finishedAt) << c.state;
        } else {
            EXPECT_EQ(code_of(again), "AI_RUN_CONFLICT 仅失败、需要输入或中断的执行可以重试") << c.state;
        }
    }
    // Only the cancellations that changed a run interrupt its turn.
    EXPECT_EQ(h.delivered.size(), 4u);
}

TEST(AiRunCommands, EventsComeInOrderUpToTwoThousand) {
    ScheduleHarness h;
    auto s = h.made("s", h.now().plus_seconds(60), std::nullopt);
    auto r = h.run_of(s, "succeeded", s.nextRunAt);
    h.put_run(r);
    // Two events go through the real append, which numbers them 1 and 2; the bulk insert continues
    // at 3.
    ASSERT_TRUE(ai_run_event_append(h.state(), r.runId, parsed(R"({"i":1,"type":"item"})")));
    ASSERT_TRUE(ai_run_event_append(h.state(), r.runId, parsed(R"({"i":2,"type":"item"})")));
    // Fills in 3 to 2005 with one statement, giving 2005 events, five more than a read returns.
    h.exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i+1 FROM n WHERE i<2005) INSERT INTO ai_events "
           "SELECT '" + r.runId + "',i,json_object('i',i,'type','item') FROM n");
    auto answer = ai_schedules_run_events(h.state(), r.runId).value();
    const auto& events = answer["events"].as_array();
    ASSERT_EQ(events.size(), 2000u);
    EXPECT_EQ(events.front()["i"].as_u64(), 1u);
    // The limit keeps the earliest events: 1 to 2000 come back and 2001 to 2005 are left out.
    EXPECT_EQ(events.back()["i"].as_u64(), 2000u);
    EXPECT_EQ(answer["run"]["runId"].as_string(), r.runId);
    // Number 0 sorts ahead of the others, so the broken event falls within the first 2000 and is
    // read. One unreadable event fails the whole answer; it is not skipped.
    h.exec("INSERT INTO ai_events VALUES('" + r.runId + "',0,'{not json')");
    EXPECT_EQ(code_of(ai_schedules_run_events(h.state(), r.runId)), "AI_SCHEDULE_STORAGE 执行记录无效");
}

}  // namespace
}  // namespace tellan::ai_schedules
