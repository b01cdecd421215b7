// Registered apps a plug-in package declares: read from its apps file, kept with the
// installed plug-in and shown with whether the plug-in's own MCP server can stand in for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extensions/plugin_package/package_files.hpp"
#include "tellan/base/json/value.hpp"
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
json::Value plugin_app_availability(const std::string& plugin_id, const std::string& plugin_name,
                                    const records::Declaration& app, const AppRoute& route);

}  // namespace tellan::plugins
