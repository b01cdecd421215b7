// The command bodies that carry an imagery request to an approved plan: `plans_create`
// and `approvals_grant`.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/utc_time.hpp"
#include "tellan/base/workspace.hpp"
#include "tellan/task_engine/job_records.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

// Who asks, from where: the callers resolve the signed-in account (AUTH_REQUIRED when
// nobody is) and the conversation's workspace settings before the body runs.
struct PlanRequester {
    std::filesystem::path ledger_path;
    std::string account_id;
    std::string conversation_id;
    WorkspaceSettings workspace;
};

// Services of other subsystems that plan creation uses.
struct PlanCreationServices {
    // SOURCE_CREDENTIAL_REQUIRED / SOURCE_CREDENTIAL_UNAVAILABLE unless the endpoint has no
    // authentication or its credential is present and usable.
    std::function<Result<void>(const HttpSource&)> require_credential;
    // Confirms an output CRS other than EPSG:3857 through the GIS runtime
    // (CRS_RUNTIME_FAILED, INVALID_OUTPUT_CRS).
    std::function<Result<void>(std::string_view crs)> confirm_crs;
    Clock clock = UtcTime::now;
};

// WORKSPACE_DENIED unless `output` is a new folder directly inside the workspace folder.
Result<void> ensure_output_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& output);

// The normalised output CRS for these formats; tile containers only take EPSG:3857.
Result<std::string> imagery_output_crs_check(std::string_view crs, const std::vector<OutputFormat>& formats,
                                             const std::function<Result<void>(std::string_view)>& confirm_crs);

// Plans the request for the tool execution and binds the plan to the requester, or returns
// the plan already made for that tool execution, or an equivalent unstarted plan renewed.
// The plan and its owner binding are written in one transaction.
Result<StoredPlan> plans_create(const PlanRequester& requester, TaskSpec spec, std::string_view tool_execution_id,
                                const PlanCreationServices& services);

// Records the signed-in account's approval of the plan at `plan_hash`, renewing an expired
// plan first. The plan must belong to this account and conversation.
Result<Approval> approvals_grant(const std::filesystem::path& ledger_path, std::string_view account_id,
                                 std::string_view conversation_id, std::string_view plan_id,
                                 std::string_view plan_hash, const Clock& clock = UtcTime::now);

}  // namespace tellan::task_engine
