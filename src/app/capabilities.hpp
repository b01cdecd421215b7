// desktop_runtime_capabilities: what this program version offers the front end.
#pragma once

#include <functional>

#include "command_table.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {

inline constexpr std::string_view kProductVersion = "0.2.17";

// Whether the tray icon was built; installed by the tray module. Without it there is no tray.
struct TrayPresence {
    std::function<bool()> present;
};

json::Value runtime_capabilities(bool tray_present);
Result<json::Value> desktop_runtime_capabilities(CommandContext& ctx);

void add_capability_commands(CommandTable& table);

}  // namespace tellan::app
