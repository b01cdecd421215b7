// Claims: a conversation restored from history takes over plans that are still unbound,
// bound to the signed-in account and the workspace the conversation saved.
#pragma once

#include <string>
#include <vector>

#include "imagery_task_cleanup/imagery_tasks.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::imagery_recovery {

inline constexpr std::size_t kMaxClaimedPlans = 1000;

using imagery_task_cleanup::ClaimRejection;

struct ClaimResult {
    std::vector<std::string> bound;
    std::vector<ClaimRejection> rejected;
};
constexpr auto json_record(json::tag<ClaimResult>) {
    using namespace json::decl;
    return record<ClaimResult>("ClaimResult", skipping, field("bound", &ClaimResult::bound),
                               field("rejected", &ClaimResult::rejected));
}

// Each plan is bound or rejected on its own; a repeated id is handled once.
Result<ClaimResult> imagery_plans_claim(const app::ManagedState& state, const std::string& conversationId,
                                        const std::vector<std::string>& planIds);

}  // namespace tellan::imagery_recovery
