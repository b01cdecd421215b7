// MCP OAuth sign-ins in progress, and for ten minutes after they end: the process-wide map,
// its limits, the release that precedes a disconnect or a removal, and the commands that
// show, open and cancel one sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::mcp_oauth {

struct PendingAuthorization {
    std::string owner;
    std::string connector_id;
    std::string message;
    std::string authorization_url;
    std::chrono::steady_clock::time_point created;
    std::string state;  // "waiting", "saving", "authorized", "failed", "cancelled"
    std::shared_ptr<std::atomic<bool>> cancel_flag;
};

inline constexpr std::size_t kMaxPendingAuthorizations = 16;
inline constexpr std::chrono::seconds kPendingLifetime{600};

// The map is held only for short operations, never across a wait.
struct OAuthState {
    std::mutex mutex;
    std::map<std::string, PendingAuthorization> records;
    // Opens an address in the system browser.
    std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
    OAuthState();
};

bool outstanding(const PendingAuthorization& record);
// Under the mutex: drops records created 600 seconds ago or earlier.
void oauth_pending_prune(std::map<std::string, PendingAuthorization>& records,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
bool oauth_connector_busy(const std::map<std::string, PendingAuthorization>& records, const std::string& connector_id);
// Cancels the account's waiting sign-ins of the connector; refuses while one is saving.
Result<void> oauth_pending_release(OAuthState& state, const std::string& connector_id, const std::string& user);
json::Value oauth_pending_view(const std::string& id, const PendingAuthorization& record);

// Bodies of the commands, for the signed-in account `user`.
json::Value oauth_pending_latest(OAuthState& state, const std::string& user, const std::string& connector_id);
Result<json::Value> oauth_status(OAuthState& state, const std::string& user, const std::string& authorization_id);
Result<json::Value> oauth_cancel(OAuthState& state, const std::string& user, const std::string& authorization_id);
Result<void> oauth_open(OAuthState& state, const std::string& user, const std::string& authorization_id);

// The single error a connection's OAuth failures become.
CommandError oauth_connect_error();

}  // namespace tellan::mcp_oauth
