// imagery_tasks_list, imagery_tasks_cleanup, cache_inventory and the cache verification tools
// over the bodies of the web view's imagery task and cache commands.
#include <algorithm>
#include <filesystem>

#include "app/job_control.hpp"
#include "app/workspace_settings.hpp"
#include "cache_management/cache_operations.hpp"
#include "cache_management/cache_views.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"

namespace tellan::headless_tools {
namespace {

namespace cm = cache_management;

// Only a folder's name leaves: the cache lies in the program's data folder unless moved.
json::Value folder_name(const std::string& path) {
    // A path that ends in a separator has an empty filename, and the answer is then an empty name.
    return json::Value(app::path_text(std::filesystem::path(path).filename()));
}

// Shared by status and cancel so that both hide the folders alike. An operation's error passes
// through unchanged.
Result<json::Value> operation_view(const Result<cm::CacheOperation>& operation) {
    if (!operation) return std::unexpected(operation.error());
    auto value = tool_result(*operation);
    if (!value) return value;
    auto& o = value->as_object();
    // Overwrites the full path that the conversion put in; this must happen before the value is
    // returned.
    o["sourcePath"] = folder_name(operation->sourcePath);
    // Null when the operation has no target folder.
    o["targetPath"] = operation->targetPath ? folder_name(*operation->targetPath) : json::Value();
    return value;
}

}  // namespace

Result<json::Value> tool_imagery_tasks_list(const ToolCall& c) {
    TELLAN_TRY(auto records, imagery_task_cleanup::imagery_tasks_list(c.state(), c.conversation()));
    // Read once for the whole listing, so all rows are compared with the same set of running
    // workers.
    const auto active = app::list_active_jobs(c.state());
    json::Array tasks;
    for (const auto& r : records) {
        // Tells a recorded state from real work: a job may be stored as unfinished while no worker
        // runs it, and then this is false. A plan without a job is false too, with null jobId and
        // state.
        const bool running = r.job && std::find(active.begin(), active.end(), r.job->jobId) != active.end();
        tasks.push_back(json::Object{{"planId", r.stored.planId},
                                     {"sourceName", r.stored.plan.sourceName},
                                     {"recordState", r.recordState},
                                     {"jobId", r.job ? json::Value(r.job->jobId) : json::Value()},
                                     {"state", r.job ? json::to_value(r.job->state) : json::Value()},
                                     {"workerActive", running}});
    }
    return json::Value(json::Object{{"tasks", json::Value(std::move(tasks))}});
}

Result<json::Value> tool_imagery_tasks_cleanup(const ToolCall& c) {
    // Both arguments are read before the cleanup is called, so a bad action cannot leave some
    // plans already handled.
    TELLAN_TRY(auto plan_ids, tool_arg_string_list(c.args(), "planIds"));
    TELLAN_TRY(auto action, tool_arg_string(c.args(), "action"));
    return tool_result_outcome(imagery_task_cleanup::imagery_tasks_cleanup(c.state(), c.conversation(), plan_ids, action));
}

Result<json::Value> tool_cache_inventory(const ToolCall& c) {
    TELLAN_TRY(auto status, cache_management::cache_inventory(c.state()));
    auto value = tool_result(status);
    // A failed conversion returns here, before the object is touched.
    if (!value) return value;
    // The cache folder lies in the program's data folder unless moved: only its name leaves.
    value->as_object()["directory"] = folder_name(status.directory);
    return value;
}

Result<json::Value> tool_cache_verify(const ToolCall& c) {
    // The action is fixed to verify, so this tool cannot start another kind of maintenance. The
    // answer holds just the operation id, which the status and cancel tools take to follow or stop
    // the run.
    TELLAN_TRY(auto started, cm::cache_maintenance_start(c.state(), records::MaintenanceAction::verify, std::nullopt));
    return json::Value(json::Object{{"operationId", std::move(started)}});
}

Result<json::Value> tool_cache_maintenance_status(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "operationId"));
    return operation_view(cm::cache_maintenance_status(c.state(), id));
}

// Answers the operation as it stands once the stop is asked for.
Result<json::Value> tool_cache_maintenance_cancel(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "operationId"));
    // A refused cancel returns its own error and the status is not read.
    if (auto cancelled = cm::cache_maintenance_cancel(c.state(), id); !cancelled)
        return std::unexpected(cancelled.error());
    // Looked up afresh after the cancel, through the same view as the status tool, so both answers
    // have one shape.
    return operation_view(cm::cache_maintenance_status(c.state(), id));
}

}  // namespace tellan::headless_tools
