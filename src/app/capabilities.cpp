/*
 * Reports the program's abilities as a JSON object whose members are constant except systemTray.
 * The command looks the tray up in managed state at each call and hands the builder a plain flag.
 */
#include "capabilities.hpp"

#include "managed_state.hpp"

namespace tellan::app {

json::Value runtime_capabilities(bool tray_present) {
    // A map sorted by name: the text lists the members in ascending order.
    json::Value caps{json::Object{}};
    caps["version"] = std::string(kProductVersion);
    caps["ipcContract"] = 1;
    caps["exportCrs"] = true;
    caps["exportOptions"] = json::array({"targetCrs", "resampling"});
    caps["conversationOutputCrs"] = true;
    caps["systemTray"] = tray_present;
    caps["contextSettings"] = true;
    caps["conversationExecution"] = true;
    caps["executionSafety"] = true;
    caps["conversationReconnect"] = true;
    caps["followupReceipts"] = true;
    return caps;
}

Result<json::Value> desktop_runtime_capabilities(CommandContext& ctx) {
    const auto* tray = ctx.state.try_get<TrayPresence>();
    // False when no TrayPresence is registered, when its function is empty (calling it would
    // throw), or when the tray reports itself absent.
    return runtime_capabilities(tray && tray->present && tray->present());
}

void add_capability_commands(CommandTable& table) {
    table.add("desktop_runtime_capabilities", inline_command(&desktop_runtime_capabilities, {}));
}

}  // namespace tellan::app
