// Agent task, AI schedule and run bodies, and the start-up rewrite of interrupted tasks.
#include <gtest/gtest.h>

#include "tellan/records/agent_work_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::text_error;

// Pins the stored bodies of agent tasks, schedules and runs, and the rewrite that marks unfinished
// tasks as interrupted. This sample task, with status running, is written, read back and
// rewritten, so its field values recur in the expected texts. Bodies are compared as exact text
// because member order and null handling are part of the stored form.
AgentTaskRecord task() {
    return AgentTaskRecord{"t1", "conv-1", "survey", true, "running", "2026-01-01T00:00:00+00:00",
                           "2026-01-01T00:00:01.500+00:00", "run-1", {}, {}, {}, false, {}};
}

TEST(AgentWorkRecords, TaskBodyAndValueForms) {
    const std::string body = json::to_text(task());
    // The body keeps the declared member order and writes empty optional members as null.
    EXPECT_EQ(body, R"({"id":"t1","conversationId":"conv-1","name":"survey","readOnly":true,"status":"running",)"
                    R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:01.500+00:00",)"
                    R"("runId":"run-1","threadId":null,"result":null,"error":null,"cancelRequested":false,"modelRoute":null})");
    const std::string value = json::to_text(json::to_value(task()));
    // The value form sorts its keys, so cancelRequested comes first and updatedAt last.
    EXPECT_TRUE(value.starts_with(R"({"cancelRequested":false,)")) << value;
    EXPECT_TRUE(value.ends_with(R"("updatedAt":"2026-01-01T00:00:01.500+00:00"})")) << value;
    // A key of a later version is read and dropped on the next write.
    std::string extended = body;
    // Position 1 lies just after the opening brace, so the unknown key becomes the first member.
    extended.insert(1, R"("priority":3,)");
    EXPECT_EQ(json::to_text(json::from_text<AgentTaskRecord>(extended).value()), body);
    // Task stamps show milliseconds and the offset +00:00, unlike the Z that schedules and runs
    // use.
    EXPECT_EQ(task_time_stamp(UtcTime::from_unix(1767225600, 250'000'000)), "2026-01-01T00:00:00.250+00:00");
}

TEST(AgentWorkRecords, InterruptedRewriteEditsOnlyThreeMembersWhereTheyStand) {
    const std::string now = "2026-02-02T10:00:00+00:00";
    // Encoded as JSON with its quotes, so it can be joined straight into the expected bodies.
    const std::string error = json::to_text(std::string(kTaskInterruptedError));
    struct Case {
        std::string body;
        // Empty means the rewrite must decline, which tells the caller to leave the body alone.
        std::optional<std::string> rewritten;
    };
    // The first two cases are rewritten. The others decline: a finished task, a body whose name
    // merely mentions a status, an array, and an object that is never closed.
    const Case cases[] = {
        // The name holds the text of a queued status; only the real member changes.
        {R"({"id":"t1","name":"\"status\":\"queued\"","status":"queued","updatedAt":"x","error":null,"custom":{"a":[1,"}"]}})",
         R"({"id":"t1","name":"\"status\":\"queued\"","status":"interrupted","updatedAt":")" + now + R"(","error":)" +
             error + R"(,"custom":{"a":[1,"}"]}})"},
        // Spacing and member order are kept; the escaped key is the status member.
        {R"({ "error" : "old", "st\u0061tus" : "running" , "updatedAt" : "x" , "zeta": true })",
         R"({ "error" : )" + error + R"(, "st\u0061tus" : "interrupted" , "updatedAt" : ")" + now + R"(" , "zeta": true })"},
        {R"({"id":"t1","status":"completed","updatedAt":"x","error":null})", std::nullopt},
        {R"({"id":"t1","name":"status: running"})", std::nullopt},
        {R"(["status","running"])", std::nullopt},
        {R"({"status":"running")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(interrupted_task_body(c.body, now), c.rewritten);
    }
    // The same rewrite is applied to a body the codec wrote, to show that the result can be read
    // as a task again.
    auto rewritten = interrupted_task_body(json::to_text(task()), now);
    ASSERT_TRUE(rewritten);
    auto read = json::from_text<AgentTaskRecord>(*rewritten).value();
    EXPECT_EQ(read.status, "interrupted");
    EXPECT_EQ(read.error, kTaskInterruptedError);
    // Putting the three edited members back must restore the sample exactly, which proves that no
    // other member changed.
    read.status = "running";
    read.updatedAt = task().updatedAt;
    read.error.reset();
    EXPECT_EQ(read, task());
}

TEST(AgentWorkRecords, ScheduleAndRunBodies) {
    // The history is given with its keys out of order, and the body below shows them sorted. The
    // 5,000,000 nanoseconds in the creation time appear as .005.
    AiSchedule schedule{"s1", "u1", "conv-1", "daily", "summarise",
                        json::parse(R"([{"role":"user","b":1,"a":2}])").value(), true,
                        UtcTime::from_unix(1767225600), {}, {}, UtcTime::from_unix(1767225600, 5'000'000), {}};
    const std::string body = json::to_text(schedule);
    EXPECT_EQ(body, R"({"scheduleId":"s1","ownerId":"u1","conversationId":"conv-1","name":"daily","prompt":"summarise",)"
                    R"("history":[{"a":2,"b":1,"role":"user"}],"enabled":true,"nextRunAt":"2026-01-01T00:00:00Z",)"
                    R"("repeatSeconds":null,"createdAt":"2026-01-01T00:00:00.005Z","modelRoute":null})");
    EXPECT_EQ(json::from_text<AiSchedule>(body).value(), schedule);
    // While empty, this member was missing from the body above, not null like repeatSeconds. Once
    // set, it appears directly before repeatSeconds.
    schedule.initialNextRunAt = schedule.nextRunAt;
    EXPECT_NE(json::to_text(schedule).find(R"("initialNextRunAt":"2026-01-01T00:00:00Z","repeatSeconds")"),
              std::string::npos);

    // The result's nested keys are sorted as well. The route's three empty members are left out,
    // while the run's own empty members are written as null.
    AiRun run{"r1", "s1", "u1", "conv-1", "daily", UtcTime::from_unix(1767225600), "succeeded", 1,
              json::parse(R"({"z":1,"a":{"y":2,"b":3}})").value(), {}, {}, {}, RouteSnapshot{"u1", "hosted", {}, {}, {}}};
    const std::string run_body = json::to_text(run);
    EXPECT_EQ(run_body, R"({"runId":"r1","scheduleId":"s1","ownerId":"u1","conversationId":"conv-1","name":"daily",)"
                        R"("scheduledAt":"2026-01-01T00:00:00Z","state":"succeeded","attempt":1,)"
                        R"("result":{"a":{"b":3,"y":2},"z":1},"error":null,"startedAt":null,"finishedAt":null,)"
                        R"("modelRoute":{"ownerId":"u1","billingScope":"hosted"}})");
    // Equality after reading back shows that the omitted route members return as empty.
    EXPECT_EQ(json::from_text<AiRun>(run_body).value(), run);
    // With several members missing, the message names the first one in declared order.
    EXPECT_TRUE(text_error<AiRun>(R"({"runId":"r1"})").starts_with("missing field `scheduleId`"));
}

}  // namespace
}  // namespace tellan::records
