// Stored MCP OAuth credentials: the record kept per extension store and connector in the
// credential store ("Tellan-MCP-OAuth"), its reading and writing, and the per-connector lock
// file that every change of it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp_credentials/connector_store.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::mcp_oauth {

namespace fs = std::filesystem;

inline constexpr std::string_view kOAuthService = "Tellan-MCP-OAuth";
inline constexpr std::size_t kMaxCredentialBytes = 49152;

struct OAuthCredentials {
    std::string client_id;
    // The token endpoint's success answer: access_token, token_type, and what else it sent.
    std::optional<json::Value> token_response;
    std::vector<std::string> granted_scopes;
    std::optional<std::int64_t> token_received_at;
    std::optional<std::string> issuer;
    friend bool operator==(const OAuthCredentials&, const OAuthCredentials&) = default;
};

struct ClientIdentity {
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
    std::optional<std::string> issuer;
    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// `Configured` when a client goes with the credentials, bare otherwise.
struct SavedAuthorization {
    OAuthCredentials credentials;
    std::optional<ClientIdentity> client;
    friend bool operator==(const SavedAuthorization&, const SavedAuthorization&) = default;
};

// Internal failure texts ("Vault unavailable", "Lock failed", ...), never shown to the user.
using VaultResult = std::expected<void, std::string>;
template <class T>
using VaultOutcome = std::expected<T, std::string>;

std::string saved_authorization_text(const SavedAuthorization& saved);
std::optional<SavedAuthorization> read_saved_authorization(std::string_view text);

bool mcp_oauth_target_eq(const ClientIdentity& client, const OAuthCredentials& credentials);
std::optional<std::int64_t> oauth_unix_now();

// One connector's stored record.
struct OAuthVault {
    fs::path file;  // the extension store file
    std::string connector_id;
    std::shared_ptr<platform::CredentialStore> store;
    std::chrono::milliseconds lock_wait = mcp_credentials::kLockWait;
};

VaultOutcome<std::optional<SavedAuthorization>> oauth_vault_read(const OAuthVault& vault);
VaultResult oauth_vault_write(const OAuthVault& vault, const SavedAuthorization& saved);
// A missing entry counts as cleared.
VaultResult oauth_vault_clear(const OAuthVault& vault);
// The stored credentials (a client identity is dropped).
VaultOutcome<std::optional<OAuthCredentials>> oauth_vault_load(const OAuthVault& vault);
// Keeps the stored client identity when it still belongs to the new credentials.
VaultResult oauth_vault_save(const OAuthVault& vault, const OAuthCredentials& credentials);
// "mcp-oauth-<id>.lock" beside the store file, held while the value lives; a holder is
// waited for at most `lock_wait`.
VaultOutcome<mcp_credentials::FileLock> oauth_vault_lock(const OAuthVault& vault);

// Removes the connector's lock file once the connector is gone; called while its lock is held,
// so that a waiter finds the file gone and locks a new one (FileLock::acquire checks the path).
void oauth_vault_lock_remove(const OAuthVault& vault);

}  // namespace tellan::mcp_oauth
