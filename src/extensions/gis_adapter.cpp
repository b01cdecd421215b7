/*
 * Turns a skill's connector address into the command that starts the Python adapter for it. The
 * address yields the skill, the skill its tool list, and the prefixes of the tool names decide
 * which components gis_python_command is asked for. The launch then carries the tool names, the
 * catalogue and the chosen proxy to the child as environment variables, with the workspace as its
 * current folder.
 */
#include "extensions/gis_adapter.hpp"

#include "gis_components/gis_skill_table.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::extensions {

std::vector<std::string> gis_skill_components(const std::vector<std::string>& tools) {
    bool vector = false, raster = false;
    for (const auto& tool : tools) {
        // Both prefixes are seven characters long, so a shorter name can match neither.
        if (tool.size() < 7) continue;
        vector = vector || tool.starts_with("vector_");
        raster = raster || tool.starts_with("raster_");
    }
    std::vector<std::string> out{"gis-common"};
    if (vector) out.emplace_back("gis-vector");
    if (raster) out.emplace_back("gis-raster");
    return out;
}

Result<process::Launch> gis_adapter_launch(const runtime_components::GisRuntime& runtime, std::string_view address,
                                           const std::filesystem::path& workspace,
                                           const std::optional<std::string>& proxy) {
    // The prefix is four characters, hence the substr(4) below: "gis:terrain" looks up the skill
    // id "terrain".
    if (address.size() < 4 || !address.starts_with("gis:"))
        return fail("GIS_SKILL_NOT_INSTALLED", "GDAL 已拆分为独立技能，请在技能与连接器中安装对应功能");
    auto skill = gis_components::gis_skill_definition(address.substr(4));
    if (!skill) return std::unexpected(skill.error());
    const auto& tools = (*skill)->tools;
    if (tools.empty()) return fail("GIS_SKILL_NOT_INSTALLED", "请在技能与连接器中单独安装 GIS 功能");
    auto components = gis_skill_components(tools);
    std::string source(gis_adapter_source());
    auto launch = components.size() == 3   ? runtime_components::gis_python_command(runtime, source, {"gis-common", "gis-vector", "gis-raster"})
                  : components[1] == "gis-vector" ? runtime_components::gis_python_command(runtime, source, {"gis-common", "gis-vector"})
                                                  : runtime_components::gis_python_command(runtime, source, {"gis-common", "gis-raster"});
    if (!launch) return launch;
    json::Array names;
    for (const auto& tool : tools) names.emplace_back(tool);
    // An environment variable holds one string, so the names travel as the text of a JSON array.
    launch->env.emplace_back("TELLAN_GIS_TOOLS", json::to_text(json::Value(std::move(names))));
    launch->env.emplace_back("TELLAN_GIS_SCHEMAS", std::string(gis_tool_catalog()));
    // The dot stands for the child's current folder, so this entry depends on the directory
    // assigned next.
    launch->env.emplace_back("GDAL_MCP_WORKSPACES", ".");
    launch->directory = workspace;
    // The child's environment starts empty: no proxy variable reaches it but the one chosen.
    std::erase_if(launch->keep_env, [](const std::string& name) {
        return name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY" || name == "http_proxy" ||
               name == "https_proxy" || name == "all_proxy";
    });
    if (proxy) {
        // One address serves both schemes; without a proxy neither variable is set.
        launch->env.emplace_back("HTTP_PROXY", *proxy);
        launch->env.emplace_back("HTTPS_PROXY", *proxy);
    }
    return launch;
}

}  // namespace tellan::extensions
