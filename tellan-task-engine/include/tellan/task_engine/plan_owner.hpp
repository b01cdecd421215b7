// The owner binding of imagery plans (table `imagery_plan_owners`): the account,
// conversation and workspace folder a plan was made for, and the reuse of an unstarted
// plan of the same owner.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

struct PlanOwner {
    std::string ownerId;         // the signed-in account
    std::string conversationId;
    std::string workspace;       // the workspace folder, canonical
};

// The process-wide lock of plan creation, recovery and clean-up.
std::unique_lock<std::mutex> imagery_plans_lock();

// Creates the binding table when missing; every operation below does so itself.
Result<void> ensure_plan_owner_table(Ledger& ledger);

// The plan's binding; none when the plan is not bound to any account.
Result<std::optional<PlanOwner>> imagery_plan_owner_find(Ledger& ledger, std::string_view plan_id);

// PLAN_NOT_OWNED unless the plan is bound to exactly this account, conversation and workspace
// (in any spelling of the folder); STORAGE_ERROR when the workspace folder cannot be resolved.
Result<void> imagery_plan_owner_get(Ledger& ledger, const PlanOwner& owner, std::string_view plan_id);

// PLAN_NOT_OWNED unless the plan is bound to this account and conversation.
Result<void> plan_owner_check(Ledger& ledger, std::string_view owner_id, std::string_view conversation_id,
                              std::string_view plan_id);

// The owner rule of every job and plan view: a plan bound to an account is seen by that
// account alone (by none when nobody is signed in); an unbound plan by everyone. A plan
// that is hidden, and its jobs, read as absent.
Result<bool> plan_hidden_from(Ledger& ledger, std::optional<std::string_view> account_id, std::string_view plan_id);

// Binds the plan to the owner; a plan bound to another owner is refused with PLAN_NOT_OWNED.
// Runs on the caller's connection, inside or outside its transaction.
Result<void> imagery_plan_owner_bind(Ledger& ledger, const PlanOwner& owner, std::string_view plan_id, UtcTime now);

// The most recently bound visible plan of this owner that has no job and holds the same
// request apart from its output folder, renewed at `now`; none when there is no such plan.
// A candidate whose renewal is refused (other than for storage) is passed over.
Result<std::optional<StoredPlan>> imagery_plan_reuse(Ledger& ledger, const PlanOwner& owner, const TaskSpec& spec,
                                                     const RegisteredSource& source, UtcTime now);

}  // namespace tellan::task_engine
