// The workspace and boundary tools' views: the workspace status and the boundary view that
// stands in for a saved boundary's geometry.
#pragma once

#include "headless_tools/executor.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/boundary_store.hpp"

namespace tellan::headless_tools {

// {name, permission, canStartWithoutPlanConfirmation, outputCrs, currentTime, background};
// never the folder's path.
json::Value workspace_status_view(const WorkspaceSettings& settings, UtcTime now);

// {boundaryId, name, bounds, polygonCount, attachedToDesktopPlan}: no geometry.
Result<json::Value> tool_boundary_view(const task_engine::StoredBoundary& boundary);

}  // namespace tellan::headless_tools
