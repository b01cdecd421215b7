// Which files of a plug-in package and of a skill folder are recorded, and the order of an
// agent task's result files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/base/json/value.hpp"

namespace tellan::records {

// The configuration files the plug-in reader took as the package's own; the second may be absent.
struct PluginConfigPaths {
    std::string manifest;
    std::optional<std::string> hooks;
    std::string mcp;
};

// Whether a file (path relative to the package root, "/" separators) is ordinary package
// content: not a configuration file and not an environment file.
bool is_plugin_content(std::string_view path, const PluginConfigPaths& config);

// The file's path relative to the skill folder and a copy of its content, or nothing when it
// lies outside the folder or is the skill's own SKILL.md.
std::optional<std::pair<std::string, std::string>> collect_skill_file(std::string_view path, std::string_view content,
                                                                       std::string_view skill_prefix);

// Ascending byte order of the entries' `path` texts (absent or not text: the empty text).
bool task_file_before(const json::Value& a, const json::Value& b);

}  // namespace tellan::records
