// Plans in the ledger table `plans` and their marks in `plan_visibility`.
#include "tellan/task_engine/plan_store.hpp"

#include "record_rows.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::task_engine {
namespace {

// Tool execution ids must have 16 to 200 bytes; both ends are allowed.
constexpr std::size_t kMinToolExecutionIdBytes = 16;
constexpr std::size_t kMaxToolExecutionIdBytes = 200;

constexpr std::string_view kSelectPlan = "SELECT body FROM plans WHERE plan_id=?1";
// An id that is already taken leaves the stored row unchanged and raises no error.
constexpr std::string_view kInsertPlan = "INSERT OR IGNORE INTO plans(plan_id, plan_hash, body) VALUES (?1, ?2, ?3)";
// Counts jobs in any state, finished ones included, unlike kPlanHasUnfinishedJob.
constexpr std::string_view kPlanHasJob = "SELECT EXISTS(SELECT 1 FROM jobs WHERE plan_id=?1)";
constexpr std::string_view kUpdatePlan = "UPDATE plans SET body=?1 WHERE plan_id=?2";
constexpr std::string_view kSelectVisibility = "SELECT state FROM plan_visibility WHERE plan_id=?1";
constexpr std::string_view kPlanExists = "SELECT EXISTS(SELECT 1 FROM plans WHERE plan_id=?1)";
// Lists the finished states, so a state that is not named here counts as unfinished and blocks the
// change.
constexpr std::string_view kPlanHasUnfinishedJob =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE plan_id=?1 AND state NOT IN ('completed','partial','failed','cancelled'))";
// True if an enabled schedule uses the plan as its template, or if a run that has not ended refers
// to it. Both ids sit inside the JSON body, and ?1 is bound once for both places.
constexpr std::string_view kPlanInScheduleUse =
    "SELECT EXISTS(SELECT 1 FROM schedules WHERE enabled=1 AND json_extract(body,'$.templatePlanId')=?1) OR "
    "EXISTS(SELECT 1 FROM schedule_runs WHERE json_extract(body,'$.planId')=?1 AND state NOT IN "
    "('succeeded','failed','cancelled'))";
// Keeps one mark per plan: a second mark replaces the state and time of the first.
constexpr std::string_view kUpsertVisibility =
    "INSERT INTO plan_visibility(plan_id,state,updated_at) VALUES(?1,?2,?3) ON CONFLICT(plan_id) DO UPDATE SET "
    "state=excluded.state,updated_at=excluded.updated_at";
constexpr std::string_view kDeleteVisibility = "DELETE FROM plan_visibility WHERE plan_id=?1";

bool tool_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
}

Result<StoredPlan> stored(std::string_view plan_id, Plan plan) { return StoredPlan{std::string(plan_id), std::move(plan)}; }

}  // namespace

// The same execution id gives the same plan id, which is what makes a repeated call find its
// earlier plan. The result is "tool-" followed by 64 hex digits, whatever the input length.
Result<std::string> tool_plan_id(std::string_view tool_execution_id) {
    if (tool_execution_id.size() < kMinToolExecutionIdBytes || tool_execution_id.size() > kMaxToolExecutionIdBytes ||
        !std::ranges::all_of(tool_execution_id, tool_id_char))
        return fail("INVALID_TOOL_EXECUTION_ID", "Model tool execution ID is invalid");
    return "tool-" + sha256_hex(tool_execution_id);
}

