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
    auto owner = app::signed_in_user_id(c.state());
    if (!owner) return std::unexpected(owner.error());
    const data_credentials::Tiles3dStore store{c.app_state.ledger_path,
                                               &c.state().get<services::ServiceState>().store()};
    auto list = data_credentials::list_tiles3d_connections(store, *owner);
    if (!list) return std::unexpected(list.error());
    auto connections = tool_result(*list);
    if (!connections) return connections;
    return json::Value(json::Object{{"connections", std::move(*connections)}});
}

Result<json::Value> tool_tiles3d_connection_test(const ToolCall& c) {
    auto id = tool_arg_string(c.args(), "connectionId");
    if (!id) return std::unexpected(id.error());
    return data_credentials::tiles3d_connection_test(c.state(), *id);
}

}  // namespace tellan::headless_tools
