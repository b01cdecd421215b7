/*
 * Extracts the skills and MCP servers a plug-in declares from its in-memory file set and JSON
 * configuration. Each kind takes two steps: the skill roots are settled first and then searched
 * for SKILL.md files, and the MCP configuration is located first and then turned into checked
 * server entries. The agent_plugins flag selects a stricter layout in which locations are fixed,
 * and servers must stand under mcpServers and state their type. The first invalid item fails the
 * whole call, so a plug-in is not accepted with some of its parts left out.
 */
#include "extensions/plugin_package/plugin_declarations.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "extensions/connector_checks.hpp"
#include "extensions/skill_package.hpp"
#include "mcp_runtime_config/runtime_config.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::plugins {
namespace {

std::unexpected<CommandError> invalid(std::string message) { return fail("PLUGIN_INVALID", std::move(message)); }

// A closed list: a server entry with any other key is refused rather than having the key ignored,
// so support for a new field has to start here.
constexpr std::string_view kServerKeys[] = {
    "env",          "url",          "cwd",           "type",           "args",          "command",
    "headers",      "enabled",      "env_vars",      "http_headers",   "enabled_tools", "disabled_tools",
    "env_http_headers", "tool_timeout_sec", "startup_timeout_ms", "startup_timeout_sec", "bearer_token_env_var"};

// Gives null both for a missing key and for a holder that is no object. A key set to JSON null
// still gives a pointer, so callers test is_null separately.
const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// The front matter with `name` set to the prefixed name, written back as YAML.
Result<std::string> rewrite_front_matter(const std::string& text, const std::string& name) {
    // The opening line is cut off unconditionally, so the text must begin with it.
    // plugin_skills_collect parses the same bytes with skill_from_markdown before calling this.
    std::string_view rest = text;
    std::string_view opening = rest.starts_with("---\r\n") ? "---\r\n" : "---\n";
    rest.remove_prefix(opening.size());
    auto split = extensions::skill_front_matter_split(rest);
    if (!split) return invalid("Skill 元信息无效");
    auto [front, after] = *split;
    if (front.ends_with('\r')) front.remove_suffix(1);
    try {
        YAML::Node node = YAML::Load(std::string(front));
        if (!node.IsMap()) return invalid("Skill 元信息无效");
        // Other keys keep their values, but the YAML is emitted anew, so its comments and layout
        // are lost. The text after the front matter is appended as it was.
        node["name"] = name;
        YAML::Emitter out;
        out << node;
        if (!out.good()) return invalid("Skill 元信息无效");
        return "---\n" + std::string(out.c_str()) + "\n---" + std::string(after);
    } catch (const YAML::Exception&) {
        // yaml-cpp reports malformed input by throwing; it is turned into an ordinary error result
        // here.
        return invalid("Skill 元信息无效");
    }
}

}  // namespace

Result<std::string> plugin_reference_path_check(std::string_view reference) {
    if (!reference.starts_with("./")) return fail("PLUGIN_PATH_INVALID", "插件引用路径须以 ./ 开头");
    // What remains has the form of the file set's keys: "./skills/" becomes "skills".
    reference.remove_prefix(2);
    while (reference.ends_with('/')) reference.remove_suffix(1);
    if (!extensions::package_relative_path_check(reference))
        return fail("PLUGIN_PATH_INVALID", "插件引用路径必须位于包内");
    return std::string(reference);
}

Result<json::Value> plugin_config_json_read(const FileSet& files, const std::string& path) {
    auto found = files.find(path);
    if (found == files.end()) return invalid("缺少插件清单或引用的配置文件");
    // The size is checked before parsing, so an oversized file never reaches the JSON parser.
    if (found->second.size() > kConfigFileLimit) return invalid("插件配置文件不能超过 128 KiB");
    auto value = json::parse(found->second);
    if (!value) return invalid("插件配置必须是有效 JSON");
    return std::move(*value);
}

Result<std::map<std::string, std::string>> string_map_from_value(const json::Value& value) {
    // These short error texts are not meant for users; plugin_mcp_servers_collect replaces them
    // with a message naming the field.
    if (!value.is_object()) return fail("INVALID", "not an object");
    std::map<std::string, std::string> out;
    for (const auto& [name, v] : value.as_object()) {
        if (!v.is_string()) return fail("INVALID", "not text");
        out.emplace(name, v.as_string());
    }
    return out;
}

std::optional<std::vector<std::string>> json_string_list(const json::Value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : value.as_array()) {
        // One element that is not text rejects the whole list, whereas an empty array gives an
        // empty list.
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.as_string());
    }
    return out;
}

std::vector<std::string> plugin_skill_roots_default() { return {"skills"}; }

