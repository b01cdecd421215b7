// Plans, their renewal and visibility, and approvals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_sources.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/plan_store.hpp"

using tellan::CommandError;
namespace json = tellan::json;

namespace engine_test {
namespace {

// Tests the ledger functions for plans and approvals directly, without the command layer. Each
// call takes its time as an argument, so expiry limits can be hit to the second. The fixture saves
// a plan for one source and writes job rows by raw SQL, which puts a plan into any job state
// without running a job. Tests then look at the returned record, at the error, or at the stored
// rows and body text to see whether a refusal left the ledger unchanged.
class PlanStoreTest : public SourceLedgerTest {
protected:
    StoredPlan save(std::string_view tool = kTool, TaskSpec spec = spec_for("osm"), UtcTime now = kT0) {
        auto plan = ledger_save_tool_plan(ledger(), tool, std::move(spec), source_, now);
        EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
        // EXPECT does not stop the test, so a failed save still has to return something; the empty
        // plan then fails the later checks.
        return plan ? *plan : StoredPlan{};
    }
    // Returns the stored text itself, so a test can tell an untouched row from one rewritten with
    // equal content.
    std::string body_of(std::string_view plan_id) { return ledger_plan_body(ledger(), plan_id).value().value_or(""); }
    // A job row in `state` for the plan, with its approval.
    void add_job(const StoredPlan& p, std::string_view state) {
        // Static, so the number keeps rising across calls and the ids a1, j1, k1, then a2, j2, k2
        // do not collide within a ledger.
        static int n = 0;
        ++n;
        // The approval goes in first because the job row refers to it by id.
        ASSERT_TRUE(ledger().db.exec(fmt::format(
            "INSERT INTO approvals VALUES ('a{0}', '{1}', '{2}', 'me', 'ui', 'x');"
            "INSERT INTO jobs VALUES ('j{0}', '{1}', 'a{0}', '{2}', 'k{0}', '{3}', 1, '2025-03-01T08:00:00+00:00');",
            n, p.planId, p.plan.planHash, state)));
    }
    std::int64_t count(std::string_view sql) {
        return ledger_query_one(ledger(), sql, [](auto& s) { return s.column_int64(0); }).value().value_or(-1);
    }
};

TEST(ToolPlanId, RulesAndForm) {
    const CommandError invalid("INVALID_TOOL_EXECUTION_ID", "Model tool execution ID is invalid");
    // Lengths 15 and 201 lie just outside the accepted 16 to 200; the other ids are long enough
    // but contain a dot, a slash or a space.
    for (std::string id : {std::string(15, 'a'), std::string(201, 'a'), std::string("call.0123456789abcdef"),
                           std::string("call/0123456789abcdef"), std::string("call 0123456789abcdef")})
        EXPECT_EQ(tool_plan_id(id).error(), invalid) << id;
    // Both length limits are themselves accepted, and the last id covers the permitted characters:
    // letters, digits, hyphen, underscore and colon.
    for (std::string id : {std::string(16, 'a'), std::string(200, 'z'), std::string("Call-_:09azAZ0000")}) {
        auto plan_id = tool_plan_id(id);
        ASSERT_TRUE(plan_id) << id;
        // "tool-" is 5 characters and a SHA-256 in hex is 64, so the plan id is 69 long whatever
        // the length of the input.
        EXPECT_EQ(plan_id->size(), 69u);
        EXPECT_TRUE(plan_id->starts_with("tool-"));
        EXPECT_EQ(*plan_id, "tool-" + sha256_hex(id));
    }
}

TEST_F(PlanStoreTest, ToolPlanIsSavedOnce) {
    auto first = save();
    EXPECT_EQ(first.planId, tool_plan_id(kTool).value());
    auto other = spec_for("osm");
    other.zoomLevels = {11};
    auto second = save(kTool, other, kT0.plus_seconds(60));
    // Neither the changed zoom level nor the later time has any effect: once a tool execution has
    // a plan, saving returns it as it is.
    EXPECT_EQ(second, first);
    EXPECT_EQ(count("SELECT count(*) FROM plans"), 1);
    EXPECT_EQ(ledger_tool_plan_get(ledger(), kTool).value(), first);
    EXPECT_EQ(ledger_save_tool_plan(ledger(), "short", spec_for("osm"), source_, kT0).error().code,
              "INVALID_TOOL_EXECUTION_ID");
    // Planning refusals pass through and store nothing.
    auto bad = spec_for("osm");
    bad.zoomLevels = {};
    // Uses a fresh id, since kTool would return its saved plan before the bad spec was planned.
    EXPECT_EQ(ledger_save_tool_plan(ledger(), "call_other_0000000", bad, source_, kT0).error().message,
              "Choose at least one zoom level and output format");
    EXPECT_EQ(count("SELECT count(*) FROM plans"), 1);
}

TEST_F(PlanStoreTest, DamagedBodyIsStorageErrorNotAbsent) {
    auto p = save();
    // A lone brace is JSON that ends too early, as a damaged row might.
    ASSERT_TRUE(ledger().db.exec("UPDATE plans SET body='{' WHERE plan_id='" + p.planId + "'"));
    auto got = ledger_plan_get(ledger(), p.planId);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), CommandError("STORAGE_ERROR", "EOF while parsing an object at line 1 column 1"));
    // An id that is not there is a successful read with an empty value, so callers must tell it
    // apart from an error.
    EXPECT_FALSE(ledger_plan_get(ledger(), "missing").value());
}