// A missing plan is an empty optional, not an error; callers choose their own message for it.
Result<std::optional<StoredPlan>> ledger_plan_get(Ledger& ledger, std::string_view plan_id) {
    auto plan = rows::query_body<Plan>(ledger, kSelectPlan, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return std::nullopt;
    return StoredPlan{std::string(plan_id), std::move(**plan)};
}

// Returns the stored JSON text without turning it into a Plan.
Result<std::optional<std::string>> ledger_plan_body(Ledger& ledger, std::string_view plan_id) {
    return ledger_query_one(ledger, kSelectPlan, [](sqlite::Statement& s) { return s.column_text(0); }, plan_id);
}

Result<std::optional<StoredPlan>> ledger_tool_plan_get(Ledger& ledger, std::string_view tool_execution_id) {
    auto id = tool_plan_id(tool_execution_id);
    if (!id) return std::unexpected(id.error());
    return ledger_plan_get(ledger, *id);
}

// Plans the spec and stores it under plan_id. It opens no transaction itself, so a caller that
// needs the insert to go together with other writes must open one, as save_owned_plan does.
Result<void> detail::plan_and_insert(Ledger& ledger, std::string_view plan_id, TaskSpec spec,
                                     const RegisteredSource& source, UtcTime now) {
    auto existing = rows::exists(ledger, kPlanExists, plan_id);
    if (!existing) return std::unexpected(existing.error());
    // An id already stored is success, without planning and without comparing specs, so callers
    // read the row back to see what it holds.
    if (*existing) return {};
    // Only the verdict is used. It must come before the next step, which moves spec away.
    if (auto overlays = ledger_check_overlay_sources(ledger, spec, source); !overlays)
        return std::unexpected(overlays.error());
    auto plan = plan_task_spec(std::move(spec), source.descriptor, now);
    if (!plan) return std::unexpected(plan.error());
    // The hash goes into its own column as well as into the JSON body, so later updates of the
    // body must leave planHash as it is.
    if (auto r = rows::write(ledger, kInsertPlan, plan_id, plan->planHash, json::to_text(*plan)); !r)
        return std::unexpected(r.error());
    return {};
}

Result<StoredPlan> ledger_save_tool_plan(Ledger& ledger, std::string_view tool_execution_id, TaskSpec spec,
                                         const RegisteredSource& source, UtcTime now) {
    auto id = tool_plan_id(tool_execution_id);
    if (!id) return std::unexpected(id.error());
    if (auto r = detail::plan_and_insert(ledger, *id, std::move(spec), source, now); !r) return std::unexpected(r.error());
    // May return an earlier plan, since the insert keeps a row that already has this id.
    auto saved = ledger_plan_get(ledger, *id);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return fail("STORAGE_ERROR", "Tool plan was not saved");
    return std::move(**saved);
}

// Confirms that a plan without jobs still matches both the caller's hash and the current source,
// and gives it a new expiry if it has run out. Reading, checking and writing share one
// transaction.
Result<StoredPlan> ledger_renew_plan(Ledger& ledger, std::string_view plan_id, std::string_view expected_hash,
                                     const RegisteredSource& source, UtcTime now) {
    auto guard = ledger_begin_immediate(ledger);
    if (!guard) return std::unexpected(guard.error());
    auto found = rows::query_body<Plan>(ledger, kSelectPlan, plan_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("PLAN_NOT_FOUND", "计划不存在，请重新生成计划");
    Plan& plan = **found;
    // The caller's hash must be that of the stored plan, so a plan cannot be renewed on the
    // strength of different contents.
    if (plan.planHash != expected_hash) return fail("PLAN_STALE", "计划内容已经变化，请重新生成并核对计划");
    auto has_job = rows::exists(ledger, kPlanHasJob, plan_id);
    if (!has_job) return std::unexpected(has_job.error());
    if (*has_job) return fail("JOB_STATE_CONFLICT", "计划已有作业，请查看任务状态");
    // Plans the stored spec again with the source as it is now. A clone is used because plan.spec
    // is still needed for saving and for the result.
    auto again = plan_task_spec(task_spec_clone(plan.spec), source.descriptor, now);
    if (!again) return std::unexpected(again.error());
    // The two plans are made at different times, so renewal depends on planHash not covering now
    // or expiresAt.
    if (again->planHash != plan.planHash) return fail("PLAN_STALE", "图源配置已经变化，请重新生成并核对计划");
    // The moment of expiry itself counts as expired. Before it the row is not written, and the
    // plan comes back with its old expiry.
    if (now >= plan.expiresAt) {
        // Only the expiry is taken over from the new plan; the rest of the stored body stays.
        plan.expiresAt = again->expiresAt;
        if (auto r = rows::write(ledger, kUpdatePlan, json::to_text(plan), plan_id); !r)
            return std::unexpected(r.error());
    }
    if (auto r = commit_or_rollback(*guard); !r) return std::unexpected(r.error());
    return stored(plan_id, std::move(plan));
}

Result<std::optional<PlanVisibility>> ledger_plan_visibility(Ledger& ledger, std::string_view plan_id) {
    auto state = ledger_query_one(ledger, kSelectVisibility, [](sqlite::Statement& s) { return s.column_text(0); }, plan_id);
    if (!state) return std::unexpected(state.error());
    if (!*state) return std::nullopt;
    // Text other than "cleaned" reads as discarded; ledger_set_plan_visibility writes just these
    // two. A plan without a row has no mark and is visible.
    return **state == "cleaned" ? PlanVisibility::cleaned : PlanVisibility::discarded;
}

// Either mark is refused with the same error, so the caller cannot tell discarded from cleaned.
Result<void> ledger_ensure_plan_visible(Ledger& ledger, std::string_view plan_id) {
    auto state = ledger_plan_visibility(ledger, plan_id);
    if (!state) return std::unexpected(state.error());
    if (*state) return fail("PLAN_DISCARDED", "此任务已丢弃或清理，请先在任务列表恢复");
    return {};
}

// An empty state removes the mark and makes the plan visible again; otherwise the mark is set once
// jobs and schedules allow it.
Result<void> ledger_set_plan_visibility(Ledger& ledger, std::string_view plan_id,
                                        std::optional<std::string_view> state, UtcTime now) {
    if (state && *state != "discarded" && *state != "cleaned") return fail("INVALID_SPEC", "Invalid task visibility");
    // The checks and the write share one transaction, so the mark rests on the same state that was
    // checked.
    auto guard = ledger_begin_immediate(ledger);
    if (!guard) return std::unexpected(guard.error());
    auto exists = rows::exists(ledger, kPlanExists, plan_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return fail("PLAN_NOT_FOUND", "计划不存在");
    // Restoring needs no look at jobs or schedules, and it also succeeds when there was no mark to
    // delete.
    if (!state) {
        if (auto r = rows::write(ledger, kDeleteVisibility, plan_id); !r) return std::unexpected(r.error());
        return commit_or_rollback(*guard);
    }
    auto any_job = rows::exists(ledger, kPlanHasJob, plan_id);
    if (!any_job) return std::unexpected(any_job.error());
    auto unfinished = rows::exists(ledger, kPlanHasUnfinishedJob, plan_id);
    if (!unfinished) return std::unexpected(unfinished.error());
    // Cleaning allows finished jobs, discarding allows no job at all. A plan with one completed
    // job can be marked cleaned but not discarded; with a running job it can be neither.
    if (*unfinished || (*state == "discarded" && *any_job))
        return fail("JOB_STATE_CONFLICT", "请先停止任务；丢弃仅适用于未启动计划");
    // Hiding a plan that a schedule still depends on is refused, even when it has no jobs.
    auto scheduled = ledger_plan_in_schedule_use(ledger, plan_id);
    if (!scheduled) return std::unexpected(scheduled.error());
    if (*scheduled) return fail("SCHEDULE_CONFLICT", "此计划用于定时任务，请先在定时面板取消对应任务");
    // The time is written in UTC, and setting the same mark again just refreshes it.
    if (auto r = rows::write(ledger, kUpsertVisibility, plan_id, *state, format_rfc3339(now, UtcOffset::plus_zero)); !r)
        return std::unexpected(r.error());
    return commit_or_rollback(*guard);
}

Result<bool> ledger_plan_in_schedule_use(Ledger& ledger, std::string_view plan_id) {
    return rows::exists(ledger, kPlanInScheduleUse, plan_id);
}

}  // namespace tellan::task_engine
