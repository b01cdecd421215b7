// The data input commands of the web view: data_input_read, boundary_inspect, the database
// connections (list, save, connect, remove) and data_layer_inspect.
#pragma once

#include <optional>

#include "app/command_params.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "data_inputs/data_read.hpp"
#include "postgis_mcp/postgis_mcp.hpp"

namespace tellan::data_inputs {

// Managed state: where the database server runtime is (none: the one beside the program).
struct DataInputRuntime {
    std::optional<postgis_mcp::PostgisRuntime> postgis;
};

// The environment of the signed-in user; AUTH_REQUIRED when nobody is signed in. Addresses
// the agent chose (`public_only`) must reach public hosts only.
Result<DataReadEnv> data_read_env_of(const app::ManagedState& state, std::string_view conversation_id,
                                     bool public_only = false);
Result<DatabaseEnv> database_env_of(const app::ManagedState& state);

// The online read of a staging: a typed address or a saved online connection of `owner`,
// through the configured proxy.
OnlineFetch online_layer_fetch(platform::CredentialStore* credentials, std::filesystem::path data_dir,
                               std::string owner, bool public_only);

void add_data_input_commands(app::CommandTable& table);
void add_data_inputs_setup(app::SetupSteps& steps);

}  // namespace tellan::data_inputs