TEST_F(PlanStoreTest, RenewalMovesOnlyAnExpiredExpiry) {
    auto p = save();
    const std::string body = body_of(p.planId);
    // After 10 minutes the plan is still valid, so it comes back as it was and its stored body is
    // not changed.
    auto early = ledger_renew_plan(ledger(), p.planId, p.plan.planHash, source_, kT0.plus_seconds(600)).value();
    EXPECT_EQ(early, p);
    EXPECT_EQ(body_of(p.planId), body);

    const UtcTime later = kT0.plus_seconds(31 * 60);
    auto renewed = ledger_renew_plan(ledger(), p.planId, p.plan.planHash, source_, later).value();
    // The time counts from the renewal and not from the old expiry: 31 + 30 gives 61 minutes after
    // kT0.
    EXPECT_EQ(renewed.plan.expiresAt, later.plus_seconds(1800));
    EXPECT_EQ(renewed.plan.createdAt, p.plan.createdAt);
    // The hash does not cover the expiry, so what the user reviewed still matches after a renewal.
    EXPECT_EQ(renewed.plan.planHash, p.plan.planHash);
    EXPECT_EQ(ledger_plan_get(ledger(), p.planId).value(), renewed);
    // Renewal at exactly the expiry counts as expired.
    auto at_expiry = ledger_renew_plan(ledger(), p.planId, p.plan.planHash, source_, renewed.plan.expiresAt).value();
    // The expiry instant itself is already outside the valid period, so 61 minutes becomes 91.
    EXPECT_EQ(at_expiry.plan.expiresAt, renewed.plan.expiresAt.plus_seconds(1800));
}

TEST_F(PlanStoreTest, RenewalRefusals) {
    auto p = save();
    const UtcTime late = kT0.plus_seconds(3600);
    EXPECT_EQ(ledger_renew_plan(ledger(), "missing", p.plan.planHash, source_, late).error(),
              CommandError("PLAN_NOT_FOUND", "计划不存在，请重新生成计划"));
    // The plan exists, but the caller holds a hash of other content, so it must be reviewed again.
    EXPECT_EQ(ledger_renew_plan(ledger(), p.planId, std::string(64, '0'), source_, late).error(),
              CommandError("PLAN_STALE", "计划内容已经变化，请重新生成并核对计划"));
    auto moved = endpoint("osm");
    moved.urlTemplate = "https://elsewhere.example/{z}/{x}/{y}.png";
    register_source(ledger(), moved, 0, 19, true);
    // The hash is right this time; the refusal comes from the source, whose URL is no longer the
    // one planned with.
    EXPECT_EQ(ledger_renew_plan(ledger(), p.planId, p.plan.planHash, registered(ledger(), "osm"), late).error(),
              CommandError("PLAN_STALE", "图源配置已经变化，请重新生成并核对计划"));
    // Even a cancelled job counts: once a plan has had a job, it is not renewed.
    add_job(p, "cancelled");
    // source_ is still the configuration the plan was made with, so the job is what remains to
    // refuse on.
    EXPECT_EQ(ledger_renew_plan(ledger(), p.planId, p.plan.planHash, source_, late).error(),
              CommandError("JOB_STATE_CONFLICT", "计划已有作业，请查看任务状态"));
    // A refusal must end its transaction, or the next one on this connection could not begin.
    EXPECT_FALSE(ledger().db.in_transaction());
}

