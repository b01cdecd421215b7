// tiles3d_connections_list and tiles3d_connection_test over the 3D connection bodies: the
// saved connections hold no secret, and a test uses only the credentials stored with one.
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "data_credentials/tiles3d_commands.hpp"
#include "data_credentials/tiles3d_connections.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "services/service_state.hpp"

namespace tellan::headless_tools {

Result<json::Value> tool_tiles3d_connections_list(const ToolCall& c) {
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    const data_credentials::Tiles3dStore store{c.app_state.ledger_path,
                                               &c.state().get<services::ServiceState>().store()};
    TELLAN_TRY(auto list, data_credentials::list_tiles3d_connections(store, owner));
    auto connections = tool_result(list);
    if (!connections) return connections;
    return json::Value(json::Object{{"connections", std::move(*connections)}});
}

Result<json::Value> tool_tiles3d_connection_test(const ToolCall& c) {
    TELLAN_TRY(auto id, tool_arg_string(c.args(), "connectionId"));
    return data_credentials::tiles3d_connection_test(c.state(), id);
}

}  // namespace tellan::headless_tools
