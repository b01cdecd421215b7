// jobs_list, jobs_get/jobs_events, jobs_start and artifacts_inspect: the imagery jobs of the
// conversation's own plans, read through the views that hide other accounts' plans.
#include <algorithm>
#include <filesystem>

#include "app/account.hpp"
#include "app/artifact_commands.hpp"
#include "app/imagery_job_commands.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/imagery_start_auto.hpp"
#include "headless_tools/plan_tools.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "headless_tools/workspace_tools.hpp"
#include "imagery_recovery/plan_workspace.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::headless_tools {
namespace {

namespace engine = task_engine;

constexpr std::size_t kJobsListed = 100;
constexpr std::size_t kEventsShown = 10;
constexpr std::uint32_t kEventsPerPage = 1000;
constexpr std::string_view kJobNotFound =
    "当前 Agent 任务库未找到该标识；外部 Fernhold 的旧任务与文件状态仍未知，请在原软件续传或提供原任务清单核验";

bool worker_active(const std::vector<std::string>& active, const std::string& job_id) {
    return std::find(active.begin(), active.end(), job_id) != active.end();
}

// A storage failure names the folders it checked; only their names reach the agent.
json::Value event_view(const engine::JobEvent& event) {
    auto value = json::to_value(event);
    auto* diagnostic = value.find("failureDiagnostic");
    if (!diagnostic || tool_arg_member(*diagnostic, "kind") != json::Value("storage")) return value;
    auto* volumes = diagnostic->find("report") ? diagnostic->find("report")->find("volumes") : nullptr;
    if (!volumes || !volumes->is_array()) return value;
    for (auto& volume : volumes->as_array()) {
        auto* locations = volume.find("locations");
        if (!locations || !locations->is_array()) continue;
        for (auto& location : locations->as_array())
            if (auto* path = location.find("path"); path && path->is_string())
                *path = json::Value(app::path_text(std::filesystem::path(path->as_string()).filename()));
    }
    return value;
}

// The job, its plan owned by this conversation.
Result<engine::Job> owned_job(const ToolCall& c, const std::string& job_id) {
    TELLAN_TRY(auto job, app::job_get(c.state(), job_id));
    if (!job) return std::unexpected(CommandError{"JOB_NOT_FOUND_IN_AGENT", std::string(kJobNotFound)});
    TELLAN_RETURN_IF_ERROR(tool_plan_owner_check(c, job->planId));
    return std::move(*job);
}

// The plan's output folder inside the workspace; null once the plan is no longer stored or
// cannot be read, which costs an answer nothing else.
json::Value output_folder_of(const ToolCall& c, engine::Ledger& ledger, const std::string& plan_id) {
    auto plan = engine::ledger_plan_get(ledger, plan_id);
    if (!plan || !*plan) return json::Value();
    return tool_output_folder(c.workspace.directory, (*plan)->plan.spec.outputDirectory);
}

}  // namespace

Result<json::Value> tool_jobs_list(const ToolCall& c) {
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    std::vector<engine::Job> jobs;
    std::vector<json::Value> folders;
    {
        // One ledger use and one read snapshot for the whole listing.
        TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
        TELLAN_TRY(auto snapshot, LedgerReadSnapshot::begin(ledger));
        auto plans = engine::ledger_plans_with_jobs(ledger);
        if (!plans) return std::unexpected(plans.error());
        // The conversation's own plans are chosen before the newest are kept, so older jobs of
        // this conversation are not crowded out by the account's other conversations. A plan
        // bound to this account is never hidden from it, so the job is read directly.
        for (const auto& plan_id : *plans) {
            if (!imagery_recovery::imagery_plan_owner_get(ledger, owner, c.conversation(), c.workspace.directory,
                                                          plan_id))
                continue;
            // Only a plan known to be cleaned hides its job; one whose visibility cannot be
            // read stays listed.
            auto visibility = engine::ledger_plan_visibility(ledger, plan_id);
            if (visibility && *visibility == engine::PlanVisibility::cleaned) continue;
            TELLAN_TRY(auto job, engine::ledger_first_job_for_plan(ledger, plan_id));
            if (job) jobs.push_back(std::move(*job));
        }
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const engine::Job& a, const engine::Job& b) { return a.createdAt > b.createdAt; });
        if (jobs.size() > kJobsListed) jobs.resize(kJobsListed);
        for (const auto& job : jobs) folders.push_back(output_folder_of(c, ledger, job.planId));
    }
    const auto active = app::list_active_jobs(c.state());
    json::Array entries;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        entries.push_back(json::Object{{"jobId", jobs[i].jobId},
                                       {"planId", jobs[i].planId},
                                       {"state", json::to_value(jobs[i].state)},
                                       {"workerActive", worker_active(active, jobs[i].jobId)},
                                       {"outputFolder", std::move(folders[i])}});
    return json::Value(json::Object{{"jobs", json::Value(std::move(entries))}});
}