TEST_F(PlanStoreTest, VisibilityFollowsJobsAndSchedules) {
    const CommandError busy("JOB_STATE_CONFLICT", "请先停止任务；丢弃仅适用于未启动计划");
    auto p = save();
    // The names are matched exactly, so a capital letter makes the value invalid.
    EXPECT_EQ(ledger_set_plan_visibility(ledger(), p.planId, "Discarded", kT0).error(),
              CommandError("INVALID_SPEC", "Invalid task visibility"));
    EXPECT_EQ(ledger_set_plan_visibility(ledger(), "missing", "cleaned", kT0).error(),
              CommandError("PLAN_NOT_FOUND", "计划不存在"));
    ASSERT_TRUE(ledger_set_plan_visibility(ledger(), p.planId, "discarded", kT0));
    EXPECT_EQ(ledger_plan_visibility(ledger(), p.planId).value(), PlanVisibility::discarded);
    EXPECT_EQ(count("SELECT count(*) FROM plan_visibility WHERE updated_at='2025-03-01T08:00:00+00:00'"), 1);
    // An empty value makes the plan visible again.
    ASSERT_TRUE(ledger_set_plan_visibility(ledger(), p.planId, std::nullopt, kT0));
    EXPECT_FALSE(ledger_plan_visibility(ledger(), p.planId).value());

    add_job(p, "downloading");
    // A running job blocks even cleaning.
    EXPECT_EQ(ledger_set_plan_visibility(ledger(), p.planId, "cleaned", kT0).error(), busy);
    ASSERT_TRUE(ledger().db.exec("UPDATE jobs SET state='completed'"));
    // A finished job permits cleaning but not discarding, which is kept for plans that were never
    // started.
    EXPECT_EQ(ledger_set_plan_visibility(ledger(), p.planId, "discarded", kT0).error(), busy);
    ASSERT_TRUE(ledger_set_plan_visibility(ledger(), p.planId, "cleaned", kT0));
    const CommandError hidden("PLAN_DISCARDED", "此任务已丢弃或清理，请先在任务列表恢复");
    EXPECT_EQ(ledger_ensure_plan_visible(ledger(), p.planId).error(), hidden);
    ASSERT_TRUE(ledger_set_plan_visibility(ledger(), p.planId, std::nullopt, kT0));
    EXPECT_TRUE(ledger_ensure_plan_visible(ledger(), p.planId));
    // Restoring removes the row, so a visible plan is one without a row in this table.
    EXPECT_EQ(count("SELECT count(*) FROM plan_visibility"), 0);
}

