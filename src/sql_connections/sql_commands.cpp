#include "sql_connections/sql_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_store.hpp"

namespace tellan::sql_connections {
namespace {

using app::CommandContext;
using app::Managed;

SqlStore store_of(const app::AppState& app, const services::ServiceState& services) {
    return SqlStore{app.data_dir, &services.store()};
}

Result<SqlConnectionList> list_command(CommandContext& ctx, Managed<app::AppState> app,
                                       Managed<services::ServiceState> services) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    return sql_connections_list(store_of(*app, *services), *user);
}

Result<std::nullptr_t> remove_command(CommandContext& ctx, Managed<app::AppState> app,
                                      Managed<services::ServiceState> services, std::string connectionId) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    if (auto removed = sql_connection_remove(store_of(*app, *services), *user, connectionId); !removed)
        return std::unexpected(removed.error());
    return nullptr;
}

}  // namespace

void add_sql_connection_commands(app::CommandTable& table) {
    table.add("sql_connections_list", app::sync_command(&list_command, {"state", "services"}));
    table.add("sql_connection_remove", app::sync_command(&remove_command, {"state", "services", "connectionId"}));
}

void add_sql_connections_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_sql_connection_commands); }

}  // namespace tellan::sql_connections
