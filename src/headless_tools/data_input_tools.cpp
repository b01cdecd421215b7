// The data input tools over the data input bodies: reads of files, workspace files, online
// layers (public hosts only, since the agent chose them) and saved database connections; the
// agent sees a saved connection only as {id, name, readOnly}.
#include "data_inputs/connections.hpp"
#include "data_inputs/data_commands.hpp"
#include "data_inputs/data_read.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::headless_tools {

namespace di = data_inputs;

Result<json::Value> tool_data_input_read(const ToolCall& c) {
    auto request = json::from_value<records::InputRequest>(c.args());
    if (!request) return std::unexpected(tool_arg_error("request"));
    auto env = di::data_read_env_of(c.state(), c.conversation(), true);
    if (!env) return std::unexpected(env.error());
    return di::read_data_input(*env, *request);
}

Result<json::Value> tool_data_connections_list(const ToolCall& c) {
    auto env = di::database_env_of(c.state());
    if (!env) return std::unexpected(env.error());
    auto list = di::load_data_input_connections(env->folder);
    if (!list) return std::unexpected(list.error());
    json::Array views;
    for (const auto& connection : *list)
        views.push_back(json::Object{{"id", connection.id}, {"name", connection.name}, {"readOnly", true}});
    return json::Value(json::Object{{"connections", json::Value(std::move(views))}});
}

Result<json::Value> tool_data_connection_connect(const ToolCall& c) {
    auto env = di::database_env_of(c.state());
    if (!env) return std::unexpected(env.error());
    return di::data_connection_connect(*env, c.conversation(), c.args());
}

Result<json::Value> tool_data_layer_inspect(const ToolCall& c) {
    auto connection_id = tool_arg_string(c.args(), "connectionId");
    if (!connection_id) return std::unexpected(connection_id.error());
    auto layer = tool_arg_string(c.args(), "layer");
    if (!layer) return std::unexpected(layer.error());
    auto limit = tool_arg_optional_u32(c.args(), "limit");
    if (!limit) return std::unexpected(limit.error());
    records::Selection selection;
    if (const auto& given = tool_arg_member(c.args(), "selection"); !given.is_null()) {
        auto read = json::from_value<records::Selection>(given);
        if (!read) return std::unexpected(tool_arg_error("selection"));
        selection = std::move(*read);
    }
    auto env = di::database_env_of(c.state());
    if (!env) return std::unexpected(env.error());
    return di::data_layer_inspect(*env, *connection_id, *layer, limit->value_or(5), std::move(selection));
}

}  // namespace tellan::headless_tools
