// The executor's entry and its table of tool names. A tool whose body lives in a subsystem
// that is not wired in yet has no handler here and answers as a name outside the table;
// wiring it is one line of the table.
#include "headless_tools/executor.hpp"

#include <array>
#include <future>
#include <memory>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/call_router.hpp"
#include "app/command_vocabulary.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools {
namespace {

constexpr auto kTable = std::to_array<ToolEntry>({
    {"plan_imagery", tool_plan_imagery},
    {"plan_imagery_batch", tool_plan_imagery_batch},
    {"plans_get", tool_plans_get},
    {"jobs_list", tool_jobs_list},
    {"jobs_get", tool_jobs_get},
    {"jobs_events", tool_jobs_get},
    {"jobs_start", tool_jobs_start},
    {"artifacts_inspect", tool_artifacts_inspect},
    {"data_download_plan", tool_data_download_plan},
    {"data_download_start", tool_data_download_start},
    {"data_download_get", tool_data_download_get},
    {"data_download_list", tool_data_download_list},
    {"data_download_cancel", tool_data_download_cancel},
    {"data_download_cleanup", tool_data_download_cleanup},
    {"data_download_discard", tool_data_download_discard},
    {"data_download_inspect", tool_data_download_inspect},
    {"imagery_tasks_list", tool_imagery_tasks_list},
    {"imagery_tasks_cleanup", tool_imagery_tasks_cleanup},
    {"cache_inventory", tool_cache_inventory},
    {"attachment_list", tool_attachment_list},
    {"attachment_read", tool_attachment_read},
    {"sql_connections_list", tool_sql_connections_list},
    {"sql_connection_connect", tool_sql_connection_connect},
    {"sql_objects_search", tool_sql_objects_search},
    {"sql_query", tool_sql_query},
    {"data_input_read", tool_data_input_read},
    {"data_connections_list", tool_data_connections_list},
    {"data_connection_connect", tool_data_connection_connect},
    {"data_layer_inspect", tool_data_layer_inspect},
    {"online_connections_list", tool_online_connections_list},
    {"online_services_discover", tool_online_services_discover},
    {"schedules_list", tool_schedules_list},
    {"schedules_create", tool_schedules_create},
    {"ai_schedules_list", tool_ai_schedules_list},
    {"ai_schedules_create", tool_ai_schedules_create},
    {"ai_schedules_set_enabled", tool_ai_schedules_set_enabled},
    {"ai_schedules_cancel_run", tool_ai_schedules_cancel_run},
    {"ai_schedules_retry_run", tool_ai_schedules_retry_run},
    {"ai_schedules_run_events", tool_ai_schedules_run_events},
    {"agent_tasks_spawn", tool_agent_tasks_spawn},
    {"agent_tasks_list", tool_agent_tasks_list},
    {"agent_tasks_get", tool_agent_tasks_get},
    {"agent_tasks_read_file", tool_agent_tasks_read_file},
    {"agent_tasks_cancel", tool_agent_tasks_cancel},
    {"agent_memory_list", tool_agent_memory_list},
    {"agent_memory_save", tool_agent_memory_save},
    {"agent_memory_remove", tool_agent_memory_remove},
    {"background_command_prepare", tool_background_command_prepare},
    {"background_command_start", tool_background_command_start},
    {"background_command_get", tool_background_command_get},
    {"background_command_list", tool_background_command_list},
    {"background_command_stop", tool_background_command_stop},
    {"background_command_write", tool_background_command_write},
    {"workspace_status", tool_workspace_status},
    {"workspace_gis_files_list", tool_workspace_gis_files_list},
    {"workspace_boundaries_list", tool_workspace_boundaries_list},
    {"workspace_boundary_use", tool_workspace_boundary_use},
    {"boundaries_list", tool_boundaries_list},
    {"boundaries_combine", tool_boundaries_combine},
    {"sources_list", tool_sources_list},
    {"skill_read", tool_skill_read},
    {"workspace_skills_list", tool_workspace_skills_list},
    {"mcp_result_read", tool_mcp_result_read},
    {"mcp_result_export", tool_mcp_result_export},
    {"extensions_list", tool_extensions_list},
    {"mcp_call", tool_mcp_call},
    {"ask_user", tool_ask_user},
    {"mcp_connect", tool_desktop_only},
    {"gdal_connect", tool_desktop_only},
    {"skill_connect", tool_desktop_only},
    {"source_configure", tool_desktop_only},
    {"source_registration_prepare", tool_desktop_only},
    {"workspace_skill_import", tool_desktop_only},
    {"tiles3d_connection_prepare", tool_desktop_only},
    {"data_download_load", tool_desktop_only},
});
static_assert(kTable.size() == 75);

constexpr auto kWindowTable = std::to_array<ToolEntry>({
    {"cache_verify", tool_cache_verify},
    {"cache_maintenance_status", tool_cache_maintenance_status},
    {"cache_maintenance_cancel", tool_cache_maintenance_cancel},
    {"imagery_recovery_plan", tool_imagery_recovery_plan},
    {"tiles3d_connections_list", tool_tiles3d_connections_list},
    {"tiles3d_connection_test", tool_tiles3d_connection_test},
    {"data_schedules_create", tool_data_schedules_create},
    {"data_schedules_list", tool_data_schedules_list},
    {"data_schedules_set_enabled", tool_data_schedules_set_enabled},
    {"data_schedules_cancel_run", tool_data_schedules_cancel_run},
    {"schedules_set_enabled", tool_schedules_set_enabled},
    {"schedules_cancel_run", tool_schedules_cancel_run},
    {"us_county_boundary", tool_us_county_boundary},
    {"skill_catalog_search", tool_skill_catalog_search},
    {"skill_source_inspect", tool_skill_source_inspect},
    {"mcp_registry_search", tool_mcp_registry_search},
});

const ToolEntry* find_in(std::span<const ToolEntry> table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

const ToolEntry* find_tool(const HeadlessToolCall& call) {
    if (const ToolEntry* entry = find_in(kTable, call.tool_name)) return entry;
    return call.window ? find_in(kWindowTable, call.tool_name) : nullptr;
}

// The tools whose work the background runtime owns: those of the commands it serves, and the
// cache verification, whose operation table is the runtime's as well.
bool background_tool(std::string_view name) { return app::vocabulary_routed(name) || name == "cache_verify"; }

// The call as the runtime runs it, answered with the runtime's answer.
Result<json::Value> in_background(const HeadlessToolCall& call, const app::CallRouter& router) {
    auto answered = std::make_shared<std::promise<app::InvokeReply>>();
    auto reply = answered->get_future();
    app::InvokeCall forwarded{std::string(kBackgroundToolCommand),
                              json::object({{"conversationId", call.conversation_id},
                                            {"tool", call.tool_name},
                                            {"arguments", call.arguments},
                                            {"executionKey", call.execution_key}}),
                              "main", 0};
    router.forward(std::move(forwarded), app::Responder([answered](app::InvokeReply r) { answered->set_value(std::move(r)); }));
    const app::InvokeReply got = reply.get();
    auto value = json::parse(got.json);
    if (got.ok && value) return std::move(*value);
    const json::Value* code = value && value->is_object() ? value->find("code") : nullptr;
    const json::Value* message = value && value->is_object() ? value->find("message") : nullptr;
    if (code && code->is_string() && message && message->is_string())
        return std::unexpected(CommandError{code->as_string(), message->as_string()});
    return std::unexpected(CommandError{"BACKGROUND_UNCERTAIN", "后台连接已中断，请重新打开应用核对任务状态后继续"});
}

}  // namespace

std::span<const ToolEntry> tool_table() { return kTable; }
std::span<const ToolEntry> window_tool_table() { return kWindowTable; }

CommandError tool_unsupported(std::string_view name) {
    return {"BACKGROUND_TOOL_UNSUPPORTED", std::string(kUnsupportedPrefix) + std::string(name)};
}

Result<json::Value> tool_ask_user(const ToolCall&) {
    return std::unexpected(CommandError{"USER_INPUT_REQUIRED", std::string(kAskUserRefused)});
}

Result<json::Value> tool_desktop_only(const ToolCall&) {
    return std::unexpected(CommandError{"USER_INPUT_REQUIRED", std::string(kDesktopOnly)});
}

Result<json::Value> headless_tool_execute(const HeadlessToolCall& call) {
    if (!call.arguments.is_object())
        return std::unexpected(CommandError{"TOOL_INPUT_INVALID", std::string(kArgumentsNotObject)});
    auto& app_state = call.app.get<app::AppState>();
    TELLAN_TRY(auto workspace, app::load_workspace_settings(app_state, call.app, call.conversation_id));
    if (auto user = app::signed_in_user_id(call.app); !user) return std::unexpected(user.error());
    // Only the desktop process forwards; the runtime runs what it is sent.
    if (call.window && background_tool(call.tool_name))
        if (const auto* router = call.app.try_get<app::CallRouter>(); router && router->forward)
            return in_background(call, *router);
    const ToolEntry* entry = find_tool(call);
    if (!entry || !entry->handler) return std::unexpected(tool_unsupported(call.tool_name));
    return entry->handler(ToolCall{call, app_state, workspace});
}

}  // namespace tellan::headless_tools
