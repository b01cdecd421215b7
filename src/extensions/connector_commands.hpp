// The connector commands of the signed-in account: adding HTTP, stdio and GDAL connectors,
// switching them, setting their query and header credentials, and removing them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extensions/extension_listing.hpp"
#include "mcp_oauth/oauth_state.hpp"

namespace tellan::extensions {

struct ConnectorDraft {
    std::string name;
    std::string url;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> query;
    std::optional<records::McpServerSettings> runtime;
};

inline constexpr std::string_view kGdalConnectorName = "GDAL 格式转换";

Result<ExtensionsView> mcp_add(ExtensionState& state, const AccountLookup& account, const ConnectorDraft& draft);
Result<ExtensionsView> mcp_add_gdal(ExtensionState& state, const AccountLookup& account);
Result<ExtensionsView> mcp_set_enabled(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                       bool enabled);
Result<void> mcp_query_credentials_set(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                       const std::map<std::string, std::string>& query);
// Headers merge into the stored ones; an Authorization header ends the OAuth sign-in and its
// stored tokens and any authorisation taken from the environment.
Result<void> mcp_header_credentials_set(ExtensionState& state, const AccountLookup& account, const std::string& id,
                                        const std::map<std::string, std::string>& headers);
// Ends the connector's waiting sign-ins, then under its OAuth lock removes it with its
// secret and its OAuth tokens.
Result<ExtensionsView> mcp_remove(ExtensionState& state, mcp_oauth::OAuthState& oauth, const AccountLookup& account,
                                  const std::string& id);
// The store transaction of a removal: refuses another account's connector, deletes the
// secret, drops the connector and its settings.
Result<ExtensionStore> connector_remove(ExtensionState& state, const std::string& id, const std::string& account);

// Take-out walks over a header map: each call removes and gives the next matching entry.
std::optional<std::pair<std::string, std::string>> take_authorization_headers(std::map<std::string, std::string>& map);
std::optional<std::pair<std::string, std::string>> take_named_headers(std::map<std::string, std::string>& map,
                                                                      std::string_view name);
void remove_authorization_headers(std::map<std::string, std::string>& map);

}  // namespace tellan::extensions