Result<json::Value> tool_jobs_get(const ToolCall& c) {
    TELLAN_TRY(auto job_id, tool_arg_string(c.args(), "jobId"));
    // One connection and one read snapshot for the whole report; the owner check (stricter
    // than the views' rule for hidden plans) comes before anything of the job is read.
    TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
    TELLAN_TRY(auto snapshot, LedgerReadSnapshot::begin(ledger));
    auto job = engine::ledger_job_get(ledger, job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unexpected(CommandError{"JOB_NOT_FOUND_IN_AGENT", std::string(kJobNotFound)});
    TELLAN_RETURN_IF_ERROR(tool_plan_owner_check(c, ledger, (*job)->planId));
    // Every event is read, page by page: a long job shows its newest events and largest count.
    std::vector<engine::JobEvent> newest;
    std::uint64_t completed = 0;
    for (std::int64_t after = 0;;) {
        TELLAN_TRY(auto page, engine::ledger_job_events_after(ledger, job_id, after, kEventsPerPage));
        for (auto& event : page) {
            if (event.completedTiles) completed = std::max(completed, *event.completedTiles);
            after = static_cast<std::int64_t>(event.seq);
            newest.push_back(std::move(event));
            if (newest.size() > kEventsShown) newest.erase(newest.begin());
        }
        if (page.size() < kEventsPerPage) break;
    }
    auto plan = engine::ledger_plan_get(ledger, (*job)->planId);
    if (!plan) return std::unexpected(plan.error());
    const auto active = app::list_active_jobs(c.state());
    json::Array events;
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) events.push_back(event_view(*it));
    return json::Value(json::Object{
        {"jobId", job_id},
        {"planId", (*job)->planId},
        {"state", json::to_value((*job)->state)},
        {"workerActive", worker_active(active, job_id)},
        {"completedTiles", json::Value(completed)},
        {"totalTiles", json::Value(*plan ? (*plan)->plan.totalTiles : std::uint64_t{0})},
        {"events", json::Value(std::move(events))},
        {"outputFolder", *plan ? tool_output_folder(c.workspace.directory, (*plan)->plan.spec.outputDirectory)
                               : json::Value()},
    });
}

Result<json::Value> tool_jobs_start(const ToolCall& c) {
    TELLAN_TRY(auto plan_id, tool_arg_string(c.args(), "planId"));
    {
        TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
        if (auto visible = engine::ledger_ensure_plan_visible(ledger, plan_id); !visible)
            return std::unexpected(visible.error());
    }
    if (c.workspace.permission != WorkspacePermission::fullAccess)
        return std::unexpected(CommandError{"APPROVAL_REQUIRED", "当前工作区要求确认下载计划"});
    TELLAN_RETURN_IF_ERROR(tool_plan_owner_check(c, plan_id));
    TELLAN_TRY(auto existing, app::job_for_plan(c.state(), plan_id));
    engine::Job job;
    const bool reused = existing.has_value();
    if (!reused) {
        TELLAN_TRY(auto started,
                   data_jobs::jobs_start_auto(c.state(), plan_id, c.conversation(), c.call.execution_key));
        job = std::move(started);
    } else {
        job = std::move(*existing);
        using S = engine::JobState;
        const bool resumable = job.state == S::downloading || job.state == S::paused || job.state == S::processing ||
                               job.state == S::failed;
        if (resumable && !worker_active(app::list_active_jobs(c.state()), job.jobId)) {
            TELLAN_TRY(auto resumed, app::resume_job(c.state(), job.jobId));
            job = std::move(resumed);
        }
    }
    // The job has started: a ledger that cannot be opened now only leaves its folder unnamed.
    json::Value folder;
    if (auto ledger = app::app_ledger_open(c.state())) folder = output_folder_of(c, *ledger, job.planId);
    return json::Value(json::Object{{"jobId", job.jobId},
                                    {"planId", job.planId},
                                    {"state", json::to_value(job.state)},
                                    {"reused", reused},
                                    {"background", true},
                                    {"outputFolder", std::move(folder)}});
}

Result<json::Value> tool_artifacts_inspect(const ToolCall& c) {
    TELLAN_TRY(auto job_id, tool_arg_string(c.args(), "jobId"));
    TELLAN_TRY(auto job, owned_job(c, job_id));
    TELLAN_TRY(auto manifest, app::inspect_artifact(c.state(), job_id));
    auto value = tool_result(manifest);
    if (!value) return value;
    if (!value->is_object()) return value;
    // The bundle is named by its folder's place in the workspace, never by its path.
    auto& o = value->as_object();
    o.erase("outputDirectory");
    json::Value folder;
    if (auto ledger = app::app_ledger_open(c.state())) folder = output_folder_of(c, *ledger, job.planId);
    o.insert_or_assign("outputFolder", std::move(folder));
    return value;
}

}  // namespace tellan::headless_tools
