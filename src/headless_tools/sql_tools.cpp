// The SQL connection tools over the SQL connection bodies: each database call starts its own
// DBHub child and ends it before the tool answers. The agent sees a connection only as
// {id, name, kind, readOnly}.
#include <array>

#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "sql_connections/sql_operations.hpp"
#include "sql_connections/sql_store.hpp"

namespace tellan::headless_tools {
namespace {

namespace sc = sql_connections;

// Handed to `tool_connect_answer` together with the connect answer. `std::to_array` takes the
// count from the list, so a code can be added without keeping a size in step.
constexpr auto kUserInputCodes = std::to_array<std::string_view>(
    {"INPUT_TLS_FAILED", "INPUT_AUTH_CONFIG", "INPUT_TLS_INVALID", "INPUT_AUTH_REQUIRED", "INPUT_TLS_BUNDLE_INVALID",
     "INPUT_TLS_BUNDLE_OPEN_FAILED", "INPUT_TLS_KEY_PASSWORD_REQUIRED", "INPUT_TLS_KEY_PASSWORD_INCORRECT",
     "INPUT_TLS_BUNDLE_PASSWORD_REQUIRED"});

// Picks members by name instead of removing unwanted ones, so a field added to the stored
// connection stays out of the agent's view until it is named here. `readOnly` is a constant and is
// not taken from the record.
json::Value connection_view(const json::Value& connection) {
    return json::Object{{"id", tool_arg_member(connection, "id")},
                        {"name", tool_arg_member(connection, "name")},
                        {"kind", tool_arg_member(connection, "kind")},
                        {"readOnly", true}};
}

}  // namespace

Result<json::Value> tool_sql_connections_list(const ToolCall& c) {
    TELLAN_TRY(auto env, sc::sql_env_of(c.state()));
    TELLAN_TRY(auto list, sc::sql_connections_list(env.store, env.user_id));
    // The list is turned into JSON first because `connection_view` works on JSON members and not
    // on the store's own type.
    auto written = tool_result(list);
    if (!written) return written;
    json::Array views;
    // If `connections` is not an array the loop is skipped and the tool answers an empty list, not
    // an error.
    if (const auto& connections = tool_arg_member(*written, "connections"); connections.is_array())
        for (const auto& connection : connections.as_array()) views.push_back(connection_view(connection));
    return json::Value(json::Object{{"connections", json::Value(std::move(views))}});
}

Result<json::Value> tool_sql_connection_connect(const ToolCall& c) {
    TELLAN_TRY(auto env, sc::sql_env_of(c.state()));
    auto answer = sc::sql_connection_connect(env, c.conversation(), c.args());
    if (!answer) return answer;
    // Passing `connection_view` gives the connect answer the same reduced shape that the list
    // uses. Errors have already returned above, so only a successful answer is shaped.
    return tool_connect_answer(*answer, kUserInputCodes, connection_view);
}

Result<json::Value> tool_sql_objects_search(const ToolCall& c) {
    // Only `connectionId` is checked here, before the SQL environment is set up. The whole
    // argument object goes on to the body, which gets the remaining search options from it.
    TELLAN_TRY(auto connection_id, tool_arg_string(c.args(), "connectionId"));
    TELLAN_TRY(auto env, sc::sql_env_of(c.state()));
    return sc::sql_objects_search(env, connection_id, c.args());
}

Result<json::Value> tool_sql_query(const ToolCall& c) {
    TELLAN_TRY(auto connection_id, tool_arg_string(c.args(), "connectionId"));
    // Both texts are checked before the environment is asked for. Unlike the object search, only
    // these two values go on, so other arguments have no effect on the query.
    TELLAN_TRY(auto sql, tool_arg_string(c.args(), "sql"));
    TELLAN_TRY(auto env, sc::sql_env_of(c.state()));
    return sc::sql_query(env, connection_id, sql);
}

}  // namespace tellan::headless_tools
