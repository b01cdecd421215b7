/*
 * Turns a plug-in folder into a checked package in memory, and renders packages and installed
 * records as JSON for the user. Reading first loads the files, picks one of two manifest layouts,
 * and then collects apps, hooks, skills and servers from the same loaded set, stopping at the
 * first error. Paths inside the package remain placeholders until an install folder is known; the
 * substitution functions here put the real path in. The preview describes a package that is not
 * installed yet, while the summary combines a stored record with the store's current switches.
 */
#include "extensions/plugin_package/plugin_package.hpp"

#include <algorithm>

#include "extensions/plugin_apps/plugin_apps.hpp"
#include "extensions/plugin_hooks/hooks_file.hpp"
#include "extensions/skill_package.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::plugins {
namespace {

std::unexpected<CommandError> invalid(std::string message) { return fail("PLUGIN_INVALID", std::move(message)); }

// Accepts 1 to 40 lowercase letters, digits and single hyphens, with no hyphen at either end:
// "a-b1" passes, while "a--b", "-a" and "A" do not. A null pointer, meaning a missing member, is
// simply invalid.
bool valid_plugin_name(const json::Value* name) {
    if (!name || !name->is_string()) return false;
    const std::string& s = name->as_string();
    if (s.empty() || s.size() > 40 || s.front() == '-' || s.back() == '-' || s.find("--") != std::string::npos)
        return false;
    return std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Falls back when the object, the member or its text type is missing; a member holding an empty
// text is returned as it is.
std::string text_member(const json::Value& object, std::string_view key, std::string fallback) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::move(fallback);
}

// Moves past each insertion, so the new text is not searched again. `from` must not be empty,
// since an empty text matches at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// The three spellings all stand for the same package folder.
void replace_roots(std::string& text, std::string_view root) {
    for (std::string_view placeholder : {"${PLUGIN_ROOT}", "${CODEX_PLUGIN_ROOT}", "${CLAUDE_PLUGIN_ROOT}"})
        replace_all(text, placeholder, root);
}

json::Array names_of(const std::map<std::string, std::string>& map) {
    json::Array out;
    for (const auto& [name, _] : map) out.emplace_back(name);
    return out;
}

json::Value source_json(const std::optional<records::MarketSource>& source) {
    return source ? json::to_value(*source) : json::Value();
}

json::Value groups_json(const std::vector<records::HookGroup>& groups) {
    json::Array out;
    for (const auto& group : groups) out.push_back(json::to_value(group));
    return out;
}

}  // namespace

