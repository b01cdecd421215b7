// The imagery plan schedule commands over the ledger's schedule store.
#include "schedules/schedule_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/schedule_store.hpp"

namespace tellan::schedules {
namespace {

namespace engine = task_engine;
namespace fs = std::filesystem;

// Only a plan whose output folder lies directly in the workspace folder can be scheduled.
Result<void> plan_in_workspace(const engine::StoredPlan& plan, const std::string& workspace) {
    // The check looks only at the parent: with workspace /ws, the output /ws/out passes and
    // /ws/a/out is refused.
    const fs::path output(plan.plan.spec.outputDirectory);
    const fs::path parent = output.parent_path();
    // A bare name such as "out" has an empty parent, and the root folder is its own parent;
    // neither names a folder inside a workspace.
    if (parent.empty() || parent == output) return fail("WORKSPACE_DENIED", "计划输出路径无效");
    std::error_code a, b;
    // canonical resolves symbolic links and needs an existing path. Only the parent is resolved,
    // so the output folder itself need not exist yet, and a failure on either side is a refusal.
    const fs::path resolved_parent = fs::canonical(parent, a);
    const fs::path resolved_workspace = fs::canonical(workspace, b);
    if (a || b || resolved_parent != resolved_workspace)
        return fail("WORKSPACE_DENIED", "只能定时执行当前工作区的计划");
    return {};
}

}  // namespace

// The values are matched to the fields by position, so a reordering of ScheduleSummary has to be
// repeated here. The last one is true when this process is not the daemon.
ScheduleSummary schedule_summary(const engine::Schedule& s) {
    return ScheduleSummary{s.templatePlanId, s.scheduleId, s.conversationId,          s.name,
                           s.enabled,        s.nextRunAt,  s.repeatSeconds,           s.maxRetries,
                           s.templateSpec.sourceId,        s.templateSpec.zoomLevels, !app::process_is_daemon()};
}

// Checks run from the workspace to the plan to the account, and schedule_create comes last, so a
// refused request has stored no schedule.
Result<ScheduleSummary> schedules_create(app::ManagedState& state, const std::string& conversationId,
                                         const std::string& planId, const std::string& name, UtcTime nextRunAt,
                                         std::optional<std::uint32_t> repeatSeconds,
                                         std::optional<std::uint8_t> maxRetries, const std::string& executionId,
                                         const Clock& clock) {
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto plan = engine::ledger_plan_get(*ledger, planId);
    if (!plan) return std::unexpected(plan.error());
    // A failed read and an absent plan are separate results: the first passes on the ledger's
    // error, the second becomes PLAN_NOT_FOUND.
    if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
    if (auto inside = plan_in_workspace(**plan, settings->directory); !inside) return std::unexpected(inside.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    // The schedule receives the plan's spec itself as its template, which the runner later clones
    // for each run with a new output folder. The default applies only when maxRetries is absent;
    // an explicit 0 stays 0 and means no retries.
    engine::NewSchedule request{conversationId, executionId, name, planId, (*plan)->plan.spec,
                                nextRunAt, repeatSeconds, maxRetries.value_or(kDefaultMaxRetries)};
    auto stored = engine::schedule_create(*ledger, *owner, std::move(request), clock());
    if (!stored) return std::unexpected(stored.error());
    return schedule_summary(*stored);
}

Result<std::vector<ScheduleSummary>> schedules_list(app::ManagedState& state, const std::string& conversationId) {
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    auto listed = engine::schedule_list(*ledger, *owner, conversationId);
    if (!listed) return std::unexpected(listed.error());
    std::vector<ScheduleSummary> out;
    for (const auto& s : *listed) out.push_back(schedule_summary(s));
    return out;
}

Result<std::vector<engine::ScheduleRun>> schedules_runs(app::ManagedState& state, const std::string& conversationId) {
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    return engine::schedule_runs_list(*ledger, *owner, std::string_view(conversationId), false);
}

Result<ScheduleSummary> schedules_set_enabled(app::ManagedState& state, const std::string& scheduleId, bool enabled,
                                              std::optional<UtcTime> nextRunAt, const Clock& clock) {
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    // The owner goes along with the id, and an absent nextRunAt is passed on as absent, leaving
    // the next time to the store.
    auto updated = engine::schedule_set_enabled(*ledger, *owner, scheduleId, enabled, nextRunAt, clock());
    if (!updated) return std::unexpected(updated.error());
    return schedule_summary(*updated);
}

// Ends a run in three steps: read it, cancel its job, write the run as cancelled. The gate is
// shared with plan_schedule_tick, so no tick in this process can start or resume a job for the run
// in between.
Result<engine::ScheduleRun> schedules_cancel_run(app::ManagedState& state, const std::string& runId,
                                                 const Clock& clock) {
    std::lock_guard hold(state.get<app::AppState>().schedule_gate);
    engine::ScheduleRun run;
    {
        // The ledger handle lives only in this block, so it is closed before cancel_job runs and
        // opened again for the write.
        auto ledger = app::app_ledger_open(state);
        if (!ledger) return std::unexpected(ledger.error());
        auto owner = app::signed_in_user_id(state);
        if (!owner) return std::unexpected(owner.error());
        auto found = engine::schedule_run_unfinished_get(*ledger, *owner, runId);
        if (!found) return std::unexpected(found.error());
        if (!*found) return fail("SCHEDULE_NOT_FOUND", std::string(kRunGone));
        run = std::move(**found);
    }
    // The job goes first: if cancelling it fails, the run stays unfinished and the call can be
    // repeated. If only the later write fails, a tick that finds the job cancelled ends the run
    // the same way. A run without a job goes straight to the write.
    if (run.jobId) {
        if (auto cancelled = app::cancel_job(state, *run.jobId); !cancelled) return std::unexpected(cancelled.error());
    }
    run.state = std::string(engine::run_state::cancelled);
    run.finishedAt = clock();
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto written = engine::schedule_run_update_state(*ledger, run); !written) {
        // Another worker ended or took the run meanwhile: it is no longer this call's to end.
        if (written.error().code == "SCHEDULE_RUN_LOST") return fail("SCHEDULE_NOT_FOUND", std::string(kRunGone));
        return std::unexpected(written.error());
    }
    return run;
}

}  // namespace tellan::schedules
