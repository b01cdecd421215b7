// The skill commands of the signed-in account: import from a folder, remove, switch on and
// off, preview, and the text the agent reads.
#pragma once

#include <string>

#include "extensions/extension_listing.hpp"

namespace tellan::extensions {

inline constexpr std::string_view kGisSkillPrefix = "gis-";
inline constexpr std::string_view kGisConnectorSuffix = "-tools";

Result<ExtensionsView> skill_import(ExtensionState& state, const AccountLookup& account, const std::string& path);
Result<ExtensionsView> skill_remove(ExtensionState& state, const AccountLookup& account, const std::string& id);
Result<ExtensionsView> skill_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                         bool enabled);
// The stored SKILL.md text of a visible skill, enabled or not.
Result<std::string> skill_preview(const ExtensionState& state, const AccountLookup& account, const std::string& id);
// The text of the first visible enabled skill of that name (the agent's `skill_read`).
Result<std::string> skill_read(const ExtensionState& state, const AccountLookup& account, const std::string& name);

// Adds a skill owned by `owner` unless a visible skill has its name (SKILL_EXISTS).
Result<void> skill_add_owned(ExtensionStore& store, const std::string& owner, records::Skill skill);

}  // namespace tellan::extensions
