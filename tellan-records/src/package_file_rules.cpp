// Plug-in content filter, skill file collector and task file order.
#include "tellan/records/package_file_rules.hpp"

namespace tellan::records {
namespace {

// Sorts out which package files count as content, collects the files of a skill and orders task
// files by path. An entry without a text path yields an empty path, so the ordering places it
// first.
std::string_view path_of(const json::Value& entry) {
    const json::Value* path = entry.is_object() ? entry.find("path") : nullptr;
    return path && path->is_string() ? std::string_view(path->as_string()) : std::string_view();
}

}  // namespace

bool is_plugin_content(std::string_view path, const PluginConfigPaths& config) {
    // Whole paths are compared here, so "sub/plugin.json" remains content.
    if (path == config.manifest || path == ".codex-plugin/plugin.json" || path == "plugin.json") return false;
    if (config.hooks && path == *config.hooks) return false;
    if (path == config.mcp || path == "mcp.json" || path == ".app.json" || path == ".mcp.json") return false;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Environment files are excluded in any folder: ".env" and ".env.local" go, ".envrc" stays.
    return !(name == ".env" || name.starts_with(".env."));
}

std::optional<std::pair<std::string, std::string>> collect_skill_file(std::string_view path, std::string_view content,
                                                                       std::string_view skill_prefix) {
    if (!path.starts_with(skill_prefix)) return std::nullopt;
    const std::string_view relative = path.substr(skill_prefix.size());
    // The prefix must end in a slash for this to match. Only the skill's own SKILL.md is left out;
    // "sub/SKILL.md" is collected.
    if (relative == "SKILL.md") return std::nullopt;
    return std::pair{std::string(relative), std::string(content)};
}

bool task_file_before(const json::Value& a, const json::Value& b) { return path_of(a) < path_of(b); }

}  // namespace tellan::records