Result<std::vector<std::string>> plugin_skill_roots(const json::Value& section, bool agent_plugins) {
    // With agent_plugins the section's own skills entry is not consulted, and the default root
    // applies.
    const json::Value* skills = agent_plugins ? nullptr : member(section, "skills");
    if (!skills || skills->is_null()) return plugin_skill_roots_default();
    json::Array items;
    if (skills->is_string()) items.push_back(*skills);
    else if (skills->is_array()) items = skills->as_array();
    else return invalid("插件 skills 须为包内路径或路径数组");
    // The set sorts the roots and drops repeats: "./b", "./a" and "./b/" give "a" and "b". An
    // empty array falls back to the default below.
    std::set<std::string> roots;
    for (const auto& item : items) {
        if (!item.is_string()) return invalid("插件 skills 须为包内路径或路径数组");
        auto path = plugin_reference_path_check(item.as_string());
        if (!path) return std::unexpected(path.error());
        roots.insert(std::move(*path));
    }
    if (roots.empty()) return plugin_skill_roots_default();
    return std::vector<std::string>(roots.begin(), roots.end());
}

// Keeps names within 64 bytes. A longer one is cut to 53, then gets a hyphen and 10 digest digits,
// at most 53 + 1 + 10 = 64. The digest covers the full joined name, so long names that share their
// first 53 bytes still differ. Hyphens at the cut are dropped to avoid a double one.
std::string prefixed_skill_name(std::string_view plugin, std::string_view skill) {
    std::string joined = std::string(plugin) + "-" + std::string(skill);
    if (joined.size() <= 64) return joined;
    std::string cut = joined.substr(0, 53);
    while (cut.ends_with('-')) cut.pop_back();
    return cut + "-" + sha256_hex(joined).substr(0, 10);
}

Result<std::vector<records::Skill>> plugin_skills_collect(const FileSet& files, const std::vector<std::string>& roots,
                                                          const std::string& plugin_name) {
    std::vector<records::Skill> skills;
    for (const auto& [path, bytes] : files) {
        // The suffix is 9 bytes long, so "skills/a/SKILL.md" leaves the folder "skills/a". A
        // SKILL.md at the top of the package has no slash before it and is not matched.
        if (path.size() < 9 || !path.ends_with("/SKILL.md")) continue;
        const std::string folder = path.substr(0, path.size() - 9);
        const bool under_root = std::ranges::any_of(roots, [&](const std::string& root) {
            // The added slash keeps root "skills" from matching "skills-old/x". A SKILL.md
            // directly in a root also counts as a skill.
            return folder == root || folder.starts_with(root + "/");
        });
        if (!under_root) continue;
        if (!text::valid_utf8(bytes)) return invalid("Skill 指令必须使用 UTF-8");
        const auto slash = folder.rfind('/');
        const std::string folder_name = slash == std::string::npos ? folder : folder.substr(slash + 1);
        auto skill = extensions::skill_from_markdown(bytes, folder_name);
        if (!skill) return std::unexpected(skill.error());
        std::string name = prefixed_skill_name(plugin_name, skill->name);
        // Names are compared after prefixing and shortening, since that is the form in which they
        // are stored.
        if (std::ranges::any_of(skills, [&](const records::Skill& s) { return s.name == name; }))
            return invalid("插件技能名称重复或加前缀后超过 64 字符");
        auto content = rewrite_front_matter(bytes, name);
        if (!content) return std::unexpected(content.error());
        skill->name = std::move(name);
        skill->content = std::move(*content);
        const std::string prefix = folder + "/";
        // The map is sorted, so paths sharing the prefix are adjacent and the scan can stop at the
        // first that differs. Files in deeper folders are included, even those of a nested skill.
        // The skill's own SKILL.md is left out because its rewritten text is already in content.
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
            if (it->first != path) skill->files.emplace(it->first.substr(prefix.size()), records::SkillFileBytes{it->second});
        skill->sourceUrl = "plugin:" + plugin_name + "/" + folder;
        // The digest is taken from the package's original bytes, so it does not match the
        // rewritten content.
        skill->contentSha256 = sha256_hex(bytes);
        skills.push_back(std::move(*skill));
    }
    return skills;
}

Result<McpConfig> plugin_mcp_config_read(const json::Value& section, const FileSet& files, bool agent_plugins) {
    auto from_file = [&](const std::string& path, bool required) -> Result<McpConfig> {
        // A missing file at a default location means no servers, but a file the plug-in names
        // itself must exist.
        if (!required && !files.contains(path)) return McpConfig{};
        auto value = plugin_config_json_read(files, path);
        if (!value) return std::unexpected(value.error());
        return McpConfig{path, std::move(*value)};
    };
    if (agent_plugins) return from_file("mcp.json", false);
    const json::Value* servers = member(section, "mcpServers");
    if (!servers || servers->is_null()) return from_file(".mcp.json", false);
    if (servers->is_string()) {
        auto path = plugin_reference_path_check(servers->as_string());
        if (!path) return std::unexpected(path.error());
        return from_file(*path, true);
    }
    // An inline map is wrapped in the shape a file would have, so the collecting step handles both
    // alike. It has no path because no file holds it.
    if (servers->is_object()) return McpConfig{std::nullopt, json::Value(json::Object{{"mcpServers", *servers}})};
    return invalid("插件 mcpServers 须为包内路径或服务配置对象");
}

