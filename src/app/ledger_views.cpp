// The ledger view bodies and their commands.
#include "app/ledger_views.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "tellan/core/storage_preflight.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;

// Reads jobs, plans and sources out of the ledger and answers the view commands. Each command body
// forwards its arguments to a public function below, which opens its own ledger for that call. Job
// and plan reads then pass the record's plan id through plan_visible, which turns an ownership
// refusal into an empty result, while source reads skip that check. The free-space view builds on
// plan_get, so it inherits the same filtering before it measures a disk.
constexpr std::string_view kNotOwned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";

// Whether the signed-in account may see the plan: it is unbound or bound to that account.
Result<bool> plan_visible(const ManagedState& state, engine::Ledger& ledger, std::string_view plan_id) {
    auto check = plan_account_check(state, ledger, plan_id);
    if (check) return true;
    // A ledger failure must reach the caller as an error, because an empty result would claim that
    // the plan does not exist. Other codes, such as PLAN_NOT_OWNED, become false and so read as
    // absent.
    if (check.error().code == "STORAGE_ERROR") return std::unexpected(check.error());
    return false;
}

// Takes the lookup's result directly, so the callers can nest the ledger read in the call. A
// failed or empty lookup goes back unchanged, before anything dereferences the plan or asks about
// its owner.
Result<std::optional<engine::StoredPlan>> visible_plan(const ManagedState& state, engine::Ledger& ledger,
                                                       Result<std::optional<engine::StoredPlan>> plan) {
    if (!plan || !*plan) return plan;
    auto visible = plan_visible(state, ledger, (*plan)->planId);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::nullopt;
    return plan;
}

// The unnamed parameter fills the "state" place in the registered name list; the body reaches the
// state through ctx instead.
Result<std::optional<engine::Job>> jobs_get(CommandContext& ctx, Managed<AppState>, std::string jobId) {
    return job_get(ctx.state, jobId);
}
Result<std::optional<engine::StoredPlan>> plans_get(CommandContext& ctx, Managed<AppState>, std::string planId) {
    return plan_get(ctx.state, planId);
}
Result<std::optional<engine::StoredPlan>> plans_for_tool_execution(CommandContext& ctx, Managed<AppState>,
                                                                   std::string toolExecutionId) {
    return plan_for_tool_execution(ctx.state, toolExecutionId);
}
Result<std::optional<engine::RegisteredSource>> sources_get(CommandContext& ctx, Managed<AppState>,
                                                            std::string sourceId) {
    return source_get(ctx.state, sourceId);
}
Result<std::vector<engine::RegisteredSource>> sources_list(CommandContext& ctx, Managed<AppState>) {
    return sources_all(ctx.state);
}
Result<std::optional<PlanFreeSpace>> plans_free_space(CommandContext& ctx, Managed<AppState>, std::string planId) {
    return plan_free_space(ctx.state, planId);
}

}  // namespace

Result<engine::Ledger> app_ledger_open(const ManagedState& state) {
    return engine::ledger_open(state.get<AppState>().ledger_path);
}

Result<void> plan_account_check(const ManagedState& state, engine::Ledger& ledger, std::string_view plan_id) {
    auto bound = engine::imagery_plan_owner_find(ledger, plan_id);
    if (!bound) return std::unexpected(bound.error());
    // This comes before the sign-in lookup, so an unbound plan stays readable when nobody is
    // signed in.
    if (!*bound) return {};
    auto account = signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());
    if ((*bound)->ownerId != *account) return fail("PLAN_NOT_OWNED", std::string(kNotOwned));
    return {};
}

Result<std::optional<engine::Job>> job_get(const ManagedState& state, const std::string& jobId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto job = engine::ledger_job_get(*ledger, jobId);
    // One return covers both a failed read and a missing job, since job already holds the right
    // answer for either.
    if (!job || !*job) return job;
    // Visibility is decided by the job's plan, so a job follows the account binding of the plan it
    // runs.
    auto visible = plan_visible(state, *ledger, (*job)->planId);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::nullopt;
    return job;
}

Result<std::optional<engine::StoredPlan>> plan_get(const ManagedState& state, const std::string& planId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    return visible_plan(state, *ledger, engine::ledger_plan_get(*ledger, planId));
}

Result<std::optional<engine::StoredPlan>> plan_for_tool_execution(const ManagedState& state,
                                                                   const std::string& toolExecutionId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    return visible_plan(state, *ledger, engine::ledger_tool_plan_get(*ledger, toolExecutionId));
}

Result<std::optional<engine::RegisteredSource>> source_get(const ManagedState& state, const std::string& sourceId) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    return engine::ledger_source_get(*ledger, sourceId);
}

Result<std::vector<engine::RegisteredSource>> sources_all(const ManagedState& state) {
    auto ledger = app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    // The list gives descriptors, while callers need whole registered sources, so each id is read
    // again from the same ledger. The result keeps the order of the list.
    auto descriptors = engine::ledger_sources_list(*ledger);
    if (!descriptors) return std::unexpected(descriptors.error());
    std::vector<engine::RegisteredSource> out;
    out.reserve(descriptors->size());
    for (const auto& d : *descriptors) {
        auto source = engine::ledger_source_get(*ledger, d.id);
        if (!source) return std::unexpected(source.error());
        // An id that no longer yields a record is left out, but a read error above ends the whole
        // call rather than returning a partial list.
        if (*source) out.push_back(std::move(**source));
    }
    return out;
}

Result<std::optional<PlanFreeSpace>> plan_free_space(const ManagedState& state, const std::string& planId) {
    // Going through plan_get means another account's plan gives no result here, and its output
    // disk is not measured.
    auto plan = plan_get(state, planId);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return std::nullopt;
    // Measured as the job's own preflight measures its output: the disk of the folder that
    // will hold the plan's output folder, from its nearest existing ancestor.
    const std::filesystem::path parent = std::filesystem::path((*plan)->plan.spec.outputDirectory).parent_path();
    auto measured = core::preflight_storage(parent, std::nullopt, (*plan)->plan.requiredFreeDiskBytes, 0);
    if (!measured) return std::unexpected(measured.error());
    // Relies on a successful preflight listing at least one volume; the single folder passed in is
    // the one reported.
    const auto& volume = measured->volumes.front();
    // The comparison includes equality: with 1000 bytes required, 1000 available is sufficient and
    // 999 is not.
    return PlanFreeSpace{(*plan)->plan.requiredFreeDiskBytes, volume.availableBytes,
                         volume.availableBytes >= (*plan)->plan.requiredFreeDiskBytes};
}

// The names in each list stand in the order of the body's parameters after ctx, so a changed
// signature needs the same change here.
void add_ledger_view_commands(CommandTable& table) {
    table.add("jobs_get", sync_command(&jobs_get, {"state", "jobId"}));
    table.add("plans_get", sync_command(&plans_get, {"state", "planId"}));
    table.add("plans_for_tool_execution", sync_command(&plans_for_tool_execution, {"state", "toolExecutionId"}));
    table.add("plans_free_space", sync_command(&plans_free_space, {"state", "planId"}));
    table.add("sources_get", sync_command(&sources_get, {"state", "sourceId"}));
    table.add("sources_list", sync_command(&sources_list, {"state"}));
}

}  // namespace tellan::app
