// Registration of the plan approval and job query commands over the task engine's bodies.
#include "app/imagery_job_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/source_commands.hpp"
#include "app/workspace_settings.hpp"
#include "export_crs/export_crs.hpp"
#include "source_auth/source_credentials.hpp"
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/plan_commands.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;

const std::filesystem::path& ledger_path(const ManagedState& state) { return state.get<AppState>().ledger_path; }

// The unnamed Managed<AppState> parameter stands for the "state" entry in the name list of
// add_imagery_job_commands; the names there follow the parameters after ctx in order, so the two
// must change together.
Result<engine::StoredPlan> plans_create(CommandContext& ctx, Managed<AppState>, std::string conversationId,
                                        engine::TaskSpec spec, std::string toolExecutionId) {
    return create_plan(ctx.state, conversationId, std::move(spec), toolExecutionId);
}

// The approval names the signed-in account, and only the account and conversation that
// made the plan may approve it.
Result<engine::Approval> approvals_grant(CommandContext& ctx, Managed<AppState>, std::string conversationId,
                                         std::string planId, std::string planHash) {
    auto account = signed_in_user_id(ctx.state);
    if (!account) return std::unexpected(account.error());
    return engine::approvals_grant(ledger_path(ctx.state), *account, conversationId, planId, planHash);
}

Result<std::vector<engine::JobEvent>> jobs_events(CommandContext& ctx, Managed<AppState>, std::string jobId,
                                                  std::uint64_t afterSeq) {
    return job_events(ctx.state, jobId, afterSeq);
}

Result<std::optional<engine::Job>> jobs_for_plan(CommandContext& ctx, Managed<AppState>, std::string planId) {
    return job_for_plan(ctx.state, planId);
}

Result<std::vector<engine::Job>> jobs_list(CommandContext& ctx, Managed<AppState>) { return list_jobs(ctx.state); }

// The account the views answer for; none when nobody is signed in.
std::optional<std::string> viewer(const ManagedState& state) {
    // Every failure of the account lookup becomes "no viewer" here, not just a missing sign-in.
    // The queries that use it therefore still reach the engine, where list_jobs and create_plan
    // stop with the error.
    auto account = signed_in_user_id(state);
    if (!account) return std::nullopt;
    return std::move(*account);
}

}  // namespace

Result<engine::StoredPlan> create_plan(const ManagedState& state, const std::string& conversationId,
                                       engine::TaskSpec spec, const std::string& toolExecutionId) {
    // The workspace is read before the account, so when both fail the caller sees the workspace
    // error. Neither failure reaches the engine, and no plan is made.
    auto workspace = load_workspace_settings(state.get<AppState>(), state, conversationId);
    if (!workspace) return std::unexpected(workspace.error());
    auto account = signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());
    const engine::PlanRequester requester{ledger_path(state), std::move(*account), conversationId, std::move(*workspace)};
    // The engine gets the app's key store and CRS check as callbacks, in this order: the
    // credential an endpoint requires, then whether a CRS is accepted. The first owns its copy of
    // the secrets handle.
    engine::PlanCreationServices services{
        [secrets = source_secrets(state)](const engine::HttpSource& endpoint) {
            return source_auth::require_source_credential(secrets, endpoint);
        },
        [](std::string_view crs) -> Result<void> {
            // Just the verdict matters to the engine: the value of a successful validation is
            // dropped and an error is passed on unchanged.
            auto confirmed = export_crs::export_crs_validate(crs, true);
            if (!confirmed) return std::unexpected(confirmed.error());
            return {};
        }};
    return engine::plans_create(requester, std::move(spec), toolExecutionId, services);
}

Result<std::vector<engine::JobEvent>> job_events(const ManagedState& state, const std::string& jobId,
                                                 std::uint64_t afterSeq) {
    // The viewer may be empty, and it is the engine that decides what an empty viewer gets to see.
    // Turning that case into an error here would change what both the web view and the background
    // runtime receive.
    return engine::jobs_events(ledger_path(state), viewer(state), jobId, afterSeq);
}

Result<std::optional<engine::Job>> job_for_plan(const ManagedState& state, const std::string& planId) {
    return engine::jobs_for_plan(ledger_path(state), viewer(state), planId);
}

Result<std::vector<engine::Job>> list_jobs(const ManagedState& state) {
    // A list needs an owner, so a failed account lookup is returned as an error and not as an
    // empty list, which would look like an account without jobs.
    auto account = signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());
    return engine::jobs_list(ledger_path(state), *account);
}

void add_imagery_job_commands(CommandTable& table) {
    table.add("plans_create", sync_command(&plans_create, {"state", "conversationId", "spec", "toolExecutionId"}));
    table.add("approvals_grant", sync_command(&approvals_grant, {"state", "conversationId", "planId", "planHash"}));
    table.add("jobs_events", sync_command(&jobs_events, {"state", "jobId", "afterSeq"}));
    table.add("jobs_for_plan", sync_command(&jobs_for_plan, {"state", "planId"}));
    table.add("jobs_list", sync_command(&jobs_list, {"state"}));
}

}  // namespace tellan::app
