// Connecting to one saved connector: its settings and secret read afresh, a stdio child or a
// streamable-HTTP client (with the tokens of an OAuth sign-in) built anew, and the handshake
// within the start-up limit. The session belongs to the caller; dropping it ends the child.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extensions/extension_listing.hpp"
#include "mcp_client/client.hpp"
#include "mcp_oauth/sign_in.hpp"
#include "runtime_components/gis_python.hpp"

namespace tellan::extensions {

struct ConnectContext {
    ExtensionState* state = nullptr;
    // Answers the server's requests to the user; none for tool listings.
    std::shared_ptr<mcp::Handler> handler;
    // The sign-in context whose client refreshes expired OAuth tokens.
    const mcp_oauth::McpOAuthContext* oauth = nullptr;
    // The proxy of an address (none: direct), or the network settings' error.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& url)> proxy_for;
    // The interpreter of the GIS skills adapter.
    runtime_components::GisRuntime gis_runtime;
    // Test seams of the HTTP client: extra CA file and connection redirections.
    http::ClientOptions seams;
};

inline constexpr std::chrono::seconds kStdioStartup{60};
inline constexpr std::chrono::seconds kHttpStartup{35};
inline constexpr std::chrono::seconds kOAuthStartup{40};

// The configured `startupTimeoutSec`, else the path's default.
std::chrono::milliseconds startup_time_limit(const records::McpServerSettings& settings, std::chrono::seconds fallback);

Result<std::unique_ptr<mcp::Client>> connector_connect(const ConnectContext& context,
                                                       const records::Connector& connector,
                                                       const std::optional<std::filesystem::path>& workspace,
                                                       const std::optional<std::string>& account);

}  // namespace tellan::extensions
