// Installing a read plug-in package for its owner, and the installed plug-ins of an account:
// listing, switching on and off, and removal with the plug-in's secrets and folders.
#pragma once

#include <string>
#include <vector>

#include "extensions/extension_listing.hpp"
#include "extensions/plugin_package/plugin_package.hpp"
#include "mcp_oauth/oauth_state.hpp"

namespace tellan::plugins {

using extensions::AccountLookup;

// Files, secrets and one store write; `connector_ids` gathers every connector whose secret
// was stored, for the caller to delete when the commit fails.
Result<json::Value> plugin_install_commit(ExtensionState& state, PluginPackage& package, const fs::path& folder,
                                          std::vector<std::string>& connector_ids, bool enabled);

// Installs a package whose digest the user accepted. The same digest installed already gets
// the new switch and hook choices, as the switch commands would apply them.
Result<json::Value> plugin_install(ExtensionState& state, PluginPackage package, const std::string& expected_sha256,
                                   bool enabled, bool hooks_approved);

Result<json::Value> plugin_preview(const AccountLookup& account, const std::string& path);
Result<json::Value> plugin_import(ExtensionState& state, const AccountLookup& account, const std::string& path,
                                  const std::string& expected_sha256, bool enabled, bool hooks_approved);

Result<json::Value> plugins_list(const ExtensionState& state, const AccountLookup& account);
Result<json::Value> plugin_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                       bool enabled);
// The store side of a removal: the record and the listed skills and connectors.
Result<records::ExtensionStore> plugin_store_remove(ExtensionState& state, const std::string& id,
                                                    const std::string& owner, const std::vector<std::string>& skill_ids,
                                                    const std::vector<std::string>& connector_ids);
// Removes the record, then every secret, OAuth entry and folder; a failed clean-up step does
// not stop the others, and the first failure is answered.
Result<json::Value> plugin_remove(ExtensionState& state, mcp_oauth::OAuthState& oauth, const AccountLookup& account,
                                  const std::string& id);

}  // namespace tellan::plugins
