// The plan view and the plan ownership check shared by the planning and job tools.
#pragma once

#include <string_view>
#include <utility>

#include "headless_tools/executor.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan.hpp"

namespace tellan::headless_tools {

inline constexpr std::string_view kPlanOutputLocation = "当前本机工作区中的新文件夹";

// "fullAccess" or "confirmEach".
json::Value permission_mode_json(WorkspacePermission permission);

// The agent's view of a stored plan under the workspace's permission; the output folder is
// named only by `outputFolder`, its path inside the workspace.
json::Value tool_plan_view(const task_engine::StoredPlan& plan, const WorkspaceSettings& workspace);

// One read snapshot over several reads of an open ledger: they share one read lock instead of
// taking one each. It ends when dropped, before the ledger is given back.
class LedgerReadSnapshot {
public:
    static Result<LedgerReadSnapshot> begin(task_engine::Ledger& ledger);
    LedgerReadSnapshot(LedgerReadSnapshot&& other) noexcept : ledger_(std::exchange(other.ledger_, nullptr)) {}
    LedgerReadSnapshot& operator=(LedgerReadSnapshot&&) = delete;
    ~LedgerReadSnapshot();

private:
    explicit LedgerReadSnapshot(task_engine::Ledger& ledger) : ledger_(&ledger) {}
    task_engine::Ledger* ledger_;
};

// PLAN_NOT_OWNED unless the plan is bound to the signed-in account, this conversation and
// its workspace folder.
Result<void> tool_plan_owner_check(const ToolCall& c, std::string_view plan_id);
// The same on an open ledger.
Result<void> tool_plan_owner_check(const ToolCall& c, task_engine::Ledger& ledger, std::string_view plan_id);

}  // namespace tellan::headless_tools
