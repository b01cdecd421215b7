// Automatic start of a stored imagery plan.
#include "data_jobs/imagery_start_auto.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/job_control.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/task_engine/approvals.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::data_jobs {

namespace engine = task_engine;

// Starts a stored plan without a separate confirmation, provided the conversation's workspace has
// full access. The plan, its output folder, its source and its owner are checked in turn, and the
// first failure returns before anything is renewed or approved. The approval is then granted for
// the same hash that was renewed, and that hash and the approval id go on to start_job.
Result<engine::Job> jobs_start_auto(const app::ManagedState& state, const std::string& planId,
                                    const std::string& conversationId, const std::string& idempotencyKey) {
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    if (settings->permission != WorkspacePermission::fullAccess)
        return fail("APPROVAL_REQUIRED", std::string(kFullAccessOnly));
    // Declared outside the block because they must outlive it: the block's end releases the ledger
    // handle before start_job runs.
    std::string plan_hash;
    std::string approval_id;
    {
        auto ledger = app::app_ledger_open(state);
        if (!ledger) return std::unexpected(ledger.error());
        auto plan = engine::ledger_plan_get(*ledger, planId);
        if (!plan) return std::unexpected(plan.error());
        if (!*plan) return fail("PLAN_NOT_FOUND", "计划不存在");
        const auto& stored = (*plan)->plan;
        // Compared with the workspace directory as the settings give it now, not as it was at
        // planning time.
        if (auto inside = engine::ensure_output_in_workspace(settings->directory, stored.spec.outputDirectory); !inside)
            return std::unexpected(inside.error());
        auto source = engine::ledger_source_get(*ledger, stored.spec.sourceId);
        if (!source) return std::unexpected(source.error());
        // The outer result tells of a failed read, the inner optional of a source that is no
        // longer in the ledger.
        if (!*source) return fail("SOURCE_UNAUTHORIZED", "图源已移除，请重新配置图源");
        auto account = app::signed_in_user_id(state);
        if (!account) return std::unexpected(account.error());
        const engine::PlanOwner owner{*account, conversationId, settings->directory};
        if (auto owned = engine::imagery_plan_owner_get(*ledger, owner, planId); !owned)
            return std::unexpected(owned.error());
        // One instant serves both renewal and approval, so neither is dated before the other.
        const UtcTime now = UtcTime::now();
        auto renewed = engine::ledger_renew_plan(*ledger, planId, stored.planHash, **source, now);
        if (!renewed) return std::unexpected(renewed.error());
        auto approval = engine::ledger_grant_approval(*ledger, planId, stored.planHash, *account,
                                                      engine::kWorkspaceFullAccessConfirmationUi, now);
        if (!approval) return std::unexpected(approval.error());
        // Copied because `stored` refers into `plan`, which ends with the block.
        plan_hash = stored.planHash;
        approval_id = approval->approvalId;
    }
    return app::start_job(state, conversationId, planId, plan_hash, approval_id, idempotencyKey);
}

}  // namespace tellan::data_jobs
