// The built-in GIS skills: their fixed table, how a skill's registration for an account is
// read from the extensions file, and the status of every skill for the status list.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gis_components/gis_catalog.hpp"
#include "gis_components/gis_skill_table.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::gis_components {

enum class GisSkillState { notRegistered, disabled, enabled };
// "gis-<user>-<skill>" in the extensions file; an unreadable file reads as not registered.
GisSkillState gis_skill_install_state(const mcp_credentials::ExtensionState& extensions, std::string_view skill_id,
                                      std::string_view user_id);

// One skill's status for an account: registration, quick checks of its components and sizes.
json::Value gis_skill_status(const GisSkill& skill, GisSkillState state, const records::Catalog& catalog,
                             const std::filesystem::path& root);

}  // namespace tellan::gis_components
