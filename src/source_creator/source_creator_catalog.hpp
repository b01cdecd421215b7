// The source creator connector's front door: its fixed tool catalogue and whether the
// connector is enabled in the extension store.
#pragma once

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::mcp_credentials {
struct ExtensionState;
}
namespace tellan::app {
class CommandTable;
struct SetupSteps;
}  // namespace tellan::app

namespace tellan::source_creator {

inline constexpr std::string_view kSourceCreatorId = "builtin-source-creator";

// The same catalogue on every call: connectorId, kind, name and the 11 tool entries.
json::Value source_creator_catalog();

// Enabled while the extension store's skill `builtin-source-creator` is; SKILL_NOT_ENABLED
// otherwise, or the store's own error.
Result<void> source_creator_enabled(const mcp_credentials::ExtensionState& state);

Result<json::Value> source_creator_tools(const mcp_credentials::ExtensionState& state);

void add_source_creator_commands(app::CommandTable& table);
void add_source_creator_setup(app::SetupSteps& steps);

}  // namespace tellan::source_creator
