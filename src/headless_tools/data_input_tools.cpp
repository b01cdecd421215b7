// The data input tools over the data input bodies: reads of files, workspace files, online
// layers (public hosts only, since the agent chose them) and saved database connections; the
// agent sees a saved connection only as {id, name, readOnly}.
#include <array>

#include "data_inputs/connections.hpp"
#include "data_inputs/data_commands.hpp"
#include "data_inputs/data_read.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "headless_tools/workspace_tools.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::headless_tools {

namespace di = data_inputs;

namespace {

// A login or certificate the user enters in the application; a configuration the program
// cannot use (INPUT_AUTH_CONFIG) stays as it is.
constexpr auto kDatabaseUserInputCodes = std::to_array<std::string_view>(
    {"INPUT_TLS_FAILED", "INPUT_TLS_INVALID", "INPUT_AUTH_REQUIRED", "INPUT_TLS_BUNDLE_INVALID",
     "INPUT_TLS_BUNDLE_OPEN_FAILED", "INPUT_TLS_KEY_PASSWORD_REQUIRED", "INPUT_TLS_KEY_PASSWORD_INCORRECT",
     "INPUT_TLS_BUNDLE_PASSWORD_REQUIRED"});

}  // namespace

Result<json::Value> tool_data_input_read(const ToolCall& c) {
    auto request = json::from_value<records::InputRequest>(c.args());
    if (!request) return std::unexpected(CommandError{"INPUT_INVALID", "数据参数无效"});
    TELLAN_TRY(auto env, di::data_read_env_of(c.state(), c.conversation(), true));
    auto read = di::read_data_input(env, *request);
    if (!read) return read;
    // The boundary is kept in the conversation and answered by its id, without its geometry.
    return tool_boundary_import_member(c, std::move(*read));
}

Result<json::Value> tool_data_connections_list(const ToolCall& c) {
    TELLAN_TRY(auto env, di::database_env_of(c.state()));
    TELLAN_TRY(auto list, di::load_data_input_connections(env.folder));
    json::Array views;
    for (const auto& connection : list)
        views.push_back(json::Object{{"id", connection.id}, {"name", connection.name}, {"readOnly", true}});
    return json::Value(json::Object{{"connections", json::Value(std::move(views))}});
}

Result<json::Value> tool_data_connection_connect(const ToolCall& c) {
    TELLAN_TRY(auto env, di::database_env_of(c.state()));
    auto answer = di::data_connection_connect(env, c.conversation(), c.args());
    if (!answer) return answer;
    return tool_connect_answer(*answer, kDatabaseUserInputCodes, [](const json::Value& connection) { return connection; });
}

Result<json::Value> tool_data_layer_inspect(const ToolCall& c) {
    const auto& args = c.args();
    const json::Value* filters = args.find("filters");
    auto selection = json::from_value<records::Selection>(
        json::object({{"bounds", tool_arg_value(args, "bounds")},
                      {"maxFeatures", tool_arg_value(args, "maxFeatures")},
                      {"filters", filters ? *filters : json::Value(json::Array{})}}));
    if (!selection) return std::unexpected(CommandError{"INPUT_INVALID", "筛选参数无效"});
    TELLAN_TRY(auto connection_id, tool_arg_string(args, "connectionId"));
    TELLAN_TRY(auto layer, tool_arg_string(args, "layer"));
    TELLAN_TRY(auto limit, tool_arg_optional_u32(args, "limit"));
    TELLAN_TRY(auto env, di::database_env_of(c.state()));
    return di::data_layer_inspect(env, connection_id, layer, limit.value_or(5), std::move(*selection));
}

}  // namespace tellan::headless_tools
