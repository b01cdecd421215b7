// An account's marketplaces in the extension store, the marketplace commands, and the
// stages in which a plug-in waits for review before it is installed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "extensions/extension_listing.hpp"
#include "extensions/extension_network.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::marketplace {

using extensions::AccountLookup;
using extensions::ExtensionState;

inline constexpr std::size_t kMarketplaceLimit = 30;
// Default time for add and refresh. Whole seconds convert to the milliseconds parameter without a
// cast, so 90 s arrives as 90000 ms.
inline constexpr std::chrono::seconds kCatalogueLimit{90};
inline constexpr std::chrono::seconds kPrepareLimit{150};
// A ready stage that nobody installed or discarded is removed after this long.
inline constexpr std::chrono::hours kStageLifetime{24};

Result<std::vector<records::MarketplaceRecord>> account_plugin_marketplaces(const ExtensionState& state,
                                                                            const std::string& owner);
Result<void> store_plugin_marketplace(ExtensionState& state, const records::MarketplaceRecord& record);

Result<json::Value> plugin_marketplaces_list(const ExtensionState& state, const AccountLookup& account);
Result<json::Value> plugin_marketplace_remove(ExtensionState& state, const AccountLookup& account, const std::string& id);
Result<json::Value> plugin_marketplace_add(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                           const AccountLookup& account, const std::string& source,
                                           std::chrono::milliseconds limit = kCatalogueLimit);
// Reads the repository again for a marketplace the account already has; an id that only another
// account holds answers PLUGIN_MARKETPLACE_NOT_FOUND.
Result<json::Value> plugin_marketplace_refresh(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                               const AccountLookup& account, const std::string& id,
                                               std::chrono::milliseconds limit = kCatalogueLimit);
// The name picks an entry from the stored catalogue, so a marketplace without entries must be
// refreshed first. On success the result carries the stageId, and in its bundle the sha256, that
// install asks for.
Result<json::Value> plugin_marketplace_prepare(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                               const AccountLookup& account, const std::string& marketplace_id,
                                               const std::string& name, std::chrono::milliseconds limit = kPrepareLimit);

// Stages lie in a folder per account, so a stage id leads nowhere under another owner. Check the
// result before using the path.
Result<std::filesystem::path> marketplace_stage_dir(const ExtensionState& state, const std::string& owner,
                                                    const std::string& stage_id);
// Discarding a stage that is already gone still succeeds, while an id of the wrong form is
// refused.
Result<json::Value> plugin_marketplace_discard(const ExtensionState& state, const AccountLookup& account,
                                               const std::string& stage_id);
// expected_sha256 must equal the hash that prepare returned, which ties the install to the content
// that was shown. A mismatch gives PLUGIN_CHANGED and keeps the stage for another try; a
// successful install removes it, so one stage cannot be installed twice.
Result<json::Value> plugin_marketplace_install(ExtensionState& state, const AccountLookup& account,
                                               const std::string& stage_id, const std::string& expected_sha256,
                                               bool enabled, bool hooks_approved);

}  // namespace tellan::marketplace
