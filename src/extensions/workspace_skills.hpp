// Skills kept in a conversation's workspace folder: a bounded scan that lists them and the
// import of one of them for the signed-in account.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "extensions/extension_listing.hpp"

namespace tellan::extensions {

inline constexpr std::size_t kWorkspaceScanEntries = 1000;
inline constexpr std::size_t kWorkspaceScanSkills = 30;
inline constexpr int kWorkspaceScanDepth = 3;

// The skills below the workspace folder, sorted by name (stable).
Result<std::vector<records::WorkspaceSkill>> workspace_skills_scan(const std::filesystem::path& workspace);

// Imports the skill at `relative_path` (a folder or its SKILL.md) inside the workspace.
Result<ExtensionsView> workspace_skill_import(ExtensionState& state, const AccountLookup& account,
                                              const std::filesystem::path& workspace, const std::string& relative_path);

// The account's GIS skill with its GDAL connector, both enabled, replacing an earlier one.
struct GisSkillInput {
    std::string name;      // e.g. gis-import
    std::string title;     // the connector's display name
    std::string markdown;  // the SKILL.md text
};
Result<void> gis_skill_register(ExtensionState& state, const GisSkillInput& skill, const std::string& account);

}  // namespace tellan::extensions
