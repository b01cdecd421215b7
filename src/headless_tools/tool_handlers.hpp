// The handlers of the tool table, one declaration per tool, grouped by family.
#pragma once

#include "headless_tools/executor.hpp"

namespace tellan::headless_tools {

// Refusals that belong to no family.
Result<json::Value> tool_ask_user(const ToolCall&);
Result<json::Value> tool_desktop_only(const ToolCall&);

// mcp_call to the built-in connectors.
Result<json::Value> tool_mcp_call(const ToolCall&);
// The kept results of MCP tool calls.
Result<json::Value> tool_mcp_result_read(const ToolCall&);
Result<json::Value> tool_mcp_result_export(const ToolCall&);
// The agent's listing of skills, connectors and apps.
Result<json::Value> tool_extensions_list(const ToolCall&);

// Imagery planning.
Result<json::Value> tool_plan_imagery(const ToolCall&);
Result<json::Value> tool_plan_imagery_batch(const ToolCall&);
Result<json::Value> tool_plans_get(const ToolCall&);

// Jobs and artifacts.
Result<json::Value> tool_jobs_list(const ToolCall&);
Result<json::Value> tool_jobs_get(const ToolCall&);
Result<json::Value> tool_jobs_start(const ToolCall&);
Result<json::Value> tool_artifacts_inspect(const ToolCall&);

// Data downloads.
Result<json::Value> tool_data_download_plan(const ToolCall&);
Result<json::Value> tool_data_download_start(const ToolCall&);
Result<json::Value> tool_data_download_get(const ToolCall&);
Result<json::Value> tool_data_download_list(const ToolCall&);
Result<json::Value> tool_data_download_cancel(const ToolCall&);
Result<json::Value> tool_data_download_cleanup(const ToolCall&);
Result<json::Value> tool_data_download_discard(const ToolCall&);
Result<json::Value> tool_data_download_inspect(const ToolCall&);

// Imagery tasks and the tile cache.
Result<json::Value> tool_imagery_tasks_list(const ToolCall&);
Result<json::Value> tool_imagery_tasks_cleanup(const ToolCall&);
Result<json::Value> tool_cache_inventory(const ToolCall&);

// Conversation attachments.
Result<json::Value> tool_attachment_list(const ToolCall&);
Result<json::Value> tool_attachment_read(const ToolCall&);

// AI schedules.
Result<json::Value> tool_ai_schedules_list(const ToolCall&);
Result<json::Value> tool_ai_schedules_create(const ToolCall&);
Result<json::Value> tool_ai_schedules_set_enabled(const ToolCall&);
Result<json::Value> tool_ai_schedules_cancel_run(const ToolCall&);
Result<json::Value> tool_ai_schedules_retry_run(const ToolCall&);
Result<json::Value> tool_ai_schedules_run_events(const ToolCall&);

// Background commands.
Result<json::Value> tool_background_command_prepare(const ToolCall&);
Result<json::Value> tool_background_command_start(const ToolCall&);
Result<json::Value> tool_background_command_get(const ToolCall&);
Result<json::Value> tool_background_command_list(const ToolCall&);
Result<json::Value> tool_background_command_stop(const ToolCall&);
Result<json::Value> tool_background_command_write(const ToolCall&);

// Online services.
Result<json::Value> tool_online_connections_list(const ToolCall&);
Result<json::Value> tool_online_services_discover(const ToolCall&);

// SQL connections.
// Local data inputs.
Result<json::Value> tool_data_input_read(const ToolCall&);
Result<json::Value> tool_data_connections_list(const ToolCall&);
Result<json::Value> tool_data_connection_connect(const ToolCall&);
Result<json::Value> tool_data_layer_inspect(const ToolCall&);

Result<json::Value> tool_sql_connections_list(const ToolCall&);
Result<json::Value> tool_sql_connection_connect(const ToolCall&);
Result<json::Value> tool_sql_objects_search(const ToolCall&);
Result<json::Value> tool_sql_query(const ToolCall&);

// Imagery plan schedules.
Result<json::Value> tool_schedules_list(const ToolCall&);
Result<json::Value> tool_schedules_create(const ToolCall&);

// Agent tasks.
Result<json::Value> tool_agent_tasks_spawn(const ToolCall&);
Result<json::Value> tool_agent_tasks_list(const ToolCall&);
Result<json::Value> tool_agent_tasks_get(const ToolCall&);
Result<json::Value> tool_agent_tasks_read_file(const ToolCall&);
Result<json::Value> tool_agent_tasks_cancel(const ToolCall&);

// Agent memory.
Result<json::Value> tool_agent_memory_list(const ToolCall&);
Result<json::Value> tool_agent_memory_save(const ToolCall&);
Result<json::Value> tool_agent_memory_remove(const ToolCall&);

// Skills.
Result<json::Value> tool_skill_read(const ToolCall&);
Result<json::Value> tool_workspace_skills_list(const ToolCall&);

// Workspace and boundaries.
Result<json::Value> tool_workspace_status(const ToolCall&);
Result<json::Value> tool_workspace_gis_files_list(const ToolCall&);
Result<json::Value> tool_workspace_boundaries_list(const ToolCall&);
Result<json::Value> tool_workspace_boundary_use(const ToolCall&);
Result<json::Value> tool_boundaries_list(const ToolCall&);
Result<json::Value> tool_sources_list(const ToolCall&);
Result<json::Value> tool_boundaries_combine(const ToolCall&);

// The tools of a window turn only (window_tool_table).
Result<json::Value> tool_cache_verify(const ToolCall&);
Result<json::Value> tool_cache_maintenance_status(const ToolCall&);
Result<json::Value> tool_cache_maintenance_cancel(const ToolCall&);
Result<json::Value> tool_imagery_recovery_plan(const ToolCall&);
Result<json::Value> tool_tiles3d_connections_list(const ToolCall&);
Result<json::Value> tool_tiles3d_connection_test(const ToolCall&);
Result<json::Value> tool_data_schedules_create(const ToolCall&);
Result<json::Value> tool_data_schedules_list(const ToolCall&);
Result<json::Value> tool_data_schedules_set_enabled(const ToolCall&);
Result<json::Value> tool_data_schedules_cancel_run(const ToolCall&);
Result<json::Value> tool_schedules_set_enabled(const ToolCall&);
Result<json::Value> tool_schedules_cancel_run(const ToolCall&);
Result<json::Value> tool_us_county_boundary(const ToolCall&);
Result<json::Value> tool_skill_catalog_search(const ToolCall&);
Result<json::Value> tool_skill_source_inspect(const ToolCall&);
Result<json::Value> tool_mcp_registry_search(const ToolCall&);

}  // namespace tellan::headless_tools
