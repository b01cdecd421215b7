// Reading a plug-in package folder into a package ready to install, the installed-folder
// placeholders of its texts, and the JSON views of a read package and of an installed plug-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extensions/plugin_package/plugin_declarations.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::plugins {

struct PluginPackage {
    records::PluginRecord record;
    std::vector<records::Skill> skills;
    std::vector<PluginMcpServer> servers;
    FileSet resources;
    // The resources installed as programs (mode 0700; every other file is 0600).
    Executables executables;
};

Result<PluginPackage> plugin_package_read(const fs::path& folder, const std::string& owner);

// An MCP server value with "${PLUGIN_ROOT}" and its two aliases replaced by the folder, "./"
// references joined to it, and any other "${" refused.
Result<std::string> plugin_root_substitute(std::string_view value, const fs::path& folder);
// The skill text handed out: for a plug-in's skill, its placeholders replaced and a note on
// the package folder after the front matter; any other skill's text unchanged.
Result<std::string> plugin_skill_content(const ExtensionState& state, const std::vector<records::PluginRecord>& plugins,
                                         const records::Skill& skill);

json::Value plugin_preview_json(const PluginPackage& package);
json::Value plugin_summary_json(const records::PluginRecord& record, const records::ExtensionStore* store);

}  // namespace tellan::plugins
