// Claims of imagery plans by a conversation that has saved its own workspace.
#include "imagery_recovery/plan_claims.hpp"

#include <algorithm>
#include <system_error>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "imagery_recovery/plan_workspace.hpp"

namespace tellan::imagery_recovery {

// Binds a list of plans to the signed-in account, one conversation and the directory in that
// conversation's saved settings. Conditions on the request as a whole are checked first and fail
// the call; after them each id goes through imagery_plan_owner_bind on its own. A refused id lands
// in rejected with its code and message while the loop goes on, so bindings made earlier in the
// list stay.
Result<ClaimResult> imagery_plans_claim(const app::ManagedState& state, const std::string& conversationId,
                                        const std::vector<std::string>& planIds) {
    if (planIds.empty()) return ClaimResult{};
    // The cap counts the list as sent, before repeats are dropped: 1001 copies of one id are
    // refused.
    if (planIds.size() > kMaxClaimedPlans) return fail("INVALID_SPEC", "每次最多迁移 1000 项计划");
    const auto& app_state = state.get<app::AppState>();
    auto settings_file = app::workspace_settings_path(app_state, state, conversationId);
    if (!settings_file) return std::unexpected(settings_file.error());
    // Only a conversation's own saved workspace takes plans over, never the default one.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*settings_file, ec))
        return fail("WORKSPACE_NOT_BOUND", "请先恢复此历史会话保存的工作区，再迁移任务归属");
    auto settings = app::load_workspace_settings(app_state, state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());

    ClaimResult result;
    for (const auto& id : planIds) {
        // Both lists are searched, so a rejected id is not tried again either: "a", "b", "a" gives
        // two outcomes, in order of first appearance.
        if (std::ranges::find(result.bound, id) != result.bound.end() ||
            std::ranges::find(result.rejected, id, &ClaimRejection::planId) != result.rejected.end())
            continue;
        if (auto bound = imagery_plan_owner_bind(*ledger, *owner, conversationId, settings->directory, id); !bound)
            result.rejected.push_back({id, bound.error().code, bound.error().message});
        else
            result.bound.push_back(id);
    }
    return result;
}

}  // namespace tellan::imagery_recovery
