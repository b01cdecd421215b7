// Recovery plans: the plan of an earlier imagery job planned again into a new folder of the
// conversation's workspace, either to fetch only the missing tiles or to export the cached
// ones. Created once per account, conversation, job, mode and request identifier; never started.
#pragma once

#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/base/workspace.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::imagery_recovery {

enum class RecoveryMode { retryMissing, exportAvailable };
constexpr auto json_enum(json::tag<RecoveryMode>) {
    return json::enumeration<RecoveryMode>(
        "RecoveryMode", {{RecoveryMode::retryMissing, "retryMissing"}, {RecoveryMode::exportAvailable, "exportAvailable"}});
}

struct RecoveryPlanResult {
    task_engine::StoredPlan stored;
    std::string originalJobId;
    RecoveryMode mode = RecoveryMode::retryMissing;
    WorkspacePermission permission = WorkspacePermission::confirmEach;
    bool requiresPlanConfirmation = true;
};
constexpr auto json_record(json::tag<RecoveryPlanResult>) {
    using namespace json::decl;
    using R = RecoveryPlanResult;
    return record<R>("RecoveryPlanResult", skipping, field("stored", &R::stored),
                     field("originalJobId", &R::originalJobId), field("mode", &R::mode),
                     field("permission", &R::permission),
                     field("requiresPlanConfirmation", &R::requiresPlanConfirmation));
}

inline constexpr std::string_view kRecoveryKeyPrefix = "imagery-recovery:";
inline constexpr std::string_view kJobStillRunning = "原任务仍在执行，请先暂停或取消后再生成恢复计划";

// "imagery-recovery:" and the SHA-256 of the compact JSON array of the five texts.
std::string recovery_key(std::string_view owner_id, std::string_view conversation_id, std::string_view job_id,
                         RecoveryMode mode, std::string_view request_id);

// The recovery plan's folder name: "imagery-", "repair" or "cached", the UTC time of `now`
// and the last 12 characters of the key.
std::string recovery_folder_name(RecoveryMode mode, UtcTime now, std::string_view key);

// The spec's export options, the defaults put in first when it has none.
task_engine::ExportOptions& export_options_or_default(task_engine::TaskSpec& spec);

// Creates the table of recovery marks (plan, original job, mode) when missing.
Result<void> ensure_recovery_table(task_engine::Ledger& ledger);

// A job that runs, here or in another process (its ledger state is active), is refused.
Result<RecoveryPlanResult> imagery_recovery_plan(const app::ManagedState& state, const std::string& conversationId,
                                                 const std::string& jobId, RecoveryMode mode,
                                                 const std::string& executionId);

}  // namespace tellan::imagery_recovery
