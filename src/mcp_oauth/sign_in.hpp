// Browser sign-in of an online MCP connector and its end: the start that files a pending
// sign-in and its listener, the completion that stores the tokens, revocation at the
// authorization server, and the disconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp_credentials/connector_store.hpp"
#include "mcp_oauth/guarded_client.hpp"
#include "mcp_oauth/oauth_flow.hpp"
#include "mcp_oauth/oauth_state.hpp"
#include "mcp_oauth/vault.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::mcp_oauth {

// What the sign-in needs of the program, shared with each sign-in's listener thread.
struct McpOAuthContext {
    std::shared_ptr<OAuthState> oauth;
    std::shared_ptr<mcp_credentials::ExtensionState> extensions;
    std::function<Result<std::string>()> signed_in_user_id;
    std::shared_ptr<const GuardedOAuthClient> client;
    // The proxy of a revocation request (none: direct); its error when the settings are unusable.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& url)> proxy_for;
    std::vector<std::string> connect_to;  // test seam of the revocation requests
    std::chrono::milliseconds listener_limit{300000};
    std::chrono::milliseconds revoke_limit{10000};
};

struct StartArguments {
    std::string id;
    std::optional<std::string> clientId;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> clientSecret;
    std::optional<std::uint16_t> callbackPort;
};

Result<json::Value> mcp_oauth_start(const McpOAuthContext& context, const StartArguments& args);

enum class RevocationOutcome { revoked, partial, unsupported, unavailable, noCredentials };
std::string_view oauth_revocation_text(RevocationOutcome outcome);

RevocationOutcome revoke_stored_tokens(const McpOAuthContext& context, const std::string& server_url,
                                       const std::optional<SavedAuthorization>& saved);

Result<json::Value> mcp_oauth_disconnect(const McpOAuthContext& context, const std::string& id);

// The bearer token of an OAuth connector's connection, asked for before each of its requests:
// the stored one, or a refreshed one (saved again) when it has expired, expires within a minute,
// or is the `refused` one the server answered with 401. A refresh holds the connector's lock and
// starts from the record as it is then: a token another connection refreshed meanwhile is taken
// as it stands, and a record a disconnect removed meanwhile stays removed. A refresh token that
// the server refuses as invalid_grant goes with its record, and the user is asked to sign in
// again ("此 MCP 需要浏览器授权"). Every other failure, a client identity that no longer belongs
// to the stored tokens among them, is oauth_connect_error.
Result<std::string> oauth_connection_token(const McpOAuthContext& context, const OAuthVault& vault,
                                           const std::string& server_url,
                                           const std::optional<std::string>& refused = std::nullopt);

// Body of mcp_oauth_pending.
Result<json::Value> mcp_oauth_pending_body(const McpOAuthContext& context, const std::string& id);

}  // namespace tellan::mcp_oauth
