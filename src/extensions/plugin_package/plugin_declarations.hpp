// What a plug-in package declares besides its manifest: skills (folders with a SKILL.md)
// and MCP servers, and the two readers every configuration reader shares, the "./"
// reference path and the JSON configuration file inside the package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extensions/plugin_package/package_files.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/extension_records.hpp"

namespace tellan::plugins {

inline constexpr std::size_t kConfigFileLimit = 131072;
inline constexpr std::size_t kServerLimit = 20;

struct PluginMcpServer {
    records::McpServerSettings settings;
    std::string name;
    std::string connectorName;
    std::string url;
    records::ConnectorSecret secret;
    std::optional<std::string> command;
    bool enabled = true;
};

// A "./" reference: the package-relative path without the "./" and trailing slashes.
Result<std::string> plugin_reference_path_check(std::string_view reference);

// The parsed JSON of a package file: present, at most 128 KiB and valid JSON.
Result<json::Value> plugin_config_json_read(const FileSet& files, const std::string& path);

// An object whose every value is text, as a map ordered by name.
Result<std::map<std::string, std::string>> string_map_from_value(const json::Value& value);
// An array whose every element is text.
std::optional<std::vector<std::string>> json_string_list(const json::Value& value);

std::vector<std::string> plugin_skill_roots_default();
Result<std::vector<std::string>> plugin_skill_roots(const json::Value& section, bool agent_plugins);

std::string prefixed_skill_name(std::string_view plugin, std::string_view skill);

// The skills below the roots, in SKILL.md path order, with prefixed names.
Result<std::vector<records::Skill>> plugin_skills_collect(const FileSet& files, const std::vector<std::string>& roots,
                                                          const std::string& plugin_name);

struct McpConfig {
    std::optional<std::string> path;
    std::optional<json::Value> value;
};
Result<McpConfig> plugin_mcp_config_read(const json::Value& section, const FileSet& files, bool agent_plugins);

// The declared servers in byte order of their names.
Result<std::vector<PluginMcpServer>> plugin_mcp_servers_collect(const McpConfig& config, bool agent_plugins,
                                                                const std::string& display_name);

}  // namespace tellan::plugins
