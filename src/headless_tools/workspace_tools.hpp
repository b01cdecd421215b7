// The workspace and boundary tools' views: the workspace status and the boundary view that
// stands in for a saved boundary's geometry.
#pragma once

#include <string>
#include <string_view>

#include "headless_tools/executor.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/boundary_store.hpp"

namespace tellan::headless_tools {

// An output folder as the agent may name it: its path inside the workspace folder with "/"
// between names (as "exports/imagery-2026..."), or null when it does not lie inside it. Never
// an absolute path.
json::Value tool_output_folder(const std::string& workspace_directory, const std::string& output_directory);

// {name, permission, canStartWithoutPlanConfirmation, outputCrs, currentTime, background};
// never the folder's path.
json::Value workspace_status_view(const WorkspaceSettings& settings, UtcTime now);

// {boundaryId, name, bounds, polygonCount, attachedToDesktopPlan}: no geometry.
Result<json::Value> tool_boundary_view(const task_engine::StoredBoundary& boundary);

// The boundary a tool's result carries in `boundary`, saved in the conversation and replaced
// by its view (member form, after data_input_read). A result without one is unchanged;
// INPUT_INVALID "读取范围无效" when the member is not a usable boundary.
Result<json::Value> tool_boundary_import_member(const ToolCall& c, json::Value result);

// Every boundary a source-creator tool's result carries, saved and merged into the result
// (merged form): lookup_boundary and wayback_changes carry one, lookup_boundaries one per
// element of `items`; INPUT_INVALID "范围结果无效" for one that is not usable.
Result<json::Value> tool_boundary_import(app::ManagedState& state, const std::string& conversation_id,
                                         std::string_view tool_name, json::Value result);

}  // namespace tellan::headless_tools
