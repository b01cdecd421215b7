#include "sql_connections/sql_commands.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_operations.hpp"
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

Result<json::Value> save_command(CommandContext& ctx, std::string conversationId, records::SqlConnectionDraft draft) {
    auto env = sql_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return sql_connection_save(*env, conversationId, std::move(draft));
}

Result<json::Value> connect_command(CommandContext& ctx, std::string conversationId, json::Value request) {
    auto env = sql_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return sql_connection_connect(*env, conversationId, request);
}

Result<json::Value> search_command(CommandContext& ctx, std::string connectionId, json::Value request) {
    auto env = sql_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return sql_objects_search(*env, connectionId, request);
}

Result<json::Value> query_command(CommandContext& ctx, std::string connectionId, std::string sql) {
    auto env = sql_env_of(ctx.state);
    if (!env) return std::unexpected(env.error());
    return sql_query(*env, connectionId, sql);
}

}  // namespace

void add_sql_connection_commands(app::CommandTable& table) {
    table.add("sql_connections_list", app::sync_command(&list_command, {"state", "services"}));
    table.add("sql_connection_remove", app::sync_command(&remove_command, {"state", "services", "connectionId"}));
    table.add("sql_connection_save", app::async_command(&save_command, {"conversationId", "draft"}));
    table.add("sql_connection_connect", app::async_command(&connect_command, {"conversationId", "request"}));
    table.add("sql_objects_search", app::async_command(&search_command, {"connectionId", "request"}));
    table.add("sql_query", app::async_command(&query_command, {"connectionId", "sql"}));
}

void add_sql_connections_setup(app::SetupSteps& steps) {
    // The shipped runtime is looked up at the first SQL call (sql_env_of), not at the start:
    // finding it verifies the agent runtime's files, which took most of a second.
    steps.commands.push_back(&add_sql_connection_commands);
}

}  // namespace tellan::sql_connections