Result<PluginPackage> plugin_package_read(const fs::path& folder, const std::string& owner) {
    std::error_code ec;
    // canonical fails for a path that does not exist and resolves links, so the rest works on the
    // real folder.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return fail("PLUGIN_READ_FAILED", "请选择包含 plugin.json 的插件文件夹");
    if (!fs::is_directory(root, ec)) return invalid("请选择插件文件夹");
    Executables executables;
    auto files = plugin_package_files(root, ToolFolders::passOver, &executables);
    if (!files) return std::unexpected(files.error());

    // A plugin.json at the top decides the format, even if .codex-plugin/plugin.json exists too.
    // Without it the second path must be present, or the read below fails.
    const bool agent_plugins = files->contains("plugin.json");
    const std::string manifest_path = agent_plugins ? "plugin.json" : ".codex-plugin/plugin.json";
    auto manifest = plugin_config_json_read(*files, manifest_path);
    if (!manifest) return std::unexpected(manifest.error());
    // Two sources are kept apart from here on: the manifest gives name, description and version,
    // while the section gives the interface, apps, hooks, skills and servers. In the codex format
    // they are the same document.
    json::Value section = *manifest;
    if (agent_plugins) {
        const json::Value* extensions = manifest->is_object() ? manifest->find("extensions") : nullptr;
        const json::Value* codex = extensions && extensions->is_object() ? extensions->find("com.openai") : nullptr;
        // For a top-level manifest the section is its own extension object if there is one,
        // otherwise the .codex-plugin file, otherwise an empty object. The two are not merged, so
        // the file is not even read when the extension object exists.
        if (codex && codex->is_object()) {
            section = *codex;
        } else if (files->contains(".codex-plugin/plugin.json")) {
            auto read = plugin_config_json_read(*files, ".codex-plugin/plugin.json");
            if (!read) return std::unexpected(read.error());
            section = std::move(*read);
        } else {
            section = json::Object{};
        }
    }
    const json::Value* name_value = manifest->is_object() ? manifest->find("name") : nullptr;
    if (!valid_plugin_name(name_value)) return invalid("插件名称须为小写字母、数字及单连字符，长度不超过 40");
    auto apps = plugin_apps_read(section, *files);
    if (!apps) return std::unexpected(apps.error());
    auto hooks = plugin_hooks_read(section, *files);
    if (!hooks) return std::unexpected(hooks.error());

    records::PluginRecord record;
    record.name = name_value->as_string();
    record.displayName = record.name;
    // A missing, non-text or blank display name leaves the plug-in name in its place.
    if (const json::Value* face = section.is_object() ? section.find("interface") : nullptr; face && face->is_object())
        if (const json::Value* shown = face->find("displayName"); shown && shown->is_string() && !text::trim(shown->as_string()).empty())
            record.displayName = shown->as_string();
    record.description = text_member(*manifest, "description", "");
    record.version = text_member(*manifest, "version", "未标注");
    // The display name and description are limited in characters, the version in bytes, so 120
    // Chinese characters still fit as a display name.
    if (text::char_count(record.displayName) > 120 || text::char_count(record.description) > 1024 ||
        record.version.size() > 64 || text::has_control_char(record.version))
        return invalid("插件名称、描述或版本过长");

    // The order matters: skills need the checked plug-in name for their prefix, and servers take
    // the display name settled above.
    auto roots = plugin_skill_roots(section, agent_plugins);
    if (!roots) return std::unexpected(roots.error());
    auto skills = plugin_skills_collect(*files, *roots, record.name);
    if (!skills) return std::unexpected(skills.error());
    auto config = plugin_mcp_config_read(section, *files, agent_plugins);
    if (!config) return std::unexpected(config.error());
    auto servers = plugin_mcp_servers_collect(*config, agent_plugins, record.displayName);
    if (!servers) return std::unexpected(servers.error());

    // Hooks were read before the servers were known, so a handler that calls an MCP tool can only
    // be matched against the declared server names now. One that names no server of this plug-in
    // rejects the whole package.
    std::vector<std::string> server_names;
    for (const auto& server : *servers) server_names.push_back(server.name);
    for (const auto& group : *hooks)
        for (const auto& handler : group.handlers) {
            const json::Value* type = handler.find("type");
            if (type && type->is_string() && type->as_string() == "mcp_tool" && !hook_server_declared(handler, server_names))
                return std::unexpected(hook_invalid_error("MCP 自动化须引用本插件声明的工具服务"));
        }
    if (skills->empty() && servers->empty() && hooks->empty() && apps->declarations.empty())
        return fail("PLUGIN_EMPTY", "插件没有可接入的 Skill、MCP、自动化或应用声明");

    PluginPackage package;
    // The id is new on every read, so a preview and the import that follows carry different ids;
    // the digest is what ties the two together.
    record.id = random_uuid_v4();
    record.owner = owner;
    record.format = agent_plugins ? "agentPlugins" : "codex";
    // The digest is taken over the full file set, before the narrower set of resources is chosen
    // below.
    record.sha256 = plugin_package_digest(*files);
    record.installedAt = format_rfc3339(UtcTime::now(), UtcOffset::plus_zero);
    record.registeredApps = std::move(apps->declarations);
    record.hooks = std::move(*hooks);
    package.resources = plugin_resource_files(*files, manifest_path, config->path, apps->path);
    record.resourceSha256 = package_file_digests(package.resources);
    // Keeps the executable mark only for files that will be written out, since the scan also noted
    // files that are not resources.
    for (const auto& path : executables)
        if (package.resources.contains(path)) package.executables.insert(path);
    package.record = std::move(record);
    package.skills = std::move(*skills);
    package.servers = std::move(*servers);
    return package;
}

// Placeholders are replaced first, then a leading "./". With the folder /p/x, "${PLUGIN_ROOT}/a"
// becomes "/p/x/a", "./bin/run" becomes "/p/x/bin/run" and "node" stays as it is. A "./" later in
// the text, as in "--dir=./a", is not touched.
Result<std::string> plugin_root_substitute(std::string_view value, const fs::path& folder) {
    const std::string root = text::replace_invalid_utf8(folder.native());
    std::string out(value);
    replace_roots(out, root);
    if (out.size() >= 2 && out.starts_with("./")) {
        auto relative = plugin_reference_path_check(out);
        if (!relative) {
            // "./" alone names the folder itself.
            if (out != "./") return std::unexpected(relative.error());
            out = root + "/";
        } else {
            out = root + "/" + *relative;
        }
    }
    // Any "${" still present refers to a variable this function does not fill in, such as
    // "${TOKEN}", so the value is refused rather than passed on unresolved.
    if (out.find("${") != std::string::npos)
        return fail("PLUGIN_CONFIG_REQUIRED", "插件包含未填写的环境变量，请在包的 MCP 配置中提供值后导入");
    return out;
}

Result<std::string> plugin_skill_content(const ExtensionState& state, const std::vector<records::PluginRecord>& plugins,
                                         const records::Skill& skill) {
    auto owner = std::ranges::find_if(plugins, [&](const records::PluginRecord& p) {
        return std::ranges::find(p.skillIds, skill.id) != p.skillIds.end();
    });
    // A skill that no plug-in lists is returned unchanged.
    if (owner == plugins.end()) return skill.content;
    auto folder = plugin_storage_dir(state, kPackagesFolder, owner->id);
    if (!folder) return std::unexpected(folder.error());
    const std::string root = text::replace_invalid_utf8(folder->generic_string());
    std::string content = skill.content;
    // Installing already replaces the "${...}" spellings in the skill text but not this marker, so
    // it is resolved on reading.
    replace_all(content, "<installed-plugin-root>", root);
    replace_roots(content, root);
    auto split = extensions::skill_front_matter_split(content);
    if (!split) return invalid("已安装插件的 Skill 元信息不可读");
    // The directory note goes between the front matter and the body, so the metadata stays at the
    // start. Only the returned text has it; the stored skill is not changed.
    return std::string(split->first) + "\n---\n\nPlugin package directory: " + root +
           "\nUse this directory for the plugin's shared scripts and resources. Quote paths containing spaces. "
           "Keep task files in the user's workspace.\n" +
           std::string(split->second);
}

