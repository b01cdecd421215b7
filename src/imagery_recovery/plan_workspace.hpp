// The owner binding of imagery plans as the conversation's commands use it: the workspace
// folder is compared in its canonical form, and a plan is bound only when its output folder
// lies directly inside that workspace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace tellan::imagery_recovery {

inline constexpr std::string_view kPlanOutsideWorkspace = "计划不属于当前会话保存的工作区";

// The folder as the system resolves it (links followed), as the owner bindings hold it;
// STORAGE_ERROR when it cannot be resolved, for example because it no longer exists.
Result<std::string> canonical_workspace_text(const std::filesystem::path& folder);

// The canonical workspace when `output` names a folder directly inside it; the folder
// itself need not exist. WORKSPACE_DENIED otherwise.
Result<std::filesystem::path> ensure_plan_in_workspace(const std::filesystem::path& output,
                                                       const std::filesystem::path& workspace);

// PLAN_NOT_OWNED unless the plan is bound to this account, conversation and workspace
// folder (any spelling of it).
Result<void> imagery_plan_owner_get(task_engine::Ledger& ledger, std::string_view owner_id,
                                    std::string_view conversation_id, const std::filesystem::path& workspace,
                                    std::string_view plan_id);

// Binds a plan of the ledger whose output folder lies directly inside the workspace; the
// first binding wins, so binding again with the same owner changes nothing.
Result<void> imagery_plan_owner_bind(task_engine::Ledger& ledger, std::string_view owner_id,
                                     std::string_view conversation_id, const std::filesystem::path& workspace,
                                     std::string_view plan_id);

}  // namespace tellan::imagery_recovery
