// Listing and clean-up of a conversation's imagery plans.
#include "imagery_task_cleanup/imagery_tasks.hpp"

#include <algorithm>
#include <mutex>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::imagery_task_cleanup {

namespace engine = task_engine;

namespace {

// Selects by account and conversation alone; the workspace is checked per plan later. plan_id
// breaks ties, so plans bound at the same moment keep a fixed order.
constexpr std::string_view kBoundPlans =
    "SELECT plan_id FROM imagery_plan_owners WHERE owner_id=?1 AND conversation_id=?2 ORDER BY bound_at,plan_id";

// Builds the identity both commands check plans against. The settings are read first, so a
// conversation without a saved workspace is reported before a missing sign-in.
Result<engine::PlanOwner> requester(const app::ManagedState& state, const std::string& conversation_id) {
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversation_id);
    if (!settings) return std::unexpected(settings.error());
    auto account = app::signed_in_user_id(state);
    if (!account) return std::unexpected(account.error());
    return engine::PlanOwner{*account, conversation_id, settings->directory};
}

Result<std::vector<std::string>> bound_plans(engine::Ledger& ledger, const engine::PlanOwner& owner) {
    // Ensured first, so that the query below has its table even in a ledger where nothing has been
    // bound yet.
    if (auto table = engine::ensure_plan_owner_table(ledger); !table) return std::unexpected(table.error());
    auto statement = ledger.db.prepare(kBoundPlans);
    if (!statement) return std::unexpected(engine::storage_error_from_sqlite(statement.error()));
    statement->bind(1, owner.ownerId).bind(2, owner.conversationId);
    std::vector<std::string> ids;
    // A step gives an error, true for a row or false at the end. The ids are gathered in full, so
    // this query is finished before the caller looks up each plan.
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(engine::storage_error_from_sqlite(row.error()));
        if (!*row) break;
        ids.push_back(statement->column_text(0));
    }
    return ids;
}

std::string_view mark_name(const std::optional<engine::PlanVisibility>& mark) {
    if (!mark) return "visible";
    return *mark == engine::PlanVisibility::cleaned ? "cleaned" : "discarded";
}

Result<std::vector<ImageryTaskRecord>> list_command(app::CommandContext& ctx, app::Managed<app::AppState>,
                                                    std::string conversationId) {
    return imagery_tasks_list(ctx.state, conversationId);
}
Result<CleanupResult> cleanup_command(app::CommandContext& ctx, app::Managed<app::AppState>, std::string conversationId,
                                      std::vector<std::string> planIds, std::string action) {
    return imagery_tasks_cleanup(ctx.state, conversationId, planIds, action);
}

}  // namespace

json::Value imagery_cleanup_result_serialize(const CleanupResult& result) { return json::to_value(result); }

// Gathers the ids, then looks up plan, mark and first job for each. Apart from the plans it skips,
// a failed lookup ends the listing with its error, so the caller gets no partial list.
Result<std::vector<ImageryTaskRecord>> imagery_tasks_list(const app::ManagedState& state,
                                                          const std::string& conversationId) {
    auto owner = requester(state, conversationId);
    if (!owner) return std::unexpected(owner.error());
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    auto ids = bound_plans(*ledger, *owner);
    if (!ids) return std::unexpected(ids.error());
    std::vector<ImageryTaskRecord> records;
    for (const auto& id : *ids) {
        if (auto owned = engine::imagery_plan_owner_get(*ledger, *owner, id); !owned) {
            // Bound while the conversation used another workspace folder.
            if (owned.error().code == "PLAN_NOT_OWNED") continue;
            return std::unexpected(owned.error());
        }
        auto plan = engine::ledger_plan_get(*ledger, id);
        if (!plan) return std::unexpected(plan.error());
        // A failed lookup was handled above; here the lookup worked and found no plan.
        if (!*plan) continue;
        auto mark = engine::ledger_plan_visibility(*ledger, id);
        if (!mark) return std::unexpected(mark.error());
        auto job = engine::ledger_first_job_for_plan(*ledger, id);
        if (!job) return std::unexpected(job.error());
        records.push_back({std::move(**plan), std::string(mark_name(*mark)), std::move(*job)});
    }
    return records;
}

Result<CleanupResult> imagery_tasks_cleanup(const app::ManagedState& state, const std::string& conversationId,
                                            const std::vector<std::string>& planIds, const std::string& action) {
    auto owner = requester(state, conversationId);
    if (!owner) return std::unexpected(owner.error());
    // Checked after the requester, so a missing workspace or sign-in is reported first. Repeats
    // count: 1001 copies of one id are refused. The action must match exactly, so "Clean" is
    // invalid.
    if (planIds.empty() || planIds.size() > 1000 || (action != "clean" && action != "discard" && action != "restore"))
        return fail("INVALID_SPEC", "请选择 1–1000 项任务及有效的清理操作");
    auto& registry = *state.get<app::AppState>().running_jobs;
    std::lock_guard running(registry.mutex);
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    // An empty mark means removing the one that is there, and it also switches off the job check
    // in the loop.
    const std::optional<std::string_view> mark =
        action == "restore" ? std::nullopt : std::optional<std::string_view>(action == "clean" ? "cleaned" : "discarded");
    CleanupResult result;
    // Each id handled ends up in one of the two lists, so searching both finds repeats. The search
    // is linear: 1000 different ids cost at most 499,500 comparisons.
    auto seen = [&](const std::string& id) {
        return std::ranges::find(result.changed, id) != result.changed.end() ||
               std::ranges::find(result.rejected, id, &ClaimRejection::planId) != result.rejected.end();
    };
    auto reject = [&](const std::string& id, const CommandError& error) {
        result.rejected.push_back({id, error.code, error.message});
    };
    // Plans are decided one by one: a refusal is recorded and the loop goes on, leaving earlier
    // changes in place.
    for (const auto& id : planIds) {
        if (seen(id)) continue;
        if (auto owned = engine::imagery_plan_owner_get(*ledger, *owner, id); !owned) {
            reject(id, owned.error());
            continue;
        }
        if (mark) {
            auto job = engine::ledger_first_job_for_plan(*ledger, id);
            if (!job) {
                reject(id, job.error());
                continue;
            }
            // The registry decides, not the job's state in the ledger: a job blocks the change as
            // long as its entry is there, and a plan without a job passes.
            if (*job && registry.jobs.contains((*job)->jobId)) {
                reject(id, CommandError{"JOB_STATE_CONFLICT", "任务仍在运行或停止中，请稍后清理"});
                continue;
            }
        }
        // The ledger has a rule of its own on top: it refuses to discard a plan that has a job,
        // even a finished one.
        if (auto set = engine::ledger_set_plan_visibility(*ledger, id, mark, UtcTime::now()); !set) {
            reject(id, set.error());
            continue;
        }
        result.changed.push_back(id);
    }
    return result;
}

void add_imagery_task_commands(app::CommandTable& table) {
    // The names stand for the parameters after the context, in their order, so they must change
    // together with the function's signature.
    table.add("imagery_tasks_list", app::sync_command(&list_command, {"state", "conversationId"}));
    table.add("imagery_tasks_cleanup",
              app::sync_command(&cleanup_command, {"state", "conversationId", "planIds", "action"}));
}

void add_imagery_task_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_imagery_task_commands); }

}  // namespace tellan::imagery_task_cleanup
