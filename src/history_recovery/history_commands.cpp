// imagery_history_inspect and imagery_history_restore: the checks of the call, then the
// file and database work.
#include <system_error>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/workspace_settings.hpp"
#include "history_recovery/history_restore.hpp"
#include "imagery_recovery/recovery_plan.hpp"
#include "tellan/task_engine/plan_owner.hpp"

namespace tellan::history_recovery {
namespace {

namespace stdfs = std::filesystem;

// Checks the two history calls and registers them. Both refuse an oversized request first and then
// find the account and settings through history_context. The inspection hands over to
// inspect_history directly, while the restore also needs a bound, reachable workspace and prepared
// ledger tables before restore_history_plans may run.
Result<InspectAnswer> inspect_command(app::CommandContext& ctx, app::Managed<app::AppState> app,
                                      std::string conversationId, std::vector<std::string> planIds) {
    if (planIds.size() > kMaxPlanIds) return std::unexpected(history_error("每次最多检查 1000 项任务。"));
    auto context = history_context(ctx.state, conversationId);
    if (!context) return std::unexpected(context.error());
    return app::unless_lost<InspectAnswer>(history_error("历史任务检查未完成，请重试。"), [&] {
        return inspect_history(app->ledger_path, app->named_ledger_path, *context, conversationId, planIds);
    });
}

Result<RestoreAnswer> restore_command(app::CommandContext& ctx, app::Managed<app::AppState> app,
                                      std::string conversationId, std::vector<std::string> planIds) {
    // Counted before repeats are dropped: 1000 ids pass and 1001 are refused, even if some are
    // equal.
    if (planIds.size() > kMaxPlanIds) return std::unexpected(history_error("每次最多恢复 1000 项任务。"));
    auto context = history_context(ctx.state, conversationId);
    if (!context) return std::unexpected(context.error());
    std::error_code ec;
    // Tested before the settings are loaded, so an unbound conversation gets a code of its own and
    // not a loading error.
    if (!stdfs::exists(context->settings_path, ec) || stdfs::is_directory(context->settings_path, ec))
        return fail("WORKSPACE_NOT_BOUND", "请先恢复原工作区。");
    auto settings = app::load_workspace_settings(*app, ctx.state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    // Canonical because backup_holds_plan compares it with resolved paths; a plain spelling
    // through a link would match no plan. It fails when the folder is not there.
    const auto workspace = stdfs::canonical(stdfs::path(settings->directory), ec);
    if (ec) return std::unexpected(history_error("请先连接原工作区所在磁盘。"));
    {
        // The copy only inserts rows and creates no table, so the tables are ensured first. This
        // handle ends with the block, before the restore opens its own connection.
        auto ledger = app::app_ledger_open(ctx.state);
        if (!ledger) return std::unexpected(ledger.error());
        if (auto owners = task_engine::ensure_plan_owner_table(*ledger); !owners) return std::unexpected(owners.error());
        if (auto marks = imagery_recovery::ensure_recovery_table(*ledger); !marks) return std::unexpected(marks.error());
    }
    return app::unless_lost<RestoreAnswer>(history_error("任务记录恢复未完成，请重新检查。"), [&] {
        return restore_history_plans(context->data_dir, app->ledger_path, context->owner, conversationId, workspace,
                                     planIds);
    });
}

}  // namespace

void add_history_commands(app::CommandTable& table) {
    // The names follow the handler's parameters after the context, so the two orders must change
    // together.
    table.add("imagery_history_inspect",
              app::async_command(&inspect_command, {"state", "conversationId", "planIds"}));
    table.add("imagery_history_restore",
              app::async_command(&restore_command, {"state", "conversationId", "planIds"}));
}

// Only notes the registration function; the commands enter the table when the setup calls it.
void add_history_recovery_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_history_commands); }

}  // namespace tellan::history_recovery
