// How a built-in GIS skill's registration is read and its status shown.
#include "gis_components/gis_skills.hpp"

#include <algorithm>

namespace tellan::gis_components {

GisSkillState gis_skill_install_state(const mcp_credentials::ExtensionState& extensions, std::string_view skill_id,
                                      std::string_view user_id) {
    // A store that cannot be loaded is treated like one without the skill, so the caller gets a
    // state and no error.
    auto store = mcp_credentials::extension_store_load(extensions);
    if (!store) return GisSkillState::notRegistered;
    // The record id holds the user id, which keeps registrations of several accounts apart in one
    // store. User u1 and skill gis-import give gis-u1-gis-import; the id written at registration
    // must have the same form.
    std::string record = "gis-";
    record.append(user_id).append("-").append(skill_id);
    for (const auto& skill : store->skills)
        if (skill.id == record) return skill.enabled ? GisSkillState::enabled : GisSkillState::disabled;
    return GisSkillState::notRegistered;
}

json::Value gis_skill_status(const GisSkill& skill, GisSkillState state, const records::Catalog& catalog,
                             const std::filesystem::path& root) {
    std::uint64_t download = 0, installed = 0;
    bool ready = true;
    for (const auto& package : catalog.components) {
        // Packages the skill does not name affect neither the sums nor ready.
        if (std::ranges::find(skill.components, package.id) == skill.components.end()) continue;
        // Counted whether or not the package is present, unlike in gis_install_prepare. For
        // packages unpacking to 100 and 50, the second missing with a 20 byte archive, the result
        // is 150 installed, 20 to download and ready false.
        installed += package.installedBytes;
        // Skips the full check, and a missing package counts its download size even if its archive
        // is cached, because the cache is not looked at here.
        if (!verify_gis_component(gis_component_dir(root, package), package, false)) {
            ready = false;
            download += package.downloadBytes;
        }
    }
    json::Array tools;
    for (const auto& tool : skill.tools) tools.emplace_back(tool);
    // A disabled skill is installed but not enabled; ready speaks only of the component folders
    // and depends on neither.
    return json::object({{"description", json::Value(std::string(skill.description))},
                         {"downloadBytes", json::Value(download)},
                         {"enabled", json::Value(state == GisSkillState::enabled)},
                         {"id", json::Value(std::string(skill.id))},
                         {"installed", json::Value(state != GisSkillState::notRegistered)},
                         {"installedBytes", json::Value(installed)},
                         {"name", json::Value(std::string(skill.name))},
                         {"ready", json::Value(ready)},
                         {"tools", json::Value(std::move(tools))}});
}

}  // namespace tellan::gis_components
