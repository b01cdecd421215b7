// What an agent turn receives of the account's extensions: its enabled skills mirrored into
// the run folder, the HTTP connectors the runtime reaches itself, and the reviewed hook
// groups of its plug-ins with their folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "extensions/extension_listing.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::plugins {

inline constexpr std::string_view kRunFolderLock = "runtime-skills.lock";

// Holds the in-process lock of the store and, since the desktop program and the background
// runtime prepare turns of one account in the same run folder, a lock file in that folder.
Result<json::Value> runtime_skills_prepare(extensions::ExtensionState& state, const std::filesystem::path& run_folder,
                                           const std::string& account);

// What an agent turn is given: the answer above with `skillResourceFolders`, the installed
// package folders of the account's plug-ins that gave one of its enabled skills (in store
// order), which those skills' texts point at for scripts and resources.
Result<json::Value> runtime_turn_extensions(extensions::ExtensionState& state, const std::filesystem::path& run_folder,
                                            const std::string& account);

// The account's installed plug-ins' hook groups whose hooks are on and reviewed for the
// installed digest, each checked against its files, with its package and data folders.
Result<json::Array> reviewed_hook_groups(extensions::ExtensionState& state, const records::ExtensionStore& store);
Result<json::Value> plugin_hook_groups(extensions::ExtensionState& state, const std::string& account);

bool skill_folder_snapshot(const std::filesystem::path& root, const std::filesystem::path& path,
                           std::map<std::string, std::string>& files);
Result<void> skill_folder_prune(const std::filesystem::path& root, const std::filesystem::path& folder,
                                const std::map<std::string, std::string>& wanted);

}  // namespace tellan::plugins
