// Registration of plans_partition_create.
#include "imagery_partition/partition_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "imagery_partition/plans_partition.hpp"

namespace tellan::imagery_partition {
namespace {

// The managed AppState argument stays unnamed because the call receives ctx.state and looks that
// state up there itself.
Result<PartitionResult> partition_command(app::CommandContext& ctx, app::Managed<app::AppState>,
                                          std::string conversationId, task_engine::TaskSpec spec,
                                          std::string toolExecutionId) {
    return plans_partition_create(ctx.state, conversationId, std::move(spec), toolExecutionId);
}

}  // namespace

void add_imagery_partition_commands(app::CommandTable& table) {
    // The names stand in the order of the handler's parameters after ctx, so a change to either
    // list needs the same change in the other.
    table.add("plans_partition_create",
              app::sync_command(&partition_command, {"state", "conversationId", "spec", "toolExecutionId"}));
}

// Only the function's address is queued; nothing enters a command table during this call.
void add_imagery_partition_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_imagery_partition_commands); }

}  // namespace tellan::imagery_partition
