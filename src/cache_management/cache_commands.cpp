// Registration of the six cache commands.
#include "cache_management/cache_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "cache_management/cache_views.hpp"

namespace tellan::cache_management {
namespace {

using app::CommandContext;
using app::Managed;

// The managed state parameter is unnamed because the work goes through ctx.state, but it still
// takes the "state" place in the name list at registration.
Result<std::string> start_command(CommandContext& ctx, Managed<app::AppState>, MaintenanceAction action,
                                  std::optional<std::vector<std::string>> jobIds) {
    return cache_maintenance_start(ctx.state, action, std::move(jobIds));
}
Result<std::string> relocation_command(CommandContext& ctx, Managed<app::AppState>, std::string targetPath) {
    return cache_relocation_start(ctx.state, targetPath);
}
// Takes no managed state parameter, so its registration lists operationId alone.
Result<CacheOperation> status_command(CommandContext& ctx, std::string operationId) {
    return cache_maintenance_status(ctx.state, operationId);
}
Result<void> cancel_command(CommandContext& ctx, std::string operationId) {
    return cache_maintenance_cancel(ctx.state, operationId);
}
Result<CacheStatus> inventory_command(CommandContext& ctx, Managed<app::AppState>) {
    return cache_inventory(ctx.state);
}
Result<CacheRelocationPreflight> preflight_command(CommandContext& ctx, Managed<app::AppState>, std::string targetPath) {
    return cache_relocation_preflight(ctx.state, targetPath);
}

}  // namespace

// Each name list follows the handler's parameters after ctx, in order: three names for the start
// command, one for status. Adding, removing or reordering a handler parameter needs the same
// change here.
void add_cache_commands(app::CommandTable& table) {
    table.add("cache_maintenance_start", app::sync_command(&start_command, {"state", "action", "jobIds"}));
    table.add("cache_relocation_start", app::sync_command(&relocation_command, {"state", "targetPath"}));
    table.add("cache_maintenance_status", app::sync_command(&status_command, {"operationId"}));
    table.add("cache_maintenance_cancel", app::sync_command(&cancel_command, {"operationId"}));
    // The inventory and preflight handlers return their full result from the call itself and are
    // registered as async, unlike the four above.
    table.add("cache_inventory", app::async_command(&inventory_command, {"state"}));
    table.add("cache_relocation_preflight", app::async_command(&preflight_command, {"state", "targetPath"}));
}

// Only queues the function pointer; the commands enter a table when the collected setup steps are
// run.
void add_cache_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_cache_commands); }

}  // namespace tellan::cache_management
