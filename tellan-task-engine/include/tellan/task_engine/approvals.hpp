// Approvals: who confirmed which exact plan (id and hash), through which interface, when.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace tellan::task_engine {

inline constexpr std::string_view kDesktopConfirmationUi = "desktop-0.1";
inline constexpr std::string_view kWorkspaceFullAccessConfirmationUi = "workspace-full-access-0.1";

// Records the approval of the plan at exactly `plan_hash` while the plan is current.
Result<Approval> ledger_grant_approval(Ledger& ledger, std::string_view plan_id, std::string_view plan_hash,
                                       std::string_view actor, std::string_view confirmation_ui_version, UtcTime now);

struct ApprovedPlan {
    std::string planId;
    std::string planHash;
};

// The plan an approval names; none when there is no such approval.
Result<std::optional<ApprovedPlan>> ledger_approval_plan(Ledger& ledger, std::string_view approval_id);

}  // namespace tellan::task_engine