json::Value plugin_preview_json(const PluginPackage& package) {
    const auto& r = package.record;
    json::Object out;
    out["name"] = r.name;
    out["displayName"] = r.displayName;
    out["version"] = r.version;
    out["description"] = r.description;
    out["format"] = r.format;
    out["sha256"] = r.sha256;
    out["source"] = source_json(r.source);
    json::Array skills;
    for (const auto& s : package.skills)
        skills.push_back(json::Object{{"name", s.name}, {"description", s.description}, {"content", s.content}});
    out["skills"] = std::move(skills);
    out["hooks"] = groups_json(r.hooks);
    json::Array apps;
    for (const auto& app : r.registeredApps) {
        // Nothing is installed yet, so no app can be on: one with a server of the same name in the
        // package shows as off, any other as unavailable.
        const bool bundled = std::ranges::any_of(package.servers, [&](const PluginMcpServer& s) { return s.name == app.name; });
        apps.push_back(plugin_app_availability(r.id, r.displayName, app,
                                               {bundled ? AppRoute::State::off : AppRoute::State::unavailable, {}}));
    }
    out["registeredApps"] = std::move(apps);
    json::Array connectors;
    for (const auto& s : package.servers) {
        json::Object c;
        c["name"] = s.connectorName;
        c["url"] = s.url;
        c["command"] = s.command ? json::Value(*s.command) : json::Value();
        // The approval shows what will run: every argument as written and every variable of
        // the user's environment the server reads.
        json::Array args;
        for (const auto& a : s.secret.args) args.emplace_back(a);
        c["args"] = std::move(args);
        c["argumentCount"] = static_cast<std::uint64_t>(s.secret.args.size());
        // Environment and header values of the secret are left out; only their names are shown.
        c["envNames"] = names_of(s.secret.env);
        c["headerNames"] = names_of(s.secret.headers);
        json::Array reads;
        for (const auto& name : s.settings.envVars) reads.emplace_back(name);
        // This map goes from header name to variable name, so the second part is what is read from
        // the environment.
        for (const auto& [_, variable] : s.settings.envHttpHeaders) reads.emplace_back(variable);
        if (s.settings.bearerTokenEnvVar) reads.emplace_back(*s.settings.bearerTokenEnvVar);
        c["environmentReads"] = std::move(reads);
        c["runtime"] = json::to_value(s.settings);
        c["enabled"] = s.enabled;
        connectors.push_back(std::move(c));
    }
    out["connectors"] = std::move(connectors);
    return out;
}

json::Value plugin_summary_json(const records::PluginRecord& r, const records::ExtensionStore* store) {
    auto listed = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::ranges::find(ids, id) != ids.end();
    };
    // `store` may be null; both enabled counts then stay 0.
    std::uint64_t skills = 0, connectors = 0, hooks = 0;
    if (store) {
        // The condition adds 1 or 0, so only skills that are switched on and belong to this
        // plug-in are counted.
        for (const auto& s : store->skills) skills += s.enabled && listed(r.skillIds, s.id);
        for (const auto& c : store->connectors) connectors += c.enabled && listed(r.connectorIds, c.id);
    }
    // Counts handlers, not groups: two groups with 2 and 1 handlers give 3.
    for (const auto& g : r.hooks) hooks += g.handlers.size();
    const bool reviewed = r.hooksReviewedSha256 && *r.hooksReviewedSha256 == r.sha256;
    json::Object out;
    out["id"] = r.id;
    out["name"] = r.name;
    out["displayName"] = r.displayName;
    out["description"] = r.description;
    out["version"] = r.version;
    out["format"] = r.format;
    out["sha256"] = r.sha256;
    out["installedAt"] = r.installedAt;
    out["skillIds"] = json::to_value(r.skillIds);
    out["connectorIds"] = json::to_value(r.connectorIds);
    out["enabledSkills"] = skills;
    out["enabledConnectors"] = connectors;
    out["source"] = source_json(r.source);
    out["hooksCount"] = hooks;
    out["hooksReviewed"] = reviewed;
    // All or nothing: the same 3 handlers are reported as 3 when hooks are on and reviewed for
    // this digest, otherwise as 0.
    out["enabledHooks"] = r.hooksEnabled && reviewed ? hooks : std::uint64_t{0};
    json::Array apps;
    for (const auto& app : r.registeredApps)
        apps.push_back(plugin_app_availability(r.id, r.displayName, app, plugin_installed_app_route(r, app, store)));
    out["registeredApps"] = std::move(apps);
    return out;
}

}  // namespace tellan::plugins