Result<std::vector<PluginMcpServer>> plugin_mcp_servers_collect(const McpConfig& config, bool agent_plugins,
                                                                const std::string& display_name) {
    std::vector<PluginMcpServer> out;
    if (!config.value) return out;
    const json::Value& value = *config.value;
    const json::Value* map = nullptr;
    // Without agent_plugins the whole value may itself be the server map, so {"docs": {...}} is
    // read as one server named docs.
    if (const json::Value* inner = member(value, "mcpServers")) map = inner;
    else if (!agent_plugins) map = &value;
    if (!map || !map->is_object()) return invalid("MCP 配置缺少 mcpServers 对象");
    if (map->as_object().size() > kServerLimit) return fail("PLUGIN_TOO_LARGE", "每个插件最多包含 20 个 MCP 服务");
    for (const auto& [name, entry] : map->as_object()) {
        if (name.empty() || name.size() > 80) return invalid("MCP 服务名称无效");
        if (!entry.is_object()) return invalid("MCP 服务配置须为对象");
        for (const auto& [key, _] : entry.as_object())
            if (std::ranges::find(kServerKeys, key) == std::end(kServerKeys))
                return fail("PLUGIN_COMPONENT_UNSUPPORTED", "MCP 配置含尚未支持的字段");
        PluginMcpServer server;
        server.name = name;
        if (const json::Value* command = entry.find("command"); command && !command->is_null()) {
            if (!command->is_string()) return invalid("MCP command 须为字符串");
            server.command = command->as_string();
        }
        if (const json::Value* url = entry.find("url"); url && url->is_string()) server.url = url->as_string();
        const json::Value* type_value = entry.find("type");
        const std::string type = type_value && type_value->is_string() ? type_value->as_string() : std::string();
        if (type.empty() && agent_plugins) return invalid("可移植 mcp.json 须声明 type");
        // An absent type is let through here and the presence of a command decides the kind. A
        // stated type must agree with it: "stdio" needs a command, while "http" and
        // "streamable-http" must not have one. Any other type is refused.
        const bool type_ok = type.empty() || (type == "stdio" && server.command) ||
                             ((type == "http" || type == "streamable-http") && !server.command);
        if (!type_ok) return fail("PLUGIN_COMPONENT_UNSUPPORTED", "仅支持 stdio 和 Streamable HTTP MCP");
        if (const json::Value* args = entry.find("args"); args && !args->is_null()) {
            auto list = json_string_list(*args);
            if (!list) return invalid("MCP args 须为字符串数组");
            server.secret.args = std::move(*list);
        }
        if (const json::Value* env = entry.find("env"); env && !env->is_null()) {
            auto map_value = string_map_from_value(*env);
            if (!map_value) return invalid("MCP env 须为字符串对象");
            server.secret.env = std::move(*map_value);
        }
        const json::Value* headers = entry.find("headers");
        // The two spellings are not merged: http_headers is read only when headers is absent or
        // null.
        if (!headers || headers->is_null()) headers = entry.find("http_headers");
        if (headers && !headers->is_null()) {
            auto map_value = string_map_from_value(*headers);
            if (!map_value) return invalid("MCP headers 须为字符串对象");
            server.secret.headers = std::move(*map_value);
        }
        // This has to follow the reading of args, env and headers, because it judges the filled-in
        // values.
        if (auto checked = extensions::mcp_settings_check(server.command, server.secret); !checked)
            return std::unexpected(checked.error());
        // A server is reached either by command or by address: a command excludes a url, and
        // without one the url must pass its own check.
        if (server.command) {
            if (!server.url.empty()) return invalid("stdio MCP 不使用服务网址");
        } else if (auto checked = extensions::mcp_url_check(server.url); !checked) {
            return std::unexpected(checked.error());
        }
        auto settings = mcp_runtime_config::plugin_mcp_runtime_read(entry, server.command.has_value());
        if (!settings) return std::unexpected(settings.error());
        server.settings = std::move(*settings);
        // An absent or null value leaves the default of PluginMcpServer in place.
        if (const json::Value* enabled = entry.find("enabled"); enabled && !enabled->is_null()) {
            if (!enabled->is_bool()) return invalid("MCP enabled 须为布尔值");
            server.enabled = enabled->as_bool();
        }
        // The display name tells apart servers of the same name in different plug-ins: "Docs" with
        // server "search" gives "Docs · search".
        server.connectorName = display_name + " · " + name;
        out.push_back(std::move(server));
    }
    return out;
}

}  // namespace tellan::plugins
