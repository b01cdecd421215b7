// What one account sees of the extension store: the owner filters, the listing that the
// window and the agent receive, and the revision digest handed to the agent every turn.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mcp_credentials/connector_store.hpp"
#include "tellan/records/extension_records.hpp"
#include "tellan/records/extension_views.hpp"

namespace tellan::extensions {

using mcp_credentials::ExtensionState;
using records::ExtensionStore;
using ExtensionsView = records::ExtensionsSummary;
// The signed-in account's id, or the account services' error.
using AccountLookup = std::function<Result<std::string>()>;

// The four owner filters, always together: skills and connectors without an owner entry are
// everyone's; plug-ins and marketplaces belong to their owner only.
void retain_owned(ExtensionStore& store, const std::optional<std::string>& account);

void remove_skill_by_id(ExtensionStore& store, std::string_view id);
void remove_connector_by_id(ExtensionStore& store, std::string_view id);

// The listing of an owner-filtered store.
ExtensionsView extensions_view(const ExtensionStore& store);
// The listing of `account`'s part of the store.
ExtensionsView extension_store_for_owner(ExtensionStore store, const std::optional<std::string>& account);

Result<ExtensionsView> extensions_list(const ExtensionState& state, const AccountLookup& account);

// SHA-256 (lower-case hex) of the account's visible connectors, every connector settings
// entry and the id, switch and digest of each visible skill. Secret values never enter it.
Result<std::string> extensions_revision(const ExtensionState& state, const std::optional<std::string>& account);

// The connector entry of a listing: its base members, and for a private one its settings.
json::Value connector_listing_entry(const records::Connector& connector, const records::ConnectorMetadata* metadata);

}  // namespace tellan::extensions
