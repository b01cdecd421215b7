// Owner bindings of imagery plans, kept beside the numbered ledger tables.
#include "tellan/task_engine/plan_owner.hpp"

#include <filesystem>
#include <system_error>

#include "record_rows.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::task_engine {
namespace {

// The primary key allows one owner per plan. IF NOT EXISTS lets the functions here run the
// statement before each use.
constexpr std::string_view kPlanOwnerTable =
    "CREATE TABLE IF NOT EXISTS imagery_plan_owners (plan_id TEXT PRIMARY KEY REFERENCES plans(plan_id), "
    "owner_id TEXT NOT NULL, conversation_id TEXT NOT NULL, workspace TEXT NOT NULL, bound_at TEXT NOT NULL);";
// OR IGNORE leaves an earlier binding as it is; imagery_plan_owner_bind reads the row back to
// learn whose it is.
constexpr std::string_view kInsertPlanOwner =
    "INSERT OR IGNORE INTO imagery_plan_owners(plan_id,owner_id,conversation_id,workspace,bound_at) "
    "VALUES(?1,?2,?3,?4,?5)";
constexpr std::string_view kSelectOwner =
    "SELECT owner_id, conversation_id, workspace FROM imagery_plan_owners WHERE plan_id=?1";
// Plans of one owner and folder that have no job in any state, most recently bound first.
constexpr std::string_view kReusable =
    "SELECT o.plan_id FROM imagery_plan_owners o WHERE o.owner_id=?1 AND o.conversation_id=?2 AND o.workspace=?3 "
    "AND NOT EXISTS(SELECT 1 FROM jobs j WHERE j.plan_id=o.plan_id) ORDER BY o.bound_at DESC";

constexpr std::string_view kNotOwned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";

// An error means the lookup failed, an empty optional that the plan has no binding. The table is
// created first, since selecting from a missing table would be an error.
Result<std::optional<PlanOwner>> owner_of(Ledger& ledger, std::string_view plan_id) {
    if (auto r = ensure_plan_owner_table(ledger); !r) return std::unexpected(r.error());
    return ledger_query_one(
        ledger, kSelectOwner,
        [](sqlite::Statement& s) { return PlanOwner{s.column_text(0), s.column_text(1), s.column_text(2)}; },
        plan_id);
}

// The request as compared for reuse: its JSON value without the output folder.
json::Value comparable(const TaskSpec& spec) {
    json::Value v = json::to_value(spec);
    // Requests that differ only in their output folder therefore count as equal, and a reused plan
    // keeps the folder it was first planned with.
    v.as_object().erase("outputDirectory");
    return v;
}

}  // namespace

std::unique_lock<std::mutex> imagery_plans_lock() {
    // One mutex for the whole process, created on the first call. The caller owns the returned
    // lock and frees it by destroying it. std::mutex is not recursive, so a thread that holds it
    // must not call this again.
    static std::mutex lock;
    return std::unique_lock(lock);
}

