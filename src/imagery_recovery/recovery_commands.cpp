// Registration of imagery_recovery_plan and imagery_plans_claim.
#include "imagery_recovery/recovery_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "imagery_recovery/plan_claims.hpp"
#include "imagery_recovery/recovery_plan.hpp"

namespace tellan::imagery_recovery {
namespace {

// Exposes recovery planning and plan claiming as named commands. The two handlers forward their
// arguments unchanged and pass ctx.state on, through which the called functions reach the account,
// the settings and the ledger. The setup function only queues the registration, so the names enter
// the table when that step is run.
Result<RecoveryPlanResult> recovery_command(app::CommandContext& ctx, app::Managed<app::AppState>,
                                            std::string conversationId, std::string jobId, RecoveryMode mode,
                                            std::string executionId) {
    return imagery_recovery_plan(ctx.state, conversationId, jobId, mode, executionId);
}

Result<ClaimResult> claim_command(app::CommandContext& ctx, app::Managed<app::AppState>, std::string conversationId,
                                  std::vector<std::string> planIds) {
    return imagery_plans_claim(ctx.state, conversationId, planIds);
}

}  // namespace

void add_imagery_recovery_commands(app::CommandTable& table) {
    // The names line up in order with the handler's parameters after ctx, "state" standing for the
    // Managed one. A parameter added to the handler needs its name here at the same position.
    table.add("imagery_recovery_plan",
              app::sync_command(&recovery_command, {"state", "conversationId", "jobId", "mode", "executionId"}));
    table.add("imagery_plans_claim", app::sync_command(&claim_command, {"state", "conversationId", "planIds"}));
}

void add_imagery_recovery_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_imagery_recovery_commands); }

}  // namespace tellan::imagery_recovery
