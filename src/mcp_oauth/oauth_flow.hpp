// The OAuth 2 client of MCP connections: metadata discovery (protected-resource metadata,
// then the authorization server's), dynamic client registration, the authorization-code
// flow with PKCE and a resource indicator, and token refresh. Every request goes through
// the guarded client; the tokens go to the flow's in-memory store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp_oauth/guarded_client.hpp"
#include "mcp_oauth/vault.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::mcp_oauth {

// Credentials held in memory; the flow writes here, its owner reads here.
class MemoryCredentials {
public:
    std::optional<OAuthCredentials> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void save(OAuthCredentials c) {
        std::lock_guard lock(mutex_);
        value_ = std::move(c);
    }

private:
    mutable std::mutex mutex_;
    std::optional<OAuthCredentials> value_;
};

// The error text of a refresh or code the authorization server refused as invalid_grant: the
// grant is gone for good.
inline constexpr std::string_view kInvalidGrant = "invalid_grant";

struct StartOptions {
    std::string redirect_uri;
    std::vector<std::string> scopes;
    std::string client_name = "Tellan Agent";
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
};

class OAuthFlow {
public:
    OAuthFlow(std::string server_url, std::shared_ptr<const GuardedOAuthClient> client,
              std::shared_ptr<MemoryCredentials> store);

    // Errors are English texts and stay internal. Protected-resource metadata must name this
    // server (or the origin it was published for) as its `resource`, and authorization-server
    // metadata the issuer it was looked up for as its `issuer`; metadata that does not is not used.
    std::expected<void, std::string> discover();
    // The authorization server's metadata; `derived` when no server published any.
    const json::Value& metadata() const { return metadata_; }
    bool derived() const { return derived_; }
    std::optional<std::string> issuer() const;

    // Registers a client when none was given and gives the authorization address.
    std::expected<std::string, std::string> start(const StartOptions& options);
    // Exchanges the code of a callback address; the credentials go to the store.
    std::expected<void, std::string> exchange(const std::string& callback_url);
    // New credentials from a refresh token, stored as well.
    std::expected<OAuthCredentials, std::string> refresh(const OAuthCredentials& current,
                                                        const std::optional<std::string>& client_secret);

    const std::string& resource() const { return resource_; }

private:
    std::expected<OAuthCredentials, std::string> token_request(std::vector<std::pair<std::string, std::string>> form,
                                                              const std::string& client_id,
                                                              const std::optional<std::string>& client_secret,
                                                              const std::vector<std::string>& requested);
    std::expected<json::Value, std::string> fetch_json(const std::string& url);

    std::string server_url_;
    std::shared_ptr<const GuardedOAuthClient> client_;
    std::shared_ptr<MemoryCredentials> store_;
    json::Value metadata_;
    bool derived_ = false;
    std::string resource_;
    // The pending authorization.
    std::string state_;
    std::string verifier_;
    std::string redirect_uri_;
    std::string client_id_;
    std::optional<std::string> client_secret_;
    std::vector<std::string> scopes_;
};

// The `resource_metadata` parameter of a Bearer challenge, or nothing.
std::optional<std::string> resource_metadata_of(std::string_view www_authenticate);

}  // namespace tellan::mcp_oauth
