/*
 * Reads the app declarations of a plug-in package and later reports whether an installed plug-in
 * can serve them. Reading locates the apps file, checks its entries and stops at the first bad
 * one, so a caller gets the full list or an error. For an installed plug-in, the route is worked
 * out from its record and the connector store, then passed with the declaration to the function
 * that builds the JSON description.
 */
#include "extensions/plugin_apps/plugin_apps.hpp"

#include <algorithm>

#include "extensions/plugin_package/plugin_declarations.hpp"
#include "tellan/base/text.hpp"

namespace tellan::plugins {
namespace {

// The message for exceeding this limit spells out the number, so the two have to change together.
constexpr std::size_t kAppLimit = 20;

// The limit counts bytes: 26 three-byte characters (78 bytes) fit a limit of 80, but 27 (81 bytes)
// do not. Blank text is refused, though accepted text is not trimmed here.
bool declared_text(const std::string& s, std::size_t limit) {
    return s.size() <= limit && !text::trim(s).empty() && !text::has_control_char(s);
}

}  // namespace

Result<AppsRead> plugin_apps_read(const json::Value& section, const FileSet& files) {
    const json::Value* apps = section.is_object() ? section.find("apps") : nullptr;
    AppsRead out{{}, ".app.json"};
    if (apps && apps->is_string()) {
        auto path = plugin_reference_path_check(apps->as_string());
        if (!path) return std::unexpected(path.error());
        out.path = std::move(*path);
    } else if (apps && !apps->is_null()) {
        // An explicit null falls through to the default path, as if the member were absent.
        return fail("PLUGIN_INVALID", "插件 apps 须为包内配置文件路径");
    } else if (!files.contains(out.path)) {
        // A package without the default file declares no apps, which is not an error. A path named
        // in the section does not get this early exit.
        return out;
    }
    auto file = plugin_config_json_read(files, out.path);
    if (!file) return std::unexpected(file.error());
    const json::Value* list = file->is_object() ? file->find("apps") : nullptr;
    if (!list || !list->is_object()) return fail("PLUGIN_INVALID", "注册应用配置缺少 apps 对象");
    if (list->as_object().size() > kAppLimit) return fail("PLUGIN_TOO_LARGE", "每个插件最多包含 20 个注册应用声明");
    for (const auto& [name, app] : list->as_object()) {
        const json::Value* id = app.is_object() ? app.find("id") : nullptr;
        if (!id || !id->is_string() || !declared_text(name, 80) || !declared_text(id->as_string(), 512))
            return fail("PLUGIN_INVALID", "注册应用声明缺少有效名称或 ID");
        records::Declaration declaration{name, id->as_string(), std::nullopt};
        // An absent, null or blank category is stored as none. The 128-byte limit applies before
        // trimming, and unlike the name and id the category is kept trimmed.
        if (const json::Value* category = app.find("category"); category && !category->is_null()) {
            if (!category->is_string() || category->as_string().size() > 128 ||
                text::has_control_char(category->as_string()))
                return fail("PLUGIN_INVALID", "注册应用 category 须为有效文本");
            auto trimmed = text::trim(category->as_string());
            if (!trimmed.empty()) declaration.category = std::string(trimmed);
        }
        out.declarations.push_back(std::move(declaration));
    }
    return out;
}

// The checks run from the plug-in's record to the store, and each iterator is tested against its
// end before it is read. A failed link gives the default route: unavailable, without a connector
// id.
AppRoute plugin_installed_app_route(const records::PluginRecord& plugin, const records::Declaration& app,
                                    const records::ExtensionStore* store) {
    auto bound = plugin.mcpServerIds.find(app.name);
    if (!store || bound == plugin.mcpServerIds.end() ||
        std::ranges::find(plugin.connectorIds, bound->second) == plugin.connectorIds.end())
        return {};
    auto settings = store->connectorSettings.find(bound->second);
    auto connector = std::ranges::find(store->connectors, bound->second, &records::Connector::id);
    if (settings == store->connectorSettings.end() || settings->second.owner != plugin.owner ||
        connector == store->connectors.end())
        return {};
    // A disabled connector is still a route, so its id is returned with the off state.
    return {connector->enabled ? AppRoute::State::on : AppRoute::State::off, bound->second};
}

json::Value plugin_app_availability(const std::string& plugin_id, const std::string& plugin_name,
                                    const records::Declaration& app, const AppRoute& route) {
    // Off counts as available: such an app is shown with the bundledMcp route and its connector
    // id, but with enabled false and no reason.
    const bool available = route.state != AppRoute::State::unavailable;
    json::Object out;
    out["pluginId"] = plugin_id;
    out["pluginName"] = plugin_name;
    out["name"] = app.name;
    out["registeredId"] = app.id;
    out["category"] = app.category ? json::Value(*app.category) : json::Value();
    out["route"] = available ? "bundledMcp" : "unavailable";
    out["connectorId"] = available && route.connectorId ? json::Value(*route.connectorId) : json::Value();
    out["enabled"] = route.state == AppRoute::State::on;
    out["registeredAccountRouteAvailable"] = false;
    out["reason"] = available ? json::Value() : json::Value("此注册应用需要 OpenAI 账号通道，当前 Tellan 尚未接入");
    return out;
}

}  // namespace tellan::plugins
