// Registered apps a plug-in package declares: read from its apps file, kept with the
// installed plug-in and shown with whether the plug-in's own MCP server can stand in for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extensions/plugin_package/package_files.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/extension_records.hpp"
#include "tellan/records/plugin_records.hpp"

namespace tellan::plugins {

struct AppsRead {
    std::vector<records::Declaration> declarations;
    std::string path;
};
Result<AppsRead> plugin_apps_read(const json::Value& section, const FileSet& files);

struct AppRoute {
    enum class State { unavailable, off, on };
    State state = State::unavailable;
    std::optional<std::string> connectorId;
};
// An installed plug-in's app runs through the connector of its own server of the same name,
// when the plug-in lists that connector, its settings belong to the plug-in's owner and the
// store holds it. Without a store no app has a route.
AppRoute plugin_installed_app_route(const records::PluginRecord& plugin, const records::Declaration& app,
                                    const records::ExtensionStore* store);
json::Value plugin_app_availability(const std::string& plugin_id, const std::string& plugin_name,
                                    const records::Declaration& app, const AppRoute& route);

}  // namespace tellan::plugins
