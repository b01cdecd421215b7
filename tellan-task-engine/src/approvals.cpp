// Approvals in the ledger table `approvals`.
#include "tellan/task_engine/approvals.hpp"

#include "record_rows.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::task_engine {
namespace {

// Records a user's consent to one exact plan and later answers which plan an approval id stands
// for. Granting reads the stored plan first and inserts a row only when the caller's hash matches
// it and the plan has not expired. The lookup gives back the plan id and hash as they were
// granted.
constexpr std::string_view kInsertApproval =
    "INSERT INTO approvals(approval_id, plan_id, plan_hash, actor, confirmation_ui_version, approved_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kSelectApproval = "SELECT plan_id, plan_hash FROM approvals WHERE approval_id=?1";

}  // namespace

Result<Approval> ledger_grant_approval(Ledger& ledger, std::string_view plan_id, std::string_view plan_hash,
                                       std::string_view actor, std::string_view confirmation_ui_version, UtcTime now) {
    // Blank values count as missing, but the trimming is only for this test: the approval keeps
    // both texts exactly as given.
    if (text::trim(actor).empty() || text::trim(confirmation_ui_version).empty())
        return fail("APPROVAL_REQUIRED", "A confirmed local user and UI version are required");
    auto plan = ledger_plan_get(ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return fail("PLAN_NOT_FOUND", "Plan was not found");
    // The comparison makes the expiry instant itself too late: a plan expiring at 12:00:00 can be
    // approved just before that time, not at it.
    if ((*plan)->plan.planHash != plan_hash || !(now < (*plan)->plan.expiresAt))
        return fail("PLAN_STALE", "The plan changed or expired; review it again");
    Approval approval{random_uuid_v4(),         std::string(plan_id),
                      std::string(plan_hash),   std::string(actor),
                      std::string(confirmation_ui_version), now};
    // The values bind to ?1 through ?6 by position, so their order must follow the column list in
    // kInsertApproval.
    if (auto r = rows::write(ledger, kInsertApproval, approval.approvalId, approval.planId, approval.planHash,
                             approval.actor, approval.confirmationUiVersion, format_rfc3339(now, UtcOffset::plus_zero));
        !r)
        return std::unexpected(r.error());
    return approval;
}

Result<std::optional<ApprovedPlan>> ledger_approval_plan(Ledger& ledger, std::string_view approval_id) {
    return ledger_query_one(
        ledger, kSelectApproval,
        [](sqlite::Statement& s) { return ApprovedPlan{s.column_text(0), s.column_text(1)}; }, approval_id);
}

}  // namespace tellan::task_engine