TEST_F(PlanStoreTest, SchedulesHoldTheirPlans) {
    auto p = save();
    // Doubled braces are how fmt writes a literal brace; the result is a small JSON body naming
    // the plan as the schedule's template.
    const std::string templ = fmt::format("{{\"templatePlanId\":\"{}\"}}", p.planId);
    ASSERT_TRUE(ledger().db.exec(fmt::format(
        "INSERT INTO schedules VALUES ('s1', 'me', 'conv-0001', 1, 0, '{0}');"
        "INSERT INTO schedule_runs VALUES ('r1', 's1', 0, 'succeeded', '{{\"planId\":\"{1}\"}}');",
        templ, p.planId)));
    const CommandError scheduled("SCHEDULE_CONFLICT", "此计划用于定时任务，请先在定时面板取消对应任务");
    EXPECT_EQ(ledger_set_plan_visibility(ledger(), p.planId, "cleaned", kT0).error(), scheduled);
    // With the schedule off, the run that already succeeded does not hold the plan.
    ASSERT_TRUE(ledger().db.exec("UPDATE schedules SET enabled=0"));
    EXPECT_TRUE(ledger_set_plan_visibility(ledger(), p.planId, "cleaned", kT0));
    // A run in progress holds its plan even though the schedule is disabled.
    ASSERT_TRUE(ledger().db.exec("UPDATE schedule_runs SET state='running'"));
    EXPECT_EQ(ledger_set_plan_visibility(ledger(), p.planId, "discarded", kT0).error(), scheduled);
}

TEST_F(PlanStoreTest, ApprovalNeedsTheCurrentExactPlan) {
    auto p = save();
    const CommandError stale("PLAN_STALE", "The plan changed or expired; review it again");
    // The plan id is unknown as well, so this error shows that the blank actor is checked before
    // the plan is looked up.
    EXPECT_EQ(ledger_grant_approval(ledger(), "missing", "h", " \t", "ui", kT0).error(),
              CommandError("APPROVAL_REQUIRED", "A confirmed local user and UI version are required"));
    // U+3000 is the ideographic space: blank means Unicode white space, not just ASCII.
    EXPECT_EQ(ledger_grant_approval(ledger(), "missing", "h", "me", "\u3000", kT0).error().code, "APPROVAL_REQUIRED");
    EXPECT_EQ(ledger_grant_approval(ledger(), "missing", "h", "me", "ui", kT0).error(),
              CommandError("PLAN_NOT_FOUND", "Plan was not found"));
    EXPECT_EQ(ledger_grant_approval(ledger(), p.planId, std::string(64, '0'), "me", "ui", kT0).error(), stale);
    // As with renewal, a plan is expired at its exact expiry; one second earlier, below, it can
    // still be approved.
    EXPECT_EQ(ledger_grant_approval(ledger(), p.planId, p.plan.planHash, "me", "ui", p.plan.expiresAt).error(), stale);

    auto a = ledger_grant_approval(ledger(), p.planId, p.plan.planHash, " me ", "ui", p.plan.expiresAt.plus_seconds(-1));
    ASSERT_TRUE(a);
    auto b = ledger_grant_approval(ledger(), p.planId, p.plan.planHash, "me", "ui", kT0.plus_nanos(500'000'000)).value();
    // Approving the same plan twice makes two approvals; they are not merged.
    EXPECT_NE(a->approvalId, b.approvalId);
    EXPECT_EQ(a->approvalId.size(), 36u);
    // In a 36-character UUID, index 14 holds the version digit, and 4 marks a random one.
    EXPECT_EQ(a->approvalId[14], '4');
    // Trimming serves the blank test alone; the name is stored as given.
    EXPECT_EQ(a->actor, " me ");
    EXPECT_EQ(json::to_text(b), fmt::format(R"({{"approvalId":"{}","planId":"{}","planHash":"{}","actor":"me",)"
                                            R"("confirmationUiVersion":"ui","approvedAt":"2025-03-01T08:00:00.500Z"}})",
                                            b.approvalId, p.planId, p.plan.planHash));
    // The column writes the offset as +00:00 where the JSON above has Z, so SQL that compares
    // times must use the column's form.
    EXPECT_EQ(count("SELECT count(*) FROM approvals WHERE approved_at='2025-03-01T08:00:00.500+00:00'"), 1);
    auto named = ledger_approval_plan(ledger(), b.approvalId).value();
    ASSERT_TRUE(named);
    EXPECT_EQ(named->planId, p.planId);
    EXPECT_EQ(named->planHash, p.plan.planHash);
    // An unknown approval is an empty value here, not an error.
    EXPECT_FALSE(ledger_approval_plan(ledger(), "nope").value());
}

}  // namespace
}  // namespace engine_test