Result<void> ensure_plan_owner_table(Ledger& ledger) {
    if (auto r = ledger.db.exec(kPlanOwnerTable); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    return {};
}

Result<std::optional<PlanOwner>> imagery_plan_owner_find(Ledger& ledger, std::string_view plan_id) {
    return owner_of(ledger, plan_id);
}

// Checks account, conversation and workspace, and returns no data: success means that the plan
// belongs to this owner.
Result<void> imagery_plan_owner_get(Ledger& ledger, const PlanOwner& owner, std::string_view plan_id) {
    auto bound = owner_of(ledger, plan_id);
    if (!bound) return std::unexpected(bound.error());
    // Any spelling of the folder checks as the folder; one that is gone cannot be compared.
    std::error_code ec;
    // canonical needs an existing folder, so a deleted workspace gives a storage error rather than
    // "not owned".
    const std::filesystem::path workspace = std::filesystem::canonical(owner.workspace, ec);
    if (ec) return std::unexpected(storage_error_from_io(ec.message()));
    // An unbound plan and a plan of someone else get the same answer.
    if (!*bound || (*bound)->ownerId != owner.ownerId || (*bound)->conversationId != owner.conversationId ||
        (*bound)->workspace != workspace.string())
        return fail("PLAN_NOT_OWNED", std::string(kNotOwned));
    return {};
}

// The check without the workspace, for callers that know only the account and conversation; it
// still works after the folder is gone.
Result<void> plan_owner_check(Ledger& ledger, std::string_view owner_id, std::string_view conversation_id,
                              std::string_view plan_id) {
    auto bound = owner_of(ledger, plan_id);
    if (!bound) return std::unexpected(bound.error());
    if (!*bound || (*bound)->ownerId != owner_id || (*bound)->conversationId != conversation_id)
        return fail("PLAN_NOT_OWNED", std::string(kNotOwned));
    return {};
}

Result<bool> plan_hidden_from(Ledger& ledger, std::optional<std::string_view> account_id, std::string_view plan_id) {
    auto bound = owner_of(ledger, plan_id);
    if (!bound) return std::unexpected(bound.error());
    // A plan without a binding is hidden from nobody. A bound one is hidden from other accounts
    // and when no account is given; the conversation does not count.
    return *bound && (!account_id || (*bound)->ownerId != *account_id);
}

Result<void> imagery_plan_owner_bind(Ledger& ledger, const PlanOwner& owner, std::string_view plan_id, UtcTime now) {
    if (auto r = ensure_plan_owner_table(ledger); !r) return r;
    // Reads the raw body just to learn whether the plan exists, so that a missing one is reported
    // as PLAN_NOT_FOUND.
    auto plan = ledger_plan_body(ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "Plan was not found");
    if (auto r = rows::write(ledger, kInsertPlanOwner, plan_id, owner.ownerId, owner.conversationId, owner.workspace,
                             format_rfc3339(now, UtcOffset::plus_zero));
        !r)
        return std::unexpected(r.error());
    // The insert says nothing when a row was already there, so the row is read back and compared.
    // Binding again for the same owner succeeds and keeps the first bound_at; another owner is
    // refused.
    auto bound = owner_of(ledger, plan_id);
    if (!bound) return std::unexpected(bound.error());
    if (!*bound || (*bound)->ownerId != owner.ownerId || (*bound)->conversationId != owner.conversationId ||
        (*bound)->workspace != owner.workspace)
        return fail("PLAN_NOT_OWNED", "计划已属于其他账号或会话，无法重新绑定");
    return {};
}

// Walks the candidates from the newest binding and returns the first that matches and still
// renews, or an empty optional if none does.
Result<std::optional<StoredPlan>> imagery_plan_reuse(Ledger& ledger, const PlanOwner& owner, const TaskSpec& spec,
                                                     const RegisteredSource& source, UtcTime now) {
    if (auto r = ensure_plan_owner_table(ledger); !r) return std::unexpected(r.error());
    auto ids = rows::query_texts(ledger, kReusable, owner.ownerId, owner.conversationId, owner.workspace);
    if (!ids) return std::unexpected(ids.error());
    const json::Value wanted = comparable(spec);
    for (const auto& id : *ids) {
        auto hidden = ledger_plan_visibility(ledger, id);
        if (!hidden) return std::unexpected(hidden.error());
        // Discarded or cleaned plans are passed over, so reuse does not bring them back.
        if (*hidden) continue;
        auto plan = ledger_plan_get(ledger, id);
        if (!plan) return std::unexpected(plan.error());
        if (!*plan || comparable((*plan)->plan.spec) != wanted) continue;
        // The query has already matched the owner's text; this check also resolves the folder, so
        // a workspace that has disappeared ends the search with an error.
        if (auto r = imagery_plan_owner_get(ledger, owner, id); !r) return std::unexpected(r.error());
        // Passing the plan's own hash makes the renewal test the source alone: it plans the stored
        // spec again and compares the result.
        auto renewed = ledger_renew_plan(ledger, id, (*plan)->plan.planHash, source, now);
        if (renewed) return std::optional(std::move(*renewed));
        // A candidate that no longer renews (its source changed) is left to a new plan.
        if (renewed.error().code == "STORAGE_ERROR") return std::unexpected(renewed.error());
    }
    return std::nullopt;
}

}  // namespace tellan::task_engine
