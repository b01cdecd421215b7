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
#include "tellan/task_engine/job_commands.hpp"
#include "tellan/task_engine/plan_commands.hpp"

namespace tellan::app {
namespace {

namespace engine = task_engine;

const std::filesystem::path& ledger_path(CommandContext& ctx) { return ctx.state.get<AppState>().ledger_path; }

// The approval names the signed-in account, and only the account and conversation that
// made the plan may approve it.
Result<engine::Approval> approvals_grant(CommandContext& ctx, std::string conversationId, std::string planId,
                                         std::string planHash) {
    auto account = signed_in_user_id(ctx.state);
    if (!account) return std::unexpected(account.error());
    return engine::approvals_grant(ledger_path(ctx), *account, conversationId, planId, planHash);
}

Result<std::vector<engine::JobEvent>> jobs_events(CommandContext& ctx, std::string jobId, std::uint64_t afterSeq) {
    return engine::jobs_events(ledger_path(ctx), jobId, afterSeq);
}

Result<std::optional<engine::Job>> jobs_for_plan(CommandContext& ctx, std::string planId) {
    return engine::jobs_for_plan(ledger_path(ctx), planId);
}

Result<std::vector<engine::Job>> jobs_list(CommandContext& ctx) {
    auto account = signed_in_user_id(ctx.state);
    if (!account) return std::unexpected(account.error());
    return engine::jobs_list(ledger_path(ctx), *account);
}

}  // namespace

void add_imagery_job_commands(CommandTable& table) {
    table.add("approvals_grant", sync_command(&approvals_grant, {"conversationId", "planId", "planHash"}));
    table.add("jobs_events", sync_command(&jobs_events, {"jobId", "afterSeq"}));
    table.add("jobs_for_plan", sync_command(&jobs_for_plan, {"planId"}));
    table.add("jobs_list", sync_command(&jobs_list, {}));
}

}  // namespace tellan::app
